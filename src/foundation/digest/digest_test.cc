/*
 * Checks verb extraction, the setters of the digest settings and the tag delimiter option;
 * `Digest` itself is not called here. The settings tests call a setter and then look straight into
 * the settings object through `CurrentSettings`. Since that object is shared by the process, those
 * tests run on a common fixture, and several steps within a test build on what the step before
 * stored.
 */
#include "foundation/digest/digest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/digest/digest_test_util.h"
#include "foundation/digest/settings.h"

namespace tq::digest {
namespace {

class DigestSettingsTest : public testing::SettingsTest {};

TEST(GetVerbTest, Table) {
  struct Case {
    std::string text;
    std::string verb;
  };
  const std::vector<Case> cases = {
      {"select * from t", "select"},
      {"  \t(( select ?", "select"},
      {"\xa0\x01insert into t", "insert"},
      {"/*!40101 set names utf8 */ x", "x"},
      {"/*!40101 set */(/*!1*/ replace_into a", "replace_into"},
      {"/*! never closed", ""},
      {"/*!*/", ""},
      {"show_tables", "show_tables"},
      {"commit", "commit"},
      {"_abc", ""},
      {"Select", ""},
      {"1select", ""},
      {"sel\xc3\xa9"
       "ct",
       ""},
      {"sel\x7f", ""},
      {"sel~", "sel"},
      {"sel2", "sel"},
      {"", ""},
      {"   ", ""},
      {"((", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GetVerb(c.text), c.verb) << c.text;
}

TEST_F(DigestSettingsTest, ColumnStripExpressions) {
  const Settings& s = CurrentSettings();
  ASSERT_TRUE(SetColumnStripRegexp("from secret", {}).ok());
  ASSERT_NE(s.insert_columns, nullptr);
  ASSERT_NE(s.select_columns, nullptr);
  ASSERT_NE(s.update_columns, nullptr);
  EXPECT_TRUE(RE2::PartialMatch("select a from secret", *s.select_columns));

  // Naming one verb must leave the other slots alone, so the update expression from the first call
  // is still there.
  ASSERT_TRUE(SetColumnStripRegexp("", {"select"}).ok());
  EXPECT_EQ(s.select_columns, nullptr) << "an empty expression clears the slot";
  EXPECT_NE(s.update_columns, nullptr);

  // Verbs are compared byte for byte, so the upper-case spelling is refused.
  kit::Status st = SetColumnStripRegexp("x", {"SELECT"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "unsupported verb: SELECT");

  // The update slot still holds an expression from the first call; without this reset the null
  // check below could not show that the loop stopped at "delete".
  ResetSettings();
  st = SetColumnStripRegexp("users", {"insert", "delete", "update"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "unsupported verb: delete");
  EXPECT_NE(s.insert_columns, nullptr) << "verbs before the failing one keep their setting";
  EXPECT_EQ(s.update_columns, nullptr) << "verbs after it are not reached";

  // A valid expression is stored first, so the null slot afterwards proves that the failed compile
  // cleared it.
  ASSERT_TRUE(SetColumnStripRegexp("ok", {"update"}).ok());
  st = SetColumnStripRegexp("(unclosed", {"update"});
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().text(), ::testing::HasSubstr("missing )"));
  EXPECT_EQ(s.update_columns, nullptr) << "a compile error clears the verb's slot";
  EXPECT_NE(s.insert_columns, nullptr);
}

TEST_F(DigestSettingsTest, ExpressionsMatchUtf8Characters) {
  // The text with a NUL needs its explicit length, since a plain literal would end at that byte.
  const struct {
    const char* expr;
    std::string text;
    bool match;
  } cases[] = {
      {"a.z", "aéz", true},                   // "é": one character of two bytes
      {"a..z", "aéz", false},                 // not two
      {"^[äé]$", "é", true},                  // a class of two characters
      {"^\\x{e9}$", "é", true},               // a code point
      {"a.z", std::string("a\0z", 3), true},  // NUL is a character
      {"a.z", "a\xffz", false},               // a byte that is no UTF-8 is no character
  };
  // Each expression goes through both setters, so column and name expressions are held to the same
  // character rules.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    ASSERT_TRUE(SetColumnStripRegexp(c.expr, {"select"}).ok());
    ASSERT_TRUE(SetPreserveLiteralRegexp(c.expr).ok());
    EXPECT_EQ(RE2::PartialMatch(c.text, *CurrentSettings().select_columns), c.match);
    EXPECT_EQ(RE2::PartialMatch(c.text, *CurrentSettings().protect), c.match);
  }
  const kit::Status st = SetPreserveLiteralRegexp("\xff");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "invalid UTF-8");
}

TEST_F(DigestSettingsTest, PreserveLiteralExpression) {
  const Settings& s = CurrentSettings();
  ASSERT_TRUE(SetPreserveLiteralRegexp("*").ok());
  EXPECT_TRUE(s.protect_all);
  EXPECT_EQ(s.protect, nullptr);

  ASSERT_TRUE(SetPreserveLiteralRegexp("tmp_[0-9]+").ok());
  EXPECT_FALSE(s.protect_all);
  EXPECT_NE(s.protect, nullptr);

  // The slot holds the "tmp_" expression at this point, so null shows that the old one is dropped
  // and not kept on failure.
  EXPECT_FALSE(SetPreserveLiteralRegexp("[").ok());
  EXPECT_EQ(s.protect, nullptr) << "a failed compile leaves no expression";

  // Starting from "*" makes the next call prove that an empty text also turns `protect_all` off.
  ASSERT_TRUE(SetPreserveLiteralRegexp("*").ok());
  ASSERT_TRUE(SetPreserveLiteralRegexp("").ok());
  EXPECT_FALSE(s.protect_all);
  EXPECT_EQ(s.protect, nullptr);
}

TEST_F(DigestSettingsTest, TagSetsStopwordsAndLength) {
  const Settings& s = CurrentSettings();
  // The empty name is dropped and "App" keeps its capital, as names are stored unfolded.
  SetDenylistedTags({"App", "", "db"});
  EXPECT_EQ(s.denied, (std::unordered_set<std::string>{"App", "db"}));
  SetDenylistedTags({});
  EXPECT_TRUE(s.denied.empty());
  SetAllowlistedTags({"", "x"});
  EXPECT_EQ(s.allowed, (std::unordered_set<std::string>{"x"}));
  EXPECT_TRUE(TagAllowed(s, "x"));
  EXPECT_FALSE(TagAllowed(s, "X"));

  // Unlike the tag sets, this list keeps its order and its empty word.
  SetStopwords({"from", "", "where"});
  EXPECT_EQ(s.stopwords, (std::vector<std::string>{"from", "", "where"}));

  // The number is spelled out instead of using the constant, so a changed default fails here.
  EXPECT_EQ(MaxDigestLen(), 2147483583);
  SetMaxDigestLen(2048);
  EXPECT_EQ(MaxDigestLen(), 2048);
}

TEST(DelimitersFlagTest, SetPadsAndRefusesLongTexts) {
  delimitersFlag d;
  EXPECT_EQ(d.String(), "= ");
  ASSERT_TRUE(d.Set(":;").ok());
  EXPECT_EQ(d.String(), ":;");
  EXPECT_EQ(d.NameValue(), ':');
  EXPECT_EQ(d.Separator(), ';');

  kit::Status st = d.Set("abc");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "too many delimiters provided");
  EXPECT_EQ(d.String(), ":;") << "a refused text leaves the value";

  // The second byte was ';' before, so the blank shows that a short text overwrites both bytes
  // rather than keeping the old separator.
  ASSERT_TRUE(d.Set(":").ok());
  EXPECT_EQ(d.String(), ": ");
  ASSERT_TRUE(d.Set("").ok());
  EXPECT_EQ(d.String(), "  ");

  // As an option value of the registry, a snapshot puts the value back.
  config::Value& v = d;
  // This exercises the default `Snapshot`: it saves "#,", the value then becomes "x ", and the
  // returned function sets "#," again. It must run while `d` is alive.
  ASSERT_TRUE(v.Set("#,").ok());
  auto restore = v.Snapshot();
  ASSERT_TRUE(v.Set("x").ok());
  restore();
  EXPECT_EQ(v.String(), "#,");

  // The package-wide object is separate from `d`, so none of the changes above reach it.
  EXPECT_EQ(TagDelimiters().String(), "= ");
}

}  // namespace
}  // namespace tq::digest
