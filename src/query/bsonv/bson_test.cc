/*
 * Checks the BSON reader and writer by comparing their bytes with those libbson produces. Two
 * parallel builders, one on Elements and one on bson_t, append the same fields in the same order,
 * so a field changed in one must change in the other. Documents then go through the writer, back
 * through the reader and are compared again, both as trees and as bytes. Recorded JSON files,
 * hand-made corrupt inputs, the nesting limit and texts with NUL bytes cover the remaining paths,
 * including what the output holds after a failure.
 */
#include "query/bsonv/bson.h"

#include <bson/bson.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "query/bsonv/driver.h"
#include "query/bsonv/write.h"

namespace tq::bsonv {
namespace {

using ::testing::HasSubstr;

const ObjectId kOid{{0x65, 0xf2, 0x0b, 0x83, 0x55, 0x38, 0xc5, 0x5a, 0xa0, 0x2d, 0x9e, 0x04}};

// Every BSON type, once in the document itself, once in a nested document and once in an
// array, with a repeated key; built by hand here and with the driver's library below.
void FillAllTypes(Elements d, int level) {
  d.AppendDouble("double", -2.5);
  // The explicit length 5 counts 'a', NUL, 'b' and the two UTF-8 bytes of one accented letter; a
  // view made from the bare literal would stop at the NUL.
  d.AppendString("string", std::string_view("a\0b\xc3\xa9", 5));
  d.AppendBinary("bin0", 0, std::string_view("\x01\x02\x03", 3));
  d.AppendBinary("bin2", 2, "old");
  d.AppendBinary("bin4", 4, std::string(16, 'u'));
  d.AppendBinary("bin80", 0x80, "");
  d.Append("undefined", Value::Undefined());
  d.Append("oid", Value::ObjectId(kOid));
  d.AppendBool("bool", true);
  // A date before 1970, so the sign of the 64-bit millisecond count has to survive.
  d.Append("date", Value::DateTime(-1553000000010));
  d.AppendNull("null");
  d.AppendRegex("regex", "^a.*b$", "imx");
  d.AppendDbPointer("dbptr", "db.coll", kOid);
  d.AppendCode("code", "function() { return 1; }");
  d.AppendSymbol("symbol", "sym");
  d.AppendInt32("int32", -7);
  d.Append("timestamp", Value::Timestamp(1553000000, 3));
  d.AppendInt64("int64", std::numeric_limits<int64_t>::min());
  d.Append("decimal", Value::Decimal128({0x1234, 0x3040000000000000}));
  d.Append("min", Value::MinKey());
  d.Append("max", Value::MaxKey());
  d.AppendInt32("double", 1);  // a repeated key
  // The returned view points at the scope's own list, so filling it after the append still changes
  // the element already in `d`.
  Elements scope = d.AppendCodeWithScope("cws", "x + y");
  scope.AppendInt32("x", 1);
  d.AppendDocument("empty");
  // Both nested documents recurse, so level 2 fills 1 + 2 + 4 = 7 documents and level 0 ends the
  // recursion.
  if (level > 0) {
    FillAllTypes(d.AppendDocument("doc"), level - 1);
    Elements arr = d.AppendArray("arr");
    // Array items get no key here; the writer has to produce the "0", "1" and "2" that the
    // driver's twin spells out.
    arr.AppendString("", "first");
    FillAllTypes(arr.AppendDocument(""), level - 1);
    arr.AppendArray("").AppendInt64("", 5);
  }
}

void FillAllTypesWithDriver(bson_t* b, int level) {
  bson_oid_t oid;
  std::memcpy(oid.bytes, kOid.bytes.data(), 12);
  BSON_APPEND_DOUBLE(b, "double", -2.5);
  // The first -1 lets libbson measure the key with strlen, while the value's length is given
  // because it holds a NUL byte.
  bson_append_utf8(b, "string", -1, "a\0b\xc3\xa9", 5);
  bson_append_binary(b, "bin0", -1, BSON_SUBTYPE_BINARY,
                     reinterpret_cast<const uint8_t*>("\x01\x02\x03"), 3);
  // For this subtype libbson writes the additional inner length itself, so both builders pass just
  // the three payload bytes.
  bson_append_binary(b, "bin2", -1, BSON_SUBTYPE_BINARY_DEPRECATED,
                     reinterpret_cast<const uint8_t*>("old"), 3);
  const std::string u(16, 'u');
  bson_append_binary(b, "bin4", -1, BSON_SUBTYPE_UUID, reinterpret_cast<const uint8_t*>(u.data()),
                     16);
  bson_append_binary(b, "bin80", -1, BSON_SUBTYPE_USER, reinterpret_cast<const uint8_t*>(""), 0);
  BSON_APPEND_UNDEFINED(b, "undefined");
  BSON_APPEND_OID(b, "oid", &oid);
  BSON_APPEND_BOOL(b, "bool", true);
  BSON_APPEND_DATE_TIME(b, "date", -1553000000010);
  BSON_APPEND_NULL(b, "null");
  BSON_APPEND_REGEX(b, "regex", "^a.*b$", "imx");
  BSON_APPEND_DBPOINTER(b, "dbptr", "db.coll", &oid);
  BSON_APPEND_CODE(b, "code", "function() { return 1; }");
  BSON_APPEND_SYMBOL(b, "symbol", "sym");
  BSON_APPEND_INT32(b, "int32", -7);
  BSON_APPEND_TIMESTAMP(b, "timestamp", 1553000000, 3);
  BSON_APPEND_INT64(b, "int64", std::numeric_limits<int64_t>::min());
  bson_decimal128_t dec;
  dec.low = 0x1234;
  dec.high = 0x3040000000000000;
  BSON_APPEND_DECIMAL128(b, "decimal", &dec);
  BSON_APPEND_MINKEY(b, "min");
  BSON_APPEND_MAXKEY(b, "max");
  BSON_APPEND_INT32(b, "double", 1);
  bson_t scope = BSON_INITIALIZER;
  BSON_APPEND_INT32(&scope, "x", 1);
  BSON_APPEND_CODE_WITH_SCOPE(b, "cws", "x + y", &scope);
  // The append has copied the scope's bytes into `b`, so the temporary can be released at once.
  bson_destroy(&scope);
  bson_t child;
  BSON_APPEND_DOCUMENT_BEGIN(b, "empty", &child);
  bson_append_document_end(b, &child);
  if (level > 0) {
    // Between begin and end the child writes into its parent's buffer, so nothing may be appended
    // to `b` until the matching end call. `child` can be reused because the empty document above
    // has been ended.
    BSON_APPEND_DOCUMENT_BEGIN(b, "doc", &child);
    FillAllTypesWithDriver(&child, level - 1);
    bson_append_document_end(b, &child);
    bson_t arr;
    BSON_APPEND_ARRAY_BEGIN(b, "arr", &arr);
    BSON_APPEND_UTF8(&arr, "0", "first");
    BSON_APPEND_DOCUMENT_BEGIN(&arr, "1", &child);
    FillAllTypesWithDriver(&child, level - 1);
    bson_append_document_end(&arr, &child);
    bson_t inner;
    BSON_APPEND_ARRAY_BEGIN(&arr, "2", &inner);
    BSON_APPEND_INT64(&inner, "0", 5);
    bson_append_array_end(&arr, &inner);
    bson_append_array_end(b, &arr);
  }
}

// Copies the whole encoded document, length word and terminator included, so the result does not
// depend on `b` staying alive.
std::string Bytes(const bson_t* b) {
  return std::string(reinterpret_cast<const char*>(bson_get_data(b)), b->len);
}

TEST(Bson, EveryTypeNestedAndInOrderMatchesTheDriverByteForByte) {
  Document doc;
  FillAllTypes(doc, 2);
  std::string mine;
  ASSERT_TRUE(AppendBsonBytes(doc, mine).ok());

  bson_t* theirs = bson_new();
  FillAllTypesWithDriver(theirs, 2);
  // Byte equality covers what a comparison of trees can't: length words, terminators and generated
  // array keys.
  EXPECT_EQ(mine, Bytes(theirs));

  // And back: the driver's bytes read into the same document.
  Document back;
  ASSERT_TRUE(FromBson(theirs, back).ok());
  // Equal goes by position, so the two "double" elements, a double first and an int32 later, are
  // compared separately.
  EXPECT_TRUE(Equal(doc, back)) << DebugString(back);
  // Indexes follow the order of appending: "double" is 0, "string" 1, "bin0" 2 and "bin2" 3.
  EXPECT_EQ(back[2].value.BinaryData(), "\x01\x02\x03");
  EXPECT_EQ(back[3].value.BinaryData(), "old");  // subtype 2 without its inner length
  auto again = ToBson(back);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Bytes(again->bson()), Bytes(theirs));
  bson_destroy(theirs);
}

TEST(Bson, RecordedRepliesComeBackByteIdentical) {
  size_t files = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(TQ_SOURCE_DIR "/tests/fixtures/mongo")) {
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    // The BSON that the driver wrapper parses from the JSON is the reference, so layout and
    // spacing of the recorded text don't matter.
    auto original = cmd::Document::FromJson(text.str());
    ASSERT_TRUE(original.ok()) << original.error().text();
    auto doc = MongoBsonToMgoBson(original->bson());
    ASSERT_TRUE(doc.ok()) << doc.error().text();
    // Two empty documents would also match byte for byte, so each recording must contribute at
    // least one element.
    EXPECT_GT(doc->size(), 0u);
    auto written = ToBson(*doc);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(Bytes(written->bson()), Bytes(original->bson()));
    ++files;
  }
  // Without a lower bound the test would pass when the directory holds no .json file and the loop
  // body never runs.
  EXPECT_GE(files, 10u);
}

TEST(Bson, AbsentEmptyAndCorruptInputs) {
  // A null pointer is an error with a fixed text, whereas the empty document below is read
  // successfully as no elements.
  auto nil = MongoBsonToMgoBson(nullptr);
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ(nil.error().text(), "Nil input MongoBson");

  bson_t empty = BSON_INITIALIZER;
  auto e = MongoBsonToMgoBson(&empty);
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->empty());

  struct Case {
    std::string name;
    std::string bytes;
  };
  using namespace std::string_literals;
  // A document is a little-endian 32-bit length, then elements of type byte, NUL-terminated key
  // and value, then a zero byte. "bool 2" has length 4 + 1 + 2 + 1 + 1 = 9, so just its value byte
  // is wrong. The `s` suffix keeps bytes after a NUL, and literals are split before "a" because a
  // hex escape would otherwise swallow that letter as a further digit.
  const std::vector<Case> corrupt = {
      {"empty input", ""},
      {"short length word", "\x05\x00\x00"s},
      {"length beyond the input", "\x06\x00\x00\x00\x00"s},
      {"length below 5", "\x04\x00\x00\x00\x00"s},
      {"no terminator", "\x05\x00\x00\x00\x01"s},
      {"bytes after the document", "\x05\x00\x00\x00\x00\x00"s},
      {"key without NUL",
       "\x08\x00\x00\x00\x0a"
       "ab\x00"s},
      {"truncated double",
       "\x0c\x00\x00\x00\x01"
       "a\x00"
       "\x00\x00\x00\x00\x00"s},
      {"string length 0",
       "\x0c\x00\x00\x00\x02"
       "a\x00"
       "\x00\x00\x00\x00\x00"s},
      {"string not NUL-terminated",
       "\x0e\x00\x00\x00\x02"
       "a\x00"
       "\x02\x00\x00\x00xy\x00"s},
      {"string longer than the document",
       "\x0e\x00\x00\x00\x02"
       "a\x00"
       "\x7f\x00\x00\x00x\x00\x00"s},
      {"bool 2",
       "\x09\x00\x00\x00\x08"
       "a\x00\x02\x00"s},
      {"unknown type 0x20",
       "\x08\x00\x00\x00\x20"
       "a\x00\x00"s},
      {"negative binary length",
       "\x0e\x00\x00\x00\x05"
       "a\x00\xff\xff\xff\xff\x00\x00"s},
      {"old binary with a wrong inner length",
       "\x12\x00\x00\x00\x05"
       "a\x00\x05\x00\x00\x00\x02\x09\x00\x00\x00x\x00"s},
      {"embedded document past its parent",
       "\x0d\x00\x00\x00\x03"
       "a\x00\x09\x00\x00\x00\x00\x00"s},
      {"code with scope of a wrong total",
       "\x1a\x00\x00\x00\x0f"
       "a\x00\x0f\x00\x00\x00\x02\x00\x00\x00x\x00\x05\x00\x00\x00\x00\x00"s},
  };
  for (const Case& c : corrupt) {
    SCOPED_TRACE(c.name);
    Document out;
    // Starting with an old element shows that a failed read empties the output instead of leaving
    // earlier content or a half-read document.
    out.AppendInt32("stale", 1);
    const kit::Status s =
        FromBsonBytes(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), out);
    ASSERT_FALSE(s.ok());
    // Pins just the common part of the message, so the reader may add details for the individual
    // case.
    EXPECT_THAT(s.error().text(), HasSubstr("corrupt BSON document"));
    EXPECT_TRUE(out.empty());
  }
}

// `levels` documents nested in each other, the top-level one included.
std::string NestedBson(int levels) {
  // The innermost level is the empty document: a length word of 5 and the terminator.
  std::string inner = std::string("\x05\x00\x00\x00\x00", 5);
  for (int i = 1; i < levels; ++i) {
    // Each wrapping adds 8 bytes: 4 for the length word, 3 for type byte, key "a" and its NUL, and
    // 1 for the terminator. Two levels give 5 + 8 = 13 bytes, 200 levels give 5 + 199 * 8 = 1597.
    const uint32_t len = static_cast<uint32_t>(inner.size() + 4 + 3 + 1);
    std::string outer(4, '\0');
    // BSON lengths are little-endian, so the lowest byte goes first whatever the host's byte
    // order.
    for (int b = 0; b < 4; ++b) outer[b] = static_cast<char>(len >> (8 * b));
    outer += std::string(
                 "\x03"
                 "a",
                 2) +
             '\0' + inner + '\0';
    inner = std::move(outer);
  }
  return inner;
}

TEST(Bson, DepthLimitOnReadingAndWriting) {
  Document doc;
  // Exactly kMaxDepth levels must pass both ways; 201 below is the first depth refused, which pins
  // the boundary from both sides.
  const std::string ok = NestedBson(200);
  EXPECT_TRUE(FromBsonBytes(reinterpret_cast<const uint8_t*>(ok.data()), ok.size(), doc).ok());
  std::string written;
  ASSERT_TRUE(AppendBsonBytes(doc, written).ok());
  EXPECT_EQ(written, ok);

  const std::string deep = NestedBson(201);
  const kit::Status s =
      FromBsonBytes(reinterpret_cast<const uint8_t*>(deep.data()), deep.size(), doc);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "document nested deeper than 200 levels");

  // A document built deeper than BSON may go is refused by the writer, leaving `out` alone.
  Document built;
  Elements at = built;
  // The top-level document is level 1, so 200 arrays below it make 201 levels. Building has no
  // depth check of its own, which is why the error first appears in the writer. `at` moves down
  // one list per step while `built` keeps the root.
  for (int i = 0; i < 200; ++i) at = at.AppendArray("a");
  std::string out = "keep";
  EXPECT_FALSE(AppendBsonBytes(built, out).ok());
  EXPECT_EQ(out, "keep");
}

TEST(Bson, TextsThatBsonCannotHold) {
  Document doc;
  // BSON ends a key at its first NUL, so this key would be read back as "a" with the rest taken
  // for the value.
  doc.AppendInt32(std::string_view("a\0b", 3), 1);
  std::string out;
  EXPECT_FALSE(AppendBsonBytes(doc, out).ok());
  Document regex;
  // Pattern and options are NUL-terminated in BSON too, unlike the length-prefixed string below.
  regex.AppendRegex("r", std::string_view("a\0", 2), "");
  EXPECT_FALSE(AppendBsonBytes(regex, out).ok());
  // Both refused writes share `out`, so this also shows that neither left partial bytes behind.
  EXPECT_TRUE(out.empty());
  // Texts may hold NUL bytes: they are length-prefixed.
  Document text;
  text.AppendString("s", std::string_view("a\0", 2));
  EXPECT_TRUE(AppendBsonBytes(text, out).ok());
}

}  // namespace
}  // namespace tq::bsonv
