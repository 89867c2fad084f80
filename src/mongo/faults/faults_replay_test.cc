// The feed on the metric road as the agent wires it: serverStatus replies from the replay
// server, read by the status poller; samples on to the aggregator sender and the aggregator
// listener; finished faults through the event reporter to the API stand-in; new faults to the
// fault-file tracker, which writes them into a temporary directory.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/polytick/ticker.h"
#include "kit/task.h"
#include "mongo/cmd/replay_test_util.h"
#include "mongo/faults/faults.h"
#include "mongo/status/poller.h"
#include "runtime/afd/tracker/tracker.h"
#include "runtime/dbagent/options.h"
#include "support/aggregator_listener.h"
#include "support/api_standin.h"
#include "support/mongo/replay_server.h"
#include "transport/aggregator/sendtask.h"
#include "transport/api/api_testing.h"
#include "transport/checkin/checkin.h"
#include "transport/eventreporter/eventreporter.h"

namespace tq::faults {
namespace {

namespace fs = std::filesystem;
using mongoreplay::Doc;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAreArray;

constexpr uint64_t kHost = 42;
constexpr int64_t kT0 = 1700000000;  // the second of the first tick
constexpr char kAgent[] = "tq-mongo-metrics";
constexpr char kSelfMetric[] = "agents.tq_mongo_metrics.metrics_sent.count";
constexpr milliseconds kWait(10000);

// The serverStatus replies of a run: steady load (opcounters up by 100 or 110 a second, 10 or
// 11 readers active), a stall of four seconds (10 operations, 40 readers), steady load again.
// The storage engine's statistics, half of a sample's points, are left out to keep the run short.
constexpr int kSteady = 300;
constexpr int kStall = 4;
constexpr int kAfter = 5;

std::vector<Doc> Replies(const Doc& recorded) {
  std::vector<Doc> out;
  int64_t ops = 5000;
  auto add = [&](int64_t step, int64_t readers) {
    ops += step;
    out.push_back(mongoreplay::Edit(
        recorded,
        Doc::Json(fmt::format(R"({{"ok": 1.0, "uptime": {}, "opcounters.query": {},
            "globalLock.currentQueue.total": 0, "globalLock.activeClients.readers": {},
            "globalLock.activeClients.writers": 0}})",
                              1000 + out.size(), ops, readers)),
        {"wiredTiger"}));
  };
  for (int i = 0; i < kSteady; ++i) add(i % 2 ? 110 : 100, i % 2 ? 11 : 10);
  for (int i = 0; i < kStall; ++i) add(10, 40);
  for (int i = 0; i < kAfter; ++i) add(i % 2 ? 110 : 100, i % 2 ? 11 : 10);
  return out;
}

std::string TempDir() {
  char tmpl[] = "/tmp/faults_feed_XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  return d == nullptr ? std::string() : std::string(d);
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using Point = std::tuple<std::string, double, char>;

class FeedPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    checkin::ResetForTesting();
    saved_options_ = dbagent::options;
    dbagent::options.host_id = kHost;
    saved_hook_ = status::exitHook;
    status::exitHook = nullptr;  // a restart would be a fault of the script
    dir_ = TempDir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    status::exitHook = saved_hook_;
    dbagent::options = saved_options_;
    api::SetBaseURL(std::string(api::kDefaultBaseURL));
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  dbagent::Options saved_options_;
  status::ExitHook saved_hook_;
  std::string dir_;
};

TEST_F(FeedPipelineTest, StallInAScriptedRunReachesTheServiceAndTheFaultFile) {
  kit::FakeClock clock;

  // The outside parties.
  auto server = cmd::testing::StartReplay(mongoreplay::Role::kStandalone, "4.0.4");
  auto recorded = mongoreplay::LoadServerStatus(cmd::testing::FixturesDir(), "4.0.4");
  ASSERT_TRUE(recorded.ok()) << recorded.error().text();
  const std::vector<Doc> replies = Replies(*recorded);
  server->SetSequence("serverStatus", replies);
  api::testing::StandinScope standin(false);
  ASSERT_TRUE(standin.ok());
  api::SetBaseURL(standin->api_uri());
  auto listener = support::AggregatorListener::Start();
  ASSERT_TRUE(listener.ok()) << listener.error().text();

  // The channels the wiring makes.
  SampleChan polled(10);  // the poller's output, copied on to statusSampleChannel
  SampleChan status_samples(10);
  SampleChan metric_samples(10);
  EventChan events(40);
  EventChan faults_out(5);
  EventChan faults_in(5);
  ExitToken token(1);
  aggregator::DoneChan aggregator_done(1);

  // The aggregator sender.
  kit::Task sender = kit::Go("aggregator", [&] {
    aggregator::SendToAggregator({(*listener)->addr()}, true, kAgent, metric_samples,
                                 &aggregator_done);
  });
  // The event reporter (it posts a fault event on arrival; its ticks only end it).
  eventreporter::APIEventClient poster(api::NewClient(api::testing::kToken));
  polytick::TickChan reporter_ticks(0);
  kit::Task reporter = kit::Go("ReportEvents", [&] {
    eventreporter::ReportEvents(poster, &events, reporter_ticks, std::chrono::hours(1), nullptr);
  });
  // The fault-file tracker, on a ticker of the fake clock that never ticks.
  auto ticker = std::move(polytick::New(seconds(1), kit::Duration(-1), clock)).value();
  tracker::Tracker tracker;
  tracker.NotifyDir = dir_;
  tracker.Interlude = std::chrono::minutes(2);
  tracker.FaultFileName = std::string(kAgent) + "-%s.fault";
  tracker.Host = kHost;
  tracker.AgentName = kAgent;
  tracker.Start(ticker->Subscribe("faultTracker1"), ticker->Subscribe("faultTracker2"), faults_out,
                faults_in);
  // The feed.
  DetectFaultsOptions options;
  options.input = &status_samples;
  options.output = &metric_samples;
  options.events = &events;
  options.faults_out = &faults_out;
  options.exit_token = &token;
  options.uptime = [] { return 5; };
  options.clock = &clock;
  token.Send(1);
  token.Recv();
  kit::Task feed = kit::Go("detectFaults", [&] { DetectFaults(options); });
  // The copy of every status sample as it enters the feed.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<telemetry::Sample> entered;
  kit::Task copier = kit::Go("copier", [&] {
    while (std::optional<telemetry::Sample> s = polled.Recv()) {
      {
        std::lock_guard<std::mutex> l(mu);
        entered.push_back(*s);
      }
      cv.notify_all();
      status_samples.Send(std::move(*s));
    }
    status_samples.Close();
  });
  // The size of the i-th sample once it has entered the feed.
  auto entered_size = [&](size_t i) -> std::optional<size_t> {
    std::unique_lock<std::mutex> l(mu);
    if (!cv.wait_for(l, kWait, [&] { return entered.size() > i; })) return std::nullopt;
    return entered[i].GetNumMetrics();
  };
  // The poller.
  cmd::MongoDBConnector conn = cmd::testing::Connector(server->port());
  status::PollerOptions poller_options;
  poller_options.db = &conn;
  poller_options.clock = &clock;
  polytick::TickChan poller_ticks(0);
  kit::Task poller = kit::Go("getStatus", [&] {
    status::getStatus(polled, nullptr, &events, poller_ticks, poller_options);
  });

  // One tick per reply. Each sample's points reach the listener before the next tick, so that
  // no burst overflows the listener's socket.
  size_t points_sent = 0;
  for (size_t i = 0; i < replies.size(); ++i) {
    poller_ticks.Send(kit::WallTime(seconds(kT0 + static_cast<int64_t>(i))));
    const std::optional<size_t> size = entered_size(i);
    ASSERT_TRUE(size.has_value()) << "tick " << i;
    points_sent += *size + 1;  // with the sender's own count
    ASSERT_TRUE((*listener)->WaitForPoints(points_sent, kWait)) << "tick " << i;
  }

  // The service got the finished stall.
  const auto posts = standin->WaitForRequests("POST", "/api/v2/events", 1, kWait);
  ASSERT_EQ(posts.size(), 1u);
  const nlohmann::json event = posts[0].Json();
  EXPECT_EQ(event["type"], "MongoDB Server Stall");
  EXPECT_EQ(event["category"], "stall");
  EXPECT_EQ(event["metric"], "mongo.status.opcounters.total");
  EXPECT_EQ(event["level"], "warn");
  EXPECT_EQ(event["host"], kHost);
  EXPECT_EQ(event["start"], kT0 + kSteady);
  EXPECT_EQ(event["duration"], 3);
  const double score = event["score"];
  EXPECT_GT(score, 6);
  EXPECT_EQ(event["message"], FaultMessage("MongoDB Server", 3, score));
  EXPECT_THAT(event["message"].get<std::string>(),
              MatchesRegex(R"(MongoDB Server Stall - Duration 3\.00s, Severity [0-9]+\.[0-9]{2})"));
  const std::string uuid = event["uuid"];

  // The tracker wrote the stall, as it began, into its fault file.
  const fs::path file = fs::path(dir_) / (std::string(kAgent) + "-" + uuid + ".fault");
  for (int n = 0; n < 1000 && !fs::exists(file); ++n) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_TRUE(fs::exists(file));
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir_)) files.push_back(e.path());
  EXPECT_EQ(files.size(), 1u);
  const nlohmann::json recorded_fault = nlohmann::json::parse(ReadFile(file));
  EXPECT_EQ(recorded_fault["uuid"], uuid);
  EXPECT_EQ(recorded_fault["type"], "MongoDB Server Stall");
  EXPECT_EQ(recorded_fault["start"], kT0 + kSteady);
  EXPECT_EQ(recorded_fault["duration"], 1);
  EXPECT_EQ(recorded_fault["host"], kHost);
  EXPECT_THAT(recorded_fault["message"].get<std::string>(),
              MatchesRegex(R"(MongoDB Server Stall - Duration 1\.00s, Severity [0-9]+\.[0-9]{2})"));

  // Shut down in the agent's order: the poller, the feed (its token), then the sample road.
  poller_ticks.Close();
  poller.Join();
  polled.Close();
  copier.Join();
  EXPECT_EQ(token.Recv(), std::nullopt);  // closed by the feed
  feed.Join();
  EXPECT_FALSE(metric_samples.Closed());
  metric_samples.Close();
  int done = 0;
  ASSERT_EQ(aggregator_done.RecvFor(kWait, &done), kit::RecvStatus::kValue);
  sender.Join();
  reporter_ticks.Close();
  reporter.Join();
  ticker->Stop();
  tracker.Wait();

  // Every status sample reached the listener whole, the one that ended the stall with the
  // fault count.
  const uint32_t finished_at = static_cast<uint32_t>(kT0 + kSteady + 3);
  std::map<uint32_t, std::vector<Point>> got;
  for (const auto& p : (*listener)->Points()) {
    EXPECT_EQ(p.host, kHost);
    got[p.timestamp].emplace_back(p.name, p.value, p.kind);
  }
  ASSERT_EQ(got.size(), entered.size());
  for (const telemetry::Sample& s : entered) {
    std::vector<Point> want;
    for (const auto& p : s.Points) want.emplace_back(p.Name.str(), p.Value, p.Type);
    if (s.Timestamp.value() == finished_at) {
      want.emplace_back("mongo.status.tessaloquin_faults", 1, 'c');
    }
    want.emplace_back(kSelfMetric, static_cast<double>(want.size()), 'c');
    EXPECT_THAT(got[s.Timestamp.value()], UnorderedElementsAreArray(want)) << s.Timestamp.value();
  }
  EXPECT_EQ(server->Count("serverStatus"), replies.size());
}

}  // namespace
}  // namespace tq::faults
