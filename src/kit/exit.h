// The one way the process ends: `Exit` runs the registered flush functions (log sinks),
// flushes the C streams and calls _exit. Static destructors never run while tasks may still be
// using the objects they destroy.
#ifndef TQ_KIT_EXIT_H_
#define TQ_KIT_EXIT_H_

#include <functional>

namespace tq::kit {

// Registers a function run by Exit before the process ends, in registration order. The
// returned id removes it again. Thread-safe.
int RegisterFlush(std::function<void()> fn);
void UnregisterFlush(int id);

// Ends the process with `code` after flushing. A flush that throws is skipped; flushing that
// takes longer than 5 s is cut short. When several tasks call Exit at once, the first one wins
// and the others block until the process ends; a call from inside a flush function ends the
// process at once.
[[noreturn]] void Exit(int code);

}  // namespace tq::kit

#endif  // TQ_KIT_EXIT_H_
