// The JSON writer checked against what Go's encoding/json writes. The vectors in
// testdata/jsontext_vectors.txt come from the Go program in tests/peers/jsontext; when Go is
// installed, the program runs again and its output must equal the committed file.
#include "kit/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/panic.h"
#include "peers/go_peer.h"

namespace tq::kit {
namespace {

namespace fs = std::filesystem;

// Checks JsonWriter and its helper functions in two ways. The first is driven by data: LoadVectors
// parses the committed file once, GoVectors shares the result, and Write turns each input into
// text with a fresh writer for comparison with Go's output. Later vector tests reuse those entries
// to decode base64 and to move single bytes through longer texts. The second way builds texts by
// hand and pins what the vectors don't state: comma placement, left-out floats and their paths,
// errors, depth limits, precomputed keys, the thread's buffer and panics on misuse.
const fs::path kSourceDir = TQ_SOURCE_DIR;
const fs::path kVectorsFile = kSourceDir / "src/kit/testdata/jsontext_vectors.txt";
const fs::path kPeerDir = kSourceDir / "tests/peers/jsontext";

// One line of the vectors file, three fields separated by tabs. `kind` selects the writer method
// in Write, and `want` is the expected text, or "err" where the input has to be refused.
struct Vector {
  std::string kind;
  std::string input;  // decoded from hex where the kind gives bytes
  std::string want;
  // Counted from 1 with comments and blank lines included, so a failure message points at the line
  // in the file.
  int line;
};

// Lines that don't parse are collected in `malformed` instead of failing in the loader;
// FileIsComplete reports them one by one.
struct Vectors {
  std::string version_line;
  std::vector<Vector> all;
  std::vector<std::string> malformed;
  size_t Count(std::string_view kind) const {
    size_t n = 0;
    for (const Vector& v : all) n += v.kind == kind;
    return n;
  }
};

Vectors LoadVectors() {
  Vectors v;
  std::istringstream in(peers::ReadWholeFile(kVectorsFile));
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // The version line starts with '#', so it is kept here and then skipped as a comment just
    // below.
    if (number == 1) v.version_line = line;
    if (line.empty() || line[0] == '#') continue;
    const size_t t1 = line.find('\t');
    // Without a first tab there can be no second, so npos carries over and the one test below
    // catches both cases.
    const size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string::npos) {
      v.malformed.push_back(std::to_string(number) + ": " + line);
      continue;
    }
    // For "int<tab>5<tab>5", t1 is 3 and t2 is 5: the kind is the first 3 characters, the input is
    // 5 - 3 - 1 = 1 character from offset 4, and the rest from offset 6 is wanted. Further tabs
    // would stay in `want`.
    Vector c{line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1), line.substr(t2 + 1), number};
    // These inputs can hold tabs, line breaks and invalid UTF-8, which would break a format of
    // lines and tabs, so the file gives them in hex. Floats are in hex too, but stay text until
    // Write parses them.
    if (c.kind == "string" || c.kind == "bytes" || c.kind == "raw") {
      std::string bytes;
      if (!peers::FromHex(c.input, bytes)) {
        v.malformed.push_back(std::to_string(number) + ": " + line);
        continue;
      }
      c.input = bytes;
    }
    v.all.push_back(std::move(c));
  }
  return v;
}

const Vectors& GoVectors() {
  // Loaded at the first call and kept until the program ends, so tests may hold references into
  // it.
  static const Vectors vectors = LoadVectors();
  return vectors;
}

// What the writer makes of one vector's input, as the vector states it.
std::string Write(const Vector& v) {
  JsonWriter w;
  if (v.kind == "string") {
    w.String(v.input);
  } else if (v.kind == "float") {
    // The input is the bit pattern of the double, which avoids rounding from a decimal text:
    // 3ff0000000000000 becomes 1.0 and is written as "1".
    w.Float(std::bit_cast<double>(std::stoull(v.input, nullptr, 16)));
    // Go refuses non-finite floats; the writer leaves them out and says so.
    if (!w.dropped().empty()) return "err";
  } else if (v.kind == "int") {
    w.Int(std::stoll(v.input));
  } else if (v.kind == "uint") {
    w.Uint(std::stoull(v.input));
  } else if (v.kind == "uintstr") {
    w.UintAsString(std::stoull(v.input));
  } else if (v.kind == "bytes") {
    w.Bytes(v.input);
  } else if (v.kind == "raw") {
    w.Raw(v.input);
    // Checked before Finish, so that a refusal matches the file's "err" whatever the message says.
    if (w.error()) return "err";
  } else if (v.kind == "any") {
    w.Any(nlohmann::json::parse(v.input));
  } else {
    // Returned as text, so a kind that Write doesn't handle shows up in SameAsGo as a mismatch
    // instead of being passed over.
    return "unknown kind " + v.kind;
  }
  Result<std::string> text = std::move(w).Finish();
  return text.ok() ? *text : "error: " + text.error().text();
}

// SameAsGo loops over whatever was loaded and would pass on an empty or cut-off file. The minimum
// counts here rule that out.
TEST(JsonWriterVectors, FileIsComplete) {
  const Vectors& v = GoVectors();
  ASSERT_FALSE(v.version_line.empty()) << "cannot read " << kVectorsFile;
  // rfind with position 0 can match only at the start, which makes it a prefix test; the same form
  // is used on error messages below.
  EXPECT_EQ(v.version_line.rfind("# go", 0), 0u) << v.version_line;
  for (const std::string& line : v.malformed) ADD_FAILURE() << "malformed vector line " << line;
  EXPECT_GE(v.Count("string"), 900u);
  EXPECT_GE(v.Count("float"), 3000u);
  EXPECT_GE(v.Count("int"), 100u);
  EXPECT_GE(v.Count("uint"), 100u);
  EXPECT_GE(v.Count("uintstr"), 100u);
  EXPECT_GE(v.Count("bytes"), 70u);
  EXPECT_GE(v.Count("raw"), 50u);
  EXPECT_GE(v.Count("any"), 20u);
}

TEST(JsonWriterVectors, SameAsGo) {
  const Vectors& v = GoVectors();
  size_t mismatches = 0;
  for (const Vector& c : v.all) {
    const std::string got = Write(c);
    if (got == c.want) continue;
    // The count goes up on every mismatch but only the first 20 are printed; the check after the
    // loop gives the total.
    if (++mismatches <= 20) {
      ADD_FAILURE() << c.kind << " vector at line " << c.line << "\n  Go:   " << c.want
                    << "\n  ours: " << got;
    }
  }
  EXPECT_EQ(mismatches, 0u) << "of " << v.all.size();
}

TEST(JsonWriterVectors, BytesReadBack) {
  for (const Vector& c : GoVectors().all) {
    if (c.kind != "bytes") continue;
    // Takes off the JSON quotes: "YQ==" with its quotes has 6 characters, and the 4 from offset 1
    // remain. No more unescaping is needed, as the base64 alphabet has no character that JSON
    // escapes.
    const std::string quoted = c.want.substr(1, c.want.size() - 2);
    Result<std::string> back = DecodeBase64(quoted);
    ASSERT_TRUE(back.ok()) << quoted << ": " << back.error().text();
    EXPECT_EQ(*back, c.input) << quoted;
  }
}

// Each byte, with safe ASCII around it at every place of a 17-byte text, is written as Go
// writes it alone: the writer's eight-byte steps over safe text see every byte.
TEST(JsonWriterVectors, EachByteAnywhereInALongerText) {
  std::map<unsigned char, std::string> alone;  // Go's escape of the byte, without quotes
  for (const Vector& c : GoVectors().all) {
    // Collects the vectors whose input is a single byte. The size check below needs one for each
    // of the 256 values, so the file must keep them.
    if (c.kind == "string" && c.input.size() == 1) {
      alone[static_cast<unsigned char>(c.input[0])] = c.want.substr(1, c.want.size() - 2);
    }
  }
  ASSERT_EQ(alone.size(), 256u);
  size_t mismatches = 0;
  for (const auto& [byte, escaped] : alone) {
    // The text is always at + 1 + (16 - at) = 17 bytes. The byte thus visits each place of two
    // eight-byte steps and the single byte left over after them.
    for (size_t at = 0; at <= 16; ++at) {
      const std::string input =
          std::string(at, 'a') + static_cast<char>(byte) + std::string(16 - at, 'a');
      const std::string want =
          "\"" + std::string(at, 'a') + escaped + std::string(16 - at, 'a') + "\"";
      JsonWriter w;
      w.String(input);
      std::string appended;
      AppendJsonString(appended, input);
      // `&&` evaluates the increment only when one of the two outputs differs, so matches aren't
      // counted; printing stops after 10.
      if ((*std::move(w).Finish() != want || appended != want) && ++mismatches <= 10) {
        ADD_FAILURE() << "byte " << int{byte} << " at " << at << ": want " << want;
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(JsonWriterPeer, VectorsMatchGo) {
  peers::ExpectGoOutputSameAsCommitted(kPeerDir, "vectors", kVectorsFile);
}

// ---------------------------------------------------------------------------------------------

TEST(JsonWriter, PlacesCommasAndColons) {
  JsonWriter w;
  w.BeginObject().Key("a").Int(1).Key("b").BeginArray();
  w.String("x").BeginObject().EndObject().BeginArray().EndArray().Null().EndArray();
  w.Key("c").Bool(false).EndObject();
  EXPECT_EQ(*std::move(w).Finish(), R"({"a":1,"b":["x",{},[],null],"c":false})");
}

TEST(JsonWriter, DropsNonFiniteFloatsWithTheirKeys) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  JsonWriter w;
  w.BeginArray();
  // The first member is the one left out, so "level" must come without a comma in front of it.
  w.BeginObject().Key("score").Float(nan).Key("level").String("warn").EndObject();
  w.BeginObject().Key("a").Float(1.5).Key("b").Float(inf).EndObject();
  w.BeginObject().Key("only").Float(-inf).EndObject();
  w.BeginObject().Key("y").BeginArray().Float(1).Float(nan).Float(2).Float(-inf).EndArray();
  w.EndObject();
  w.EndArray();
  EXPECT_EQ(*std::move(w).Finish(), R"([{"level":"warn"},{"a":1.5},{},{"y":[1,2]}])");

  // Finish has used up the first writer, so the same calls are made on a second one to look at
  // what it recorded.
  JsonWriter again;
  again.BeginArray();
  again.BeginObject().Key("score").Float(nan).Key("level").String("warn").EndObject();
  again.BeginObject().Key("a").Float(1.5).Key("b").Float(inf).EndObject();
  again.BeginObject().Key("only").Float(-inf).EndObject();
  again.BeginObject().Key("y").BeginArray().Float(1).Float(nan).Float(2).Float(-inf).EndArray();
  again.EndObject().EndArray();
  std::vector<std::string> got;
  for (const auto& d : again.dropped()) got.push_back(d.path + "=" + d.value);
  // Indexes count the elements given, not those written: in "y" the values 1, NaN, 2, -Inf have
  // indexes 0 to 3, so the last is y[3] although only two elements reach the text.
  EXPECT_EQ(got, (std::vector<std::string>{"[0].score=NaN", "[1].b=+Inf", "[2].only=-Inf",
                                           "[3].y[1]=NaN", "[3].y[3]=-Inf"}));
}

TEST(JsonWriter, NonFiniteAtTopLevelAndInAnyValues) {
  JsonWriter top;
  top.Float(std::numeric_limits<double>::infinity());
  EXPECT_EQ(*std::move(top).Finish(), "null");

  nlohmann::json plan = {{"cost", std::numeric_limits<double>::quiet_NaN()}, {"n", 1}};
  JsonWriter any;
  any.BeginObject().Key("plan").Any(plan).EndObject();
  // An ASSERT, because the next line reads element 0.
  ASSERT_EQ(any.dropped().size(), 1u);
  EXPECT_EQ(any.dropped()[0].path, "plan.cost");
  EXPECT_EQ(*std::move(any).Finish(), R"({"plan":{"n":1}})");
}

TEST(JsonWriter, InvalidRawTextFailsTheWholeText) {
  for (std::string_view raw : {"", "{", "{'a':1}", "[1,]", "\"\x01\"", "1 2"}) {
    JsonWriter w;
    // The invalid text is replaced by null, so the object stays well formed and the later calls go
    // through without a panic. The error comes out only at Finish.
    w.BeginObject().Key("objects").Raw(raw).Key("after").Int(1).EndObject();
    Result<std::string> text = std::move(w).Finish();
    ASSERT_FALSE(text.ok()) << raw;
    EXPECT_EQ(text.error().text().rfind("json: invalid raw JSON value: ", 0), 0u)
        << text.error().text();
  }
  JsonWriter w;
  w.Raw("[1,]");
  EXPECT_NE(w.error()->text().find("invalid character ']' looking for beginning of value"),
            std::string::npos)
      << w.error()->text();
}

TEST(JsonWriter, RawTextKeepsBytesGoKeeps) {
  // Go's compactor checks the grammar only: bytes of invalid UTF-8 inside a string pass.
  JsonWriter w;
  w.Raw(" \"\xff\xfe<\" ");
  EXPECT_EQ(*std::move(w).Finish(), "\"\xff\xfe\\u003c\"");
}

TEST(JsonWriter, DepthLimits) {
  // One level past the limit, 1001: that many brackets must be refused, and the 1000 of the second
  // writer accepted.
  const int deep = JsonWriter::kMaxDepth + 1;
  const std::string raw = std::string(deep, '[') + std::string(deep, ']');
  JsonWriter r;
  r.Raw(raw);
  ASSERT_TRUE(r.error().has_value());
  EXPECT_NE(r.error()->text().find("exceeded max depth"), std::string::npos);

  JsonWriter ok;
  ok.Raw(std::string(deep - 1, '[') + std::string(deep - 1, ']'));
  EXPECT_FALSE(ok.error().has_value());

  nlohmann::json nested = nlohmann::json::array();
  // Starts from one empty array and wraps it 1001 times, which gives 1002 levels.
  for (int i = 0; i < deep; ++i) nested = nlohmann::json::array({nested});
  JsonWriter a;
  a.Any(nested);
  EXPECT_FALSE(std::move(a).Finish().ok());
}

TEST(JsonWriter, LongTextsAreEscapedWhole) {
  // 13 bytes that each need care: a piece boundary falls at every place of it somewhere.
  const std::string piece =
      "<\xC3\xA9\xFF\xE2\x80\xA8\xF0\x9F\x98\x80"
      "a\"";
  // The literals are split before 'a' because a hex escape takes in every hex digit after it, so
  // "\x80a" would be read as one value too large for a char. Each 13-byte piece becomes 27 bytes,
  // so the whole output is 3000 * 27 + 2 = 81002 bytes from 39000 of input, and room counted from
  // the input size alone would not do.
  const std::string escaped =
      "\\u003c\xC3\xA9\\ufffd\\u2028\xF0\x9F\x98\x80"
      "a\\\"";
  std::string input, want = "\"";
  for (int i = 0; i < 3000; ++i) {
    input += piece;
    want += escaped;
  }
  want += '"';
  JsonWriter w;
  w.String(input);
  EXPECT_EQ(*std::move(w).Finish(), want);
  // Starts non-empty to show that the function appends and keeps what was there.
  std::string appended = "x";
  AppendJsonString(appended, input);
  EXPECT_EQ(appended, "x" + want);
}

TEST(JsonKey, WritesWhatKeyWrites) {
  static_assert(JsonKey("id").text() == R"("id":)");
  // Being constexpr, the array has its keys escaped during compilation. "a<b&c>" takes 21 bytes
  // escaped, 24 with quotes and colon, within the capacity of 48.
  constexpr JsonKey kKeys[] = {JsonKey("start"), JsonKey(""), JsonKey("a<b&c>"),
                               JsonKey("q\"uote\\"), JsonKey("tab\tnl\n\x01\x7f")};
  const std::string_view names[] = {"start", "", "a<b&c>", "q\"uote\\", "tab\tnl\n\x01\x7f"};
  JsonWriter by_key, by_name;
  by_key.BeginObject();
  by_name.BeginObject();
  for (size_t i = 0; i < std::size(kKeys); ++i) {
    by_key.Key(kKeys[i]).Int(static_cast<int64_t>(i));
    by_name.Key(names[i]).Int(static_cast<int64_t>(i));
  }
  by_key.EndObject();
  by_name.EndObject();
  const std::string want = *std::move(by_name).Finish();
  // The second part is an ordinary literal because a raw one can't express the DEL byte as an
  // escape. DEL itself is written unescaped.
  EXPECT_EQ(want, R"({"start":0,"":1,"a\u003cb\u0026c\u003e":2,"q\"uote\\":3,)"
                  "\"tab\\tnl\\n\\u0001\x7f\":4}");
  EXPECT_EQ(*std::move(by_key).Finish(), want);

  // A value left out takes its key with it and is named by the key as given.
  JsonWriter w;
  w.BeginObject().Key(JsonKey("a")).Int(1).Key(JsonKey("x<y")).BeginObject();
  w.Key(JsonKey("q\"")).Float(std::numeric_limits<double>::infinity()).EndObject().EndObject();
  ASSERT_EQ(w.dropped().size(), 1u);
  // A JsonKey stores only its escaped form, yet the path must show x<y and q" as they were given.
  EXPECT_EQ(w.dropped()[0].path, "x<y.q\"");
  EXPECT_EQ(*std::move(w).Finish(), R"({"a":1,"x\u003cy":{}})");
}

TEST(JsonWriter, ThreadBufferServesOneWriterAtATime) {
  const std::string long_text(100000, 'x');
  {
    JsonWriter w(JsonWriter::Buffer::kThread);
    w.String(long_text);
    EXPECT_EQ(*std::move(w).Finish(), '"' + long_text + '"');
  }
  // A shorter text in the same buffer, with a second writer made while the first is alive.
  JsonWriter outer(JsonWriter::Buffer::kThread);
  // From here `outer` holds the thread's buffer with an unfinished text in it. If `inner` wrote
  // its 100000 bytes to the same memory, the beginning of this array would be lost.
  outer.BeginArray().String("a");
  {
    JsonWriter inner(JsonWriter::Buffer::kThread);
    inner.BeginObject().Key("k").String(long_text).EndObject();
    EXPECT_EQ(*std::move(inner).Finish(), R"({"k":")" + long_text + R"("})");
  }
  outer.String("b").EndArray();
  EXPECT_EQ(outer.text(), R"(["a","b"])");
  EXPECT_EQ(*std::move(outer).Finish(), R"(["a","b"])");

  // A text past the size the thread keeps, and one after it in fresh memory.
  const std::string huge(JsonWriter::kThreadBufferKept, 'z');
  {
    JsonWriter w(JsonWriter::Buffer::kThread);
    w.String(huge);
    // With its quotes the text has 16777216 + 2 bytes, just over the size the thread keeps, so the
    // buffer is given up when this writer is destroyed.
    EXPECT_EQ(std::move(w).Finish()->size(), huge.size() + 2);
  }
  JsonWriter after(JsonWriter::Buffer::kThread);
  after.Int(7);
  EXPECT_EQ(*std::move(after).Finish(), "7");

  // Each thread has its own.
  auto write_many = [](int id, bool* ok) {
    // Lengths run from 0 to 199 * 37 = 7363 bytes, each round with a new writer on the same
    // thread, and stop at the first wrong text.
    for (int i = 0; i < 200 && *ok; ++i) {
      JsonWriter w(JsonWriter::Buffer::kThread);
      w.BeginArray().Int(id).String(std::string(static_cast<size_t>(i * 37), 'y')).EndArray();
      *ok = *std::move(w).Finish() == "[" + std::to_string(id) + ",\"" +
                                          std::string(static_cast<size_t>(i * 37), 'y') + "\"]";
    }
  };
  bool ok1 = true, ok2 = true;
  // Each thread writes only its own flag, and the flags are read after both joins, so they need no
  // lock.
  std::thread t1(write_many, 1, &ok1), t2(write_many, 2, &ok2);
  t1.join();
  t2.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

// One rule a line: a value in an object needs a key, an array takes no key, a pending key needs
// its value, ends must match their begins, only one top-level value is allowed, and Finish needs
// everything closed.
TEST(JsonWriter, MisusePanics) {
  EXPECT_THROW(JsonWriter().BeginObject().Int(1), Panic);
  EXPECT_THROW(JsonWriter().BeginArray().Key("a"), Panic);
  EXPECT_THROW(JsonWriter().BeginObject().Key("a").EndObject(), Panic);
  EXPECT_THROW(JsonWriter().BeginObject().EndArray(), Panic);
  EXPECT_THROW(JsonWriter().Int(1).Int(2), Panic);
  // BeginArray returns an lvalue reference, while Finish can be called only on an rvalue, hence
  // the move. The temporary lives until the end of the full expression.
  EXPECT_THROW(std::move(JsonWriter().BeginArray()).Finish(), Panic);
}

TEST(DecodeBase64, RefusesWhatGoRefuses) {
  struct Case {
    std::string_view in;
    bool ok;
    // Compared only when `ok` is true; refused inputs leave it empty.
    std::string_view want;
  };
  const Case cases[] = {
      {"", true, ""},          {"YQ==", true, "a"},       {"YWI=", true, "ab"},
      {"YWJj", true, "abc"},   {"YW\r\nJj", true, "abc"}, {"YQ", false, ""},
      {"YQ=", false, ""},      {"YWJ", false, ""},        {"Y===", false, ""},
      {"YQ==YQ==", false, ""}, {"YW*j", false, ""},       {"YWJj=", false, ""},
      {"-_==", false, ""},
  };
  for (const Case& c : cases) {
    Result<std::string> r = DecodeBase64(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    // Both flags are tested so that a wrongly accepted or refused input is reported by the check
    // above, without reading a value or an error that isn't there.
    if (r.ok() && c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    } else if (!r.ok()) {
      EXPECT_EQ(r.error().text().rfind("illegal base64 data at input byte ", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace tq::kit
