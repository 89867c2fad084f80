#include "foundation/common/fatal.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "foundation/log/log.h"
#include "kit/clock.h"
#include "kit/panic.h"

namespace tq::common {
namespace {

// Each test runs its statement in a child process (fork and exec of this test program) and
// checks the exit code and what the child wrote to standard error.
class FatalDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Logging to standard error at `level`, without date and time, so the lines match exactly.
void LogToStderr(int level) {
  log::SetOutput(nullptr);
  log::SetLevel(level);
  log::Flags f = log::GetFlags();
  f.date = f.time = false;
  log::SetFlags(f);
}

TEST_F(FatalDeathTest, FatallnExitsWithItsCodeAndAlwaysShowsThePid) {
  EXPECT_EXIT(
      {
        LogToStderr(log::kWarn);
        log::Warnln("before");
        Fatalln(7, "bad proxy:", kit::Error("no route"));
      },
      ::testing::ExitedWithCode(7),
      "^\\[WARN\\] before\n\\[FATAL\\] pid\\[[0-9]+\\] bad proxy: no route\n$");
}

TEST_F(FatalDeathTest, FatalfAtSourceLevelShowsTheCallersPosition) {
  EXPECT_EXIT(
      {
        LogToStderr(log::kSource);
        Fatalf(3, "code {}", 3);
      },
      ::testing::ExitedWithCode(3),
      "^fatal_test\\.cc:[0-9]+: \\[FATAL\\] pid\\[[0-9]+\\] code 3\n$");
}

TEST_F(FatalDeathTest, DisabledLevelWritesNothingButKeepsTheCode) {
  EXPECT_EXIT(
      {
        LogToStderr(log::kDisabled);
        Fatalln(2, "quiet");
      },
      ::testing::ExitedWithCode(2), "^$");
}

TEST_F(FatalDeathTest, WatchdogEndsTheProcessWhenWritingTheLineBlocks) {
  EXPECT_EXIT(
      {
        LogToStderr(log::kInfo);
        // Standard error becomes a pipe that is full and never read: the fatal line blocks.
        int fds[2];
        if (pipe(fds) != 0) std::_Exit(90);
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        const std::string chunk(4096, 'x');
        while (write(fds[1], chunk.data(), chunk.size()) > 0) {
        }
        fcntl(fds[1], F_SETFL, 0);
        dup2(fds[1], STDERR_FILENO);

        static kit::FakeClock clock;
        SetWatchdogClock(&clock);
        std::thread([] {
          // Five seconds pass on the watchdog's clock once it sleeps.
          if (!clock.AwaitWaiters(1)) std::_Exit(91);
          clock.Advance(kFatalWatchdog);
          std::this_thread::sleep_for(std::chrono::seconds(30));
          std::_Exit(92);  // the watchdog did not end the process
        }).detach();
        Fatalln(4, "stuck");
      },
      ::testing::ExitedWithCode(4), "");
}

[[gnu::noinline]] void ThrowFromDeepInside(int depth) {
  if (depth == 0) throw kit::Panic("boom");
  ThrowFromDeepInside(depth - 1);
  asm volatile("");  // keeps the call from becoming a tail call
}

TEST_F(FatalDeathTest, CatchPanicReportsTheValueAndTheThrowersStack) {
  EXPECT_EXIT(
      {
        LogToStderr(log::kInfo);
        CatchPanic([] { ThrowFromDeepInside(2); });
      },
      ::testing::ExitedWithCode(kPanicExitCode),
      "^\\[FATAL\\] pid\\[[0-9]+\\] PANIC: boom #0 .*ThrowFromDeepInside.*\n\n$");
}

TEST_F(FatalDeathTest, CatchPanicExitsWith125EvenWhenLoggingIsDisabled) {
  EXPECT_EXIT(
      {
        LogToStderr(log::kDisabled);
        CatchPanic([] { throw std::runtime_error("any exception"); });
      },
      ::testing::ExitedWithCode(kPanicExitCode), "^$");
}

TEST(CatchPanicTest, WithoutAPanicReturnsNormally) {
  int ran = 0;
  CatchPanic([&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace tq::common
