/*
 * Checks the JSON reader from single numbers up to the commands of a whole server log. Small cases
 * go through FromJson and compare kinds, values and key order; others pin down the nesting limit,
 * the refusal of malformed text and the reuse of one document's arena. The last test reads every
 * logged command by two routes, as part of its line and as text of its own, requires both
 * documents to be equal, and then compares the result member by member with what nlohmann read.
 */
#include "query/bsonv/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "query/bsonv/json_ondemand.h"
#include "query/bsonv/write.h"

namespace tq::bsonv {
namespace {

using ::testing::HasSubstr;

// A failed read is reported with its input and error text, and an empty document is returned so
// that the caller has something to examine.
Document Read(std::string_view json) {
  auto doc = FromJson(json);
  EXPECT_TRUE(doc.ok()) << json << ": " << (doc.ok() ? "" : doc.error().text());
  return doc.ok() ? std::move(doc).value() : Document();
}

TEST(JsonReader, NumbersKeepTheirWrittenKind) {
  struct Case {
    std::string json;
    Type type;
    double value;
  };
  const std::vector<Case> cases = {
      {"5", Type::kInt64, 5},
      {"-5", Type::kInt64, -5},
      {"0", Type::kInt64, 0},
      {"5.0", Type::kDouble, 5},
      {"5.5", Type::kDouble, 5.5},
      {"1e3", Type::kDouble, 1000},
      {"-0.0", Type::kDouble, -0.0},
      {"9223372036854775807", Type::kInt64, 9223372036854775807.0},
      {"-9223372036854775808", Type::kInt64, -9223372036854775808.0},
      {"9223372036854775808", Type::kDouble, 9223372036854775808.0},
      {"18446744073709551616", Type::kDouble, 18446744073709551616.0},
      {"123456789012345678901234567890", Type::kDouble, 123456789012345678901234567890.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Each literal is read as a member because the reader accepts only an object at the top.
    Document doc = Read("{\"n\":" + c.json + "}");
    ASSERT_EQ(doc.size(), 1u);
    const Value& v = doc[0].value;
    ASSERT_EQ(v.type(), c.type);
    if (c.type == Type::kInt64) {
      EXPECT_EQ(static_cast<double>(v.AsInt64()), c.value);
    } else {
      EXPECT_EQ(v.AsDouble(), c.value);
    }
  }
  // As doubles, INT64_MAX and INT64_MAX - 1 both round to 9223372036854775808, so the loop above
  // cannot tell them apart; this compares the integer itself.
  EXPECT_EQ(Read(R"({"n":9223372036854775807})")[0].value.AsInt64(), INT64_MAX);
}

// The key "b" stands on both sides of "a", so sorting the members or merging repeated keys would
// change the printed text.
TEST(JsonReader, ExtendedJsonStaysPlainDocumentsInWrittenOrder) {
  Document doc =
      Read(R"({"find":"c","filter":{"_id":{"$oid":"65f20b835538c55aa02d9e04"},)"
           R"("at":{"$date":"2023-09-23T16:25:13.317-04:00"}},"b":1,"a":2,"b":3,)"
           R"("lsid":{"id":{"$uuid":"829b14b2-0a55-4ec5-9130-4ef7f1837581"}},"$db":"test"})");
  EXPECT_EQ(DebugString(doc),
            R"({"find":"c","filter":{"_id":{"$oid":"65f20b835538c55aa02d9e04"},)"
            R"("at":{"$date":"2023-09-23T16:25:13.317-04:00"}},"b":1,"a":2,"b":3,)"
            R"("lsid":{"id":{"$uuid":"829b14b2-0a55-4ec5-9130-4ef7f1837581"}},"$db":"test"})");
  // Walks to filter, then _id: the value must be a document whose single member is the text, not
  // an object id.
  const Value& oid = doc[1].value.AsElements()[0].value;
  ASSERT_EQ(oid.type(), Type::kDocument);
  EXPECT_EQ(oid.AsElements()[0].key, "$oid");
  EXPECT_EQ(oid.AsElements()[0].value.type(), Type::kString);
}

TEST(JsonReader, ScalarsArraysAndEscapes) {
  Document doc =
      Read(R"( {"s":"a\"b\\c\u00e9\n","t":true,"f":false,"z":null,"arr":[1,"x",[],{},[2.5]],)"
           R"("e":{}, "k\u0000ey":1} )");
  ASSERT_EQ(doc.size(), 7u);
  EXPECT_EQ(doc[0].value.AsString(), "a\"b\\c\xc3\xa9\n");
  EXPECT_TRUE(doc[1].value.AsBool());
  EXPECT_FALSE(doc[2].value.AsBool());
  EXPECT_EQ(doc[3].value.type(), Type::kNull);
  Elements arr = doc[4].value.AsElements();
  ASSERT_TRUE(arr.is_array());
  ASSERT_EQ(arr.size(), 5u);
  EXPECT_EQ(arr[0].key, "");
  EXPECT_EQ(arr[1].value.AsString(), "x");
  EXPECT_TRUE(arr[2].value.Is(Type::kArray) && arr[2].value.AsElements().empty());
  EXPECT_TRUE(arr[3].value.Is(Type::kDocument) && arr[3].value.AsElements().empty());
  EXPECT_EQ(arr[4].value.AsElements()[0].value.AsDouble(), 2.5);
  EXPECT_TRUE(doc[5].value.Is(Type::kDocument));
  // The length is given because the key holds a NUL, at which a plain C string would end after
  // "k".
  EXPECT_EQ(doc[6].key, std::string_view("k\0ey", 4));
}

// Keys and texts without escapes are taken where they stand in the input, others unescaped:
// both must read the same characters, whatever blanks follow.
TEST(JsonReader, KeysAndTextsReadAlikeWithAndWithoutEscapes) {
  struct Case {
    std::string json, key, text;
  };
  // The raw token of a text runs on through the blanks after its closing quote, so some cases put
  // tabs, line ends or spaces there. Others place a backslash at the start, in the middle or right
  // before the closing quote, where the shortcut for plain text must give way to unescaping.
  const std::vector<Case> cases = {
      {R"({"a":"plain"})", "a", "plain"},
      {"{ \"a\" :\t\"plain\" \r\n }", "a", "plain"},
      {"{\"a\":\"x\"\n,\"b\":1}", "a", "x"},
      {R"({"":""})", "", ""},
      {R"({"a\"q":"\"quoted\""})", "a\"q", "\"quoted\""},
      {R"({"k\\":"v\\"})", "k\\", "v\\"},
      {R"({"\u00e9t\u00e9":"\u00e9"})", "\xc3\xa9t\xc3\xa9", "\xc3\xa9"},
      {"{\"\xc3\xa9\":\"caf\xc3\xa9\"}", "\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    Document doc = Read(c.json);
    ASSERT_GE(doc.size(), 1u) << c.json;
    EXPECT_EQ(doc[0].key, c.key) << c.json;
    EXPECT_EQ(doc[0].value.AsString(), c.text) << c.json;
  }
  // An escaped text between two plain ones makes the reader switch ways within one array, and the
  // blanks before the commas must not become part of the texts.
  Document doc = Read(R"({"a":[ "x" , "y\t" ,"z"]})");
  Elements arr = doc[0].value.AsElements();
  ASSERT_EQ(arr.size(), 3u);
  EXPECT_EQ(arr[0].value.AsString(), "x");
  EXPECT_EQ(arr[1].value.AsString(), "y\t");
  EXPECT_EQ(arr[2].value.AsString(), "z");
}

// The byte ff occurs nowhere in UTF-8, so the first pass fails and Read goes over a repaired copy.
// The member after the bad text must survive too, and ef bf bd is U+FFFD in UTF-8.
TEST(JsonReader, InvalidUtf8IsReplacedNotLost) {
  Document doc = Read(
      "{\"name\":\"O'Br\xff"
      "ien\",\"n\":1}");
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0].value.AsString(), "O'Br\xef\xbf\xbdien");
}

// Builds objects nested `levels` deep, counting the innermost {"x":1}: Nested(2) is {"a":{"x":1}}.
std::string Nested(int levels) {
  std::string s;
  for (int i = 0; i < levels - 1; ++i) s += "{\"a\":";
  s += "{\"x\":1}";
  for (int i = 0; i < levels - 1; ++i) s += "}";
  return s;
}

TEST(JsonReader, RefusesWhatItCannotUse) {
  // 200 levels of nesting are read, 201 are not; arrays count as levels too.
  EXPECT_TRUE(FromJson(Nested(200)).ok());
  auto deep = FromJson(Nested(201));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text(), "document nested deeper than 200 levels");
  // The outer object is level 1, so 199 arrays inside it reach level 200 exactly and one more goes
  // over.
  EXPECT_TRUE(FromJson("{\"a\":" + std::string(199, '[') + std::string(199, ']') + "}").ok());
  EXPECT_FALSE(FromJson("{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}").ok());
  // Refused for not being an object before any array is entered, so the 5000 levels cause no
  // recursion.
  EXPECT_FALSE(FromJson(std::string(5000, '[') + std::string(5000, ']')).ok());

  // The on-demand parser checks a scalar only when it is read, so inputs such as tru or 01 are
  // caught while their member is being appended, not when parsing starts.
  const std::vector<std::string> bad = {
      "",
      "   ",
      "[1]",
      "5",
      R"("x")",
      "{",
      "{} x",
      "{}}",
      R"({"a":})",
      R"({"a":1,})",
      R"({"a":01})",
      R"({"a":1.})",
      "{a:1}",
      "{'a':1}",
      R"({"a":tru})",
      R"({"a":"\x"})",
      R"({"a":NaN})",
  };
  for (const std::string& json : bad) {
    SCOPED_TRACE(json);
    auto r = FromJson(json);
    EXPECT_FALSE(r.ok());
  }
  EXPECT_THAT(FromJson("[1]").error().text(), HasSubstr("not an object"));
}

TEST(JsonReader, ReusesTheDocumentArenaLineAfterLine) {
  JsonReader reader;
  Document doc;
  const std::string line =
      R"({"insert":"lookups","ordered":true,"documents":[{"a":"some longer text value",)"
      R"("b":[1,2,3,{"c":"more text to copy into the arena"}]}],"$db":"testdb"})";
  ASSERT_TRUE(reader.Read(line, doc).ok());
  ASSERT_TRUE(reader.Read(line, doc).ok());
  // Measured after the second read, when the arena has already been cleared and refilled once;
  // from then on the same line must fit in what is there.
  const size_t capacity = doc.arena()->Capacity();
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(reader.Read(line, doc).ok());
    ASSERT_EQ(doc.size(), 4u);
  }
  EXPECT_EQ(doc.arena()->Capacity(), capacity);
  // A failed read leaves the document empty.
  EXPECT_FALSE(reader.Read("{\"a\":", doc).ok());
  EXPECT_TRUE(doc.empty());
}

// --- real commands of a 6.0 server's JSON log, checked against an independent reader ---

std::vector<std::string> ReadGzipLines(const std::string& path) {
  std::vector<std::string> lines;
  gzFile f = gzopen(path.c_str(), "rb");
  // A file that cannot be opened gives no lines, which the caller notices by their number.
  if (f == nullptr) return lines;
  std::string line;
  char buf[1 << 16];
  // gzgets returns at most 65535 characters at a time, so a longer line arrives in pieces; they
  // are joined until one ends in a newline.
  while (gzgets(f, buf, sizeof buf) != nullptr) {
    line += buf;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      lines.push_back(std::move(line));
      // A moved-from string has unspecified contents, so it is emptied before the next line is
      // collected.
      line.clear();
    }
  }
  // Keeps a last line that has no newline after it.
  if (!line.empty()) lines.push_back(line);
  gzclose(f);
  return lines;
}

// Whether `v` holds what nlohmann read for the same JSON: same order, keys, kinds and values.
void ExpectSame(const nlohmann::ordered_json& want, const Value& v, const std::string& path) {
  // Adds the path to the messages of failures below this point, for example
  // command.documents[0].a.
  SCOPED_TRACE(path);
  switch (want.type()) {
    case nlohmann::json::value_t::object: {
      ASSERT_EQ(v.type(), Type::kDocument);
      Elements e = v.AsElements();
      // Sizes are compared first because the loop indexes `e` by the position in `want`; ASSERT
      // leaves this call at once on a mismatch.
      ASSERT_EQ(e.size(), want.size());
      size_t i = 0;
      for (const auto& [key, item] : want.items()) {
        ASSERT_EQ(e[i].key, key);
        ExpectSame(item, e[i].value, path + "." + key);
        ++i;
      }
      break;
    }
    case nlohmann::json::value_t::array: {
      ASSERT_EQ(v.type(), Type::kArray);
      Elements e = v.AsElements();
      ASSERT_EQ(e.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        ExpectSame(want[i], e[i].value, path + "[" + std::to_string(i) + "]");
      }
      break;
    }
    case nlohmann::json::value_t::string:
      ASSERT_EQ(v.type(), Type::kString);
      EXPECT_EQ(v.AsString(), want.get<std::string>());
      break;
    case nlohmann::json::value_t::boolean:
      ASSERT_EQ(v.type(), Type::kBool);
      EXPECT_EQ(v.AsBool(), want.get<bool>());
      break;
    case nlohmann::json::value_t::null:
      EXPECT_EQ(v.type(), Type::kNull);
      break;
    // nlohmann reads integers without a minus sign as unsigned, so 5 comes here too. Only values
    // above INT64_MAX are expected as doubles; the rest fall through to the int64 check.
    case nlohmann::json::value_t::number_unsigned:
      if (want.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        ASSERT_EQ(v.type(), Type::kDouble);
        EXPECT_EQ(v.AsDouble(), static_cast<double>(want.get<uint64_t>()));
        break;
      }
      [[fallthrough]];
    case nlohmann::json::value_t::number_integer:
      ASSERT_EQ(v.type(), Type::kInt64);
      EXPECT_EQ(v.AsInt64(), want.get<int64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      ASSERT_EQ(v.type(), Type::kDouble);
      EXPECT_EQ(v.AsDouble(), want.get<double>());
      break;
    // The remaining nlohmann kinds do not come from parsed JSON text.
    default:
      FAIL() << "unexpected JSON kind";
  }
}

TEST(JsonReader, RealLogCommandsMatchAnIndependentReader) {
  const auto lines = ReadGzipLines(
      TQ_SOURCE_DIR "/tests/fixtures/mongo/logs/json/hatchet/sample-mongod_6.0.11.log.gz");
  // Stops here if the fixture is absent or cut short, instead of passing over an empty list.
  ASSERT_GT(lines.size(), 20000u);
  simdjson::ondemand::parser parser;
  JsonReader reader;
  // Both documents live across the loop, so each command is read into an arena used by the one
  // before, and leftovers would show up as differences.
  Document from_line;
  Document from_text;
  size_t commands = 0;
  for (const std::string& line : lines) {
    // ordered_json keeps members as written, whereas plain nlohmann::json would sort the keys and
    // make the order impossible to compare.
    const auto want = nlohmann::ordered_json::parse(line);
    if (!want.contains("attr") || !want["attr"].contains("command")) continue;
    const auto& command = want["attr"]["command"];
    if (!command.is_object()) continue;
    ++commands;
    // The log reader's path: one pass over the whole line.
    simdjson::padded_string padded(line);
    // The on-demand document and its values point into `padded`, which therefore has to stay alive
    // until the command is converted.
    auto doc = parser.iterate(padded);
    simdjson::ondemand::value value;
    ASSERT_EQ(doc["attr"]["command"].get(value), simdjson::SUCCESS);
    ASSERT_TRUE(FromJsonValue(value, from_line).ok()) << line;
    // The text path, over the command alone.
    ASSERT_TRUE(reader.Read(command.dump(), from_text).ok());
    ASSERT_TRUE(Equal(from_line, from_text)) << line;
    // Compared as a value: the command as a nested document.
    Document wrapper;
    Elements holder = wrapper.AppendDocument("command");
    // ExpectSame takes a Value, which a top-level document is not, so the members are copied in
    // order under one key.
    for (const Element& e : from_line) ASSERT_TRUE(holder.AppendCopy(e.key, e.value).ok());
    ExpectSame(command, wrapper[0].value, "command");
    // An ASSERT inside ExpectSame only leaves that function, so the loop checks for failure itself
    // and stops at the first bad command.
    if (HasFailure()) break;
  }
  // Lines without a command object are skipped above; the count makes sure that enough of them
  // were really compared.
  EXPECT_GT(commands, 27000u);
}

}  // namespace
}  // namespace tq::bsonv
