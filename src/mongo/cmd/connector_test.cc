// The command connector and client through the real driver against the replay server.
#include "mongo/cmd/connector.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "foundation/log/log.h"
#include "kit/task.h"
#include "mongo/cmd/replay_test_util.h"
#include "support/mongo/wire.h"

namespace tq::cmd {
namespace {

using mongoreplay::Doc;
using mongoreplay::Role;
using std::chrono::milliseconds;
using testing::AgentSettings;
using testing::Connect;
using testing::Connector;
using testing::StartReplay;

// The name becomes the first key, where the command name has to stand: Cmd("ping") gives {"ping":
// 1} with a 32-bit value.
Document Cmd(std::string_view name, int32_t v = 1) { return Document().Append(name, v); }

// A typed result record, decoded leniently, with one required field.
struct ServerStatusRecord {
  std::string version;
  double uptime = 0;
  int64_t connections = 0;
};
// CommandRunner::Decode finds this overload by argument-dependent lookup, so it must stay in the
// same namespace as the record. The fields are written before "ok" is checked, so a reply without
// "ok" returns an error with the record already filled.
kit::Status DecodeBson(const DocView& reply, ServerStatusRecord* out) {
  out->version = reply.String("version");
  out->uptime = reply.Double("uptime");
  out->connections = reply.Doc("connections").Int64("current");
  if (!reply.Has("ok")) return kit::Error("serverStatus reply without ok");
  return kit::Ok();
}

// Covers both routes to a database: the default one stored in the connector and one named in the
// call. The server's record of each request shows where it was sent.
TEST(ConnectorTest, RunsOnTheNamedAndTheDefaultDatabase) {
  auto server = StartReplay();
  MongoDBConnector conn = Connector(server->port(), "app");
  ServerStatusRecord status;
  ASSERT_TRUE(conn.RunCommandDefaultDB(Cmd("serverStatus"), &status).ok());
  EXPECT_EQ(status.version, "4.2.8");
  EXPECT_EQ(status.uptime, 9137);

  // With a Document as the result, Decode moves the whole reply in and runs no DecodeBson.
  Document build;
  ASSERT_TRUE(conn.RunCommand("other", Cmd("buildInfo"), &build).ok());
  EXPECT_EQ(build.view().String("version"), "4.0.4");

  auto ss = server->RequestsFor("serverStatus");
  auto bi = server->RequestsFor("buildInfo");
  // The exact counts guard the [0] reads below and show that one call sends one request.
  ASSERT_EQ(ss.size(), 1u);
  ASSERT_EQ(bi.size(), 1u);
  EXPECT_EQ(ss[0].db, "app");
  EXPECT_EQ(bi[0].db, "other");
  EXPECT_EQ(ss[0].op_code, mongoreplay::kOpMsg);
  // The driver adds fields of its own, such as $db, to the message; they must not come before the
  // command name.
  EXPECT_EQ(ss[0].body.FirstKey(), "serverStatus");
  EXPECT_EQ(ss[0].app_name, "JXW");
  EXPECT_EQ(conn.default_db(), "app");
}

// Each injected refusal must keep its numeric code, gain the code's name in front of the message,
// and be sorted by the helpers. Code 59, for example, reads "(CommandNotFound) no such command:
// 'top'" and code() is 59, yet getMgoErrCode gives -1, because among these cases only 13 is
// reported by that helper.
TEST(ConnectorTest, ServerErrorsReadAsCodeNameAndMessage) {
  auto server = StartReplay();
  MongoDBConnector conn = Connector(server->port());
  struct Case {
    int32_t code;
    const char* errmsg;
    const char* text;
    bool unauthorized;
  } cases[] = {
      {13, "not authorized on admin to execute command { top: 1 }",
       "(Unauthorized) not authorized on admin to execute command { top: 1 }", true},
      {59, "no such command: 'top'", "(CommandNotFound) no such command: 'top'", false},
      {76, "not running with --replSet", "(NoReplicationEnabled) not running with --replSet",
       false},
      {94, "no replset config has been received",
       "(NotYetInitialized) no replset config has been received", false},
      {11, "Could not find user", "(UserNotFound) Could not find user", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    server->InjectError("top", c.code, c.errmsg, 1);
    // A fresh marker on every pass: if Decode assigned the reply before looking at the error,
    // "before" would be gone at the last check of the loop.
    Document reply = Document().Append("before", true);
    kit::Status st = conn.RunCommandDefaultDB(Cmd("top"), &reply);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), c.text);
    EXPECT_EQ(st.error().code(), c.code);
    EXPECT_EQ(getMgoErrCode(st), c.unauthorized ? 13 : -1);
    EXPECT_EQ(IsMgoErrUnauthorized(st), c.unauthorized);
    EXPECT_TRUE(reply.view().Bool("before")) << "a failed command must leave the record as it was";
  }
  // Commands the server does not know read as "no such command".
  Document reply;
  kit::Status st = conn.RunCommandDefaultDB(Cmd("noSuchThing"), &reply);
  EXPECT_NE(st.error().text().find("no such command"), std::string::npos) << st.error().text();
}

// The same promise for a typed record, which takes the DecodeBson branch. Had the decoder run on
// the refusal, it would have overwritten all three fields, since it assigns them without
// conditions.
TEST(ConnectorTest, FailedCommandLeavesTypedRecordUntouched) {
  auto server = StartReplay();
  MongoDBConnector conn = Connector(server->port());
  ServerStatusRecord status{"kept", 42, 7};
  server->InjectError("serverStatus", 13, "not authorized", 1);
  ASSERT_FALSE(conn.RunCommandDefaultDB(Cmd("serverStatus"), &status).ok());
  EXPECT_EQ(status.version, "kept");
  EXPECT_EQ(status.uptime, 42);
  EXPECT_EQ(status.connections, 7);
}

TEST(ConnectorTest, RepliesWithoutOkAndDecodeFailures) {
  auto server = StartReplay();
  MongoDBConnector conn = Connector(server->port());
  // A reply without "ok", or with a falsy "ok" but neither message nor code, is no refusal; the
  // record decides what it makes of it.
  server->SetReply("serverStatus", Doc::Json(R"({"version": "5.0.1", "uptime": 3})"), 1);
  ServerStatusRecord status;
  // DecodeBson copies version "5.0.1" and uptime 3, then misses "ok" and returns an error that has
  // only a text. Decode sees no code on it and adds kCodeDecode, which is what makes KindOf answer
  // kDecode below.
  kit::Status st = conn.RunCommandDefaultDB(Cmd("serverStatus"), &status);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "serverStatus reply without ok");
  EXPECT_EQ(KindOf(st.error()), ErrorKind::kDecode);
  EXPECT_EQ(status.version, "5.0.1") << "a decoding failure may leave the record partly filled";

  server->SetReply("ping", Doc::Json(R"({"ok": 0})"), 1);
  Document reply;
  // Success here means only that the server did not refuse. A caller that takes the raw Document
  // has to look at "ok" itself.
  ASSERT_TRUE(conn.RunCommand("admin", Cmd("ping"), &reply).ok());
  EXPECT_EQ(reply.view().Double("ok"), 0);
}

TEST(ConnectorTest, DatabaseNamesTheClientCannotAddress) {
  auto server = StartReplay();
  MongoDBConnector conn = Connector(server->port());
  // One case for the empty name, then one forbidden character each: dot, blank, slash and dollar.
  // The connector passes the name on unchecked, so the refusal comes from the client.
  for (const char* bad : {"", "a.b", "a b", "a/b", "x$y"}) {
    Document reply;
    kit::Status st = conn.RunCommand(bad, Cmd("ping"), &reply);
    ASSERT_FALSE(st.ok());
    // The name is appended as given, so for the empty name the text ends in the blank after
    // "database".
    EXPECT_EQ(st.error().text(), std::string("error getting database ") + bad);
  }
  // The null test comes first in NewMongoDBConnector, so a good name does not help without a
  // client. The next line is the reverse: a good client with a name that cannot be used.
  EXPECT_FALSE(NewMongoDBConnector(nullptr, "admin").has_value());
  EXPECT_FALSE(NewMongoDBConnector(Connect(AgentSettings(server->port())), "").has_value());
  // The one name in which the dollar sign is accepted.
  EXPECT_TRUE(NewMongoDBConnector(Connect(AgentSettings(server->port())), "$external"));
  // The bad names were refused before a ping went out, and making the extra clients sent none
  // either.
  EXPECT_EQ(server->Count("ping"), 0u);
}

TEST(ConnectorTest, SlowReplyTimesOutAndTheNextCommandWorks) {
  auto server = StartReplay();
  // Margins wide enough for a loaded machine under a sanitizer: a new connection's handshake
  // must fit in the time-out, the delayed reply must clearly not.
  MongoDBConnector conn = Connector(server->port(), "admin", milliseconds(1500));
  Document reply;
  // Opens the pooled connection first, so that the time-out measured below is spent waiting for
  // the reply and not on a handshake.
  ASSERT_TRUE(conn.RunCommandDefaultDB(Cmd("ping"), &reply).ok());

  server->SetDelay("serverStatus", std::chrono::seconds(8), 1);
  // A steady clock, so that a change of the system time cannot distort the measurement.
  auto start = std::chrono::steady_clock::now();
  kit::Status st = conn.RunCommandDefaultDB(Cmd("serverStatus"), &reply);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(KindOf(st.error()), ErrorKind::kNetwork) << st.error().text();
  // The bound lies between the 1.5 s time-out and the 8 s delay. It leaves 4.5 s of slack for a
  // slow machine, yet waiting for the delayed reply would still fail it.
  EXPECT_LT(took, std::chrono::seconds(6));

  // The delay was set for one request. The late reply to the earlier command must not be taken for
  // the answer to this one, so the call also shows that a usable connection is found after a
  // time-out.
  st = conn.RunCommandDefaultDB(Cmd("serverStatus"), &reply);
  EXPECT_TRUE(st.ok()) << st.error().text();
}

// A connection lost in the middle of a command must be reported to the caller, not hidden by a
// silent retry, and must not spoil the calls that follow.
TEST(ConnectorTest, ClosedConnectionIsANetworkErrorAndRecovers) {
  auto server = StartReplay();
  MongoDBConnector conn = Connector(server->port());
  server->CloseConnection("collStats", 1);
  Document reply;
  kit::Status st = conn.RunCommand("shop", Document().Append("collStats", "orders"), &reply);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(KindOf(st.error()), ErrorKind::kNetwork) << st.error().text();
  // The server had been found and the command sent, so the failure must not read like a failed
  // server selection; ClosedPortReadsNoReachableServers covers that case.
  EXPECT_EQ(st.error().text().find("no reachable servers"), std::string::npos);

  // The key pair limits this reply to collStats on "orders". The count of 3 then proves that the
  // second call got through to the server.
  server->SetReply({"collStats", "orders"}, Doc::Json(R"({"ns": "shop.orders", "count": 3,
      "ok": 1.0})"));
  st = conn.RunCommand("shop", Document().Append("collStats", "orders"), &reply);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(reply.view().Int64("count"), 3);
}

TEST(ConnectorTest, ClosedPortReadsNoReachableServers) {
  // Declared outside the block because the server is destroyed at its end, while the port number
  // is still needed.
  uint16_t port;
  {
    auto server = StartReplay();
    port = server->port();
  }  // stopped: nothing listens on the port any more
  // The time-out also bounds server selection. Without a short one, the driver would go on looking
  // for a server for its default of 30 s.
  MongoDBConnector conn = Connector(port, "admin", milliseconds(300));
  Document reply;
  kit::Status st = conn.RunCommandDefaultDB(Cmd("serverStatus"), &reply);
  ASSERT_FALSE(st.ok());
  const std::string& text = st.error().text();
  EXPECT_EQ(KindOf(st.error()), ErrorKind::kServerSelection);
  // Keeps the unsigned subtraction on the next line from wrapping round when the text is shorter
  // than the suffix.
  ASSERT_GE(text.size(), kNoReachableServers.size());
  // Only the end of the text is fixed. The part before it carries the driver's details, among them
  // the address checked on the next line.
  EXPECT_EQ(text.substr(text.size() - kNoReachableServers.size()), kNoReachableServers) << text;
  EXPECT_NE(text.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << text;
}

TEST(ClientTest, SettingsReachTheServerThroughTheDriver) {
  auto server = StartReplay();
  // URI punctuation in the credential stays inside it: the server sees exactly this user, and
  // no option of the password text takes effect.
  ClientSettings s = AgentSettings(server->port());
  // The user and password hold characters that would split a connection string: at sign, slash,
  // question mark, ampersand and equals sign.
  s.user = "mon@itor/?x";
  s.password = "p@ss/?authSource=evil&tls=true";
  auto client = Connect(s);
  ASSERT_NE(client, nullptr);
  auto reply = client->RunCommand("admin", Cmd("ping"));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(KindOf(reply.error()), ErrorKind::kAuthentication) << reply.error().text();

  // The handshake of the connection that authenticates names the user exactly.
  std::vector<std::string> mechs;
  // Other connections, such as the driver's monitoring ones, say isMaster too, but without
  // saslSupportedMechs. Skipping the empty values leaves the handshake that precedes the login,
  // whose value is the database, a dot and the user name.
  for (const auto& hello : server->RequestsFor("isMaster")) {
    EXPECT_EQ(hello.body.String("client.application.name"), "JXW");
    std::string m = hello.body.String("saslSupportedMechs");
    if (!m.empty()) mechs.push_back(m);
  }
  EXPECT_EQ(mechs, std::vector<std::string>{"admin.mon@itor/?x"});
  auto sasl = server->RequestsFor("saslStart");
  ASSERT_FALSE(sasl.empty());
  // If the password text had been read as options, the login would have gone to "evil", or with
  // tls=true no readable saslStart would have reached this plain TCP server.
  EXPECT_EQ(sasl[0].db, "admin");
}

// Every credential logs in on admin: a user defined on another database is refused.
TEST(ClientTest, TheCredentialLogsInOnAdmin) {
  auto server = StartReplay();
  // The user name and password match those set below, so only the database "app" can explain the
  // refusal.
  server->AddUser("mon", "pw", "app", {"read"});
  ClientSettings s = AgentSettings(server->port());
  s.user = "mon";
  s.password = "pw";
  auto client = Connect(s);
  ASSERT_NE(client, nullptr);
  auto refused = client->RunCommand("admin", Cmd("ping"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(KindOf(refused.error()), ErrorKind::kAuthentication) << refused.error().text();
  auto sasl = server->RequestsFor("saslStart");
  ASSERT_FALSE(sasl.empty());
  EXPECT_EQ(sasl[0].db, "admin");
}

// Checks the edges of what Client::New accepts: ports 1 and 65535 pass, 0 and 65536 do not; an
// IPv6 address may stand bare or in a full pair of brackets, but "[::1" fails. Characters that
// would separate parts of a connection string are refused in a host.
TEST(ClientTest, RejectsHostsAndPortsTheDriverCannotTake) {
  struct Case {
    const char* host;
    int port;
    bool ok;
  } cases[] = {
      {"127.0.0.1", 27017, true}, {"db-1.example.internal", 1, true},
      {"::1", 65535, true},       {"[::1]", 27017, true},
      {"127.0.0.1", 0, false},    {"127.0.0.1", 65536, false},
      {"", 27017, false},         {"a/b", 27017, false},
      {"u@host", 27017, false},   {"h?replicaSet=x", 1, false},
      {"a,b", 1, false},          {"a b", 1, false},
      {"[::1", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
    ClientSettings s;
    s.hosts = {{c.host, c.port}};
    // New sends nothing over the network, so the accepted hosts need neither resolve nor listen.
    auto client = Client::New(s);
    EXPECT_EQ(client.ok(), c.ok);
    if (!client.ok()) {
      EXPECT_EQ(KindOf(client.error()), ErrorKind::kInvalidArgument);
    }
  }
  // Default settings have an empty host list, which is an error as well.
  EXPECT_FALSE(Client::New(ClientSettings{}).ok());
}

TEST(ClientTest, TlsIsSwitchedOnBySetting) {
  auto server = StartReplay();
  // The command is bound to fail, so a short time-out keeps the test quick.
  ClientSettings s = AgentSettings(server->port(), milliseconds(500));
  s.tls.enabled = true;
  auto client = Connect(s);
  ASSERT_NE(client, nullptr);
  // The replay server speaks plain TCP, so a TLS client cannot get through to a command.
  auto reply = client->RunCommand("admin", Cmd("ping"));
  EXPECT_FALSE(reply.ok());
  // Shows that the client did not fall back to plain text after TLS failed.
  EXPECT_EQ(server->Count("ping"), 0u);
}

// Walks through the read calls against one config server. The steps share its state: collections
// set for the finds appear again in the listings, and the request records build up, which is why
// later checks look at back().
TEST(ClientTest, FindsAndListings) {
  auto server = StartReplay(Role::kConfigServer);
  auto client = Connect(AgentSettings(server->port()));

  // findOne on config.version (cluster id) and config.settings (balancer).
  auto version = client->FindOne("config", "version", Document());
  ASSERT_TRUE(version.ok()) << version.error().text();
  EXPECT_EQ(version->view().String("clusterId"), "5f63a7d0c4a1e2b3d4f5a6b7");
  auto balancer = client->FindOne("config", "settings", Document().Append("_id", "balancer"));
  ASSERT_TRUE(balancer.ok());
  EXPECT_FALSE(balancer->view().Bool("stopped"));
  // An empty result is an error for FindOne, not an empty document. Its own kind lets a caller
  // tell "nothing there" from a real failure.
  auto none = client->FindOne("config", "settings", Document().Append("_id", "autosplit"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "no documents in result");
  EXPECT_EQ(KindOf(none.error()), ErrorKind::kNoDocuments);

  // The oplog's first and last entries by natural order.
  std::vector<Doc> oplog;
  for (int i = 1; i <= 3; ++i) {
    oplog.push_back(Doc::Json(R"({"ts": {"$timestamp": {"t": )" + std::to_string(1600000000 + i) +
                              R"(, "i": 1}}, "op": "n"})"));
  }
  server->SetCollection("local", "oplog.rs", oplog);
  // Natural order 1 starts at the oldest entry and -1 at the newest. With a limit of 1 the two
  // passes return seconds 1600000001 and 1600000003.
  for (int dir : {1, -1}) {
    FindOptions o;
    o.sort.Append("$natural", dir);
    o.limit = 1;
    auto first = client->FindOne("local", "oplog.rs", Document(), o);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->view().Get("ts")->Ts().t, dir > 0 ? 1600000001u : 1600000003u);
  }

  // A profile-style find: date bounds, a projection, and every document of the cursor.
  std::vector<Doc> profile;
  // Five entries one second apart, at 1600000000000 + i * 1000 ms. Entry 2 is the only "getmore",
  // and each carries a field that the projection has to drop.
  for (int i = 0; i < 5; ++i) {
    profile.push_back(Doc::Json(R"({"op": ")" + std::string(i == 2 ? "getmore" : "query") +
                                R"(", "ts": {"$date": {"$numberLong": ")" +
                                std::to_string(1600000000000 + i * 1000) +
                                R"("}}, "millis": 5, "secret": "x"})"));
  }
  server->SetCollection("shop", "system.profile", profile);
  Document filter;
  // The lower bound is exclusive and drops entry 0, $ne drops entry 2, and the inclusive upper
  // bound keeps entry 4. Entries 1, 3 and 4 remain.
  filter.Append("op", Document().Append("$ne", "getmore"));
  filter.Append("ts", Document()
                          .AppendDate("$gt", kit::WallTime(milliseconds(1600000000000)))
                          .AppendDate("$lte", kit::WallTime(milliseconds(1600000004000))));
  FindOptions o;
  o.projection.Append("op", 1).Append("ts", 1).Append("millis", 1);
  std::vector<int64_t> seen;
  kit::Status st = client->Find("shop", "system.profile", filter, o, [&](const DocView& d) {
    EXPECT_FALSE(d.Has("secret"));
    seen.push_back(d.Get("ts")->DateMillis());
    // Returning true asks for the next document; false would end the walk early and leave the list
    // short.
    return true;
  });
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(seen, (std::vector<int64_t>{1600000001000, 1600000003000, 1600000004000}));
  auto finds = server->RequestsFor("find");
  ASSERT_FALSE(finds.empty());
  EXPECT_EQ(finds.back().db, "shop");
  EXPECT_EQ(finds.back().body.String("find"), "system.profile");

  // Listings.
  server->SetCollection("shop", "orders", {Doc::Json(R"({"_id": 1})")});
  server->SetIndexes("shop", "orders",
                     {Doc::Json(R"({"v": 2, "key": {"_id": 1}, "name": "_id_"})"),
                      Doc::Json(R"({"v": 2, "key": {"status": 1, "customer": -1},
                                    "name": "status_1_customer_-1"})")});
  auto dbs = client->ListDatabaseNames(Document().Append("authorizedDatabases", true));
  ASSERT_TRUE(dbs.ok()) << dbs.error().text();
  // "local" and "shop" are here because SetCollection was called on them above; "config" comes
  // with the server's role.
  EXPECT_EQ(*dbs, (std::vector<std::string>{"config", "local", "shop"}));
  auto ld = server->RequestsFor("listDatabases");
  ASSERT_EQ(ld.size(), 1u);
  // The listing is a command on admin. nameOnly is added by the client, authorizedDatabases comes
  // from the caller's document, and both must arrive together.
  EXPECT_EQ(ld[0].db, "admin");
  EXPECT_TRUE(ld[0].body.Bool("nameOnly"));
  EXPECT_TRUE(ld[0].body.Bool("authorizedDatabases"));

  auto colls = client->ListCollectionNames("shop", Document().Append("type", "collection"));
  ASSERT_TRUE(colls.ok()) << colls.error().text();
  EXPECT_EQ(*colls, (std::vector<std::string>{"orders", "system.profile"}));
  EXPECT_EQ(server->RequestsFor("listCollections").back().body.String("filter.type"), "collection");

  std::vector<std::string> index_names;
  st = client->ListIndexes("shop", "orders", std::chrono::seconds(1), [&](const DocView& d) {
    index_names.push_back(d.String("name"));
    return true;
  });
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(index_names, (std::vector<std::string>{"_id_", "status_1_customer_-1"}));
  // The one-second limit travels to the server in milliseconds.
  EXPECT_EQ(server->RequestsFor("listIndexes").back().body.Int("maxTimeMS"), 1000);

  // Refusals of listings and finds arrive as server errors.
  server->InjectError("listDatabases", 13, "not authorized on admin to execute command", 1);
  auto refused = client->ListDatabaseNames(Document());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(IsMgoErrUnauthorized(refused.error()));
  // Matches a find on "version" only. The resulting text has the same "(Name) message" form as a
  // refused command.
  server->InjectError({"find", "version"}, 13, "not authorized on config", 1);
  auto find_refused = client->FindOne("config", "version", Document());
  ASSERT_FALSE(find_refused.ok());
  EXPECT_EQ(find_refused.error().text(), "(Unauthorized) not authorized on config");
}

// Many tasks share the published connector; each call borrows one of the pool's connections.
TEST(ConnectorTest, ConcurrentCommandsFromManyTasks) {
  auto server = StartReplay(Role::kReplicaSetMember);
  // Given without a count, the delay holds for every serverStatus. It makes the calls last long
  // enough to overlap.
  server->SetDelay("serverStatus", milliseconds(150));
  // The time-out also covers the wait for a free connection. The 24 delayed calls over three
  // connections need about 24 * 150 / 3 = 1200 ms, well inside 5 s. The connector stays published
  // after this test, when its server is gone.
  PublishCommandConnector(Connector(server->port(), "admin", std::chrono::seconds(5)));
  const MongoDBConnector* conn = commandConnector();
  ASSERT_NE(conn, nullptr);

  constexpr int kTasks = 8, kCalls = 3;
  std::atomic<int> ok{0};
  // Sized in advance, with one slot per task, so the tasks can write without a lock.
  std::vector<std::string> failures(kTasks);
  std::vector<kit::Task> tasks;
  for (int t = 0; t < kTasks; ++t) {
    // The task number is copied because the loop goes on changing it. The rest is captured by
    // reference, which holds only because all tasks are joined before these variables go out of
    // scope.
    tasks.push_back(kit::Go("cmd-" + std::to_string(t), [&, t] {
      for (int i = 0; i < kCalls; ++i) {
        ServerStatusRecord status;
        Document repl;
        // One command goes through a fresh load of the published pointer, the next through the
        // pointer saved earlier; both must work side by side.
        kit::Status a = commandConnector()->RunCommandDefaultDB(Cmd("serverStatus"), &status);
        kit::Status b = conn->RunCommandDefaultDB(Cmd("replSetGetStatus"), &repl);
        if (a.ok() && b.ok() && repl.view().Int64("myState") == 1) {
          ok.fetch_add(1);
        } else {
          // Names the first command of the pair that failed, or "bad reply" when both succeeded
          // but myState was not 1. A later failure of the same task replaces an earlier one.
          failures[t] = a.ok() ? (b.ok() ? "bad reply" : b.error().text()) : a.error().text();
        }
      }
    }));
  }
  // The plain strings in failures may be read only after every writer has finished.
  for (auto& t : tasks) t.Join();
  EXPECT_EQ(ok.load(), kTasks * kCalls);
  for (const auto& f : failures) EXPECT_EQ(f, "");
  // An exact count, 8 * 3 = 24, so a lost or repeated request would show.
  EXPECT_EQ(server->Count("serverStatus"), size_t{kTasks * kCalls});
  EXPECT_LE(server->MaxConcurrent(), 3) << "the pool holds three connections";
  EXPECT_GE(server->MaxConcurrent(), 2) << "commands of different tasks overlap";
  EXPECT_LE(server->CommandConnections(), 3);
}

// A sink that keeps the log lines.
class Lines : public log::Sink {
 public:
  // Copies the text under the lock, so lines may arrive from several threads and the caller's
  // buffer is not kept.
  void WriteLine(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
  }
  // Returns a copy, so the test can go through the lines without the lock while others may still
  // write.
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(ClientTest, DriverLogGoesToTheAgentLog) {
  // No Client is made in this test, so the log routing has to be started by hand for it to work
  // when run alone.
  InitDriver();
  auto lines = std::make_shared<Lines>();
  // Output and level are global to the process, so both old values are kept and put back.
  auto previous = log::SetOutput(lines);
  int level = log::Level();
  log::SetLevel(log::kInfo);
  mongoc_log(MONGOC_LOG_LEVEL_WARNING, "cluster", "Last server removed from topology");
  mongoc_log(MONGOC_LOG_LEVEL_INFO, "client", "chatty detail");  // DEBUG: not at INFO
  log::SetLevel(log::kDebug);
  mongoc_log(MONGOC_LOG_LEVEL_INFO, "client", "now shown");
  // Trace lines are dropped by the routing itself, even with the agent's level at DEBUG.
  mongoc_log(MONGOC_LOG_LEVEL_TRACE, "client", "never shown");
  // Restored before the checks, because a failing ASSERT leaves the function at once and would
  // otherwise keep the test's sink in place.
  log::SetLevel(level);
  log::SetOutput(previous);
  auto got = lines->Get();
  // Of the four lines two remain: the warning, and the informational line logged once DEBUG was
  // on.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("[WARN]"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("mongoc[cluster]: Last server removed from topology"), std::string::npos);
  EXPECT_NE(got[1].find("[DEBUG]"), std::string::npos) << got[1];
  EXPECT_NE(got[1].find("mongoc[client]: now shown"), std::string::npos);
}

}  // namespace
}  // namespace tq::cmd
