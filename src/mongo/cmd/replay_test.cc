// The replay server as the driver sees it: the handshake and usual commands of every role,
// recorded serverStatus replies of several server versions, scripted sequences and member-state
// changes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "mongo/cmd/connector.h"
#include "mongo/cmd/replay_test_util.h"
#include "support/mongo/wire.h"

namespace tq::cmd {
namespace {

using mongoreplay::Doc;
using mongoreplay::Role;
using testing::Connector;
using testing::StartReplay;

// Builds { name: 1 }. The name has to be the first key, because a MongoDB server takes the first
// key as the command; commands with arguments are built by hand in the tests below.
Document Cmd(std::string_view name) { return Document().Append(name, 1); }

// Runs the same four commands against each role and compares the answers with one table row. The
// getters give false, 0 or "" for a field that is absent, so those values in a row also stand for
// a field the role does not send.
TEST(ReplayServerTest, HandshakeOfEveryRole) {
  struct Case {
    Role role;
    const char* state;
    bool ismaster, secondary;
    const char* set_name;  // "" for none
    const char* msg;
    int configsvr;
    int max_wire;
  } cases[] = {
      {Role::kStandalone, "PRIMARY", true, false, "", "", 0, 8},
      {Role::kReplicaSetMember, "PRIMARY", true, false, "replset", "", 0, 8},
      {Role::kReplicaSetMember, "SECONDARY", false, true, "replset", "", 0, 8},
      {Role::kReplicaSetMember, "STARTUP2", false, false, "replset", "", 0, 8},
      {Role::kConfigServer, "PRIMARY", true, false, "replset", "", 2, 8},
      {Role::kMongos, "PRIMARY", true, false, "", "isdbgrid", 0, 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(mongoreplay::RoleName(c.role)) + " " + c.state);
    // A new server per row keeps the request log to this row's traffic, which the look at reqs[0]
    // below relies on.
    auto server = StartReplay(c.role, "4.2.8", c.state);
    MongoDBConnector conn = Connector(server->port());
    Document hello;
    kit::Status st = conn.RunCommandDefaultDB(Cmd("isMaster"), &hello);
    ASSERT_TRUE(st.ok()) << st.error().text();
    DocView v = hello.view();
    EXPECT_EQ(v.Bool("ismaster"), c.ismaster);
    EXPECT_EQ(v.Bool("secondary"), c.secondary);
    EXPECT_EQ(v.String("setName"), c.set_name);
    EXPECT_EQ(v.String("msg"), c.msg);
    EXPECT_EQ(v.Int64("configsvr"), c.configsvr);
    EXPECT_EQ(v.Int64("maxWireVersion"), c.max_wire);
    EXPECT_FALSE(v.Has("topologyVersion"));

    // Each connection opens with the legacy handshake over OP_QUERY; commands follow as OP_MSG.
    auto reqs = server->Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].op_code, mongoreplay::kOpQuery);
    EXPECT_EQ(reqs[0].command, "isMaster");
    EXPECT_EQ(reqs[0].db, "admin");
    // The list also holds the handshake, which came over OP_QUERY, so the last entry is the one to
    // check for a command sent as OP_MSG.
    auto cmds = server->RequestsFor("isMaster");
    EXPECT_EQ(cmds.back().op_code, mongoreplay::kOpMsg);
    EXPECT_EQ(cmds.back().app_name, "JXW");

    // The role's usual commands answer as recorded.
    Document status;
    st = conn.RunCommandDefaultDB(Cmd("serverStatus"), &status);
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(status.view().Has("locks"), c.role != Role::kMongos);
    // Only a member reports a replica set (the recording of 4.2.8 comes from one).
    EXPECT_EQ(status.view().Has("repl"), *c.set_name != '\0');
    // Every role answers currentOp with the operations recorded in progress.
    Document ops;
    st = conn.RunCommandDefaultDB(Cmd("currentOp"), &ops);
    ASSERT_TRUE(st.ok()) << st.error().text();
    // Gives a marker for a missing path, so that a wrong reply fails the comparison with a
    // readable value instead of dereferencing an empty optional.
    const auto text = [&](const char* path) {
      auto v = ops.view().Find(path);
      return v ? v->String() : "<absent>";
    };
    EXPECT_EQ(text("inprog.0.ns"), "integration.products");
    EXPECT_EQ(text("inprog.3.op"), "getmore");
    // Index 3 is present and index 4 is not, so inprog holds exactly four operations.
    EXPECT_FALSE(ops.view().Find("inprog.4").has_value());
    Document repl;
    // The outcome depends on the role, so the status is judged inside the switch: a standalone and
    // a mongos refuse with different errors, while the replica set and config server roles answer.
    st = conn.RunCommandDefaultDB(Cmd("replSetGetStatus"), &repl);
    switch (c.role) {
      case Role::kStandalone:
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().text(), "(NoReplicationEnabled) not running with --replSet");
        break;
      case Role::kMongos:
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().code(), 59);
        break;
      default:
        ASSERT_TRUE(st.ok()) << st.error().text();
        // The expected number is derived from the row's state name, so PRIMARY expects 1 here and
        // SECONDARY expects 2.
        EXPECT_EQ(repl.view().Int64("myState"), mongoreplay::MemberStateCode(c.state));
        EXPECT_EQ(repl.view().Bool("configsvr"), c.role == Role::kConfigServer);
    }
  }
}

// Asks twice over one connector for each recorded version, since the clock can be checked only as
// a difference between two replies.
TEST(ReplayServerTest, ServerStatusRecordedFromSeveralVersions) {
  for (const std::string& version : mongoreplay::RecordedServerVersions()) {
    SCOPED_TRACE(version);
    auto server = StartReplay(Role::kStandalone, version);
    MongoDBConnector conn = Connector(server->port());
    Document first, second;
    ASSERT_TRUE(conn.RunCommandDefaultDB(Cmd("serverStatus"), &first).ok());
    ASSERT_TRUE(conn.RunCommandDefaultDB(Cmd("serverStatus"), &second).ok());
    EXPECT_EQ(first.view().String("version"), version);
    EXPECT_FALSE(first.view().Has("repl")) << "a standalone reports no replica set";
    EXPECT_TRUE(first.view().Has("opcounters"));
    EXPECT_TRUE(first.view().Has("connections"));
    // Every reply moves the clock on by one second.
    EXPECT_DOUBLE_EQ(second.view().Double("uptime") - first.view().Double("uptime"), 1);
    EXPECT_EQ(second.view().Int64("uptimeMillis") - first.view().Int64("uptimeMillis"), 1000);
    // Recorded value types survive the trip through the wire (uptime is a double on 4.0.4).
    if (version == "4.0.4") {
      EXPECT_EQ(first.view().Get("uptime")->type(), BSON_TYPE_DOUBLE);
    }
  }
}

// Goes through three ways to script a server while one connector stays in use: counters that grow
// with each reply, a change of member state, and a fixed list of replies.
TEST(ReplayServerTest, ScriptedCountersAndMemberStates) {
  auto server = StartReplay(Role::kReplicaSetMember, "4.2.8", "SECONDARY");
  auto base = mongoreplay::LoadServerStatus(testing::FixturesDir(), "4.2.8");
  ASSERT_TRUE(base.ok());
  // Each dotted path is raised by its step from one reply to the next, starting at the recorded
  // value. With a step of 10, opcounters.query reads q0, q0 + 10 and q0 + 20 over the three
  // replies.
  server->SetAdvancing("serverStatus", *base, Doc::Json(R"({"uptime": 1, "opcounters.query": 10,
                                     "connections.current": 1, "connections.totalCreated": 2})"));
  MongoDBConnector conn = Connector(server->port());
  std::vector<Document> replies(3);
  for (auto& r : replies) ASSERT_TRUE(conn.RunCommandDefaultDB(Cmd("serverStatus"), &r).ok());
  int64_t q0 = replies[0].view().Find("opcounters.query")->Int64();
  int64_t c0 = replies[0].view().Find("connections.current")->Int64();
  EXPECT_EQ(q0, base->Int("opcounters.query"));
  // The third reply is two steps after the first, hence 2 * 10 here, 2 * 1 for the connections and
  // 2 * 1 for the uptime.
  EXPECT_EQ(replies[2].view().Find("opcounters.query")->Int64(), q0 + 20);
  EXPECT_EQ(replies[2].view().Find("connections.current")->Int64(), c0 + 2);
  EXPECT_EQ(replies[2].view().Int64("uptime"), replies[0].view().Int64("uptime") + 2);

  // The member steps up: hello and replSetGetStatus follow.
  Document hello, repl;
  ASSERT_TRUE(conn.RunCommandDefaultDB(Cmd("isMaster"), &hello).ok());
  EXPECT_TRUE(hello.view().Bool("secondary"));
  // The change is made on the running server, and the next command on the same connector must
  // already show it.
  server->SetMemberState("PRIMARY");
  ASSERT_TRUE(conn.RunCommandDefaultDB(Cmd("isMaster"), &hello).ok());
  EXPECT_TRUE(hello.view().Bool("ismaster"));
  ASSERT_TRUE(conn.RunCommandDefaultDB(Cmd("replSetGetStatus"), &repl).ok());
  EXPECT_EQ(repl.view().Int64("myState"), 1);
  // Without this flag the loop would pass unnoticed if no member were marked as self.
  bool self_found = false;
  for (const Value& m : repl.view().Doc("members").Elements()) {
    if (!m.Doc().Bool("self")) continue;
    self_found = true;
    EXPECT_EQ(m.Doc().String("stateStr"), "PRIMARY");
  }
  EXPECT_TRUE(self_found);

  // A scripted sequence of states: each reply takes the next; the last one repeats.
  Doc status;
  {
    // Takes the current reply as the base for the sequence, so it must run before SetSequence
    // replaces the answers. Canonical JSON carries it from Document to Doc with its number types
    // kept.
    Document r;
    ASSERT_TRUE(conn.RunCommandDefaultDB(Cmd("replSetGetStatus"), &r).ok());
    auto d = Doc::FromJson(r.ToCanonicalJson());
    ASSERT_TRUE(d.ok());
    status = *d;
  }
  std::vector<Doc> seq;
  for (int state : {2, 3, 1}) {
    // Each document starts from the same status and sets its own myState, so the value read back
    // tells which entry was served.
    seq.push_back(
        mongoreplay::Edit(status, Doc::Json(R"({"myState": )" + std::to_string(state) + "}")));
  }
  server->SetSequence("replSetGetStatus", seq);
  std::vector<int64_t> states;
  // Four calls for three entries: the fourth shows that the last entry is repeated.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(conn.RunCommandDefaultDB(Cmd("replSetGetStatus"), &repl).ok());
    states.push_back(repl.view().Int64("myState"));
  }
  EXPECT_EQ(states, (std::vector<int64_t>{2, 3, 1, 1}));
}

// Several rules can fit one collStats command. The test pins which one answers: a rule that names
// the database goes before one that does not, and an injected error goes before a reply until its
// uses run out.
TEST(ReplayServerTest, RulesByArgumentDatabaseAndUseCount) {
  auto server = StartReplay();
  server->SetReply({"collStats", "orders"}, Doc::Json(R"({"count": 1, "ok": 1.0})"));
  server->SetReply({"collStats", "orders", "archive"}, Doc::Json(R"({"count": 2, "ok": 1.0})"));
  // The last argument is the use count. This error has the same key as the reply above it, so the
  // first call on archive gets the error and the second gets count 2.
  server->InjectError({"collStats", "orders", "archive"}, 13, "not authorized", 1);
  MongoDBConnector conn = Connector(server->port());
  // Folds both outcomes into one string, the count or the error text, so each expectation below
  // fits one comparison.
  auto count = [&](const char* db) -> std::string {
    Document r;
    kit::Status st = conn.RunCommand(db, Document().Append("collStats", "orders"), &r);
    return st.ok() ? std::to_string(r.view().Int64("count")) : st.error().text();
  };
  EXPECT_EQ(count("archive"), "(Unauthorized) not authorized");  // used up after one reply
  EXPECT_EQ(count("archive"), "2");
  // No rule names shop, so the rule without a database answers.
  EXPECT_EQ(count("shop"), "1");
  Document r;
  // The rules above are for orders; users matches none of them and is refused with 59, the code
  // CodeNameOf calls CommandNotFound.
  EXPECT_EQ(conn.RunCommand("shop", Document().Append("collStats", "users"), &r).error().code(),
            59);
  // Code 0 cannot stand for an error, and the call throws instead of storing such a rule.
  EXPECT_THROW(server->InjectError("ping", 0, "zero"), std::invalid_argument);

  // A restart on the same port: the driver reconnects and the rules still apply.
  server->Stop();
  ASSERT_TRUE(server->Start().ok());
  // The pooled connection died with the old server; at most one command sees that.
  if (count("shop") != "1") {
    EXPECT_EQ(count("shop"), "1");
  }
}

// createUser finds its roles as a server does: a bare name is a role of the command's database,
// and the cluster-wide roles exist on admin only.
TEST(ReplayServerTest, CreateUserLooksItsRolesUp) {
  auto server = StartReplay();
  // The account has to exist before a client logs in with it, so it is added ahead of the
  // connector that runs createUser.
  server->AddUser("boss", "adm1n", "admin", {"root"});
  ClientSettings settings = testing::AgentSettings(server->port());
  settings.user = "boss";
  settings.password = "adm1n";
  auto conn = NewMongoDBConnector(testing::Connect(settings), "admin");
  ASSERT_TRUE(conn.has_value());
  // Sends roles as plain names when docs is empty, otherwise as { role, db } documents; names is
  // then ignored. The result is "ok" or the error text.
  auto create = [&](const char* db, const char* user, std::vector<Document> docs,
                    std::vector<std::string> names) -> std::string {
    Document c = Document().Append("createUser", user).Append("pwd", "pw");
    if (docs.empty()) {
      c.AppendArray("roles", names);
    } else {
      c.AppendArray("roles", docs);
    }
    Document r;
    kit::Status st = conn->RunCommand(db, c, &r);
    return st.ok() ? "ok" : st.error().text();
  };
  const Document cluster_monitor =
      Document().Append("role", "clusterMonitor").Append("db", "admin");
  const Document read_app = Document().Append("role", "read").Append("db", "app");
  EXPECT_EQ(create("app", "a", {}, {"clusterMonitor"}),
            "(RoleNotFound) Could not find role: clusterMonitor@app");
  // The role document names admin itself, so a user of app can hold clusterMonitor, which the bare
  // name in the case before could not reach.
  EXPECT_EQ(create("app", "b", {cluster_monitor, read_app}, {}), "ok");
  // The bare name becomes read@app, which is found, so bare names do work outside admin for roles
  // that exist there.
  EXPECT_EQ(create("app", "c", {}, {"read"}), "ok");
  EXPECT_EQ(create("admin", "d", {}, {"clusterMonitor", "readAnyDatabase"}), "ok");
  EXPECT_EQ(create("admin", "e", {}, {"appReader"}),
            "(RoleNotFound) Could not find role: appReader@admin");
  // The refused calls must leave no user behind, and the accepted ones store the user under the
  // database the command ran on, not under the database of its roles: b is in app although one of
  // its roles is in admin.
  EXPECT_FALSE(server->HasUser("a", "app"));
  EXPECT_TRUE(server->HasUser("b", "app"));
  EXPECT_TRUE(server->HasUser("c", "app"));
  EXPECT_TRUE(server->HasUser("d", "admin"));
  EXPECT_FALSE(server->HasUser("e", "admin"));
}

}  // namespace
}  // namespace tq::cmd
