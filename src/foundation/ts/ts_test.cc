#include "foundation/ts/ts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>

#include "kit/clock.h"
#include "kit/panic.h"

namespace tq::ts {
namespace {

using std::chrono::seconds;

constexpr uint32_t kNewYear2021 = 1609459200;  // 2021-01-01T00:00:00Z

TEST(TsTest, FloorAndCeil) {
  struct Case {
    uint32_t t, d, floor, ceil;
  } cases[] = {
      {119, 60, 60, 120},
      {120, 60, 120, 120},
      {121, 60, 120, 180},
      {0, 60, 0, 0},
      {59, 60, 0, 60},
      {7, 1, 7, 7},
      // Ceil past the top of the range wraps modulo 2^32.
      {4294967295u, 60, 4294967280u, 44},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ts(c.t).Floor(Ts(c.d)), Ts(c.floor)) << c.t << " floor " << c.d;
    EXPECT_EQ(Ts(c.t).Ceil(Ts(c.d)), Ts(c.ceil)) << c.t << " ceil " << c.d;
  }
}

// Expected days checked with `date -u -d "<day> -1 day" +%s` and "+1 day".
TEST(TsTest, YesterdayAndTomorrowAreMidnightsUtc) {
  struct Case {
    uint32_t t, yesterday, tomorrow;
  } cases[] = {
      {1609502400, 1609372800, 1609545600},  // 2021-01-01T12:00:00Z
      {1609459200, 1609372800, 1609545600},  // exactly midnight: 24 h before and after
      {1609545599, 1609372800, 1609545600},  // 2021-01-01T23:59:59Z
      {100, 4294857600u, 86400},             // wraps below 0
      {4294967295u, 4294857600u, 0},         // wraps past 2^32
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ts(c.t).Yesterday(), Ts(c.yesterday)) << c.t;
    EXPECT_EQ(Ts(c.t).Tomorrow(), Ts(c.tomorrow)) << c.t;
  }
}

TEST(TsTest, AddAndSubWrap) {
  EXPECT_EQ(Ts(4294967295u).Add(Ts(2)), Ts(1));
  EXPECT_EQ(Ts(1).Sub(Ts(2)), Ts(4294967295u));
  EXPECT_EQ(Ts(kNewYear2021).Add(Ts(60)).Sub(Ts(60)), Ts(kNewYear2021));
}

// Golden values from Python: t + int.from_bytes(md5(((t + seed) % 2**32).to_bytes(4, "big"))
// .digest()[:4], "big") % period, modulo 2**32.
TEST(TsTest, RandomlyWithinNextMatchesMd5Spreading) {
  struct Case {
    uint32_t t;
    std::optional<uint32_t> seed;
    uint32_t period, want;
  } cases[] = {
      {kNewYear2021, std::nullopt, 60, 1609459211},
      {kNewYear2021, 0, 60, 1609459211},  // seed 0 is the same as no seed
      {kNewYear2021, std::nullopt, 3600, 1609460291},
      {kNewYear2021, 12345, 60, 1609459249},
      {kNewYear2021, 12345, 3600, 1609462309},
      {1700000000, 7, 60, 1700000052},
      {4294967295u, 1, 60, 43},  // t + seed wraps, and so does the result
      {4294967295u, 1, 3600, 2563},
      {100, 4294967280u, 60, 133},  // t + seed wraps
  };
  for (const Case& c : cases) {
    const Ts got = c.seed ? Ts(c.t).RandomlyWithinNext(Ts(c.period), {*c.seed})
                          : Ts(c.t).RandomlyWithinNext(Ts(c.period));
    EXPECT_EQ(got, Ts(c.want)) << c.t << " seed " << c.seed.value_or(0) << " period " << c.period;
  }
  // Only the first seed counts.
  EXPECT_EQ(Ts(kNewYear2021).RandomlyWithinNext(Ts(60), {12345, 99}), Ts(1609459249));
}

TEST(TsTest, RandomlyWithinNextStaysInsideThePeriod) {
  std::mt19937 rng(42);
  for (int i = 0; i < 100000; ++i) {
    const uint32_t t = rng() % 4000000000u;  // far enough from the top not to wrap
    const uint32_t period = 1 + rng() % 7200;
    const uint32_t got =
        Ts(t).RandomlyWithinNext(Ts(period), {static_cast<uint32_t>(rng())}).value();
    ASSERT_GE(got, t);
    ASSERT_LE(got, t + period - 1);
  }
}

TEST(TsTest, RandomlyWithinPicksInsideTheCurrentPeriod) {
  const Ts t(kNewYear2021 + 1234);
  const Ts period(3600);
  EXPECT_EQ(t.RandomlyWithin(period, {5}), t.Floor(period).RandomlyWithinNext(period, {5}));
  EXPECT_EQ(t.RandomlyWithin(period).Floor(period), t.Floor(period));
}

TEST(TsTest, PeriodZeroPanics) {
  EXPECT_THROW(Ts(5).Floor(Ts(0)), kit::Panic);
  EXPECT_THROW(Ts(5).Ceil(Ts(0)), kit::Panic);
  EXPECT_THROW(Ts(5).RandomlyWithinNext(Ts(0)), kit::Panic);
  EXPECT_THROW(Ts(5).RandomlyWithin(Ts(0)), kit::Panic);
}

TEST(TsTest, TimeConversions) {
  kit::FakeClock clock(kit::WallTime(seconds(kNewYear2021)) + std::chrono::milliseconds(999));
  EXPECT_EQ(Now(clock), Ts(kNewYear2021));  // whole seconds, rounded down
  EXPECT_EQ(Ts(kNewYear2021).Time(), kit::WallTime(seconds(kNewYear2021)));
  // Beyond 2106 the seconds are truncated to 32 bits.
  EXPECT_EQ(FromTime(kit::WallTime(seconds(uint64_t{1} << 32) + seconds(5))), Ts(5));
  // Before the epoch seconds round down, not toward zero.
  EXPECT_EQ(FromTime(kit::WallTime(std::chrono::milliseconds(-500))), Ts(4294967295u));
}

}  // namespace
}  // namespace tq::ts
