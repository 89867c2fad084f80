/*
 * Checks the shape and uniqueness of Rand's output, then drives RandFrom with stub sources to pin
 * down the exact encoding and the exit on failure.
 */
#include "foundation/uuid/uuid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace tq::uuid {
namespace {

using ::testing::MatchesRegex;

TEST(UuidTest, RandLengthsAndAlphabet) {
  EXPECT_THAT(Rand(), MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(Rand(4), MatchesRegex("[0-9a-f]{8}"));
  EXPECT_EQ(Rand(0), "");
  EXPECT_THAT(Rand(1000), MatchesRegex("[0-9a-f]{2000}"));
}

TEST(UuidTest, RandDoesNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(seen.insert(Rand()).second);
}

TEST(UuidTest, EncodesEveryByteAsTwoLowerCaseHexDigits) {
  auto counting = [](unsigned char* buf, int num) {
    // Yields 0x0f, 0x20, 0x31, 0x42. The two digits of each byte differ, so swapping them would
    // change the text.
    for (int i = 0; i < num; ++i) buf[i] = static_cast<unsigned char>(i * 0x11 + 0x0f);
    return 1;
  };
  EXPECT_EQ(detail::RandFrom(counting, 4), "0f203142");
}

class UuidDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary again for the child process instead of only forking,
  // which matters when other threads exist.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(UuidDeathTest, FailingRandomSourceEndsTheProcess) {
  auto failing = [](unsigned char*, int) { return 0; };
  EXPECT_EXIT(detail::RandFrom(failing, 16), ::testing::ExitedWithCode(1),
              "random id: the cryptographic random source failed");
}

}  // namespace
}  // namespace tq::uuid
