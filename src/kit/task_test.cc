/*
 * Checks panics, tasks, stack dumps, the fake clock and the error types. Tests that end the
 * process run in a child and are judged by its exit code and stderr. The others pair a task with
 * signals: one tells that the task has got somewhere, and another releases it or tells that it has
 * finished. Two helpers are kept out of line so that their names appear in the stacks the tests
 * search.
 */
#include "kit/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "kit/clock.h"
#include "kit/error.h"
#include "kit/exit.h"
#include "kit/panic.h"
#include "kit/signal.h"

namespace tq::kit {
namespace {

using ::testing::HasSubstr;

[[gnu::noinline]] void ThrowFromDeepInside(int depth) {
  if (depth == 0) throw Panic("boom");
  ThrowFromDeepInside(depth - 1);
  asm volatile("");  // keeps the call from becoming a tail call
}

TEST(PanicTest, CarriesTextAndTheStackOfTheThrow) {
  try {
    // Depth 2 puts three frames of the function on the stack: 2, 1 and 0, the last of which
    // throws.
    ThrowFromDeepInside(2);
    FAIL();
  } catch (const Panic& p) {
    EXPECT_EQ(p.text(), "boom");
    EXPECT_STREQ(p.what(), "boom");
    EXPECT_THAT(p.StackText(), HasSubstr("ThrowFromDeepInside"));
    EXPECT_THAT(p.StackText(), HasSubstr("task_test.cc"));
    EXPECT_EQ(PanicValue(std::current_exception()), "boom");
  }
}

// An exception that is not a Panic must be reported too, with its what() text as the value.
TEST(PanicTest, ReporterReceivesReportOfForeignExceptions) {
  std::string got_task, got_report;
  SetPanicReporter([&](std::string_view task, std::string_view report) {
    got_task = task;
    got_report = report;
  });
  ReportPanic("worker", std::make_exception_ptr(std::runtime_error("disk on fire")));
  // The reporter refers to this test's locals, so it is removed before they go out of scope.
  SetPanicReporter(nullptr);
  EXPECT_EQ(got_task, "worker");
  EXPECT_THAT(got_report, ::testing::StartsWith("PANIC: disk on fire\n\n#0 "));
}

class TaskDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style starts the test binary afresh for the child instead of going on from a
  // plain fork, which matters because the statements start threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The pattern uses (.|\n)* because the function's name comes some lines below the panic text.
TEST_F(TaskDeathTest, PanicInTaskIsReportedWithItsFunctionAndEndsTheProcess) {
  EXPECT_EXIT(
      {
        Task t = Go("thrower", [] { ThrowFromDeepInside(1); });
        t.Join();
      },
      ::testing::ExitedWithCode(kUnrecoveredPanicExitCode),
      "task thrower: PANIC: boom(.|\n)*ThrowFromDeepInside");
}

// Flushes run in the order they were registered. The one removed by its id prints nothing, and the
// one that throws must not stop the last. The anchors make the two lines the whole of stderr.
TEST_F(TaskDeathTest, ExitRunsFlushesBeforeEnding) {
  EXPECT_EXIT(
      {
        RegisterFlush([] { std::fputs("first flush\n", stderr); });
        int id = RegisterFlush([] { std::fputs("removed flush\n", stderr); });
        RegisterFlush([] { throw std::runtime_error("a broken sink"); });
        RegisterFlush([] { std::fputs("last flush\n", stderr); });
        UnregisterFlush(id);
        Exit(7);
      },
      ::testing::ExitedWithCode(7), "^first flush\nlast flush\n$");
}

TEST(TaskTest, NamesAndJoin) {
  EXPECT_EQ(CurrentTaskName(), "main");
  std::string seen;
  Task t = Go("collector", [&] { seen = CurrentTaskName(); });
  EXPECT_EQ(t.name(), "collector");
  // Join also orders the task's write to seen before the read below.
  t.Join();
  EXPECT_EQ(seen, "collector");
}

// Has a frame of its own while the task is blocked; the asm after the call keeps Wait from
// replacing that frame as a tail call.
[[gnu::noinline]] void ParkedInAWait(Signal& release) {
  release.Wait();
  asm volatile("");
}

TEST(TaskTest, AllTaskStacksShowsWhereEachTaskWaits) {
  Signal release;
  Signal started;
  Task parked = Go("parked-task", [&] {
    started.Close();
    ParkedInAWait(release);
  });
  ASSERT_TRUE(started.WaitFor(std::chrono::seconds(20)));
  // The task closes started just before it enters the wait, so the pause lets it get there.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string stacks = AllTaskStacks();
  // The task ends before the checks, because a failing ASSERT returns and would destroy the signal
  // under a waiting task.
  release.Close();
  parked.Join();
  EXPECT_THAT(stacks, HasSubstr("task main (the caller):\n#0 "));
  EXPECT_THAT(stacks, HasSubstr("AllTaskStacksShowsWhereEachTaskWaits"));
  const size_t block = stacks.find("task parked-task:\n");
  ASSERT_NE(block, std::string::npos) << stacks;
  // The search begins at the task's own heading, so a match in the caller's block does not count.
  EXPECT_NE(stacks.find("ParkedInAWait", block), std::string::npos) << stacks;
  // A task that ended is no longer listed.
  EXPECT_EQ(AllTaskStacks().find("parked-task"), std::string::npos);
}

TEST(ClockTest, FakeSleepMovesOnlyWithTheTest) {
  FakeClock clock;
  const WallTime start = clock.Now();
  Signal woke;
  Task t = Go("sleeper", [&] {
    clock.Sleep(std::chrono::seconds(10));
    woke.Close();
  });
  // The sleeper must be waiting before the clock moves; AdvanceToNextDeadline then jumps straight
  // to its 10 s.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_TRUE(clock.AdvanceToNextDeadline());
  ASSERT_TRUE(woke.WaitFor(std::chrono::seconds(20)));
  t.Join();
  EXPECT_EQ(clock.Now() - start, std::chrono::seconds(10));
  EXPECT_EQ(clock.Monotonic().time_since_epoch(), std::chrono::seconds(10));
  EXPECT_FALSE(clock.AdvanceToNextDeadline()) << "nobody waits any more";
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> good = 5;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  Result<int> bad = Error("(Unauthorized) not authorized", 13);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "(Unauthorized) not authorized");
  EXPECT_EQ(bad.error().code(), 13);
  EXPECT_EQ(bad.value_or(1), 1);
  // Wrap puts the context and a colon before the text and keeps the code, so callers can still
  // test for 13.
  Error wrapped = bad.error().Wrap("serverStatus");
  EXPECT_EQ(wrapped.text(), "serverStatus: (Unauthorized) not authorized");
  EXPECT_EQ(wrapped.code(), 13);
  Status st = Ok();
  EXPECT_TRUE(st.ok());
  st = Error("x");
  EXPECT_FALSE(st.ok());
}

}  // namespace
}  // namespace tq::kit
