/*
 * Checks the relaxed-JSON reader from the outside: text goes through Read, and the outcome is
 * compared as a type, a rendering in legacy or compact JSON, a numeric value or an exact error
 * text. Most tests are tables of cases walked by one loop, so a new input form usually needs only
 * a new row. The tables for constructors and keyed forms go through ReadValue, which wraps a bare
 * value in a one-member document and folds read and write failures into the string it returns. The
 * rejection test reuses one output document across its cases, because emptying it on failure is
 * part of what it checks. The last two tests pass real log text through slowlog::CleanLogText
 * first, so they also depend on the cleanup's output staying readable.
 */
#include "query/slowlog/shell/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "query/bsonv/write.h"
#include "query/slowlog/cleanup.h"

namespace tq::shell {
namespace {

using bsonv::Type;

// Compares two texts without regard to letter case. The four-iterator form of std::equal also
// compares lengths, so "find" does not match "findAndModify".
bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// The legacy JSON of the value of `{ v: <value> }`, or the read error.
std::string ReadValue(const std::string& value, Type* type = nullptr) {
  // The wrapper puts five bytes before the value, so an offset in a returned error text counts
  // from the wrapper's brace: a fault in the value's first byte is reported at offset 5.
  kit::Result<bsonv::Document> doc = Read("{ v: " + value + " }");
  if (!doc.ok()) return "error: " + doc.error().text();
  EXPECT_EQ(doc->size(), 1u);
  EXPECT_EQ((*doc)[0].key, "v");
  // Written only after a successful read. On a read error the caller's variable keeps what it
  // held, so callers must set it to something recognisable beforehand.
  if (type != nullptr) *type = (*doc)[0].value.type();
  std::string out;
  // A value can read well and still have no legacy form. The separate "unwritable: " prefix keeps
  // that apart from a read error in a failing comparison.
  kit::Status st = bsonv::AppendLegacyJson(out, (*doc)[0].value);
  return st.ok() ? out : "unwritable: " + st.error().text();
}

TEST(Read, ConstructorForms) {
  struct Case {
    std::string value;
    Type type;
    // Empty when only the type is checked and the rendering is left open.
    std::string legacy;
  };
  // Shared by the first three rows, one of which gives the digits in upper case: an ObjectId is
  // compared as bytes and is written back in lower case.
  const std::string oid = R"({"$oid":"5e3cb65feac25df28767b019"})";
  // Some rows convert on the way in. "Timestamp 1375698319000|2" counts in milliseconds, so
  // 1375698319000 / 1000 gives t = 1375698319, while Timestamp(t, i) takes seconds directly.
  // ISODate with +0100 moves 11:21:08.613 back to 10:21:08.613Z. The bare digits E3B0C442 are the
  // four bytes e3 b0 c4 42, which are 47DEQg== in base64. DBRef yields a plain document of $ref,
  // $id and optionally $db, and the legacy writer shows a document as an array of one-member
  // objects.
  const std::vector<Case> cases = {
      {"ObjectId('5e3cb65feac25df28767b019')", Type::kObjectId, oid},
      {R"(ObjectId("5E3CB65FEAC25DF28767B019"))", Type::kObjectId, oid},
      {"new ObjectId('5e3cb65feac25df28767b019')", Type::kObjectId, oid},
      {"new Date(1397099970248)", Type::kDateTime, R"({"$date":"2014-04-10T03:19:30.248Z"})"},
      {"Date(-1000)", Type::kDateTime, R"({"$date":"1969-12-31T23:59:59Z"})"},
      {"new Date(5908578361554239489)", Type::kDateTime, ""},
      {R"(ISODate("2019-03-18T11:21:08.613+0100"))", Type::kDateTime,
       R"({"$date":"2019-03-18T10:21:08.613Z"})"},
      {R"(new Date('2019-03-18'))", Type::kDateTime, R"({"$date":"2019-03-18T00:00:00Z"})"},
      {"Timestamp(1581037467, 8)", Type::kTimestamp, R"({"$timestamp":{"t":1581037467,"i":8}})"},
      {"Timestamp(4294967295,4294967295)", Type::kTimestamp,
       R"({"$timestamp":{"t":4294967295,"i":4294967295}})"},
      {"Timestamp 1375698319000|2", Type::kTimestamp, R"({"$timestamp":{"t":1375698319,"i":2}})"},
      {"Timestamp 2000|1", Type::kTimestamp, R"({"$timestamp":{"t":2,"i":1}})"},
      {"NumberLong(5)", Type::kInt64, R"({"$numberLong":5})"},
      {R"(NumberLong("9223372036854775807"))", Type::kInt64,
       R"({"$numberLong":"9223372036854775807"})"},
      {"NumberLong(-9223372036854775808)", Type::kInt64, ""},
      {"NumberInt(-7)", Type::kInt32, "-7"},
      {R"(NumberDecimal("1.50"))", Type::kDecimal128, R"({"$numberDecimal":"1.50"})"},
      {R"(NumberDecimal("-0.00"))", Type::kDecimal128, R"({"$numberDecimal":"-0.00"})"},
      {R"(NumberDecimal("1E+3"))", Type::kDecimal128, R"({"$numberDecimal":"1E+3"})"},
      {R"(NumberDecimal("12345678901234567890123456789012.34"))", Type::kDecimal128,
       R"({"$numberDecimal":"12345678901234567890123456789012.34"})"},
      {"NumberDecimal(-12)", Type::kDecimal128, R"({"$numberDecimal":"-12"})"},
      {R"(NumberDecimal("NaN"))", Type::kDecimal128, R"({"$numberDecimal":"NaN"})"},
      {R"(NumberDecimal("-Infinity"))", Type::kDecimal128, R"({"$numberDecimal":"-Infinity"})"},
      {"BinData(0)", Type::kBinary, R"({"$binary":"","$type":"0x0"})"},
      {"BinData(0, E3B0C442)", Type::kBinary, R"({"$binary":"47DEQg==","$type":"0x0"})"},
      {R"(BinData(4, "AQID"))", Type::kBinary, R"({"$binary":"AQID","$type":"0x4"})"},
      {"BinData(128, 'AQID')", Type::kBinary, R"({"$binary":"AQID","$type":"0x80"})"},
      {R"(UUID("edbf6089-da9b-4dfd-8af0-a55a0e525d27"))", Type::kBinary,
       R"({"$binary":"7b9gidqbTf2K8KVaDlJdJw==","$type":"0x4"})"},
      {R"(DBRef("users", ObjectId('5e3cb65feac25df28767b019')))", Type::kDocument,
       R"([{"$ref":"users"},{"$id":{"$oid":"5e3cb65feac25df28767b019"}}])"},
      {R"(DBRef('users', 5, "shop"))", Type::kDocument,
       R"([{"$ref":"users"},{"$id":{"$numberLong":5}},{"$db":"shop"}])"},
      {R"(/^ab\/c.*/i)", Type::kRegex, R"({"$regex":"^ab\\/c.*","$options":"i"})"},
      {"//", Type::kRegex, R"({"$regex":"","$options":""})"},
      {"MinKey", Type::kMinKey, R"({"$minKey":1})"},
      {"MaxKey", Type::kMaxKey, R"({"$maxKey":1})"},
      {"undefined", Type::kUndefined, R"({"$undefined":true})"},
      {"null", Type::kNull, "null"},
      {"true", Type::kBool, "true"},
      {"false", Type::kBool, "false"},
  };
  for (const Case& c : cases) {
    // Starts as kNull so that a failed read, which leaves it alone, fails the type check in each
    // row but the one for null; there the comparison with the legacy text catches it.
    Type type = Type::kNull;
    const std::string got = ReadValue(c.value, &type);
    // The rendering is printed along with the type because after a failed read it holds the error
    // text.
    EXPECT_EQ(type, c.type) << c.value << " read as " << got;
    if (!c.legacy.empty()) {
      EXPECT_EQ(got, c.legacy) << c.value;
    }
  }
}

// A date reads to its milliseconds exactly as far as a BSON date (64 bits) reaches. The zone
// offset is not range-checked, so a text may name an instant far beyond that: an error for the
// constructors, and a keyed {$date: ...} stays a document.
TEST(Read, DatesReachAsFarAsBsonDates) {
  struct Case {
    std::string date;
    std::optional<int64_t> ms;  // none: out of range
  };
  // The limits work out as follows. 153722867280912 minutes are 9223372036854720 seconds, and a
  // negative zone offset is added to reach UTC. With 55.807 seconds on the clock that makes
  // 9223372036854775.807 seconds, which is INT64_MAX in milliseconds. On the other side
  // 23:59:04.192 is 55.808 seconds before 1970, which lands on INT64_MIN. In the two rows for the
  // year 5836 the offset is about 4.6e17 seconds: that still fits in 64 bits, but the same span in
  // milliseconds does not.
  const std::vector<Case> cases = {
      {"2019-03-18T11:21:08.613+0100", 1552904468613},
      {"1969-12-31T23:59:59.5Z", -500},
      {"1970-01-01T00:00:55.807-00:153722867280912", INT64_MAX},
      {"1970-01-01T00:00:55.808-00:153722867280912", std::nullopt},  // one millisecond more
      {"1970-01-01T00:00:00-00:153722867280913", std::nullopt},
      {"1969-12-31T23:59:04.192+00:153722867280912", INT64_MIN},
      {"1969-12-31T23:59:04.191+00:153722867280912", std::nullopt},
      {"5836-03-18T11:06+61:7666666666666666", std::nullopt},
      {"5836-03-18T11:06-61:7666666666666666", std::nullopt},
  };
  for (const Case& c : cases) {
    // Both constructor names, both quote styles, and both with and without "new" go through the
    // same date text.
    for (const std::string& form : {"Date('" + c.date + "')", "new ISODate(\"" + c.date + "\")"}) {
      kit::Result<bsonv::Document> doc = Read("{ v: " + form + " }");
      if (!c.ms) {
        ASSERT_FALSE(doc.ok()) << form;
        // Only the start of the message is compared, since the argument begins at a different
        // offset in each form: 10 after "Date(" and 17 after "new ISODate(".
        EXPECT_THAT(doc.error().text(), ::testing::StartsWith("date out of range at offset "));
        continue;
      }
      ASSERT_TRUE(doc.ok()) << form << ": " << doc.error().text();
      ASSERT_EQ((*doc)[0].value.type(), Type::kDateTime) << form;
      EXPECT_EQ((*doc)[0].value.AsDateTime(), *c.ms) << form;
    }
    // The keyed form must succeed for each row, even where the constructors fail; only the
    // resulting type tells whether the date was in range.
    kit::Result<bsonv::Document> keyed = Read("{ v: { $date: '" + c.date + "' } }");
    ASSERT_TRUE(keyed.ok()) << c.date << ": " << keyed.error().text();
    EXPECT_EQ((*keyed)[0].value.type(), c.ms ? Type::kDateTime : Type::kDocument) << c.date;
  }
}

TEST(Read, Numbers) {
  struct Case {
    std::string text;
    Type type;
    // An int64 is converted to double before the comparison, which rounds 9223372036854775807 up
    // to 2^63. The value alone therefore cannot tell that row from the next one; the type column
    // does.
    double value;  // as a double
  };
  // The switch from int64 to double lies between 9223372036854775807 and 9223372036854775808. A
  // fraction or an exponent makes a double even when the value is whole, as in 1.0 and 1e+20.
  const std::vector<Case> cases = {
      {"1", Type::kInt64, 1},
      {"-42", Type::kInt64, -42},
      {"9223372036854775807", Type::kInt64, 9223372036854775807.0},
      {"9223372036854775808", Type::kDouble, 9223372036854775808.0},
      {"99999999999999999999", Type::kDouble, 1e20},
      {"1.0", Type::kDouble, 1},
      {"-0.0", Type::kDouble, -0.0},
      {"1e+20", Type::kDouble, 1e20},
      {"2.5E-3", Type::kDouble, 0.0025},
      {".5", Type::kDouble, 0.5},
      {"+3", Type::kInt64, 3},
      {"inf", Type::kDouble, INFINITY},
      {"-inf", Type::kDouble, -INFINITY},
      {"Infinity", Type::kDouble, INFINITY},
      {"-Infinity", Type::kDouble, -INFINITY},
      {"nan", Type::kDouble, NAN},
      {"NaN", Type::kDouble, NAN},
  };
  for (const Case& c : cases) {
    kit::Result<bsonv::Document> doc = Read("{ v: " + c.text + " }");
    ASSERT_TRUE(doc.ok()) << c.text << ": " << doc.error().text();
    const bsonv::Value& v = (*doc)[0].value;
    ASSERT_EQ(v.type(), c.type) << c.text;
    const double got = v.Is(Type::kInt64) ? static_cast<double>(v.AsInt64()) : v.AsDouble();
    // NaN is unequal to itself, so it needs its own test instead of EXPECT_EQ.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(got)) << c.text;
    } else {
      EXPECT_EQ(got, c.value) << c.text;
      // -0.0 and 0.0 compare equal, so a lost minus sign would show only here.
      EXPECT_EQ(std::signbit(got), std::signbit(c.value)) << c.text;
    }
  }
}

TEST(Read, KeyedExtendedJson) {
  struct Case {
    std::string value;
    std::string legacy;
  };
  // Rows that differ only in layout must give the same value: $binary and $type may come in either
  // order, and a date may be a number, a text or a nested $numberLong. The $type text is hex, so
  // "00" is written back as 0x0. The $numberInt row renders as a bare 7, whereas an int64 would
  // render inside $numberLong. The last row shows that the conversion also applies to items of an
  // array.
  const std::vector<Case> typed = {
      {R"({ $oid: "5e3cb65feac25df28767b019" })", R"({"$oid":"5e3cb65feac25df28767b019"})"},
      {R"({"$date": 1553000000010})", R"({"$date":"2019-03-19T12:53:20.01Z"})"},
      {R"({ $date: "2019-03-19T12:53:20.01Z" })", R"({"$date":"2019-03-19T12:53:20.01Z"})"},
      {R"({ $date: { $numberLong: "1553000000010" } })", R"({"$date":"2019-03-19T12:53:20.01Z"})"},
      {R"({ $numberLong: "5" })", R"({"$numberLong":5})"},
      {R"({ $numberInt: "7" })", "7"},
      {R"({ $numberDecimal: "2.50" })", R"({"$numberDecimal":"2.50"})"},
      {R"({ $binary: "AQID", $type: "00" })", R"({"$binary":"AQID","$type":"0x0"})"},
      {R"({ $type: "4", $binary: "AQID" })", R"({"$binary":"AQID","$type":"0x4"})"},
      {R"({ $binary: { base64: "AQID", subType: "04" } })", R"({"$binary":"AQID","$type":"0x4"})"},
      {R"({ $timestamp: { t: 1, i: 2 } })", R"({"$timestamp":{"t":1,"i":2}})"},
      {R"({ $minKey: 1 })", R"({"$minKey":1})"},
      {R"({ $maxKey: 1 })", R"({"$maxKey":1})"},
      {R"({ $undefined: true })", R"({"$undefined":true})"},
      {R"([ { $oid: "5e3cb65feac25df28767b019" } ])", R"([{"$oid":"5e3cb65feac25df28767b019"}])"},
  };
  for (const Case& c : typed) EXPECT_EQ(ReadValue(c.value), c.legacy) << c.value;

  // Documents that are not one of the forms stay documents, as written.
  const std::vector<Case> kept = {
      {R"({ $regex: "^a", $options: "i" })", R"([{"$regex":"^a"},{"$options":"i"}])"},
      {R"({ $oid: "xyz" })", R"([{"$oid":"xyz"}])"},
      {R"({ $oid: "5e3cb65feac25df28767b019", x: 1 })",
       R"([{"$oid":"5e3cb65feac25df28767b019"},{"x":{"$numberLong":1}}])"},
      {R"({ $type: "string" })", R"([{"$type":"string"}])"},
      {R"({ $binary: "!!", $type: "00" })", R"([{"$binary":"!!"},{"$type":"00"}])"},
      {R"({ $numberLong: "1.5" })", R"([{"$numberLong":"1.5"}])"},
      {R"({ $minKey: 2 })", R"([{"$minKey":{"$numberLong":2}}])"},
  };
  // The brackets carry the check. The legacy writer shows a document as an array of one-member
  // objects, so [{"$oid":"xyz"}] means the document was kept, while a converted value would appear
  // without the outer array.
  for (const Case& c : kept) EXPECT_EQ(ReadValue(c.value), c.legacy) << c.value;
}

TEST(Read, KeysTextsAndLayout) {
  kit::Result<bsonv::Document> doc = Read(
      "\n { find: \"users\", 'filter' : { \"a.b\": 'x', $or: [ { 0: 1 }, {} ], x-y: [] },\t"
      "name: \"O'Brien\", it: 'it\\'s', esc: \"q\\\"\\\\\\/\\n\\u00e9\\ud83d\\ude00\\ud800\", "
      "a: 1, a: 2 } \r\n");
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  kit::Result<std::string> json = bsonv::CompactJson(*doc);
  ASSERT_TRUE(json.ok()) << json.error().text();
  // Compared as a whole string so that member order, the duplicate key and each escape are checked
  // at once. Number-like keys come out quoted, since a key is text.
  EXPECT_EQ(*json,
            "{\"find\":\"users\",\"filter\":{\"a.b\":\"x\",\"$or\":[{\"0\":1},{}],\"x-y\":[]},"
            "\"name\":\"O'Brien\",\"it\":\"it's\",\"esc\":\"q\\\"\\\\/\\n\xC3\xA9\xF0\x9F\x98\x80"
            "\xEF\xBF\xBD\",\"a\":1,\"a\":2}");

  // The server's stand-in for a command too large to log reads as an empty document.
  kit::Result<bsonv::Document> elided = Read("{...}");
  ASSERT_TRUE(elided.ok()) << elided.error().text();
  EXPECT_TRUE(elided->empty());
  kit::Result<bsonv::Document> inner = Read("{ a: [ ... ], b: { ... } }");
  ASSERT_TRUE(inner.ok()) << inner.error().text();
  // The placeholder follows the bracket around it: inside [] it gives an empty array, inside {} an
  // empty document.
  EXPECT_EQ(*bsonv::CompactJson(*inner), R"({"a":[],"b":{}})");

  // Bytes that are not UTF-8 read as U+FFFD.
  kit::Result<bsonv::Document> bad = Read("{ k\xFF: \"v\xC3\" }");
  ASSERT_TRUE(bad.ok()) << bad.error().text();
  EXPECT_EQ((*bad)[0].key, "k\xEF\xBF\xBD");
  // The byte C3 would start a two-byte character, but the closing quote follows it. Only the bad
  // byte is replaced, and the quote still ends the text.
  EXPECT_EQ((*bad)[0].value.AsString(), "v\xEF\xBF\xBD");
}

TEST(Read, HostileTextsAreErrors) {
  struct Case {
    std::string text;
    std::string error;  // empty: any error
  };
  // Offsets count bytes from 0 and are part of the contract tested here. Where they point depends
  // on the error: a number out of range is reported at its first byte, an exponent without digits
  // where the digit was due (7 in "{ a: 1e }"), and a bad constructor argument at the start of
  // that argument. In "{ a: 1, ... }" the dots are valid key bytes and read as a key, so the
  // complaint is about the missing ':' at offset 12. The vector is not const because the nesting
  // cases are added below.
  std::vector<Case> cases = {
      {"", "unexpected end of text, expected '{' at offset 0"},
      {"[1]", "expected '{' at offset 0"},
      {"{ a: 1", "unexpected end of text, expected ',' or '}' at offset 6"},
      {"{ a: \"abc }", "unterminated text at offset 5"},
      {"{ 'a: 1 }", "unterminated text at offset 2"},
      {"{ a: /abc }", "unterminated regular expression at offset 5"},
      {"{ a: 1 } x", "text after the document at offset 9"},
      {"{ a: 1 }{}", "text after the document at offset 8"},
      {"{ a 1 }", "expected ':' after a key at offset 4"},
      {"{ : 1 }", "expected a key at offset 2"},
      {"{ a: 1,, }", "expected a key at offset 7"},
      {"{ a: 1, }", "expected a key at offset 8"},
      {"{ a: 1, ... }", "expected ':' after a key at offset 12"},
      {"{ .. }", "expected ':' after a key at offset 5"},
      {"{ a: }", "unexpected character at offset 5"},
      {"{ a: [1 2] }", "expected ',' or ']' at offset 8"},
      {"{ a: 12abc }", "expected ',' or '}' at offset 7"},
      {"{ a: - }", "malformed number at offset 5"},
      {"{ a: 1e }", "malformed number at offset 7"},
      {"{ a: -foo }", "malformed number at offset 5"},
      {"{ a: 1e999 }", "number out of range at offset 5"},
      {"{ a: -1e99999999999999999999 }", "number out of range at offset 5"},
      {"{ a: " + std::string(400, '9') + " }", "number out of range at offset 5"},
      {"{ a: NumberLong(99999999999999999999) }",
       "NumberLong out of range or not an integer at offset 16"},
      {"{ a: NumberLong(1.5) }", "NumberLong out of range or not an integer at offset 16"},
      {"{ a: NumberInt(2147483648) }", "NumberInt out of range or not an integer at offset 15"},
      {"{ a: Timestamp(4294967296, 1) }", "timestamp out of range or not an integer at offset 15"},
      {"{ a: Timestamp 99999999999999999999|1 }", "timestamp out of range at offset 15"},
      {"{ a: Timestamp }", "expected '(' or milliseconds and '|' after Timestamp at offset 15"},
      {"{ a: ObjectId('abc') }", "ObjectId needs 24 hex digits at offset 14"},
      {"{ a: ObjectId(5) }", "expected a quoted text at offset 14"},
      {"{ a: ObjectId('5e3cb65feac25df28767b019' }", "expected ')' at offset 41"},
      {"{ a: Foo(1) }", "unknown word Foo at offset 5"},
      {"{ a: new 5 }", "expected a constructor after new at offset 5"},
      {"{ a: BinData(0, XYZ) }", "malformed hex digits in BinData at offset 16"},
      {"{ a: BinData(0, ABC) }", "malformed hex digits in BinData at offset 16"},
      {"{ a: BinData(0, '!!') }", "malformed base64 in BinData at offset 16"},
      {"{ a: BinData(256) }", "binary subtype out of range or not an integer at offset 13"},
      {"{ a: UUID('1234') }", "UUID needs 32 hex digits at offset 10"},
      {"{ a: ISODate('yesterday') }", "malformed date at offset 13"},
      {"{ a: NumberDecimal('1e9999') }", "NumberDecimal out of range or malformed at offset 19"},
      {"{ a: NumberDecimal('123456789012345678901234567890123456') }",
       "NumberDecimal out of range or malformed at offset 19"},
      // Trailing zeros beyond 34 digits move into an exponent already at its end.
      {"{ a: NumberDecimal('1" + std::string(40, '0') + "E9223372036854775807') }",
       "NumberDecimal out of range or malformed at offset 19"},
      {"{ a: DBRef('c') }", "expected ',' at offset 14"},
      {"{ a: Date() }", ""},
      {"{ a: \"\\", ""},
      {"{ a: 'x\\u12", ""},
  };
  // Nesting: 200 levels read, 201 do not; a long run of openers ends at the limit, not in a
  // stack overflow, whether the text closes or not.
  const auto nested = [](int levels, bool arrays) {
    // The outer document is level 1, so a text of n levels needs n - 1 further openers.
    const int inner = levels - 1;
    std::string s = arrays ? "{a: " : "{";
    for (int i = 0; i < inner; ++i) s += arrays ? "[" : "a: {";
    s += std::string(inner, arrays ? ']' : '}');
    return s + "}";
  };
  // These two pin the limit from below, for documents and for arrays. Together with the 201-level
  // cases they fix it at exactly 200, so a change of bsonv::kMaxDepth must be followed here.
  ASSERT_TRUE(Read(nested(200, false)).ok());
  ASSERT_TRUE(Read(nested(200, true)).ok());
  // The offset is that of the opener of level 201. Each inner document adds the four bytes "a: {",
  // so the 200th inner brace stands at 4 * 200 = 800.
  cases.push_back({nested(201, false), "document nested deeper than 200 levels at offset 800"});
  // The prefix "{a: " takes offsets 0 to 3 and each bracket one byte, so the 200th bracket stands
  // at 4 + 199 = 203.
  cases.push_back({nested(201, true), "document nested deeper than 200 levels at offset 203"});
  cases.push_back({"{ a: " + std::string(1000000, '['), ""});
  std::string unterminated = "{";
  for (int i = 0; i < 100000; ++i) unterminated += "a:{";
  cases.push_back({unterminated, ""});
  // The id of a DBRef is itself a value, so constructors can nest with no bracket or brace between
  // them. This chain makes sure that such a path also ends in an error.
  std::string refs = "{ a: ";
  for (int i = 0; i < 1000; ++i) refs += "DBRef('c', ";
  cases.push_back({refs, ""});

  bsonv::Document doc;
  for (const Case& c : cases) {
    // A document filled by an earlier read is emptied by a failing one.
    ASSERT_TRUE(Read("{ left: 'over' }", doc).ok());
    kit::Status st = Read(c.text, doc);
    // Messages show at most 80 bytes of the text, since some of the cases run to hundreds of
    // thousands of bytes or more.
    ASSERT_FALSE(st.ok()) << c.text.substr(0, 80);
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().text(), c.error) << c.text.substr(0, 80);
    }
    // Must hold however late the error comes. In "{ a: 1 } x" a complete document has been read
    // before the trailing text is found, and it may not be left behind.
    EXPECT_TRUE(doc.empty()) << c.text.substr(0, 80);
  }
}

// Every command text in the slow-operation lines of the 3.x and 4.x logs under tests/fixtures,
// cut out as the text-form parser cuts it (after "command: " and the command name, up to the
// earliest terminator) and cleaned, reads; its first key is the command name.
TEST(Read, EveryCommandTextOfRealLogs) {
  // Each terminator begins with the brace that closes the command and goes on with a field name
  // that may follow it in the log line. Matching both keeps the closing braces of nested documents
  // from ending the cut too early.
  const std::vector<std::string_view> terminators = {
      "} originatingCommand:", "} keysExamined:", "} numYields:",
      "} ninserted:",          "} planSummary:",  "} ntoreturn:"};
  const std::filesystem::path dir =
      std::filesystem::path(TQ_SOURCE_DIR) / "tests/fixtures/mongo/logs/text/mtools";
  int read = 0, files = 0;
  bsonv::Document doc;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    std::ifstream in(entry.path());
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] < '0' || line[0] > '9') continue;  // ctime-stamped lines
      const size_t at = line.find(" command: ");
      if (at == std::string::npos) continue;
      // 10 is the length of " command: ". The payload and the verb are views into the line, so
      // they hold only until the next getline.
      std::string_view payload = std::string_view(line).substr(at + 10);
      std::string_view verb;
      if (!payload.starts_with("{")) {  // "find { ... }"; an update's payload starts at '{'
        const size_t blank = payload.find(' ');
        ASSERT_NE(blank, std::string_view::npos) << line;
        verb = payload.substr(0, blank);
        payload.remove_prefix(blank + 1);
      }
      size_t end = std::string_view::npos;
      for (std::string_view t : terminators) {
        const size_t i = payload.find(t);
        // The smallest position over the whole list wins, whatever the order of the terminators,
        // because one line can contain several of them.
        if (i != std::string_view::npos && i >= 1 && i < end) end = i;
      }
      ASSERT_NE(end, std::string_view::npos) << name << ": " << line;
      // The terminator's first byte is the command's own closing brace, so the cut includes the
      // byte at end and drops the field name after it.
      const std::string text = slowlog::CleanLogText(payload.substr(0, end + 1));
      kit::Status st = Read(text, doc);
      ASSERT_TRUE(st.ok()) << name << ": " << st.error().text() << "\n" << text;
      // An elided command reads as an empty document and so has no first key to compare. Payloads
      // that start at '{' have no verb and are checked only for being readable.
      if (!verb.empty() && text != "{...}") {
        ASSERT_FALSE(doc.empty()) << text;
        EXPECT_TRUE(EqualFold(doc[0].key, verb)) << doc[0].key << " in " << text;
      }
      ++read;
      any = true;
    }
    files += any ? 1 : 0;
  }
  // Without these floors the test would pass if no line matched the filters above and nothing was
  // read at all.
  EXPECT_GE(files, 8);
  EXPECT_GT(read, 1000);
}

// One real 4.0 update command in full: the cleanup's placeholders and the nested documents come
// out with their types.
TEST(Read, RealUpdateCommand) {
  const std::string line =
      R"({ q: { _id: { id: UUID("edbf6089-da9b-4dfd-8af0-a55a0e525d27"), uid: BinData(0, )"
      R"(E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855) } }, u: { )"
      R"($currentDate: { lastUse: true } }, multi: false, upsert: true })";
  // The same command is read both ways, which shows what the cleanup changes and that the reader
  // copes with the server's own notation too.
  for (const bool clean : {true, false}) {
    kit::Result<bsonv::Document> doc = Read(clean ? slowlog::CleanLogText(line) : line);
    ASSERT_TRUE(doc.ok()) << doc.error().text();
    kit::Result<std::string> json = bsonv::CompactJson(*doc);
    ASSERT_TRUE(json.ok());
    // After the cleanup the UUID has become the number 0 and BinData has lost its digits, which
    // leaves an empty binary of subtype 0. Read raw, the UUID is a binary of subtype 4, and the 64
    // bare hex digits become 32 bytes, or 44 characters of base64.
    EXPECT_EQ(*json,
              clean ? R"({"q":{"_id":{"id":0,"uid":{"$binary":"","$type":"0x0"}}},)"
                      R"("u":{"$currentDate":{"lastUse":true}},"multi":false,"upsert":true})"
                    : R"({"q":{"_id":{"id":{"$binary":"7b9gidqbTf2K8KVaDlJdJw==","$type":"0x4"},)"
                      R"("uid":{"$binary":"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=",)"
                      R"("$type":"0x0"}}},"u":{"$currentDate":{"lastUse":true}},"multi":false,)"
                      R"("upsert":true})");
  }
}

}  // namespace
}  // namespace tq::shell
