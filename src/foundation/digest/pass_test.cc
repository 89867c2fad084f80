/*
 * Runs the digest pass over statement texts and checks what comes back: the digest, the verb, the
 * tags, the collected comments and the truncation flag. Tables of {text, flags, expected digest}
 * go through ExpectDigests; a case that needs the other fields calls DigestOf and reads its
 * Outcome, and one test calls Digest itself to look at the buffer afterwards. The length budget,
 * the stopwords and the tag denylist are not arguments of these calls, so a test sets them first,
 * and a value stays in force for the later calls of that test until it is set again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/digest/digest.h"
#include "foundation/digest/digest_test_util.h"
#include "foundation/digest/settings.h"

namespace tq::digest {
namespace {

using testing::DigestOf;
using ::testing::ElementsAre;
using testing::ExpectDigests;
using ::testing::IsEmpty;
using testing::Outcome;

// The dialect bits change which quotes, comment marks and literals the pass knows; rows with flags
// 0 run without a dialect.
constexpr uint32_t kMySQL = DigestMySQLSyntax;
constexpr uint32_t kPostgres = DigestPostgresSyntax;
constexpr uint32_t kCollect = DigestCollectComments;

// Inside tq::digest the name testing means tq::digest::testing, where the helpers live, so
// GoogleTest and gMock names need the leading :: as in the using lines above.
class PassTest : public testing::SettingsTest {};

// A minus is read by what stands before it: in "a-5" it is an operator and stays, giving "a-?",
// while in "a -5" and "(-5)" it is the sign of the number and goes into the "?".
TEST_F(PassTest, DocumentedExamples) {
  ExpectDigests({
      {"SELECT  *\n FROM t WHERE a = 'x' AND b=12", 0, "select * from t where a=? and b=?"},
      {"x IN (1, 2, 3)", 0, "x in (?)"},
      {"insert into t values (1,'a'),(2,'b')", 0, "insert into t values (?)"},
      {"VALUES (1,2),(3,4)", 0, "values (?,?),(?,?)"},
      {"a.b . c", 0, "a.b.c"},
      {"a -5", 0, "a ?"},
      {"a-5", 0, "a-?"},
      {"(-5)", 0, "(?)"},
      {"select 1;", 0, "select ?"},
      {"select 1; select 2", 0, "select ?; select ?"},
      {"where (a=1) or (a=2) or (a=3)", 0, "where (a=?) or (a=?)"},
      {"x in (a, b)", 0, "x in (a,b)"},
      {"in (a, b)", 0, "in (a, b)"},  // too short for the list rule
  });
  const Outcome o = DigestOf("SELECT  *\n FROM t WHERE a = 'x' AND b=12");
  EXPECT_EQ(o.verb, "select");
  EXPECT_FALSE(o.truncated);

  // With DigestFirstStatement the text after the first ";" is replaced by "...", and truncated is
  // set because a second statement was there.
  const Outcome first = DigestOf("select 1; select 2", DigestFirstStatement);
  EXPECT_EQ(first.digest, "select ?;...");
  EXPECT_TRUE(first.truncated);
}

// The text with the NUL byte is built with its length, 17, because the const char* constructor of
// std::string would stop at the NUL. The expected digest shows that byte, like \xa0, turned into a
// blank.
TEST_F(PassTest, LiteralsWordsAndOperators) {
  // In names, "ID42" gives "i?" because a run of two digits takes back the hexadecimal "d" before
  // it, while the single digit of "table1" leaves the lone "e" alone. With DigestDecimalNames just
  // the digits are replaced, so "abc123def" gives "abc?def" instead of "?".
  ExpectDigests({
      {"select 1.5e3, -2, +3, .5, 0xff, 1e, b'01', X'1F'", 0, "select ?, ?, ?, ?, ?, ?, ?, ?"},
      {"select a-1, a - 1, ?-1, (a)-1, x=-1", 0, "select a-?, a - ?, ?-?, (a)?, x=?"},
      {"a !=1 and b := 2 and c <> 3 and d < = 4 and e >= 5", 0,
       "a!=? and b:=? and c<>? and d<=? and e>=?"},
      {"select a . b, c. d, e .f, t.* from t", 0, "select a.b, c.d, e.f, t.* from t"},
      {"select x = null, y is null, z is not null, n = NULL", 0,
       "select x=?, y is null, z is not null, n=?"},
      {"select null, true, false", 0, "select null, ?, ?"},
      {"select null, true, false", DigestAllNulls, "select ?, ?, ?"},
      {"untrue nullnull", 0, "un? nullnull"},
      // Number runs inside names: a hexadecimal run takes back hexadecimal letters before it.
      {"select tbl_ab12, t1abc, ID42, abc123def, x_deadbeef9, table1", 0,
       "select tbl_?, t?, i?, ?, x_?, table?"},
      {"select tbl_ab12, t1abc, ID42, abc123def", DigestDecimalNames,
       "select tbl_ab?, t?abc, id?, abc?def"},
      {"select * from t where a = 'unterminated", 0, "select * from t where a=?"},
      {"select * from t where a = (1", 0, "select * from t where a=(?"},
      {"select * from t where a = 1)", 0, "select * from t where a=?)"},
      {"select a--b from t", 0, "select a--b from t"},
      {"select a -- note\n from t", 0, "select a from t"},
      {"select caf\xc3\xa9 from t\xa0where a=1", 0, "select caf\xc3\xa9 from t where a=?"},
      {std::string("select a\0b from t", 17), 0, "select a b from t"},
      {"SELECT COUNT(*) FROM t GROUP BY a HAVING COUNT(*) > 1 ORDER BY 1 LIMIT 10 OFFSET 20", 0,
       "select count(*) from t group by a having count(*)>? order by ? limit ? offset ?"},
  });
}

TEST_F(PassTest, Dialects) {
  // Quotes depend on the flags: a double-quoted text is a string under kMySQL and becomes "?", but
  // with DigestAnsiQuotes it is a name and is copied in lower case. Adjacent literals such as 'a'
  // "b" 'c' count as one string and give one "?".
  ExpectDigests({
      {"SELECT `Col1`, \"str\" FROM `db`.`t` WHERE a = 'x' # note\n AND b = N'y'", kMySQL,
       "select `col?`, ? from `db`.`t` where a=? and b=?"},
      {"SELECT \"Col\" FROM t WHERE a = 'x'", kMySQL | DigestAnsiQuotes,
       "select \"col\" from t where a=?"},
      {"/*!40101 SET NAMES utf8 */", kMySQL, "/*!? set names utf? */"},
      {"SELECT _utf8 'abc', _latin1\"x\", N'y'", kMySQL, "select ?, ?, ?"},
      {"select 'a' \"b\" 'c' from t", kMySQL, "select ? from t"},
      {"SELECT * FROM t WHERE s = E'a\\'b' AND t = 'it''s' AND u = $tag$ x $tag$", kPostgres,
       "select * from t where s=? and t=? and u=?"},
      {"select * from t where a like 'x!%' escape '!' and b = $1", kPostgres,
       "select * from t where a like ? escape ? and b=$?"},
      {"select * from t where b = $1", kPostgres | DigestBareParameters,
       "select * from t where b=?"},
      {"select array[1,2,3], array['a'], array[[1],[2]] from t", kPostgres,
       "select array[?], array[], array[?] from t"},
      {"select * from t where x in ($1, $2) and y in ( ($3) )", kPostgres,
       "select * from t where x in (?) and y in (?)"},
      {"START_REPLICATION 0/1234 ; START_REPLICATION SLOT s", kPostgres,
       "start_replication ? ; start_replication slot s"},
      // The argument is what follows the blanks after the word.
      {"START_REPLICATION( 1)", kPostgres, "start_replication(?)"},
      {"SELECT [Name] FROM [dbo].[T1] --x\n WHERE a=1", DigestBracketNames,
       "select [name] from [dbo].[t?] where a=?"},
  });
}

TEST_F(PassTest, ListsGroupsAndSubqueries) {
  // Equal groups fold to two: "values (1),(2),(3),(4),(5)" gives "values (?),(?)". They need not
  // be neighbours: in "(a=1) or (b=2) or (a=1) or (a=1)" the fourth is dropped, as "(a=?)" has
  // been written twice by then. The row list of an insert collapses to a single "(?)" instead.
  ExpectDigests({
      {"insert into t values (1, (2), 'a,b'), (3, (4), 'c')", 0, "insert into t values (?)"},
      {"insert into t values (1), (2), ", 0, "insert into t values (?)"},
      {"insert into t values(1) , (2) as new", 0, "insert into t values(?) as new"},
      {"insert into t values (1),(2), x", 0, "insert into t values (?), x"},
      {"insert into t values () ", 0, "insert into t values ()"},
      {"select field(a, 1, 2), value (x)", 0, "select field(?), value (?)"},
      {"insert into t (a,b) values (1,2),(3,4) on duplicate key update a=values(a)", 0,
       "insert into t (a,b) values (?) on duplicate key update a=values(?)"},
      {"select * from t where a in (null)", 0, "select * from t where a in ()"},
      {"select * from t where a in (NULL, 1)", 0, "select * from t where a in (?)"},
      {"select * from t where a in ('x', 'y') or b in (\"p\")", 0,
       "select * from t where a in (?) or b in (?)"},
      {"x in (user1, user2)", 0, "x in (user?,user?)"},
      {"select * from t where (a, b) in ((1, 2), (3, 4))", 0,
       "select * from t where (a, b) in ((?, ?), (?, ?))"},
      {"where (a=1) or (b=2) or (a=1) or (a=1)", 0, "where (a=?) or (b=?) or (a=?)"},
      {"values (1),(2),(3),(4),(5)", 0, "values (?),(?)"},
      {"select f(1), f(2), f(3), f(4)", 0, "select f(?), f(?)"},
      {"select (select 1), ((select 2)) from dual", 0, "select (select ?), ((select ?)) from dual"},
      {"select * from t where id in (select id from u where v in (1,2)) and w in (x, y, z1)", 0,
       "select * from t where id in (select id from u where v in (?)) and w in (x,y,z?)"},
      {"select * from (select a from b) as t join (select c from d) u on t.a = u.c", 0,
       "select * from (select a from b) as t join (select c from d) u on t.a=u.c"},
  });
}

TEST_F(PassTest, Statements) {
  // A ";" at the end of the text is dropped with the blanks around it, while one with a statement
  // after it stays, and so do leading ones: "  ;  ; select 1 ;;" gives "; ; select ?".
  ExpectDigests({
      {"select a from t where b = 1; update u set c = 2;  ", 0,
       "select a from t where b=?; update u set c=?"},
      {"select a from t where b = 1;update u set c = 2", 0,
       "select a from t where b=?;update u set c=?"},
      {"  ;  ; select 1 ;;", 0, "; ; select ?"},
      {"BEGIN; UPDATE a SET b = b - 10 WHERE id = 1; COMMIT;", 0,
       "begin; update a set b=b - ? where id=?; commit"},
      {"select 1; select 2; select 3", DigestFirstStatement, "select ?;..."},
      {"select 1;", DigestFirstStatement, "select ?"},
      {"select 1 ;  ", DigestFirstStatement, "select ?"},
  });
  EXPECT_FALSE(DigestOf("select 1 ;  ", DigestFirstStatement).truncated)
      << "nothing followed the first statement";

  // Thousands of statements run one after the other, not nested.
  std::string many;
  // The statements add up to 58,890 bytes, so the budget of 65000 set below lets the whole text
  // through.
  for (int i = 0; i < 5000; ++i) many += "select " + std::to_string(i) + ";";
  SetMaxDigestLen(65000);
  const Outcome o = DigestOf(many);
  // Each statement shrinks to the 9 bytes of "select ?;", and the last ";" is dropped, which
  // leaves 44,999 bytes.
  EXPECT_EQ(o.digest.size(), 5000 * 9 - 1);
  EXPECT_TRUE(o.digest.starts_with("select ?;select ?;"));
  EXPECT_EQ(o.verb, "select");
}

TEST_F(PassTest, BudgetAndTruncation) {
  SetMaxDigestLen(20);
  const Outcome exact = DigestOf("select aaaa from ttt");  // 20 bytes
  EXPECT_EQ(exact.digest, "select aaaa from ttt");
  EXPECT_FALSE(exact.truncated);

  // The word that crosses the budget goes as a whole, together with the blank before it, so the
  // digest ends at 16 bytes and not at 20.
  const Outcome longer = DigestOf("select aaaa from tttt");  // 21 bytes: the last word crosses
  EXPECT_EQ(longer.digest, "select aaaa from");
  EXPECT_TRUE(longer.truncated);

  EXPECT_EQ(DigestOf("select aaaa from tttt", DigestNoLimit).digest, "select aaaa from tttt");

  // A subquery whose digest does not fit keeps its front up to the last blank that fits.
  SetMaxDigestLen(30);
  // The kept front has 27 bytes; " cccccc" would bring it to 34, over the budget of 30.
  EXPECT_EQ(DigestOf("select (select bbbbbbb from cccccc where d = 1) from t").digest,
            "select (select bbbbbbb from");
  // Here the front fills the 30 bytes exactly, and the ")" would be the 31st.
  EXPECT_EQ(DigestOf("select (select b) x, (select c) y from t").digest,
            "select (select b) x, (select c");
  // In a list, a subquery digest that does not fit is left out.
  EXPECT_EQ(DigestOf("select a from t where x in (select b from u where c = 1)").digest,
            "select a from t where x in (");
  SetMaxDigestLen(20);

  const Outcome empty = DigestOf("   ");
  EXPECT_EQ(empty.digest, "");
  EXPECT_FALSE(empty.truncated);

  // A budget of zero gives an empty outcome even in comment mode, and this does not count as
  // truncation although the text had content.
  SetMaxDigestLen(0);
  const Outcome zero = DigestOf("select /* a=1 */ 1", kCollect);
  EXPECT_EQ(zero.digest, "");
  EXPECT_EQ(zero.verb, "");
  EXPECT_THAT(zero.tags, IsEmpty());
  EXPECT_EQ(zero.comments, "");
  EXPECT_FALSE(zero.truncated);
}

TEST_F(PassTest, LongStatementIsReadOnlyToBudgetPlus63) {
  SetMaxDigestLen(100);
  std::string text =
      "select * from t where x = 1 /* a=1 */ " + std::string(2000, 'z') + " /* b=2 */";
  // The block has exactly the size of the text and no terminating NUL behind it, unlike the buffer
  // of a std::string.
  std::unique_ptr<char[]> block(new char[text.size()]);
  std::memcpy(block.get(), text.data(), text.size());
  // Digest takes a mutable span and works on the caller's bytes, so the test owns the block and
  // can compare its tail after the call.
  const DigestResult r = Digest(std::span<char>(block.get(), text.size()), kCollect);
  EXPECT_EQ(r.digest, "select * from t where x=?");
  // The digest has 25 bytes, well under the budget of 100; truncated is set because the input was
  // not read to its end.
  EXPECT_TRUE(r.truncated);
  EXPECT_THAT(r.tags, ElementsAre(Tag{"a", "1"}));
  EXPECT_EQ(r.comments, "/*  a=1 */");
  // Reading ends at 100 + 63 = 163, so the bytes from that offset on must still equal the original
  // text.
  EXPECT_EQ(std::string_view(block.get() + 163, text.size() - 163), text.substr(163))
      << "nothing past budget + 63 bytes is touched";
}

TEST_F(PassTest, TagsAndDelimiters) {
  const std::string text = "select 1 /* app:shop;user:Ann */ /* env=prod */";
  // With '=' and blank as the delimiters in force, the first comment holds no '=' and gives no
  // tag.
  EXPECT_THAT(DigestOf(text, 0).tags, ElementsAre(Tag{"env", "prod"}));
  // With ":;" the roles change: ':' splits name from value, ';' ends the value, and "env=prod"
  // gives nothing. The value "Ann" comes back in lower case.
  EXPECT_THAT(DigestOf(text, 0, {":;"}).tags, ElementsAre(Tag{"app", "shop"}, Tag{"user", "ann"}));
  EXPECT_THAT(DigestOf(text, 0, {":", ":;"}).tags, ElementsAre(Tag{"env", "prod"}))
      << "only the first element counts, and only with exactly two bytes";
  EXPECT_THAT(DigestOf(text, 0, {":;x"}).tags, ElementsAre(Tag{"env", "prod"}));

  // Changes the pair used when a call passes no delimiters of its own; the Set further down puts
  // "= " back, which the remaining cases rely on.
  ASSERT_TRUE(TagDelimiters().Set(":;").ok());
  EXPECT_THAT(DigestOf(text, 0).tags, ElementsAre(Tag{"app", "shop"}, Tag{"user", "ann"}));
  ASSERT_TRUE(TagDelimiters().Set("= ").ok());

  // Tags come from every block comment the pass scans, subqueries and lists included.
  EXPECT_THAT(
      DigestOf("select /*a=1*/ x from t where y in (/*b=2*/ 1) and z = (select /*c=3*/ 1)").tags,
      ElementsAre(Tag{"a", "1"}, Tag{"b", "2"}, Tag{"c", "3"}));
  // A denied name drops its own tag only; the scan goes on, so "a" from the same comment is kept.
  SetDenylistedTags({"b"});
  EXPECT_THAT(DigestOf("select /*a=1 b=2*/ 1").tags, ElementsAre(Tag{"a", "1"}));
}

TEST_F(PassTest, StopwordsAndVerb) {
  SetStopwords({"from", "where"});
  // The cut comes after the stopword, not before it, and the earlier match wins: "from" ends at
  // byte 13, "where" starts later and has no effect.
  EXPECT_EQ(DigestOf("select a from t where b=1").digest, "select a from");
  EXPECT_EQ(DigestOf("select a from t where b = 1; select c from d").digest, "select a from");
  SetStopwords({"FROM"});
  EXPECT_EQ(DigestOf("SELECT a FROM t").digest, "select a from t") << "the digest is lower case";
  SetStopwords({""});
  EXPECT_EQ(DigestOf("select a from t").digest, "");
  EXPECT_EQ(DigestOf("select a from t").verb, "select") << "the verb is taken before the cut";

  // Clearing the list keeps the stopword cut out of the verb checks below.
  SetStopwords({});
  EXPECT_EQ(DigestOf("/*!40101 SET NAMES utf8 */", kMySQL).verb, "");
  // The verb is found behind an opening parenthesis, but a text that starts with ";" has none
  // although a select follows.
  EXPECT_EQ(DigestOf("(SELECT 1)").verb, "select");
  EXPECT_EQ(DigestOf("  ;  ; select 1").verb, "");
}

// The agent's own use: comment mode collects the text of every block comment.
TEST_F(PassTest, CommentCollection) {
  // One row: the text, the flags, and the exact collected string, blanks included.
  struct Case {
    std::string text;
    uint32_t flags;
    std::string comments;
  };
  const std::vector<Case> cases = {
      {"select 1 /*a*/ from t /* b */", kCollect, "/* a  b */"},
      {"select 1 from t", kCollect, ""},
      {"/**/ select 1", kCollect, ""},
      {"select 1 /* a */", 0, ""},
      {"/* start */ select /* mid */ 1 /* end */", kCollect, "/*  start  mid  end */"},
      {"SELECT /*+ INDEX(t idx) */ a FROM t", kCollect, "/* + INDEX(t idx) */"},
      // Line comments and string literals hide comment-like text.
      {"select '/* no */' -- /* no */\n /* yes */", kCollect, "/*  yes */"},
      {"select 1 # /* yes */", kCollect, "/*  yes */"},
      {"select 1 # /* no */\n", kCollect | kMySQL, ""},
      // Without a dialect a double-quoted text is neither a string nor a name.
      {"SELECT 'a /* b */', \"c /* d */\" /* e */", kCollect, "/*  d  e */"},
      {"SELECT 'a /* b */', \"c /* d */\" /* e */", kCollect | kMySQL, "/*  e */"},
      {"select * from t where a in (1, /* in */ 2) and b = (select /* sub */ 1)", kCollect,
       "/*  in  sub */"},
      {"insert into t values (1, /* row */ 2)", kCollect, "/*  row */"},
      {"select 1; /* after */ select 2 /* unterminated", kCollect, "/*  after  unterminated */"},
      {"select 1; /* rest */", kCollect | DigestFirstStatement, "/*  rest */"},
      {"/* x=1", kCollect, "/*  x=1 */"},
  };
  for (const Case& c : cases) EXPECT_EQ(DigestOf(c.text, c.flags).comments, c.comments) << c.text;
}

TEST_F(PassTest, CommentsNearTheBudget) {
  SetMaxDigestLen(2048);
  // A comment is collected only when its "/*" starts at least 3 bytes before the budget.
  for (size_t before = 1; before <= 4; ++before) {
    const std::string text = "SELECT " + std::string(2048 - 7 - before, 'a') +
                             "/* k=" + std::to_string(before) + " */ rest";
    const Outcome o = DigestOf(text, kCollect);
    if (before < 3) {
      EXPECT_EQ(o.comments, "") << before;
    } else {
      EXPECT_EQ(o.comments, "/*  k=" + std::to_string(before) + " */") << before;
      EXPECT_THAT(o.tags, ElementsAre(Tag{"k", std::to_string(before)}));
    }
  }

  // One that closes only beyond budget + 63 bytes is collected as unterminated, without tags.
  const std::string text = "SELECT a FROM t WHERE b = '" + std::string(2000, 'y') + "' /* cut=1 " +
                           std::string(200, 'z') + " */";
  const Outcome o = DigestOf(text, kCollect);
  // The first 'z' is at offset 2038 and reading stops at 2048 + 63 = 2111, so 73 of the 200
  // letters are collected. Tags are parsed after the closing mark is found, which is why "cut=1"
  // gives none.
  EXPECT_EQ(o.comments, "/*  cut=1 " + std::string(2111 - 2038, 'z') + " */");
  EXPECT_THAT(o.tags, IsEmpty());
  EXPECT_TRUE(o.truncated);
}

// After a ";" the rest moves down over what the digest saved and the freed bytes become blanks;
// those blanks are not part of any comment.
TEST_F(PassTest, PaddingAfterStatementEndIsNotCollected) {
  const Outcome o = DigestOf("select    'long literal'   ;  x /* open", kCollect);
  EXPECT_EQ(o.comments, "/*  open */");
  EXPECT_EQ(o.digest, "select ? ; x");

  // The same rule one level down: the open comment sits in a subquery of the second statement.
  const Outcome nested = DigestOf("select 'aaaaaaaaaa' ; select (select /* in sub", kCollect);
  EXPECT_EQ(nested.comments, "/*  in sub */");
}

// Statements of the kind the agent sees, at its default budget of 2048 bytes, in comment mode.
TEST_F(PassTest, RealStatementCorpus) {
  SetMaxDigestLen(2048);

  // A row with its separator takes at least 26 bytes, so the comment at row 500 lies beyond byte
  // 13,000, far past the 2111 that are read, while the one in row 20 is well inside.
  std::string insert = "INSERT INTO orders (id, customer, total, note) VALUES ";
  for (int i = 0; i < 1000; ++i) {
    if (i > 0) insert += ", ";
    insert += '(';
    insert += std::to_string(i) + ", 'cust" + std::to_string(i) + "', " + std::to_string(i * 3) +
              ".50, " + (i == 20 ? "/* early=1 */ NULL)" : "NULL)");
    if (i == 500) insert += " /* batch=7 */";
  }
  insert += " ON DUPLICATE KEY UPDATE total = VALUES(total)";
  Outcome o = DigestOf(insert, kCollect);
  EXPECT_EQ(o.digest, "insert into orders (id, customer, total, note) values (?)");
  EXPECT_EQ(o.verb, "insert");
  EXPECT_TRUE(o.truncated);
  EXPECT_EQ(o.comments, "/*  early=1 */") << "the comment past the budget is not read";
  EXPECT_THAT(o.tags, ElementsAre(Tag{"early", "1"}));

  // A comment between rows ends the list ("/" is one of the bytes that end it); the rows after
  // it are digested as groups, and repeated groups fold.
  o = DigestOf("insert into t values (1, 'a'), /* c */ (2, 'b'), (3, 'c'), (4, 'd')", kCollect);
  EXPECT_EQ(o.digest, "insert into t values (?), (?, ?)");
  EXPECT_EQ(o.comments, "/*  c */");

  std::string in = "/* app=billing, user=svc_42 */ SELECT id, name FROM accounts WHERE id IN (";
  // Each id takes 6 digits, 8 bytes with its separator, so the list is about 24,000 bytes long and
  // reading ends inside it.
  for (int i = 0; i < 3000; ++i) in += (i > 0 ? ", " : "") + std::to_string(100000 + i);
  in += ") AND deleted_at IS NULL /* tail */";
  o = DigestOf(in, kCollect);
  // The ")" was not reached, so the list stays open in the digest, and the text after it is
  // missing.
  EXPECT_EQ(o.digest, "select id, name from accounts where id in (?");
  EXPECT_EQ(o.comments, "/*  app=billing, user=svc_42 */");
  // The tag value ends at the blank and so includes the comma, which is turned into "_":
  // "billing," becomes "billing_".
  EXPECT_THAT(o.tags, ElementsAre(Tag{"app", "billing_"}, Tag{"user", "svc_42"}));

  // The counterpart that fits: 339 bytes in all, so the list is closed, the comment behind it
  // gives its tag, and nothing is truncated.
  std::string short_in = "SELECT id FROM accounts WHERE id IN (";
  for (int i = 0; i < 100; ++i) {
    if (i > 0) short_in += ',';
    short_in += std::to_string(i);
  }
  short_in += ") /* n=100 */";
  o = DigestOf(short_in, kCollect);
  EXPECT_EQ(o.digest, "select id from accounts where id in (?)");
  EXPECT_FALSE(o.truncated);
  EXPECT_THAT(o.tags, ElementsAre(Tag{"n", "100"}));

  // A comment inside a subquery reaches the same collector as one at the top level. "IN" before a
  // subquery keeps the subquery's digest, while "IN" before plain values gives "(?)".
  o = DigestOf(
      "SELECT o.id, (SELECT MAX(p.ts) FROM payments p WHERE p.order_id = o.id /* sub=1 */) AS "
      "last_paid FROM orders o WHERE o.customer_id IN (SELECT c.id FROM customers c WHERE "
      "c.region = 'EU' AND c.tier IN ('gold', 'silver')) AND EXISTS (SELECT 1 FROM refunds r "
      "WHERE r.order_id = o.id) ORDER BY o.id DESC LIMIT 50",
      kCollect);
  EXPECT_EQ(o.digest,
            "select o.id, (select max(p.ts) from payments p where p.order_id=o.id) as last_paid "
            "from orders o where o.customer_id in (select c.id from customers c where "
            "c.region=? and c.tier in (?)) and exists (select ? from refunds r where "
            "r.order_id=o.id) order by o.id desc limit ?");
  EXPECT_EQ(o.comments, "/*  sub=1 */");

  // The literal is longer than what is read, so its end is not seen; it still becomes "?", and the
  // comment behind it is lost.
  o = DigestOf("/* first */ SELECT '" + std::string(3000, 'x') + "' /* past=budget */ FROM t",
               kCollect);
  EXPECT_EQ(o.digest, "select ?");
  EXPECT_EQ(o.comments, "/*  first */");

  o = DigestOf("SELECT ID FROM USERS WHERE NAME='Bob' /* controller=users,action=show */",
               kCollect);
  EXPECT_EQ(o.digest, "select id from users where name=?");
  // There is no blank after "users", so the value runs to the end of the comment and swallows the
  // second pair; its ',' and '=' both become "_", and one tag results.
  EXPECT_THAT(o.tags, ElementsAre(Tag{"controller", "users_action_show"}));

  o = DigestOf(
      "BEGIN; /* tx=1 */ UPDATE accounts SET balance = balance - 10 WHERE id = 1; UPDATE "
      "accounts SET balance = balance + 10 WHERE id = 2; COMMIT;",
      kCollect);
  EXPECT_EQ(o.digest,
            "begin; update accounts set balance=balance - ? where id=?; update accounts set "
            "balance=balance + ? where id=?; commit");
  EXPECT_EQ(o.comments, "/*  tx=1 */");

  // Text that is not SQL passes through in lower case, and without a dialect the double quotes
  // stay. The comment has no '=', so it would give no tag.
  o = DigestOf("db.orders.find({\"status\": \"A\"}) /* {\"app\":\"x\"} */", kCollect);
  EXPECT_EQ(o.digest, "db.orders.find({\"status\": \"a\"})");
  EXPECT_EQ(o.comments, "/*  {\"app\":\"x\"} */");
}

// Inputs that would exhaust the stack or the time budget of a naive pass.
TEST_F(PassTest, HostileNesting) {
  SetMaxDigestLen(65000);
  std::string deep;
  // Every level adds the 8 bytes of "(select " and one ")", so the text has 27,001 bytes and stays
  // below the budget.
  for (int i = 0; i < 3000; ++i) deep += "(select ";
  deep += "1";
  for (int i = 0; i < 3000; ++i) deep += ")";
  const Outcome o = DigestOf(deep);
  // The sizes agree because the single change is "1" to "?", one byte for one byte.
  EXPECT_EQ(o.digest.size(), deep.size());
  EXPECT_TRUE(o.digest.starts_with("(select (select "));
  EXPECT_TRUE(o.digest.ends_with(std::string("?").append(3000, ')')));

  // These groups hold no select, so bare parentheses are nested 30,000 deep; the 60,001 bytes must
  // come back unchanged.
  std::string parens(30000, '(');
  parens += "x";
  parens += std::string(30000, ')');
  EXPECT_EQ(DigestOf(parens).digest, parens);

  // No statement follows any of these, so the whole run counts as trailing and nothing is left.
  std::string semis(60000, ';');
  EXPECT_EQ(DigestOf(semis).digest, "");
}

TEST_F(PassTest, ConcurrentDigestsAgree) {
  // The setting is changed before the threads start; from then on they just read it.
  SetDenylistedTags({"secret"});
  const std::vector<std::string> texts = {
      "/* app=web secret=x */ SELECT * FROM t WHERE id IN (1,2,3) /* user=ann */",
      "insert into t values (1,'a'),(2,'b') /* batch=9 */; select 1 /* n=1 */",
      "update t set a = 1 where b = (select c from d /* sub=1 */)",
  };
  // The expected outcomes are computed on this thread first, so a later difference comes from
  // running in parallel.
  std::vector<Outcome> want;
  for (const std::string& t : texts) want.push_back(DigestOf(t, kCollect));
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so the counters need no lock; they are read after the
  // join.
  std::vector<int> mismatches(8, 0);
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while the thread is running; the captured
    // references outlive the threads, which are joined below.
    threads.emplace_back([&, i] {
      for (int n = 0; n < 500; ++n) {
        // Adding i starts neighbouring threads on different texts, so unlike statements are
        // digested at the same time.
        const size_t k = (n + i) % texts.size();
        const Outcome got = DigestOf(texts[k], kCollect);
        if (got.digest != want[k].digest || got.tags != want[k].tags ||
            got.comments != want[k].comments) {
          ++mismatches[i];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_THAT(mismatches, ::testing::Each(0));
  EXPECT_THAT(want[0].tags, ElementsAre(Tag{"app", "web"}, Tag{"user", "ann"}));
}

}  // namespace
}  // namespace tq::digest
