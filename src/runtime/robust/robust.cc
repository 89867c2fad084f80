#include "runtime/robust/robust.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <utility>

#include "foundation/log/log.h"
#include "foundation/stats/ewma.h"
#include "kit/exit.h"
#include "kit/panic.h"
#include "kit/task.h"

namespace tq::robust {

RunOptions agentRunOptions;

namespace {

constexpr double kDefaultRateLimit = 1;
constexpr kit::Duration kDefaultTimeout = std::chrono::seconds(1);

double Seconds(kit::Duration d) { return std::chrono::duration<double>(d).count(); }

void WriteStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void PlainLine(const std::string& text) {
  WriteStderr(!text.empty() && text.back() == '\n' ? text : text + "\n");
}

// The usual text of a point in time: "2006-01-02 15:04:05.999999999 -0700 MST" in local time,
// the fraction without trailing zeros (and without the dot when whole).
std::string TimeText(kit::WallTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = (t - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[32];
  char zone[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  std::string fraction;
  if (nanos > 0) {
    fraction = fmt::format(".{:09d}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
  }
  return fmt::format("{}{} {}", date, fraction, zone);
}

RunOptions Effective(const std::optional<RunOptions>& opts) {
  RunOptions o;
  if (opts) o = *opts;
  // Below 0 (or NaN) neither can work: a negative limit gives up on the slowest panics, a
  // negative timeout makes the moving average meaningless. Both read as unset, like 0.
  if (!(o.RateLimit > 0)) o.RateLimit = kDefaultRateLimit;
  if (o.Timeout <= kit::Duration::zero()) o.Timeout = kDefaultTimeout;
  if (!o.Logger) o.Logger = PlainLine;
  return o;
}

// Ends the process from the calling task: the reason and the task's stack on standard error,
// then status 2. Nothing above the runner can catch it.
[[noreturn]] void GiveUp(const std::string& text) {
  WriteStderr(
      fmt::format("task {}: PANIC: {}\n\n{}", kit::CurrentTaskName(), text, kit::CurrentStack(1)));
  kit::Exit(kGiveUpExitCode);
}

}  // namespace

RunOptions AgentRunOptions(double rate_limit, kit::Duration timeout) {
  RunOptions o;
  o.RateLimit = rate_limit;
  o.Timeout = timeout;
  o.PrintStack = true;
  o.Logger = [](const std::string& text) { log::Warnln(text); };
  return o;
}

int Run(const std::function<void()>& fn, const std::optional<RunOptions>& opts, kit::Clock& clock) {
  const RunOptions o = Effective(opts);
  const std::unique_ptr<ewma::MovingAverage> rate = ewma::NewMovingAverage(Seconds(o.Timeout));
  kit::Instant last_panic = clock.Monotonic();
  int panics = 0;
  bool below = true;   // the rate was not above the limit at the last measured panic
  bool within = true;  // the last measured panic came before the give-up deadline
  kit::Instant since{};
  kit::WallTime since_wall{};

  for (;;) {
    std::exception_ptr caught;
    try {
      fn();
      return panics;
    } catch (const abi::__forced_unwind&) {
      throw;  // thread cancellation is not a panic
    } catch (...) {
      caught = std::current_exception();
    }

    ++panics;
    const kit::Instant now = clock.Monotonic();
    const double elapsed = Seconds(now - last_panic);
    if (elapsed > 0) {
      rate->Add(1 / elapsed);
      if (rate->Value() > o.RateLimit) {
        if (below) {
          since = now;
          since_wall = clock.Now();
        }
        within = now < since + o.Timeout;
        below = false;
      } else {
        below = true;
      }
    }
    last_panic = now;

    if (!below && !within) {
      GiveUp(fmt::format("giving up after {} errors at {:.2f}/sec since {}", panics, rate->Value(),
                         TimeText(since_wall)));
    }
    if (o.PrintStack) {
      o.Logger(fmt::format("[rerunner] {}\n{}", kit::PanicValue(caught), kit::PanicStack(caught)));
    }
    if (o.RetryDelay > kit::Duration::zero()) clock.Sleep(o.RetryDelay);
  }
}

void GoRobust(std::string name, std::function<void()> fn) {
  kit::Go(std::move(name), [fn = std::move(fn), opts = agentRunOptions] { Run(fn, opts); });
}

}  // namespace tq::robust
