/*
 * Pins down how query ids are read and how the option text fills the list, including the exact
 * error texts. The tables compare parsed values and messages, and the list test reads results back
 * through Get.
 */
#include "runtime/samples/whitelist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "foundation/log/capture.h"

namespace tq::samples {
namespace {

TEST(ParseQueryID, DecimalUnlessSixteenCharactersOrZeroThenHexadecimal) {
  struct Case {
    const char* text;
    uint64_t want;
  };
  // The second entry is the largest 64-bit value, in 20 decimal digits. A zero is read again as
  // hexadecimal and is still 0.
  const Case good[] = {
      {"42", 42},
      {"18446744073709551615", 18446744073709551615u},
      {"fedcba9876543210", 0xfedcba9876543210},
      {"1234567890123456", 0x1234567890123456},  // sixteen digits: always hexadecimal
      {"ff", 255},
      {"FF", 255},
      {"0", 0},
      {"00", 0},
  };
  for (const Case& c : good) {
    kit::Result<uint64_t> id = ParseQueryID(c.text);
    ASSERT_TRUE(id.ok()) << c.text << ": " << id.error().text();
    EXPECT_EQ(*id, c.want) << c.text;
  }
  struct Bad {
    const char* text;
    const char* want;
  };
  // No prefix or sign is accepted. The last text fails as decimal at its first f and then needs 65
  // bits as hexadecimal, hence the range error.
  const Bad bad[] = {
      {"", "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"0x10", "strconv.ParseUint: parsing \"0x10\": invalid syntax"},
      {"-1", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"xyz", "strconv.ParseUint: parsing \"xyz\": invalid syntax"},
      {"1ffffffffffffffff", "strconv.ParseUint: parsing \"1ffffffffffffffff\": value out of range"},
  };
  for (const Bad& b : bad) {
    kit::Result<uint64_t> id = ParseQueryID(b.text);
    ASSERT_FALSE(id.ok()) << b.text;
    EXPECT_EQ(id.error().text(), b.want);
  }
}

TEST(FillSampleTextWhitelist, CommaSeparatedTrimmedItemsUntilTheFirstBadOne) {
  log::ScopedCapture logs;
  sampleTextWhitelist list;
  // The double comma gives an empty item, which is skipped, whereas "nope" stops the reading.
  FillSampleTextWhitelist("42,fedcba9876543210 , ff,,  7 ,nope, 9", list);
  for (uint64_t id : {42ull, 0xfedcba9876543210ull, 255ull, 7ull}) EXPECT_TRUE(list.Get(id)) << id;
  EXPECT_FALSE(list.Get(9));  // after the bad item
  EXPECT_FALSE(list.Get(0));
  EXPECT_THAT(logs.LinesWithoutPid(),
              ::testing::ElementsAre("[WARN] Ignoring sample-text-whitelist due to error: "
                                     "strconv.ParseUint: parsing \"nope\": invalid syntax"));
  // Get reports the stored value, not mere presence, so setting false withdraws an id.
  list.Set(42, false);
  EXPECT_FALSE(list.Get(42));
}

}  // namespace
}  // namespace tq::samples
