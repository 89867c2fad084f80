/*
 * Runs tables of accepted and refused texts through New and NewGeneric, then checks padding,
 * ordering, Set and Must on versions built from valid text.
 */
#include "foundation/version/version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "kit/panic.h"

namespace tq::version {
namespace {

struct ParseCase {
  const char* in;
  const char* want;  // the version, or the error text
  // Also tells which side of the result `want` is compared with, the version's text or the
  // error's.
  bool ok;
};

TEST(VersionTest, NewIsStrict) {
  // Signs are accepted as part of a number, so "-0" reads as 0 while "-1" is out of range. "1.2."
  // has three parts and fails because the last one is empty, not because of the count.
  const ParseCase cases[] = {
      {"3.6.1", "3.6.1", true},
      {"01.02.03", "1.2.3", true},
      {"0.0.0", "0.0.0", true},
      {"9999.9999.9999", "9999.9999.9999", true},
      {"+1.2.3", "1.2.3", true},
      {"-0.1.2", "0.1.2", true},
      {"3.6", "invalid version string '3.6'", false},
      {"1.2.3.4", "invalid version string '1.2.3.4'", false},
      {"10000.0.0", "invalid version string '10000.0.0'", false},
      {"1.-1.0", "invalid version string '1.-1.0'", false},
      {"", "invalid version string ''", false},
      {"1..2", "invalid version string '1..2'", false},
      {"1.2.3-rc1", "invalid version string '1.2.3-rc1'", false},
      {" 1.2.3", "invalid version string ' 1.2.3'", false},
      {"1.2.", "invalid version string '1.2.'", false},
      {"1.2.99999999999", "invalid version string '1.2.99999999999'", false},
      {"1_0.2.3", "invalid version string '1_0.2.3'", false},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.in);
    kit::Result<Version> v = New(c.in);
    ASSERT_EQ(v.ok(), c.ok);
    EXPECT_EQ(v.ok() ? v->String() : v.error().text(), c.want);
  }
}

TEST(VersionTest, NewGenericIsLoose) {
  // "3.6.1." passes here but not in New, since parsing stops after the third part and does not
  // look past the last dot. "3..6-rc" fails on its empty second part, and the error quotes the
  // text without the suffix.
  const ParseCase cases[] = {
      {"4.0.3-rc1", "4.0.3", true},
      {"3.6", "3.6.0", true},
      {"3", "3.0.0", true},
      {"3.6.1.2", "3.6.1", true},
      {"3.6.1.", "3.6.1", true},
      {"07.0.12 (build)", "7.0.12", true},
      {"x3.6", "invalid version string ''", false},
      {"", "invalid version string ''", false},
      {"3..6-rc", "invalid version string '3..6'", false},
      {"10000.1", "invalid version string '10000.1'", false},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.in);
    kit::Result<Version> v = NewGeneric(c.in);
    ASSERT_EQ(v.ok(), c.ok);
    EXPECT_EQ(v.ok() ? v->String() : v.error().text(), c.want);
  }
}

TEST(VersionTest, PaddedAndOrdering) {
  EXPECT_EQ(Must("3.6.12").Padded(), "0003.0006.0012");
  EXPECT_EQ(Must("3.6.12").Padded(2), "03.06.12");
  // A width below 1 falls back to 4, so the result equals the default padding.
  EXPECT_EQ(Must("3.6.12").Padded(0), "0003.0006.0012");
  EXPECT_EQ(Version().Padded(), "0000.0000.0000");

  // As plain text "3.10.0" would come before "3.9.9", because '1' sorts below '9'.
  EXPECT_TRUE(Must("3.10.0").GreaterThan(Must("3.9.9")));
  EXPECT_TRUE(Must("3.9.9").LessThan(Must("3.10.0")));
  EXPECT_TRUE(Version().EqualTo(Must("0.0.0")));
  EXPECT_EQ(Compare(Must("4.0.0"), Must("4.0.0")), 0);

  // Sorting by Compare gives numeric order, not text order.
  std::vector<std::string> texts = {"10.0.0", "3.6.12",   "2.6.0", "3.6.2",
                                    "3.10.1", "0.9.9999", "3.6.2"};
  std::vector<Version> vs;
  for (const auto& t : texts) vs.push_back(Must(t));
  // "3.6.2" is in the list twice, so the comparator also meets equal elements, for which std::sort
  // requires it to return false.
  std::sort(vs.begin(), vs.end(),
            [](const Version& a, const Version& b) { return Compare(a, b) < 0; });
  std::vector<std::string> got;
  for (const auto& v : vs) got.push_back(v.String());
  EXPECT_THAT(got, ::testing::ElementsAre("0.9.9999", "2.6.0", "3.6.2", "3.6.2", "3.6.12", "3.10.1",
                                          "10.0.0"));
}

TEST(VersionTest, SetKeepsTheValueOnErrorAndMustPanics) {
  Version v = Must("1.2.3");
  // Two parts are too few, so Set returns before its assignment and v keeps the old text.
  kit::Status s = v.Set("1.2");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "invalid version string '1.2'");
  EXPECT_EQ(v.String(), "1.2.3");
  ASSERT_TRUE(v.Set("04.5.6").ok());
  EXPECT_EQ(v.String(), "4.5.6");

  try {
    Must("bad");
    // Reached only if Must returns normally; FAIL then marks the test as failed and leaves it.
    FAIL() << "no panic";
  } catch (const kit::Panic& p) {
    EXPECT_EQ(p.text(), "invalid version string 'bad'");
  }
}

}  // namespace
}  // namespace tq::version
