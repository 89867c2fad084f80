// The tracker against the MongoDB replay server through the real driver: a member moving
// through its states, lag and oplog window from recorded replica-set replies, and the logged
// failures of the poll.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/log/capture.h"
#include "mongo/cmd/replay_test_util.h"
#include "mongo/repl/tracker.h"
#include "mongo/repl/tracker_test_util.h"
#include "support/api_standin.h"
#include "support/mongo/replay_server.h"
#include "transport/api/api_testing.h"
#include "transport/checkin/checkin.h"

namespace tq::repl {
namespace {

using mongoreplay::Doc;
using mongoreplay::Role;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The host number shows up again in the expected request paths, as in /api/v2/hosts/7/config.
constexpr uint64_t kHost = 7;

using testing::At;
using Points = std::map<std::string, double>;

// The replSetGetStatus section of the recorded diagnostic data of a 3.6.20 replica set,
// seen from member `self`. The recording writes dates as ISO texts; they become BSON dates
// again (the server sends dates).
Doc Recorded3620From(int self) {
  auto diag = Doc::LoadFile(cmd::testing::FixturesDir() +
                            "/serverStatus/mongodb_exporter/getDiagnosticData_3.6.20.json");
  EXPECT_TRUE(diag.ok());
  Doc status = diag->Sub("replSetGetStatus");
  // Builds one JSON object of dotted paths and their new values, which Edit lays over the
  // recording. Every piece added in the loop ends in a comma, and the closing "ok" takes none, so
  // the text stays valid JSON.
  std::string set = "{";
  for (int i = 0; i < 3; ++i) {
    std::string m = "members." + std::to_string(i) + ".";
    for (const char* key : {"optimeDate", "lastHeartbeat", "lastHeartbeatRecv"}) {
      std::string text = status.String(m + key);
      // A member need not have all three dates. A missing one reads as empty text and is left out,
      // as an empty text would not make a date.
      if (text.empty()) continue;
      set += "\"" + m + key + "\": {\"$date\": \"" + text + "\"}, ";
    }
    // Written for all three members, not just the chosen one, so that exactly one is marked self
    // whichever member the recording was taken from.
    set += "\"" + m + "self\": " + (i == self ? "true" : "false") + ", ";
  }
  set += "\"ok\": 1.0}";
  return mongoreplay::Edit(status, Doc::Json(set));
}

// An oplog entry of a 3.6 server at second `t`.
Doc OplogEntry(uint32_t t, const char* msg) {
  // The timestamp counts seconds and the wall date milliseconds, so 1601987590 becomes
  // 1601987590000. The product needs 64 bits, hence the cast before multiplying.
  return Doc::Json(R"({"ts": {"$timestamp": {"t": )" + std::to_string(t) +
                   R"(, "i": 1}}, "t": {"$numberLong": "1"}, "h": {"$numberLong": "0"},
                   "v": 2, "op": "n", "ns": "", "wall": {"$date": )" +
                   std::to_string(int64_t{t} * 1000) + R"(}, "o": {"msg": ")" + msg + R"("}})");
}

// Runs the body over `n` ticks (one second apart, from `t0`) queued before it starts.
std::vector<telemetry::Sample> RunTicks(const ReplSetEnv& env, int n, int64_t t0 = 1000) {
  // Room for one sample per tick: the body runs on the calling task, so nothing receives until it
  // has returned. The tick channel holds n for the same reason, being filled before anyone reads
  // it.
  SampleChan samples(n);
  eventreporter::EventChan events(40);
  ReplicaStateChan states(1);
  polytick::TickChan ticks(n);
  for (int i = 0; i < n; ++i) ticks.Send(At(t0 + i));
  // Closing the channel tells the body that no more ticks follow. The queued ones are still
  // delivered first, and then the call below can return.
  ticks.Close();
  TrackReplSetStatus(samples, events, ticks, states, "mongo", env);
  std::vector<telemetry::Sample> out;
  telemetry::Sample s;
  while (samples.TryRecv(&s) == kit::RecvStatus::kValue) out.push_back(s);
  return out;
}

class ReplTrackerReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.ok());
    api::SetBaseURL(standin_->api_uri());
    client_ = api::NewClient(api::testing::kToken);
  }
  void TearDown() override { api::SetBaseURL(std::string(api::kDefaultBaseURL)); }

  api::testing::StandinScope standin_{false};
  std::shared_ptr<api::Client> client_;
};

TEST_F(ReplTrackerReplayTest, MemberGoingPrimarySecondaryRecovering) {
  auto server = cmd::testing::StartReplay(Role::kReplicaSetMember, "4.2.8", "PRIMARY");
  cmd::MongoDBConnector conn = cmd::testing::Connector(server->port());
  const ReplSetEnv env = NewReplSetEnv(conn, client_, kHost);
  // Here ticks are handed over one by one, unlike in RunTicks, so that the test can change the
  // member's state between two polls.
  testing::BodyRun run([&](polytick::TickChan& ticks, ReplicaStateChan& states, SampleChan& samples,
                           eventreporter::EventChan& events) {
    TrackReplSetStatus(samples, events, ticks, states, "mongo", env);
  });

  // Waits up to ten seconds for n PUT requests and returns their bodies in order as compact JSON
  // text, which is why the expected texts below contain no blanks.
  auto config_puts = [&](size_t n) {
    std::vector<std::string> out;
    for (const auto& r :
         standin_->WaitForRequests("PUT", "/api/v2/hosts/7/config", n, seconds(10))) {
      out.push_back(r.Json().dump());
    }
    return out;
  };
  // One poll each. The first step expects no event, because there is no earlier state to change
  // from.
  struct Step {
    const char* state;
    std::vector<std::string> messages;  // of the events of this poll
  } steps[] = {
      {"PRIMARY", {}},
      {"SECONDARY", {"State changed from PRIMARY to SECONDARY"}},
      {"RECOVERING", {"State changed from SECONDARY to RECOVERING"}},
  };
  int64_t t = 1601626042;
  std::vector<std::string> puts;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.state);
    // Set before the tick, so that the poll this tick starts already sees the new state.
    server->SetMemberState(step.state);
    // The time is raised first, so the three polls run at 1601626043, 1601626044 and 1601626045,
    // and the sample and its events must carry that same second.
    std::optional<telemetry::Sample> s = run.Tick(++t);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Host, kHost);
    EXPECT_EQ(s->Timestamp.value(), t);
    // The recorded set has four healthy members; a secondary without a listed primary
    // measures no lag.
    EXPECT_EQ(testing::GaugePoints(*s),
              (Points{{"mongo.repl.in_error", 0}, {"mongo.repl.sync_s", 0}}));
    std::string notified;
    // TryRecv does not wait: the state and the events have to be queued by the time Tick has
    // returned the sample.
    ASSERT_EQ(run.states.TryRecv(&notified), kit::RecvStatus::kValue);
    EXPECT_EQ(notified, step.state);

    std::vector<std::string> messages;
    api::Event e;
    while (run.events.TryRecv(&e) == kit::RecvStatus::kValue) {
      EXPECT_EQ(e.Type, "Replica Set State Change");
      EXPECT_EQ(e.Level, "info");
      EXPECT_EQ(e.Host, kHost);
      EXPECT_EQ(e.Start.value(), t);
      messages.push_back(e.Message);
    }
    EXPECT_EQ(messages, step.messages);
    // Each new state reaches the service as the host's replica state.
    puts.push_back(std::string(R"({"replica-state":")") + step.state + "\"}");
    // The list grows with the steps, so the third step expects three bodies. This also shows that
    // no earlier state was sent twice.
    EXPECT_EQ(config_puts(puts.size()), puts);
  }
  run.Stop();
  // One status command per tick: three steps, three polls.
  EXPECT_EQ(server->Count("replSetGetStatus"), 3u);
}

TEST_F(ReplTrackerReplayTest, LagAndOplogWindowFromRecordedReplies) {
  // The recorded 3.6.20 set: the primary applied its last op at 12:33:10, both secondaries at
  // 12:32:55, so a secondary is 15 s behind. The recorded optime of the primary is second
  // 1601987590; the set was initiated 36 s earlier (the recorded member uptime).
  const uint32_t newest = 1601987590, oldest = newest - 36;
  // The window spans the first and last entries: 1601987590 - 1601987554 = 36 s. The entry between
  // them must not affect it. Headroom is the window less the lag, so 36 - 15 = 21 s for a member
  // 15 s behind.
  std::vector<Doc> oplog = {OplogEntry(oldest, "initiating set"),
                            OplogEntry(1601987569, "new primary"),
                            OplogEntry(newest, "periodic noop")};
  auto datadog = Doc::LoadFile(cmd::testing::FixturesDir() +
                               "/replset/replSetGetStatus_primary-with-arbiter_datadog.json");
  ASSERT_TRUE(datadog.ok());
  // The recorded 4.4 set seen from its member 2, a secondary on the primary's optime.
  Doc datadog_secondary = mongoreplay::Edit(
      *datadog, Doc::Json(R"({"members.0.self": false, "members.2.self": true})"));

  // Lag is expected in microseconds, so 15 s is 15e6, while window and headroom are in seconds.
  // Without a usable oplog only the lag remains, and for the primary none of the three points.
  struct Case {
    const char* name;
    Doc reply;
    std::map<std::string, std::vector<Doc>> local;  // collections of database "local"
    std::map<std::string, double> want;             // lag points
  } cases[] = {
      {"secondary 15 s behind, oplog.rs",
       Recorded3620From(1),
       {{"oplog.rs", oplog}, {"startup_log", {Doc::Json(R"({"_id": "x"})")}}},
       {{"mongo.repl.delay_us", 15e6},
        {"mongo.repl.oplog_window_s", 36},
        {"mongo.repl.headroom_s", 21}}},
      {"no oplog.rs in local",
       Recorded3620From(1),
       {{"startup_log", {Doc::Json(R"({"_id": "x"})")}}},
       {{"mongo.repl.delay_us", 15e6}}},
      {"only the master/slave oplog.$main",
       Recorded3620From(2),
       {{"oplog.$main", oplog}},
       {{"mongo.repl.delay_us", 15e6},
        {"mongo.repl.oplog_window_s", 36},
        {"mongo.repl.headroom_s", 21}}},
      {"an empty oplog", Recorded3620From(1), {{"oplog.rs", {}}}, {{"mongo.repl.delay_us", 15e6}}},
      {"the recorded primary itself", Recorded3620From(0), {{"oplog.rs", oplog}}, {}},
      {"4.4 secondary on the primary's optime",
       datadog_secondary,
       {{"oplog.rs", oplog}},
       {{"mongo.repl.delay_us", 0},
        {"mongo.repl.oplog_window_s", 36},
        {"mongo.repl.headroom_s", 36}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = cmd::testing::StartReplay(Role::kReplicaSetMember, "3.6.20", "SECONDARY");
    server->SetReply("replSetGetStatus", c.reply);
    for (const auto& [coll, docs] : c.local) server->SetCollection("local", coll, docs);
    cmd::MongoDBConnector conn = cmd::testing::Connector(server->port());
    ReplSetEnv env = NewReplSetEnv(conn, client_, kHost);
    // Without an updater the run makes no requests for the host's state; only the samples matter
    // here.
    env.updateReplicaState = nullptr;
    std::vector<telemetry::Sample> samples = RunTicks(env, 1);
    ASSERT_EQ(samples.size(), 1u);
    std::map<std::string, double> got = testing::GaugePoints(samples[0]);
    // Checked on its own and then removed with sync_s, which this test leaves unchecked. What
    // remains is compared as a whole map, so a lag point that should be absent fails the case too.
    EXPECT_EQ(got.at("mongo.repl.in_error"), 0);
    got.erase("mongo.repl.in_error");
    got.erase("mongo.repl.sync_s");
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(ReplTrackerReplayTest, FailedPollsAreLoggedWithBackOff) {
  auto no_self = Doc::LoadFile(cmd::testing::FixturesDir() +
                               "/replset/replSetGetStatus_primary-with-arbiter_datadog.json");
  ASSERT_TRUE(no_self.ok());
  // Each case makes the poll fail at a different stage: the command is refused, the reply's ok is
  // not 1, or the reply has no member marked self.
  struct Case {
    const char* name;
    Role role;
    std::optional<Doc> reply;  // none: the role's own answer
    const char* line;
  } cases[] = {
      {"standalone", Role::kStandalone, std::nullopt,
       "[WARN] TrackReplSetStatus: (NoReplicationEnabled) not running with --replSet"},
      {"ok 0 without an error", Role::kReplicaSetMember, Doc::Json(R"({"ok": 0.0})"),
       "[WARN] TrackReplSetStatus: replSetGetStatus response not Ok"},
      {"no member marked self", Role::kReplicaSetMember,
       mongoreplay::Edit(*no_self, Doc(), {"members.0.self"}),
       "[WARN] TrackReplSetStatus: processStatus: no self returned among replication members"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = cmd::testing::StartReplay(c.role);
    // Sets no count, so the same reply answers all eight polls.
    if (c.reply) server->SetReply("replSetGetStatus", *c.reply);
    cmd::MongoDBConnector conn = cmd::testing::Connector(server->port());
    ReplSetEnv env = NewReplSetEnv(conn, client_, kHost);
    log::ScopedCapture capture(log::kWarn);
    // Ticks at seconds 0..7: logged at 0, then after more than 2 s (3), then 4 s (8 is next).
    EXPECT_THAT(RunTicks(env, 8, 0), IsEmpty());
    // Second 7 writes no line: after the line at 3 the next allowed time is 3 + 4 = 7, and an
    // error must come later than that, not at it.
    EXPECT_THAT(capture.LinesWithoutPid(), ElementsAre(c.line, c.line));
    // The back-off holds back log lines, not polls: every tick still sends the command.
    EXPECT_EQ(server->Count("replSetGetStatus"), 8u);
  }
}

TEST_F(ReplTrackerReplayTest, ASuccessfulPollRestartsTheBackOff) {
  auto server = cmd::testing::StartReplay(Role::kReplicaSetMember);
  const Doc not_ok = Doc::Json(R"({"ok": 0.0})");
  // Errors at 0..3 (logged at 0 and 3, the next line due after 7), a success at 4, an error
  // at 5: logged at once, as the success restarted the back-off.
  server->SetSequence("replSetGetStatus",
                      {not_ok, not_ok, not_ok, not_ok, Recorded3620From(0), not_ok});
  cmd::MongoDBConnector conn = cmd::testing::Connector(server->port());
  ReplSetEnv env = NewReplSetEnv(conn, client_, kHost);
  env.updateReplicaState = nullptr;
  log::ScopedCapture capture(log::kWarn);
  // Six ticks use up the six replies, and only the good one at second 4 yields a sample.
  EXPECT_EQ(RunTicks(env, 6, 0).size(), 1u);
  const char* line = "[WARN] TrackReplSetStatus: replSetGetStatus response not Ok";
  // The third line is the proof. Had the back-off gone on, the error at second 5 would have fallen
  // before 7 and only two lines would be here.
  EXPECT_THAT(capture.LinesWithoutPid(), ElementsAre(line, line, line));
}

TEST_F(ReplTrackerReplayTest, AFailedStateUpdateIsLoggedAndNotRetried) {
  standin_->QueueReply("PUT", "/api/v2/hosts/{host}/config",
                       support::ApiStandin::Reply::Json(503, R"({"error": "unavailable"})"));
  log::ScopedCapture capture(log::kWarn);
  // Calls the updater directly, without a tracker or a MongoDB server, so the only warning can
  // come from the failed PUT.
  ReplicaStateUpdater(client_, kHost)("SECONDARY");
  std::vector<std::string> lines = capture.LinesWithoutPid();
  ASSERT_EQ(lines.size(), 1u);
  // Only the start of the line is fixed here; the rest is the client's own wording of the 503.
  EXPECT_THAT(lines[0],
              ::testing::StartsWith("[WARN] TrackReplSetStatus: error updating replica-state: "));
  auto reqs = standin_->RequestsTo("PUT", "/api/v2/hosts/{host}/config");
  // A retry would show up as a second request. One request and one line mean that the failure was
  // reported and dropped.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/v2/hosts/7/config");
  // Compared as parsed JSON, so spacing in the body does not matter.
  EXPECT_EQ(reqs[0].Json(), nlohmann::json::parse(R"({"replica-state": "SECONDARY"})"));
}

TEST_F(ReplTrackerReplayTest, RunsAsACheckedInTaskOnTheSharedTicker) {
  auto server = cmd::testing::StartReplay(Role::kReplicaSetMember);
  cmd::MongoDBConnector conn = cmd::testing::Connector(server->port());
  ReplSetEnv env = NewReplSetEnv(conn, client_, kHost);
  env.updateReplicaState = nullptr;
  // The check-in state is shared by the process. It is cleared before Setup, so tasks from other
  // tests do not appear in the map below, and again at the end, so this task does not leak into
  // them.
  checkin::ResetForTesting();
  checkin::Setup("tq-mongo-metrics", "1.8.438", "", client_);
  SampleChan samples(10);
  eventreporter::EventChan events(40);
  ReplicaStateChan states(1);
  // Goes through RunReplSetTracker and a ticker instead of calling the body with a channel, so
  // registration and the exit report are covered as well.
  std::optional<telemetry::Sample> s =
      testing::OneTickOfTask(kTrackReplSetStatus, samples, [&](polytick::Ticker& ticker) {
        RunReplSetTracker(ticker, samples, events, states, "mongo", env);
      });
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->GetNumMetrics(), 2u);
  // The map is compared as a whole: the tracker is the only task that checked in, and it ended
  // without an error.
  EXPECT_EQ(testing::CheckedInTasks(*standin_, kHost),
            (std::map<std::string, std::string>{{"TrackReplSetStatus", "ExitedOK"}}));
  checkin::ResetForTesting();
}

}  // namespace
}  // namespace tq::repl
