// The connection-pool poller against a mongos of the MongoDB replay server, whose connPoolStats
// is the recorded reply of a 4.2.8 server.
#include "mongo/router/connpool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/log/capture.h"
#include "kit/task.h"
#include "mongo/cmd/replay_test_util.h"
#include "mongo/repl/tracker_test_util.h"
#include "support/api_standin.h"
#include "support/mongo/replay_server.h"
#include "transport/api/api_testing.h"

namespace tq::router {
namespace {

using mongoreplay::Doc;
using mongoreplay::Role;
using std::chrono::seconds;
using ::testing::ElementsAre;

constexpr uint64_t kHost = 11;

using repl::testing::At;

// name -> (value, kind)
std::map<std::string, std::pair<double, char>> Points(const telemetry::Sample& s) {
  // Keyed by name, so repeated points would collapse into the last one; a size of six therefore
  // proves six distinct names.
  std::map<std::string, std::pair<double, char>> out;
  for (const auto& p : s.Points) out[p.Name.str()] = {p.Value, static_cast<char>(p.Type)};
  return out;
}

class ConnPoolTest : public ::testing::Test {
 protected:
  // Check-in state is reset on both sides of each test, since every test here registers the same
  // task name.
  void SetUp() override { checkin::ResetForTesting(); }
  void TearDown() override { checkin::ResetForTesting(); }

  // Runs the body over one tick per entry of `replies` (none: the recorded reply), queued
  // before it starts; records the check-in status after each poll.
  std::vector<telemetry::Sample> Run(mongoreplay::Server& server, std::vector<Doc> replies,
                                     std::vector<std::string>* statuses) {
    // An empty list leaves the server's own reply in place; otherwise the polls are answered from
    // the given sequence.
    if (!replies.empty()) server.SetSequence("connPoolStats", std::move(replies));
    cmd::MongoDBConnector conn = cmd::testing::Connector(server.port());
    std::shared_ptr<checkin::State> state =
        checkin::StartWithTimeout(kGetConnPoolStats, kit::Duration::zero());
    // Subscribed before the body starts, so the first poll's status is caught. The lambda holds
    // the caller's raw pointer, so the vector must outlive the subscription.
    state->Subscribe([statuses](const std::string& s) { statuses->push_back(s); });
    // Room for more than the three samples a run can produce, because nothing reads the channel
    // until the body has returned.
    SampleChan samples(10);
    polytick::TickChan ticks(10);
    // Three ticks are queued whatever the length of replies, stamped 500, 501 and 502.
    for (int i = 0; i < 3; ++i) ticks.Send(At(500 + i));
    // Closing before the call lets the body drain the queued ticks and then return; with the
    // channel left open it would wait for a fourth tick forever.
    ticks.Close();
    GetConnPoolStats(*state, ticks, samples, RouterEnv{kHost, &conn});
    // The body has returned, so every sample is already queued and a non-waiting receive can stop
    // at the first miss.
    std::vector<telemetry::Sample> out;
    telemetry::Sample s;
    while (samples.TryRecv(&s) == kit::RecvStatus::kValue) out.push_back(s);
    return out;
  }
};

TEST_F(ConnPoolTest, TotalsOfTheRecordedReply) {
  auto server = cmd::testing::StartReplay(Role::kMongos);
  std::vector<std::string> statuses;
  std::vector<telemetry::Sample> samples = Run(*server, {}, &statuses);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].Host, kHost);
  EXPECT_EQ(samples[0].Timestamp.value(), 500u);
  EXPECT_EQ(samples[2].Timestamp.value(), 502u);
  // Recorded: 24 client connections, 156 available, 143694 created, none in use or refreshing.
  EXPECT_EQ(Points(samples[0]), (std::map<std::string, std::pair<double, char>>{
                                    {"mongo.connpool.totals.num_client_connections", {24, 'g'}},
                                    {"mongo.connpool.totals.num_ascoped_connections", {0, 'g'}},
                                    {"mongo.connpool.totals.inuse", {0, 'g'}},
                                    {"mongo.connpool.totals.available", {156, 'g'}},
                                    {"mongo.connpool.totals.created.tput", {143694, 'd'}},
                                    {"mongo.connpool.totals.refreshing", {0, 'g'}}}));
  EXPECT_THAT(statuses, ElementsAre("OK", "OK", "OK"));
}

TEST_F(ConnPoolTest, MissingTotalsReadAsZeroAndFailuresMarkTheCheckin) {
  auto server = cmd::testing::StartReplay(Role::kMongos);
  // A poll that fails, then a reply with only two of the totals, in their recorded types.
  std::vector<std::string> statuses;
  log::ScopedCapture capture(log::kWarn);
  std::vector<telemetry::Sample> samples =
      Run(*server,
          {Doc::Json(R"({"ok": 0.0, "errmsg": "not authorized on admin to execute command",
                     "code": 13, "codeName": "Unauthorized"})"),
           Doc::Json(R"({"totalInUse": {"$numberInt": "3"}, "totalCreated": {"$numberLong": "9"},
                     "hosts": {}, "ok": 1.0})")},
          &statuses);
  // Two replies serve three ticks: the first poll fails, and both later ones succeed.
  EXPECT_THAT(statuses, ElementsAre("Error", "OK", "OK"));
  EXPECT_THAT(capture.LinesWithoutPid(),
              ElementsAre("[WARN] (Unauthorized) not authorized on admin to execute command"));
  // Three ticks less the failed one; the poll at 500 sends nothing, so the first sample is stamped
  // 501.
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].Timestamp.value(), 501u);
  auto points = Points(samples[0]);
  // Checked before the lookups, as operator[] on an absent name would insert a zero and let the
  // zero expectations below pass without a point.
  EXPECT_EQ(points.size(), 6u);
  EXPECT_EQ(points["mongo.connpool.totals.inuse"].first, 3);
  EXPECT_EQ(points["mongo.connpool.totals.created.tput"].first, 9);
  EXPECT_EQ(points["mongo.connpool.totals.available"].first, 0);
  EXPECT_EQ(points["mongo.connpool.totals.num_client_connections"].first, 0);
}

TEST_F(ConnPoolTest, RunsAsACheckedInTaskOnTheSharedTicker) {
  api::testing::StandinScope standin(false);
  ASSERT_TRUE(standin.ok());
  // The base URL is process-wide, so it is put back at the end of the test.
  api::SetBaseURL(standin->api_uri());
  std::shared_ptr<api::Client> client = api::NewClient(api::testing::kToken);
  checkin::Setup("tq-mongo-metrics", "1.8.438", "", client);

  auto server = cmd::testing::StartReplay(Role::kMongos);
  cmd::MongoDBConnector conn = cmd::testing::Connector(server->port());
  SampleChan samples(10);
  std::optional<telemetry::Sample> s =
      repl::testing::OneTickOfTask(kGetConnPoolStats, samples, [&](polytick::Ticker& ticker) {
        RunConnPoolStatsPoller(ticker, samples, RouterEnv{kHost, &conn});
      });
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->GetNumMetrics(), 6u);
  // The exit guard in the wrapper ends the check-in; after a good poll the recorded status is
  // ExitedOK.
  EXPECT_EQ(repl::testing::CheckedInTasks(*standin, kHost),
            (std::map<std::string, std::string>{{"getConnPoolStats", "ExitedOK"}}));
  api::SetBaseURL(std::string(api::kDefaultBaseURL));
}

}  // namespace
}  // namespace tq::router
