/*
 * Runs the digester's scanners over tables of inputs and compares the lengths, rewritten text and
 * tags they give, then feeds random bytes to several of them and checks what must hold for any
 * input. Many inputs carry text after the scanned part, so a wanted length below the input's size
 * shows where the scan has to stop. The settings are process-wide, so inside one test each step
 * runs with what the steps before it left behind, and their order matters.
 */
#include "foundation/digest/scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/digest/digest_test_util.h"
#include "foundation/digest/settings.h"

namespace tq::digest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ScanTest : public testing::SettingsTest {};

struct CommentCase {
  std::string text;
  uint32_t flags;
  size_t length;
  bool blanks_after;
  std::vector<Tag> tags;
  std::string collector;
};

TEST_F(ScanTest, BlockCommentTagsAndCollection) {
  const uint32_t kCollect = DigestCollectComments;
  const std::vector<CommentCase> cases = {
      {"/**/", kCollect, 4, false, {}, ""},
      {"/*a*/", kCollect, 5, false, {}, "/* a "},
      {"/* x=1", kCollect, 6, false, {}, "/*  x=1 "},
      {"/*", kCollect, 2, false, {}, ""},
      {"/*=x a=b */", 0, 11, false, {}, ""},
      {"/* =x a=b */", 0, 12, false, {{"a", "b"}}, ""},
      {"/* a==b c=d */", 0, 14, false, {{"c", "d"}}, ""},
      {"/* k= v */", 0, 10, false, {}, ""},
      {"/* app=shop, user=Ann */", 0, 24, false, {{"app", "shop_"}, {"user", "ann"}}, ""},
      {"/* [a=b] */", 0, 11, false, {{"a", "b"}}, ""},
      {"/*x=1 y=2*/", 0, 11, false, {{"x", "1"}, {"y", "2"}}, ""},
      {"/* a=b */ \n\tselect", kCollect, 12, true, {{"a", "b"}}, "/*  a=b */"},
      {"/* one */ /* two */", kCollect, 10, true, {}, "/*  one */"},
      // A name is the run of word bytes right before the delimiter.
      {"/* my-app=1 */", 0, 14, false, {{"app", "1"}}, ""},
      // A comment body may hold another "/*"; the first "*/" closes it.
      {"/* a=x/* */ b=2 */", 0, 12, true, {{"a", "x_"}}, ""},
  };
  for (const CommentCase& c : cases) {
    std::vector<Tag> tags;
    std::string collector;
    const CommentScan got =
        skipDashStarComment(c.text, tags, '=', ' ', c.flags, collector, CurrentSettings());
    EXPECT_EQ(got.length, c.length) << c.text;
    EXPECT_EQ(got.blanks_after, c.blanks_after) << c.text;
    EXPECT_EQ(tags, c.tags) << c.text;
    if (c.collector.ends_with("*/")) {
      // The closing "*/" is the caller's; the collector holds the opener and the bodies.
      EXPECT_EQ(collector + "*/", c.collector) << c.text;
    } else {
      EXPECT_EQ(collector, c.collector) << c.text;
    }
  }
}

TEST_F(ScanTest, CollectorJoinsBodiesWithOneBlank) {
  std::string collector;
  std::vector<Tag> tags;
  const Settings& s = CurrentSettings();
  skipDashStarComment("/*a*/", tags, '=', ' ', DigestCollectComments, collector, s);
  skipDashStarComment("/* b */", tags, '=', ' ', DigestCollectComments, collector, s);
  skipDashStarComment("/*c\n*/", tags, '=', ' ', DigestCollectComments, collector, s);
  EXPECT_EQ(collector, "/* a  b c\n");
  skipDashStarComment("/*x=1*/", tags, '=', ' ', 0, collector, s);
  EXPECT_EQ(collector, "/* a  b c\n") << "nothing is collected without the flag";
}

TEST_F(ScanTest, TagDelimitersAndNumberCutting) {
  std::vector<Tag> tags;
  std::string collector;
  const Settings& s = CurrentSettings();
  skipDashStarComment("/* a:1;B:x y */", tags, ':', ';', 0, collector, s);
  EXPECT_THAT(tags, ElementsAre(Tag{"a", "1"}, Tag{"b", "x_y"}));

  tags.clear();
  skipDashStarComment("/* user123=deadbeef host=srv42 */", tags, '=', ' ',
                      DigestTrimTagNames | DigestTrimTagValues, collector, s);
  // The value "deadbeef" is all hexadecimal and normalises to nothing: that tag is dropped.
  EXPECT_THAT(tags, ElementsAre(Tag{"host", "srv_"}));

  tags.clear();
  skipDashStarComment("/* user123=deadbeef */", tags, '=', ' ', DigestTrimTagNames, collector, s);
  EXPECT_THAT(tags, ElementsAre(Tag{"user_", "deadbeef"}));
}

TEST_F(ScanTest, AllowedSetOverridesDeniedSet) {
  std::vector<Tag> tags;
  std::string collector;
  const Settings& s = CurrentSettings();
  const std::string text = "/* a=1 b=2 c=3 */";

  SetDenylistedTags({"b", ""});
  skipDashStarComment(text, tags, '=', ' ', 0, collector, s);
  EXPECT_THAT(tags, ElementsAre(Tag{"a", "1"}, Tag{"c", "3"}));

  tags.clear();
  // The denied set still holds "b" here, yet "b" passes, because `TagAllowed` ignores the denied
  // set once the allowed set has a member.
  SetAllowlistedTags({"a", "b"});
  skipDashStarComment(text, tags, '=', ' ', 0, collector, s);
  EXPECT_THAT(tags, ElementsAre(Tag{"a", "1"}, Tag{"b", "2"}))
      << "a non-empty allowed set is the only filter";

  tags.clear();
  SetAllowlistedTags({"a"});
  SetDenylistedTags({"a"});
  skipDashStarComment("/* a=1 */", tags, '=', ' ', 0, collector, s);
  EXPECT_THAT(tags, ElementsAre(Tag{"a", "1"}));

  tags.clear();
  SetAllowlistedTags({});
  skipDashStarComment("/* a=1 */", tags, '=', ' ', 0, collector, s);
  EXPECT_THAT(tags, IsEmpty()) << "an emptied allowed set gives the denied set back its say";
}

// In normal mode a "_" of the input is kept like a letter and only runs of other bytes shrink:
// "a--b" gives "a_b", but "a-_b" gives "a__b", one for the "-" and one kept.
TEST_F(ScanTest, DigestValue) {
  struct Case {
    std::string in;
    bool cut;
    std::string want;
  };
  // With `cut` set only the word at the front counts, so "-x" gives nothing. A trailing
  // hexadecimal run is cut from four characters on: "jobca" ends in "bca" and stays, while
  // "jobcaf" ends in "bcaf" and gives "jo_". A shorter run is cut at its first digit, so "ab1"
  // gives "ab_". In "web42" the run "eb42" starts before the digits, which is why "w_" is left.
  const std::vector<Case> cases = {
      {"Hello World!", false, "hello_world_"},
      {"--x", false, "x"},
      {"a__b", false, "a__b"},
      {"a-_b", false, "a__b"},
      {"a--b", false, "a_b"},
      {"caf\xc3\xa9", false, "caf_"},
      {"", false, ""},
      {"user123", true, "user_"},
      {"x1", true, "x_"},
      {"deadbeef", true, ""},
      {"abc", true, "abc"},
      {"abcd", true, ""},
      {"9lives", true, ""},
      {"", true, ""},
      {"-x", true, ""},
      {"Shop", true, "shop"},
      {"order:Id", true, "order_id"},
      {"user_1", true, "user_"},
      {"job2cafe", true, "jo_"},
      {"jobcafe", true, "jo_"},
      {"jobcaf", true, "jo_"},
      {"jobca", true, "jobca"},
      {"web42 tail", true, "w_"},
      {"srv42 tail", true, "srv_"},
      {"ab1", true, "ab_"},
      {"xy1abc", true, "xy_"},
      {"zabc1", true, "z_"},
  };
  for (const Case& c : cases) {
    std::string buf = c.in;
    EXPECT_EQ(digestValue(std::span<char>(buf), c.cut), c.want) << c.in << " cut=" << c.cut;
  }
}

TEST_F(ScanTest, SkipWordPlus) {
  std::string buf = "Ab:c=1F x";
  const WordPlus w = skipWordPlus(std::span<char>(buf));
  EXPECT_EQ(w.length, 7u);
  EXPECT_EQ(w.first_digit, 5);
  EXPECT_EQ(w.hex_start, 0) << "'_' neither starts nor breaks a hexadecimal run";
  EXPECT_EQ(buf, "ab_c_1f x");

  buf = "a1g";
  EXPECT_EQ(skipWordPlus(std::span<char>(buf)).hex_start, -1) << "g-z ends the run";
  buf = "zz_9";
  EXPECT_EQ(skipWordPlus(std::span<char>(buf)).hex_start, 3);
}

TEST_F(ScanTest, StringLiterals) {
  struct Case {
    std::string text;
    char quote, alt;
    bool doubling;
    size_t want;
  };
  // Without doubling, "'it''s'" still measures 7, since it counts as two literals with nothing
  // between them. One or three backslashes hide the quote after them, two do not. In "'a' '" the
  // lone quote at the end opens no further literal and the length stays 3. With `alt` the quotes
  // swap at each switch, so the three literals of one row add up to 11.
  const std::vector<Case> cases = {
      {"'abc' x", '\'', 0, false, 5},
      {"'it''s' x", '\'', 0, false, 7},
      {"'it''s' x", '\'', 0, true, 7},
      {"'a''' x", '\'', 0, true, 5},
      {"'a' 'b' x", '\'', 0, false, 7},
      {"'a'\n\t'b'", '\'', 0, false, 8},
      {R"('a\'b' x)", '\'', 0, false, 6},
      {R"('a\\'b x)", '\'', 0, false, 5},
      {R"('a\\\'b' x)", '\'', 0, false, 8},
      {"'abc", '\'', 0, false, 4},
      {"'", '\'', 0, false, 1},
      {"''", '\'', 0, false, 2},
      {"'a' '", '\'', 0, false, 3},
      {"'a' \"b\" x", '\'', '"', false, 7},
      {"'a' \"b' x", '\'', '"', false, 9},
      {"\"a\" 'b' \"c\" x", '"', '\'', false, 11},
      {"'a' \"b\" x", '\'', 0, false, 3},
      {"`a``b` x", '`', 0, false, 6},
      {"[a b] c", ']', 0, false, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(skipStringliteral(c.text, c.quote, c.alt, c.doubling), c.want) << c.text;
  }
}

TEST_F(ScanTest, NumberLiterals) {
  struct Case {
    std::string text;
    std::string digest;
    size_t want;
  };
  // A number has to end where the word ends, so "12abc", "7_" and "0x1g" give 0. An exponent or a
  // prefix may lack its digits: "1e" is 2 and "0x" is 2. The digest matters just for a point at
  // position 0; in "-.5" the sign comes first, so the "?" changes nothing.
  const std::vector<Case> cases = {
      {"12 ", "", 2},   {"-1.5e+3)", "", 7}, {"1e", "", 2},  {"1E-", "", 3},  {"1ex", "", 0},
      {"0x1F,", "", 4}, {"0b101", "", 5},    {"0x", "", 2},  {"0x1g", "", 0}, {"0X1F", "", 0},
      {".5", "a=?", 0}, {".5", "a.", 2},     {".5", "t", 0}, {"-.5", "?", 3}, {"5.", "", 2},
      {"1.2.3", "", 3}, {"12abc", "", 0},    {"+", "", 0},   {"-", "", 0},    {".", "", 0},
      {"+7", "", 2},    {"7_", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(skipNumberLiteral(c.text, c.digest), c.want) << c.text << " after " << c.digest;
  }
}

TEST_F(ScanTest, QuotedNames) {
  struct Case {
    std::string text;
    int64_t budget;
    bool decimal;
    std::string want;
    size_t read;
  };
  // Two or more hexadecimal letters already written are taken back before a number run: "tab1"
  // gives "t?", while "Table1" has just the "e" and keeps it. After "_" the run starts at the
  // letters, so "user_ab12" gives "user_?", but with `decimal` only the digits go. The quoted
  // "abcdef" writes 8 bytes: a budget of 7 leaves the opening quote alone, yet `read` is still 8.
  const std::vector<Case> cases = {
      {"`Orders` x", 100, false, "`orders`", 8},
      {"`Table1` x", 100, false, "`table?`", 8},
      {"`ab12`", 100, false, "`?`", 6},
      {"`tab1`", 100, false, "`t?`", 6},
      {"`user_ab12`", 100, false, "`user_?`", 11},
      {"`user_ab12`", 100, true, "`user_ab?`", 11},
      {"`x_123`", 100, true, "`x_?`", 7},
      {"`db1`.`T2`", 100, false, "`?`", 5},
      {"\"Sales 2019\"", 100, false, "\"sales ?\"", 12},
      {"[My Table] x", 100, false, "[my table]", 10},
      {"`unterminated", 100, false, "`unterminated", 13},
      {"`abcdef` x", 7, false, "`", 8},
      {"`abcdef` x", 8, false, "`abcdef`", 8},
      {"`a\\`b` x", 100, false, "`a\\`b`", 6},
  };
  for (const Case& c : cases) {
    // The digest is not empty at the start, so `written` has to count the name's own bytes and not
    // the whole length.
    std::string out = "x ";
    const NameCopy got = copyObjectName(c.text, out, c.budget, c.decimal, CurrentSettings());
    EXPECT_EQ(out.substr(2), c.want) << c.text;
    EXPECT_EQ(got.written, c.want.size()) << c.text;
    EXPECT_EQ(got.read, c.read) << c.text;
  }
}

TEST_F(ScanTest, QuotedNamesWithProtectionAndPrefixes) {
  auto copy = [](std::string_view text, int64_t budget = 100) {
    std::string out;
    copyObjectName(text, out, budget, false, CurrentSettings());
    return out;
  };
  ASSERT_TRUE(SetPreserveLiteralRegexp("tmp_[0-9]*").ok());
  EXPECT_EQ(copy("`tmp_42`"), "`tmp_42`") << "a match of the whole inside keeps it verbatim";
  EXPECT_EQ(copy("`tmp_42Z9`"), "`tmp_42z?`") << "the protected front stays, the rest is digested";
  EXPECT_EQ(copy("`tmp_42Z9`", 3), "`tmp_42") << "the protected part survives the budget";
  EXPECT_EQ(copy("`Users1`"), "`users?`");
  EXPECT_EQ(copy("`x tmp_1`"), "`x tmp_?`") << "protection applies at the name's start only";

  ASSERT_TRUE(SetPreserveLiteralRegexp("*").ok());
  EXPECT_EQ(copy("`Users1`"), "`Users1`");

  ASSERT_TRUE(SetPreserveLiteralRegexp("").ok());
  MutableSettings().name_prefixes = {"shard_", "log"};
  // Prefixes are tried again after the dot: "SHARD_" comes out as stored with "?" for "0042", then
  // "logs2020" gives "log" and one "?" for the skipped "s2020".
  EXPECT_EQ(copy("`SHARD_0042.logs2020`"), "`shard_?.log?`");
  EXPECT_EQ(copy("`Shard_`"), "`shard_`") << "no word bytes after the prefix, no ?";
  EXPECT_EQ(copy("`my_shard_1`"), "`my_shard_?`");
}

TEST_F(ScanTest, TriggerFoldAndStopwords) {
  std::string text = "  SELECT\t\n *  FROM\xa0X  ";
  text.resize(TriggerFold(std::span<char>(text)));
  EXPECT_EQ(text, " select * from x ");

  // "from" starts at 9 and ends at 13, "where" starts at 16. In this order the cut is 13 at once
  // and "where" lies behind it; in the other order the cut is 21 first and then moves back to 13.
  EXPECT_EQ(StopwordCut("select a from t where b=?", {"from", "where"}), 13u);
  EXPECT_EQ(StopwordCut("select a from t where b=?", {"where", "from"}), 13u);
  EXPECT_EQ(StopwordCut("select a from t where b=?", {"FROM"}), 25u);
  EXPECT_EQ(StopwordCut("select a from t", {""}), 0u);
  EXPECT_EQ(StopwordCut("select a from t", {}), 15u);
}

// Every scanner on hostile bytes, each input in a heap block of exactly its size so that the
// address sanitizer reports any read past it.
TEST_F(ScanTest, HostileInputsStayInBounds) {
  std::string alphabet = "/*-#'\"`[]\\=:; ,.0123456789aAbBeExXfF_$()\n\t\xa0\xff";
  alphabet.push_back('\0');
  std::mt19937 rng(20240611);
  ASSERT_TRUE(SetPreserveLiteralRegexp("[a-f]+").ok());
  MutableSettings().name_prefixes = {"ab"};
  for (int iter = 0; iter < 20000; ++iter) {
    const size_t len = rng() % 24;
    auto block = std::make_unique<char[]>(len == 0 ? 1 : len);
    for (size_t i = 0; i < len; ++i) block[i] = alphabet[rng() % alphabet.size()];
    if (len >= 2 && iter % 2 == 0) {
      block[0] = '/';
      block[1] = '*';
    }
    const std::string_view text(block.get(), len);

    std::vector<Tag> tags;
    std::string collector;
    if (text.starts_with("/*")) {
      const CommentScan c = skipDashStarComment(
          text, tags, '=', ' ', DigestCollectComments | DigestTrimTagNames | DigestTrimTagValues,
          collector, CurrentSettings());
      ASSERT_LE(c.length, len);
      ASSERT_GE(c.length, 2u);
      for (const Tag& t : tags) ASSERT_FALSE(t.Name.empty() || t.Value.empty());
    }
    if (len > 0) {
      ASSERT_LE(skipStringliteral(text, text[0], '"', iter % 3 == 0), len);
      // The opening byte itself counts, so the length is at least 1 even when nothing closes.
      ASSERT_GE(skipStringliteral(text, text[0], 0, false), 1u);
      std::string out;
      const NameCopy n = copyObjectName(text, out, static_cast<int64_t>(rng() % 30), iter % 5 == 0,
                                        CurrentSettings());
      ASSERT_LE(n.read, len);
      ASSERT_EQ(n.written, out.size());
    }
    ASSERT_LE(skipNumberLiteral(text, iter % 2 ? "?" : ""), len);

    // Both functions below rewrite their argument, so they work on a copy; `v` is a view into it
    // and is checked before `copy` is assigned anew.
    std::string copy(text);
    const std::string_view v = digestValue(std::span<char>(copy), iter % 2 == 0);
    ASSERT_LE(v.size(), len);
    copy.assign(text);
    ASSERT_LE(TriggerFold(std::span<char>(copy)), len);
  }
}

}  // namespace
}  // namespace tq::digest
