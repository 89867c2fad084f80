#include "query/bsonv/write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "query/bsonv/json.h"

namespace tq::bsonv {
namespace {

std::string Legacy(const Value& v) {
  std::string out;
  const kit::Status s = AppendLegacyJson(out, v);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
  return out;
}

TEST(Write, LegacyValueForms) {
  Document d;  // holds the texts of the values below
  d.AppendString("s", "a\"b\\<c>\n");
  d.AppendBinary("b0", 0, "\x01\x02\x03");
  d.AppendBinary("b2", 2, "\x01\x02\x03");
  d.AppendBinary("b4", 4, std::string(16, '\xab'));
  d.AppendBinary("b80", 0x80, "hi");
  d.AppendRegex("r", "^a\"b", "i");
  d.AppendDbPointer("p", "db.c", ObjectId{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xff}});
  d.AppendCode("code", "f()");
  d.AppendSymbol("sym", "x");
  struct Case {
    Value v;
    std::string want;
  };
  constexpr int64_t k53 = int64_t{1} << 53;
  const std::vector<Case> cases = {
      {Value::Int64(k53), R"({"$numberLong":9007199254740992})"},
      {Value::Int64(k53 + 1), R"({"$numberLong":"9007199254740993"})"},
      {Value::Int64(-5), R"({"$numberLong":-5})"},
      {Value::Int64(std::numeric_limits<int64_t>::min()),
       R"({"$numberLong":-9223372036854775808})"},
      {Value::Int64(std::numeric_limits<int64_t>::max()),
       R"({"$numberLong":"9223372036854775807"})"},
      {Value::Int32(-7), "-7"},
      {Value::Double(30.0), "30"},
      {Value::Double(-0.5), "-0.5"},
      {Value::Double(1e21), "1e+21"},
      {Value::Double(0.1), "0.1"},
      {Value::Bool(true), "true"},
      {Value::Null(), "null"},
      {Value::DateTime(1553000000000), R"({"$date":"2019-03-19T12:53:20Z"})"},
      {Value::DateTime(1553000000010), R"({"$date":"2019-03-19T12:53:20.01Z"})"},
      {Value::DateTime(1553000000100), R"({"$date":"2019-03-19T12:53:20.1Z"})"},
      {Value::DateTime(1553000000123), R"({"$date":"2019-03-19T12:53:20.123Z"})"},
      {Value::DateTime(0), R"({"$date":"1970-01-01T00:00:00Z"})"},
      {Value::DateTime(-1), R"({"$date":"1969-12-31T23:59:59.999Z"})"},
      {Value::DateTime(951782400000), R"({"$date":"2000-02-29T00:00:00Z"})"},
      {Value::DateTime(-62135596800000), R"({"$date":"0001-01-01T00:00:00Z"})"},
      {Value::DateTime(253402300799999), R"({"$date":"9999-12-31T23:59:59.999Z"})"},
      {Value::DateTime(std::numeric_limits<int64_t>::min()),
       R"({"$date":"-292275055-05-16T16:47:04.192Z"})"},
      {Value::DateTime(std::numeric_limits<int64_t>::max()),
       R"({"$date":"292278994-08-17T07:12:55.807Z"})"},
      {Value::ObjectId(
           ObjectId{{0x65, 0xf2, 0x0b, 0x83, 0x55, 0x38, 0xc5, 0x5a, 0xa0, 0x2d, 0x9e, 0x04}}),
       R"({"$oid":"65f20b835538c55aa02d9e04"})"},
      {Value::Timestamp(1553000000, 7), R"({"$timestamp":{"t":1553000000,"i":7}})"},
      {Value::MinKey(), R"({"$minKey":1})"},
      {Value::MaxKey(), R"({"$maxKey":1})"},
      {Value::Undefined(), R"({"$undefined":true})"},
      {Value::Decimal128({15, 0x303e000000000000}), R"({"$numberDecimal":"1.5"})"},
      {Value::Decimal128({1, 0x3046000000000000}), R"({"$numberDecimal":"1E+3"})"},
      {Value::Decimal128({0, 0xb03c000000000000}), R"({"$numberDecimal":"-0.00"})"},
      {Value::Decimal128({1, 0x3020000000000000}), R"({"$numberDecimal":"1E-16"})"},
      {Value::Decimal128({0, 0x7c00000000000000}), R"({"$numberDecimal":"NaN"})"},
      {Value::Decimal128({0, 0xf800000000000000}), R"({"$numberDecimal":"-Infinity"})"},
      {d[0].value, R"("a\"b\\\u003cc\u003e\n")"},
      {d[1].value, R"({"$binary":"AQID","$type":"0x0"})"},
      {d[2].value, R"({"$binary":"AQID","$type":"0x0"})"},
      {d[3].value, R"({"$binary":"q6urq6urq6urq6urq6urqw==","$type":"0x4"})"},
      {d[4].value, R"({"$binary":"aGk=","$type":"0x80"})"},
      {d[5].value, R"({"$regex":"^a\"b","$options":"i"})"},
      {d[6].value, R"({"$ref":"db.c","$id":{"$oid":"000102030405060708090aff"}})"},
      {d[7].value, R"x({"$code":"f()"})x"},
      {d[8].value, R"({"$symbol":"x"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Legacy(c.v), c.want);
}

TEST(Write, LegacyDocumentsAreArraysOfOneMemberObjects) {
  auto doc = FromJson(R"({"filter":{"age":{"$gt":30},"age":1},"arr":[{"a":1},5,[{"b":"x"}]],)"
                      R"("e":{},"l":[]})");
  ASSERT_TRUE(doc.ok());
  std::string out;
  for (const Element& e : *doc) {
    if (!out.empty()) out += ',';
    ASSERT_TRUE(AppendLegacyElement(out, e.key, e.value).ok());
  }
  EXPECT_EQ(out, R"({"filter":[{"age":[{"$gt":{"$numberLong":30}}]},{"age":{"$numberLong":1}}]},)"
                 R"({"arr":[[{"a":{"$numberLong":1}}],{"$numberLong":5},[[{"b":"x"}]]]},)"
                 R"({"e":[]},{"l":[]})");
}

TEST(Write, CompactJsonKeysAsGivenOrSorted) {
  Document d;
  d.AppendInt32("b", 1);
  Elements inner = d.AppendDocument("a");
  inner.AppendInt64("z", 1);
  inner.AppendString("y", "2");
  inner.AppendInt32("y", 3);
  d.AppendDouble("B", 2.0);
  d.Append("ts", Value::Timestamp(1, 2));
  EXPECT_EQ(DebugString(d),
            R"({"b":1,"a":{"z":1,"y":"2","y":3},"B":2,"ts":{"$timestamp":{"t":1,"i":2}}})");
  auto sorted = CompactJson(d, KeyOrder::kSorted);
  ASSERT_TRUE(sorted.ok());
  EXPECT_EQ(*sorted,
            R"({"B":2,"a":{"y":"2","y":3,"z":1},"b":1,"ts":{"$timestamp":{"t":1,"i":2}}})");
}

TEST(Write, ValuesWithoutJsonFormAreErrors) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    Document d;
    d.AppendArray("a").AppendDouble("", bad);
    auto compact = CompactJson(d);
    ASSERT_FALSE(compact.ok());
    EXPECT_EQ(compact.error().text().rfind("json: unsupported value: ", 0), 0u);
    std::string out;
    EXPECT_FALSE(AppendLegacyElement(out, "a", d[0].value).ok());
  }
  std::string out;
  EXPECT_FALSE(AppendLegacyJson(out, Value::Double(std::nan(""))).ok());

  Document deep;
  Elements at = deep;
  for (int i = 0; i < 199; ++i) at = at.AppendDocument("a");
  EXPECT_TRUE(CompactJson(deep).ok());
  at.AppendDocument("a");
  auto too_deep = CompactJson(deep);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().text(), "document nested deeper than 200 levels");
  EXPECT_EQ(DebugString(deep), "<document nested deeper than 200 levels>");
}

}  // namespace
}  // namespace tq::bsonv
