// The panic-tolerant task runner.
//
// `Run` calls a function until it returns normally. Whatever the function throws (a kit::Panic
// or any other exception) is a panic: it is caught, counted, optionally logged with its stack,
// and the function runs again. The runner gives up only when panics keep coming faster than
// `RateLimit` per second (a moving average of 1 / time since the previous panic) for longer
// than `Timeout`; giving up writes the reason and the stack to standard error and ends the
// process with status 2, whoever called `Run`.
//
// `GoRobust` starts a task under the runner with `agentRunOptions`, the runtime's options that
// the start-up fills once from `robust-rate` and `robust-timeout` before it starts any task.
//
// Thread-safety: each `Run` call keeps its state to itself; `agentRunOptions` is written only
// on the start-up path, before the tasks that read it exist.
#ifndef TQ_RUNTIME_ROBUST_ROBUST_H_
#define TQ_RUNTIME_ROBUST_ROBUST_H_

#include <functional>
#include <optional>
#include <string>

#include "kit/clock.h"
#include "kit/coro.h"
#include "kit/executor.h"

namespace tq::robust {

// Exit status of the process when the runner gives up.
inline constexpr int kGiveUpExitCode = 2;

struct RunOptions {
  double RateLimit = 0;         // permitted panics per second; 0 or less (or NaN) reads as 1
  kit::Duration Timeout{0};     // how long the rate may stay above RateLimit (and the age of the
                                // rate's moving average, in seconds); 0 or less reads as 1 s
  kit::Duration RetryDelay{0};  // pause before running the function again; 0 for none
  bool PrintStack = false;      // pass each panic with its stack to Logger
  // Receives a logged panic: the text "[rerunner] <value>" and the stack, to be written on the
  // lines after it; empty: both to standard error. A Logger that throws is not protected by the
  // runner.
  std::function<void(const std::string& text, const std::string& stack)> Logger;
};

// The runtime's options for supervised tasks; all zero (the defaults) until the start-up.
extern RunOptions agentRunOptions;

// The options the start-up puts in agentRunOptions: the given rate and timeout, no retry delay,
// stacks on, each panic a WARN line of the process log with its stack on the lines below.
RunOptions AgentRunOptions(double rate_limit, kit::Duration timeout);

// Runs `fn` until it returns normally, again after each panic; returns the number of panics
// caught. Does not return when it gives up (see above). Time (panic rates, the give-up
// deadline, the retry delay) is read from `clock`.
int Run(const std::function<void()>& fn, const std::optional<RunOptions>& opts = {},
        kit::Clock& clock = kit::RealClock());

// Starts Run(fn, agentRunOptions) on a new task named `name` and returns at once. The options
// are read by the caller.
void GoRobust(std::string name, std::function<void()> fn);

// The same runner for a coroutine task on `executor`: the task `make` returns runs, and after
// each panic (counted, logged and given up on as Run does) a new one from `make`. Returns at
// once.
void SpawnRobust(kit::Executor& executor, std::string name, std::function<kit::Coro<>()> make,
                 const std::optional<RunOptions>& opts, kit::Clock& clock = kit::RealClock());
// With agentRunOptions, read by the caller.
void SpawnRobust(kit::Executor& executor, std::string name, std::function<kit::Coro<>()> make);

}  // namespace tq::robust

#endif  // TQ_RUNTIME_ROBUST_ROBUST_H_
