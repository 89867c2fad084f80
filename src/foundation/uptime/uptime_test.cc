/*
 * Checks UptimeAt on fixed instants, so no case depends on a real clock or has to wait.
 */
#include "foundation/uptime/uptime.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tq::uptime {
namespace {

using std::chrono::milliseconds;

TEST(UptimeTest, CountsWholeSecondsSinceStartMinusOne) {
  const kit::Instant start(std::chrono::hours(5));
  // The last case is 3153600000 s, which is above INT32_MAX, so it reads the upper bound of the
  // clamp.
  struct Case {
    milliseconds elapsed;
    int32_t want;
  } cases[] = {
      {milliseconds(0), 0},      {milliseconds(999), 0},
      {milliseconds(1000), 0},   {milliseconds(1999), 0},
      {milliseconds(2000), 1},   {milliseconds(2500), 1},
      {milliseconds(61000), 60}, {std::chrono::hours(24 * 365 * 100), 2147483647},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::UptimeAt(start, start + c.elapsed), c.want) << c.elapsed.count() << " ms";
  }
}

}  // namespace
}  // namespace tq::uptime
