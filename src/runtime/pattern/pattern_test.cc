/*
 * Table-driven checks build a filter through New and compare its verdicts, its unset sides and its
 * exact error messages. Filters are built afresh for every row, so rows do not affect one another.
 */
#include "runtime/pattern/pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace tq::pattern {
namespace {

TEST(PatternFilter, DenyWinsOverAllowAndBothMatchAnywhere) {
  struct Case {
    const char* allow;
    const char* deny;
    const char* text;
    bool want;
  };
  // The last two rows hold bytes that are not valid UTF-8: with no pattern nothing is run on them,
  // and with "not" the search gets past them to the match.
  const Case cases[] = {
      {"", "", "", true},
      {"", "", "db.orders.find({})", true},
      {"orders", "", "db.orders.find({})", true},  // inside the text, not anchored
      {"orders", "", "db.users.find({})", false},
      {"^db\\.users", "", "x db.users.find({})", false},  // anchors mean what they say
      {"", "password", "db.users.find({password: 1})", false},
      {"", "password", "db.users.find({})", true},
      {"users", "password", "db.users.find({password: 1})", false},  // both match: dropped
      {"orders", "password", "db.users.find({password: 1})", false},
      {"(?i)ORDERS", "", "db.orders.find({})", true},
      {"", "", "\xff\xfe not utf-8", true},
      {"not", "", "\xff\xfe not utf-8", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.allow) + " / " + c.deny + " / " + c.text);
    kit::Result<PatternFilter> f = New(c.allow, c.deny);
    // A failed result has no filter to call, so the test must stop here rather than go on to
    // CanSample.
    ASSERT_TRUE(f.ok()) << f.error().text();
    EXPECT_EQ(f->CanSample(c.text), c.want);
  }
}

TEST(PatternFilter, EmptyPatternsLeaveTheirSideUnset) {
  kit::Result<PatternFilter> f = New("", "x");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->whitelist, nullptr);
  // Asserted, not just expected, because the next check dereferences the pointer.
  ASSERT_NE(f->blacklist, nullptr);
  EXPECT_EQ(f->blacklist->pattern(), "x");
}

TEST(PatternFilter, BadPatternsNameTheirSideAllowSideFirst) {
  struct Case {
    const char* allow;
    const char* deny;
    const char* want;
  };
  // In the third row both sides are bad, and only the whitelist is named, as New returns before it
  // compiles the blacklist. The text after the prefix is RE2's own wording.
  const Case cases[] = {
      {"[a", "", "Invalid whitelist pattern: missing ]: [a"},
      {"", "(b", "Invalid blacklist pattern: missing ): (b"},
      {"a**", "(b", "Invalid whitelist pattern: bad repetition operator: **"},
  };
  for (const Case& c : cases) {
    kit::Result<PatternFilter> f = New(c.allow, c.deny);
    ASSERT_FALSE(f.ok()) << c.allow << " / " << c.deny;
    EXPECT_EQ(f.error().text(), c.want);
  }
}

}  // namespace
}  // namespace tq::pattern
