/*
 * Checks the time stamp parser against a table of accepted and rejected texts, the reach of a
 * 64-bit nanosecond wall time, and the first field of each line in a directory of log fixtures.
 * Expected instants are written as UTC civil times and converted by UtcSeconds. The table and the
 * fixture test compare seconds, nanoseconds and zone separately, because comparing two Time values
 * would ignore the zone. The fixtures are found through the macro TQ_SOURCE_DIR, which the build
 * must define.
 */
#include "query/iso8601/iso8601.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace tq::iso8601 {
namespace {

// Seconds since the epoch of a UTC civil time "YYYY-MM-DDTHH:MM:SS", computed by the C library
// so that the expectations do not share the parser's calendar arithmetic.
int64_t UtcSeconds(const std::string& civil) {
  std::tm tm{};
  // strptime returns a pointer to the first character it did not read, or null on a mismatch.
  // Testing for the terminating NUL as well makes trailing text in an expectation fail.
  const char* end = strptime(civil.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  EXPECT_TRUE(end != nullptr && *end == '\0') << civil;
  return static_cast<int64_t>(timegm(&tm));
}

// Differs from UTC on purpose in the results: a stamp of 11:21:08 without a zone must give
// 16:21:08 UTC, so mixing up the two zones shows in the seconds.
const Location kDefault{"default", -5 * 3600};

// An empty error marks a text that must parse; just then are utc, nanos and zone compared.
struct Case {
  std::string input;
  // Expected instant (UTC) and zone, or the error text.
  std::string utc;
  int32_t nanos = 0;
  Location zone;
  std::string error;
};

Case Ok(std::string input, std::string utc, int32_t nanos, Location zone) {
  return Case{std::move(input), std::move(utc), nanos, std::move(zone), ""};
}
Case Err(std::string input, std::string error) {
  return Case{std::move(input), "", 0, {}, std::move(error)};
}

TEST(Parse, Table) {
  const Location utc = Location::UTC();
  // The row with an embedded NUL passes the length 14 explicitly; built from the bare literal, the
  // string would stop at the NUL and the row would no longer test that the rest is ignored.
  const std::vector<Case> cases = {
      // Offsets, 'Z' and the default location.
      Ok("2019-03-18T11:21:08.613+0100", "2019-03-18T10:21:08", 613000000, {"+0100", 3600}),
      Ok("2019-03-18T11:21:08.613Z", "2019-03-18T11:21:08", 613000000, utc),
      Ok("2019-03-18T11:21:08.613", "2019-03-18T16:21:08", 613000000, kDefault),
      Ok("2019-03-18T11:21+05:30", "2019-03-18T05:51:00", 0, {"+05:30", 19800}),
      Ok("2019-03-18T1121Z", "2019-03-18T11:21:00", 0, utc),
      Ok("2019-03-18T11", "2019-03-18T16:00:00", 0, kDefault),
      Ok("2019-03-18T11+0130:15", "2019-03-18T09:15:00", 0, {"+0130:15", 6300}),
      Ok("2019-03-18T112108.5-0700", "2019-03-18T18:21:08", 500000000, {"-0700", -25200}),
      Ok("2019-03-18T00:00:00+99:99", "2019-03-13T19:21:00", 0, {"+99:99", 362340}),
      Ok("20190318T112108Z", "2019-03-18T11:21:08", 0, utc),
      // Dates alone and shortened dates.
      Ok("2019-03-18", "2019-03-18T05:00:00", 0, kDefault),
      Ok("2019-03", "2019-03-01T05:00:00", 0, kDefault),
      Ok("2019", "2019-01-01T05:00:00", 0, kDefault),
      Ok("2019-03T10:00", "2019-03-01T15:00:00", 0, kDefault),
      Ok("2019T10Z", "2019-01-01T10:00:00", 0, utc),
      Ok("2019-3-8", "2019-03-08T05:00:00", 0, kDefault),
      Ok("2019-003-0008", "2019-03-08T05:00:00", 0, kDefault),
      Err("2019-03-18TZ", "expected number. got Z"),
      Err("201903", "found 201903, expected yyyy-mm-dd or yyyymmdd"),
      Err("", "found , expected number"),
      // Calendar: February always allows 29, which runs on into March in a common year.
      Ok("2019-02-29", "2019-03-01T05:00:00", 0, kDefault),
      Ok("2016-02-29T12Z", "2016-02-29T12:00:00", 0, utc),
      Ok("2019-12-31T23:59:59.9999999999Z", "2020-01-01T00:00:00", 0, utc),
      Ok("0001-01-01T00Z", "0001-01-01T00:00:00", 0, utc),
      Err("2019-02-30", "30 is not a valid day in February"),
      Err("2019-03-00", "00 is not a valid day in March"),
      Err("2019-13-01", "13 is not a valid month"),
      Err("2019-0-01", "00 is not a valid month"),
      Err("2019-03-18T24:00:00", "24 is not a valid hour"),
      Err("2019-03-18T23:60", "60 is not a valid minute"),
      Err("2019-03-18T23:59:60", "60 is not a valid second"),
      Err("2019-03-18T23:59:100", "100 is not a valid second"),
      // Fractions keep nanoseconds, rounded half away from zero.
      Ok("2019-03-18T11:21:08.1234567891Z", "2019-03-18T11:21:08", 123456789, utc),
      Ok("2019-03-18T11:21:08.0000000005Z", "2019-03-18T11:21:08", 1, utc),
      Ok("2019-03-18T11:21:08.000000000000000000000000001Z", "2019-03-18T11:21:08", 0, utc),
      // What may follow what.
      Err("2019-03-18T11:21:08.613Zx", "expected EOF. got x"),
      Err("2019-03-18T11:21:08Z+01", "expected EOF. got +"),
      Err("2019-03-18T11:21:08.613+0100x", "expected colon or EOF. got x"),
      Err("2019-03-18T11:21:08+01:30:00", "expected EOF. got :"),
      Err("2019-03-18t11:21", "found t, expected T or EOF"),
      Err("2019-03-18T11:21:08z", "expected Z, timezone offset, or EOF. got z"),
      Err("2019-03-18T11:21:08.5T", "expected Z, timezone offset, or EOF. got T"),
      Err("2019-03-18+0100", "found +, expected T or EOF"),
      Err("20190318+0100", "found +, expected T or EOF"),
      Err("2019-03+01", "found +, expected dash, T, or EOF"),
      Err("2019+01", "found +, expected dash, T, or EOF"),
      Err("2019-", "found , expected number"),
      Err("2019-03-", "found , expected number"),
      Err("2019-03-18T", "expected number. got "),
      Err("2019-03-18T1", "expected time. got 1"),
      Err("2019-03-18T11:", "found , expected number"),
      Err("2019-03-18T11:21.5", "expected colon, EOF, or timezone offset. got ."),
      Err("2019-03-18T11x", "expected colon, EOF, or timezone offset. got x"),
      Err("2019-03-18T11:21:08.", "expected fraction of seconds.  got "),
      Err("2019-03-18T11:21:08+", "expected number. got "),
      Err("2019-03-18T11:21:08+1",
          "expected \xC2\xB1hh:mm, \xC2\xB1hhmm, or \xC2\xB1hh timezone "
          "offset format. got 1"),
      Err("2019-03-18T11:21:08+01:", "expected number. got "),
      // Characters: only ASCII digits and upper-case designators; bad UTF-8 reads as U+FFFD.
      Err("2019-03-18T11:21:08\xC2\xB5", "expected Z, timezone offset, or EOF. got \xC2\xB5"),
      Err("2019-03-18T11:21:08\xFF", "expected Z, timezone offset, or EOF. got \xEF\xBF\xBD"),
      Err("\xEF\xBC\x92\xEF\xBC\x90", "found \xEF\xBC\x92, expected number"),  // full-width 2
      Ok(std::string("2019-03-18\0T99", 14), "2019-03-18T05:00:00", 0, kDefault),
      // Digit runs beyond 64 bits, and offsets that overflow.
      Err("2019-03-18T11:21:08.99999999999999999999Z",
          "number 99999999999999999999 is out of range"),
      Err("2019-03-18T11:99999999999999999999", "number 99999999999999999999 is out of range"),
      Err("2019-99999999999999999999", "number 99999999999999999999 is out of range"),
      Err("2019-03-18T11+01:999999999999999999",
          "timezone offset +01:999999999999999999 is out of range"),
      // The first field of ctime-stamped lines.
      Err("Wed", "found W, expected number"),
      Err("Mon", "found M, expected number"),
  };
  for (const Case& c : cases) {
    // Adds the input to each failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.input);
    kit::Result<Time> r = Parse(c.input, kDefault);
    if (!c.error.empty()) {
      // An assertion that ends the test, because the next line reads the error, which a successful
      // result does not have. The same holds the other way round for the value below.
      ASSERT_FALSE(r.ok()) << r->UnixSeconds();
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->UnixSeconds(), UtcSeconds(c.utc));
    EXPECT_EQ(r->Nanos(), c.nanos);
    // Compares the name as well as the offset, so the zone must keep the spelling of the text:
    // "+0100" and "+01:00" would differ here.
    EXPECT_EQ(r->Loc(), c.zone);
  }
}

TEST(Time, WallHoldsWhatNanosecondsReach) {
  kit::Result<Time> t = Parse("2019-03-18T11:21:08.613+0100", Location::UTC());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t->Wall().has_value());
  // The count is in nanoseconds since 1970, so the seconds are scaled by 1e9 before the fraction
  // is added.
  EXPECT_EQ(t->Wall()->time_since_epoch().count(),
            UtcSeconds("2019-03-18T10:21:08") * 1000000000 + 613000000);
  kit::Result<Time> before = Parse("1969-12-31T23:59:59.5Z", Location::UTC());
  ASSERT_TRUE(before.ok());
  // Half a second before 1970 is held as second -1 plus 500000000 ns: -1000000000 + 500000000 =
  // -500000000.
  EXPECT_EQ(before->Wall()->time_since_epoch().count(), -500000000);
  // One year beyond each end of the range. Parsing still succeeds, as the seconds fit easily; only
  // the conversion to nanoseconds has no answer.
  for (const char* far : {"9999-12-31T23:59:59Z", "1000-01-01T00Z"}) {
    kit::Result<Time> r = Parse(far, Location::UTC());
    ASSERT_TRUE(r.ok()) << far;
    EXPECT_FALSE(r->Wall().has_value()) << far;
  }
}

// The first field of every line of real text-form logs: ISO-8601 stamps with the offsets the
// servers wrote (-0700 to +1100) read as the instant the digits say; ctime stamps are rejected.
TEST(Parse, FirstFieldsOfRealLogs) {
  const std::filesystem::path dir =
      std::filesystem::path(TQ_SOURCE_DIR) / "tests/fixtures/mongo/logs/text/mtools";
  std::set<std::string> offsets;
  int iso = 0, ctime = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      // Without a blank, find gives npos and substr takes the whole line. A line that is empty or
      // starts with a blank yields an empty field and is skipped.
      const std::string field = line.substr(0, line.find(' '));
      if (field.empty()) continue;
      SCOPED_TRACE(entry.path().filename().string() + ": " + field);
      kit::Result<Time> r = Parse(field, Location::UTC());
      // A stamp must start with a digit, so the first character alone separates the two kinds of
      // line and is also what the error names.
      if (field[0] < '0' || field[0] > '9') {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), "found " + field.substr(0, 1) + ", expected number");
        ++ctime;
        continue;
      }
      ASSERT_TRUE(r.ok()) << r.error().text();
      // yyyy-mm-ddThh:mm:ss.mmm±hhmm
      ASSERT_EQ(field.size(), 28u);
      // The date and time take 19 characters and ".mmm" four more, so the zone starts at index 23
      // and fills the last five of the 28.
      const std::string zone = field.substr(23);
      // The sign applies to hours and minutes together: "-0530" would be -(5 * 3600 + 30 * 60) =
      // -19800.
      const int64_t offset = (zone[0] == '-' ? -1 : 1) * (std::stoi(zone.substr(1, 2)) * 3600 +
                                                          std::stoi(zone.substr(3, 2)) * 60);
      EXPECT_EQ(r->Loc(), (Location{zone, offset}));
      // The first 19 characters are read as if they were UTC; taking off the offset then gives the
      // true instant.
      EXPECT_EQ(r->UnixSeconds(), UtcSeconds(field.substr(0, 19)) - offset);
      EXPECT_EQ(r->Nanos(), std::stoi(field.substr(20, 3)) * 1000000);
      offsets.insert(zone);
      ++iso;
    }
  }
  // Without these counts, an empty directory or one with a single kind of stamp would pass with
  // little or nothing checked.
  EXPECT_GT(iso, 4000);
  EXPECT_GT(ctime, 0);
  // An exact match: a fixture that brings in another offset, or the loss of the last one with a
  // listed offset, requires a change here.
  EXPECT_EQ(offsets, (std::set<std::string>{"+0000", "+0100", "+0530", "+1000", "+1100", "-0400",
                                            "-0500", "-0700"}));
}

}  // namespace
}  // namespace tq::iso8601
