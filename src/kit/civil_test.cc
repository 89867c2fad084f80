#include "kit/civil.h"

#include <gtest/gtest.h>

#include <ctime>

namespace tq::kit {
namespace {

// Both directions against the C library's timegm over four centuries either side of 1970,
// which covers the 100- and 400-year leap rules and dates before the epoch.
TEST(CivilTest, AgreesWithTimegmBothWays) {
  for (int64_t days = -146097 * 2; days <= 146097 * 2; days += 7) {
    const CivilDate c = CivilFromDays(days);
    std::tm tm{};
    tm.tm_year = static_cast<int>(c.year - 1900);
    tm.tm_mon = static_cast<int>(c.month - 1);
    tm.tm_mday = static_cast<int>(c.day);
    ASSERT_EQ(static_cast<int64_t>(timegm(&tm)), days * 86400) << days;
    ASSERT_EQ(DaysFromCivil(c.year, c.month, c.day), days);
  }
  static_assert(DaysFromCivil(1970, 1, 1) == 0);
  static_assert(DaysFromCivil(2000, 3, 1) - DaysFromCivil(2000, 2, 28) == 2);  // leap century
  static_assert(DaysFromCivil(1900, 3, 1) - DaysFromCivil(1900, 2, 28) == 1);  // common century
  EXPECT_EQ(DaysFromCivil(2023, 2, 29), DaysFromCivil(2023, 3, 1));            // runs on into March
}

}  // namespace
}  // namespace tq::kit
