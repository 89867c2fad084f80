// The top source through the real driver against the MongoDB replay server: the recorded top
// reply (with the server's "note"), scripted replies for the naming and exclusion rules, and
// the two kinds of failure.
#include "query/top/top.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/log/capture.h"
#include "mongo/cmd/replay_test_util.h"
#include "support/mongo/replay_server.h"

namespace tq::top {
namespace {

using mongoreplay::Doc;
using ::testing::ElementsAre;

constexpr uint64_t kHost = 11;

using Points = std::map<std::string, std::pair<double, char>>;  // name -> (value, kind)

// Keyed by name, so points with equal names collapse to the last one. Comparing whole maps makes
// an unexpected extra point fail the test.
Points PointsOf(const telemetry::Sample& s) {
  Points out;
  for (const auto& p : s.Points) out[p.Name.str()] = {p.Value, static_cast<char>(p.Type)};
  return out;
}

kit::WallTime At(int64_t unix_seconds) { return kit::WallTime(std::chrono::seconds(unix_seconds)); }

// Fixture joining the replay server, a connector to its port and a check-in state whose statuses
// are recorded. Run drives the poller synchronously, so once it returns, statuses_ and left_ticks_
// can be read directly.
class TopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    checkin::ResetForTesting();
    server_ = cmd::testing::StartReplay();
    conn_.emplace(cmd::testing::Connector(server_->port()));
    state_ = checkin::StartWithTimeout(kGetTopQueryMetrics, kit::Duration::zero());
    // Statuses are appended in the order they are reported. The poller reports one per tick it
    // reads, so statuses_[i] belongs to tick i.
    state_->Subscribe([this](const std::string& s) { statuses_.push_back(s); });
  }
  void TearDown() override { checkin::ResetForTesting(); }

  // Runs the body over `n` ticks at 500, 501, ... queued before it starts (the channel closed
  // behind them); returns the samples by time stamp.
  std::map<uint32_t, telemetry::Sample> Run(int n) {
    // Capacity n lets all the ticks be queued before anything reads them; Send would otherwise
    // wait with no reader.
    polytick::TickChan ticks(n);
    for (int i = 0; i < n; ++i) ticks.Send(At(500 + i));
    // Closing still leaves the queued ticks to be received. The poller sees the end only after the
    // last one, which is what lets the call below return.
    ticks.Close();
    // At most one sample comes per tick, so n slots are enough for the poller to send them all
    // before this function starts to drain the channel.
    SampleChan out(n);
    GetTopQueryMetrics(out, ticks, *state_, TopEnv{kHost, &*conn_});
    left_ticks_ = ticks.Len();
    std::map<uint32_t, telemetry::Sample> samples;
    telemetry::Sample s;
    while (out.TryRecv(&s) == kit::RecvStatus::kValue) samples[s.Timestamp.value()] = s;
    return samples;
  }

  std::unique_ptr<mongoreplay::Server> server_;
  std::optional<cmd::MongoDBConnector> conn_;
  std::shared_ptr<checkin::State> state_;
  std::vector<std::string> statuses_;
  size_t left_ticks_ = 0;
};

// Scripts no reply of its own, so both ticks get the server's recorded one. The host totals can be
// checked by hand: 2 + 17428 = 17430 operations and 61 + 1095531 = 1095592 microseconds.
TEST_F(TopTest, RecordedReplyGivesCountersOfUserCollections) {
  std::map<uint32_t, telemetry::Sample> samples = Run(2);
  ASSERT_EQ(samples.size(), 2u);
  const telemetry::Sample& s = samples.at(500);
  EXPECT_EQ(s.Host, kHost);
  EXPECT_TRUE(samples.contains(501));
  // admin.* and local.* are left out, "note" is skipped, kinds with count 0 give nothing, and
  // the host totals sum kind "total" of dummy.collection (2, 61 us) and dummy.users.
  EXPECT_EQ(PointsOf(s), (Points{
                             {"mongo.top.dummy_collection.total.tput", {2, 'd'}},
                             {"mongo.top.dummy_collection.total.time_us", {61, 'd'}},
                             {"mongo.top.dummy_collection.readlock.tput", {2, 'd'}},
                             {"mongo.top.dummy_collection.readlock.time_us", {61, 'd'}},
                             {"mongo.top.dummy_collection.queries.tput", {2, 'd'}},
                             {"mongo.top.dummy_collection.queries.time_us", {61, 'd'}},
                             {"mongo.top.dummy_users.total.tput", {17428, 'd'}},
                             {"mongo.top.dummy_users.total.time_us", {1095531, 'd'}},
                             {"mongo.top.dummy_users.readlock.tput", {17420, 'd'}},
                             {"mongo.top.dummy_users.readlock.time_us", {267953, 'd'}},
                             {"mongo.top.dummy_users.writelock.tput", {8, 'd'}},
                             {"mongo.top.dummy_users.writelock.time_us", {827578, 'd'}},
                             {"mongo.top.dummy_users.queries.tput", {10, 'd'}},
                             {"mongo.top.dummy_users.queries.time_us", {899, 'd'}},
                             {"mongo.top.dummy_users.insert.tput", {5, 'd'}},
                             {"mongo.top.dummy_users.insert.time_us", {826929, 'd'}},
                             {"mongo.top.dummy_users.update.tput", {2, 'd'}},
                             {"mongo.top.dummy_users.update.time_us", {456, 'd'}},
                             {"mongo.top.dummy_users.remove.tput", {1, 'd'}},
                             {"mongo.top.dummy_users.remove.time_us", {193, 'd'}},
                             {"host.totals.queries.tput", {17430, 'd'}},
                             {"host.totals.queries.time_us", {1095592, 'd'}},
                         }));
  EXPECT_THAT(statuses_, ElementsAre("OK", "OK"));
  EXPECT_EQ(server_->Count("top"), 2u);
}

// Packs one scripted reply per case into a single run: case i answers the command of the tick
// stamped 500 + i and reports statuses_[i]. Cases, replies and ticks must therefore keep the same
// order, and a case without a sample still takes its slot.
TEST_F(TopTest, ScriptedReplies) {
  struct Case {
    const char* name;
    const char* totals;  // the reply's "totals"; nullptr: no "totals" at all
    Points want;         // empty: no sample, check-in "Warn"
  };
  // In the "one kind" case points are taken but no kind is called "total", so the host totals are
  // present with 0. In the last case "weird" is not a document, the empty name and "-" leave no
  // name after scrubbing, and true is read as 1, so "Get More" has a time of 1.
  const std::vector<Case> cases = {
      {"only the server's own databases",
       R"({"admin.system.roles": {"total": {"time": 15, "count": 1}},
           "local.oplog.rs": {"total": {"time": 3, "count": 2}},
           "config.system.sessions": {"total": {"time": 4, "count": 1}},
           "system.x": {"total": {"time": 4, "count": 1}}})",
       {}},
      {"names without a dot or starting with one",
       R"({"nodot": {"total": {"time": 1, "count": 1}}, ".a.b": {"total": {"time": 1, "count": 1}}})",
       {}},
      {"only the note", R"({"note": "all times in microseconds"})", {}},
      {"no totals", nullptr, {}},
      {"totals not a document", R"("all times in microseconds")", {}},
      {"one kind",
       R"({"note": "all times in microseconds", "test.users": {"queries": {"time": 500, "count": 7}}})",
       {{"mongo.top.test_users.queries.tput", {7, 'd'}},
        {"mongo.top.test_users.queries.time_us", {500, 'd'}},
        {"host.totals.queries.tput", {0, 'd'}},
        {"host.totals.queries.time_us", {0, 'd'}}}},
      {"count 0 gives no time either; time 0 gives no time point",
       R"({"db.c": {"remove": {"time": 900, "count": 0}, "insert": {"time": 0, "count": 3}}})",
       {{"mongo.top.db_c.insert.tput", {3, 'd'}},
        {"host.totals.queries.tput", {0, 'd'}},
        {"host.totals.queries.time_us", {0, 'd'}}}},
      {"totals over kind total of two namespaces; system collections of user databases",
       R"({"a.x": {"total": {"time": 10, "count": 3}},
           "mydb.system.profile": {"total": {"time": 20, "count": 4}}})",
       {{"mongo.top.a_x.total.tput", {3, 'd'}},
        {"mongo.top.a_x.total.time_us", {10, 'd'}},
        {"mongo.top.mydb_system_profile.total.tput", {4, 'd'}},
        {"mongo.top.mydb_system_profile.total.time_us", {20, 'd'}},
        {"host.totals.queries.tput", {7, 'd'}},
        {"host.totals.queries.time_us", {30, 'd'}}}},
      {"numbers of any type, kinds that are not documents, names scrubbed",
       R"({"Shop.Orders-2024": {"total": {"time": {"$numberLong": "40"}, "count": 2.0},
                                "weird": 5, "Get More": {"time": true, "count": {"$numberInt": "1"}},
                                "": {"time": 1, "count": 1}, "-": {"time": 1, "count": 1}}})",
       {{"mongo.top.shop_orders_2024.total.tput", {2, 'd'}},
        {"mongo.top.shop_orders_2024.total.time_us", {40, 'd'}},
        {"mongo.top.shop_orders_2024.get_more.tput", {1, 'd'}},
        {"mongo.top.shop_orders_2024.get_more.time_us", {1, 'd'}},
        {"host.totals.queries.tput", {2, 'd'}},
        {"host.totals.queries.time_us", {40, 'd'}}}},
  };
  std::vector<Doc> replies;
  for (const Case& c : cases) {
    // The totals text is spliced in as raw JSON, so a case can give a string instead of an object.
    // A null pointer leaves the field out altogether, which is a separate condition in DecodeBson.
    replies.push_back(c.totals == nullptr
                          ? Doc::Json(R"({"ok": 1.0})")
                          : Doc::Json(std::string(R"({"totals": )") + c.totals + R"(, "ok": 1})"));
  }
  server_->SetSequence("top", std::move(replies));
  std::map<uint32_t, telemetry::Sample> samples = Run(static_cast<int>(cases.size()));
  // This must abort on failure: the loop below indexes statuses_ by case, and a short vector would
  // be read past its end.
  ASSERT_EQ(statuses_.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto it = samples.find(500 + i);
    // An empty want demands that no sample was sent at all, not that one came without points.
    if (cases[i].want.empty()) {
      EXPECT_EQ(it, samples.end());
      EXPECT_EQ(statuses_[i], "Warn");
    } else {
      ASSERT_NE(it, samples.end());
      EXPECT_EQ(PointsOf(it->second), cases[i].want);
      EXPECT_EQ(statuses_[i], "OK");
    }
  }
}

// Plays failure, success, refusal, success for each refusal text. The failure at 500 must not stop
// the poller, the sample at 501 proves that it went on, and the refusal at 502 must stop it. The
// last reply would give a sample at 503 if polling continued.
TEST_F(TopTest, NotAuthorisedEndsTheTaskOtherFailuresKeepPolling) {
  // A refusal is judged by its text: code 13's name, or the word in any letter case elsewhere.
  const std::vector<const char*> refusals = {
      R"({"ok": 0.0, "errmsg": "not authorized on admin to execute command { top: 1 }",
          "code": 13, "codeName": "Unauthorized"})",
      R"({"ok": 0.0, "errmsg": "command top is UNAUTHORIZED for this user", "code": 2,
          "codeName": "BadValue"})",
  };
  for (const char* refusal : refusals) {
    SCOPED_TRACE(refusal);
    // Server, connector and check-in state live through both rounds, so recorded statuses, rules
    // and requests are cleared. Otherwise the second round would add to the first one's statuses
    // and command count.
    statuses_.clear();
    server_->ClearRules();
    server_->ClearRequests();
    // The \n in the JSON is decoded to a real line break, while the expected log line holds a
    // backslash and an n, so the text must be escaped when logged.
    server_->SetSequence(
        "top", {Doc::Json(R"({"ok": 0.0, "errmsg": "operation was\ninterrupted", "code": 11601,
                       "codeName": "Interrupted"})"),
                Doc::Json(R"({"totals": {"t.c": {"total": {"time": 1, "count": 1}}}, "ok": 1})"),
                Doc::Json(refusal),
                Doc::Json(R"({"totals": {"t.c": {"total": {"time": 1, "count": 1}}}, "ok": 1})")});
    // One capture per round, so that each round compares only its own lines. The refusal must log
    // its single line without a "top failed" line beside it.
    log::ScopedCapture capture(log::kWarn);
    std::map<uint32_t, telemetry::Sample> samples = Run(6);
    // The server's text stays on its line.
    EXPECT_THAT(capture.LinesWithoutPid(),
                ElementsAre(R"([WARN] GetQueryMetrics: top failed: (Interrupted) operation was\n)"
                            "interrupted",
                            "[WARN] GetQueryMetrics: no privileges for top; exiting"));
    // Tick 502 reports its error before the poller exits; the ticks after it report nothing.
    EXPECT_THAT(statuses_, ElementsAre("Error", "OK", "Error"));
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_TRUE(samples.contains(501));
    // The task stopped at the refusal: three commands for six ticks, three ticks never read.
    EXPECT_EQ(server_->Count("top"), 3u);
    EXPECT_EQ(left_ticks_, 3u);
  }
}

}  // namespace
}  // namespace tq::top
