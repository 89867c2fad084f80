// The tracker's logic on hand-made replies: state changes and their events, the lag, oplog
// window and headroom rules, unhealthy members, and the back-off of its error log.
#include "mongo/repl/tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/log/capture.h"
#include "mongo/repl/tracker_test_util.h"

namespace tq::repl {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr uint64_t kHost = 7;

// The cast cuts off anything finer than the clock's tick. Equal arguments give equal times, so
// At(100.2) can be compared exactly with a stored tick.
kit::WallTime At(double secs) {
  return kit::WallTime(
      std::chrono::duration_cast<kit::Duration>(std::chrono::duration<double>(secs)));
}

// The defaults describe a healthy member that is not self and has no optime. Health is 1 here
// although the record itself starts at 0, so in_error stays 0 unless a test asks otherwise.
ReplSetMemberStatus Member(std::string name, std::string state, bool self = false,
                           std::optional<kit::WallTime> optime = std::nullopt, int64_t health = 1) {
  ReplSetMemberStatus m;
  m.Name = std::move(name);
  m.StateStr = std::move(state);
  m.Self = self;
  m.OptimeDate = optime;
  m.Health = health;
  return m;
}

// Sets Ok to 1 for completeness; processStatus does not look at it, as the polling loop tests it
// beforehand.
ReplSetStatusResponse Reply(std::vector<ReplSetMemberStatus> members) {
  return ReplSetStatusResponse{1, std::move(members)};
}

// The states handed to the service, in the order the update tasks ran.
class Updates {
 public:
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> l(mu_);
    states_.push_back(s);
    cv_.notify_all();
  }
  // Returns what has arrived once there are n states or 5 seconds have passed. On a timeout the
  // list is short, so the caller's matcher fails instead of the test hanging. The predicate also
  // covers states added before the wait began.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, seconds(5), [&] { return states_.size() >= n; });
    return states_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> states_;
};

class TrackerTest : public ::testing::Test {
 protected:
  TrackerTest() {
    ReplSetEnv env;
    env.host_id = kHost;
    // The callback holds its own share of the recorder because update tasks run detached and may
    // finish after the fixture is destroyed.
    env.updateReplicaState = [u = updates_](const std::string& s) { u->Add(s); };
    // Reads window_ at the time of the call, so a test can assign a new window between polls
    // without rebuilding the tracker.
    env.getOplogWindow = [this]() { return window_; };
    tracker_.emplace(&samples_, &events_, &state_, "mongo", env);
  }

  // Processes one reply and takes its sample off the channel, so the next call cannot pick up an
  // older one.
  telemetry::Sample Process(double t, const ReplSetStatusResponse& reply) {
    kit::Status st = tracker_->processStatus(At(t), reply);
    EXPECT_TRUE(st.ok()) << st.error().text();
    telemetry::Sample s;
    EXPECT_EQ(samples_.TryRecv(&s), kit::RecvStatus::kValue);
    return s;
  }
  // Drains the channel, so each call returns only the events sent since the previous call.
  std::vector<api::Event> Events() {
    std::vector<api::Event> out;
    api::Event e;
    while (events_.TryRecv(&e) == kit::RecvStatus::kValue) out.push_back(e);
    return out;
  }
  // Takes at most one waiting state, or nullopt when there is none, and thereby frees the single
  // slot for the next change.
  std::optional<std::string> Notified() {
    std::string s;
    if (state_.TryRecv(&s) != kit::RecvStatus::kValue) return std::nullopt;
    return s;
  }
  static std::map<std::string, double> Points(const telemetry::Sample& s) {
    return testing::GaugePoints(s);
  }

  SampleChan samples_{10};
  eventreporter::EventChan events_{40};
  // A capacity of 1 matches the channel's documented use, and the unread-notification test depends
  // on it.
  ReplicaStateChan state_{1};
  std::shared_ptr<Updates> updates_ = std::make_shared<Updates>();
  kit::Result<int64_t> window_ = int64_t{3600};
  std::optional<replSetStatusTracker> tracker_;
};

TEST_F(TrackerTest, FirstPollNotifiesAndUpdatesWithoutAnEvent) {
  // The tick of 100.7 shows that the sample's time stamp is cut to 100. The optime is set on
  // purpose: a PRIMARY still gets no lag points.
  telemetry::Sample s = Process(100.7, Reply({Member("a:1", "PRIMARY", true, At(99))}));
  EXPECT_EQ(s.Host, kHost);
  EXPECT_EQ(s.Timestamp.value(), 100u);
  EXPECT_EQ(Points(s),
            (std::map<std::string, double>{{"mongo.repl.in_error", 0}, {"mongo.repl.sync_s", 0}}));
  EXPECT_EQ(Notified(), "PRIMARY");
  EXPECT_THAT(Events(), IsEmpty());
  // The update runs on a task of its own, so the test has to wait for it, unlike the channels,
  // which are filled before processStatus returns.
  EXPECT_THAT(updates_->WaitFor(1), ElementsAre("PRIMARY"));

  // The same state again: nothing more.
  Process(101.7, Reply({Member("a:1", "PRIMARY", true, At(100))}));
  EXPECT_EQ(Notified(), std::nullopt);
  EXPECT_THAT(Events(), IsEmpty());
}

TEST_F(TrackerTest, InitialSyncFromStartup2ToSecondary) {
  auto primary = Member("p:1", "PRIMARY", false, At(160));
  Process(100.2, Reply({Member("a:1", "STARTUP2", true), primary}));
  std::vector<api::Event> ev = Events();
  // Only the sync start is reported: there was no earlier state, so no state change event
  // accompanies it.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Type, "Replica Sync Started");
  EXPECT_EQ(ev[0].Message, "Replica is syncing with the primary");
  EXPECT_EQ(ev[0].Metric, "");
  EXPECT_EQ(ev[0].Start.value(), 100u);
  EXPECT_EQ(ev[0].Level, "info");
  EXPECT_EQ(ev[0].Host, kHost);
  EXPECT_EQ(ev[0].UUID.size(), 32u);
  EXPECT_EQ(tracker_->initial_sync_start(), At(100.2));
  EXPECT_EQ(Notified(), "STARTUP2");

  telemetry::Sample s = Process(160.7, Reply({Member("a:1", "SECONDARY", true, At(160)), primary}));
  ev = Events();
  // The order is fixed by StateChanged, which sends the completion before the general state
  // change.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].Type, "Replica Sync Completed");
  EXPECT_EQ(ev[0].Metric, "mongo.repl.sync_s");
  EXPECT_EQ(ev[0].Message, "Replica has finished its initial sync in 60 seconds");
  EXPECT_EQ(ev[0].Start.value(), 160u);
  EXPECT_EQ(ev[1].Type, "Replica Set State Change");
  EXPECT_EQ(ev[1].Message, "State changed from STARTUP2 to SECONDARY");
  EXPECT_NE(ev[0].UUID, ev[1].UUID);
  // From 100.2 to 160.7 is 60.5 s; the message above shows the same length cut to 60.
  EXPECT_DOUBLE_EQ(Points(s).at("mongo.repl.sync_s"), 60.5);
  EXPECT_EQ(tracker_->initial_sync_start(), std::nullopt);

  // The next poll as SECONDARY reports no sync any more.
  s = Process(161.7, Reply({Member("a:1", "SECONDARY", true, At(161)), primary}));
  EXPECT_EQ(Points(s).at("mongo.repl.sync_s"), 0);
  EXPECT_THAT(Events(), IsEmpty());
}

TEST_F(TrackerTest, Startup2ToRecoveringKeepsTheSyncStart) {
  Process(100, Reply({Member("a:1", "STARTUP2", true)}));
  // Discards the sync-start event so that the size check below counts the second poll alone.
  Events();
  telemetry::Sample s = Process(130, Reply({Member("a:1", "RECOVERING", true)}));
  std::vector<api::Event> ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Type, "Replica Set State Change");
  EXPECT_EQ(ev[0].Message, "State changed from STARTUP2 to RECOVERING");
  EXPECT_EQ(Points(s).at("mongo.repl.sync_s"), 0);
  // The start is cleared only when a sync completes, so leaving STARTUP2 for RECOVERING keeps the
  // tick of the first poll.
  EXPECT_EQ(tracker_->initial_sync_start(), At(100));
}

TEST_F(TrackerTest, LagOplogWindowAndHeadroom) {
  // The optimes lie around 1000 while the ticks start at 2000, so a lag wrongly taken from the
  // poll time would be far off the expected values.
  const kit::WallTime p = At(1000);
  struct Case {
    const char* name;
    std::optional<kit::WallTime> self_optime;
    std::optional<kit::WallTime> primary_optime;  // nullopt: unset
    bool primary_listed;
    kit::Result<int64_t> window;
    std::map<std::string, double> want;  // the lag points only
  } cases[] = {
      {"1.5 s behind",
       p - milliseconds(1500),
       p,
       true,
       int64_t{3600},
       {{"mongo.repl.delay_us", 1500000},
        {"mongo.repl.oplog_window_s", 3600},
        {"mongo.repl.headroom_s", 3599}}},
      {"ahead of the primary counts the same",
       p + milliseconds(1500),
       p,
       true,
       int64_t{3600},
       {{"mongo.repl.delay_us", 1500000},
        {"mongo.repl.oplog_window_s", 3600},
        {"mongo.repl.headroom_s", 3599}}},
      {"lag beyond the window",
       p - seconds(4000),
       p,
       true,
       int64_t{3600},
       {{"mongo.repl.delay_us", 4000000000.0}, {"mongo.repl.oplog_window_s", 3600}}},
      {"lag equal to the window",
       p - seconds(3600),
       p,
       true,
       int64_t{3600},
       {{"mongo.repl.delay_us", 3600000000.0}, {"mongo.repl.oplog_window_s", 3600}}},
      {"window unreadable",
       p - milliseconds(1500),
       p,
       true,
       kit::Error("oplog window not available"),
       {{"mongo.repl.delay_us", 1500000}}},
      {"no primary listed", p, p, false, int64_t{3600}, {}},
      {"primary without optime", p, std::nullopt, true, int64_t{3600}, {}},
      {"own optime unset", std::nullopt, p, true, int64_t{3600}, {}},
  };
  // Only the first case changes the state, from empty to SECONDARY; the later ones show that lag
  // is measured on each poll, not just on a change.
  double t = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window_ = c.window;
    std::vector<ReplSetMemberStatus> members = {
        Member("a:1", "SECONDARY", true, c.self_optime),
        Member("b:1", c.primary_listed ? "PRIMARY" : "SECONDARY", false, c.primary_optime)};
    std::map<std::string, double> got = Points(Process(t++, Reply(members)));
    // These two points are in each sample. With them removed, comparing the whole map also catches
    // a lag point that should be absent, as in the cases that expect an empty map.
    got.erase("mongo.repl.in_error");
    got.erase("mongo.repl.sync_s");
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(TrackerTest, OnlyASecondaryMeasuresLag) {
  const kit::WallTime p = At(1000);
  for (const char* state : {"PRIMARY", "RECOVERING", "STARTUP2"}) {
    SCOPED_TRACE(state);
    // The members are 5 s apart and both have optimes, so a measured lag would show up as 5000000.
    // Only the member's own state holds it back.
    std::map<std::string, double> got = Points(Process(
        2000,
        Reply({Member("a:1", state, true, p - seconds(5)), Member("b:1", "PRIMARY", false, p)})));
    EXPECT_EQ(got.count("mongo.repl.delay_us"), 0u);
  }
}

TEST_F(TrackerTest, UnhealthyMembersAreCounted) {
  std::map<std::string, double> got = Points(
      Process(100, Reply({Member("a:1", "PRIMARY", true), Member("b:1", "SECONDARY"),
                          Member("c:1", "(not reachable/healthy)", false, std::nullopt, 0)})));
  // The three members add 0, 0 and 1. The unreachable one is counted for its health of 0, not for
  // its state text.
  EXPECT_EQ(got.at("mongo.repl.in_error"), 1);
}

TEST_F(TrackerTest, NoSelfIsAnErrorWithoutSampleOrEvent) {
  kit::Status st = tracker_->processStatus(
      At(100), Reply({Member("b:1", "PRIMARY"), Member("c:1", "SECONDARY")}));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "processStatus: no self returned among replication members");
  EXPECT_EQ(samples_.Len(), 0u);
  EXPECT_THAT(Events(), IsEmpty());
  EXPECT_EQ(Notified(), std::nullopt);
  // The state is still empty, which shows that the error returns before any state is recorded, so
  // the next good reply counts as the first.
  EXPECT_EQ(tracker_->last_state(), "");
}

TEST_F(TrackerTest, AnUnreadNotificationLosesTheNext) {
  log::ScopedCapture capture;
  Process(100, Reply({Member("a:1", "PRIMARY", true)}));
  Process(101, Reply({Member("a:1", "SECONDARY", true)}));  // the reader has not taken PRIMARY
  // The slot keeps the older state and the newer one is dropped; a full channel does not replace
  // what it holds.
  EXPECT_EQ(Notified(), "PRIMARY");
  EXPECT_EQ(Notified(), std::nullopt);
  std::vector<std::string> lines = capture.LinesWithoutPid();
  // The gap after the bracket is the empty last state before the first processed reply.
  EXPECT_THAT(lines, ::testing::Contains("[DEBUG] Notified replica state change ( to PRIMARY)"));
  EXPECT_THAT(lines, ::testing::Contains(
                         "[DEBUG] Failed to notify replica state change (PRIMARY to SECONDARY)"));
  // The service still hears of both states.
  std::vector<std::string> updates = updates_->WaitFor(2);
  // Each change starts its own task and nothing orders the two, so the states may arrive either
  // way round.
  EXPECT_THAT(updates, ::testing::UnorderedElementsAre("PRIMARY", "SECONDARY"));
}

TEST(ReplSetStatusTest, DecodesARecordedReply) {
  // Mixes the number forms a reply can hold, doubles, plain integers and $numberLong, with absent
  // fields, epoch dates and an element that is not a document.
  auto reply = cmd::Document::FromJson(R"j({"ok": 1.0, "members": [
      {"_id": 0, "name": "replset-data-0.mongo.default.svc.cluster.local:27017", "health": 1.0,
       "state": 1, "stateStr": "PRIMARY", "uptime": 4822189,
       "optimeDate": {"$date": 1601384207000}, "self": true, "syncingTo": ""},
      {"_id": 1, "name": "replset-arbiter-0.mongo.default.svc.cluster.local:27017",
       "health": 1.0, "state": 7, "stateStr": "ARBITER", "uptime": 4822155,
       "lastHeartbeat": {"$date": 1601626040978}, "lastHeartbeatRecv": {"$date": 0},
       "pingMs": {"$numberLong": "3"}},
      "not a member",
      {"_id": 3, "name": "down:27017", "health": 0.0, "state": 8,
       "stateStr": "(not reachable/healthy)", "optimeDate": {"$date": 0}}]})j");
  ASSERT_TRUE(reply.ok());
  ReplSetStatusResponse r;
  ASSERT_TRUE(DecodeBson(reply->view(), &r).ok());
  EXPECT_EQ(r.Ok, 1);
  // The array has four elements, but the string is skipped, so the member with _id 3 sits at index
  // 2.
  ASSERT_EQ(r.Members.size(), 3u);
  const ReplSetMemberStatus* self = filter(r.Members, selectSelf);
  ASSERT_NE(self, nullptr);
  // Compares addresses, not contents: both look-ups must land on the same element of r.Members.
  EXPECT_EQ(self, filter(r.Members, selectPrimary));
  EXPECT_EQ(self->Health, 1);
  EXPECT_EQ(self->OptimeDate, kit::WallTime(milliseconds(1601384207000)));
  EXPECT_EQ(r.Members[1].PingMs, 3);
  // A date at the epoch is the server's "never".
  EXPECT_EQ(r.Members[1].LastHeartbeatRecv, std::nullopt);
  EXPECT_EQ(r.Members[2].OptimeDate, std::nullopt);
  EXPECT_EQ(r.Members[2].Health, 0);
  EXPECT_EQ(r.Members[1].String(),
            "replset-arbiter-0.mongo.default.svc.cluster.local:27017:ARBITER(7) up 4822155s "
            "self=false health=1 optimeDate=0001-01-01 00:00:00 +0000 UTC "
            "lastHeartbeat=2020-10-02 08:07:20.978 +0000 UTC "
            "lastHeartbeatRecv=0001-01-01 00:00:00 +0000 UTC pingMs=3 syncingTo=");

  ReplSetStatusResponse none;
  // The temporary document lives until the decode call is done, and the record owns its strings,
  // so none is used after its document is gone.
  ASSERT_TRUE(DecodeBson(cmd::Document::FromJson(R"({"ok": 0})")->view(), &none).ok());
  EXPECT_EQ(none.Ok, 0);
  // With no "members" in the reply the list is empty, and a look-up over it gives null.
  EXPECT_EQ(filter(none.Members, selectSelf), nullptr);
}

}  // namespace
}  // namespace tq::repl
