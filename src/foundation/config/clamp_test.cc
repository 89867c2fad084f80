// Clamps of sizing and period options.
#include "foundation/config/clamp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "foundation/log/capture.h"
#include "foundation/sketch/primes.h"
#include "kit/panic.h"

namespace tq::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Covers both sides of each bound, the bounds themselves, which must pass silently, and the
// smallest int64_t, whose text must come out whole.
TEST(ClampOptionTest, OutOfRangeValuesBecomeTheNearestBoundWithOneWarnLine) {
  struct Case {
    int64_t given;
    int64_t used;
    const char* warn;  // null: none
  } cases[] = {
      {0, 1, "[WARN] option max-query-slots: 0 is out of range, using 1"},
      {-1, 1, "[WARN] option max-query-slots: -1 is out of range, using 1"},
      {2'000'000, kMaxCapacity,
       "[WARN] option max-query-slots: 2000000 is out of range, using 1048588"},
      {std::numeric_limits<int64_t>::min(), 1,
       "[WARN] option max-query-slots: -9223372036854775808 is out of range, using 1"},
      {1, 1, nullptr},
      {kMaxCapacity, kMaxCapacity, nullptr},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so its lines come from this one call.
    log::ScopedCapture capture(log::kWarn);
    int64_t value = c.given;
    // The bound is written int64_t{1} because value, min and max must all deduce the same T; a
    // plain 1 would be an int and not compile.
    EXPECT_EQ(ClampOption("max-query-slots", value, int64_t{1}, kMaxCapacity), c.warn != nullptr);
    EXPECT_EQ(value, c.used) << c.given;
    if (c.warn != nullptr) {
      EXPECT_THAT(capture.Lines(), ElementsAre(c.warn));
    } else {
      EXPECT_THAT(capture.Lines(), IsEmpty());
    }
  }
}

// One capture spans all four calls, so the lines are expected in call order.
TEST(ClampOptionTest, FloatsAndDurationsShowTheirOptionText) {
  log::ScopedCapture capture(log::kWarn);
  double rate = std::nan("");
  // With an infinite upper bound only the lower one can apply, and NaN has to end there.
  EXPECT_TRUE(ClampOption("robust-rate", rate, 1.0, std::numeric_limits<double>::infinity()));
  EXPECT_EQ(rate, 1.0);
  double small = 0.25;
  EXPECT_TRUE(ClampOption("some-rate", small, 0.5, 2.0));
  EXPECT_EQ(small, 0.5);
  std::chrono::nanoseconds period = -90s;
  // The bounds are converted to nanoseconds for the same deduction of T; 1s alone has another
  // duration type.
  EXPECT_TRUE(ClampOption("robust-timeout", period, std::chrono::nanoseconds(1s),
                          std::chrono::nanoseconds::max()));
  EXPECT_EQ(period, 1s);
  uint64_t slots = 0;
  EXPECT_TRUE(ClampOption("slots", slots, uint64_t{1}, uint64_t{10}));
  EXPECT_EQ(slots, 1u);
  EXPECT_THAT(capture.Lines(),
              ElementsAre("[WARN] option robust-rate: NaN is out of range, using 1",
                          "[WARN] option some-rate: 0.25 is out of range, using 0.5",
                          "[WARN] option robust-timeout: -1m30s is out of range, using 1s",
                          "[WARN] option slots: 0 is out of range, using 1"));
}

// Ties the constant to the table it was taken from: if the primes change, one of these two lines
// fails.
TEST(ClampOptionTest, MaxCapacityIsTheLargestTheSketchTableSizes) {
  EXPECT_NO_THROW(lastseen::RowLengths(kMaxCapacity));
  EXPECT_THROW(lastseen::RowLengths(kMaxCapacity + 1), kit::Panic);
}

}  // namespace
}  // namespace tq::config
