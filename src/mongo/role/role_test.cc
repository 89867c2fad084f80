// Cluster-role detection and cluster registration: against the MongoDB replay server of each
// role with the API stand-in answering the registrations, and the edge cases of detection
// against scripted replies.
#include "mongo/role/role.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/log/capture.h"
#include "kit/panic.h"
#include "mongo/cmd/errcodes.h"
#include "mongo/cmd/replay_test_util.h"
#include "mongo/role/cluster.h"
#include "runtime/dbagent/options.h"
#include "support/api_standin.h"
#include "support/mongo/replay_server.h"
#include "transport/api/api_testing.h"

namespace tq::role {
namespace {

using mongoreplay::Doc;
using mongoreplay::Role;

constexpr uint64_t kHost = 42;
// The cluster id of the replay server's config.version document.
constexpr char kClusterId[] = "5f63a7d0c4a1e2b3d4f5a6b7";

// Answers each command name with a fixed reply or error and records the names.
class ScriptedRunner : public cmd::CommandRunner {
 public:
  // A later Reply or Fail for the same command replaces the earlier one.
  void Reply(const std::string& command, const std::string& json) {
    replies_.insert_or_assign(command, *cmd::Document::FromJson(json));
  }
  void Fail(const std::string& command, kit::Error error) {
    replies_.insert_or_assign(command, std::move(error));
  }
  // The database name is ignored: replies are looked up by command name alone.
  kit::Result<cmd::Document> RunCommandReply(std::string_view, const cmd::Document& command,
                                             const cmd::Document*) const override {
    return RunCommandDefaultDBReply(command, nullptr);
  }
  kit::Result<cmd::Document> RunCommandDefaultDBReply(const cmd::Document& command,
                                                      const cmd::Document*) const override {
    // The first key of a command document is the command's name, for example isMaster in
    // {isMaster: 1}.
    const std::string name = command.view().FirstKey();
    // Recorded before the lookup, so commands that fail or have no script appear in sent() too.
    sent_.push_back(name);
    auto it = replies_.find(name);
    // A command without a script gets an error result, so a test that forgets one sees a failed
    // command and not a crash.
    if (it == replies_.end()) return kit::Error("(CommandNotFound) no such command: " + name, 59);
    return it->second;
  }
  const std::vector<std::string>& sent() const { return sent_; }

 private:
  std::map<std::string, kit::Result<cmd::Document>> replies_;
  // Mutable because the runner's methods are const, yet each call has to be recorded.
  mutable std::vector<std::string> sent_;
};

// The texts the agent writes for the role it detected: the "Mongo Role" line and the host
// configuration take String(), the host description NameForHostDescription(). Each kind of
// server names itself; a role that could not be detected still prints (as "unknown") but has
// no description, and a value outside the roles is a programming error.
TEST(ClusterRoleTest, TextsOfEachDetectedRole) {
  // A standalone and a replica-set member are different servers but share one role, so their texts
  // are the same.
  struct Case {
    Role server;
    const char* text;
    const char* description;
  } cases[] = {
      {Role::kStandalone, "mongod", "MongoDB"},
      {Role::kReplicaSetMember, "mongod", "MongoDB"},
      {Role::kConfigServer, "config-server", "MongoCS"},
      {Role::kMongos, "mongos", "MongoS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(mongoreplay::RoleName(c.server));
    // The server is held for the whole round, since detection talks to it over its port.
    std::unique_ptr<mongoreplay::Server> server = cmd::testing::StartReplay(c.server);
    const ClusterRole role = GetClusterRole(cmd::testing::Connector(server->port())).role;
    EXPECT_TRUE(role.Known());
    EXPECT_EQ(role.String(), c.text);
    EXPECT_EQ(role.NameForHostDescription(), c.description);
  }

  ScriptedRunner refusing;
  // Both commands must fail for a plain role 0 here: had replSetGetStatus answered with configsvr,
  // the role would be known in spite of the failed isMaster.
  refusing.Fail("isMaster", kit::Error("server selection failed: no reachable servers", -1));
  refusing.Fail("replSetGetStatus", kit::Error("(Unauthorized) not authorized", 13));
  const ClusterRole undetermined = GetClusterRole(refusing).role;
  EXPECT_FALSE(undetermined.Known());
  EXPECT_EQ(undetermined.String(), "unknown");
  EXPECT_THROW(undetermined.NameForHostDescription(), kit::Panic);

  // A try block instead of EXPECT_THROW, because the text of the panic is checked as well. The
  // value 7 lies outside the roles 0 to 3.
  try {
    (void)ClusterRole(7).String();
    ADD_FAILURE() << "no panic";
  } catch (const kit::Panic& p) {
    EXPECT_STREQ(p.what(), "unknown cluster role: 7");
  }
}

// Each case scripts the two commands separately, so that one can fail while the other answers.
// Together they pin down which reply decides the role, that the wire version comes from isMaster
// alone, and which line is logged.
TEST(GetClusterRoleTest, DetectionEdgeCases) {
  const kit::Error not_replset("(NoReplicationEnabled) not running with --replSet", 76);
  const kit::Error refused("(Unauthorized) not authorized on admin to execute command", 13);
  const kit::Error unreachable("server selection failed: no reachable servers", -1);
  struct Case {
    const char* name;
    std::optional<std::string> is_master;  // nullopt: fails
    // At most one of repl_status and repl_error is set in a case. The router sets neither, as
    // replSetGetStatus must not be sent there at all.
    std::optional<std::string> repl_status;
    std::optional<kit::Error> repl_error;
    ClusterRole role;
    int64_t wire;
    // The double spaces in the mongod lines are real: Println puts a space between its arguments,
    // and the argument " ,role " brings its own on both sides, which gives "0  ,role  unknown".
    const char* log;  // a line the detection logs
  } cases[] = {
      {"isMaster fails, replSetGetStatus answers", std::nullopt, R"({"ok": 1})", std::nullopt,
       kRoleUndetermined, 0, "[INFO] Connected to a mongod. Max wire version 0  ,role  unknown"},
      {"isMaster fails, standalone", std::nullopt, std::nullopt, not_replset, kRoleUndetermined, 0,
       "[INFO] Connected to a mongod. Max wire version 0  ,role  unknown"},
      {"isMaster fails, config server", std::nullopt, R"({"ok": 1, "configsvr": true})",
       std::nullopt, kRoleConfigServer, 0,
       "[INFO] Connected to a mongo config-server instance. Max wire version 0"},
      {"replSetGetStatus refused", R"({"ismaster": true, "maxWireVersion": 9, "ok": 1})",
       std::nullopt, refused, kRoleUndetermined, 9,
       "[WARN] Error determining mongod instance type: (Unauthorized) not authorized on admin "
       "to execute command"},
      {"a router", R"({"ismaster": true, "msg": "isdbgrid", "maxWireVersion": 21, "ok": 1})",
       std::nullopt, std::nullopt, kRoleMongos, 21,
       "[INFO] Connected to a mongos instance. Max wire version 21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner db;
    if (c.is_master) {
      db.Reply("isMaster", *c.is_master);
    } else {
      db.Fail("isMaster", unreachable);
    }
    if (c.repl_status) db.Reply("replSetGetStatus", *c.repl_status);
    if (c.repl_error) db.Fail("replSetGetStatus", *c.repl_error);
    // The capture has to exist before detection runs, or its lines would be missed.
    log::ScopedCapture logs;
    DetectedRole got = GetClusterRole(db);
    EXPECT_EQ(got.role, c.role);
    EXPECT_EQ(got.max_wire_version, c.wire);
    auto lines = logs.LinesWithoutPid();
    // The whole line must match, but it may stand anywhere: when isMaster fails, a warning about
    // that is logged as well.
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.log), lines.end())
        << ::testing::PrintToString(lines);
    if (c.role == kRoleMongos) {
      EXPECT_EQ(db.sent(), std::vector<std::string>{"isMaster"});
    }
  }
}

// A replay server of one role, an API stand-in and a client of it; options host-id 42.
class ClusterRegistrationTest : public ::testing::Test {
 protected:
  // The options and the API base URL are shared by the whole process, so each test sets its own
  // and TearDown puts them back.
  void SetUp() override {
    // Saved before the first change and before the ASSERT, because gtest runs TearDown even after
    // a fatal failure in SetUp and would then restore from this copy.
    saved_ = dbagent::options;
    dbagent::options.host_id = kHost;
    dbagent::options.dry_run = false;
    ASSERT_TRUE(standin_.ok());
    api::SetBaseURL(standin_->api_uri());
    api_ = api::NewClient(api::testing::kToken);
  }
  void TearDown() override {
    dbagent::options = saved_;
    api::SetBaseURL(std::string(api::kDefaultBaseURL));
  }

  // (parent, name) of every registration the stand-in received, in order.
  std::vector<std::pair<uint64_t, std::string>> Registrations() const {
    std::vector<std::pair<uint64_t, std::string>> out;
    for (const auto& r : standin_->RequestsTo("PUT", "/api/v2/hosts/{host}/cluster")) {
      // The parent is the host segment of the path and the name comes from the body. A body
      // without a name yields "?", so it cannot pass for the empty name of a standalone.
      out.emplace_back(std::stoull(r.vars.at("host")), r.Json().value("name", "?"));
    }
    return out;
  }

  dbagent::Options saved_;
  api::testing::StandinScope standin_{false};
  std::shared_ptr<api::Client> api_;
};

// Runs detection and registration together for each kind of server and compares the role, the
// exact sequence of service calls and the cached ids.
TEST_F(ClusterRegistrationTest, EveryRoleAgainstTheReplayServer) {
  using Calls = std::vector<std::pair<uint64_t, std::string>>;
  struct Case {
    Role role;
    const char* version;
    ClusterRole want;
    int64_t wire;
    // The expected (parent, name) pairs, in order. For the config server, rs1 goes under host 42
    // and gets id 1, so the cluster id must follow with parent 1 and gets id 2.
    Calls calls;
    std::map<std::string, uint64_t> cached;
  } cases[] = {
      {Role::kStandalone, "4.0.4", kRoleMongod, 8, {{kHost, ""}}, {{"", 1}}},
      {Role::kReplicaSetMember, "4.2.8", kRoleMongod, 8, {{kHost, "rs1"}}, {{"rs1", 1}}},
      {Role::kConfigServer,
       "4.2.8",
       kRoleConfigServer,
       8,
       {{kHost, "rs1"}, {1, kClusterId}},
       {{"rs1", 1}, {kClusterId, 2}}},
      {Role::kMongos, "4.2.8", kRoleMongos, 21, {{kHost, kClusterId}}, {{kClusterId, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(mongoreplay::RoleName(c.role));
    api::testing::StandinScope standin(false);
    ASSERT_TRUE(standin.ok());
    api::SetBaseURL(standin->api_uri());
    auto api = api::NewClient(api::testing::kToken);
    auto server = cmd::testing::StartReplay(c.role, c.version);
    cmd::MongoDBConnector conn = cmd::testing::Connector(server->port());

    DetectedRole got = GetClusterRole(conn);
    EXPECT_EQ(got.role, c.want);
    EXPECT_EQ(got.max_wire_version, c.wire);
    // The isMaster reply alone identifies a mongos, so the second command must never have reached
    // the server.
    if (c.role == Role::kMongos) {
      EXPECT_EQ(server->Count("replSetGetStatus"), 0u);
    }

    // A local cache keeps the cases apart; the process-wide one would carry names such as rs1 from
    // one case into the next.
    ClusterNameIDCache cache;
    ClusterIDManager manager(conn, api, &cache);
    kit::Status st = setClusterID(got.role, manager);
    ASSERT_TRUE(st.ok()) << st.error().text();
    Calls calls;
    for (const auto& r : standin->RequestsTo("PUT", "/api/v2/hosts/{host}/cluster")) {
      calls.emplace_back(std::stoull(r.vars.at("host")), r.Json().value("name", "?"));
    }
    EXPECT_EQ(calls, c.calls);
    for (const auto& [name, id] : c.cached) {
      EXPECT_EQ(cache.GetID(name), id) << name;
    }
  }
}

// A shard member registers its replica set, then the cluster of shardingState under it; the
// process-wide cache keeps both.
TEST_F(ClusterRegistrationTest, ShardMemberThroughTheProcessCache) {
  auto server = cmd::testing::StartReplay(Role::kReplicaSetMember, "4.2.8");
  // Gives the replica-set member a cluster id. With its usual reply, setClusterID stops after the
  // replica set, as the table test above shows. The ObjectId is expected back as its 24
  // hexadecimal digits.
  server->SetReply("shardingState", Doc::Json(R"({"enabled": true, "shardName": "shard0",
      "configServer": "cfg/c:27019", "clusterId": {"$oid": "60a1b2c3d4e5f60718293a4b"},
      "versions": {"app.orders": {"$timestamp": {"t": 5, "i": 1}}}, "ok": 1})"));
  cmd::MongoDBConnector conn = cmd::testing::Connector(server->port());
  updateClusterRegistration(GetClusterRole(conn).role, conn, api_);
  // The replica set gets id 1, so the cluster is registered with parent 1 and not with the host.
  const std::vector<std::pair<uint64_t, std::string>> want = {{kHost, "rs1"},
                                                              {1, "60a1b2c3d4e5f60718293a4b"}};
  EXPECT_EQ(Registrations(), want);
  // updateClusterRegistration takes no cache argument, so its effect is read from the process-wide
  // one.
  EXPECT_EQ(clusterIDCache().GetID("rs1"), 1u);
  EXPECT_EQ(clusterIDCache().GetID("60a1b2c3d4e5f60718293a4b"), 2u);
}

// A failed registration stops there; what was registered before stays in the cache.
TEST_F(ClusterRegistrationTest, FailureStopsTheRegistration) {
  auto server = cmd::testing::StartReplay(Role::kConfigServer, "4.2.8");
  cmd::MongoDBConnector conn = cmd::testing::Connector(server->port());
  const std::string route = "/api/v2/hosts/{host}/cluster";
  // Queued replies are used in order: the replica set gets id 9, then the cluster's registration
  // gets the 500. The unusual 9 shows that the cached id is taken from the reply.
  standin_->QueueReply("PUT", route, support::ApiStandin::Reply::Json(200, R"({"cluster": 9})"));
  standin_->QueueReply("PUT", route, support::ApiStandin::Reply::Json(500, R"({"error": "x"})"));
  ClusterNameIDCache cache;
  ClusterIDManager manager(conn, api_, &cache);
  kit::Status st = setClusterID(kRoleConfigServer, manager);
  ASSERT_FALSE(st.ok());
  // rfind with position 0 can only match at the start, so this tests for a prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(st.error().text().rfind("HTTP Status Code: 500", 0), 0u) << st.error().text();
  EXPECT_EQ(Registrations().size(), 2u);
  EXPECT_EQ(cache.GetID("rs1"), 9u);
  EXPECT_EQ(cache.GetID(kClusterId), std::nullopt);

  // The entry the start-up calls logs the failure and goes on.
  standin_->QueueReply("PUT", route, support::ApiStandin::Reply::Json(500, R"({"error": "x"})"));
  log::ScopedCapture logs;
  // The role passed in decides the path, not the server behind the connection. As a mongos it
  // makes a single registration, which takes the one queued 500.
  updateClusterRegistration(kRoleMongos, conn, api_);
  auto lines = logs.LinesWithoutPid();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) {
                           return l.rfind("[WARN] Unable to set cluster ID: HTTP Status Code: 500",
                                          0) == 0;
                         }),
            lines.end())
      << ::testing::PrintToString(lines);

  // A config server without config.version cannot register its cluster.
  server->SetCollection("config", "version", {});
  // The queue is used up by now, so the replica set registers normally and the error can only come
  // from reading config.version.
  st = setClusterID(kRoleConfigServer, manager);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), cmd::kNoDocumentsText);
}

// A config server is used because it would otherwise make two registrations, both of which have to
// be held back.
TEST_F(ClusterRegistrationTest, DryRunCallsNothingAndCachesNothing) {
  // Overrides the false that SetUp stored; TearDown restores the saved options.
  dbagent::options.dry_run = true;
  auto server = cmd::testing::StartReplay(Role::kConfigServer, "4.2.8");
  cmd::MongoDBConnector conn = cmd::testing::Connector(server->port());
  ClusterNameIDCache cache;
  ClusterIDManager manager(conn, api_, &cache);
  kit::Status st = setClusterID(kRoleConfigServer, manager);
  ASSERT_TRUE(st.ok()) << st.error().text();
  // Looks at all requests, not just the cluster route, so no other call to the service may slip
  // through either.
  EXPECT_TRUE(standin_->Requests().empty());
  EXPECT_EQ(cache.GetID("rs1"), std::nullopt);
  EXPECT_EQ(cache.GetID(kClusterId), std::nullopt);
  EXPECT_EQ(server->Count("find"), 1u);  // config.version is still read
}

// With option enable-cluster off the host's cluster is cleared, whatever the role.
TEST_F(ClusterRegistrationTest, ClearedWhenClustersAreOff) {
  auto server = cmd::testing::StartReplay(Role::kConfigServer, "4.2.8");
  cmd::MongoDBConnector conn = cmd::testing::Connector(server->port());
  using Calls = std::vector<std::pair<uint64_t, std::string>>;
  // One role that would register nothing and one that would register twice; both must give the
  // same single clearing call.
  for (ClusterRole role : {kRoleUndetermined, kRoleConfigServer}) {
    SCOPED_TRACE(role.String());
    standin_->ClearRequests();
    RegisterOrClearCluster(role, false, conn, api_);
    EXPECT_EQ(Registrations(), (Calls{{kHost, ""}}));
  }
  standin_->ClearRequests();
  // With clusters on, role 0 neither registers nor clears, so whatever the service holds for the
  // host stays as it is.
  RegisterOrClearCluster(kRoleUndetermined, true, conn, api_);
  EXPECT_TRUE(standin_->Requests().empty());
  RegisterOrClearCluster(kRoleConfigServer, true, conn, api_);
  // The stand-in gave "" the first id, so the replica set has the second.
  EXPECT_EQ(Registrations(), (Calls{{kHost, "rs1"}, {2, kClusterId}}));
}

TEST_F(ClusterRegistrationTest, UndeterminedRoleRegistersNothing) {
  auto server = cmd::testing::StartReplay(Role::kReplicaSetMember, "4.2.8");
  cmd::MongoDBConnector conn = cmd::testing::Connector(server->port());
  ClusterNameIDCache cache;
  ClusterIDManager manager(conn, api_, &cache);
  // Connecting may already have sent commands, so the record is emptied to count only what
  // setClusterID causes.
  server->ClearRequests();
  EXPECT_TRUE(setClusterID(kRoleUndetermined, manager).ok());
  EXPECT_TRUE(standin_->Requests().empty());
  // Not even the server is asked: role 0 enters none of the branches and setClusterID returns
  // success at once.
  EXPECT_EQ(server->Count("serverStatus"), 0u);
}

}  // namespace
}  // namespace tq::role
