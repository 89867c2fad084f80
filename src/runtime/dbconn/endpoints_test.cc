#include "runtime/dbconn/endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/log/capture.h"
#include "kit/redact.h"
#include "runtime/dbconn/creds.h"

namespace tq::dbconn {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Strings = std::vector<std::string>;

// "host:port user/pass" of each candidate, "-" for an emptied slot.
Strings Describe(const std::vector<Creds>& list) {
  Strings out;
  for (const Creds& c : list) {
    if (c.empty()) {
      out.push_back("-");
      continue;
    }
    std::string s = Get(c, "host") + ":" + Get(c, "port");
    if (c.count("user") || c.count("pass")) s += " " + Get(c, "user") + "/" + Get(c, "pass");
    out.push_back(s);
  }
  return out;
}

const Strings kUsers = {"", "root", "admin"};
const Strings kPasswords = {""};

TEST(CredsTest, MaskingAndSummaries) {
  const Creds full = {{"user", "u"}, {"pass", "s3cr3t"}, {"host", "h"}, {"port", "1"}, {"db", "d"}};
  const Creds empty_pass = {{"user", "u"}, {"pass", ""}, {"host", "h"}};
  const Creds no_pass = {{"user", "u"}};

  EXPECT_EQ(MaskPass(full), Variation(full, {{"pass", "****"}}));
  EXPECT_EQ(MaskPass(empty_pass), Variation(empty_pass, {{"pass", "***"}}));
  EXPECT_EQ(MaskPass(no_pass), (Creds{{"user", "u"}, {"pass", "***"}}));

  EXPECT_EQ(LoggingDSN(full, true), "u:****@h:1/d");
  EXPECT_EQ(LoggingDSN(empty_pass, true), "u:***@h:/");
  EXPECT_EQ(LoggingDSN(full, false), "u:s3cr3t@h:1/d");
  EXPECT_EQ(LoggingDSN({}, true), ":***@:/");

  // The form of the fatal exit: a password marker only where the map has a password, even an
  // empty one; user information only where it has a user or a password; nothing without any.
  EXPECT_EQ(MaskedDSN(full), "u:****@h:1/d");
  EXPECT_EQ(MaskedDSN(empty_pass), "u:***@h:/");
  EXPECT_EQ(MaskedDSN({{"pass", ""}}), ":***@:/");
  EXPECT_EQ(MaskedDSN({{"user", "u"}, {"host", "h"}, {"port", "1"}, {"db", "d"}}), "u@h:1/d");
  EXPECT_EQ(MaskedDSN({{"user", ""}, {"host", "h"}, {"port", "1"}}), "h:1/");
  EXPECT_EQ(MaskedDSN({{"port", "1"}}), ":1/");
  EXPECT_EQ(MaskedDSN({}), "");
  EXPECT_EQ(MaskedDSN({{"source", "file"}, {"sslEnabled", "true"}}), "");
  EXPECT_EQ(MaskedDSN({{"user", "mongodb://b:pw2@h"}, {"host", "u:pw1@h"}}),
            "mongodb://b:****@h@u:****@h:/");

  EXPECT_EQ(GoMapLiteral(MaskPass(empty_pass)),
            R"(map[string]string{"host":"h", "pass":"***", "user":"u"})");
  EXPECT_EQ(GoMapLiteral({{"a\"b", "x\ny"}}), R"(map[string]string{"a\"b":"x\ny"})");
  EXPECT_EQ(GoMapLiteral({}), "map[string]string{}");

  EXPECT_EQ(KeySummary({{"host", "h"}, {"pass", "p"}, {"port", "1"}, {"db", ""}}),
            "(db*,host,pass,port)");
  EXPECT_EQ(KeySummary({}), "()");
}

// Any value (and any key) may hold a whole connection URI with a password.
TEST(CredsTest, MaskingCoversPasswordsInsideUris) {
  const Creds m = {{"host", "mongodb://a:pw1@h:1"}, {"user", "mongodb://b:pw2@h"},
                   {"db", "x?mongodb://c:pw3@h"},   {"port", "mongodb://d:pw4@h"},
                   {"pass", "mongodb://e:pw5@h"},   {"mongodb://f:pw6@h", "k"}};
  EXPECT_EQ(MaskPass(m), (Creds{{"host", "mongodb://a:****@h:1"},
                                {"user", "mongodb://b:****@h"},
                                {"db", "x?mongodb://c:****@h"},
                                {"port", "mongodb://d:****@h"},
                                {"pass", "****"},
                                {"mongodb://f:****@h", "k"}}));
  EXPECT_EQ(LoggingDSN(m, true),
            "mongodb://b:****@h:****@mongodb://a:****@h:1:mongodb://d:****@h/"
            "x?mongodb://c:****@h");
  EXPECT_EQ(KeySummary(m), "(db,host,mongodb://f:****@h,pass,port,user)");
  EXPECT_EQ(kit::MaskText("dial mongodb://a:pw1@h:1: refused"),
            "dial mongodb://a:****@h:1: refused");
}

// A host (or any key or value) holding user information in each form a person writes it; hosts
// without user information come through whole.
TEST(CredsTest, HostTextsShowWithTheirPasswordsMasked) {
  const struct {
    const char* host;
    const char* masked;
  } cases[] = {
      {"u:pw@h", "u:****@h"},
      {"//u:pw@h:27017", "//u:****@h:27017"},
      {"mongodb://u:a://b@h", "mongodb://u:****@h"},
      {"u:a://b@h", "u:****@h"},
      {"u:p@ss@h", "u:****@h"},
      {"u:pw@[::1]:27017", "u:****@[::1]:27017"},
      {"mongodb+srv://u:pw@c0.example.net/?w=1", "mongodb+srv://u:****@c0.example.net/?w=1"},
      {"h", "h"},
      {"[::1]", "[::1]"},
      {"h1:27017,h2:27017", "h1:27017,h2:27017"},
      {"mongodb+srv://c0.example.net/?authSource=a@b",
       "mongodb+srv://c0.example.net/?authSource=a@b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const Creds m = {{"host", c.host}, {"port", "1"}, {"user", "v"}, {"pass", "x"}};
    EXPECT_EQ(kit::MaskValue(c.host), c.masked);
    EXPECT_EQ(Get(MaskPass(m), "host"), c.masked);
    EXPECT_EQ(LoggingDSN(m, true), std::string("v:****@") + c.masked + ":1/");
    EXPECT_EQ(KeySummary({{c.host, "h"}}), std::string("(") + c.masked + ")");
    EXPECT_EQ(kit::MaskText(std::string("invalid host \"") + c.host + "\": not a host name"),
              std::string("invalid host \"") + c.masked + "\": not a host name");
  }
}

TEST(EndpointsTest, HostVariations) {
  EXPECT_THAT(hostVariations(""), ElementsAre());
  EXPECT_THAT(hostVariations("db1.example"), ElementsAre("db1.example"));
  EXPECT_THAT(hostVariations("localhost"), ElementsAre("localhost", "127.0.0.1", "::1"));
  EXPECT_THAT(hostVariations("::1"), ElementsAre("::1", "127.0.0.1", "localhost"));
  for (const char* any : {"0.0.0.0", "%", "'%'", "[::]", "[::1]", "::", "0"}) {
    EXPECT_THAT(hostVariations(any), ElementsAre("127.0.0.1", "::1", "localhost")) << any;
  }
}

TEST(EndpointsTest, ParseBindingsSplitsAtTheLastColonBeforeDigits) {
  EXPECT_THAT(parseBindings("10.0.0.1:27017,bad,[::1]:27018,a:b:3,h:12x,:5"),
              ElementsAre(hostport{"10.0.0.1", "27017"}, hostport{"[::1]", "27018"},
                          hostport{"a:b", "3"}, hostport{"h", "12"}, hostport{"", "5"}));
  EXPECT_THAT(parseBindings(""), ElementsAre());
}

TEST(EndpointsTest, EndpointVariationsOrder) {
  struct Case {
    const char* name;
    Creds c;
    const char* binding;
    Strings want;
  };
  const Case cases[] = {
      {"nothing at all", {}, "", {}},
      {"configured only, no binding", {{"host", "db1"}, {"port", "1"}}, "", {"db1:1"}},
      {"loopback host, binding on its port",
       {{"host", "localhost"}, {"port", "27017"}},
       "127.0.0.1:27017",
       {"localhost:27017", "127.0.0.1:27017", "::1:27017"}},
      {"binding on another port",
       {{"host", "db1"}, {"port", "1"}},
       "10.0.0.1:2",
       {"db1:1", "db1:2", "10.0.0.1:1", "10.0.0.1:2"}},
      {"no configured map, binding gives host and port variations",
       {},
       "127.0.0.1:27017",
       {"127.0.0.1:27017", "::1:27017", "localhost:27017"}},
      {"port 4567 skipped among several",
       {{"host", "db1"}, {"port", "1"}},
       "10.0.0.1:4567,10.0.0.2:1",
       {"db1:1", "10.0.0.2:1"}},
      {"port 4567 alone kept",
       {{"host", "db1"}, {"port", "1"}},
       "10.0.0.1:4567",
       {"db1:1", "db1:4567", "10.0.0.1:1", "10.0.0.1:4567"}},
      // Hosts are used once per call: the second binding adds its port to the configured host
      // (no used-host check there) but no host variations already made.
      {"shared used set",
       {{"host", "localhost"}, {"port", "1"}},
       "127.0.0.1:2,127.0.0.1:3",
       {"localhost:1", "127.0.0.1:1", "127.0.0.1:2", "::1:1", "::1:2", "localhost:2",
        "localhost:3"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Describe(EndpointVariations(c.c, c.binding)), ElementsAreArray(c.want)) << c.name;
  }
}

TEST(EndpointsTest, CredentialAndDatabaseVariations) {
  const Creds anon = {{"host", "h"}};
  EXPECT_THAT(Describe(credentialVariations(anon, kUsers, {"", "x"})),
              ElementsAre("h: /", "h: /x", "h: root/", "h: root/x", "h: admin/", "h: admin/x"));
  // Own user and password first, then the lists without them.
  const Creds own = {{"host", "h"}, {"user", "root"}, {"pass", "p"}};
  EXPECT_THAT(Describe(credentialVariations(own, kUsers, {"", "p"})),
              ElementsAre("h: root/p", "h: root/", "h: /p", "h: /", "h: admin/p", "h: admin/"));
  EXPECT_THAT(credentialVariations(anon, {}, kPasswords), ElementsAre());

  const std::vector<Creds> dbs =
      DatabaseVariations({{"db", "admin"}}, {"admin", "test", "x", "test"});
  ASSERT_EQ(dbs.size(), 2u);
  EXPECT_EQ(Get(dbs[0], "db"), "test");
  EXPECT_EQ(Get(dbs[1], "db"), "x");
}

TEST(EndpointsTest, ApiScore) {
  struct Case {
    Creds c, v;
    uint32_t want;
  };
  const Creds remote = {{"host", "db1"}, {"port", "1"}, {"user", "u"}, {"pass", "p"}};
  const Case cases[] = {
      {remote, remote, 1 + 256 + 32 + 16},
      {remote, Variation(remote, {{"host", "db2.example"}}), 1 + 64 + 48},
      {remote, Variation(remote, {{"host", "db2"}, {"port", "2"}}), 64 + 128 + 48},
      {remote, Variation(remote, {{"host", "::1"}}), 1 + 48},
      {remote, Variation(remote, {{"pass", "q"}}), 1 + 256 + 32},
      {remote, Variation(remote, {{"user", "root"}, {"pass", ""}}), 1 + 256 + 16},
      {remote, Variation(remote, {{"user", "root"}}), 1 + 256},
      // A local configured host uses the small weights.
      {{{"host", "localhost"}, {"port", "1"}}, {{"host", "localhost"}, {"port", "1"}}, 8 + 1 + 48},
      {{{"host", "0.0.0.0"}}, {{"host", "db"}}, 2 + 4 + 1 + 48},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(endpointScoreAPI(c.c, c.v), c.want) << Get(c.v, "host") << ":" << Get(c.v, "port");
  }
}

TEST(EndpointsTest, HostPortMatchesBinding) {
  struct Case {
    const char* binding;
    const char* host;
    const char* port;
    bool host_matched, port_matched, exact;
  };
  const Case cases[] = {
      {"0.0.0.0:27017", "localhost", "27017", true, true, true},
      {"0.0.0.0:27017", "127.0.0.1", "27017", true, true, true},
      {"0.0.0.0:27017", "::1", "27017", true, true, true},
      {"0.0.0.0:27017", "10.0.0.1", "27017", false, true, false},
      {"0.0.0.0:27017", "0.0.0.0", "27017", false, true, false},
      {"[::]:1", "localhost", "2", true, false, false},
      {"10.0.0.1:1, 10.0.0.2:2", "10.0.0.2", "2", true, true, true},
      {"10.0.0.1:1,10.0.0.2:2", "10.0.0.1", "2", true, true, false},
      // 70000 compares as 4464 but is no valid port.
      {"10.0.0.1:4464", "10.0.0.1", "70000", true, false, false},
      {"10.0.0.1:0", "10.0.0.1", "0", true, false, false},
      {"db.example:1", "db.example", "1", false, false, false},
      {"", "localhost", "1", false, false, false},
  };
  for (const Case& c : cases) {
    const auto [h, p, e] = hostPortMatchesBinding(c.binding, c.host, c.port);
    EXPECT_EQ(h, c.host_matched) << c.binding << " " << c.host << ":" << c.port;
    EXPECT_EQ(p, c.port_matched) << c.binding << " " << c.host << ":" << c.port;
    EXPECT_EQ(e, c.exact) << c.binding << " " << c.host << ":" << c.port;
  }
}

TEST(EndpointsTest, BindingScore) {
  const char* binding = "127.0.0.1:27017";
  EXPECT_EQ(endpointScoreBinding(binding, {{"host", "127.0.0.1"}, {"port", "27017"}}), 1 + 16 + 32);
  EXPECT_EQ(endpointScoreBinding(binding, {{"host", "::1"}, {"port", "27017"}}), 1 + 8 + 32);
  EXPECT_EQ(endpointScoreBinding(binding, {{"host", "localhost"}, {"port", "27017"}}), 1 + 4 + 32);
  EXPECT_EQ(endpointScoreBinding(binding, {{"host", "localhost"}, {"port", "1"}}), 4);
  EXPECT_EQ(endpointScoreBinding("10.0.0.1:1", {{"host", "10.0.0.1"}, {"port", "1"}}), 1 + 2 + 32);
  EXPECT_EQ(endpointScoreBinding(binding, {{"host", "db"}, {"port", "27017"}}), 1);
}

// Candidates with their scores, recomputed the way the ranking weighs them.
std::vector<std::pair<std::string, uint32_t>> Ranked(const Creds& c, const char* binding,
                                                     bool binding_counts) {
  std::vector<std::pair<std::string, uint32_t>> out;
  for (const Creds& v : PrioritizedEndpointVariations(c, binding, kUsers, kPasswords)) {
    uint32_t score = endpointScoreAPI(c, v);
    if (binding_counts) score += endpointScoreBinding(binding, v) * 65536;
    out.emplace_back(Describe({v})[0], score);
  }
  return out;
}

TEST(EndpointsTest, RankingAgainstTheConfiguration) {
  const Creds c = {{"host", "localhost"}, {"port", "27017"}};
  using P = std::pair<std::string, uint32_t>;
  EXPECT_THAT(
      Ranked(c, "127.0.0.1:27017", false),
      ElementsAre(P{"localhost:27017 /", 57}, P{"127.0.0.1:27017 /", 51}, P{"::1:27017 /", 49},
                  P{"localhost:27017 root/", 25}, P{"localhost:27017 admin/", 25},
                  P{"127.0.0.1:27017 root/", 19}, P{"127.0.0.1:27017 admin/", 19},
                  P{"::1:27017 root/", 17}, P{"::1:27017 admin/", 17}));
}

TEST(EndpointsTest, RankingFromTheEnvironmentWeighsTheBinding) {
  const Creds c = {{"host", "localhost"}, {"port", "27017"}, {"source", "environment"}};
  using P = std::pair<std::string, uint32_t>;
  const auto ranked = Ranked(c, "127.0.0.1:27017", true);
  ASSERT_EQ(ranked.size(), 9u);
  EXPECT_EQ(ranked[0], (P{"127.0.0.1:27017 /", 49 * 65536 + 51}));
  EXPECT_EQ(ranked[1], (P{"127.0.0.1:27017 root/", 49 * 65536 + 19}));
  EXPECT_EQ(ranked[3], (P{"::1:27017 /", 41 * 65536 + 49}));
  EXPECT_EQ(ranked[6], (P{"localhost:27017 /", 37 * 65536 + 57}));
}

TEST(EndpointsTest, RankingFromTheFileKeepsItsCredentialsAndWeighsTheBinding) {
  const Creds c = {
      {"host", "localhost"}, {"port", "27017"}, {"user", "u"}, {"pass", "p"}, {"source", "file"}};
  EXPECT_THAT(Describe(PrioritizedEndpointVariations(c, "[::1]:27017", kUsers, kPasswords)),
              ElementsAre("127.0.0.1:27017 u/p", "::1:27017 u/p", "localhost:27017 u/p"));
}

TEST(EndpointsTest, NothingConfiguredKeepsTheOrderOfGeneration) {
  EXPECT_THAT(Describe(PrioritizedEndpointVariations({}, "", kUsers, kPasswords)), ElementsAre());
  EXPECT_THAT(Describe(PrioritizedEndpointVariations({}, "127.0.0.1:27017", {"", "root"}, {""})),
              ElementsAre("127.0.0.1:27017 /", "127.0.0.1:27017 root/", "::1:27017 /",
                          "::1:27017 root/", "localhost:27017 /", "localhost:27017 root/"));
}

TEST(EndpointsTest, PruneEndpoints) {
  const std::vector<Creds> list = {
      {{"host", "127.0.0.1"}, {"port", "27017"}, {"user", "a"}},
      {{"host", "127.0.0.1"}, {"port", "27017"}, {"user", "b"}},
      {{"host", "127.0.0.1"}, {"port", "27018"}},
      {{"host", "db"}, {"port", "27017"}},
      {{"host", "127.0.0.1"}, {"port", "27017"}, {"user", "c"}},
  };
  auto err = [](ConnError::Kind kind, std::optional<std::string> inner) {
    ConnError e;
    e.text = "boom";
    e.kind = kind;
    e.inner = std::move(inner);
    return e;
  };
  using K = ConnError::Kind;
  struct Case {
    const char* name;
    size_t failed;
    ConnError e;
    Strings want;
  };
  const Case cases[] = {
      {"refused: same host and port only",
       0,
       err(K::kNetOp, "dial tcp: connection refused"),
       {"127.0.0.1:27017 a/", "-", "127.0.0.1:27018", "db:27017", "-"}},
      {"refused through a URL request",
       0,
       err(K::kUrlRequest, "connection refused"),
       {"127.0.0.1:27017 a/", "-", "127.0.0.1:27018", "db:27017", "-"}},
      {"only later candidates",
       1,
       err(K::kNetOp, "connection refused"),
       {"127.0.0.1:27017 a/", "127.0.0.1:27017 b/", "127.0.0.1:27018", "db:27017", "-"}},
      {"name resolution: every later candidate of the host",
       0,
       err(K::kNetOpDns, "no such host"),
       {"127.0.0.1:27017 a/", "-", "-", "db:27017", "-"}},
      {"network error of another kind", 0, err(K::kNetOp, "i/o timeout"), Describe(list)},
      {"network error without a cause", 0, err(K::kNetOp, std::nullopt), Describe(list)},
      {"other error mentioning a refusal", 0, err(K::kOther, "connection refused"), Describe(list)},
  };
  for (const Case& c : cases) {
    std::vector<Creds> l = list;
    PruneEndpoints(l, c.failed, c.e);
    EXPECT_THAT(Describe(l), ElementsAreArray(c.want)) << c.name;
  }
}

TEST(EndpointsTest, ConnectionLinesShowMaskedCredentials) {
  log::ScopedCapture capture;
  const Creds m = {
      {"user", "u"}, {"pass", "s3cr3t"}, {"host", "h"}, {"port", "1"}, {"db", "admin"}};
  LogConnSuccess(m, 0, "admin", "");
  LogConnSuccess(m, 3, "", " via SRV");
  LogConnSuccess(m, 2, "test", "");
  ConnError e;
  e.text = "auth failed";
  e.type_name = "mongo.AuthError";
  LogConnFailure("connection failed for ", "; will try up to 4 variations",
                 Variation(m, {{"pass", ""}}), e);
  std::vector<Creds> candidates = {m, m};
  ConnError dns;
  dns.kind = ConnError::Kind::kNetOpDns;
  PruneEndpoints(candidates, 0, dns);
  EXPECT_THAT(capture.LinesWithoutPid(),
              ElementsAre("[INFO] authenticated with creds u:****@h:1/admin",
                          "[INFO] (variation 3) authenticated with creds u:****@h:1/admin "
                          "(original db was <empty>) via SRV",
                          "[INFO] (variation 2) authenticated with creds u:****@h:1/admin "
                          "(original db was test)",
                          "[WARN] connection failed for u:***@h:1/admin with mongo.AuthError: "
                          "auth failed; will try up to 4 variations",
                          "[DEBUG] DNS error trying to connect to h"));

  // A host holding a URI, and an error that quotes it.
  capture.Clear();
  const Creds uri = Variation(m, {{"host", "mongodb://a:hunter2@h"}});
  e.text = "no reachable servers at mongodb://a:hunter2@h";
  LogConnSuccess(uri, 0, "mongodb://b:hunter2@h", "");
  LogConnFailure("connection failed for ", "", uri, e);
  candidates = {uri, uri};
  PruneEndpoints(candidates, 0, dns);
  EXPECT_THAT(capture.LinesWithoutPid(),
              ElementsAre("[INFO] authenticated with creds u:****@mongodb://a:****@h:1/admin "
                          "(original db was mongodb://b:****@h)",
                          "[WARN] connection failed for u:****@mongodb://a:****@h:1/admin with "
                          "mongo.AuthError: no reachable servers at mongodb://a:****@h",
                          "[DEBUG] DNS error trying to connect to mongodb://a:****@h"));
}

}  // namespace
}  // namespace tq::dbconn
