#include "foundation/common/fatal.h"

#include <unistd.h>

#include <atomic>
#include <exception>

#include "kit/exit.h"
#include "kit/panic.h"
#include "kit/task.h"

namespace tq::common {
namespace {

std::atomic<kit::Clock*> watchdog_clock{nullptr};

}  // namespace

void SetWatchdogClock(kit::Clock* clock) { watchdog_clock.store(clock); }

namespace detail {

void StartWatchdog(int code) {
  kit::Clock* clock = watchdog_clock.load();
  if (clock == nullptr) clock = &kit::RealClock();
  try {
    kit::Go("fatal-watchdog", [code, clock] {
      clock->Sleep(kFatalWatchdog);
      kit::Exit(code);
    });
  } catch (...) {
    // No task could be started: the exit goes on without its watchdog.
  }
}

void LogFatal(const std::source_location& loc, std::string_view text, std::string_view stack) {
  if (log::Level() == log::kDisabled) return;
  log::OutputWithStack(
      fmt::format("[{}] pid[{}] {}", log::LevelName(log::kFatal), ::getpid(), text), stack, loc);
}

void ExitWith(int code) { kit::Exit(code); }

}  // namespace detail

void CatchPanic(const std::function<void()>& body, std::source_location loc) {
  try {
    body();
    return;
  } catch (...) {
    const std::exception_ptr e = std::current_exception();
    detail::StartWatchdog(kPanicExitCode);
    // The operands "PANIC:", the value and the stack joined by blanks and ended by a newline:
    // the first frame shares the value's line.
    detail::LogFatal(loc, "PANIC: " + kit::PanicValue(e), " " + kit::PanicStack(e) + "\n");
  }
  kit::Exit(kPanicExitCode);
}

}  // namespace tq::common
