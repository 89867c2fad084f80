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
#include "kit/executor.h"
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

void PlainLines(const std::string& text, const std::string& stack) {
  WriteStderr(text + "\n" + stack);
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
  if (!o.Logger) o.Logger = PlainLines;
  return o;
}

// Ends the process from the calling task: the reason and the task's stack on standard error,
// then status 2. Nothing above the runner can catch it.
[[noreturn]] void GiveUp(const std::string& text) {
  WriteStderr(
      fmt::format("task {}: PANIC: {}\n\n{}", kit::CurrentTaskName(), text, kit::CurrentStack(1)));
  kit::Exit(kGiveUpExitCode);
}

// The runner's state between panics: the moving rate of panics and since when it is above the
// limit.
class Rerunner {
 public:
  Rerunner(const std::optional<RunOptions>& opts, kit::Clock& clock)
      : o_(Effective(opts)),
        clock_(clock),
        rate_(ewma::NewMovingAverage(Seconds(o_.Timeout))),
        last_panic_(clock.Monotonic()) {}

  // Counts a panic and logs it; does not return when the runner gives up.
  void OnPanic(const std::exception_ptr& caught) {
    ++panics_;
    const kit::Instant now = clock_.Monotonic();
    const double elapsed = Seconds(now - last_panic_);
    if (elapsed > 0) {
      rate_->Add(1 / elapsed);
      if (rate_->Value() > o_.RateLimit) {
        if (below_) {
          since_ = now;
          since_wall_ = clock_.Now();
        }
        within_ = now < since_ + o_.Timeout;
        below_ = false;
      } else {
        below_ = true;
      }
    }
    last_panic_ = now;

    if (!below_ && !within_) {
      GiveUp(fmt::format("giving up after {} errors at {:.2f}/sec since {}", panics_,
                         rate_->Value(), TimeText(since_wall_)));
    }
    if (o_.PrintStack) {
      o_.Logger("[rerunner] " + kit::PanicValue(caught), kit::PanicStack(caught));
    }
  }

  int panics() const { return panics_; }
  kit::Duration retry_delay() const { return o_.RetryDelay; }
  kit::Clock& clock() const { return clock_; }

 private:
  const RunOptions o_;
  kit::Clock& clock_;
  const std::unique_ptr<ewma::MovingAverage> rate_;
  kit::Instant last_panic_;
  int panics_ = 0;
  bool below_ = true;   // the rate was not above the limit at the last measured panic
  bool within_ = true;  // the last measured panic came before the give-up deadline
  kit::Instant since_{};
  kit::WallTime since_wall_{};
};

// A task from `make`, started after `delay`.
kit::Coro<> Delayed(kit::Duration delay, kit::Clock& clock, std::function<kit::Coro<>()> make) {
  if (delay > kit::Duration::zero()) co_await kit::SleepUntil(clock.After(delay), clock);
  co_await make();
}

// Runs the task `make` gives on `executor`, and a new one after each panic.
void SpawnUnder(std::shared_ptr<Rerunner> runner, kit::Executor& executor, std::string name,
                std::function<kit::Coro<>()> make, kit::Duration delay) {
  kit::Clock& clock = runner->clock();
  executor.Spawn(name, Delayed(delay, clock, make),
                 [runner = std::move(runner), &executor, name, make](std::exception_ptr caught) {
                   if (!caught) return;
                   runner->OnPanic(caught);
                   SpawnUnder(runner, executor, name, make, runner->retry_delay());
                 });
}

}  // namespace

RunOptions AgentRunOptions(double rate_limit, kit::Duration timeout) {
  RunOptions o;
  o.RateLimit = rate_limit;
  o.Timeout = timeout;
  o.PrintStack = true;
  o.Logger = [](const std::string& text, const std::string& stack) {
    log::WriteWithStack(log::kWarn, text, stack);
  };
  return o;
}

int Run(const std::function<void()>& fn, const std::optional<RunOptions>& opts, kit::Clock& clock) {
  Rerunner runner(opts, clock);
  for (;;) {
    std::exception_ptr caught;
    try {
      fn();
      return runner.panics();
    } catch (const abi::__forced_unwind&) {
      throw;  // thread cancellation is not a panic
    } catch (...) {
      caught = std::current_exception();
    }
    runner.OnPanic(caught);
    if (runner.retry_delay() > kit::Duration::zero()) clock.Sleep(runner.retry_delay());
  }
}

void GoRobust(std::string name, std::function<void()> fn) {
  kit::Go(std::move(name), [fn = std::move(fn), opts = agentRunOptions] { Run(fn, opts); });
}

void SpawnRobust(kit::Executor& executor, std::string name, std::function<kit::Coro<>()> make,
                 const std::optional<RunOptions>& opts, kit::Clock& clock) {
  SpawnUnder(std::make_shared<Rerunner>(opts, clock), executor, std::move(name), std::move(make),
             kit::Duration::zero());
}

void SpawnRobust(kit::Executor& executor, std::string name, std::function<kit::Coro<>()> make) {
  SpawnRobust(executor, std::move(name), std::move(make), agentRunOptions);
}

}  // namespace tq::robust
