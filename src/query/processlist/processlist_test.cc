// The process-list poller: recorded and composed currentOp replies through the real driver
// against the replay server, the long-running events over scripted ticks, the server's errors,
// and the digest queue and origin tracker it feeds.
#include "query/processlist/processlist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ident/ident.h"
#include "foundation/log/capture.h"
#include "foundation/polytick/ticker.h"
#include "kit/task.h"
#include "mongo/cmd/replay_test_util.h"
#include "mongo/repl/tracker.h"
#include "support/api_standin.h"
#include "support/mongo/replay_server.h"
#include "transport/api/api_testing.h"

namespace tq::processlist {
namespace {

using mongoreplay::Doc;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// The Poller fixture writes this id into Options::host_id, where 0 would mean the runtime option's
// value. Samples and events can therefore be checked for the exact host they must carry.
constexpr uint64_t kHost = 7;
// Base of the scripted time: Poller::Tick(n) sends kT0 plus n seconds, and a sample must come back
// with the timestamp of the tick that caused it. A sample stamped kT0 + 1 s thus proves that it
// belongs to tick 1 and not to tick 0.
const kit::WallTime kT0{std::chrono::seconds(1700000000)};

// Records every status set on it.
class FakeState : public checkin::State {
 public:
  // CondOk(false) and Error are recorded under the same word, so a sequence such as "Error",
  // "Error" shows how many times a bad status was set but not through which call.
  void CondOk(bool ok) override { Set(ok ? "OK" : "Error"); }
  void Error(std::string_view) override { Set("Error"); }
  void Exit() override { Set("Exited"); }
  std::string Get() const override {
    std::lock_guard l(mu_);
    // Before the first status is set, the current state reads as the empty string, because back()
    // on an empty vector is undefined.
    return seq_.empty() ? "" : seq_.back();
  }
  const std::string& Name() const override { return name_; }
  void Ok() override { Set("OK"); }
  void Subscribe(std::function<void(const std::string&)>) override {}
  void Unfinished(std::string_view) override { Set("Unfinished"); }
  void Warn(std::string_view) override { Set("Warn"); }
  std::vector<std::string> Seq() const {
    std::lock_guard l(mu_);
    return seq_;
  }

 private:
  // The one place that writes the sequence. The poller's thread calls it while the test thread may
  // read through Get or Seq, hence the lock; it appends and never merges equal neighbours, so
  // repeated statuses stay visible to ElementsAre.
  void Set(std::string s) {
    std::lock_guard l(mu_);
    seq_.push_back(std::move(s));
  }
  // Mutable because the const readers Get and Seq have to take the lock too.
  mutable std::mutex mu_;
  std::vector<std::string> seq_;
  std::string name_ = "getProcesslist";
};

// Keeps each digest in the order of arrival, so a test can compare the queue with the order of the
// "inprog" entries. Queued returns a copy made under the lock, which stays valid while the poller
// goes on queueing.
class CountingQueue : public DigestQueue {
 public:
  int QueueQueryDigest(api::Query q) override {
    std::lock_guard l(mu_);
    queued.push_back(std::move(q));
    // The poller ignores this status, so a fixed value is enough here.
    return digestqueue::kQueued;
  }
  std::vector<api::Query> Queued() {
    std::lock_guard l(mu_);
    return queued;
  }

 private:
  std::mutex mu_;
  std::vector<api::Query> queued;
};

// The poller on its own task; each Tick hands one tick over.
class Poller {
 public:
  // The connector is captured by reference and must outlive the Poller; tests declare it first so
  // that it is destroyed last. Options come by value, and host id and clock are overwritten here,
  // so of a caller's options only the tracker takes effect.
  Poller(const mongoConn& conn, bool slow_log = false, kit::Duration threshold = {},
         Options options = {})
      : events_(16) {
    options.host_id = kHost;
    options.clock = &clock_;
    // The thread starts in the constructor body, when all members, including those declared after
    // the channels, have been constructed. It captures `this`, so the object must not move while
    // the thread runs.
    task_ = std::thread([this, &conn, slow_log, threshold, options] {
      getProcesslistMockable(samples_, ticks_, &queue_, &events_, &state_, slow_log, threshold,
                             conn, options);
      // Set as the last act of the thread. Stop watches this flag to know when it may stop
      // draining events and join.
      returned_ = true;
    });
  }
  ~Poller() { Stop(); }
  // Closing the tick channel is what ends the poller's loop. May be called more than once: the
  // Closed and joinable checks make the destructor's call harmless after an explicit Stop or after
  // Returned.
  void Stop() {
    if (!ticks_.Closed()) ticks_.Close();
    // A poller that waits for room on the event channel gets it.
    while (task_.joinable() && !returned_) {
      // Drains and throws away the events, so a test that wants them must call Events before Stop.
      Events();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (task_.joinable()) task_.join();
  }
  // The tick channel has no buffer, so Send returns only when the poller takes the tick, which
  // means it has finished the one before. Once the poller has stopped for good nobody takes a
  // tick, and a further call would block.
  void Tick(int n = 0) { ticks_.Send(kT0 + std::chrono::seconds(n)); }
  // The sample of the last tick (waits for it, at most 10 s).
  telemetry::Sample Sample() {
    telemetry::Sample s;
    if (samples_.RecvFor(std::chrono::seconds(10), &s) != kit::RecvStatus::kValue) {
      ADD_FAILURE() << "no sample";
    }
    return s;
  }
  // Looks without waiting, so false is conclusive only once the poller can send nothing more:
  // after Stop, or after Returned.
  bool HasSample() const { return samples_.Len() > 0; }
  // Empties the channel without waiting. Classification raises the events before the tick's sample
  // is built, so a call made after Sample sees all events of that tick, and the freed slots are
  // there for the next one.
  std::vector<api::Event> Events() {
    std::vector<api::Event> out;
    api::Event e;
    while (events_.TryRecv(&e) == kit::RecvStatus::kValue) out.push_back(e);
    return out;
  }
  // Waits until the poller returned on its own.
  bool Returned() {
    // The tick channel stays open here, so this join ends only if the poller gives up by itself.
    // If it kept polling, the test would hang rather than fail.
    if (task_.joinable()) task_.join();
    return returned_;
  }

  // Never advanced by the fixture, so an event's start time equals the clock's reading when the
  // test checks it later, whatever tick raised the event.
  kit::FakeClock clock_;
  CountingQueue queue_;
  FakeState state_;

 private:
  kit::Chan<telemetry::Sample> samples_{4};
  // Zero capacity makes each tick a handover between the two threads; with a buffer, Tick could
  // return while the poller was still busy with earlier work.
  polytick::TickChan ticks_{0};
  // Sized 16 in the constructor, so the poller may offer long-running events only while fewer than
  // 8 are waiting. The pile-up test's numbers follow from this.
  eventreporter::EventChan events_;
  std::atomic<bool> returned_ = false;
  std::thread task_;
};

std::string Fixture() {
  std::ifstream in(cmd::testing::FixturesDir() + "/currentOp/currentOp_7.0_datadog.json");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The digest's id as 16 hex digits with leading zeros, the same form as the keys of the "query"
// family and the id in an event's message.
std::string Id(std::string_view digest) {
  return fmt::format("{:016x}", ident::IDFromString(digest));
}

// Entries composed in the server's shape for the cases the recorded ones lack.
constexpr std::string_view kComposed = R"([
  {"opid": 1, "active": true, "op": "none", "ns": "", "waitingForLock": true,
   "desc": "TTLMonitor", "locks": {"Global": "w"}},
  {"opid": 2, "active": false, "op": "query", "ns": "shop.orders", "client": "10.0.0.5:5000",
   "connectionId": 11, "effectiveUsers": [{"user": "alice", "db": "shop"}],
   "waitingForLock": true, "planSummary": "COLLSCAN", "secs_running": 9,
   "microsecs_running": {"$numberLong": "9000000"},
   "lockStats": {"Global": {"timeAcquiringMicros": {"r": 50}}}},
  {"opid": 3, "active": true, "op": "command", "ns": "admin", "client": "10.0.0.5:5001",
   "connectionId": 12, "command": {"ping": 1}, "secs_running": 1, "microsecs_running": 5},
  {"opid": 4, "active": true, "op": "command", "ns": "shop.$cmd", "client": "10.0.0.6:1",
   "connectionId": 13, "effectiveUsers": [{"user": "bob", "db": "admin"}],
   "command": {"count": "orders", "query": {"a": 1}, "$db": "shop"},
   "secs_running": {"$numberLong": "3"}, "microsecs_running": {"$numberLong": "3200000"},
   "locks": {"Global": "r", "Database": "r", "Collection": "r"},
   "lockStats": {"Global": {"timeAcquiringMicros": {"r": 5, "w": 7}},
                 "oplog": {"timeAcquiringMicros": {"R": 100}},
                 "ReplicationStateTransition": {"timeAcquiringMicros": {"W": 1000}}}},
  {"opid": 5, "active": true, "op": "query", "ns": "shop.orders", "client": "10.0.0.6:2",
   "connectionId": 14, "query": {"status": "A", "qty": {"$lt": 30}},
   "secs_running": 2.0, "microsecs_running": 2000000.0, "locks": {"oplog": "w"}},
  {"opid": 6, "active": true, "op": "remove", "ns": "shop.orders", "client": "10.0.0.6:3",
   "connectionId": 15, "command": {"q": {"sku": "x"}, "limit": 1}, "microsecs_running": 10},
  {"opid": 7, "active": true, "op": "remove", "ns": "shop.orders", "client": "10.0.0.6:4",
   "connectionId": 16, "command": {"limit": 1}, "planSummary": "COLLSCAN"},
  {"opid": 8, "active": true, "op": "getmore", "ns": "shop.orders", "client": "10.0.0.6:5",
   "connectionId": 17, "command": {"getMore": {"$numberLong": "77"}, "collection": "orders",
   "batchSize": 10}, "microsecs_running": 20},
  {"opid": 9, "active": true, "op": "query", "ns": "files.fs.chunks", "client": "10.0.0.7:1",
   "connectionId": 18, "command": {"find": "fs.chunks", "filter": {"files_id": 1}},
   "microsecs_running": 30, "locks": {"Global": "X", "Database": "rw", "Collection": "W"}},
  {"opid": 10, "active": true, "op": "insert", "ns": "shop.orders", "client": "[::1]:5000",
   "connectionId": 19, "command": {"insert": "orders", "documents": [{"a": 1}]},
   "microsecs_running": 40, "locks": {"Global": "w"}}
])";

// One active find on connection `conn`. The two running times are separate fields that the poller
// adds up, so (3, 3200000) means 6.2 s. The command always names "orders", so the digest is
// "orders.find()" for any `ns`; only the namespace in the event's message changes. Doubled braces
// are fmt's escape for literal ones.
std::string CurrentOpReply() {
  std::string fixture = Fixture();
  std::string composed(kComposed);
  // Both arrays as one "inprog".
  fixture.erase(fixture.find_last_of(']'));
  // Joins two JSON arrays as text: "[A]" has lost its last bracket and "[B]" its first, which
  // gives "[A" + "," + "B]". The composed array's own bracket closes the list, and the recorded
  // entries come first, which fixes the order of the digests expected later.
  return R"({"ok": 1, "inprog": )" + fixture + "," + composed.substr(composed.find('[') + 1) + "}";
}

// The expected points of one family key (seven counters as in familyData).
struct Row {
  std::string family, key;
  familyData d;
};

// The metric map that rows and totals make, written out independently of the poller.
std::map<std::string, double> Expand(const std::vector<Row>& rows,
                                     const std::map<std::string, double>& totals) {
  std::map<std::string, double> m = totals;
  std::map<std::string, std::map<std::string, double>> sums;
  for (const Row& r : rows) {
    std::vector<std::pair<std::string, int64_t>> pts = {{"count", r.d.count},
                                                        {"time_us", r.d.timeUs},
                                                        {"lock_time_us", r.d.lockTimeUs},
                                                        {"blocked", r.d.blocked},
                                                        {"no_index.tput", r.d.collscan}};
    // Only the callers family publishes these two counters. The active and unknown numbers in rows
    // of other families therefore never reach the map and are not checked.
    if (r.family == "callers") {
      pts.push_back({"active", r.d.active});
      pts.push_back({"unknown", r.d.unknown});
    }
    for (const auto& [suffix, v] : pts) {
      m["mongo.processlist." + r.family + "." + r.key + "." + suffix] = static_cast<double>(v);
      sums[r.family][suffix] += static_cast<double>(v);
    }
  }
  for (const auto& [family, s] : sums) {
    // The totals are summed from the rows, not typed in, so a changed row moves its family's total
    // along with it. For example, the three callers.unknown values that are not part of a zero row
    // need no separate entry.
    for (const auto& [suffix, v] : s) m["mongo.totals.processlist." + family + "." + suffix] = v;
  }
  return m;
}

std::map<std::string, double> Points(const telemetry::Sample& s) {
  std::map<std::string, double> m;
  for (const auto& p : s.Points) {
    // Each point must be a gauge, as the counts describe the operations running at one moment and
    // do not accumulate over ticks.
    EXPECT_EQ(p.Type, telemetry::kGauge) << p.Name;
    m[p.Name.str()] = p.Value;
  }
  return m;
}

// Names the points that differ.
void ExpectSameMap(const std::map<std::string, double>& got,
                   const std::map<std::string, double>& want) {
  for (const auto& [name, v] : want) {
    auto it = got.find(name);
    if (it == got.end()) {
      ADD_FAILURE() << "missing " << name << " = " << v;
    } else {
      EXPECT_EQ(it->second, v) << name;
    }
  }
  for (const auto& [name, v] : got) {
    if (!want.contains(name)) ADD_FAILURE() << "unexpected " << name << " = " << v;
  }
}

// Arguments follow familyData's field order: count, active, unknown, blocked, collscan, time, lock
// time. Times are microseconds and combine seconds_running with microsecs_running, so 3 s plus
// 3200000 gives 6200000.
familyData F(int64_t count, int64_t active, int64_t unknown, int64_t blocked, int64_t collscan,
             int64_t time_us, int64_t lock_time_us) {
  return {count, active, unknown, blocked, collscan, time_us, lock_time_us};
}

// Runs the whole path once: real connector, replay server, decoding, classification and sample.
// Its 14 entries cover the classes together, so changing how one entry is judged usually moves
// several rows, the family totals and the tick totals at once.
TEST(Processlist, RecordedAndComposedOperationsGiveTheExactMetricMap) {
  auto server = cmd::testing::StartReplay();
  server->SetReply("currentOp", Doc::Json(CurrentOpReply()));
  const cmd::MongoDBConnector conn = cmd::testing::Connector(server->port());
  log::ScopedCapture capture;
  Poller p(conn);
  p.Tick();
  const telemetry::Sample s = p.Sample();
  p.Stop();
  EXPECT_EQ(s.Host, kHost);
  EXPECT_EQ(s.Timestamp, ts::FromTime(kT0));

  const std::string find = "products.find(comment:?, filter:{$and:{data:{$gt:?}}, {message:?}})";
  const std::string hello =
      "hello(hellook:?, maxawaittimems:?, topologyversion:{counter:?, processid:?})";
  const std::string oplog =
      "oplog.rs.getmore(batchsize:?, maxtimems:?, term:?, "
      "lastknowncommittedoptime:{ts:?, t:?}, $repldata:?, $oplogquerydata:?)";
  // The command also carries "$db", which leaves no trace in the digest.
  const std::string count = "orders.count(query:{a:?})";
  // The digest lists qty before status although the query gives them the other way round, so
  // clients that order these fields differently share one id.
  const std::string legacy = "orders.find(qty:{$lt:?}, status:?)";
  // The remove command {"q": {"sku": "x"}, "limit": 1} is rebuilt as {"delete": "orders", "sku":
  // "x"} before it is normalised. That is why the digest shows the fields of q directly and has no
  // limit.
  const std::string remove = "orders.delete(sku:?)";
  // The collection becomes the prefix and the cursor number is left out, so getMores on different
  // cursors with the same shape get the same digest.
  const std::string getmore = "orders.getmore(batchsize:?)";
  const std::string gridfs = "fs.chunks.find(filter:{files_id:?})";
  const std::string insert = "orders.insert(documents:?)";
  // Each active entry's digest reached the queue once, with its id and nothing else.
  std::vector<std::string> queued;
  for (const api::Query& q : p.queue_.Queued()) {
    EXPECT_EQ(q.Id, ident::IDFromString(q.Digest));
    EXPECT_EQ(q.Type, "");
    EXPECT_FALSE(q.Tags.has_value());
    queued.push_back(q.Digest);
  }
  // The order is that of the reply. Nine digests match the nine active entries; the internal,
  // inactive and unknown ones queue nothing.
  EXPECT_THAT(queued,
              ElementsAre(find, hello, oplog, count, legacy, remove, getmore, gridfs, insert));

  const std::vector<Row> rows = {
      // The recorded entries: a find by user "test", a hello, an internal thread, a getMore.
      {"callers", "192_168_65_1", F(1, 1, 0, 0, 1, 167, 0)},
      {"users", "test", F(1, 1, 0, 0, 1, 167, 0)},
      {"query", Id(find), F(1, 1, 0, 0, 1, 167, 0)},
      {"op", "query", F(3, 3, 0, 0, 1, 167 + 4000000 + 30, 0)},
      {"lock.global", "intent_shared", F(2, 2, 0, 0, 1, 167 + 6200000, 12 + 100 + 1000)},
      {"callers", "10_135_127_234", F(1, 1, 0, 0, 0, 954999, 0)},
      {"query", Id(hello), F(1, 1, 0, 0, 0, 954999, 0)},
      {"op", "command", F(2, 2, 0, 0, 0, 954999 + 6200000, 1112)},
      {"callers", "10_131_62_131", F(1, 1, 0, 0, 1, 13134, 0)},
      {"query", Id(oplog), F(1, 1, 0, 0, 1, 13134, 0)},
      {"op", "getmore", F(2, 2, 0, 0, 1, 13134 + 20, 0)},
      // Inactive and waiting: callers and users, counted but no time.
      {"callers", "10_0_0_5", F(2, 0, 1, 1, 1, 0, 0)},
      {"users", "alice", F(1, 0, 0, 1, 1, 0, 0)},
      // $cmd command with user bob; lock time over Global, oplog and the transition lock.
      {"users", "bob", F(1, 1, 0, 0, 0, 6200000, 1112)},
      {"callers", "10_0_0_6", F(5, 4, 1, 0, 1, 6200000 + 4000000 + 10 + 20, 1112)},
      {"query", Id(count), F(1, 1, 0, 0, 0, 6200000, 1112)},
      {"lock.database", "intent_shared", F(1, 1, 0, 0, 0, 6200000, 1112)},
      {"lock.collection", "intent_shared", F(1, 1, 0, 0, 0, 6200000, 1112)},
      // Legacy query with doubles for its times, oplog lock under "oplog".
      {"query", Id(legacy), F(1, 1, 0, 0, 0, 4000000, 0)},
      {"lock.oplog", "intent_exclusive", F(1, 1, 0, 0, 0, 4000000, 0)},
      {"query", Id(remove), F(1, 1, 0, 0, 0, 10, 0)},
      {"op", "remove", F(1, 1, 0, 0, 0, 10, 0)},
      {"query", Id(getmore), F(1, 1, 0, 0, 0, 20, 0)},
      // GridFS collection; bad letters X and rw add nothing, W is exclusive.
      {"callers", "10_0_0_7", F(1, 1, 0, 0, 0, 30, 0)},
      {"query", Id(gridfs), F(1, 1, 0, 0, 0, 30, 0)},
      {"lock.collection", "exclusive", F(1, 1, 0, 0, 0, 30, 0)},
      // IPv6 client.
      {"callers", "1", F(1, 1, 0, 0, 0, 40, 0)},
      {"query", Id(insert), F(1, 1, 0, 0, 0, 40, 0)},
      {"op", "insert", F(1, 1, 0, 0, 0, 40, 0)},
      {"lock.global", "intent_exclusive", F(1, 1, 0, 0, 0, 40, 0)},
  };
  // Recorded: 3 active, 1 internal. Composed: 1 internal, 1 inactive, unknown (admin, remove
  // without q), 6 active; blocked: the inactive one; collscan: find and oplog getMore.
  const std::map<std::string, double> totals = {
      {"mongo.processlist.total_inprog", 14},  {"mongo.processlist.total_active", 9},
      {"mongo.processlist.total_inactive", 1}, {"mongo.processlist.total_unknown", 2},
      {"mongo.processlist.total_internal", 2}, {"mongo.processlist.total_blocked", 1},
      {"mongo.processlist.total_collscan", 2},
  };
  // Active, inactive, unknown and internal split the entries without overlap: 9 + 1 + 2 + 2 = 14.
  // Blocked and collscan cut across them. The internal entry also waits for a lock but is set
  // aside before that check, and the COLLSCAN plans of the inactive and the unknown entry show in
  // their callers row but not in the tick total.
  ExpectSameMap(Points(s), Expand(rows, totals));

  // One command per tick, with the operation types as a filter.
  const std::vector<mongoreplay::Request> reqs = server->RequestsFor("currentOp");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].db, "admin");
  bson_iter_t it;
  // Find takes a dotted path, so this reaches the array inside the "op" document.
  ASSERT_TRUE(reqs[0].body.Find("op.$in", &it));
  std::vector<std::string> types;
  bson_iter_t items;
  ASSERT_TRUE(bson_iter_recurse(&it, &items));
  while (bson_iter_next(&items)) types.emplace_back(bson_iter_utf8(&items, nullptr));
  EXPECT_THAT(types, ::testing::Contains("remove"));
  EXPECT_THAT(types, ::testing::Contains("getmore"));
  // Must equal the size of kCurrentOpTypes. An operation type missing from the filter would not
  // come back from the server at all, so it would vanish from the counts without any error.
  EXPECT_EQ(types.size(), 25u);
  EXPECT_THAT(p.state_.Seq(), ElementsAre("OK"));
}

// Answers currentOp with the next scripted reply (the last one repeats).
class ScriptedConn : public cmd::CommandRunner {
 public:
  // Returns void because ASSERT_TRUE needs it; bad JSON in a script stops here with its text in
  // the message.
  void Add(std::string_view inprog) {
    auto d = cmd::Document::FromJson(R"({"ok": 1, "inprog": )" + std::string(inprog) + "}");
    ASSERT_TRUE(d.ok()) << inprog;
    AddReply(*d);
  }
  void AddReply(cmd::Document reply) {
    std::lock_guard l(mu_);
    script_.push_back(std::move(reply));
  }
  kit::Result<cmd::Document> RunCommandReply(std::string_view, const cmd::Document& command,
                                             const cmd::Document*) const override {
    // Both entry points share one script, so the test does not depend on whether the poller names
    // a database.
    return RunCommandDefaultDBReply(command, nullptr);
  }
  kit::Result<cmd::Document> RunCommandDefaultDBReply(const cmd::Document& command,
                                                      const cmd::Document*) const override {
    EXPECT_EQ(command.view().FirstKey(), "currentOp");
    std::lock_guard l(mu_);
    if (script_.empty()) return kit::Error("nothing scripted");
    cmd::Document d = script_.front();
    // The last reply stays in place, so a script of one entry serves any number of ticks. The
    // method is const in the interface, hence the mutable queue.
    if (script_.size() > 1) script_.pop_front();
    return d;
  }

 private:
  mutable std::mutex mu_;
  mutable std::deque<cmd::Document> script_;
};

std::string Op(int64_t conn, int64_t secs, int64_t micros, std::string_view ns = "shop.orders") {
  return fmt::format(
      R"({{"active": true, "op": "query", "ns": "{}", "client": "10.0.0.1:1", "connectionId": {},
          "secs_running": {}, "microsecs_running": {}, "command": {{"find": "orders"}}}})",
      ns, conn, secs, micros);
}

// Each case runs a new poller over its own script, one reply per tick, so memory of reported
// connections lasts within a case and never leaks into the next.
TEST(Processlist, LongRunningEventsOncePerConnectionWhileOverTheThreshold) {
  const std::string digest = "orders.find()";
  const std::string id = Id(digest);
  struct Tick {
    std::vector<std::string> ops;
    std::vector<std::string> messages;  // of the events raised
  };
  struct Case {
    std::string name;
    kit::Duration threshold;
    std::vector<Tick> ticks;
  };
  const std::string over = "Query " + id + " on namespace 'shop.orders' has been running for ";
  // The comparison is strict and exact to the microsecond, while the message rounds to whole
  // seconds: 10.000001 s reads "10 seconds", 12 s + 600000 us reads "13 seconds" and 3 s + 3200000
  // us reads "6 seconds". In the second case, tick 2 finds connection 1 under the threshold and
  // forgets it, so tick 3 may raise it again.
  const std::vector<Case> cases = {
      {"threshold 0 raises nothing", 0s, {{{Op(1, 1000, 0)}, {}}}},
      {"exactly the threshold is not over it", 10s, {{{Op(1, 0, 10'000'000), Op(2, 10, 0)}, {}}}},
      {"one microsecond over, once while it stays over, again after a tick under",
       10s,
       {{{Op(1, 0, 10'000'001), Op(2, 0, 5)}, {over + "10 seconds."}},
        {{Op(1, 0, 20'000'000), Op(2, 0, 5)}, {}},
        {{Op(1, 0, 5), Op(2, 0, 5)}, {}},
        {{Op(1, 12, 600'000)}, {over + "13 seconds."}}}},
      {"seconds and microseconds add up; no connection id, no event",
       6s,
       {{{Op(3, 3, 3'200'000), Op(0, 100, 0)}, {over + "6 seconds."}}}},
      {"another connection over the threshold raises its own event",
       1s,
       {{{Op(1, 2, 0)}, {over + "2 seconds."}},
        {{Op(1, 2, 0), Op(2, 3, 0)}, {over + "3 seconds."}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConn conn;
    for (const Tick& t : c.ticks) {
      std::string inprog = "[";
      for (const std::string& op : t.ops) inprog += (inprog.size() > 1 ? "," : "") + op;
      conn.Add(inprog + "]");
    }
    Poller p(conn, false, c.threshold);
    for (size_t i = 0; i < c.ticks.size(); ++i) {
      p.Tick(static_cast<int>(i));
      // Waiting for the sample is the sync point: after it, the tick's events are all in the
      // channel and can be read without a race.
      p.Sample();
      std::vector<std::string> messages;
      for (const api::Event& e : p.Events()) messages.push_back(e.Message);
      EXPECT_EQ(messages, c.ticks[i].messages) << "tick " << i;
    }
  }
}

TEST(Processlist, LongRunningEventFields) {
  ScriptedConn conn;
  conn.Add("[" + Op(5, 0, 10'000'001) + "]");
  Poller p(conn, false, 10s);
  p.Tick();
  p.Sample();
  const std::vector<api::Event> events = p.Events();
  ASSERT_EQ(events.size(), 1u);
  const api::Event& e = events[0];
  const uint64_t id = ident::IDFromString("orders.find()");
  EXPECT_EQ(e.Type, "Long Running Query");
  EXPECT_EQ(e.Level, "info");
  EXPECT_EQ(e.Host, kHost);
  // The start is the injected clock's time, not the tick's timestamp and not the time the
  // operation began.
  EXPECT_EQ(e.Start, ts::Now(p.clock_));
  EXPECT_THAT(e.UUID, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(e.Metric, fmt::format("host.queries.q.{:016x}.time_us", id));
  // The duration keeps the fraction of a second that the message text rounds away.
  EXPECT_DOUBLE_EQ(e.Duration, 10.000001);
  EXPECT_EQ(e.Digest, id);
  EXPECT_EQ(e.Category, "");
  EXPECT_EQ(e.Score, 0);
}

// The WARN lines of a capture.
std::vector<std::string> Warnings(const log::ScopedCapture& c) {
  std::vector<std::string> out;
  for (const std::string& l : c.LinesWithoutPid()) {
    if (l.starts_with("[WARN]")) out.push_back(l);
  }
  return out;
}

// The "inprog" list of connections `first`..`last`, each running for `secs` s on a collection
// of its own (so that each event's message names its connection's collection).
std::string LongOps(int64_t first, int64_t last, int64_t secs) {
  std::string inprog = "[";
  for (int64_t c = first; c <= last; ++c) {
    // The namespaces differ while the digest stays the same, so the message alone tells which
    // connection raised an event and in which order.
    inprog += (c > first ? "," : "") + Op(c, secs, 0, fmt::format("shop.c{}", c));
  }
  return inprog + "]";
}

TEST(Processlist, LongRunningEventsNeverWaitAndFillAtMostHalfTheEventChannel) {
  // 20 connections over the threshold and a 16-slot channel nobody reads between ticks: each
  // tick offers events while the channel is under half full, and the connections held back
  // get theirs on the next ticks, in list order, each once.
  ScriptedConn conn;
  conn.Add(LongOps(1, 20, 30));
  log::ScopedCapture capture;
  Poller p(conn, false, 10s);
  const std::string id = Id("orders.find()");
  const std::string held =
      "[WARN] getProcesslist: event channel busy; long-running query events held back for a "
      "later tick: ";
  struct Tick {
    int64_t first, last;  // connections whose event is raised
    std::vector<std::string> warnings;
  };
  // Half of the 16 slots is 8. Tick 0 raises 1 to 8 and holds back 12; tick 1 skips those already
  // reported, raises 9 to 16 and holds back 4; tick 2 raises the last 4 without a warning. The
  // range {1, 0} is empty: on tick 3 all 20 are still over the threshold but have been reported.
  const Tick ticks[] = {{1, 8, {held + "12"}}, {9, 16, {held + "4"}}, {17, 20, {}}, {1, 0, {}}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Without this, warnings of earlier ticks would be counted again.
    capture.Clear();
    p.Tick(i);
    EXPECT_EQ(p.Sample().Timestamp, ts::FromTime(kT0 + std::chrono::seconds(i)));
    std::vector<std::string> want;
    for (int64_t c = ticks[i].first; c <= ticks[i].last; ++c) {
      want.push_back(
          fmt::format("Query {} on namespace 'shop.c{}' has been running for 30 seconds.", id, c));
    }
    std::vector<std::string> got;
    // Reading the events empties the channel; if they stayed, the next tick would find it half
    // full and could offer nothing.
    for (const api::Event& e : p.Events()) got.push_back(e.Message);
    EXPECT_EQ(got, want);
    EXPECT_EQ(Warnings(capture), ticks[i].warnings);
  }
}

// The blocks share one server but each has its own poller, since the first two errors end theirs.
// Each injected error applies to one request only, after which the normal reply is served again.
TEST(Processlist, ServerErrorsStopOrEmptyTheTick) {
  auto server = cmd::testing::StartReplay();
  server->SetReply("currentOp", Doc::Json(R"({"ok": 1, "inprog": [)" + Op(1, 0, 1) + "]}"));
  const cmd::MongoDBConnector conn = cmd::testing::Connector(server->port());
  {
    SCOPED_TRACE("unauthorized: two warnings and the poller stops");
    server->InjectError("currentOp", 13, "not authorized on admin to execute command", 1);
    log::ScopedCapture capture;
    Poller p(conn);
    p.Tick();
    EXPECT_TRUE(p.Returned());
    EXPECT_FALSE(p.HasSample());
    // The poller gives up on its first tick, so there is one status and no "OK". The unsupported
    // command differs in that a "Warn" follows the "Error".
    EXPECT_THAT(p.state_.Seq(), ElementsAre("Error"));
    EXPECT_THAT(Warnings(capture),
                ElementsAre("[WARN] getProcesslist: no privileges for currentOp; exiting : "
                            "(Unauthorized) not authorized on admin to execute command",
                            "[WARN] getProcesslist(...): (Unauthorized) not authorized on admin "
                            "to execute command"));
  }
  {
    SCOPED_TRACE("no such command: Warn and the poller stops");
    server->InjectError("currentOp", 59, "no such command: 'currentOp'", 1);
    log::ScopedCapture capture;
    Poller p(conn);
    p.Tick();
    EXPECT_TRUE(p.Returned());
    EXPECT_FALSE(p.HasSample());
    EXPECT_THAT(p.state_.Seq(), ElementsAre("Error", "Warn"));
    EXPECT_THAT(Warnings(capture),
                ElementsAre("[WARN] getProcesslist: currentOp unsupported; exiting : "
                            "(CommandNotFound) no such command: 'currentOp'"));
  }
  {
    SCOPED_TRACE("another error: Error, no sample, the next tick is served");
    server->InjectError("currentOp", 2, "bad filter", 1);
    log::ScopedCapture capture;
    Poller p(conn);
    p.Tick(0);
    p.Tick(1);  // handed over once the first tick is done
    const telemetry::Sample s = p.Sample();
    p.Stop();
    // The first sample to arrive is already that of the second tick, which shows that the failed
    // one sent none.
    EXPECT_EQ(s.Timestamp, ts::FromTime(kT0 + 1s));
    EXPECT_EQ(s.Get("mongo.processlist.total_active")->Value, 1);
    // The failed tick sets a bad status twice and the served tick one "OK", so the poller recovers
    // without being restarted.
    EXPECT_THAT(p.state_.Seq(), ElementsAre("Error", "Error", "OK"));
    EXPECT_THAT(Warnings(capture),
                ElementsAre("[WARN] getProcesslist(...): (BadValue) bad filter"));
    EXPECT_FALSE(p.HasSample());
  }
  {
    SCOPED_TRACE("an empty list: Error and no sample");
    server->SetReply("currentOp", Doc::Json(R"({"ok": 1, "inprog": []})"));
    Poller p(conn);
    p.Tick();
    // Stop returns only after the tick has been worked through, so the empty sample channel below
    // is a result and not just a matter of timing.
    p.Stop();
    EXPECT_FALSE(p.HasSample());
    EXPECT_THAT(p.state_.Seq(), ElementsAre("Error"));
  }
}

// Records the connections it is told about; the log source calls it at the same time.
class FakeTracker : public OriginTracker {
 public:
  void AddConnectionMetaFromProcesslist(int64_t id, const std::string& origin,
                                        const std::string& user) override {
    std::lock_guard l(mu_);
    // The later report for a connection replaces the earlier one, so polling the same reply three
    // times leaves one entry. Client and user are joined by a space, which stays even when the
    // user is empty.
    seen_[id] = origin + " " + user;
  }
  std::map<int64_t, std::string> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::map<int64_t, std::string> seen_;
};

// The four entries mark the limits: an inactive one and one with an unreadable namespace are still
// reported, because this step comes before those checks. Two effective users give an empty user.
// An entry without a client and one with connection id 0 are not reported.
TEST(Processlist, OriginTrackerFedOnlyInSlowLogMode) {
  const std::string ops = R"([
      {"active": false, "op": "query", "ns": "a.b", "client": "10.0.0.1:7", "connectionId": 21,
       "effectiveUsers": [{"user": "ann", "db": "a"}]},
      {"active": true, "op": "query", "ns": "admin", "client": "10.0.0.2:8", "connectionId": 22,
       "effectiveUsers": [{"user": "u1", "db": "a"}, {"user": "u2", "db": "a"}]},
      {"active": true, "op": "none", "ns": "", "connectionId": 23},
      {"active": true, "op": "query", "ns": "a.b", "client": "10.0.0.3:9", "connectionId": 0}
  ])";
  for (const bool slow_log : {true, false}) {
    SCOPED_TRACE(slow_log ? "slow-log" : "other modes");
    ScriptedConn conn;
    conn.Add(ops);
    FakeTracker tracker;
    std::atomic<bool> stop = false;
    // Calls the tracker at the same time as the poller, using ids 1000 to 1004 only, so its
    // entries can be told from the poller's ids and removed before the comparison.
    std::thread log_source([&] {
      for (int64_t i = 1000; !stop; ++i)
        tracker.AddConnectionMetaFromProcesslist(i % 5 + 1000, "x", "");
    });
    {
      // Lives in an inner scope so that its destructor joins the poller's thread before the
      // tracker is read, and before the tracker itself goes away.
      Poller p(conn, slow_log, {}, Options{.tracker = &tracker});
      for (int i = 0; i < 3; ++i) {
        p.Tick(i);
        p.Sample();
      }
    }
    stop = true;
    log_source.join();
    std::map<int64_t, std::string> seen = tracker.Seen();
    std::erase_if(seen, [](const auto& kv) { return kv.first >= 1000; });
    if (slow_log) {
      // The origin keeps the port, unlike the callers key, since a connection is identified by the
      // client's full address.
      EXPECT_THAT(seen, ElementsAre(std::pair<const int64_t, std::string>(21, "10.0.0.1:7 ann"),
                                    std::pair<const int64_t, std::string>(22, "10.0.0.2:8 ")));
    } else {
      EXPECT_THAT(seen, IsEmpty());
    }
  }
}

// {"ok": 1, "inprog": [<items of inprog_json>, {<entry_json> + "command": command}]}.
cmd::Document ReplyWith(std::string_view inprog_json, std::string_view entry_json,
                        const bson_t* command) {
  auto items = cmd::Document::FromJson(R"({"a": )" + std::string(inprog_json) + "}");
  auto entry = cmd::Document::FromJson(entry_json);
  EXPECT_TRUE(items.ok() && entry.ok());
  bson_t reply, inprog, last;
  bson_init(&reply);
  BSON_APPEND_INT32(&reply, "ok", 1);
  BSON_APPEND_ARRAY_BEGIN(&reply, "inprog", &inprog);
  bson_iter_t it, sub;
  int n = 0;
  if (bson_iter_init_find(&it, items->bson(), "a") && bson_iter_recurse(&it, &sub)) {
    while (bson_iter_next(&sub)) {
      // BSON arrays are documents whose keys are the decimal indexes, so the counter has to go on
      // from the copied items to the last entry: two items take "0" and "1", and the entry becomes
      // "2".
      bson_append_value(&inprog, std::to_string(n++).c_str(), -1, bson_iter_value(&sub));
    }
  }
  bson_append_document_begin(&inprog, std::to_string(n).c_str(), -1, &last);
  bson_concat(&last, entry->bson());
  BSON_APPEND_DOCUMENT(&last, "command", command);
  // Nested builders must be closed from the inside out; while one is open, its parent cannot be
  // appended to.
  bson_append_document_end(&inprog, &last);
  bson_append_array_end(&reply, &inprog);
  // The result owns its own copy, which is why the builder can be destroyed right after.
  cmd::Document out = cmd::Document::CopyOf(&reply);
  bson_destroy(&reply);
  return out;
}

// {"find": "b", "filter": {"a": {"a": ... 1}}} with `depth` documents below the command.
bson_t* DeepFind(int depth) {
  bson_t* inner = BCON_NEW("a", BCON_INT32(1));
  // Wraps {"a": 1} depth - 2 times. With depth 4 the filter is {"a": {"a": {"a": 1}}}, three
  // nested documents, or four levels when the command itself is counted.
  for (int i = 1; i < depth - 1; ++i) {
    bson_t* outer = bson_new();
    BSON_APPEND_DOCUMENT(outer, "a", inner);
    // Appending copies the child, so the old one is freed at each step. The finished command
    // belongs to the caller.
    bson_destroy(inner);
    inner = outer;
  }
  bson_t* find = BCON_NEW("find", BCON_UTF8("b"));
  BSON_APPEND_DOCUMENT(find, "filter", inner);
  bson_destroy(inner);
  return find;
}

TEST(Processlist, EntriesReadLeniently) {
  // int32, int64 and double integers; the oplog lock under "OpLog"; an item that is not a
  // document; a command nested deeper than the converter goes.
  bson_t* deep = DeepFind(bsonv::kMaxDepth + 1);
  ScriptedConn conn;
  conn.AddReply(ReplyWith(R"([
      {"active": true, "op": "query", "ns": "a.b", "client": "h:1",
       "connectionId": {"$numberInt": "4"}, "secs_running": {"$numberLong": "1"},
       "microsecs_running": 2.9, "command": {"find": "b"}, "locks": {"OpLog": "R"},
       "lockStats": {"OpLog": {"timeAcquiringMicros": {"r": 3.0, "W": {"$numberLong": "4"}}}}},
      5])",
                          R"({"active": true, "op": "query", "ns": "a.b", "client": "h:2"})",
                          deep));
  bson_destroy(deep);
  log::ScopedCapture capture;
  Poller p(conn);
  p.Tick();
  const telemetry::Sample s = p.Sample();
  // Gives -1 for a missing point, which no counter or time here can be, so absence is not mistaken
  // for zero.
  auto v = [&s](std::string_view name) {
    const telemetry::Specimen* sp = s.Get(name);
    return sp == nullptr ? -1 : sp->Value;
  };
  EXPECT_EQ(v("mongo.processlist.total_inprog"), 3);
  EXPECT_EQ(v("mongo.processlist.total_active"), 1);
  // The number 5 and the too deeply nested command. The number has no client to be filed under, so
  // it appears only here and the callers row below shows a single unknown.
  EXPECT_EQ(v("mongo.processlist.total_unknown"), 2);
  // 1 s is 1000000 us, and the double 2.9 is cut to 2, not rounded up to 3.
  EXPECT_EQ(v("mongo.processlist.lock.oplog.shared.time_us"), 1'000'002);
  // 3 from the double and 4 from the int64, both read under the "OpLog" spelling.
  EXPECT_EQ(v("mongo.processlist.lock.oplog.shared.lock_time_us"), 7);
  EXPECT_EQ(v("mongo.processlist.callers.h.unknown"), 1);
  EXPECT_THAT(p.queue_.Queued(), ::testing::SizeIs(1));
  EXPECT_THAT(capture.LinesWithoutPid(),
              ::testing::Contains(::testing::StartsWith(
                  "[DEBUG] getProcesslist: cannot read the command of connection 0: ")));
}

TEST(Processlist, HostsLockAliasesAndMetricNames) {
  // Brackets are removed only when they are closed, so an IPv6 address keeps its inner colons and
  // "[broken" comes back whole. An empty client gives an empty host, which the tallies then
  // ignore.
  const std::vector<std::pair<std::string_view, std::string_view>> hosts = {
      {"10.0.0.5:5000", "10.0.0.5"},
      {"[::1]:5000", "::1"},
      {"[fe80::1%eth0]:27017", "fe80::1%eth0"},
      {"db.example:1", "db.example"},
      {"nohost", "nohost"},
      {"[broken", "[broken"},
      {"", ""}};
  for (const auto& [client, host] : hosts) EXPECT_EQ(ClientHost(client), host) << client;
  // An unknown mode maps to the empty string, and addProcess adds nothing for an empty key. The
  // two together are how unexpected lock letters drop out without a check in the classifier.
  const std::vector<std::pair<std::string_view, std::string_view>> modes = {
      {"R", "shared"},
      {"W", "exclusive"},
      {"r", "intent_shared"},
      {"w", "intent_exclusive"},
      {"X", ""},
      {"rw", ""},
      {"", ""}};
  for (const auto& [mode, alias] : modes) EXPECT_EQ(lockAlias(mode), alias) << mode;

  InProgressData op;
  op.Active = true;
  op.SecsRunning = 1;
  aggregationsData aggs;
  aggs.addProcess("op", false, "query", op);
  aggs.addProcess("lock.global", false, lockAlias("r"), op);
  aggs.addProcess("callers", false, ClientHost("10.0.0.5:1"), op);
  aggs.addProcess("query", false, "00c0ffee12345678", op);
  aggs.addProcess("callers", false, "", op);   // no key
  // Not empty when passed in, but no character survives the scrubbing, so the key has to be tested
  // again afterwards. Otherwise the metric name would have an empty component.
  aggs.addProcess("callers", false, "[", op);  // scrubs to nothing
  telemetry::Sample s;
  addCurrentOpMetrics(s, aggs, "mongo.processlist.");
  for (const char* name :
       {"mongo.processlist.op.query.count", "mongo.processlist.lock.global.intent_shared.time_us",
        "mongo.processlist.callers.10_0_0_5.active", "mongo.totals.processlist.query.no_index.tput",
        "mongo.totals.processlist.callers.unknown"}) {
    EXPECT_NE(s.Get(name), nullptr) << name;
  }
  EXPECT_EQ(s.Get("mongo.processlist.op.query.time_us")->Value, 1e6);
  // 4 keys × 5 points, callers' 2 more, and the totals of the 4 families (5 each, callers 7).
  EXPECT_EQ(s.GetNumMetrics(), 4u * 5 + 2 + 4 * 5 + 2);
}

// Each step here would overflow an int64: turning seconds into microseconds, adding the
// microseconds, adding up the lock resources and adding the second operation to the tally. Signed
// overflow is undefined, so each sum has to stop at the maximum.
TEST(Processlist, RunningTimesSaturate) {
  InProgressData op;
  op.Active = true;
  op.SecsRunning = std::numeric_limits<int64_t>::max() / 2;
  op.MicroSecsRunning = std::numeric_limits<int64_t>::max();
  op.LockStats.Global.TimeAcquiringMicros.BigW = std::numeric_limits<int64_t>::max();
  op.LockStats.Mutex.TimeAcquiringMicros.SmallR = 1;
  EXPECT_EQ(op.LockStats.LockTimeSum(), std::numeric_limits<int64_t>::max());
  aggregationsData aggs;
  aggs.addProcess("op", false, "query", op);
  // The first call already leaves the tally at the maximum, so this one checks that adding to a
  // full tally keeps it there.
  aggs.addProcess("op", false, "query", op);
  EXPECT_EQ(aggs.families["op"]["query"].timeUs, std::numeric_limits<int64_t>::max());
}

// The agent's event road during a pile-up, with the real doubles: the poller and the
// replica-set tracker on one ticker (fake clock) against one replay server, both offering to
// one 40-slot event channel, which the event reporter posts to the API stand-in. In the same
// second 200 operations cross the threshold and the member steps down to SECONDARY; the
// reporter is still busy then (it starts after that tick). The state change, offered without
// waiting, reaches the service; the poller waits for nothing and takes the next tick on time,
// on which the events it held back start to go out.
TEST(Processlist, APileUpOfLongOperationsLeavesRoomForAReplicaSetStateChange) {
  api::testing::StandinScope standin(false);
  ASSERT_TRUE(standin.ok());
  api::SetBaseURL(standin->api_uri());
  std::shared_ptr<api::Client> client = api::NewClient(api::testing::kToken);
  auto server = cmd::testing::StartReplay(mongoreplay::Role::kReplicaSetMember);
  server->SetReply("currentOp", Doc::Json(R"({"ok": 1, "inprog": [)" + Op(1, 0, 5) + "]}"));
  const cmd::MongoDBConnector conn = cmd::testing::Connector(server->port());

  kit::FakeClock clock;
  auto ticker = polytick::New(1s, 1s, clock);
  ASSERT_TRUE(ticker.ok());
  // With 40 slots the poller stops offering at 20, which leaves the other half to collectors that
  // also offer without waiting.
  eventreporter::EventChan events(40);
  kit::Chan<telemetry::Sample> samples(4), repl_samples(4);
  repl::ReplicaStateChan states(1);
  polytick::Subscriber poller_sub = (*ticker)->Subscribe("getProcesslist");
  polytick::Subscriber repl_sub = (*ticker)->Subscribe(std::string(repl::kTrackReplSetStatus));
  polytick::TickChan& poller_ticks = poller_sub.C();  // both started before the first tick
  polytick::TickChan& repl_ticks = repl_sub.C();
  const repl::ReplSetEnv env = repl::NewReplSetEnv(conn, client, kHost);
  log::ScopedCapture capture;
  kit::Task poller = kit::Go("poller", [&] {
    getProcesslistMockable(samples, poller_ticks, nullptr, &events, nullptr, false, 10s, conn,
                           Options{.host_id = kHost, .clock = &clock});
  });
  kit::Task tracker = kit::Go("tracker", [&] {
    repl::TrackReplSetStatus(repl_samples, events, repl_ticks, states, "mongo", env);
  });
  // Ticks once; the time of the tick when both collectors have sent its sample.
  const auto tick = [&]() -> std::optional<ts::Ts> {
    // The ticker must already be waiting on the fake clock before the time moves, or the advance
    // could pass without waking it.
    if (!clock.AwaitWaiters(1)) return std::nullopt;
    clock.Advance(1s);
    const ts::Ts at = ts::Now(clock);
    telemetry::Sample s, r;
    // Taking both samples shows that each collector has finished the tick, so the channel's length
    // can be read afterwards without a race.
    if (samples.RecvFor(10s, &s) != kit::RecvStatus::kValue ||
        repl_samples.RecvFor(10s, &r) != kit::RecvStatus::kValue) {
      return std::nullopt;
    }
    EXPECT_EQ(s.Timestamp, at);
    EXPECT_EQ(r.Timestamp, at);
    return at;
  };

  // From here on nothing returns early: the end below stops every task, also after a failure.
  EXPECT_TRUE(tick());  // the member's first state, no event
  server->SetReply("currentOp", Doc::Json(R"({"ok": 1, "inprog": )" + LongOps(1, 200, 30) + "}"));
  server->SetMemberState("SECONDARY");
  EXPECT_TRUE(tick());  // the pile-up and the step-down in one second
  // The state change and the poller's share of 20 (19 when the state change came first).
  const size_t queued = events.Len();
  // Depends on who offers first. If the poller does, its 20 events are followed by the state
  // change: 21. If the state change is already there, it takes one place of the half and the
  // poller adds 19: 20.
  EXPECT_THAT(queued, ::testing::AnyOf(20u, 21u));

  eventreporter::APIEventClient poster(client);
  polytick::TickChan reporter_ticks(1);
  kit::Task reporter = kit::Go("reporter", [&] {
    // Gets no ticks of its own in this test; closing its tick channel is what lets it return at
    // the end.
    eventreporter::ReportEvents(poster, &events, reporter_ticks, std::chrono::hours(1), nullptr);
  });
  const auto posted = [&](size_t n) {
    std::map<std::string, std::vector<std::string>> by_type;
    for (const auto& r : standin->WaitForRequests("POST", "/api/v2/events", n, 10s)) {
      by_type[r.Json().value("type", "")].push_back(r.Json().value("message", ""));
    }
    return by_type;
  };
  // Waits until everything queued so far has been posted, which also means the channel is empty
  // again before the next tick.
  std::map<std::string, std::vector<std::string>> got = posted(queued);
  EXPECT_THAT(got["Replica Set State Change"],
              ElementsAre("State changed from PRIMARY to SECONDARY"));
  EXPECT_EQ(got["Long Running Query"].size(), queued - 1);

  // The next tick on time: its samples carry its own second and the ticker dropped no tick.
  EXPECT_TRUE(tick());
  // Shows that the poller was not held up by the full half of the channel, since a stalled
  // subscriber would have cost a tick.
  EXPECT_EQ((*ticker)->Dropped(), 0);
  // One of the requests is the state change, so queued + 19 requests contain at least queued + 18
  // long-running events.
  EXPECT_GE(posted(queued + 19)["Long Running Query"].size(), queued + 18);
  EXPECT_THAT(Warnings(capture),
              ::testing::Contains(
                  "[WARN] getProcesslist: event channel busy; long-running query events held "
                  "back for a later tick: " +
                  std::to_string(201 - queued)));

  (*ticker)->Stop();
  poller.Join();
  tracker.Join();
  // Closed only after both collectors have been joined, so nothing offers events any more when the
  // reporter ends.
  reporter_ticks.Close();
  reporter.Join();
  // The base URL is shared by the whole process, so it is put back for tests that run later.
  api::SetBaseURL(std::string(api::kDefaultBaseURL));
}

}  // namespace
}  // namespace tq::processlist
