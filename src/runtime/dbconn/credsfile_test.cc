#include "runtime/dbconn/credsfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>

#include "foundation/config/config_test_util.h"
#include "foundation/log/capture.h"
#include "runtime/dbconn/password.h"

namespace tq::dbconn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

std::unique_ptr<CredsContainer> MustLoad(std::string_view content) {
  CredsFile f = CredsContainerFromText(content);
  EXPECT_TRUE(f.status.ok()) << f.status.error().text();
  return std::move(f.container);
}

TEST(CredsFileTest, ShapesAndRejections) {
  struct Case {
    const char* name;
    std::string content;
    size_t len;       // entries kept
    const char* err;  // exact error text, or nullptr for none
  };
  const Case cases[] = {
      {"empty", "", 0, nullptr},
      {"only white space", " \n\t\r ", 0, nullptr},
      {"empty object", " {} ", 0, nullptr},
      {"flat", R"({"host":"h","port":"1","user":"u","pass":"p"})", 1, nullptr},
      {"per endpoint", R"({"db1:27017":{"user":"a"},"*:27017":{},"*:*":{"user":"c"}})", 3, nullptr},
      {"array", R"([{"host":"h"}])", 0, "invalid json (does not start with '{')"},
      // Every value a text, but "port", which may be an integer; anything else names its key.
      {"integer port", R"({"host":"h","port":27017})", 1, nullptr},
      {"integer port per endpoint", R"({"db1:1":{"port":1},"*:*":{"port":"2"}})", 2, nullptr},
      {"floating-point port", R"({"host":"h","port":27017.5})", 0,
       "json: member \"port\" of the file is a floating-point number, expected a text or an "
       "integer"},
      {"port with an exponent", R"({"port":27e3})", 0,
       "json: member \"port\" of the file is a floating-point number, expected a text or an "
       "integer"},
      {"boolean port", R"({"host":"h","port":true})", 0,
       "json: member \"port\" of the file is a boolean, expected a text or an integer"},
      {"null port", R"({"host":"h","port":null})", 0,
       "json: member \"port\" of the file is null, expected a text or an integer"},
      {"object port", R"({"host":"h","port":{"n":"1"}})", 0,
       "json: member \"port\" of the file is an object, expected a text or an integer"},
      {"array port", R"({"host":"h","port":["1"]})", 0,
       "json: member \"port\" of the file is an array, expected a text or an integer"},
      {"port of an entry", R"({"db1:1":{"port":false}})", 0,
       "json: member \"port\" of member \"db1:1\" is a boolean, expected a text or an integer"},
      {"integer user", R"({"host":"h","user":1})", 0,
       "json: member \"user\" of the file is an integer, expected a text"},
      {"integer password", R"({"pass":1234})", 0,
       "json: member \"pass\" of the file is an integer, expected a text"},
      {"null password", R"({"user":"u","pass":null})", 0,
       "json: member \"pass\" of the file is null, expected a text"},
      {"boolean value", R"({"sslEnabled":true})", 0,
       "json: member \"sslEnabled\" of the file is a boolean, expected a text"},
      {"array value", R"({"host":["a","b"]})", 0,
       "json: member \"host\" of the file is an array, expected a text"},
      {"null entry", R"({"db1:1":{"user":"u"},"db2:2":null})", 0,
       "json: member \"db2:2\" is null, expected an object of texts"},
      {"nested too deep", R"({"db1:1":{"user":{"x":"y"}}})", 0,
       "json: member \"user\" of member \"db1:1\" is an object, expected a text"},
      {"mixed shapes", R"({"db1:1":{"user":"u"},"pass":"p"})", 0,
       "json: member \"pass\" is a string, expected an object of texts"},
      {"entry without a colon", R"({"db1":{"user":"u"}})", 0,
       "invalid host:port \"db1\" (expected ':')"},
      {"trailing comma in key", R"({"db1:27017,db2:27017":{"user":"u"}})", 0,
       "invalid host:port \"db1:27017,db2:27017\" (unexpected ',')"},
      {"key without port", R"({"db1:":{"user":"u"}})", 0,
       "invalid host:port \"db1:\" (expected ':')"},
      {"key without host", R"({":27017":{"user":"u"}})", 0,
       "invalid host:port \":27017\" (expected ':')"},
      {"key with a blank port", R"({"db1: ":{"user":"u"}})", 0,
       "invalid host:port \"db1: \" (extra spaces)"},
      // A key quoted by an error shows its user information masked.
      {"bad key with user information", R"({"u:k3y@db1:1,db2:2":{}})", 0,
       "invalid host:port \"u:****@db1:1,db2:2\" (unexpected ',')"},
      {"bad member under a key with user information", R"({"u:k3y@db1:1":{"user":1}})", 0,
       "json: member \"user\" of member \"u:****@db1:1\" is an integer, expected a text"},
      {"bad key whose password reads as a port and a path",
       R"({"mongodb://mon:12/QX9w@db1:1,db2:2":{}})", 0,
       "invalid host:port \"mongodb://mon:****@db1:1,db2:2\" (unexpected ',')"},
      {"bad key whose password holds '@' and '/'", R"({"mongodb://mon:p@ss/QX9x@db1:1,db2:2":{}})",
       0, "invalid host:port \"mongodb://mon:****@db1:1,db2:2\" (unexpected ',')"},
  };
  for (const Case& c : cases) {
    CredsFile f = CredsContainerFromText(c.content);
    ASSERT_NE(f.container, nullptr) << c.name;
    EXPECT_EQ(f.container->Len(), c.len) << c.name;
    if (c.err == nullptr) {
      EXPECT_TRUE(f.status.ok()) << c.name << ": " << f.status.error().text();
    } else {
      ASSERT_FALSE(f.status.ok()) << c.name;
      EXPECT_EQ(f.status.error().text(), c.err) << c.name;
    }
  }
}

TEST(CredsFileTest, SyntaxErrorsNeverQuoteTheFile) {
  for (const char* content : {R"({"pass": "s3cr3t)", R"({"pass": "s3cr3t"} s3cr3t)",
                              "{\"pass\": \"s3cr3t\n\"}", R"({"pass": s3cr3t})"}) {
    CredsFile f = CredsContainerFromText(content);
    ASSERT_FALSE(f.status.ok()) << content;
    EXPECT_THAT(f.status.error().text(), HasSubstr("invalid json: ")) << content;
    EXPECT_THAT(f.status.error().text(), Not(HasSubstr("s3cr3t"))) << content;
    EXPECT_EQ(f.container->Len(), 0u);
  }
}

TEST(CredsFileTest, KeysAreTrimmedAndSplitAtTheLastColon) {
  auto c = MustLoad(R"({" db1 : 27017 ": {"user": "a"}, "[::1]:27017": {"user": "b"},
                       "::1:27018": {"user": "c"}})");
  EXPECT_EQ(c->GetCredsForHostPort({"db1", "27017"}), (Creds{{"user", "a"}}));
  EXPECT_EQ(c->GetCredsForHostPort({"[::1]", "27017"}), (Creds{{"user", "b"}}));
  EXPECT_EQ(c->GetCredsForHostPort({"::1", "27018"}), (Creds{{"user", "c"}}));
  EXPECT_EQ(c->GetCredsForHostPort({"db1", "27018"}), std::nullopt);
}

// Names and values are trimmed of Unicode white space (blanks, tab, no-break space, ideographic
// space, line separator), but the values of "user" and "pass", which are taken as written; an
// integer "port" reads as its decimal text.
TEST(CredsFileTest, ValuesAsRead) {
  struct Case {
    const char* name;
    std::string content;  // a flat file, or one entry "db1:1"
    Creds want;
  };
  const Case cases[] = {
      {"trimmed names and values",
       R"({" host\u3000": "\u00a0db1 ", "\tdb": "admin\u2028", "port": " 27017"})",
       {{"host", "db1"}, {"db", "admin"}, {"port", "27017"}}},
      {"password with blanks around it",
       R"({"user": "u", "pass": " p w "})",
       {{"user", "u"}, {"pass", " p w "}}},
      {"password of blanks only", R"({"pass": "   "})", {{"pass", "   "}}},
      {"password with Unicode white space",
       R"({"pass": "\u00a0pw\t\u3000"})",
       {{"pass", "\u00a0pw\t\u3000"}}},
      {"user with blanks, names trimmed",
       R"({" user\u3000": " u ", "\u00a0pass": "\tp"})",
       {{"user", " u "}, {"pass", "\tp"}}},
      {"per endpoint",
       R"({"db1:1": {" user ": "\u00a0u", "pass": " p ", "host": "db1\t"}})",
       {{"user", "\u00a0u"}, {"pass", " p "}, {"host", "db1"}}},
      {"integer port", R"({"port": 27017})", {{"port", "27017"}}},
      {"integer port per endpoint", R"({"db1:1": {"port": 27018}})", {{"port", "27018"}}},
      {"negative port as written", R"({"port": -1, "host": "h"})", {{"port", "-1"}, {"host", "h"}}},
      {"unsigned beyond int64",
       R"({"port": 18446744073709551615})",
       {{"port", "18446744073709551615"}}},
  };
  for (const Case& c : cases) {
    auto container = MustLoad(c.content);
    EXPECT_EQ(container->GetCredsForHostPort({"db1", "1"}), c.want) << c.name;
  }
}

TEST(CredsFileTest, LookupPrefersTheFewestWildcards) {
  auto c = MustLoad(R"({"db1:27017": {"user": "exact"}, "db1:*": {"user": "host"},
                       "*:*": {"user": "any"}})");
  struct Case {
    HostPort query;
    const char* user;  // nullptr: no match
  };
  const Case cases[] = {
      {{"db1", "27017"}, "exact"},
      {{"db1", "27018"}, "host"},
      {{"db2", "27017"}, "any"},
      {{"", ""}, "any"},
  };
  for (const Case& k : cases) {
    std::optional<Creds> got = c->GetCredsForHostPort(k.query);
    ASSERT_TRUE(got.has_value()) << k.query.host << ":" << k.query.port;
    EXPECT_EQ(Get(*got, "user"), k.user) << k.query.host << ":" << k.query.port;
  }

  // A wildcard in the query counts too: "*" / 27017 matches db9:27017 with one wildcard,
  // fewer than "*:*" needs.
  auto db9 = MustLoad(R"({"db9:27017": {"user": "db9"}, "*:*": {"user": "any"}})");
  EXPECT_EQ(db9->GetCredsForHostPort({"*", "27017"}), (Creds{{"user", "db9"}}));

  auto specific = MustLoad(R"({"db1:27017": {"user": "a"}})");
  EXPECT_EQ(specific->GetCredsForHostPort({"", ""}), std::nullopt);
  EXPECT_EQ(specific->GetCredsForHostPort({"db1", "1"}), std::nullopt);
}

TEST(CredsFileTest, EqualWildcardCountsGiveOneOfTheTiedEntries) {
  auto c = MustLoad(R"({"*:27017": {"user": "port"}, "db1:*": {"user": "host"}})");
  std::optional<Creds> got = c->GetCredsForHostPort({"db1", "27017"});
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(Get(*got, "user"), ::testing::AnyOf("port", "host"));
}

TEST(CredsFileTest, FlatFileMatchesEveryQuery) {
  auto c = MustLoad(R"({"host": "h", "port": "1", "pass": "p"})");
  const Creds want = {{"host", "h"}, {"port", "1"}, {"pass", "p"}};
  for (const HostPort& q : {HostPort{"", ""}, HostPort{"other", "2"}, HostPort{"*", "*"}}) {
    EXPECT_EQ(c->GetCredsForHostPort(q), want);
  }
}

TEST(CredsFileTest, MatchCountsWildcards) {
  struct Case {
    HostPort key, query;
    int want;
  };
  const Case cases[] = {
      {{"a", "1"}, {"a", "1"}, 0},  {{"a", "*"}, {"a", "1"}, 1},  {{"*", "1"}, {"a", "1"}, 1},
      {{"*", "*"}, {"a", "1"}, 2},  {{"a", "1"}, {"*", "1"}, 1},  {{"*", "*"}, {"", ""}, 2},
      {{"a", "1"}, {"b", "1"}, -1}, {{"a", "1"}, {"a", "2"}, -1}, {{"a", "*"}, {"", ""}, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.key.Match(c.query), c.want)
        << c.key.host << ":" << c.key.port << " / " << c.query.host << ":" << c.query.port;
  }
}

TEST(CredsFileTest, StringMasksPasswords) {
  auto c = MustLoad(R"({"db1:1": {"user": "u", "pass": "s3cr3t"}, "db2:2": {"user": "v"},
                       "w:k3y@db3:3": {"host": "//a:v4l@h", "port": "b:p@rt@1"}})");
  const std::string s = c->String();
  for (const char* secret : {"s3cr3t", "k3y", "v4l", "p@rt"})
    EXPECT_THAT(s, Not(HasSubstr(secret)));
  EXPECT_EQ(s,
            "{db1:1: map[string]string{\"pass\":\"****\", \"user\":\"u\"}, "
            "db2:2: map[string]string{\"pass\":\"***\", \"user\":\"v\"}, "
            "w:****@db3:3: map[string]string{\"host\":\"//a:****@h\", \"pass\":\"***\", "
            "\"port\":\"b:****@1\"}}");
}

class CredsFileOnDiskTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    return dir_.Write(name, content);
  }
  config::testing::TempDir dir_;
};

TEST_F(CredsFileOnDiskTest, ReadsAndReportsFileErrors) {
  CredsFile none = newCredsContainer("");
  EXPECT_TRUE(none.status.ok());
  EXPECT_EQ(none.container->Len(), 0u);

  CredsFile ok = newCredsContainer(Write("ok.json", R"({"user": "u", "pass": "p"})"));
  EXPECT_TRUE(ok.status.ok());
  EXPECT_EQ(ok.container->Len(), 1u);

  // A file that cannot be parsed is named like a missing one.
  const std::string bad = Write("bad.json", R"({"user": "u", "pass": "s3cr3t)");
  CredsFile unparsed = newCredsContainer(bad);
  ASSERT_FALSE(unparsed.status.ok());
  EXPECT_THAT(unparsed.status.error().text(),
              StartsWith("credentials file " + bad + ": invalid json: "));
  EXPECT_THAT(unparsed.status.error().text(), Not(HasSubstr("s3cr3t")));

  const std::string missing = (dir_.path() / "missing.json").string();
  CredsFile gone = newCredsContainer(missing);
  ASSERT_FALSE(gone.status.ok());
  EXPECT_EQ(gone.status.error().text(), "open " + missing + ": no such file or directory");
  EXPECT_EQ(gone.container->Len(), 0u);
}

// A FIFO, a device, a directory or a file over the limit gives an error naming it, and nothing
// waits: each answer comes within a second.
TEST_F(CredsFileOnDiskTest, OnlyARegularFileIsReadAndNothingWaits) {
  for (const config::testing::UnusablePath& p :
       config::testing::UnusablePaths(dir_, kMaxCredsFileSize, "credentials file")) {
    const std::optional<std::string> got = config::testing::ResultWithin(1, [&] {
      CredsFile f = newCredsContainer(p.path);
      if (f.container->Len() != 0) return std::string("entries kept");
      return f.status.ok() ? std::string("ok") : f.status.error().text();
    });
    ASSERT_TRUE(got.has_value()) << p.kind << ": no answer within a second";
    EXPECT_EQ(*got, p.error) << p.kind;
  }
}

// A file that group or others may read or write is used, with a warning naming it and its mode
// (also when its content cannot be used).
TEST_F(CredsFileOnDiskTest, AFileOthersMayReadOrWriteIsUsedWithAWarning) {
  const std::string path = Write("creds.json", R"({"user": "u", "pass": "p"})");
  const std::pair<mode_t, const char*> cases[] = {
      {0600, nullptr}, {0400, nullptr}, {0640, "0640"}, {0620, "0620"},
      {0604, "0604"},  {0602, "0602"},  {0644, "0644"},
  };
  for (const auto& [mode, shown] : cases) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    log::ScopedCapture capture;
    CredsFile f = newCredsContainer(path);
    EXPECT_TRUE(f.status.ok()) << mode;
    EXPECT_EQ(f.container->Len(), 1u) << mode;
    if (shown == nullptr) {
      EXPECT_EQ(f.warning, "") << mode;
    } else {
      EXPECT_EQ(f.warning, "credentials file " + path + " has mode " + shown +
                               ": group or others can read or write it");
    }
    // The caller logs it.
    EXPECT_THAT(capture.LinesWithoutPid(), IsEmpty()) << mode;
  }
  const std::string bad = Write("bad.json", "{");
  ASSERT_EQ(::chmod(bad.c_str(), 0644), 0);
  CredsFile f = newCredsContainer(bad);
  EXPECT_FALSE(f.status.ok());
  EXPECT_EQ(f.warning,
            "credentials file " + bad + " has mode 0644: group or others can read or write it");
}

TEST_F(CredsFileOnDiskTest, BadKeyKeepsTheEntriesStoredBeforeIt) {
  // Members are visited in key order: "a:1" is stored before "b" fails.
  const std::string path = Write("bad.json", R"({"a:1": {"user": "u"}, "b": {}})");
  CredsFile f = newCredsContainer(path);
  ASSERT_FALSE(f.status.ok());
  EXPECT_EQ(f.status.error().text(),
            "credentials file " + path + ": invalid host:port \"b\" (expected ':')");
  EXPECT_EQ(f.container->Len(), 1u);
}

TEST(GetHostPortFromBindingTest, SplitsAndValidates) {
  struct Case {
    const char* key;
    const char* host;  // nullptr: error
    const char* port_or_err;
  };
  const Case cases[] = {
      {"db1:27017", "db1", "27017"},
      {" db1 : 27017 ", "db1", "27017"},
      // Unicode white space too: no-break space, ideographic space, line separator.
      {"db1\u00a0:27017", "db1", "27017"},
      {"\u3000db1:\u2028 27017\u00a0", "db1", "27017"},
      {"db1:\u00a0", nullptr, "extra spaces"},
      // Not white space: zero-width space.
      {"db1\u200b:27017", "db1\u200b", "27017"},
      {"[::1]:27017", "[::1]", "27017"},
      {"::1:27017", "::1", "27017"},
      {"*:*", "*", "*"},
      {"a,b:1", nullptr, "unexpected ','"},
      {"db1", nullptr, "expected ':'"},
      {":1", nullptr, "expected ':'"},
      {"db1:", nullptr, "expected ':'"},
      {"db1: ", nullptr, "extra spaces"},
      {" :1", nullptr, "extra spaces"},
  };
  for (const Case& c : cases) {
    kit::Result<HostPort> r = GetHostPortFromBinding(c.key);
    if (c.host == nullptr) {
      ASSERT_FALSE(r.ok()) << c.key;
      EXPECT_EQ(r.error().text(), c.port_or_err) << c.key;
    } else {
      ASSERT_TRUE(r.ok()) << c.key;
      EXPECT_EQ(r->host, c.host) << c.key;
      EXPECT_EQ(r->port, c.port_or_err) << c.key;
    }
  }
}

TEST(PasswordTest, GeneratesFromTheAlphabet) {
  kit::Result<std::string> a = password::Generate(16);
  kit::Result<std::string> b = password::Generate(16);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 16u);
  EXPECT_EQ(a->find_first_not_of(password::kAlphabet), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_EQ(password::kAlphabet.size(), 64u);
}

TEST(PasswordTest, MapsBytesByTheirLowSixBitsAndReportsSourceFailure) {
  auto bytes = [](unsigned char* buf, int num) {
    static const unsigned char kBytes[] = {0, 63, 64, 255, 26, 189};
    for (int i = 0; i < num; ++i) buf[i] = kBytes[i % 6];
    return 1;
  };
  kit::Result<std::string> r = password::detail::GenerateFrom(bytes, 6);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "a-a-A9");

  auto failing = [](unsigned char*, int) { return 0; };
  kit::Result<std::string> bad = password::detail::GenerateFrom(failing, 16);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().text(), HasSubstr("cryptographic random source failed"));
}

TEST(CredsFileTest, NumberBeyondADoubleIsAnErrorThatDoesNotQuoteIt) {
  CredsFile f = CredsContainerFromText(R"({"host": "db1", "port": 27017e400})");
  ASSERT_FALSE(f.status.ok());
  EXPECT_EQ(f.status.error().text(), "invalid json: a number out of range");
  EXPECT_EQ(f.container->Len(), 0u);
}

}  // namespace
}  // namespace tq::dbconn
