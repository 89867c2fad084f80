// A whole run of the profiler source on a fast real ticker, against the replay server through
// the real driver: each database read once per list, the events at both consumers, the wind-down.
#include "query/profiler/run.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ident/ident.h"
#include "foundation/log/capture.h"
#include "kit/signal.h"
#include "kit/task.h"
#include "mongo/cmd/replay_test_util.h"
#include "query/digestqueue/digestqueue.h"
#include "query/samplestats/samplestats.h"
#include "support/api_standin.h"
#include "support/mongo/replay_server.h"
#include "transport/api/api_testing.h"

namespace tq::profiler {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class Collector {
 public:
  void operator()(EventChan& ch) {
    while (std::optional<query::QueryEventPtr> e = ch.Recv()) {
      std::lock_guard<std::mutex> l(mu_);
      digests_.push_back(std::string((*e)->Digest()));
      got_.Close();
    }
  }
  std::vector<std::string> digests() {
    std::lock_guard<std::mutex> l(mu_);
    return digests_;
  }
  kit::Signal& got() { return got_; }

 private:
  std::mutex mu_;
  std::vector<std::string> digests_;
  kit::Signal got_;
};

TEST(ProfilerRunTest, ReadsEachListedDatabaseAndWindsDown) {
  checkin::ResetForTesting();
  ResetLastPollTimesForTesting();
  std::unique_ptr<mongoreplay::Server> server = cmd::testing::StartReplay();
  const int64_t now_ms =
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  server->SetCollection("shop", "system.profile",
                        {mongoreplay::Doc::Json(fmt::format(
                            R"({{"op": "insert", "ns": "shop.orders", "millis": 1,
              "ts": {{"$date": {{"$numberLong": "{}"}}}}}})",
                            now_ms - 1000))});
  cmd::MongoDBConnector conn = cmd::testing::Connector(server->port());
  auto ticker = polytick::New(milliseconds(20), milliseconds(-1));
  ASSERT_TRUE(ticker.ok());
  std::shared_ptr<checkin::State> state =
      checkin::StartWithTimeout(kGetProfilerQueryMetrics, kit::Duration::zero());

  Collector aggregation, samples;
  std::vector<std::string> config_steps;
  ProfilerRun run;
  run.ticker = ticker->get();
  run.state = state.get();
  run.client = conn.client();
  run.names.published = [] {
    return std::make_pair(int64_t{1},
                          std::make_shared<const size::DatabaseSet>(size::DatabaseSet{"shop"}));
  };
  run.wait_for_config = [&](polytick::TickChan&) { config_steps.push_back("wait"); };
  run.lookup = [&](std::string_view name) {
    config_steps.push_back(std::string(name));
    return std::make_pair(std::string(name == "profiler_level" ? "2" : "1"), true);
  };
  run.aggregate = [&](EventChan& ch) { aggregation(ch); };
  run.sample_stage = [&](EventChan& ch) { samples(ch); };

  log::ScopedCapture capture(log::kInfo);
  kit::Task task = kit::Go("GetProfilerQueryMetrics", [&] { GetProfilerQueryMetrics(run); });
  ASSERT_TRUE(aggregation.got().WaitFor(std::chrono::seconds(20)));
  ASSERT_TRUE(samples.got().WaitFor(std::chrono::seconds(20)));
  EXPECT_TRUE((*ticker)->IsSubscribed("GetProfilerQueryMetrics_d"));
  // Let the list be seen a few more times: it is the same generation, so nothing more is read.
  std::this_thread::sleep_for(milliseconds(200));
  (*ticker)->Stop();
  task.Join();

  EXPECT_THAT(aggregation.digests(), ElementsAre("insert into orders"));
  EXPECT_THAT(samples.digests(), ElementsAre("insert into orders"));
  std::vector<std::string> listed;
  for (const mongoreplay::Request& r : server->RequestsFor("listCollections")) {
    listed.push_back(r.db);
  }
  EXPECT_THAT(listed, UnorderedElementsAre("admin", "config", "local", "system", "shop"));
  EXPECT_THAT(config_steps, ElementsAre("wait", "profiler_level", "profiler_sample_rate",
                                        "profiler_slow_query_ms"));
  EXPECT_THAT(capture.LinesWithoutPid(), ElementsAre("[INFO] GetProfilerQueryMetrics started",
                                                     "[INFO] GetProfilerQueryMetrics active",
                                                     "[INFO] GetProfilerQueryMetrics exiting"));
  EXPECT_FALSE((*ticker)->IsSubscribed("GetProfilerQueryMetrics_d"));
  checkin::ResetForTesting();
}

// The real sample stage behind the source: the digests reach the API stand-in, the slow find
// becomes a sample with its text and plan.
TEST(ProfilerRunTest, DigestsReachTheServiceAndSamplesCarryTextAndPlan) {
  checkin::ResetForTesting();
  ResetLastPollTimesForTesting();
  api::testing::StandinScope standin(false);
  ASSERT_TRUE(standin.ok());
  api::SetBaseURL(standin->api_uri());
  std::unique_ptr<mongoreplay::Server> server = cmd::testing::StartReplay();
  const int64_t now_ms =
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  server->SetCollection(
      "shop", "system.profile",
      {mongoreplay::Doc::Json(fmt::format(
           R"({{"op": "insert", "ns": "shop.orders", "millis": 1,
               "ts": {{"$date": {{"$numberLong": "{}"}}}}}})",
           now_ms - 2000)),
       mongoreplay::Doc::Json(fmt::format(
           R"({{"op": "query", "ns": "shop.orders", "millis": 2000, "user": "app@shop",
               "command": {{"find": "orders", "filter": {{"status": "open"}}, "$db": "shop"}},
               "execStats": {{"stage": "COLLSCAN", "nReturned": 2}},
               "ts": {{"$date": {{"$numberLong": "{}"}}}}}})",
           now_ms - 1000))});
  cmd::MongoDBConnector conn = cmd::testing::Connector(server->port());
  auto ticker = polytick::New(milliseconds(20), milliseconds(-1));
  ASSERT_TRUE(ticker.ok());
  std::shared_ptr<checkin::State> state =
      checkin::StartWithTimeout(kGetProfilerQueryMetrics, kit::Duration::zero());
  polytick::TickChan digest_ticks(1);
  auto queue = digestqueue::DigestQueue::NewDigestQueue(
      100, 100, 0,
      std::make_shared<digestqueue::QueriesClient>(api::NewClient(api::testing::kToken)),
      digest_ticks, nullptr);
  samplestats::SampleChan raw_samples(10);
  samplestats::Settings settings;
  settings.seed = 7;
  settings.host_id = 42;

  ProfilerRun run;
  run.ticker = ticker->get();
  run.state = state.get();
  run.client = conn.client();
  run.names.published = [] {
    return std::make_pair(int64_t{1},
                          std::make_shared<const size::DatabaseSet>(size::DatabaseSet{"shop"}));
  };
  run.lookup = [](std::string_view name) {
    return std::make_pair(std::string(name == "profiler_level" ? "2" : "1"), true);
  };
  run.sample_stage = [&](EventChan& ch) {
    samplestats::SampleStats(ch, queue.get(), &raw_samples, nullptr, false, settings);
  };
  aggregate::SampleChan metrics(1000);  // the run's own aggregation flushes here
  run.metric_out = &metrics;
  log::ScopedCapture capture(log::kDebug);
  kit::Task task = kit::Go("GetProfilerQueryMetrics", [&] { GetProfilerQueryMetrics(run); });
  ASSERT_TRUE(server->WaitForCount("find", 1, std::chrono::seconds(20)));
  std::this_thread::sleep_for(milliseconds(200));
  (*ticker)->Stop();
  task.Join();
  digest_ticks.Close();
  queue->Close();
  ASSERT_TRUE(queue->WaitDone(std::chrono::seconds(20)));

  std::set<std::string> digests;
  for (const auto& req : standin->RequestsTo("PUT", "/api/v2/queries")) {
    for (const auto& q : req.Json()) digests.insert(q["digest"].get<std::string>());
  }
  EXPECT_EQ(digests, (std::set<std::string>{"insert into orders", "orders.find(status:?)"}))
      << capture.Text();

  // The aggregation flushed the two families on its own subscription, gone with the run.
  EXPECT_FALSE((*ticker)->IsSubscribed("GetProfilerQueryMetrics_m"));
  std::set<std::string> points;
  telemetry::Sample flushed;
  while (metrics.TryRecv(&flushed) == kit::RecvStatus::kValue) {
    for (const auto& [name, p] : flushed.Points) points.insert(name);
  }
  for (const char* digest : {"insert into orders", "orders.find(status:?)"}) {
    EXPECT_TRUE(
        points.contains(fmt::format("host.queries.q.{:016x}.tput", ident::IDFromString(digest))))
        << digest;
  }
  EXPECT_TRUE(points.contains("host.verbs.find.slow.tput"));
  EXPECT_TRUE(points.contains("host.dbs.shop.tput"));

  // The slow find is sampled (whatever the insert's luck with the probability filter).
  std::optional<api::QuerySample> find_sample;
  api::QuerySample s;
  while (raw_samples.TryRecv(&s) == kit::RecvStatus::kValue) {
    if (s.Query == ident::IDFromString("orders.find(status:?)")) find_sample = s;
  }
  ASSERT_TRUE(find_sample.has_value());
  const api::QuerySample& sample = *find_sample;
  EXPECT_EQ(sample.Database, "shop");
  EXPECT_EQ(sample.User, "app@shop");
  EXPECT_EQ(sample.Text, std::optional<std::string>(R"(orders.find({"status":"open"}))"));
  EXPECT_EQ(sample.Plan, nlohmann::json(R"({"Explain":{"stage":"COLLSCAN","nReturned":2},)"
                                        R"("ExplainType":"mongo/json/1","ExplainWarnings":[]})"));
  api::SetBaseURL(std::string(api::kDefaultBaseURL));
  checkin::ResetForTesting();
}

}  // namespace
}  // namespace tq::profiler
