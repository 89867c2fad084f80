// The variables poller against the MongoDB replay server (the real driver on loopback) with a
// table resolver: the maps of recorded servers, the failure paths of each reader, the tick
// cadence, and the replica-set reports reaching the service stand-in.
#include "mongo/variables/poller.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "foundation/log/capture.h"
#include "kit/task.h"
#include "mongo/cmd/replay_test_util.h"
#include "mongo/variables/readers.h"
#include "mongo/variables/test_util.h"
#include "support/api_standin.h"
#include "support/mongo/replay_server.h"
#include "transport/api/api_testing.h"

namespace tq::variables {
namespace {

using mongoreplay::Doc;
using mongoreplay::Role;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::TableResolver;

// Neither this value nor kRoleMongos equals kRoleMongod or kRoleConfigServer, the two roles for
// which the loop starts with the replica-set checks on.
constexpr int kRoleUndetermined = 0;
constexpr int kRoleMongos = 3;

std::string FixturesDir() { return cmd::testing::FixturesDir(); }

// The lines captured that contain `part`, without the process id.
std::vector<std::string> LinesWith(const log::ScopedCapture& capture, std::string_view part) {
  std::vector<std::string> out;
  for (const std::string& l : capture.LinesWithoutPid()) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

// The recorded replSetGetStatus of a primary with an arbiter, as the replay server loads it.
Doc RecordedStatus() {
  kit::Result<Doc> d =
      Doc::LoadFile(FixturesDir() + "/replset/replSetGetStatus_primary-with-arbiter_datadog.json");
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns one. After a failed load the caller gets an empty document.
  EXPECT_TRUE(d.ok());
  return d.ok() ? *d : Doc();
}

// Holds one replay server, the connector to it and the table resolver for each test. Start must
// run before Settings or Run, since Settings dereferences `conn_`, which is empty until then.
class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The remembered profile refusal lives for the whole process, so it is cleared before and
    // after each test. Left in place, it would make a later test skip the profile command and miss
    // the profiler keys.
    ResetProfilerErrorForTesting();
    // The members of the recorded configuration: one name its own canonical name, one alias,
    // one unknown to DNS, one canonical without the trailing dot.
    const std::string tail = ".mongo-mongodb-sharded-headless.default.svc.cluster.local";
    // The table leaves out shard0-data-1 on purpose: its look-up is the one that fails, and
    // PrimaryMapsFromRecordedRepliesWithAliasChecks expects the DEBUG line for it.
    dns_.canonical = {
        {"mongo-mongodb-sharded-shard0-data-0" + tail,
         "mongo-mongodb-sharded-shard0-data-0" + tail + "."},
        {"mongo-mongodb-sharded-shard0-arbiter-0" + tail, "arbiter.pool.example."},
        {"mongo-mongodb-sharded-shard0-data-2" + tail,
         "mongo-mongodb-sharded-shard0-data-2" + tail},
    };
  }
  void TearDown() override { ResetProfilerErrorForTesting(); }

  void Start(Role role = Role::kStandalone, std::string version = "4.2.8",
             std::string state = "PRIMARY") {
    // A second call in the same test replaces both server and connector, so request counts start
    // again from zero and replies or errors set on the old server are gone. The server comes first
    // because the connector needs its port.
    server_ = testing::StartServer(role, std::move(version), std::move(state));
    conn_.emplace(cmd::testing::Connector(server_->port()));
  }

  PollerSettings Settings() {
    PollerSettings s;
    s.runner = &*conn_;
    s.resolver = &dns_;
    return s;
  }

  kit::Result<Snapshot> Run(variableReaders& readers) {
    return doGetVariables(readers, Settings());
  }

  std::unique_ptr<mongoreplay::Server> server_;
  std::optional<cmd::MongoDBConnector> conn_;
  TableResolver dns_;
};

TEST_F(PollerTest, StandaloneHostMapFromRecordedRepliesAndReplicaChecksTurnedOff) {
  Start(Role::kStandalone, "3.6.20");
  // The checks start on, as the loop sets them for a mongod, so that this run can be seen to clear
  // them.
  variableReaders readers{&*conn_, true};
  log::ScopedCapture capture;
  kit::Result<Snapshot> first = Run(readers);
  ASSERT_TRUE(first.ok()) << first.error().text();
  testing::ExpectGolden(first->host, "standalone-3.4.8.host.json");
  EXPECT_FALSE(first->repl.has_value());
  EXPECT_FALSE(readers.replSetChecks);
  EXPECT_EQ(capture.LinesWithoutPid(),
            (std::vector<std::string>{
                "[WARN] ReplSetStatus:  (NoReplicationEnabled) not running with --replSet",
                "[INFO] disabling replica set checks"}));

  // The same `readers` goes in again, so the flag cleared by the first run still holds:
  // replSetGetStatus stays at one request and no third line is logged, while the host map comes
  // out the same.
  kit::Result<Snapshot> second = Run(readers);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->host, first->host);
  EXPECT_EQ(server_->Count("replSetGetStatus"), 1u);
  EXPECT_EQ(capture.LinesWithoutPid().size(), 2u);
  // Every command of the run goes to the default database.
  for (const char* c : {"buildInfo", "getCmdLineOpts", "profile", "replSetGetStatus"}) {
    for (const mongoreplay::Request& r : server_->RequestsFor(c)) EXPECT_EQ(r.db, "admin") << c;
  }
  // With -1 the server reports its current profiling settings and leaves the level as it is; 0, 1
  // or 2 would set it.
  EXPECT_EQ(server_->RequestsFor("profile")[0].body.Int("profile"), -1);
}

TEST_F(PollerTest, PrimaryMapsFromRecordedRepliesWithAliasChecks) {
  Start(Role::kReplicaSetMember, "4.2.8", "PRIMARY");
  variableReaders readers{&*conn_, true};
  log::ScopedCapture capture;
  kit::Result<Snapshot> snap = Run(readers);
  ASSERT_TRUE(snap.ok()) << snap.error().text();
  testing::ExpectGolden(snap->host, "primary-4.0.4.host.json");
  ASSERT_TRUE(snap->repl.has_value());
  testing::ExpectGolden(*snap->repl, "primary.repl.json");
  EXPECT_TRUE(readers.replSetChecks);
  // The member's own name is a host name: no look-up; the four configuration members are.
  EXPECT_EQ(dns_.lookups(), 4);
  EXPECT_THAT(LinesWith(capture, "cname"),
              ElementsAre("[DEBUG] error checking if cname: lookup "
                          "mongo-mongodb-sharded-shard0-data-1.mongo-mongodb-sharded-headless."
                          "default.svc.cluster.local: Name or service not known"));
}

TEST_F(PollerTest, SecondaryHasItsOwnNameButNoReplicaSetMap) {
  Start(Role::kReplicaSetMember, "4.2.8", "SECONDARY");
  variableReaders readers{&*conn_, true};
  kit::Result<Snapshot> snap = Run(readers);
  ASSERT_TRUE(snap.ok()) << snap.error().text();
  EXPECT_EQ(snap->host.at("self_name"), "replset-data-0.mongo.default.svc.cluster.local:27017");
  EXPECT_EQ(snap->host.at("can_resolve_hostname"), "true");
  EXPECT_FALSE(snap->repl.has_value());
  // The configuration is read only on the way to the replica-set map, which a secondary does not
  // make, so the command is not even sent.
  EXPECT_EQ(server_->Count("replSetGetConfig"), 0u);
  // can_resolve_hostname is "true" without a look-up because the member's name is a host name, not
  // an address.
  EXPECT_EQ(dns_.lookups(), 0);
}

// The recorded status of a 4.2.8 member names its members by address: the reverse look-up
// decides can_resolve_hostname.
TEST_F(PollerTest, MemberNamedByAddressNeedsAReverseEntry) {
  Start(Role::kReplicaSetMember);
  kit::Result<Doc> diag =
      Doc::LoadFile(FixturesDir() + "/serverStatus/mongodb_exporter/getDiagnosticData_4.2.8.json");
  ASSERT_TRUE(diag.ok());
  // The FTDC section lacks the reply's own ok.
  server_->SetReply("replSetGetStatus",
                    mongoreplay::Edit(diag->Sub("replSetGetStatus"), Doc::Json(R"({"ok": 1})")));
  // The three outcomes of a reverse look-up: it fails, it succeeds with no names, or it gives a
  // name. Only the last makes can_resolve_hostname "true". The second has no error to print, hence
  // the <nil> in its DEBUG line.
  struct Case {
    std::optional<std::vector<std::string>> names;  // none: the look-up fails
    const char* want;
    const char* debug;  // the DEBUG line, if any
  } cases[] = {
      {std::nullopt, "false",
       R"([DEBUG] error looking up member.Name ("172.19.0.9:27017" -> "172.19.0.9"): lookup )"
       R"(172.19.0.9: Name or service not known)"},
      {std::vector<std::string>{}, "false",
       R"([DEBUG] error looking up member.Name ("172.19.0.9:27017" -> "172.19.0.9"): <nil>)"},
      {std::vector<std::string>{"db9.example."}, "true", nullptr},
  };
  for (const Case& c : cases) {
    // Clearing first keeps the entry of the case before from answering. With no entry for the
    // address the look-up fails, which is different from an entry with an empty list.
    dns_.reverse.clear();
    if (c.names) dns_.reverse["172.19.0.9"] = *c.names;
    log::ScopedCapture capture;
    variableReaders readers{&*conn_, true};
    kit::Result<Snapshot> snap = Run(readers);
    ASSERT_TRUE(snap.ok()) << snap.error().text();
    EXPECT_EQ(snap->host.at("self_name"), "172.19.0.9:27017");
    EXPECT_EQ(snap->host.at("can_resolve_hostname"), c.want);
    std::vector<std::string> lines = LinesWith(capture, "member.Name");
    if (c.debug != nullptr) {
      EXPECT_THAT(lines, ElementsAre(c.debug));
    } else {
      EXPECT_THAT(lines, IsEmpty());
    }
    ASSERT_TRUE(snap->repl.has_value());
    // "rs1" is the set name in the recorded status installed above, which shows that the map was
    // made from that reply and not from the server's default one, whose set is "replset".
    EXPECT_EQ(snap->repl->at("repl_set_name"), "rs1");
  }
}

TEST_F(PollerTest, MemberNameThatDoesNotSplitLeavesCanResolveFalse) {
  Start(Role::kReplicaSetMember);
  // The first name has no port and the second has no host in front of the colon. Both are still
  // reported as self_name, but neither yields a host to check.
  for (const char* name : {"replset-data-0", ":27017"}) {
    // Member 0 is the one marked `self` in the recorded status, so editing its name is what
    // changes self_name.
    server_->SetReply(
        "replSetGetStatus",
        mongoreplay::Edit(RecordedStatus(),
                          Doc::Json(fmt::format(R"({{"members.0.name": "{}"}})", name))));
    log::ScopedCapture capture;
    variableReaders readers{&*conn_, true};
    kit::Result<Snapshot> snap = Run(readers);
    ASSERT_TRUE(snap.ok());
    EXPECT_EQ(snap->host.at("self_name"), name);
    EXPECT_EQ(snap->host.at("can_resolve_hostname"), "false");
    EXPECT_EQ(LinesWith(capture, "error parsing member.Name").size(), 1u) << name;
  }
  // Two runs with four configuration members each make 8. The name that did not parse adds none.
  EXPECT_EQ(dns_.lookups(), 8);  // only the configuration members
}

TEST_F(PollerTest, RoutersAndUndeterminedRolesNeverAskForReplicaSetStatus) {
  Start(Role::kMongos);
  PollerSettings s = Settings();
  for (int role : {kRoleMongos, kRoleUndetermined}) {
    sendstuff::VarsChan vars(10);
    // With no buffer, Send returns only once the loop has taken the tick.
    polytick::TickChan ticks(0);
    kit::Task t = kit::Go("poller", [&] { getVariables(vars, ticks, role, s); });
    ticks.Send(kit::WallTime(std::chrono::seconds(30)));
    // Waiting for the host map shows that the snapshot was taken before the ticks are closed.
    std::optional<sendstuff::Vars> host = vars.Recv();
    // The close has to come before the join: getVariables returns only when its ticks end, so
    // joining first would wait for ever.
    ticks.Close();
    t.Join();
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ(host->count("self_name"), 0u);
  }
  EXPECT_EQ(server_->Count("buildInfo"), 2u);
  EXPECT_EQ(server_->Count("replSetGetStatus"), 0u);

  // With the checks on but enable-replset off, neither.
  variableReaders readers{&*conn_, true};
  s.enable_replset = false;
  ASSERT_TRUE(doGetVariables(readers, s).ok());
  EXPECT_EQ(server_->Count("replSetGetStatus"), 0u);
}

// A server that refuses the profile command, or does not know it, still gets its other
// variables; the refusal is logged once and the command is not sent again.
TEST_F(PollerTest, ProfileRefusalIsRememberedAndLeavesOnlyTheProfilerKeysOut) {
  // The two kinds of refusal that are remembered: code 13 is recognised as unauthorised, while the
  // other is recognised by the words "no such command" in its text.
  struct Case {
    int32_t code;
    const char* errmsg;
    const char* line;
  } cases[] = {
      {13, "not authorized on admin to execute command { profile: -1 }",
       "[INFO] Cannot run profile(-1): (Unauthorized) not authorized on admin to execute "
       "command { profile: -1 }"},
      {59, "no such command: 'profile'",
       "[INFO] Cannot run profile(-1): (CommandNotFound) no such command: 'profile'"},
  };
  for (const Case& c : cases) {
    // Needed for each case and not only in SetUp: with the refusal of the first case still
    // remembered, the second would send no profile command and log no line.
    ResetProfilerErrorForTesting();
    Start();
    server_->InjectError("profile", c.code, c.errmsg);
    log::ScopedCapture capture;
    variableReaders readers{&*conn_, true};
    // The first run sends the command and is refused; the other two get the remembered error. That
    // is why the server counts one profile request and the log holds one line after three good
    // runs.
    for (int i = 0; i < 3; ++i) {
      kit::Result<Snapshot> snap = Run(readers);
      ASSERT_TRUE(snap.ok()) << snap.error().text();
      EXPECT_EQ(snap->host.count("profiler_slow_query_ms"), 0u);
      EXPECT_EQ(snap->host.count("profiler_level"), 0u);
      EXPECT_EQ(snap->host.count("profiler_sample_rate"), 0u);
      EXPECT_EQ(snap->host.at("version"), "4.0.4");
    }
    EXPECT_EQ(server_->Count("profile"), 1u);
    EXPECT_THAT(LinesWith(capture, "profile"), ElementsAre(c.line));
    ASSERT_TRUE(RememberedProfilerError().has_value());
  }
}

TEST_F(PollerTest, ReaderFailuresWithholdTheRun) {
  // `error` is what the run returns and `warning` the WARN line logged beside it. The buildInfo
  // cases have no such line; their error carries the "build info: " prefix instead. For the
  // options and the profiler it is the other way round: the prefix is only in the log line.
  struct Case {
    const char* name;
    std::function<void(mongoreplay::Server&)> arrange;
    const char* error;
    const char* warning;  // "" when none
  } cases[] = {
      {"buildInfo not ok",
       [](mongoreplay::Server& s) { s.SetReply("buildInfo", Doc::Json(R"({"ok": 0})")); },
       "build info: error running buildInfo, ok=0", ""},
      {"buildInfo refused",
       [](mongoreplay::Server& s) { s.InjectError("buildInfo", 8, "boom", -1, "UnknownError"); },
       "build info: (UnknownError) boom", ""},
      {"getCmdLineOpts refused",
       [](mongoreplay::Server& s) { s.InjectError("getCmdLineOpts", 13, "not authorized"); },
       "(Unauthorized) not authorized", "[WARN] options: (Unauthorized) not authorized"},
      {"getCmdLineOpts not ok",
       [](mongoreplay::Server& s) { s.SetReply("getCmdLineOpts", Doc::Json(R"({"ok": 0})")); },
       "error running getCmdLineOpts, ok=0", "[WARN] options: error running getCmdLineOpts, ok=0"},
      {"profile without threshold",
       [](mongoreplay::Server& s) { s.SetReply("profile", Doc::Json(R"({"was": 0, "ok": 1})")); },
       "error running profile: slowms=-1 ok=1",
       "[WARN] profiler: error running profile: slowms=-1 ok=1"},
      {"profile failed", [](mongoreplay::Server& s) { s.InjectError("profile", 2, "bad level"); },
       "(BadValue) bad level", "[WARN] profiler: (BadValue) bad level"},
      {"replica set not initiated",
       [](mongoreplay::Server& s) {
         // Code 94 is not NoReplicationEnabled: the server does run with replication but has no
         // configuration yet. So the run fails and the checks stay on, and a later run can succeed
         // once the set is initiated.
         s.InjectError("replSetGetStatus", 94, "no replset config has been received");
       },
       "replSetStatus: (NotYetInitialized) no replset config has been received",
       "[WARN] ReplSetStatus:  (NotYetInitialized) no replset config has been received"},
      {"replica set status not ok",
       [](mongoreplay::Server& s) { s.SetReply("replSetGetStatus", Doc::Json(R"({"ok": 0})")); },
       "replSetStatus: error running replSetGetStatus, ok=0",
       "[WARN] ReplSetStatus:  error running replSetGetStatus, ok=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetProfilerErrorForTesting();
    // A new server for each case, so that the fault of the case before does not linger. It is a
    // replica-set member so that the run gets as far as replSetGetStatus when the earlier commands
    // succeed.
    Start(Role::kReplicaSetMember);
    c.arrange(*server_);
    // Captures from WARN up, which keeps INFO and DEBUG lines out of the exact comparison below.
    log::ScopedCapture capture(log::kWarn);
    variableReaders readers{&*conn_, true};
    kit::Result<Snapshot> snap = Run(readers);
    ASSERT_FALSE(snap.ok());
    EXPECT_EQ(snap.error().text(), c.error);
    std::vector<std::string> want;
    if (*c.warning != '\0') want.push_back(c.warning);
    EXPECT_EQ(capture.LinesWithoutPid(), want);
    EXPECT_TRUE(readers.replSetChecks);
    // A BadValue from profile is neither unauthorised nor an unknown command, so it is not
    // remembered and the next run asks again. The code 13 of the getCmdLineOpts case does not
    // count either, since only the profile reader remembers refusals.
    EXPECT_FALSE(RememberedProfilerError().has_value());
  }
}

TEST_F(PollerTest, FailedConfigurationLeavesStatusAndNameOnly) {
  Start(Role::kReplicaSetMember);
  for (bool refused : {true, false}) {
    // Drops the error injected in the first round, so that the second round meets its own fault.
    server_->ClearRules();
    if (refused) {
      server_->InjectError("replSetGetConfig", 13, "not authorized");
    } else {
      // The reply does carry a `config`, but `ok` is checked before that part is taken out, so
      // nothing of it reaches the map.
      server_->SetReply("replSetGetConfig", Doc::Json(R"({"config": {"_id": "x"}, "ok": 0})"));
    }
    // The profile reply is set again after the rules were cleared. Without a usable one the run
    // would fail at the profiler step, before the configuration is asked for.
    server_->SetReply("profile", Doc::Json(testing::kDefaultProfile));
    log::ScopedCapture capture(log::kWarn);
    variableReaders readers{&*conn_, true};
    kit::Result<Snapshot> snap = Run(readers);
    ASSERT_TRUE(snap.ok());
    ASSERT_TRUE(snap->repl.has_value());
    EXPECT_THAT(*snap->repl,
                ElementsAre(::testing::Key("repl_set_name"), ::testing::Key("repl_set_status")));
    EXPECT_THAT(
        capture.LinesWithoutPid(),
        ElementsAre(refused ? "[WARN] replSetConfig: (Unauthorized) not authorized"
                            : "[WARN] replSetConfig: error running replSetGetConfig, ok=0"));
  }
}

// ---- the task

// Runs getVariables on a tick channel of its own; `Tick` hands over one tick (returning once
// the loop has taken it, so the run before it is complete).
class LoopTest : public PollerTest {
 protected:
  // `settings_` and the channels are members because the task uses them by reference for as long
  // as it runs, so an earlier loop must be stopped before this is called again. Nothing receives
  // from `vars_`, so `vars_cap` has to cover the good runs of a test unless the test wants the
  // loop to block.
  void StartLoop(PollerSettings s, int role = kRoleMongod, size_t vars_cap = 10) {
    settings_ = std::move(s);
    vars_ = std::make_unique<sendstuff::VarsChan>(vars_cap);
    ticks_ = std::make_unique<polytick::TickChan>(0);
    task_ =
        kit::Go("getVariables", [this, role] { getVariables(*vars_, *ticks_, role, settings_); });
  }
  void Tick(int64_t unix_seconds) {
    ticks_->Send(kit::WallTime(std::chrono::seconds(unix_seconds)));
  }
  // Closes the ticks before joining, as the loop ends on nothing else. It may be called twice, or
  // with no loop started: TearDown calls it after tests that have already stopped.
  void Stop() {
    if (ticks_ && !ticks_->Closed()) ticks_->Close();
    if (task_.Joinable()) task_.Join();
  }
  void TearDown() override {
    // The loop must be over before the base class clears the remembered refusal and the fixture
    // destroys the server, connector and resolver that the loop uses.
    Stop();
    PollerTest::TearDown();
  }

  PollerSettings settings_;
  std::unique_ptr<polytick::TickChan> ticks_;
  std::unique_ptr<sendstuff::VarsChan> vars_;
  kit::Task task_;
};

TEST_F(LoopTest, RunsOnTheFirstTickThenOnMultiplesOfTheInterval) {
  struct Case {
    int64_t update;
    size_t runs;  // of the ticks 100 .. 105
    const char* warning;
  } cases[] = {
      {15, 2, nullptr},
      {-15, 2, nullptr},
      {2, 3, nullptr},
      {1, 6, nullptr},
      {0, 6, "[WARN] option update-variables: 0 is out of range, using 1"},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update);
    // All cases share one server, so the requests of the case before must not count.
    server_->ClearRequests();
    log::ScopedCapture capture(log::kWarn);
    PollerSettings s = Settings();
    s.update_variables = c.update;
    // This role keeps replSetGetStatus from being sent. A standalone server would refuse it, and
    // the resulting WARN line would be captured beside the one about the option.
    StartLoop(s, kRoleUndetermined);
    for (int64_t t = 100; t <= 105; ++t) Tick(t);
    // Tick returns when the tick is taken, not when its run is done, so the last run is complete
    // only after the join. The maps remain in the channel and can be counted afterwards.
    Stop();
    EXPECT_EQ(server_->Count("buildInfo"), c.runs);
    EXPECT_EQ(vars_->Len(), c.runs);
    if (c.warning != nullptr) {
      EXPECT_THAT(capture.LinesWithoutPid(), ElementsAre(c.warning));
    } else {
      EXPECT_THAT(capture.LinesWithoutPid(), IsEmpty());
    }
  }
}

TEST_F(LoopTest, RepeatedFailureIsLoggedOnceAndSendsNothing) {
  Start();
  server_->InjectError("buildInfo", 8, "boom", -1, "UnknownError");
  // Only the repeat interval of the error logger follows this clock; when a run falls due is
  // decided by the seconds in the ticks.
  kit::FakeClock clock;
  PollerSettings s = Settings();
  s.update_variables = 1;
  s.clock = &clock;
  log::ScopedCapture capture(log::kWarn);
  StartLoop(s);
  for (int64_t t = 100; t < 104; ++t) Tick(t);
  // Goes past the 300 s repeat interval, so the same error is logged a second time. The run of
  // tick 103 may still be under way here, but whichever of the last two failures first sees the
  // new time logs the line and the other stays silent.
  clock.Advance(std::chrono::seconds(301));
  Tick(104);
  Stop();
  EXPECT_EQ(server_->Count("buildInfo"), 5u);
  EXPECT_EQ(vars_->Len(), 0u);
  EXPECT_THAT(capture.LinesWithoutPid(),
              ElementsAre("[WARN] error fetching variables: build info: (UnknownError) boom",
                          "[WARN] error fetching variables: build info: (UnknownError) boom"));
}

TEST_F(LoopTest, EndsWhileWaitingForRoomOnTheVariablesChannel) {
  Start();
  PollerSettings s = Settings();
  s.update_variables = 1;
  // Room for one map only: the first run fills the channel and, with no receiver, the second has
  // to wait.
  StartLoop(s, kRoleMongod, 1);
  Tick(100);
  Tick(101);  // the second map waits for room
  Stop();     // returns: the loop notices the end of the ticks while it waits
  // The second run did read the server, hence two buildInfo requests, but its map was given up
  // when the ticks ended.
  EXPECT_EQ(vars_->Len(), 1u);
  EXPECT_EQ(server_->Count("buildInfo"), 2u);
}

// Replica-set variables reach the service under the set's id, once registered, and only what
// changed since the last successful report.
TEST_F(LoopTest, ReplicaSetVariablesAreReportedAsChanges) {
  api::testing::StandinScope standin(false);
  ASSERT_TRUE(standin.ok());
  api::SetBaseURL(standin->api_uri());
  std::shared_ptr<api::Client> client = api::NewClient(api::testing::kToken);
  api::SetBaseURL(std::string(api::kDefaultBaseURL));

  Start(Role::kReplicaSetMember);
  // Atomic because the test thread sets it while the loop's thread reads it through `cluster_id`.
  std::atomic<bool> registered{false};
  PollerSettings s = Settings();
  s.update_variables = 2;  // odd seconds are skipped: they mark the end of the run before
  s.api = client.get();
  s.cluster_id = [&](const std::string& name) -> std::optional<uint64_t> {
    if (!registered || name != "replset") return std::nullopt;
    return 77;
  };
  log::ScopedCapture capture(log::kInfo);
  // The default capacity of 10 holds the host maps of the seven runs below, so the loop does not
  // block although nothing receives them.
  StartLoop(s);
  constexpr char kRoute[] = "/api/v2/hosts/{host}/variables";
  int64_t now = 100;
  // The even second starts a run and the odd one, which starts none, is taken only after that run
  // has ended, its PUT included. The result is every PUT so far, not just those of this run, so an
  // unchanged size means that nothing was sent.
  auto run = [&] {
    Tick(now);
    Tick(now + 1);
    now += 2;
    return standin->RequestsTo("PUT", kRoute);
  };

  // Not registered yet: held back.
  EXPECT_THAT(run(), IsEmpty());
  registered = true;
  std::vector<support::ApiStandin::Request> puts = run();
  // What was held back while the set was unregistered did not count as reported, so the first
  // report carries the complete map.
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].path, "/api/v2/hosts/77/variables");
  Vars all = puts[0].Json().get<Vars>();
  testing::ExpectGolden(all, "primary.repl.json");

  // Unchanged: nothing.
  EXPECT_EQ(run().size(), 1u);

  // A member changes state: only the status.
  Doc status = mongoreplay::Edit(
      RecordedStatus(), Doc::Json(R"({"members.2.state": 3, "members.2.stateStr": "RECOVERING"})"));
  server_->SetReply("replSetGetStatus", status);
  puts = run();
  ASSERT_EQ(puts.size(), 2u);
  Vars changed = puts[1].Json().get<Vars>();
  // The status of all members is one entry, so a change in one member sends that whole entry
  // again, while the name and the configuration entries stay out.
  ASSERT_THAT(changed, ElementsAre(::testing::Key("repl_set_status")));
  EXPECT_THAT(changed.at("repl_set_status"),
              HasSubstr(R"({"_id":2,"name":"replset-data-1.mongo.default.svc.cluster.local:27017",)"
                        R"("health":1,"state":3,"stateStr":"RECOVERING","self":false})"));

  // A failed report is retried with the same entries on the next run.
  standin->QueueReply("PUT", kRoute, support::ApiStandin::Reply::Json(500, "{}"));
  // Builds on the edited status, so that there is a new difference to report. Without one no PUT
  // would be made and the queued 500 would not be used.
  server_->SetReply("replSetGetStatus",
                    mongoreplay::Edit(status, Doc::Json(R"({"members.3.health": 0})")));
  puts = run();
  ASSERT_EQ(puts.size(), 3u);
  // Nothing changed on the server since the failed report, so this PUT comes only from the entries
  // that were not yet accepted. Had they been recorded as sent, the count would stay at 3.
  puts = run();
  ASSERT_EQ(puts.size(), 4u);
  EXPECT_EQ(puts[3].body, puts[2].body);
  EXPECT_THAT(puts[3].Json().get<Vars>(), ElementsAre(::testing::Key("repl_set_status")));
  EXPECT_EQ(run().size(), 4u);
  Stop();

  EXPECT_THAT(LinesWith(capture, "replset vars"),
              ElementsAre(HasSubstr("[WARN] error setting replset vars: ")));
  // Four PUTs but three lines: the one answered with 500 gives the warning above instead. The 7 is
  // the size of the complete map.
  EXPECT_THAT(LinesWith(capture, "for replica set"),
              ElementsAre("[INFO] Sending 7 variables for replica set replset (ID 77)",
                          "[INFO] Sending 1 variables for replica set replset (ID 77)",
                          "[INFO] Sending 1 variables for replica set replset (ID 77)"));
  // Host maps went out on every run.
  EXPECT_EQ(vars_->Len(), 7u);
}

}  // namespace
}  // namespace tq::variables
