/*
 * Checks how digests shorten parts of SQL statements by comparing the exact text produced. Most
 * cases are rows of statement, flags and expected digest; the others inspect one Outcome for its
 * comments, tags or truncation. Shortening is switched on by flag bits in the call, by expressions
 * matched against the statement, or by trigger phrases in the settings. Settings carry over
 * between the steps of a test, so the order of setters and checks matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/digest/digest.h"
#include "foundation/digest/digest_test_util.h"
#include "foundation/digest/pass.h"
#include "foundation/digest/settings.h"

namespace tq::digest {
namespace {

using testing::DigestOf;
using ::testing::ElementsAre;
using testing::ExpectDigests;
using ::testing::IsEmpty;
using testing::Outcome;

constexpr uint32_t kSelect = DigestStripSelectColumns;
constexpr uint32_t kUpdate = DigestStripUpdateColumns;
constexpr uint32_t kInsert = DigestStripInsertColumns;
constexpr uint32_t kTables = DigestStripTables;
constexpr uint32_t kConditions = DigestStripConditions;
constexpr uint32_t kCase = DigestCollapseCase;

class StripTest : public testing::SettingsTest {};

// Short lists stay: "a, b" has 4 characters, while the 13 of "a, b, c, d, e" give way to the 9 of
// <columns>. A subquery inside the list goes with it, because the list runs to the outer "from". A
// select behind "with" keeps its columns, and a column named insert triggers nothing.
TEST_F(StripTest, ColumnLists) {
  ExpectDigests({
      {"select a, b, c, d, e from t where x = 1", kSelect, "select <columns> from t where x=?"},
      {"select a, b from t", kSelect, "select a, b from t"},
      {"explain select a, b, c, d, e from t", kSelect, "explain select <columns> from t"},
      {"with x as (select 1) select a, b, c, d, e from t", kSelect,
       "with x as (select ?) select a, b, c, d, e from t"},
      {"select a, b, c, d, e, (select f from g) from t", kSelect, "select <columns> from t"},
      {"select count(a), sum(b) from t where x in (select y from u)", kSelect,
       "select <columns> from t where x in (select y from u)"},
      // Without "from" the open list is cut where it starts.
      {"select a, b, c, d, e", kSelect, "select <columns>"},
      {"update t set a=1, b=2, c=3 where id=4", kUpdate, "update t set <columns> where id=?"},
      {"update t set a=1 where id=4", kUpdate, "update t set a=? where id=?"},
      {"update t set a=1, b=2, c=3", kUpdate, "update t set <columns>"},
      {"insert into t(a,b) values(1,2)", kInsert, "insert into t(...)"},
      {"insert into t values (1,2)", kInsert, "insert into t values (...)"},
      {"insert into t set a = 1, b = 2", kInsert, "insert into t set <columns>"},
      {"select * from t where insert = 1", kInsert, "select * from t where insert=?"},
      // Each statement finishes its own clauses.
      {"select a, b, c, d, e from t; select f, g, h, i, j from u", kSelect,
       "select <columns> from t; select <columns> from u"},
  });
}

// The INSERT rule ends reading at the opening parenthesis or at SET, so a comment behind that
// point is neither collected nor searched for tags. This early end does not count as truncation.
TEST_F(StripTest, InsertRuleStopsReading) {
  for (const char* text : {"insert into t (a, b) values (1, 2) /* c=1 */",
                           "insert into t set a = 1, b = 2 /* c=1 */"}) {
    const Outcome o = DigestOf(text, kInsert | DigestCollectComments);
    EXPECT_EQ(o.comments, "") << text;
    EXPECT_THAT(o.tags, IsEmpty()) << text;
    EXPECT_FALSE(o.truncated) << text;
  }
  EXPECT_EQ(
      DigestOf("/* a=1 */ insert into t (a) values (1)", kInsert | DigestCollectComments).comments,
      "/*  a=1 */");
}

// Names are sorted, so "b join a" lists a first, and a derived table shows as "...". The comma
// list "b, c" is left as written. A CASE marker runs to the matching end, past nested ones; with
// no end, the rest of the statement goes too.
TEST_F(StripTest, TablesConditionsAndCase) {
  // The two subquery rows differ by one letter: d = 'xxxxx' has 11 characters and d = 'xxxxxx' has
  // 12, the length of <conditions>, so only the second has room for the marker.
  ExpectDigests({
      {"select * from b join a on x=y where z=1", kTables,
       "select * from <tables: a, b> where z=?"},
      {"select * from b, c where z=1 order by q", kTables,
       "select * from b, c where z=? order by q"},
      {"select * from `B` join (select 1) s on 1=1 where z=1", kTables | DigestMySQLSyntax,
       "select * from <tables: `b`, ...> where z=?"},
      {"select a from sometable", kTables, "select a from sometable"},
      {"select * from t where a = 1 and b = 2 and c = 3 order by d", kConditions,
       "select * from t where <conditions> order by d"},
      {"select * from t where a = 1 and b = 2 and c = 3", kConditions,
       "select * from t where <conditions>"},
      {"select * from t where a=1 limit 5", kConditions, "select * from t where a=? limit ?"},
      // The conditions keep their place when the table list before them shrinks.
      {"select * from b join a on x=y where z=1 and w=2 and v=3 order by q", kTables | kConditions,
       "select * from <tables: a, b> where <conditions> order by q"},
      // A subquery's marker fits in what it read before its closing ")", which its parent writes.
      {"select (select c from u where d = 'xxxxx') from t", kConditions,
       "select (select c from u where d=?) from t"},
      {"select (select c from u where d = 'xxxxxx') from t", kConditions,
       "select (select c from u where <conditions>) from t"},
      {"select a, b, c, d, e from t where a = 1 and b = 2 and c = 3 order by d",
       kSelect | kConditions, "select <columns> from t where <conditions> order by d"},
      {"select case when a=1 then 2 else 3 end from t", kCase, "select case~end from t"},
      {"select case when a=1 then case b when 1 then 2 end else 3 end, x from t", kCase,
       "select case~end, x from t"},
      {"select (case when a=1 then 2 end) from t", kCase, "select (case~end) from t"},
      {"select case when a=1 then 2 from t", kCase, "select case~"},
      {"select case when a=1 then 2 end from t", kCase | kSelect, "select <columns> from t"},
  });
}

TEST_F(StripTest, LongStatementChoices) {
  ExpectDigests({{"select a, b, c, d, e from t", DigestStripSelectColumnsIfLong,
                  "select a, b, c, d, e from t"}});
  // At 30 characters, "select a, b, c, d, e from t" takes 27 and " where" would make 33. The list
  // then shrinks, but the room gained is not filled with the rest of the statement. In the last
  // row "a=? and" has only 7 characters, too few to give way to the 12 of <conditions>.
  SetMaxDigestLen(30);
  ExpectDigests({
      {"select a, b, c, d, e from t where x = 1 and y = 2", DigestStripSelectColumnsIfLong,
       "select <columns> from t"},
      {"select a, b, c, d, e, f, g, h, i, j, k, l, m from t", DigestStripSelectColumnsIfLong,
       "select <columns>"},
      {"update t set a=1, b=2, c=3, d=4, e=5, f=6 where id=4", DigestStripUpdateColumnsIfLong,
       "update t set <columns>"},
      {"select x from t where a = 1 and b = 2 and c = 3 and d = 4", DigestStripConditionsIfLong,
       "select x from t where a=? and"},
  });
}

// The column expressions are the only stripping this agent can switch on (by options).
TEST_F(StripTest, ColumnExpressions) {
  // With no clause named, the expression covers select, update and insert alike. It may match
  // inside a longer name, as in secret_table.
  ASSERT_TRUE(SetColumnStripRegexp("secret", {}).ok());
  ExpectDigests({
      {"select a, b, c, d, e from secret_table", 0, "select <columns> from secret_table"},
      {"select a, b, c, d, e from public_table", 0, "select a, b, c, d, e from public_table"},
      {"update secret set a=1, b=2, c=3 where id=4", 0, "update secret set <columns> where id=?"},
      {"update public set a=1, b=2, c=3 where id=4", 0,
       "update public set a=?, b=?, c=? where id=?"},
      {"insert into secret (a,b) values (1,2)", 0, "insert into secret (...)"},
      {"insert into public (a,b) values (1,2)", 0, "insert into public (a,b) values (?)"},
      // The INSERT expression also sees the statement not yet read.
      {"insert into t (a,b) values (1,2) /* secret */", 0, "insert into t (...)"},
      {"insert into public set a=1, b=2", 0, "insert into public set a=?, b=?"},
  });

  ASSERT_TRUE(SetColumnStripRegexp("", {"select"}).ok());
  // The pattern has to see the column names themselves, so it is matched before the marker
  // replaces them. It is in lower case and still matches a statement written in capitals.
  ASSERT_TRUE(SetColumnStripRegexp("^select [a-z, ]+ from users", {"select"}).ok());
  ExpectDigests({
      {"SELECT name, email, phone FROM users WHERE id = 7", 0,
       "select <columns> from users where id=?"},
      {"SELECT name, email, phone FROM orders WHERE id = 7", 0,
       "select name, email, phone from orders where id=?"},
  });
}

TEST_F(StripTest, TableAndConditionExpressions) {
  Settings& s = MutableSettings();
  // Each expression decides per statement: the conditions on token stay, although "token=? and
  // name=?" is longer than the marker, because password does not occur.
  s.table_list = CompileExpression("join").value();
  s.conditions = CompileExpression("password").value();
  ExpectDigests({
      {"select * from b join a on x=y where z=1", 0, "select * from <tables: a, b> where z=?"},
      {"select * from b where z=1", 0, "select * from b where z=?"},
      {"select * from u where password = 'x' and name = 'y'", 0,
       "select * from u where <conditions>"},
      {"select * from u where token = 'x' and name = 'y'", 0,
       "select * from u where token=? and name=?"},
  });
}

TEST_F(StripTest, SettingsWithoutSetter) {
  Settings& s = MutableSettings();
  // A prefix matches in any letter case when digits follow, and the digest takes the spelling of
  // the setting: shard07 becomes Shard?. A bare tmp_ stays.
  s.name_prefixes = {"tmp_", "Shard"};
  EXPECT_EQ(DigestOf("select * from TMP_12345 join shard07 on x where tmp_").digest,
            "select * from tmp_? join Shard? on x where tmp_");
  s.name_prefixes.clear();

  // The expression is case-sensitive and may match part of a name: Kept42abc is kept whole, while
  // kept42 does not match and loses its digits.
  ASSERT_TRUE(SetPreserveLiteralRegexp("Kept[0-9]+").ok());
  EXPECT_EQ(DigestOf("select Kept42abc, kept42 from t").digest, "select Kept42abc, kept? from t");
  ASSERT_TRUE(SetPreserveLiteralRegexp("*").ok());
  EXPECT_EQ(DigestOf("select MixedCase_12, x$y from `T2`", DigestMySQLSyntax).digest,
            "select MixedCase_12, x$y from `T2`");
  ASSERT_TRUE(SetPreserveLiteralRegexp("").ok());

  // The trigger is compared with normalized text, where the tab and the double blank have become
  // single blanks and the capitals lower case. A match adds trigger_flags for that statement only.
  s.triggers = {"from big"};
  s.trigger_flags = kSelect;
  EXPECT_EQ(DigestOf("SELECT a, b, c, d, e\tFROM  BIG").digest, "select <columns> from big");
  EXPECT_EQ(DigestOf("SELECT a, b, c, d, e FROM small").digest, "select a, b, c, d, e from small");
  s.triggers.clear();

  // The limit can cut within a word: "select a f" is exactly 10 characters.
  s.output_limit = 10;
  const Outcome cut = DigestOf("select a from t where b = 1");
  EXPECT_EQ(cut.digest, "select a f");
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(DigestOf("select a from t where b = 1", DigestNoLimit).digest,
            "select a from t where b=?");
}

// The second argument is the summed length of the names: "...", z and the quoted q give 3 + 1 + 3
// = 7. "..." goes last, although a dot sorts before letters.
TEST(BuildTablesTextTest, Markers) {
  EXPECT_EQ(buildTablesText({"b", "a"}, 2), " <tables: a, b> ");
  EXPECT_EQ(buildTablesText({}, 0), " <tables> ");
  EXPECT_EQ(buildTablesText({"...", "z", "`q`"}, 7), " <tables: `q`, z, ...> ");
  EXPECT_EQ(buildTablesText({"..."}, 3), " <tables: ...> ");
}

}  // namespace
}  // namespace tq::digest
