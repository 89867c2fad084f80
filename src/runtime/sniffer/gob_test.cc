// The typed object stream: the wire format as Go documents it, the streams Go writes
// (testdata/gob/*.gob, written by tests/peers/gobpeer), round trips, and hostile input.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/sniffer/gob_decoder.h"
#include "runtime/sniffer/gob_encoder.h"
#include "runtime/sniffer/gob_records.h"
#include "runtime/sniffer/gob_test_records.h"
#include "runtime/sniffer/gob_wire.h"

namespace tq::sniffer {

// The record of Go's documented example. Both fields are signed because that stream gives them
// type id 2 (sent as 04), Go's int.
struct Point {
  int64_t X = 0;
  int64_t Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

template <>
struct GobTypeOf<Point> {
  static const GobValueType<Point>& Get() {
    static const auto* t =
        new GobRecordType<Point>("Point", "main.Point",
                                 {MakeGobField<&Point::X>("X", GobInt<int64_t>()),
                                  MakeGobField<&Point::Y>("Y", GobInt<int64_t>())});
    return *t;
  }
};

namespace {

using gobtest::Json;
using gobtest::MetricAgentDataSet;
using gobtest::QuerySampleSet;
using gobtest::ReadFile;
using gobtest::SameSample;

const std::filesystem::path& kGolden = gobtest::kGoldenDir;

std::string FromHex(std::string_view hex) {
  std::string out;
  std::istringstream in{std::string(hex)};
  std::string byte;
  while (in >> byte) out.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
  return out;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  // The loop variable is unsigned so that 0xff prints as ff and not as a negative number. Each
  // byte is followed by a blank, the last one too, hence the trailing blank in the expected texts.
  for (unsigned char c : bytes) out += fmt::format("{:02x} ", c);
  return out;
}

// Stream builders, for streams Go would never write.
std::string U(uint64_t x) {
  std::string b;
  gob_detail::PutUint(b, x);
  return b;
}
std::string I(int64_t x) {
  std::string b;
  gob_detail::PutInt(b, x);
  return b;
}
std::string S(std::string_view s) { return U(s.size()) + std::string(s); }
// Puts the byte count before the body. The count comes from the body itself, so a test that wants
// a wrong one builds the message by hand.
std::string Msg(const std::string& body) { return U(body.size()) + body; }
// The name and id pair that opens a definition; a struct's fields have the same layout, so
// StructDef uses it for them too. An empty name is a zero field and is not sent, so the id is then
// reached with one step of 2.
std::string Common(std::string_view name, int32_t id) {
  return (name.empty() ? U(2) : U(1) + S(name) + U(1)) + I(id) + U(0);
}
// A definition is a message whose type id is negated: -65 defines type 65. The 3 picks the struct
// kind (array is 1, slice 2, map 4), and the 1 after it opens the name and id part. Of the two
// closing zeros, one ends the struct description and the other the record around it.
std::string StructDef(int32_t id, std::string_view name,
                      const std::vector<std::pair<std::string, int32_t>>& fields) {
  std::string b = I(-id) + U(3) + U(1) + Common(name, id);
  if (!fields.empty()) {
    b += U(1) + U(fields.size());
    for (const auto& [n, t] : fields) b += Common(n, t);
  }
  return Msg(b + U(0) + U(0));
}
// Kind 2: after the unnamed common part comes the element's type id. An elem equal to id makes a
// type that contains itself.
std::string SliceDef(int32_t id, int32_t elem) {
  return Msg(I(-id) + U(2) + U(1) + Common("", id) + U(1) + I(elem) + U(0) + U(0));
}
std::string MapDef(int32_t id, int32_t key, int32_t elem) {
  return Msg(I(-id) + U(4) + U(1) + Common("", id) + U(1) + I(key) + U(1) + I(elem) + U(0) + U(0));
}
// Kind 1. The length belongs to the type, yet each value carries its own count, so the two can be
// made to disagree.
std::string ArrayDef(int32_t id, int32_t elem, int64_t len) {
  return Msg(I(-id) + U(1) + U(1) + Common("", id) + U(1) + I(elem) + U(1) + I(len) + U(0) + U(0));
}

// Type ids 3 and 6 are gob's unsigned number and string. The body is 57 bytes, so its length
// prefix takes one byte, which a case below relies on when it cuts the prefix off with substr(1).
const std::string kMetricAgentDataDef =
    StructDef(65, "MetricAgentData", {{"Type", 3}, {"Name", 6}, {"Value", 6}});

// Uses one encoder for all values, so a type's definition goes out once, before its first value.
// The check is not fatal because the ASSERT macros need a function that returns void.
template <class T>
std::string EncodeAll(const std::vector<T>& values) {
  StringSink sink;
  GobEncoder enc(sink);
  for (const T& v : values) {
    kit::Status st = enc.Encode(v);
    EXPECT_TRUE(st.ok()) << st.error().text();
  }
  return sink.bytes();
}

// Decodes values until an error; returns them and the error.
template <class T>
std::pair<std::vector<T>, std::string> DecodeAll(std::string_view bytes, size_t chunk = 0,
                                                 GobLimits limits = {}) {
  StringSource source(bytes, chunk);
  return gobtest::ReadValues<T>(source, limits);
}

void ExpectSamples(const std::vector<api::QuerySample>& got,
                   const std::vector<api::QuerySample>& want) {
  // Fatal, so the loop does not index want past its end when the sizes differ. It leaves only this
  // helper; the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(SameSample(got[i], want[i])) << "sample " << i;
}

TEST(GobWire, ScalarsAsGoDocumentsThem) {
  EXPECT_EQ(Hex(U(0)), "00 ");
  EXPECT_EQ(Hex(U(7)), "07 ");
  EXPECT_EQ(Hex(U(127)), "7f ");
  // Values up to 127 take one byte. Larger ones start with the negated byte count, then the bytes
  // from high to low: 256 needs two, so fe (-2), 01, 00.
  EXPECT_EQ(Hex(U(128)), "ff 80 ");
  EXPECT_EQ(Hex(U(256)), "fe 01 00 ");
  EXPECT_EQ(Hex(U(std::numeric_limits<uint64_t>::max())), "f8 ff ff ff ff ff ff ff ff ");
  EXPECT_EQ(Hex(I(3)), "06 ");
  EXPECT_EQ(Hex(I(-1)), "01 ");
  // For a negative number the bits are flipped, shifted left and the low bit set: -129 gives 128,
  // then 256, then 257, which is 01 01.
  EXPECT_EQ(Hex(I(-129)), "fe 01 01 ");
  EXPECT_EQ(Hex(I(std::numeric_limits<int64_t>::min())), "f8 ff ff ff ff ff ff ff ff ");
  std::string f;
  // A float is sent as its bits in reversed byte order, which moves the zero bytes of round
  // numbers to the top, where they are dropped: 17.0 is 0x4031000000000000, reversed 0x3140.
  gob_detail::PutFloat(f, 17.0);
  EXPECT_EQ(Hex(f), "fe 31 40 ");
  for (int64_t i : {std::numeric_limits<int64_t>::min(), int64_t{-1}, int64_t{0},
                    std::numeric_limits<int64_t>::max()}) {
    EXPECT_EQ(gob_detail::UnZigZag(gob_detail::ZigZag(i)), i);
  }
}

// The example of Go's package documentation: Point{22, 33} sent twice on one encoder.
constexpr std::string_view kPointStream =
    "1f ff 81 03 01 01 05 50 6f 69 6e 74 01 ff 82 00 01 02 01 01 58 01 04 00 01 01 59 01 04 00 "
    "00 00 07 ff 82 01 2c 01 42 00 07 ff 82 01 2c 01 42 00";

TEST(GobEncoder, WritesGosDocumentedExample) {
  EXPECT_EQ(Hex(EncodeAll(std::vector<Point>{{22, 33}, {22, 33}})), Hex(FromHex(kPointStream)));
}

TEST(GobDecoder, ReadsGosDocumentedExample) {
  auto [points, error] = DecodeAll<Point>(FromHex(kPointStream));
  EXPECT_EQ(points, (std::vector<Point>{{22, 33}, {22, 33}}));
  EXPECT_EQ(error, "EOF");
}

// Compares bytes, not values, so field order, type names, the numbering of types and the place of
// each definition all have to match Go's.
TEST(GobGolden, EncoderWritesWhatGoWrites) {
  EXPECT_EQ(Hex(EncodeAll(MetricAgentDataSet())), Hex(ReadFile(kGolden / "metric_agent_data.gob")));
  // Sample 3 holds a map of lists inside its interface value: Go ends the message after the
  // map's definition and writes the list's definition inside the value.
  EXPECT_EQ(Hex(EncodeAll(QuerySampleSet("query_samples"))),
            Hex(ReadFile(kGolden / "query_samples.gob")));
}

TEST(GobGolden, DecoderReadsWhatGoWrites) {
  // The result must not depend on how the source hands out its bytes, so the streams are read with
  // several chunk settings.
  for (size_t chunk : {size_t{0}, size_t{1}, size_t{7}}) {
    SCOPED_TRACE(chunk);
    auto [records, error] =
        DecodeAll<MetricAgentData>(ReadFile(kGolden / "metric_agent_data.gob"), chunk);
    EXPECT_EQ(records, MetricAgentDataSet());
    EXPECT_EQ(error, "EOF");
    // The extra set has no counterpart in the encoder test: its Go record has fields that the
    // agent's lacks, so this encoder could not reproduce the bytes.
    for (const char* set : {"query_samples", "extra"}) {
      SCOPED_TRACE(set);
      auto [samples, e] =
          DecodeAll<api::QuerySample>(ReadFile(kGolden / (std::string(set) + ".gob")), chunk);
      ExpectSamples(samples, QuerySampleSet(set));
      EXPECT_EQ(e, "EOF");
    }
  }
}

TEST(GobRoundTrip, EveryRecordSetComesBackAsItWasSent) {
  auto [records, error] = DecodeAll<MetricAgentData>(EncodeAll(MetricAgentDataSet()));
  EXPECT_EQ(records, MetricAgentDataSet());
  EXPECT_EQ(error, "EOF");
  for (const char* set : {"query_samples", "maps", "big", "extra"}) {
    SCOPED_TRACE(set);
    auto [samples, e] = DecodeAll<api::QuerySample>(EncodeAll(QuerySampleSet(set)));
    ExpectSamples(samples, QuerySampleSet(set));
    EXPECT_EQ(e, "EOF");
  }
}

TEST(GobEncoder, LeavesOutZeroFieldsButSendsPresentRecords) {
  const std::string plain = EncodeAll(std::vector<api::QuerySample>{{}});

  api::QuerySample empty_parts;
  empty_parts.FailedRules = std::vector<api::RuleResult>{};  // an empty list is not sent
  empty_parts.Latency = -0.0;                                // -0 is zero
  empty_parts.Plan = nullptr;
  // Equal bytes show that none of the three assignments is sent, so the receiver cannot tell an
  // empty FailedRules from an absent one.
  EXPECT_EQ(Hex(EncodeAll(std::vector<api::QuerySample>{empty_parts})), Hex(plain));

  api::QuerySample with_error;
  with_error.ExplainError = api::ExplainError{};  // a present record is sent even when zero
  const std::string sent = EncodeAll(std::vector<api::QuerySample>{with_error});
  EXPECT_NE(sent, plain);
  auto [samples, error] = DecodeAll<api::QuerySample>(sent);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_TRUE(samples[0].ExplainError.has_value());
  EXPECT_FALSE(samples[0].FailedRules.has_value());
}

TEST(GobEncoder, AValueWithNoGoFormFailsAndTheStreamGoesOn) {
  StringSink sink;
  GobEncoder enc(sink);
  api::QuerySample bad;
  bad.Plan = Json::array({1, Json(Json::value_t::discarded)});
  kit::Status st = enc.Encode(bad);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "gob: a discarded JSON value cannot be encoded");
  // Nothing may have been written: part of a message in the sink would make the later values
  // unreadable.
  EXPECT_EQ(sink.bytes(), "");

  // The definitions made for the failed value go out with the next one.
  const std::vector<api::QuerySample> good = QuerySampleSet("maps");
  for (const auto& s : good) ASSERT_TRUE(enc.Encode(s).ok());
  auto [samples, error] = DecodeAll<api::QuerySample>(sink.bytes());
  ExpectSamples(samples, good);
  EXPECT_EQ(error, "EOF");
}

TEST(GobEncoder, RejectsValuesNestedTooDeeply) {
  api::QuerySample deep;
  // Each turn wraps the previous plan in a one-element array, giving 300 levels against the limit
  // of 256.
  for (int i = 0; i < 300; ++i) deep.Plan = Json::array({deep.Plan});
  StringSink sink;
  GobEncoder enc(sink);
  kit::Status st = enc.Encode(deep);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "gob: value nested more than 256 levels deep");
}

// Refuses each write and counts the attempts, so a test can tell a repeated error from a repeated
// write.
class FailingSink : public GobSink {
 public:
  kit::Status Write(std::string_view) override {
    ++writes;
    return kit::Error("write: Broken pipe");
  }
  int writes = 0;
};

TEST(GobEncoder, AFailedWriteEndsTheStream) {
  FailingSink sink;
  GobEncoder enc(sink);
  MetricAgentData rec{1, "slowOpThresholdMs", "5"};
  kit::Status first = enc.Encode(rec);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text(), "write: Broken pipe");
  kit::Status second = enc.Encode(rec);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "write: Broken pipe");
  // The second Encode must return the first error without calling the sink. After a failed write
  // the receiver may hold part of a message, so nothing sent later could be read.
  EXPECT_EQ(sink.writes, 1);
}

// The sender's definition gives the field numbers. In the second value a step of 3 from the start
// (-1) lands on field 2, Type, passing over Value and Extra.
TEST(GobDecoder, MatchesFieldsByNameAndLeavesMissingFieldsZero) {
  // Fields in another order, one the agent does not know, "Name" not sent; the second value's
  // record runs to the end of its message without a closing zero, which Go accepts too.
  const std::string stream =
      StructDef(70, "MetricAgentData", {{"Value", 6}, {"Extra", 2}, {"Type", 3}}) +
      Msg(I(70) + U(1) + S("v") + U(1) + I(-5) + U(1) + U(2) + U(0)) + Msg(I(70) + U(3) + U(1));
  auto [records, error] = DecodeAll<MetricAgentData>(stream);
  EXPECT_EQ(records, (std::vector<MetricAgentData>{{2, "", "v"}, {1, "", ""}}));
  EXPECT_EQ(error, "EOF");
}

TEST(GobDecoder, TheBuildersWriteWhatGoWrites) {
  // The hostile streams below are built with these helpers; Go writes the same definition.
  const std::string golden = ReadFile(kGolden / "metric_agent_data.gob");
  EXPECT_EQ(Hex(golden.substr(0, kMetricAgentDataDef.size())), Hex(kMetricAgentDataDef));
}

// A value of `levels` nested []interface {} values (type 66) around a nil interface value.
std::string NestedInterfaces(int levels) {
  std::string inner = U(0);
  // An interface value is the type's name, its id, a byte length, a zero that marks a non-record
  // value, then the value: here a list count of 1 and the level built before. The byte length is
  // left at 0.
  for (int i = 0; i < levels; ++i) inner = S("[]interface {}") + I(66) + U(0) + U(0) + U(1) + inner;
  return inner;
}

TEST(GobDecoder, RejectsHostileStreamsWithClearErrors) {
  // The error field is matched as a part of the full text. The sample flag picks the record to
  // decode into: QuerySample when true, MetricAgentData when false.
  struct Case {
    const char* name;
    std::string stream;
    std::string error;  // expected in the error text
    bool sample = true;
    GobLimits limits = {};
  };
  auto limits = [](auto set) {
    GobLimits l;
    set(l);
    return l;
  };
  // Only Plan is defined, as type 8, an interface. A step of 1 therefore reaches it, though it
  // comes far later in this program's own record.
  const std::string qs_plan = StructDef(65, "QuerySample", {{"Plan", 8}});
  // A list of 100 nil interface values. Each takes one zero byte, so the count fits the message
  // and the element limit is what stops it.
  std::string nils = S("[]interface {}") + I(66) + U(0) + U(0) + U(100);
  for (int i = 0; i < 100; ++i) nils += U(0);
  // Fifty fields of 11 or 12 bytes each come to 590 bytes, over the 500 that the case allows.
  std::vector<std::pair<std::string, int32_t>> many_fields;
  for (int i = 0; i < 50; ++i) many_fields.emplace_back("Field" + std::to_string(i), 6);

  // In the case of value and definitions together, the bodies are 38 and 64 bytes, each under the
  // limit of 100, but their sum of 102 is over it. The list nested in itself and the array of the
  // wrong length sit in fields the record does not have, so the checks must hold while a value is
  // skipped as well. A count of 1 << 40 is refused for exceeding the input size.
  const std::vector<Case> cases = {
      {"empty stream", "", "EOF", false},
      {"cut message", U(5) + "\xff", "unexpected EOF", false},
      {"cut count", "\xfe\x01", "unexpected EOF", false},
      {"count of 9 bytes", "\xf7", "encoded unsigned integer out of range", false},
      {"message over the limit", U(size_t{17} << 20), "message too large", false},
      {"empty message", U(0), "empty message", false},
      {"reserved type id", Msg(I(-3) + U(2)), "duplicate type received", false},
      {"type defined twice", kMetricAgentDataDef + kMetricAgentDataDef, "duplicate type received",
       false},
      {"undefined value type", Msg(I(70) + U(0)), "unknown type id or corrupted data", false},
      {"number for a record", Msg(I(2) + U(0) + I(5)),
       "want struct type MetricAgentData; got non-struct", false},
      {"field number out of bounds", kMetricAgentDataDef + Msg(I(65) + U(5) + U(1)),
       "field numbers out of bounds", false},
      {"text longer than the message", kMetricAgentDataDef + Msg(I(65) + U(2) + U(50) + "ab"),
       "invalid string length 50: exceeds input size 2", false},
      {"number too large for the field", kMetricAgentDataDef + Msg(I(65) + U(1) + U(300) + U(0)),
       "value for \"Type\" out of range", false},
      {"field of another type", StructDef(65, "MetricAgentData", {{"Type", 6}}) + Msg(I(65) + U(0)),
       "wrong type (uint8) for received field MetricAgentData.Type", false},
      {"no field in common", StructDef(65, "Other", {{"Other", 2}}) + Msg(I(65) + U(0)),
       "no fields matched compiling decoder for MetricAgentData", false},
      {"data after a definition", Msg(kMetricAgentDataDef.substr(1) + U(0)), "extra data in buffer",
       false},
      {"definition of no kind", Msg(I(-65) + U(0)), "malformed type definition", false},
      {"number cut in the message", Msg("\xfe\x01"), "invalid uint data length 2", false},
      {"type name longer than the message", qs_plan + Msg(I(65) + U(1) + U(100) + "ab"),
       "invalid type name length 100"},
      {"list count beyond the message",
       StructDef(65, "QuerySample", {{"FailedRules", 66}}) + SliceDef(66, 67) +
           StructDef(67, "", {{"Id", 6}}) + Msg(I(65) + U(1) + U(uint64_t{1} << 40) + U(0)),
       "length exceeds input size"},
      {"map count beyond the message",
       StructDef(65, "QuerySample", {{"Internal", 66}}) + MapDef(66, 6, 5) +
           Msg(I(65) + U(1) + U(uint64_t{1} << 40)),
       "decoding map: length exceeds input size"},
      {"list nested in itself",
       StructDef(65, "QuerySample", {{"Query", 3}, {"Junk", 66}}) + SliceDef(66, 66) +
           Msg(I(65) + U(2) + std::string(300, '\x01') + U(0)),
       "nested more than 256 levels deep"},
      {"interface values nested deeply",
       qs_plan + SliceDef(66, 8) + Msg(I(65) + U(1) + NestedInterfaces(300)),
       "nested more than 256 levels deep"},
      {"too many elements", qs_plan + SliceDef(66, 8) + Msg(I(65) + U(1) + nils),
       "value has more than 50 elements", true, limits([](GobLimits& l) { l.max_elements = 50; })},
      {"text over the limit",
       StructDef(65, "QuerySample", {{"Database", 6}}) +
           Msg(I(65) + U(1) + S(std::string(20, 'x'))),
       "string of 20 bytes is over the limit of 16 bytes", true,
       limits([](GobLimits& l) { l.max_string_bytes = 16; })},
      {"type definitions over the limit", StructDef(65, "QuerySample", many_fields),
       "type definitions of the stream exceed the limit of 500 bytes", true,
       limits([](GobLimits& l) { l.max_type_bytes = 500; })},
      {"value and definitions over the limit",
       StructDef(65, "QuerySample", {{"Database", 6}}) +
           Msg(I(65) + U(1) + S(std::string(60, 'x'))),
       "message too large", true, limits([](GobLimits& l) { l.max_message_bytes = 100; })},
      {"Unix seconds over 32 bits",
       StructDef(65, "QuerySample", {{"Ts", 3}}) + Msg(I(65) + U(1) + U(uint64_t{1} << 32)),
       "value for \"Ts\" out of range"},
      {"array of the wrong length",
       StructDef(65, "QuerySample", {{"Query", 3}, {"Arr", 66}}) + ArrayDef(66, 2, 3) +
           Msg(I(65) + U(2) + U(2) + I(1) + I(2)),
       "length mismatch in array"},
      {"field of an undefined type",
       StructDef(65, "QuerySample", {{"Query", 3}, {"Junk", 99}}) + Msg(I(65) + U(2) + U(0)),
       "undefined type id 99"},
      {"interface value of an undefined type",
       qs_plan + Msg(I(65) + U(1) + S("x") + I(90) + U(1) + U(0)), "undefined type id 90"},
      {"interface value with a field number",
       qs_plan + Msg(I(65) + U(1) + S("string") + I(6) + U(3) + U(1) + S("a")),
       "non-zero delta for singleton"},
      {"stream ends inside an interface value", qs_plan + Msg(I(65) + U(1) + S("m")),
       "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = c.sample ? DecodeAll<api::QuerySample>(c.stream, 0, c.limits).second
                                 : DecodeAll<MetricAgentData>(c.stream, 0, c.limits).second;
    EXPECT_NE(error.find(c.error), std::string::npos) << "error: " << error;
    // The text "unexpected EOF" contains "EOF", so the part match above would accept it; an
    // ordinary end needs the whole text to agree.
    if (c.error == "EOF") {
      EXPECT_EQ(error, "EOF");
    }
  }
}

TEST(GobDecoder, StreamErrorsAreFinalAndValueErrorsAreNot) {
  // A bad value is dropped and the next one is read.
  const std::string stream =
      kMetricAgentDataDef + Msg(I(65) + U(1) + U(300) + U(0)) + Msg(I(65) + U(2) + S("ok") + U(0));
  // The message length marks where a bad value ends, so the first value can be dropped whole and
  // reading resumes at the next message.
  StringSource source(stream);
  GobDecoder dec(source);
  MetricAgentData rec;
  kit::Status st = dec.Decode(rec);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "gob: value for \"Type\" out of range");
  ASSERT_TRUE(dec.Decode(rec).ok());
  // The same rec is used after the failure, so this also shows that neither the refused 300 nor
  // its low byte 44 was left in Type.
  EXPECT_EQ(rec, (MetricAgentData{0, "ok", ""}));

  // A cut stream stays cut, even when more bytes would follow.
  const std::string cut = kMetricAgentDataDef + U(9) + "\x01";
  StringSource cut_source(cut, 1);
  GobDecoder cut_dec(cut_source);
  // The prefix promises 9 bytes and 1 follows. The second round must give the same error and not a
  // plain EOF, although the source has nothing left.
  for (int i = 0; i < 2; ++i) {
    kit::Status again = cut_dec.Decode(rec);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text(), "unexpected EOF");
  }
}

}  // namespace
}  // namespace tq::sniffer
