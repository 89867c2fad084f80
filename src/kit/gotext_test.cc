// The Go text helpers checked against what Go itself prints. The vectors in
// testdata/gotext_vectors.txt come from the Go program in tests/peers/gotext; when Go is
// installed, the program runs again and its output must equal the committed files.
#include "kit/gotext.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/panic.h"
#include "peers/go_peer.h"

namespace tq::kit {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = TQ_SOURCE_DIR;
const fs::path kVectorsFile = kSourceDir / "src/kit/testdata/gotext_vectors.txt";
const fs::path kTableFile = kSourceDir / "src/kit/goprint_table.inc";
const fs::path kPeerDir = kSourceDir / "tests/peers/gotext";

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

bool ParseBits(const std::string& hex, double& value) {
  if (hex.size() != 16) return false;
  value = std::bit_cast<double>(std::stoull(hex, nullptr, 16));
  return true;
}

struct QuoteCase {
  std::string input;
  std::string want;
};
struct DurationCase {
  int64_t nanos;
  std::string want;
};
struct FloatCase {
  std::string bits;
  double value;
  char fmt;
  int prec;
  int bit_size;
  std::string want;
};
struct FloatVCase {
  std::string bits;
  double value;
  std::string want;
};
struct ParseCase {
  std::string input;
  std::string want;  // "ok <nanoseconds>" or "err <text>"
};

struct Vectors {
  std::string version_line;
  std::vector<std::string> malformed;  // lines that could not be read, with their numbers
  std::vector<QuoteCase> quote;
  std::vector<DurationCase> dur;
  std::vector<FloatCase> flt;
  std::vector<FloatVCase> floatv;
  std::vector<ParseCase> parse;
};

Vectors LoadVectors() {
  Vectors v;
  std::istringstream in(peers::ReadWholeFile(kVectorsFile));
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (number == 1) v.version_line = line;
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = SplitTabs(line);
    bool ok = false;
    try {
      if (f[0] == "quote" && f.size() == 3) {
        QuoteCase c;
        ok = peers::FromHex(f[1], c.input);
        c.want = f[2];
        v.quote.push_back(c);
      } else if (f[0] == "dur" && f.size() == 3) {
        v.dur.push_back({std::stoll(f[1]), f[2]});
        ok = true;
      } else if (f[0] == "float" && f.size() == 6 && f[2].size() == 1) {
        FloatCase c{f[1], 0, f[2][0], std::stoi(f[3]), std::stoi(f[4]), f[5]};
        ok = ParseBits(f[1], c.value);
        v.flt.push_back(c);
      } else if (f[0] == "floatv" && f.size() == 3) {
        FloatVCase c{f[1], 0, f[2]};
        ok = ParseBits(f[1], c.value);
        v.floatv.push_back(c);
      } else if (f[0] == "parse" && f.size() == 4 && (f[2] == "ok" || f[2] == "err")) {
        ParseCase c;
        ok = peers::FromHex(f[1], c.input);
        c.want = f[2] + " " + f[3];
        v.parse.push_back(c);
      }
    } catch (const std::exception&) {
      ok = false;
    }
    if (!ok) v.malformed.push_back(std::to_string(number) + ": " + line);
  }
  return v;
}

const Vectors& GoVectors() {
  static const Vectors vectors = LoadVectors();
  return vectors;
}

// Reports the first few mismatches of a table in full, then how many there were in all.
class Mismatches {
 public:
  explicit Mismatches(size_t total) : total_(total) {}
  ~Mismatches() { EXPECT_EQ(count_, 0u) << "vectors that differ from Go, of " << total_; }

  void Check(const std::string& got, const std::string& want, const std::string& what) {
    if (got == want) return;
    if (++count_ <= 20) ADD_FAILURE() << what << "\n  Go:   " << want << "\n  ours: " << got;
  }

 private:
  size_t total_;
  size_t count_ = 0;
};

TEST(GoTextVectors, FileIsComplete) {
  const Vectors& v = GoVectors();
  ASSERT_FALSE(v.version_line.empty()) << "cannot read " << kVectorsFile;
  EXPECT_EQ(v.version_line.rfind("# go", 0), 0u) << v.version_line;
  for (const std::string& line : v.malformed) ADD_FAILURE() << "malformed vector line " << line;
  // Each table holds hundreds of cases; a cut file must not pass with a handful.
  EXPECT_GE(v.quote.size(), 900u);
  EXPECT_GE(v.dur.size(), 200u);
  EXPECT_GE(v.flt.size(), 10000u);
  EXPECT_GE(v.floatv.size(), 500u);
  EXPECT_GE(v.parse.size(), 400u);
}

TEST(GoTextVectors, Quote) {
  const auto& cases = GoVectors().quote;
  Mismatches m(cases.size());
  for (const QuoteCase& c : cases)
    m.Check(Quote(c.input), c.want, "Quote of hex " + ToHex(c.input));
}

TEST(EscapeControls, OnlyLineBreakingAndInvalidBytesAreEscaped) {
  using namespace std::string_literals;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"shop.orders", "shop.orders"},
      {"", ""},
      {R"(a "quoted" \path)", R"(a "quoted" \path)"},  // quotes and backslashes stay
      {"find\n2024-01-01 [WARN] forged", R"(find\n2024-01-01 [WARN] forged)"},
      {"a\r\tb\x1b[31mc\x7f"s, R"(a\r\tb\x1b[31mc\x7f)"},
      {"nul\0byte"s, R"(nul\x00byte)"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // printable UTF-8 stays
      {"nel\xc2\x85 ls\xe2\x80\xa8 ps\xe2\x80\xa9", R"(nel\u0085 ls\u2028 ps\u2029)"},
      {"latin1 caf\xe9", R"(latin1 caf\xe9)"},
      {"cut \xe2\x82", R"(cut \xe2\x82)"},
      // A control right after text beyond ASCII, and the edges of the C1 range.
      {"caf\xc3\xa9\n\xe2\x82\xac\r", "caf\xc3\xa9\\n\xe2\x82\xac\\r"},
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\u0080\\u009f\xc2\xa0"},
      {"\xed\xa0\x80 surrogate", R"(\xed\xa0\x80 surrogate)"},
  };
  for (const auto& [in, want] : cases) {
    const std::string got = EscapeControls(in);
    EXPECT_EQ(got, want) << ToHex(in);
    EXPECT_EQ(got.find_first_of("\n\r"), std::string::npos) << ToHex(in);
    // Escaped text is left as it is: escaping it again changes nothing.
    EXPECT_EQ(EscapeControls(got), got) << ToHex(in);
    std::string appended = "head ";
    AppendEscapedControls(appended, in);
    EXPECT_EQ(appended, "head " + want) << ToHex(in);
  }
}

TEST(GoTextVectors, FormatDuration) {
  const auto& cases = GoVectors().dur;
  Mismatches m(cases.size());
  for (const DurationCase& c : cases) {
    m.Check(FormatDuration(std::chrono::nanoseconds(c.nanos)), c.want,
            "FormatDuration(" + std::to_string(c.nanos) + "ns)");
  }
}

TEST(GoTextVectors, FormatFloat) {
  const auto& cases = GoVectors().flt;
  Mismatches m(cases.size());
  for (const FloatCase& c : cases) {
    m.Check(FormatFloat(c.value, c.fmt, c.prec, c.bit_size), c.want,
            "FormatFloat(bits " + c.bits + ", '" + c.fmt + "', " + std::to_string(c.prec) + ", " +
                std::to_string(c.bit_size) + ")");
  }
}

TEST(GoTextVectors, FormatFloatV) {
  const auto& cases = GoVectors().floatv;
  Mismatches m(cases.size());
  for (const FloatVCase& c : cases) {
    m.Check(FormatFloatV(c.value), c.want, "FormatFloatV(bits " + c.bits + ")");
  }
}

TEST(GoTextVectors, ParseDuration) {
  const auto& cases = GoVectors().parse;
  Mismatches m(cases.size());
  for (const ParseCase& c : cases) {
    const Result<std::chrono::nanoseconds> r = ParseDuration(c.input);
    const std::string got = r.ok() ? "ok " + std::to_string(r->count()) : "err " + r.error().text();
    m.Check(got, c.want, "ParseDuration of hex " + ToHex(c.input));
  }
}

TEST(GoTextFloat, PanicsWhereGoDoes) {
  // Go panics on a bit size other than 32 or 64; the binary and hex forms are not provided.
  EXPECT_THROW(FormatFloat(1, 'g', -1, 16), Panic);
  EXPECT_THROW(FormatFloat(1, 'g', -1, 0), Panic);
  EXPECT_THROW(FormatFloat(1, 'x', -1, 64), Panic);
  EXPECT_THROW(FormatFloat(1, 'b', -1, 64), Panic);
}

// strings.TrimSpace: every white-space rune of Unicode at either end, nothing else.
TEST(GoTextTrimSpace, TrimsUnicodeWhiteSpaceOnly) {
  const std::string_view kSpaces[] = {
      "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00a0", "\u1680",
      "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
      "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (const std::string_view sp : kSpaces) {
    const std::string s = std::string(sp) + "db1" + std::string(sp);
    EXPECT_EQ(TrimSpace(s), "db1") << ToHex(sp);
  }
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \u00a0\u3000 ", ""},
      {"\u00a0 a b \u2028", "a b"},
      // Not white space: zero-width space, Mongolian vowel separator, byte-order mark, and bytes
      // that are no valid UTF-8 (a lone continuation byte, a cut no-break space).
      {"\u200bdb1\u180e", "\u200bdb1\u180e"},
      {"\ufeffdb1", "\ufeffdb1"},
      {"\xa0"
       "db1\xc2",
       "\xa0"
       "db1\xc2"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << ToHex(in);
}

// ---------------------------------------------------------------------------------------------
// The committed files against a fresh run of the Go program.

TEST(GoTextPeer, VectorsMatchGo) {
  peers::ExpectGoOutputSameAsCommitted(kPeerDir, "vectors", kVectorsFile);
}

TEST(GoTextPeer, PrintTableMatchesGo) {
  peers::ExpectGoOutputSameAsCommitted(kPeerDir, "table", kTableFile);
}

}  // namespace
}  // namespace tq::kit
