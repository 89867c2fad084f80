// The connector through the real driver against the replay server (and, for SRV names, a
// loopback DNS double).
#include "mongo/connector/connector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "foundation/log/capture.h"
#include "mongo/cmd/connector.h"
#include "mongo/privileges/privileges.h"
#include "runtime/dbconn/password.h"
#include "support/daemon_peer.h"
#include "support/dns_server.h"
#include "support/mongo/replay_server.h"

namespace tq::connector {
namespace {

using dbconn::Creds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

std::unique_ptr<mongoreplay::Server> StartServer(mongoreplay::Server::Options o = {}) {
  auto s = std::make_unique<mongoreplay::Server>(std::move(o));
  kit::Status st = s->Start();
  EXPECT_TRUE(st.ok()) << st.error().text();
  return s;
}

// A candidate map for 127.0.0.1:port with the short time-out, plus `extra`.
Creds Local(uint16_t port, const Creds& extra = {}) {
  Creds c = {{"host", "127.0.0.1"}, {"port", std::to_string(port)}, {"timeoutFast", "true"}};
  for (const auto& [k, v] : extra) c[k] = v;
  return c;
}

// The lines at `level` ("[WARN]", ...) without the driver's own lines.
Strings LinesAt(const log::ScopedCapture& capture, std::string_view level) {
  Strings out;
  for (const std::string& l : capture.LinesWithoutPid()) {
    if (l.rfind(level, 0) == 0 && l.find("mongoc[") == std::string::npos) out.push_back(l);
  }
  return out;
}

// "host:port" of each "trying credentials" line, in order.
Strings Attempts(const log::ScopedCapture& capture) {
  Strings out;
  for (const std::string& l : capture.LinesWithoutPid()) {
    if (l.find("trying credentials: ") == std::string::npos) continue;
    auto value = [&](const std::string& key) {
      size_t at = l.find("\"" + key + "\":\"");
      if (at == std::string::npos) return std::string();
      at += key.size() + 4;
      return l.substr(at, l.find('"', at) - at);
    };
    out.push_back(value("user") + "@" + value("host") + ":" + value("port"));
  }
  return out;
}

TEST(TryConnectingTest, FirstCandidateConnectsWithTheGivenCredential) {
  // URI punctuation in the password stays inside the credential.
  const std::string password = "s3cr@t/?authSource=x&tls=true";
  auto server = StartServer();
  server->AddUser("monitor", password, "admin", {"clusterMonitor"});
  Driver driver;
  log::ScopedCapture capture;

  const Creds given = Local(server->port(), {{"user", "monitor"}, {"pass", password}});
  dbconn::TryResult r = driver.TryConnecting(given, "");
  ASSERT_TRUE(r.conn.has_value()) << (r.error ? r.error->text() : "");
  EXPECT_FALSE(r.error);
  const auto& db = std::any_cast<const cmd::Database&>(r.conn);
  EXPECT_EQ(db.name, "admin");
  ASSERT_TRUE(r.creds);
  Creds want = given;
  want["db"] = "admin";
  EXPECT_EQ(*r.creds, want);

  const std::string p = std::to_string(server->port());
  EXPECT_THAT(LinesAt(capture, "[INFO]"),
              ElementsAre("[INFO] authenticated with creds monitor:****@127.0.0.1:" + p +
                          "/admin (original db was <empty>)"));
  EXPECT_THAT(LinesAt(capture, "[DEBUG]"),
              ElementsAre("[DEBUG] trying credentials: map[string]string{\"host\":\"127.0.0.1\", "
                          "\"pass\":\"****\", \"port\":\"" +
                          p + "\", \"timeoutFast\":\"true\", \"user\":\"monitor\"}"));
  EXPECT_EQ(capture.Text().find(password), std::string::npos);

  // The ping ran authenticated, with the agent's application name.
  auto pings = server->RequestsFor("ping");
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].user, "monitor@admin");
  EXPECT_EQ(pings[0].app_name, "JXW");
  EXPECT_EQ(pings[0].db, "admin");

  // The handle works and sees the same user.
  auto conn = cmd::NewMongoDBConnector(db.client, db.name);
  ASSERT_TRUE(conn.has_value());
  auto info = privileges::Get(*conn);
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_THAT(info->AuthUsers, ElementsAre(privileges::AuthUsersData{"monitor", "admin"}));
}

TEST(TryConnectingTest, AuthenticationFailureMovesToTheNextUserVariation) {
  auto server = StartServer();
  server->AddUser("monitor", "right");
  Driver driver;
  const Creds given = Local(server->port(), {{"user", "monitor"}, {"pass", "wrong"}});
  auto candidates = driver.Candidates(given, "");
  ASSERT_TRUE(candidates.ok());
  const size_t others = candidates->size() - 1;
  log::ScopedCapture capture;

  dbconn::TryResult r = driver.TryConnecting(given, "");
  ASSERT_TRUE(r.conn.has_value());
  // The first candidate's error comes back beside the connection.
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "Authentication failed.");
  ASSERT_TRUE(r.creds);
  EXPECT_EQ(dbconn::Get(*r.creds, "user"), "");

  const std::string p = std::to_string(server->port());
  Strings warn = LinesAt(capture, "[WARN]");
  ASSERT_EQ(warn.size(), 4u) << ::testing::PrintToString(warn);
  EXPECT_EQ(warn[0], "[WARN] Authentication failed.");
  EXPECT_EQ(warn[1], "[WARN] connection failed for monitor:****@127.0.0.1:" + p +
                         "/ with mongo.AuthenticationError: Authentication failed.; will try up "
                         "to " +
                         std::to_string(others) +
                         " variations to find usable connection parameters");
  // The same user without a password (the driver refuses an empty one).
  EXPECT_THAT(warn[3],
              StartsWith("[WARN] (variation 1) failed for monitor:***@127.0.0.1:" + p + "/ with "));
  EXPECT_THAT(LinesAt(capture, "[INFO]"),
              ElementsAre("[INFO] (variation 2) authenticated with creds :***@127.0.0.1:" + p +
                          "/admin (original db was <empty>)"));
  EXPECT_THAT(Attempts(capture),
              ElementsAre("monitor@127.0.0.1:" + p, "monitor@127.0.0.1:" + p, "@127.0.0.1:" + p));
}

TEST(TryConnectingTest, UnreachableEndpointIsTriedOnceWhileOtherEndpointsAreStillTried) {
  auto server = StartServer();
  support::RefusingPort refused;
  const std::string live = std::to_string(server->port());
  const std::string dead = std::to_string(refused.port());
  Driver driver;
  // The configured endpoint refuses; the binding names the live one.
  const Creds given = Local(refused.port());
  const std::string binding = "127.0.0.1:" + live;
  auto candidates = driver.Candidates(given, binding);
  ASSERT_TRUE(candidates.ok());
  ASSERT_EQ(dbconn::Get((*candidates)[0], "port"), dead);
  size_t first_live = 0;
  while (dbconn::Get((*candidates)[first_live], "port") != live) ++first_live;
  log::ScopedCapture capture;

  dbconn::TryResult r = driver.TryConnecting(given, binding);
  ASSERT_TRUE(r.conn.has_value());
  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error->text(), HasSubstr("no reachable servers"));
  EXPECT_EQ(dbconn::Get(*r.creds, "port"), live);

  // Each refusing host:port was tried once, whatever the user variations behind it.
  Strings attempts = Attempts(capture);
  ASSERT_FALSE(attempts.empty());
  EXPECT_EQ(attempts.back(), dbconn::Get((*candidates)[first_live], "user") + "@127.0.0.1:" + live);
  attempts.pop_back();
  ASSERT_FALSE(attempts.empty());
  for (size_t i = 0; i < attempts.size(); ++i) {
    EXPECT_THAT(attempts[i], ::testing::EndsWith(":" + dead));
    for (size_t j = 0; j < i; ++j) {
      EXPECT_NE(attempts[i].substr(attempts[i].find('@')),
                attempts[j].substr(attempts[j].find('@')));
    }
  }
  Strings warn = LinesAt(capture, "[WARN]");
  ASSERT_GE(warn.size(), 2u);
  EXPECT_THAT(warn[1], StartsWith("[WARN] connection failed for :***@127.0.0.1:" + dead +
                                  "/ with mongo.ServerSelectionError: "));
  EXPECT_THAT(warn[1], HasSubstr(": no reachable servers; will try up to " +
                                 std::to_string(candidates->size() - 1) + " variations"));
  EXPECT_THAT(LinesAt(capture, "[INFO]"),
              ElementsAre("[INFO] (variation " + std::to_string(first_live) +
                          ") authenticated with creds " +
                          dbconn::LoggingDSN((*candidates)[first_live], true) +
                          "admin (original db was <empty>)"));
  EXPECT_EQ(server->Count("ping"), 1u);
}

TEST(TryConnectingTest, NoCandidateSaysSo) {
  Driver driver;
  dbconn::TryResult r = driver.TryConnecting({{"source", "api"}}, "");
  EXPECT_FALSE(r.conn.has_value());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(),
            "nothing to connect to: neither the credentials nor the binding name a server");
  EXPECT_FALSE(r.creds);
}

TEST(GetDBTest, UnusableHostPortOrDatabaseFailsTheCandidateWithoutContact) {
  auto server = StartServer();
  const std::string p = std::to_string(server->port());
  struct Case {
    Creds creds;
    std::string error;
  } cases[] = {
      {{{"host", "127.0.0.1"}, {"port", "0"}}, "invalid port \"0\" for host \"127.0.0.1\""},
      {{{"host", "127.0.0.1"}, {"port", "65536"}}, "invalid port \"65536\" for host \"127.0.0.1\""},
      {{{"host", "127.0.0.1"}, {"port", p + "x"}}, "invalid port \"" + p + "x\" for host"},
      {{{"host", "127.0.0.1"}}, "invalid port \"\" for host \"127.0.0.1\""},
      {{{"host", "h?replicaSet=x"}, {"port", p}}, "invalid host \"h?replicaSet=x\""},
      {{{"host", "user@127.0.0.1"}, {"port", p}}, "invalid host \"user@127.0.0.1\""},
      // User information in the host is refused, its password masked.
      {{{"host", "u:s3cr3t@127.0.0.1"}, {"port", p}},
       "invalid host \"u:****@127.0.0.1\": give the user name and password as \"user\" and "
       "\"pass\""},
      {{{"host", "//u:s3cr3t@127.0.0.1"}, {"port", "0"}}, "invalid host \"//u:****@127.0.0.1\""},
      {{{"host", "mongodb://u:s3://cr3t@127.0.0.1"}, {"port", p}},
       "invalid host \"mongodb://u:****@127.0.0.1\""},
      {{{"host", "127.0.0.1"}, {"port", "u:s3cr3t@" + p}},
       "invalid port \"u:****@" + p + "\" for host \"127.0.0.1\""},
      {{{"host", "127.0.0.1"}, {"port", p}, {"db", "a b"}}, "invalid database name \"a b\""},
  };
  Driver driver;
  for (auto& c : cases) {
    SCOPED_TRACE(dbconn::GoMapLiteral(c.creds));
    auto db = driver.GetDB(c.creds);
    ASSERT_FALSE(db.ok());
    EXPECT_THAT(db.error().text(), HasSubstr(c.error));
    EXPECT_THAT(db.error().text(), Not(HasSubstr("s3")));
    EXPECT_EQ(cmd::ErrorTypeName(db.error()), "mongo.InvalidArgumentError");
  }
  EXPECT_EQ(server->ConnectionsAccepted(), 0);
}

TEST(ConnErrorTest, DriverFailuresMapOntoThePruningKinds) {
  using Kind = dbconn::ConnError::Kind;
  struct Case {
    kit::Error err;
    Kind kind;
    std::optional<std::string> inner;
    const char* type;
  } cases[] = {
      {cmd::MakeError("No suitable servers found: `serverSelectionTimeoutMS` expired: [Failed to "
                      "resolve 'db.example']: no reachable servers",
                      cmd::kCodeServerSelection),
       Kind::kNetOpDns, std::nullopt, "mongo.ServerSelectionError"},
      {cmd::MakeError("No suitable servers found (`serverSelectionTryOnce` set): [connection "
                      "refused calling hello on '127.0.0.1:1']: no reachable servers",
                      cmd::kCodeServerSelection),
       Kind::kNetOp, "connection refused", "mongo.ServerSelectionError"},
      {cmd::MakeError("Failed to read 4 bytes: socket error or timeout", cmd::kCodeNetwork),
       Kind::kNetOp, std::nullopt, "mongo.NetworkError"},
      {cmd::MakeError("Authentication failed.", cmd::kCodeAuthentication), Kind::kOther,
       std::nullopt, "mongo.AuthenticationError"},
      {kit::Error("(Unauthorized) connection refused by policy", 13), Kind::kOther, std::nullopt,
       "mongo.CommandError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.text());
    dbconn::ConnError e = ToConnError(c.err);
    EXPECT_EQ(e.text, c.err.text());
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.inner, c.inner);
    EXPECT_EQ(e.type_name, c.type);
  }
}

// What a failed candidate rules out among the later ones: when no server was reachable, only
// its own host and port, also when the driver could not resolve the name; a failure of its
// own kind otherwise (a name look-up: the host on every port).
TEST(StrikeAfterFailureTest, NoReachableServersStrikesTheEndpointNamedOnly) {
  const std::vector<Creds> candidates = {
      {{"host", "db.example"}, {"port", "27017"}, {"user", ""}},
      {{"host", "db.example"}, {"port", "27017"}, {"user", "root"}},
      {{"host", "db.example"}, {"port", "27018"}, {"user", ""}},
      {{"host", "127.0.0.1"}, {"port", "27017"}, {"user", ""}},
  };
  struct Case {
    kit::Error err;
    std::vector<bool> left;  // candidates 1 to 3 still to try
  } cases[] = {
      {cmd::MakeError("No suitable servers found: `serverSelectionTimeoutMS` expired: [Failed to "
                      "resolve 'db.example']: no reachable servers",
                      cmd::kCodeServerSelection),
       {false, true, true}},
      {cmd::MakeError("No suitable servers found (`serverSelectionTryOnce` set): [connection "
                      "refused calling hello on 'db.example:27017']: no reachable servers",
                      cmd::kCodeServerSelection),
       {false, true, true}},
      {cmd::MakeError("Failed to resolve 'db.example'", cmd::kCodeNetwork), {false, false, true}},
      {cmd::MakeError("Authentication failed.", cmd::kCodeAuthentication), {true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.text());
    std::vector<Creds> list = candidates;
    StrikeAfterFailure(list, 0, ToConnError(c.err));
    EXPECT_EQ(list[0], candidates[0]);
    for (size_t i = 1; i < list.size(); ++i) {
      EXPECT_EQ(!list[i].empty(), c.left[i - 1]) << "candidate " << i;
      if (!list[i].empty()) {
        EXPECT_EQ(list[i], candidates[i]);
      }
    }
  }
}

TEST(ClientSettingsTest, CandidateKeysMapOntoTheDriverAndFlagsCompareExactly) {
  auto s = ClientSettingsFor({{"host", "db.example"},
                              {"port", "27018"},
                              {"user", "u"},
                              {"pass", "p"},
                              {"timeoutFast", "true"},
                              {"sslEnabled", "true"}});
  ASSERT_TRUE(s.ok()) << s.error().text();
  ASSERT_EQ(s->hosts.size(), 1u);
  EXPECT_EQ(s->hosts[0].host, "db.example");
  EXPECT_EQ(s->hosts[0].port, 27018);
  EXPECT_EQ(s->user, "u");
  EXPECT_EQ(s->password, "p");
  EXPECT_EQ(s->app_name, "JXW");
  EXPECT_TRUE(s->direct_connection);
  EXPECT_EQ(s->max_pool_size, 3);
  EXPECT_EQ(s->operation_timeout, std::chrono::seconds(1));
  EXPECT_TRUE(s->tls.enabled);

  for (const char* v : {"True", "TRUE", "true ", "1", ""}) {
    SCOPED_TRACE(v);
    s = ClientSettingsFor({{"host", "h"}, {"port", "1"}, {"timeoutFast", v}, {"sslEnabled", v}});
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->operation_timeout, std::chrono::seconds(10));
    EXPECT_FALSE(s->tls.enabled);
  }
}

// ---- SRV

struct SrvFixture {
  std::unique_ptr<support::DnsServer> system_dns;
  std::unique_ptr<support::DnsServer> fallback_dns;
  std::unique_ptr<Driver> driver;

  SrvFixture() {
    auto a = support::DnsServer::Start();
    auto b = support::DnsServer::Start();
    EXPECT_TRUE(a.ok() && b.ok());
    system_dns = std::move(*a);
    fallback_dns = std::move(*b);
    DriverSettings s;
    s.srv_resolver = NewDnsSrvResolver({system_dns->address(), std::chrono::seconds(1)}).value();
    s.fallback_resolver =
        NewDnsSrvResolver({fallback_dns->address(), std::chrono::seconds(1)}).value();
    driver = std::make_unique<Driver>(std::move(s));
  }
};

TEST(SrvPathTest, ConnectsToTheFirstValidTargetFoundThroughTheFallback) {
  auto server = StartServer();
  const uint16_t port = server->port();
  const std::string p = std::to_string(port);
  SrvFixture f;
  f.system_dns->SetRcode("_mongodb._tcp.db.test", support::kDnsServFail);
  f.fallback_dns->SetSrv("_mongodb._tcp.db.test", {{".", port, 0, 0},
                                                   {"127.0.0.1.", 0, 1, 0},
                                                   {"127.0.0.1.", 65535, 2, 0},
                                                   {"127.0.0.1.", port, 3, 0},
                                                   {"localhost.", port, 4, 0}});
  log::ScopedCapture capture;
  const Creds given = {{"protocolType", "srv"},
                       {"host", "db.test"},
                       {"db", "app"},
                       {"timeoutFast", "true"},
                       {"source", "api"}};
  dbconn::TryResult r = f.driver->TryConnecting(given, "127.0.0.1:1");
  ASSERT_TRUE(r.conn.has_value()) << (r.error ? r.error->text() : "");
  EXPECT_FALSE(r.error);
  Creds want = given;
  want["host"] = "127.0.0.1";
  want["port"] = p;
  want["db"] = "admin";
  EXPECT_EQ(*r.creds, want);

  Strings debug;
  for (const std::string& l : LinesAt(capture, "[DEBUG]")) {
    if (l.find("LookupSRV") == std::string::npos && l.find("trying") == std::string::npos) {
      debug.push_back(l);
    }
  }
  EXPECT_THAT(debug,
              ElementsAre("[DEBUG] SRVProtocol for \"db.test\" returned 5 records with cname "
                          "\"_mongodb._tcp.db.test.\"",
                          "[DEBUG] .:" + p + "  priority:0  weight:0",
                          "[DEBUG] 127.0.0.1.:0  priority:1  weight:0",
                          "[DEBUG] 127.0.0.1.:65535  priority:2  weight:0",
                          "[DEBUG] 127.0.0.1.:" + p + "  priority:3  weight:0",
                          "[DEBUG] localhost.:" + p + "  priority:4  weight:0"));
  EXPECT_THAT(LinesAt(capture, "[INFO]"),
              ElementsAre("[INFO] SRVProtocol db.test selected 127.0.0.1:" + p + " (from 5)",
                          "[INFO] authenticated with creds :***@127.0.0.1:" + p +
                              "/admin (original db was app)"));
}

std::string Dbs(const std::vector<Creds>& list) {
  std::string out;
  for (const Creds& c : list) {
    out += (out.empty() ? "" : ",") + dbconn::Get(c, "host") + ":" + dbconn::Get(c, "port") + "/" +
           dbconn::Get(c, "db");
  }
  return out;
}

TEST(SrvPathTest, CandidatesAndFailures) {
  SrvFixture f;
  f.system_dns->SetSrv("_mongodb._tcp.db.test", {{"a.test.", 27017, 0, 0}});
  f.system_dns->SetSrv("_mongodb._tcp.empty.test", {});
  f.system_dns->SetSrv("_mongodb._tcp.bad.test",
                       {{".", 27017, 0, 0}, {"a.test", 0, 0, 0}, {"..", 65535, 0, 0}});

  // The target with "admin" first, then with the map's own database.
  struct DbCase {
    const char* db;
    const char* want;
  } db_cases[] = {{"admin", "a.test:27017/admin"},
                  {"app", "a.test:27017/admin,a.test:27017/app"},
                  {"", "a.test:27017/admin,a.test:27017/"}};
  for (const auto& c : db_cases) {
    auto list =
        f.driver->Candidates({{"protocolType", "srv"}, {"host", "db.test"}, {"db", c.db}}, "");
    ASSERT_TRUE(list.ok()) << list.error().text();
    EXPECT_EQ(Dbs(*list), c.want) << c.db;
  }

  // Only exactly "srv" takes this path.
  for (const char* type : {"SRV", "srv ", ""}) {
    auto list =
        f.driver->Candidates({{"protocolType", type}, {"host", "db.test"}, {"port", "27017"}}, "");
    ASSERT_TRUE(list.ok());
    ASSERT_FALSE(list->empty());
    EXPECT_EQ(dbconn::Get((*list)[0], "host"), "db.test") << type;
  }
  EXPECT_THAT(f.system_dns->Questions(), ::testing::SizeIs(3));

  struct FailCase {
    const char* host;
    const char* error;
  } fail_cases[] = {
      {"", "SRVProtocol with empty host"},
      {"empty.test", "SRVProtocol empty.test has no SRV records"},
      {"bad.test", "SRVProtocol bad.test has no valid SRV records (total 3)"},
      {"nowhere.test", "lookup _mongodb._tcp.nowhere.test: no such host"},
      {"u:s3cr3t@db.test",
       "invalid host \"u:****@db.test\": give the user name and password as \"user\" and "
       "\"pass\""},
  };
  for (const auto& c : fail_cases) {
    log::ScopedCapture capture;
    dbconn::TryResult r = f.driver->TryConnecting({{"protocolType", "srv"}, {"host", c.host}}, "");
    EXPECT_FALSE(r.conn.has_value());
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), c.error);
    EXPECT_THAT(Attempts(capture), IsEmpty());
    if (std::string(c.host) == "nowhere.test") {
      EXPECT_THAT(LinesAt(capture, "[WARN]"),
                  ElementsAre("[WARN] LookupSRV(\"nowhere.test\") failed: lookup "
                              "_mongodb._tcp.nowhere.test: no such host"));
    }
    EXPECT_THAT(capture.Text(), Not(HasSubstr("s3cr3t")));
  }
  // A host with user information is not looked up.
  for (const support::DnsServer* dns : {f.system_dns.get(), f.fallback_dns.get()}) {
    for (const support::DnsQuestion& q : dns->Questions()) {
      EXPECT_THAT(q.name, Not(HasSubstr("s3cr3t")));
    }
  }
}

// ---- SetupUser

// The user is made in database admin with the roles of admin, whatever database the
// administrator's map names; the map returned keeps that database and logs in as the new user on
// admin, where it lives.
TEST(SetupUserTest, CreatesTheMonitoringUserWhoThenConnects) {
  for (const std::string given_db : {"", "app"}) {
    const std::string db = given_db.empty() ? "admin" : given_db;
    SCOPED_TRACE(db);
    auto server = StartServer();
    server->AddUser("boss", "adm1n", "admin", {"root"});
    Driver driver;
    Creds admin = Local(server->port(), {{"user", "boss"},
                                         {"pass", "adm1n"},
                                         {"root", "true"},
                                         {"source", "api"},
                                         {"source_db", "x"},
                                         {"sslEnabled", "false"}});
    if (!given_db.empty()) admin["db"] = given_db;
    log::ScopedCapture capture;
    auto made = driver.SetupUser(admin, "ignored:1");
    ASSERT_TRUE(made.ok()) << made.error().text();

    const std::string& pass = dbconn::Get(*made, "pass");
    ASSERT_EQ(pass.size(), 16u);
    EXPECT_EQ(pass.find_first_not_of(dbconn::password::kAlphabet), std::string::npos);
    Creds want = {{"user", "tessaloquin"}, {"pass", pass},
                  {"host", "127.0.0.1"},   {"port", std::to_string(server->port())},
                  {"timeoutFast", "true"}, {"sslEnabled", "false"}};
    if (!given_db.empty()) want["db"] = given_db;  // the database stays where it was given
    EXPECT_EQ(*made, want);

    auto creates = server->RequestsFor("createUser");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].db, "admin");
    EXPECT_EQ(creates[0].user, "boss@admin");
    const cmd::Document body = cmd::Document::CopyOf(creates[0].body.get());
    Strings keys;
    for (const auto& v : body.view().Elements()) keys.push_back(std::string(v.key()));
    ASSERT_GE(keys.size(), 3u);
    EXPECT_THAT(Strings(keys.begin(), keys.begin() + 3), ElementsAre("createUser", "pwd", "roles"));
    EXPECT_EQ(body.view().String("createUser"), "tessaloquin");
    EXPECT_EQ(body.view().String("pwd"), pass);
    Strings roles;
    for (const auto& v : body.view().Doc("roles").Elements()) {
      ASSERT_EQ(v.type(), BSON_TYPE_DOCUMENT);
      const cmd::DocView role = v.Doc();
      roles.push_back(role.String("role") + "@" + role.String("db"));
    }
    EXPECT_THAT(roles, ElementsAre("clusterMonitor@admin", "readAnyDatabase@admin"));
    EXPECT_TRUE(server->HasUser("tessaloquin", "admin"));
    EXPECT_FALSE(server->HasUser("tessaloquin", "app"));

    EXPECT_THAT(LinesAt(capture, "[INFO]"),
                ElementsAre("[INFO] received admin credentials, setting up a monitoring user."));
    EXPECT_EQ(capture.Text().find(pass), std::string::npos);
    EXPECT_EQ(capture.Text().find("adm1n"), std::string::npos);

    // The new user logs in on admin, as itself, with the roles it was given; its handle is on
    // its map's database.
    server->ClearRequests();
    dbconn::TryResult r = driver.TryConnecting(*made, "");
    ASSERT_TRUE(r.conn.has_value()) << (r.error ? r.error->text() : "");
    EXPECT_FALSE(r.error);
    const auto& handle = std::any_cast<const cmd::Database&>(r.conn);
    EXPECT_EQ(handle.name, db);
    auto sasl = server->RequestsFor("saslStart");
    ASSERT_FALSE(sasl.empty());
    EXPECT_EQ(sasl[0].db, "admin");
    auto info = privileges::Get(*cmd::NewMongoDBConnector(handle.client, handle.name));
    ASSERT_TRUE(info.ok()) << info.error().text();
    EXPECT_THAT(info->AuthUsers, ElementsAre(privileges::AuthUsersData{"tessaloquin", "admin"}));
    EXPECT_THAT(info->AuthUserRoles,
                ElementsAre(privileges::AuthUserRolesData{"clusterMonitor", "admin"},
                            privileges::AuthUserRolesData{"readAnyDatabase", "admin"}));
  }
}

TEST(SetupUserTest, Failures) {
  auto server = StartServer();
  server->AddUser("boss", "adm1n", "admin", {"root"});
  server->AddUser("tessaloquin", "old", "admin");
  support::RefusingPort refused;
  const Creds boss = Local(server->port(), {{"user", "boss"}, {"pass", "adm1n"}});
  struct Case {
    const char* name;
    Creds admin;
    bool entropy;
    std::string error;
  } cases[] = {
      {"unreachable", Local(refused.port(), {{"user", "boss"}, {"pass", "adm1n"}}), true,
       "error connecting to DB as admin in SetupUser: No suitable servers found"},
      {"refused credential", Local(server->port(), {{"user", "boss"}, {"pass", "nope"}}), true,
       "error connecting to DB as admin in SetupUser: Authentication failed."},
      {"no entropy", boss, false,
       "error generating user password in SetupUser: random source failed"},
      {"user exists", dbconn::Variation(boss, {{"db", "app"}}), true,
       "error creating user in SetupUser: (Location51003) User \"tessaloquin@admin\" already "
       "exists"},
      {"not authenticated", Local(server->port()), true,
       "error creating user in SetupUser: (Unauthorized) command createUser requires "
       "authentication"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DriverSettings s;
    if (!c.entropy) {
      s.generate_password = [](size_t) -> kit::Result<std::string> {
        return kit::Error("random source failed");
      };
    }
    Driver driver(std::move(s));
    auto made = driver.SetupUser(c.admin, "");
    ASSERT_FALSE(made.ok());
    EXPECT_THAT(made.error().text(), StartsWith(c.error));
  }
  EXPECT_TRUE(server->HasUser("tessaloquin", "admin"));
  EXPECT_FALSE(server->HasUser("tessaloquin", "app"));
}

}  // namespace
}  // namespace tq::connector
