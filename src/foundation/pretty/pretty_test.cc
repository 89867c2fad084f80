/*
 * Compares the text made from structs, containers, `Value` trees and JSON and BSON documents with
 * expected strings. The sample structs name themselves through `kPrettyType` and hand their fields
 * to a `Fields` object in `PrettyFields`, while documents first pass through `DescribeJson` or
 * `DescribeBson`. The bool given to `PrettyPrint` picks one line (false) or several (true);
 * `PrettyPrintRaw` gives several lines and shows fields where a text form exists. Most checks are
 * exact, so a change of spacing, escaping or type name fails here.
 */
#include "foundation/pretty/pretty.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/pretty/bson.h"
#include "foundation/pretty/json.h"

namespace tq::pretty {
namespace {

struct T {
  static constexpr std::string_view kPrettyType = "pkg.T";
  int A = 1;
  std::string B = "x";
  void PrettyFields(Fields& f) const { f.Public("A", A).Public("B", B); }
};

struct U {
  static constexpr std::string_view kPrettyType = "pkg.U";
  int64_t X = 1;
  void PrettyFields(Fields& f) const { f.Public("X", X); }
};

struct Nested {
  static constexpr std::string_view kPrettyType = "pkg.Nested";
  int A = 1;
  U C;
  std::vector<std::string> L = {"a", "b"};
  void PrettyFields(Fields& f) const { f.Public("A", A).Public("C", C).Public("L", L); }
};

struct WithText {
  static constexpr std::string_view kPrettyType = "pkg.S";
  std::string shown = "a\nb";
  void PrettyFields(Fields& f) const { f.Private("shown", shown); }
  // `PrettyPrint` puts this text in place of the fields; `PrettyPrintRaw` ignores it and prints
  // `shown`.
  std::string String() const { return shown; }
};

struct Mixed {
  static constexpr std::string_view kPrettyType = "pkg.Mixed";
  Value Any;             // an absent interface value
  U* Ref = nullptr;      // an absent reference
  uint32_t Count = 42;   // unsigned: hexadecimal
  int Signed = 42;       // signed: decimal
  uint64_t hidden = 42;  // private unsigned
  U inner;               // private record
  std::map<std::string, int> table = {{"k", 1}};
  std::vector<std::string> items = {"p", "q"};
  void PrettyFields(Fields& f) const {
    f.Public("Any", Any).Public("Ref", Ref).Public("Count", Count).Public("Signed", Signed);
    // Private fields print tighter than public ones: `inner` gives pkg.U{X:1} and `table` gives
    // {"k":1}, with no blank after the inner colons, though the field's own name keeps its blank.
    f.Private("hidden", hidden).Private("inner", inner).Private("table", table);
    f.Private("items", items);
  }
};

// Takes `kv` by value so that each value can be moved into its entry. The type name "interface {}"
// given here prints as interface{}, without the blank.
Value AnyMap(std::vector<std::pair<std::string, Value>> kv) {
  std::vector<Entry> entries;
  for (auto& [k, v] : kv) {
    entries.push_back(Entry{std::make_shared<const Value>(Value::String(k)),
                            std::make_shared<const Value>(std::move(v))});
  }
  return Value::Map("string", "interface {}", std::move(entries));
}

TEST(PrettyTest, ExamplesOnOneLine) {
  const T t;
  EXPECT_EQ(PrettyPrint(t, false), "pkg.T{A: 1, B: \"x\"}");
  EXPECT_EQ(PrettyPrint(&t, false), "&pkg.T{A: 1, B: \"x\"}");
  EXPECT_EQ(PrettyPrint(AnyMap({{"b", Value::String("x")}, {"a", Value::Int(1)}}), false),
            "map[string]interface{}{\"a\": 1, \"b\": \"x\"}");
  EXPECT_EQ(PrettyPrint(Value::NilList("string"), false), "[]string(nil)");
  EXPECT_EQ(PrettyPrint(std::map<std::string, int>{}, false), "map[string]int{}");
  EXPECT_EQ(PrettyPrint(std::vector<int>{}, false), "[]int{}");
  // A list of lists loses its element type and prints as []interface{}; the inner list keeps
  // []int.
  EXPECT_EQ(PrettyPrint(std::vector<std::vector<int>>{{1, 2}}, false),
            "[]interface{}{[]int{1, 2}}");
}

TEST(PrettyTest, ExamplesOnSeveralLines) {
  EXPECT_EQ(PrettyPrint(T(), true), "pkg.T{\n  A: 1,\n  B: \"x\"}");
  // Each level indents by two more blanks, and closing braces stay on the line of the last
  // element, so the list and the record around it end together as }}.
  EXPECT_EQ(PrettyPrint(Nested(), true),
            "pkg.Nested{\n"
            "  A: 1,\n"
            "  C: pkg.U{\n"
            "    X: 1},\n"
            "  L: []string{\n"
            "    \"a\",\n"
            "    \"b\"}}");
  // The prefix of two blanks is added to the usual indent of two, which puts the fields at four.
  EXPECT_EQ(prettyPrint(true, true, "  ", Describe(T())), "pkg.T{\n    A: 1,\n    B: \"x\"}");
  EXPECT_EQ(PrettyPrint(std::map<std::string, int>{}, true), "map[string]int{\n  }");
}

TEST(PrettyTest, TextFormsAreQuotedWithNewlinesFoldedOnOneLine) {
  EXPECT_EQ(PrettyPrint(WithText(), false), "pkg.S{\"a b\"}");
  EXPECT_EQ(PrettyPrint(WithText(), true), "pkg.S{\n  \"a\\nb\"}");
  EXPECT_EQ(PrettyPrintRaw(WithText()), "pkg.S{\n  shown: \"a\\nb\"}");
}

TEST(PrettyTest, AbsentValuesNumbersAndPrivateFields) {
  // The unsigned 42 is 2 * 16 + 10, hence 0x2a. A null `Ref` prints as a bare nil inside the
  // record, while `Literal` of a nil reference below spells out its type.
  EXPECT_EQ(PrettyPrint(Mixed(), false),
            "pkg.Mixed{Any: <nil>, Ref: nil, Count: 0x2a, Signed: 42, hidden: 0x2a, "
            "inner: pkg.U{X:1}, table: map[string]int{\"k\":1}, items: []string{\"p\", \"q\"}}");
  EXPECT_EQ(Literal(Value::NilMap("string", "int")), "map[string]int(nil)");
  EXPECT_EQ(Literal(Value::NilReference("pkg.U")), "(*pkg.U)(nil)");
  EXPECT_EQ(Literal(Value::Array("int", {Value::Int(1), Value::Int(2)})), "[2]int{1, 2}");
  // This fixed-length array stays on one line although several were asked for, unlike the list in
  // `Nested`.
  EXPECT_EQ(PrettyPrint(Value::Array("int", {Value::Int(1)}), true), "[1]int{1}");
  EXPECT_EQ(PrettyPrint(std::vector<double>{1e6, 0.5, 1e-5}, false),
            "[]float64{1e+06, 0.5, 1e-05}");
  EXPECT_EQ(PrettyPrint(std::string("q\"\\\x01"), false), "\"q\\\"\\\\\\x01\"");
}

TEST(PrettyTest, MapKeysSortByTheirText) {
  EXPECT_EQ(
      PrettyPrint(std::map<std::string, int>{{"9", 9}, {"10", 10}, {"b", 2}, {"a", 1}}, false),
      "map[string]int{\"10\": 10, \"9\": 9, \"a\": 1, \"b\": 2}");
  // Both int keys have the same text, so sorting cannot tell them apart; the entries keep the
  // order of the std::map, 1 (false) before 2 (true).
  EXPECT_EQ(PrettyPrint(std::map<int, bool>{{2, true}, {1, false}}, false),
            "map[int]bool{\"<int Value>\": false, \"<int Value>\": true}");
  EXPECT_EQ(PrettyPrint(std::map<std::string, U>{{"k", U()}}, false),
            "map[string]pkg.U{\"k\": pkg.U{X: 1}}");
  EXPECT_EQ(PrettyPrint(std::map<std::string, std::vector<int>>{{"k", {1}}}, false),
            "map[string]interface{}{\"k\": []int{1}}");
}

TEST(PrettyTest, JsonDocuments) {
  const auto j = nlohmann::json::parse(
      R"({"b": [1, "x", null, true], "a": {"z": 1.5, "big": 18446744073709551615}})");
  EXPECT_EQ(PrettyPrint(DescribeJson(j), false),
            "map[string]interface{}{\"a\": map[string]interface{}{\"big\": 0xffffffffffffffff, "
            "\"z\": 1.5}, \"b\": []interface{}{1, \"x\", <nil>, true}}");
  EXPECT_EQ(PrettyPrintRaw(DescribeJson(nlohmann::json::parse(R"({"k": [[]]})"))),
            "map[string]interface{}{\n"
            "  \"k\": []interface{}{\n"
            "    []interface{}{\n"
            "      }}}");
}

TEST(PrettyTest, BsonDocuments) {
  bson_t* doc = BCON_NEW("s", BCON_UTF8("two\nlines"), "n", BCON_INT32(7), "l", BCON_INT64(-8), "d",
                         BCON_DOUBLE(2.5), "z", BCON_NULL, "t", BCON_DATE_TIME(1704164645123),
                         "sub", "{", "ok", BCON_BOOL(true), "arr", "[", BCON_INT32(1),
                         BCON_UTF8("x"), "]", "}", "ts", BCON_TIMESTAMP(5, 1));
  // Keys come out sorted, not in document order. The newline in `s` stays an escaped \n even on
  // one line, unlike the one in the text form of `WithText`, which folds to a blank. 1704164645123
  // ms is 2024-01-02 03:04:05.123 UTC.
  EXPECT_EQ(PrettyPrint(DescribeBson(doc), false),
            "map[string]interface{}{\"d\": 2.5, \"l\": -8, \"n\": 7, "
            "\"s\": \"two\\nlines\", \"sub\": map[string]interface{}{\"arr\": "
            "[]interface{}{1, \"x\"}, \"ok\": true}, "
            "\"t\": time.Time{\"2024-01-02 03:04:05.123 +0000 UTC\"}, "
            "\"ts\": { \"$timestamp\" : { \"t\" : 5, \"i\" : 1 } }, \"z\": <nil>}");
  EXPECT_THAT(PrettyPrintRaw(DescribeBson(doc)),
              ::testing::HasSubstr("\n  \"t\": time.Time{\n    ms: 1704164645123},\n"));
  bson_destroy(doc);
}

TEST(PrettyTest, DeeplyNestedDocumentsAreCut) {
  // 300 levels of {"a": {"a": ...}} built inside out.
  bson_t* doc = bson_new();
  for (int i = 0; i < 300; ++i) {
    bson_t* outer = bson_new();
    // Appending copies `doc` into `outer`, so the inner document can be destroyed right away and
    // only the outermost one is left to free after the loop.
    BSON_APPEND_DOCUMENT(outer, "a", doc);
    bson_destroy(doc);
    doc = outer;
  }
  const std::string out = PrettyPrint(DescribeBson(doc), false);
  EXPECT_THAT(out, ::testing::HasSubstr("{...}"));
  EXPECT_LT(out.size(), 300u * 40);
  bson_destroy(doc);

  nlohmann::json j = nlohmann::json::array();
  // Each pass wraps the last array in a new one-element array, giving 300 levels around the first,
  // empty one.
  for (int i = 0; i < 300; ++i) j = nlohmann::json::array({j});
  EXPECT_THAT(PrettyPrint(DescribeJson(j), false), ::testing::HasSubstr("[...]"));
}

}  // namespace
}  // namespace tq::pretty
