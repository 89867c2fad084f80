// The command-line syntax, its error texts and the value kinds checked against what Go's flag
// package prints for the same inputs. testdata/flag_vectors.txt comes from the Go program in
// tests/peers/flagtext; when Go is installed, the program runs again and its output must equal
// the committed file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/config/flagset.h"
#include "foundation/config/value.h"
#include "peers/go_peer.h"

namespace tq::config {
namespace {

namespace fs = std::filesystem;

// Each test reads the vectors file into records of tab-separated fields and picks its own by the
// first field: "parse", "value" or "setname". A parse case spans several records, the arguments
// first and the expected outcome in those after it, while the other two kinds hold input and
// outcome in one record. Every case runs on a fresh PeerSet, so no value or mark carries over to
// the next. The last test compares the committed file itself with the output of the Go program.
const fs::path kSourceDir = TQ_SOURCE_DIR;
// This and kPeerDir must stay below kSourceDir: they are built from it at start-up, and globals of
// one source file are initialised in the order they are defined.
const fs::path kVectorsFile = kSourceDir / "src/foundation/config/testdata/flag_vectors.txt";
const fs::path kPeerDir = kSourceDir / "tests/peers/flagtext";
constexpr std::string_view kBadSyntax = "bad flag syntax: ";

// Keeps empty fields, since an empty text is a valid input: "a", two tabs and "b" give three
// fields. There is always at least one field, so callers may read the first without a check.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    // Without a further tab, tab - start is still at least the length left, and substr cuts it to
    // the end of the line.
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

std::vector<std::vector<std::string>> Records() {
  std::istringstream in(peers::ReadWholeFile(kVectorsFile));
  std::vector<std::vector<std::string>> records;
  std::string line;
  while (std::getline(in, line)) {
    // The test for an empty line comes first, as line[0] is read right after it.
    if (line.empty() || line[0] == '#') continue;
    records.push_back(SplitTabs(line));
  }
  return records;
}

// A refusing option value object, like the peer's.
class Choice : public Value {
 public:
  kit::Status Set(std::string_view text) override {
    // Refuses before it touches v_, which therefore only ever holds "a" or "b".
    if (text != "a" && text != "b") return kit::Error("value not allowed");
    v_ = std::string(text);
    return kit::Ok();
  }
  std::string String() const override { return v_; }

 private:
  std::string v_ = "a";
};

// The option set of the peer: one option of each kind, the help pair on one variable.
struct PeerSet {
  // The variables come before the value objects that point to them, and the set comes last. All of
  // them are ready when the constructor body registers the options, which reads each value's text
  // as its default.
  bool help = false, b = false, t = true;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::chrono::nanoseconds d{0};
  std::string s, token;
  Choice c;
  internal::KindValue<bool, bool> help_v{&help}, b_v{&b}, t_v{&t};
  internal::KindValue<int64_t, int64_t> i_v{&i};
  internal::KindValue<uint64_t, uint64_t> u_v{&u};
  internal::KindValue<double, double> f_v{&f};
  internal::KindValue<std::chrono::nanoseconds, std::chrono::nanoseconds> d_v{&d};
  internal::KindValue<std::string, std::string> s_v{&s}, token_v{&token};
  FlagSet set{"prog"};

  PeerSet() {
    // Both names share one value object, so setting either changes the text of both, but only the
    // name that was used gets the mark and is visited.
    set.Var(&help_v, "help", "");
    set.Var(&help_v, "h", "");
    set.Var(&b_v, "b", "");
    set.Var(&t_v, "t", "");
    set.Var(&i_v, "i", "");
    set.Var(&u_v, "u", "");
    set.Var(&f_v, "f", "");
    set.Var(&d_v, "d", "");
    set.Var(&s_v, "s", "");
    set.Var(&token_v, "api-token", "");
    set.Var(&c, "c", "");
  }
};

// The brackets keep item borders visible: one item "a b" gives [a b], two items give [a][b], and
// an empty item gives [].
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += "[" + item + "]";
  return out;
}

TEST(FlagText, CommandLinesReadAsGoReadsThem) {
  const auto records = Records();
  int cases = 0;
  for (size_t k = 0; k < records.size(); ++k) {
    // The records that follow a "parse" record are read by offset below; the loop passes over them
    // here because their first field differs.
    if (records[k][0] != "parse") continue;
    ++cases;
    const std::vector<std::string> args(records[k].begin() + 1, records[k].end());
    SCOPED_TRACE("args " + Join(args));
    ASSERT_LT(k + 1, records.size());
    PeerSet peer;
    const auto status = peer.set.Parse(args);
    const auto& err = records[k + 1];
    ASSERT_EQ(err[0], "  err");
    if (err[1] != "ok") {
      ASSERT_FALSE(status.ok());
      // A copy, as it may be shortened: "bad flag syntax: ---s=1" becomes "bad flag syntax: ---s".
      // When there is no "=", min turns npos into the size, where erase removes nothing instead of
      // throwing.
      std::string want = err[1];
      // Unlike Go, a malformed argument is shown without its value part.
      if (want.starts_with(kBadSyntax))
        want.erase(std::min(want.find('=', kBadSyntax.size()), want.size()));
      EXPECT_EQ(status.error().text(), want);
      continue;
    }
    ASSERT_TRUE(status.ok()) << status.error().text();
    ASSERT_LT(k + 3, records.size());
    // The first field is the record's label; the arguments left unread follow it.
    const std::vector<std::string> rest(records[k + 2].begin() + 1, records[k + 2].end());
    EXPECT_EQ(Join(peer.set.Args()), Join(rest));
    std::vector<std::string> set;
    // Visit goes in name order, not in the order of the command line, so the expected list has to
    // be in name order too.
    peer.set.Visit([&](const Flag& f) { set.push_back(f.name + "=" + f.value->String()); });
    const std::vector<std::string> want(records[k + 3].begin() + 1, records[k + 3].end());
    EXPECT_EQ(Join(set), Join(want));
  }
  // Guards against a vectors file that is empty or misread, with which the loop would pass without
  // checking anything.
  EXPECT_GT(cases, 30);
}

TEST(FlagText, ValuesReadAndShownAsGoDoes) {
  // Maps the kind named in a record to the PeerSet option of that kind; at() throws on a kind not
  // listed, which fails the test.
  const std::map<std::string, std::string> flag_of = {
      {"bool", "b"},  {"int", "i"},      {"uint", "u"},
      {"float", "f"}, {"duration", "d"}, {"string", "s"},
  };
  int cases = 0;
  for (const auto& r : Records()) {
    if (r[0] != "value") continue;
    // The fields are "value", the kind, the input text, "ok" or another word, and then the
    // resulting text or the error text.
    ASSERT_EQ(r.size(), 5u);
    ++cases;
    SCOPED_TRACE(r[1] + " [" + r[2] + "]");
    PeerSet peer;
    const Flag* flag = peer.set.Lookup(flag_of.at(r[1]));
    ASSERT_NE(flag, nullptr);
    // Kept to show that a refused input leaves the default in place.
    const std::string before = flag->value->String();
    const auto status = peer.set.Set(flag->name, r[2]);
    if (r[3] == "ok") {
      ASSERT_TRUE(status.ok()) << status.error().text();
      EXPECT_EQ(flag->value->String(), r[4]);
      EXPECT_TRUE(peer.set.IsSet(flag->name));
    } else {
      ASSERT_FALSE(status.ok()) << "read as " << flag->value->String();
      EXPECT_EQ(status.error().text(), r[4]);
      // Unlike Go, a refused text leaves the value and its mark alone.
      EXPECT_EQ(flag->value->String(), before);
      EXPECT_FALSE(peer.set.IsSet(flag->name));
    }
  }
  EXPECT_GT(cases, 150);
}

TEST(FlagText, SettingByNameFailsAsGoDoes) {
  int cases = 0;
  for (const auto& r : Records()) {
    if (r[0] != "setname") continue;
    ++cases;
    PeerSet peer;
    const auto status = peer.set.Set(r[1], r[2]);
    // The last field is either "ok" or the exact error text, so one comparison covers both
    // outcomes.
    EXPECT_EQ(status.ok() ? "ok" : status.error().text(), r[3]) << r[1] << "=" << r[2];
  }
  // An exact count, so adding or removing a setname vector means changing this number.
  EXPECT_EQ(cases, 4);
}

// ---------------------------------------------------------------------------------------------
// The committed file against a fresh run of the Go program.

TEST(FlagTextPeer, VectorsMatchGo) {
  peers::ExpectGoOutputSameAsCommitted(kPeerDir, "", kVectorsFile);
}

}  // namespace
}  // namespace tq::config
