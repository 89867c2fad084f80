// A whole run of the profiler source on a fast real ticker, against the replay server through
// the real driver: each database read once per list, the events at both consumers, the wind-down.
#include "query/profiler/run.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
#include "query/slowlog/source/source.h"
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
    for (const auto& p : flushed.Points) points.insert(p.Name.str());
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

// Runs on a fake clock, stopped in each state a run waits in. Every task of the run ends with the
// ticker, without the clock moving; no read starts after the stop; every subscription is gone.
class ProfilerStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    checkin::ResetForTesting();
    ResetLastPollTimesForTesting();
    server_ = cmd::testing::StartReplay();
    conn_.emplace(cmd::testing::Connector(server_->port()));
    auto ticker = polytick::New(std::chrono::seconds(1), milliseconds(-1), clock_);
    ASSERT_TRUE(ticker.ok());
    ticker_ = *ticker;
    state_ = checkin::StartWithTimeout(kGetProfilerQueryMetrics, kit::Duration::zero());
    run_.ticker = ticker_.get();
    run_.state = state_.get();
    run_.client = conn_->client();
    run_.names.published = [] {
      return std::make_pair(int64_t{1},
                            std::make_shared<const size::DatabaseSet>(size::DatabaseSet{"shop"}));
    };
    run_.lookup = [](std::string_view name) {
      return std::make_pair(std::string(name == "profiler_level" ? "2" : "1"), true);
    };
    run_.metric_out = &metrics_;
    run_.clock = &clock_;
  }
  void TearDown() override {
    ticker_->Stop();
    if (task_.Joinable()) {
      // A run that never ends is left behind: joining it would hang the test program.
      if (done_.WaitFor(std::chrono::seconds(10))) {
        task_.Join();
      } else {
        task_ = kit::Task();
      }
    }
    checkin::ResetForTesting();
    ResetLastPollTimesForTesting();
  }

  // The server's variables as waitForConfigVars finds them: known, or never (it gives up on the
  // sixth tick).
  void VariablesKnown(bool known) {
    run_.wait_for_config = [known](polytick::TickChan& ticks) {
      slowlog::waitForConfigVars(
          ticks, [known](std::string_view) { return std::make_pair(std::string("1"), known); });
    };
  }
  void Start() {
    task_ = kit::Go("GetProfilerQueryMetrics", [this] {
      GetProfilerQueryMetrics(run_);
      done_.Close();
    });
  }
  // Moves the clock a second at a time, whenever the ticker waits, until `pred` holds.
  bool TickUntil(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (clock_.Waiters() > 0) clock_.Advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
  }
  static bool Eventually(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(2));
    }
    return pred();
  }
  // Stops the ticker (then runs `after_stop`); the run must end at once and leave no
  // subscription behind.
  void StopAndExpectTheEnd(const std::function<void()>& after_stop = {}) {
    const kit::Instant stopped = clock_.Monotonic();
    const size_t listings = server_->Count("listCollections");
    ticker_->Stop();
    if (after_stop) after_stop();
    if (!done_.WaitFor(std::chrono::seconds(10))) {
      ADD_FAILURE() << "the run did not end with the ticker:\n" << kit::AllTaskStacks();
      return;
    }
    task_.Join();
    EXPECT_EQ(clock_.Monotonic(), stopped);
    EXPECT_TRUE(ticker_->FinishCh().WaitFor(std::chrono::seconds(10)));
    for (const char* name : {"GetProfilerQueryMetrics_d", "GetProfilerQueryMetrics_m"}) {
      EXPECT_FALSE(ticker_->IsSubscribed(name)) << name;
    }
    EXPECT_EQ(server_->Count("listCollections"), listings) << "a read started after the stop";
  }

  kit::FakeClock clock_;
  std::unique_ptr<mongoreplay::Server> server_;
  std::optional<cmd::MongoDBConnector> conn_;
  std::shared_ptr<polytick::Ticker> ticker_;
  std::shared_ptr<checkin::State> state_;
  aggregate::SampleChan metrics_{1000};
  ProfilerRun run_;
  kit::Signal done_;
  kit::Task task_;
};

TEST_F(ProfilerStopTest, StoppedWhileWaitingForTheServerVariables) {
  VariablesKnown(false);
  log::ScopedCapture capture(log::kInfo);
  Start();
  // Started, not only subscribed: a tick before the run has taken its channel would miss it.
  ASSERT_TRUE(Eventually([&] { return ticker_->IsStarted("GetProfilerQueryMetrics_d"); }));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(std::chrono::seconds(1));  // one of the six ticks it waits for
  StopAndExpectTheEnd();
  EXPECT_EQ(server_->Count("listCollections"), 0u);
  EXPECT_THAT(capture.LinesWithoutPid(), ElementsAre("[INFO] GetProfilerQueryMetrics started",
                                                     "[INFO] GetProfilerQueryMetrics exiting"));
}

TEST_F(ProfilerStopTest, StoppedWhileTheDatabaseRestsAndTheNamesWait) {
  VariablesKnown(true);
  server_->SetCollection("shop", "system.profile", {});  // nothing new: the database rests
  Start();
  ASSERT_TRUE(TickUntil(
      [&] { return lastPollTime("shop").has_value() && server_->Count("listCollections") == 5; }));
  // A few more ticks: the list is not new, so the names loop only waits.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock_.AwaitWaiters(2));  // the ticker and the aggregation's minute timer
    clock_.Advance(std::chrono::seconds(1));
  }
  StopAndExpectTheEnd();
  EXPECT_EQ(server_->Count("find"), 1u);
}

// The reads of a database run on when the ticker stops, and the aggregation, flushed by the
// ticker, ends with it: rows beyond what the channel holds must not keep the run waiting.
TEST_F(ProfilerStopTest, StoppedInTheMiddleOfARead) {
  VariablesKnown(true);
  const int64_t now_ms =
      std::chrono::duration_cast<milliseconds>(clock_.Now().time_since_epoch()).count();
  std::vector<mongoreplay::Doc> rows;
  for (int i = 0; i < 3000; ++i) {
    rows.push_back(mongoreplay::Doc::Json(fmt::format(
        R"({{"op": "insert", "ns": "shop.orders", "millis": 1,
            "ts": {{"$date": {{"$numberLong": "{}"}}}}}})",
        now_ms - 1000)));
  }
  server_->SetCollection("shop", "system.profile", std::move(rows));
  // The reply to the read is held until the aggregation has gone.
  kit::Signal release;
  server_->SetListener([&](const mongoreplay::Request& r) {
    if (r.command == "find") {
      EXPECT_TRUE(release.WaitFor(std::chrono::seconds(20)));
    }
  });
  Start();
  // Held once the server's own four databases and "shop" have been listed.
  ASSERT_TRUE(TickUntil(
      [&] { return server_->Count("find") > 0 && server_->Count("listCollections") == 5; }));
  StopAndExpectTheEnd([&] {
    EXPECT_TRUE(Eventually([&] { return !ticker_->IsSubscribed("GetProfilerQueryMetrics_m"); }));
    release.Close();
  });
  server_->SetListener(nullptr);
}

}  // namespace
}  // namespace tq::profiler
