// The Go text helpers checked against what Go itself prints. The vectors in
// testdata/gotext_vectors.txt come from the Go program in tests/peers/gotext; when Go is
// installed, the program runs again and its output must equal the committed files.
#include "kit/gotext.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kit/panic.h"

namespace tq::kit {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = TQ_SOURCE_DIR;
const fs::path kVectorsFile = kSourceDir / "src/kit/testdata/gotext_vectors.txt";
const fs::path kTableFile = kSourceDir / "src/kit/goprint_table.inc";
const fs::path kPeerDir = kSourceDir / "tests/peers/gotext";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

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

// Hex text to bytes; false on odd length or a non-hex digit.
bool FromHex(const std::string& hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(hex.substr(i, 2).c_str(), "%2x", &value) != 1) return false;
    out += static_cast<char>(value);
  }
  return true;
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
  std::istringstream in(ReadFile(kVectorsFile));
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
        ok = FromHex(f[1], c.input);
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
        ok = FromHex(f[1], c.input);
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

// ---------------------------------------------------------------------------------------------
// The committed files against a fresh run of the Go program.

bool GoOnPath() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::istringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((fs::path(dir) / "go").c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs `go run . <mode>` in the peer's folder, off-line, with its caches in a fresh temporary
// folder. Returns false with a message when Go fails.
bool RunPeer(const std::string& mode, std::string& out, std::string& message) {
  std::string tmpl = (fs::temp_directory_path() / "gotext-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    message = "cannot make a temporary folder";
    return false;
  }
  const fs::path tmp = tmpl;
  const std::string quoted_peer = "'" + kPeerDir.string() + "'";
  const std::string quoted_tmp = "'" + tmp.string() + "'";
  const std::string command = "cd " + quoted_peer +
                              " && env GOENV=off GOFLAGS=-mod=mod GOPROXY=off GOSUMDB=off "
                              "GOTOOLCHAIN=local GOTELEMETRY=off GOCACHE=" +
                              quoted_tmp + "/cache GOPATH=" + quoted_tmp + "/path go run . " +
                              mode + " 2>" + quoted_tmp + "/stderr";
  out.clear();
  int status = -1;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    status = ::pclose(pipe);
  }
  message = "go run . " + mode + " exited with status " + std::to_string(status) + ": " +
            ReadFile(tmp / "stderr");
  std::error_code ignored;
  fs::remove_all(tmp, ignored);
  return status == 0;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Compares a fresh output with a committed file, naming the first line that differs.
void ExpectSameAsCommitted(const std::string& mode, const fs::path& committed_file) {
  if (!GoOnPath()) GTEST_SKIP() << "go is not on PATH; the committed vectors still run";
  ASSERT_EQ(kPeerDir.string().find('\''), std::string::npos);
  std::string fresh, message;
  ASSERT_TRUE(RunPeer(mode, fresh, message)) << message;
  const std::string committed = ReadFile(committed_file);
  // The first line names the Go release and Unicode version the files are pinned to.
  if (FirstLine(fresh) != FirstLine(committed)) {
    GTEST_SKIP() << "the go on PATH is \"" << FirstLine(fresh) << "\"; the files are pinned to \""
                 << FirstLine(committed) << "\"";
  }
  if (fresh == committed) return;
  std::istringstream a(fresh), b(committed);
  std::string la, lb;
  int line = 0;
  for (;;) {
    ++line;
    const bool more_a = static_cast<bool>(std::getline(a, la));
    const bool more_b = static_cast<bool>(std::getline(b, lb));
    if (!more_a && !more_b) break;
    if (!more_a || !more_b || la != lb) {
      ADD_FAILURE() << committed_file << " is stale at line " << line << "\n  go:        " << la
                    << "\n  committed: " << lb << "\nregenerate with: cd tests/peers/gotext && "
                    << "go run . " << mode << " > " << committed_file;
      return;
    }
  }
  ADD_FAILURE() << committed_file << " differs from go's output in line endings";
}

TEST(GoTextPeer, VectorsMatchGo) { ExpectSameAsCommitted("vectors", kVectorsFile); }

TEST(GoTextPeer, PrintTableMatchesGo) { ExpectSameAsCommitted("table", kTableFile); }

}  // namespace
}  // namespace tq::kit
