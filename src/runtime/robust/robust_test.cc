#include "runtime/robust/robust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/capture.h"
#include "foundation/log/log.h"
#include "kit/clock.h"
#include "kit/coro.h"
#include "kit/executor.h"
#include "kit/panic.h"
#include "kit/signal.h"
#include "kit/task.h"

namespace tq::robust {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

[[gnu::noinline]] void ParseTheUnparseable(int depth) {
  if (depth == 0) throw kit::Panic("index out of range");
  ParseTheUnparseable(depth - 1);
  asm volatile("");  // keeps the call from becoming a tail call
}

// Options that record every logged text.
RunOptions Recording(std::vector<std::string>& logged, double rate = 1,
                     kit::Duration timeout = 5s) {
  RunOptions o;
  o.RateLimit = rate;
  o.Timeout = timeout;
  o.PrintStack = true;
  o.Logger = [&logged](const std::string& text, const std::string& stack) {
    logged.push_back(text + "\n" + stack);
  };
  return o;
}

TEST(RunTest, FunctionThatReturnsRunsOnceAndLogsNothing) {
  kit::FakeClock clock;
  std::vector<std::string> logged;
  int calls = 0;
  EXPECT_EQ(robust::Run([&] { ++calls; }, Recording(logged), clock), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(logged.empty());
}

TEST(RunTest, PanicOnceRunsAgainAndLogsValueWithTheThrowersStack) {
  kit::FakeClock clock;
  std::vector<std::string> logged;
  int calls = 0;
  const int panics = robust::Run(
      [&] {
        if (++calls == 1) ParseTheUnparseable(2);
      },
      Recording(logged), clock);
  EXPECT_EQ(panics, 1);
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], StartsWith("[rerunner] index out of range\n#0 "));
  EXPECT_THAT(logged[0], HasSubstr("ParseTheUnparseable"));
  EXPECT_THAT(logged[0], HasSubstr("robust_test.cc"));
}

TEST(RunTest, AnythingThrownIsAPanicWithItsValue) {
  struct Case {
    std::function<void()> thrower;
    std::string value;
  } cases[] = {
      {[] { throw kit::Panic("invalid state"); }, "invalid state"},
      {[] { throw std::out_of_range("vector::_M_range_check"); }, "vector::_M_range_check"},
      {[] { throw 42; }, "unknown exception"},
  };
  for (const Case& c : cases) {
    kit::FakeClock clock;
    std::vector<std::string> logged;
    bool thrown = false;
    EXPECT_EQ(robust::Run(
                  [&] {
                    if (!thrown) {
                      thrown = true;
                      c.thrower();
                    }
                  },
                  Recording(logged), clock),
              1);
    ASSERT_EQ(logged.size(), 1u) << c.value;
    EXPECT_THAT(logged[0], StartsWith("[rerunner] " + c.value + "\n#0 "));
  }
}

TEST(RunTest, PanicsThatDoNotStayAboveTheRateForTheTimeoutAreSurvived) {
  struct Case {
    const char* what;
    kit::Duration every;  // time between panics
    int panics;           // then the function returns
    kit::Duration timeout;
  } cases[] = {
      // Samples of 0.5 per second: never above the limit of 1.
      {"slow panics", 2s, 100, 5s},
      // Ten per second: above the limit from the eleventh panic (1.1 s) on, but the function
      // recovers at 4 s, before the deadline of 6.1 s.
      {"burst shorter than the timeout", 100ms, 40, 5s},
      // With 30 s the average would take its first sample at once; panics at one instant add
      // no sample at all.
      {"no measurable time between panics", 0s, 1000, 30s},
  };
  for (const Case& c : cases) {
    kit::FakeClock clock;
    std::vector<std::string> logged;
    int calls = 0;
    const int panics = robust::Run(
        [&] {
          if (++calls > c.panics) return;
          clock.Advance(c.every);
          throw kit::Panic("again");
        },
        Recording(logged, 1, c.timeout), clock);
    EXPECT_EQ(panics, c.panics) << c.what;
    EXPECT_EQ(logged.size(), static_cast<size_t>(c.panics)) << c.what;
  }
}

TEST(RunTest, RetryDelayPausesBeforeTheNextRun) {
  kit::FakeClock clock;
  std::atomic<int> calls{0};
  RunOptions o;
  o.RetryDelay = 3s;
  int panics = -1;
  kit::Task runner = kit::Go("retry", [&] {
    panics = robust::Run(
        [&] {
          if (++calls == 1) throw std::runtime_error("once");
        },
        o, clock);
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(calls.load(), 1);
  clock.Advance(2s);
  EXPECT_EQ(calls.load(), 1);
  clock.Advance(1s);
  runner.Join();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(panics, 1);
}

TEST(RunTest, LoggerThatThrowsIsNotProtected) {
  kit::FakeClock clock;
  RunOptions o;
  o.PrintStack = true;
  o.Logger = [](const std::string&, const std::string&) { throw std::logic_error("logger broke"); };
  EXPECT_THROW(robust::Run([] { throw kit::Panic("first"); }, o, clock), std::logic_error);
}

TEST(GoRobustTest, RunsOnANamedTaskWithTheAgentOptionsAndSurvivesPanics) {
  // Shared with the task, which may still be finishing when the test ends.
  struct State {
    kit::Signal go;
    kit::Signal done;
    std::atomic<int> calls{0};
    std::string task_name;
    std::mutex mu;
    std::vector<std::string> agent_log;  // guarded by mu
    std::vector<std::string> later_log;  // guarded by mu
  };
  auto state = std::make_shared<State>();
  const RunOptions saved = agentRunOptions;
  const auto logger = [state](std::vector<std::string> State::*log) {
    return [state, log](const std::string& text, const std::string& stack) {
      std::lock_guard<std::mutex> l(state->mu);
      ((*state).*log).push_back(text + "\n" + stack);
    };
  };
  agentRunOptions = RunOptions();
  agentRunOptions.PrintStack = true;
  agentRunOptions.Logger = logger(&State::agent_log);
  GoRobust("robust.test", [state] {
    state->go.Wait();
    if (++state->calls < 3) throw kit::Panic("not yet");
    state->task_name = kit::CurrentTaskName();
    state->done.Close();
  });
  // The options were read when the task was started: a later change does not reach it.
  agentRunOptions.Logger = logger(&State::later_log);
  state->go.Close();
  ASSERT_TRUE(state->done.WaitFor(10s));
  agentRunOptions = saved;
  EXPECT_EQ(state->calls.load(), 3);
  EXPECT_EQ(state->task_name, "robust.test");
  std::lock_guard<std::mutex> l(state->mu);
  ASSERT_EQ(state->agent_log.size(), 2u);
  for (const std::string& text : state->agent_log) {
    EXPECT_THAT(text, StartsWith("[rerunner] not yet\n"));
  }
  EXPECT_TRUE(state->later_log.empty());
}

TEST(SpawnRobustTest, ATaskOnTheExecutorIsMadeAnewAfterEachPanicAndLogged) {
  kit::Executor executor({});
  struct State {
    kit::Signal done;
    int made = 0;
    std::string task_name;
  } state;
  kit::Chan<int> ticks(1);
  std::vector<std::string> logged;
  RunOptions o;
  o.PrintStack = true;
  o.Logger = [&](const std::string& text, const std::string&) { logged.push_back(text); };
  SpawnRobust(
      executor, "robust.coro",
      [&]() -> kit::Coro<> {
        return [](State& s, kit::Chan<int>& ticks) -> kit::Coro<> {
          const int made = ++s.made;
          std::optional<int> tick = co_await kit::Recv(ticks);
          if (made < 3) throw kit::Panic("not yet " + std::to_string(*tick));
          s.task_name = kit::CurrentTaskName();
          s.done.Close();
        }(state, ticks);
      },
      o);
  // A tick each millisecond until the third task ends (a panic's stack takes long to write
  // under the sanitizers).
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  for (int i = 0; !state.done.Closed() && std::chrono::steady_clock::now() < give_up; ++i) {
    ticks.TrySend(i);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(state.done.Closed());
  EXPECT_EQ(state.made, 3);
  EXPECT_EQ(state.task_name, "robust.coro");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_THAT(logged[0], StartsWith("[rerunner] not yet "));
}

TEST(AgentRunOptionsTest, EachPanicIsOneWarnLineOfTheLogNamingTheThrower) {
  const RunOptions o = AgentRunOptions(2.5, 7s);
  EXPECT_EQ(o.RateLimit, 2.5);
  EXPECT_EQ(o.Timeout, 7s);
  EXPECT_EQ(o.RetryDelay, 0s);

  log::ScopedCapture capture(log::kWarn);
  kit::FakeClock clock;
  int calls = 0;
  EXPECT_EQ(robust::Run(
                [&] {
                  if (++calls == 1) ParseTheUnparseable(1);
                },
                o, clock),
            1);
  const std::string text = capture.Text();
  EXPECT_THAT(text, StartsWith("[WARN] [rerunner] index out of range\n#0 "));
  EXPECT_THAT(text, HasSubstr("ParseTheUnparseable"));
}

// The give-up ends the process; each case runs in a child process on a fake clock, with a
// function that panics every 100 ms (10 per second) for ever.
class GiveUpDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[noreturn]] void PanicForEver(const std::optional<RunOptions>& opts) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  kit::FakeClock clock;  // 2021-01-01 00:00:00 UTC
  robust::Run(
      [&] {
        clock.Advance(100ms);
        throw kit::Panic("tight loop");
      },
      opts, clock);
  std::_Exit(99);  // Run returned: not a give-up
}

TEST_F(GiveUpDeathTest, TightLoopEndsTheProcessWithStatus2AfterTheTimeout) {
  // Timeout 5 s (average decay 1/3): ten panics warm the average up, the eleventh (1.1 s)
  // finds it at 10/s and starts the clock, the first panic at or after 6.1 s gives up.
  RunOptions o;
  o.RateLimit = 1;
  o.Timeout = 5s;
  EXPECT_EXIT(PanicForEver(o), ::testing::ExitedWithCode(kGiveUpExitCode),
              "giving up after 61 errors at 10\\.00/sec since 2021-01-01 00:00:01\\.1 \\+0000 "
              "UTC\n\n#0 ");
}

TEST_F(GiveUpDeathTest, AbsentZeroOrNegativeOptionsMeanOnePerSecondForOneSecond) {
  // Timeout 1 s: the clock starts at the eleventh panic (1.1 s), the give-up comes at 2.1 s.
  const char* want = "giving up after 21 errors at 10\\.00/sec since 2021-01-01 00:00:01\\.1 ";
  EXPECT_EXIT(PanicForEver(std::nullopt), ::testing::ExitedWithCode(kGiveUpExitCode), want);
  std::vector<std::string> logged;
  RunOptions zero = Recording(logged, 0, 0s);
  EXPECT_EXIT(PanicForEver(zero), ::testing::ExitedWithCode(kGiveUpExitCode), want);
  // Negative values cannot work either and read the same way.
  RunOptions negative = Recording(logged, -1, -5s);
  EXPECT_EXIT(PanicForEver(negative), ::testing::ExitedWithCode(kGiveUpExitCode), want);
}

TEST_F(GiveUpDeathTest, ThirtySecondTimeoutStartsTheClockAtTheFirstPanic) {
  // At 30 s the average is a simple one, which takes its first sample unchanged.
  RunOptions o;
  o.Timeout = 30s;
  EXPECT_EXIT(PanicForEver(o), ::testing::ExitedWithCode(kGiveUpExitCode),
              "giving up after 301 errors at 10\\.00/sec since 2021-01-01 00:00:00\\.1 ");
}

}  // namespace
}  // namespace tq::robust
