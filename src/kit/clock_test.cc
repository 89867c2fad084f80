#include "kit/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tq::kit {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr Instant kEndOfTime = Instant::max();
constexpr Instant kStartOfTime = Instant::min();

TEST(ClockSaturatingAddTest, StopsAtEitherEndOfTheTimeLine) {
  const struct {
    const char* name;
    Instant t;
    Duration d;
    Instant want;
  } cases[] = {
      {"inside", Instant(seconds(5)), seconds(-3), Instant(seconds(2))},
      {"to the last instant", kEndOfTime - nanoseconds(1), nanoseconds(1), kEndOfTime},
      {"one past the last", kEndOfTime - nanoseconds(1), nanoseconds(2), kEndOfTime},
      {"longest period after a start", Instant(hours(1)), Duration::max(), kEndOfTime},
      {"from the end", kEndOfTime, Duration::max(), kEndOfTime},
      {"back to the first instant", kStartOfTime + nanoseconds(1), nanoseconds(-1), kStartOfTime},
      {"one before the first", kStartOfTime + nanoseconds(1), nanoseconds(-2), kStartOfTime},
      {"most negative period", Instant(nanoseconds(-1)), Duration::min(), kStartOfTime},
      {"end and start cancel", kEndOfTime, Duration::min(), Instant(nanoseconds(-1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SaturatingAdd(c.t, c.d), c.want);
    // Wall time has the same range and follows the same rule.
    EXPECT_EQ(SaturatingAdd(WallTime(c.t.time_since_epoch()), c.d).time_since_epoch(),
              c.want.time_since_epoch());
  }
}

// A sleep as long as a duration can be, once the clock has moved: without saturation its
// deadline would wrap into the past and the sleep would return at once.
TEST(ClockSaturatingAddTest, TheLongestSleepLastsUntilTheEndOfTime) {
  FakeClock clock;
  clock.Advance(hours(1));
  EXPECT_EQ(clock.After(Duration::max()), kEndOfTime);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.Sleep(Duration::max());
    woke = true;
  });
  if (!clock.AwaitWaiters(1)) {
    sleeper.join();
    FAIL() << "the sleep ended without the clock moving";
  }
  // No finite deadline to move to, and two centuries on the sleeper still waits.
  EXPECT_FALSE(clock.AdvanceToNextDeadline());
  clock.Advance(hours(24 * 365 * 200));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(woke);
  EXPECT_EQ(clock.Waiters(), 1u);
  // The clock itself stops at the end of the time line, which ends the sleep.
  clock.Advance(Duration::max());
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.Monotonic(), kEndOfTime);
  EXPECT_EQ(clock.Now(), WallTime::max());
}

}  // namespace
}  // namespace tq::kit
