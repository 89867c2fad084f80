// Coded fatal exits and the main task's panic catcher.
//
// Fatalln and Fatalf write one FATAL line and end the process with the caller's exit code;
// CatchPanic ends it with 125 when the main task's body panics. Each first starts a watchdog
// task that ends the process with the same code after 5 seconds, so the process ends even when
// writing the line blocks (a stuck log device or a full pipe). The process always ends through
// kit::Exit.
//
// The fatal line is "[FATAL] pid[<pid>] <text>" whatever the configured level (the pid is always
// shown), written through the logger's line writer unless the level is DISABLED; at SOURCE level
// it carries the position of the caller of Fatalln or Fatalf.
#ifndef TQ_FOUNDATION_COMMON_FATAL_H_
#define TQ_FOUNDATION_COMMON_FATAL_H_

#include <chrono>
#include <functional>
#include <source_location>
#include <string_view>

#include "foundation/log/log.h"
#include "kit/clock.h"

namespace tq::common {

inline constexpr int kPanicExitCode = 125;
inline constexpr std::chrono::seconds kFatalWatchdog{5};

// Runs the main task's `body`. When it panics (any exception escapes it): starts the watchdog,
// writes the fatal line "PANIC: <value> <stack of the panicking task>" and ends the process with
// status 125. Without a panic it returns when `body` returns.
void CatchPanic(const std::function<void()>& body,
                std::source_location loc = std::source_location::current());

namespace detail {

// The exit code argument of Fatalln, with the caller's position.
struct CodeAt {
  CodeAt(int c,  // NOLINT: implicit on purpose
         std::source_location where = std::source_location::current())
      : code(c), loc(where) {}
  int code;
  std::source_location loc;
};

void StartWatchdog(int code);
// Writes the fatal line with `text`, and `stack` (the agent's own lines) after it.
void LogFatal(const std::source_location& loc, std::string_view text, std::string_view stack = {});
[[noreturn]] void ExitWith(int code);

}  // namespace detail

// The coded fatal exit with the operands joined by blanks.
template <class... Args>
[[noreturn]] void Fatalln(detail::CodeAt code, const Args&... operands) {
  detail::StartWatchdog(code.code);
  detail::LogFatal(code.loc, log::detail::SprintlnAll(operands...));
  detail::ExitWith(code.code);
}

// The coded fatal exit with a formatted text (the logger's format rules).
template <class... Args>
[[noreturn]] void Fatalf(int code, log::detail::FormatFor<Args...> f, const Args&... args) {
  detail::StartWatchdog(code);
  detail::LogFatal(f.loc, log::detail::SprintfOf<Args...>(f, args...));
  detail::ExitWith(code);
}

// The clock the watchdog sleeps on (tests pass a FakeClock; nullptr restores the real clock).
void SetWatchdogClock(kit::Clock* clock);

}  // namespace tq::common

#endif  // TQ_FOUNDATION_COMMON_FATAL_H_
