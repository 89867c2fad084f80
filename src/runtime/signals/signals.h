// The end of the agent on SIGHUP, SIGINT or SIGTERM.
//
// Two layers. The subscription (`HandleStandardSignals(handler)`) turns the three termination
// signals into calls of one handler on the subscribing task: the signal handler the kernel runs
// only writes the signal's number to a pipe; a task of this package moves it into a one-slot
// channel (further signals that arrive while the slot is full are dropped); the subscribing task
// takes them from the channel one at a time. One subscription per process.
//
// The agent's handler (`TerminationHandler`, started by the agent's `HandleStandardSignals`)
// ends the process in an orderly way on the first signal: it sends the "Agent Shutdown" event
// and runs the agent's shutdown function side by side, waits at most 5.5 s for both, logs one
// last line that says how each ended and exits with status 0:
//
//   tq-mongo-metrics version 1.8.438 exiting on terminated [event:sent] [extra:clean]
//
// Event tag: "[event:sent]" once the service took the event, "[event:failed]" once the call
// ended without that (a refusal, no reply; the failure is logged before), else
// "[event:timeout]". Extra tag: "[extra:clean]" or "[extra:dirty]" by what the shutdown function
// returned, "[extra:panic]" when it threw, "[extra:timeout:<progress>]" when it was still running
// at the limit, and empty without a shutdown function.
//
// Thread-safety: every function may be called from any task. The exit does not wait for the
// event or the shutdown function once the limit has passed.
#ifndef TQ_RUNTIME_SIGNALS_SIGNALS_H_
#define TQ_RUNTIME_SIGNALS_SIGNALS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kit/clock.h"
#include "transport/api/client.h"

namespace tq::signals {

// The limit for the shutdown event and the shutdown function together, from the signal on.
inline constexpr std::chrono::milliseconds kShutdownLimit{5500};

// The signal's name as the agent prints it: "hangup", "interrupt", "terminated"; other signals
// "signal <n>".
std::string SignalName(int signal);

// Subscribes SIGHUP, SIGINT and SIGTERM and calls `handler` for each signal on the calling task,
// one at a time in arrival order. Does not return while the subscription lasts (for the life of
// the process). A second call panics with "HandleStandardSignals called twice"; so does a
// failure to set the subscription up, with the system's error.
void HandleStandardSignals(const std::function<void(int signal)>& handler);

// True once HandleStandardSignals has set up the subscription (the signals are then caught).
bool Subscribed();

// The fatal-exit message kept beside the subscription. Nothing in this program sets it: it is
// always empty.
std::string GetFatalExitMsg();

// What the shutdown function is waiting for, read by the handler when the limit passes first.
// Holds one value at a time, kept as a text or as a function that makes its text when printed.
class Progress {
 public:
  void Set(std::string text);
  // `text_of` is called only when the value is printed; it may throw.
  void SetValue(std::function<std::string()> text_of);
  // The value's text: "<nil>" when nothing was set, "panic" when making the text throws.
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::function<std::string()> text_of_;
};

// The agent's shutdown function: called once with the signal and the progress value; returns
// true when everything ended cleanly. It runs on a task of its own; a throw counts as a panic.
using ShutdownFunc = std::function<bool(int signal, Progress& progress)>;

// The agent's per-signal handler.
class TerminationHandler {
 public:
  struct Tags {
    std::string event;  // "[event:sent]", "[event:failed]" or "[event:timeout]"
    std::string extra;  // "[extra:...]" or "" without a shutdown function
  };

  // `client` sends the shutdown event (none: the event counts as sent at once). `shutdown` may
  // be empty. `clock` times the limit.
  TerminationHandler(std::shared_ptr<api::Client> client, uint64_t host_id,
                     std::string program_name, std::string version, ShutdownFunc shutdown,
                     kit::Clock& clock = kit::RealClock());

  // Starts the event and the shutdown function for `signal` and returns how each ended, within
  // the limit. Both go on running after a timeout.
  Tags Run(int signal);

  // Run, then the last log line, then the end of the process with status 0.
  [[noreturn]] void Handle(int signal);

  // The value handed to the shutdown function.
  Progress& progress() { return *progress_; }

 private:
  std::shared_ptr<api::Client> client_;
  uint64_t host_id_;
  std::string program_name_;
  std::string version_;
  ShutdownFunc shutdown_;
  kit::Clock& clock_;
  std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
};

// The agent's signal handling, run by the start-up on a task of its own: the subscription with a
// TerminationHandler. Never returns.
void HandleStandardSignals(std::shared_ptr<api::Client> client, uint64_t host_id,
                           std::string program_name, std::string version, ShutdownFunc shutdown);

}  // namespace tq::signals

#endif  // TQ_RUNTIME_SIGNALS_SIGNALS_H_
