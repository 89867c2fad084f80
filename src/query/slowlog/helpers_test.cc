/*
 * Runs the text helpers for slow-log lines over literal inputs: picking words out by a pattern,
 * finding and reading the closing duration, and cutting volatile values from a command's text.
 * Most checks are tables whose loop streams the input into the failure message, so a broken row
 * names itself. For the word and duration helpers an empty optional in a row means that the input
 * must be refused.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "query/slowlog/cleanup.h"
#include "query/slowlog/duration.h"
#include "query/slowlog/scan.h"

namespace tq::slowlog {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

using Words = std::optional<std::vector<std::string_view>>;

// The literal parts must match exactly, case and leading blank included, while a run of blanks or
// tabs in the text may stand for one blank of the pattern. Text after the last word is ignored,
// and a missing word fails the whole match rather than giving a shorter list.
TEST(ScanWords, PrincipalPattern) {
  const std::string_view pattern = " Successfully authenticated as principal %s on %s";
  struct Case {
    std::string_view text;
    Words want;
  };
  const std::vector<Case> cases = {
      {" Successfully authenticated as principal __system on local", Words({"__system", "local"})},
      // 4.0 and later name the client after the database.
      {" Successfully authenticated as principal service-user on Main from client "
       "10.118.21.82:18194",
       Words({"service-user", "Main"})},
      {" Successfully authenticated as principal  bob \ton  admin", Words({"bob", "admin"})},
      {" Successfully authenticated as principal bob on ", std::nullopt},
      {" Successfully authenticated as principal bob on", std::nullopt},
      {" Successfully authenticated as principal bob", std::nullopt},
      {" Successfully authenticated as principal  on admin", std::nullopt},
      {"Successfully authenticated as principal bob on admin", std::nullopt},
      {" successfully authenticated as principal bob on admin", std::nullopt},
      {" Successfully authenticated as user bob on admin", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScanWords(c.text, pattern), c.want) << c.text;
  }
  // With no blank in the pattern, the newline in the text does not serve to part the two words.
  EXPECT_EQ(ScanWords("a\nb", "%s%s"), std::nullopt);
  // An empty pattern matches and yields no words. The vector is spelled out to get an optional
  // that holds an empty list, which differs from nullopt.
  EXPECT_EQ(ScanWords("anything", ""), Words(std::vector<std::string_view>{}));
}

TEST(DurationToken, TextAfterTheLastInnerBlank) {
  // Blanks inside the braces do not matter, because the search runs from the end of the payload.
  EXPECT_EQ(DurationToken("find { find: \"c\" } planSummary: COLLSCAN protocol:op_msg 12ms"),
            "12ms");
  EXPECT_EQ(DurationToken("a b c"), "c");
  EXPECT_EQ(DurationToken("12ms"), std::nullopt);
  // A blank at byte 0 has nothing before it, so this is refused although a token follows.
  EXPECT_EQ(DurationToken(" 12ms"), std::nullopt);
  EXPECT_EQ(DurationToken("op_msg 12ms "), std::nullopt);
  EXPECT_EQ(DurationToken(""), std::nullopt);
}

TEST(ParseLogDuration, Table) {
  struct Case {
    std::string token;
    std::optional<nanoseconds> want;  // nothing: an error
  };
  // A bare number needs a unit unless it is zero, and a blank between number and unit is refused.
  // The 20-digit row is too large for 64 bits even before its unit is applied.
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
    if (!c.want) {
      // The message is built only when the expectation fails, that is when the result holds a
      // value, so reading the count there is valid.
      EXPECT_FALSE(r.ok()) << c.token << " read as " << r->count();
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.token << ": " << r.error().text();
    EXPECT_EQ(*r, *c.want) << c.token;
  }
  EXPECT_EQ(ParseLogDuration("").error().text(), "time: invalid duration \"\"");
  EXPECT_EQ(ParseLogDuration("12").error().text(), "time: missing unit in duration \"12\"");
}

// Each replacement also settles the spelling: "bindata(4, 'AAE=')" and "BINDATA(5,x)" both become
// "BinData(0)", so texts that differ only in such values come out equal.
TEST(CleanLogText, Table) {
  struct Case {
    std::string in, want;
  };
  // A match ends at the nearest closing bracket: in the row with two BinData values each is
  // replaced alone, and the ", b: " between them survives. Empty parentheses and an unclosed value
  // stay as they are.
  const std::vector<Case> cases = {
      // From a 4.0 slow command: session id and cluster-time signature.
      {R"(lsid: { id: UUID("9dd3a3d8-61a1-4b89-8d68-4a6e8ea04c3c") }, $clusterTime: { )"
       R"(clusterTime: Timestamp(1560855538, 1), signature: { hash: BinData(0, )"
       R"(0000000000000000000000000000000000000000), keyId: 0 } })",
       R"(lsid: { id: 0 }, $clusterTime: { clusterTime: Timestamp(1560855538, 1), )"
       R"(signature: { hash: BinData(0), keyId: 0 } })"},
      {R"(shardVersion: [ Timestamp(1, 2), ObjectId('5e3c9bc5b2cd0c4c1d6a8f1b') ], x: 1)",
       R"(shardVersion: [], x: 1)"},
      {R"(a: bindata(4, 'AAE='), b: BINDATA(5,x), c: Uuid('x'), d: SHARDVERSION: [1])",
       R"(a: BinData(0), b: BinData(0), c: 0, d: shardVersion: [])"},
      {R"(a: BinData(0, AA==), b: BinData(0, BB==))", R"(a: BinData(0), b: BinData(0))"},
      // Nothing to do: quotes stay as they are.
      {R"({ name: "O'Brien", tag: 'x' })", R"({ name: "O'Brien", tag: 'x' })"},
      {R"(a: BinData(), b: UUID())", R"(a: BinData(), b: UUID())"},
      {"unterminated BinData(0, AAAA", "unterminated BinData(0, AAAA"},
      {"", ""},
      // Bytes that are not UTF-8 are matched like any other.
      {"BinData(0, \xff\xfe)", "BinData(0)"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanLogText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tq::slowlog
