// The entry point's shutdown function, as the runtime keeps it.
//
// The entry point stores its shutdown function here before the start-up runs; the start-up hands
// it to the termination handler, which calls it once, on the handler's own task, with the signal
// and the progress value in which the function records what it is waiting for. It returns true
// when every stage ended cleanly.
#ifndef TQ_RUNTIME_METRICAGENT_SHUTDOWN_HOOK_H_
#define TQ_RUNTIME_METRICAGENT_SHUTDOWN_HOOK_H_

#include <functional>

namespace tq::signals {
class Progress;
}  // namespace tq::signals

namespace tq::metricagent {

using ShutdownFunc = std::function<bool(int signal, signals::Progress& progress)>;

// Empty until the entry point sets it; written once, before the termination handler starts.
extern ShutdownFunc ShutdownHook;

}  // namespace tq::metricagent

#endif  // TQ_RUNTIME_METRICAGENT_SHUTDOWN_HOOK_H_
