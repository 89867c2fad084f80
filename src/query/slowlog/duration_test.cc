/*
 * Checks how the duration that ends a text log line is found and then read. The two steps are
 * tested apart, so a reader case needs no log line around it. The reader's table covers units,
 * signs, fractions and limits, while the wording of errors is checked for two tokens.
 */
#include "query/slowlog/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tq::slowlog {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(DurationToken, TextAfterTheLastInnerBlank) {
  EXPECT_EQ(DurationToken("find { find: \"c\" } planSummary: COLLSCAN protocol:op_msg 12ms"),
            "12ms");
  EXPECT_EQ(DurationToken("a b c"), "c");
  EXPECT_EQ(DurationToken("12ms"), std::nullopt);
  EXPECT_EQ(DurationToken(" 12ms"), std::nullopt);
  // The last blank is byte 11 of 12, and the search does not fall back to the one before "12ms".
  EXPECT_EQ(DurationToken("op_msg 12ms "), std::nullopt);
  EXPECT_EQ(DurationToken(""), std::nullopt);
}

TEST(ParseLogDuration, Table) {
  struct Case {
    std::string token;
    std::optional<nanoseconds> want;  // nothing: an error
  };
  // The limits are those of a 64-bit nanosecond count: 2562048h is 9223372800 s, just above the
  // 9223372036 s that fit, and the negative bound reaches one nanosecond further than the positive
  // one.
  const std::vector<Case> cases = {
      {"12ms", milliseconds(12)},
      {"1.5s", milliseconds(1500)},
      {"5\xC2\xB5s", microseconds(5)},  // MICRO SIGN
      {"5\xCE\xBCs", microseconds(5)},  // GREEK SMALL LETTER MU
      {"7us", microseconds(7)},
      {"250ns", nanoseconds(250)},
      {"0", nanoseconds(0)},
      {"0ms", nanoseconds(0)},
      {"-1s", seconds(-1)},
      {"+2h", hours(2)},
      {"1h30m", hours(1) + milliseconds(30)},  // a trailing 'm' reads as milliseconds
      {"5m", milliseconds(5)},
      {".5s", milliseconds(500)},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
      {"9223372036854775808ns", std::nullopt},
      {"2562048h", std::nullopt},
      {"99999999999999999999ms", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"12", std::nullopt},
      {"12 ms", std::nullopt},
      {"abc", std::nullopt},
      {"1d", std::nullopt},
      {"op_msg", std::nullopt},
  };
  for (const Case& c : cases) {
    kit::Result<kit::Duration> r = ParseLogDuration(c.token);
    // Tests presence, not value: the wanted zero of "0" and "0ms" still goes on to the comparison.
    if (!c.want) {
      EXPECT_FALSE(r.ok()) << c.token << " read as " << r->count();
      continue;
    }
    // Has to end the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(r.ok()) << c.token << ": " << r.error().text();
    EXPECT_EQ(*r, *c.want) << c.token;
  }
  EXPECT_EQ(ParseLogDuration("").error().text(), "time: invalid duration \"\"");
  EXPECT_EQ(ParseLogDuration("12").error().text(), "time: missing unit in duration \"12\"");
}

}  // namespace
}  // namespace tq::slowlog
