#include "runtime/prof/selfmetrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/polytick/ticker.h"
#include "kit/executor.h"
#include "kit/panic.h"
#include "kit/signal.h"
#include "kit/task.h"
#include "support/api_standin.h"
#include "transport/api/api_testing.h"
#include "transport/api/client.h"
#include "transport/checkin/checkin.h"

namespace tq::prof {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint64_t kHost = 42;
constexpr char kAgent[] = "tq-mongo-metrics";
constexpr auto kWait = milliseconds(10000);  // only bounds waits for other tasks
constexpr uint32_t kStartTs = 1609459200;    // the fake clock's start

// A sample's points by name: value and kind.
using Points = std::map<std::string, std::pair<double, char>>;

Points PointsOf(const telemetry::Sample& s) {
  Points out;
  for (const auto& p : s.Points) out[p.Name.str()] = {p.Value, static_cast<char>(p.Type)};
  return out;
}

double D(uint64_t v) { return static_cast<double>(v); }

telemetry::Sample Next(SampleChan& samples) {
  telemetry::Sample s;
  EXPECT_EQ(samples.RecvFor(kWait, &s), kit::RecvStatus::kValue);
  return s;
}

TEST(ApiTrafficTest, CumulativeTotalsEveryTickAndGrowthOnlyWhenThereWasTraffic) {
  api::testing::StandinScope standin(false);
  ASSERT_TRUE(standin.ok());
  api::SetBaseURL(standin->api_uri());
  std::shared_ptr<api::Client> client = api::NewClient(api::testing::kToken);
  checkin::ResetForTesting();
  std::shared_ptr<checkin::State> state = checkin::StartWithTimeout("GetApiTraffic", {});

  SampleChan samples(0);
  polytick::TickChan ticks(1);
  kit::Task task =
      kit::Go("GetApiTraffic", [&] { GetApiTraffic(samples, kHost, kAgent, ticks, *state); });
  const std::string agent = "agents.tq_mongo_metrics.api.";
  // The cumulative entries for the statistics as they stand.
  auto cumulative = [&agent](const api::TrafficStats& st) {
    Points p = {{agent + "total.req_count", {D(st.requests), 'd'}},
                {agent + "total.bytes_sent", {D(st.bytes), 'd'}}};
    for (const auto& [segment, bytes] : st.bytes_by_segment) {
      p[agent + segment + ".bytes_sent"] = {D(bytes), 'd'};
    }
    return p;
  };

  // The first tick counts the growth since the process started.
  api::TagsPayload tags;
  tags.Additions = std::vector<api::Tag>{{"env", "prod"}};
  ASSERT_TRUE(client->Hosts.ModifyTags(kHost, tags).ok());
  api::TrafficStats before = api::GetStats();
  ticks.Send(kit::WallTime(seconds(kStartTs)));
  telemetry::Sample first = Next(samples);
  EXPECT_EQ(first.Host, kHost);
  EXPECT_EQ(first.Timestamp, ts::Ts(kStartTs));
  Points want = cumulative(before);
  want["agents.all.api.total.req_count"] = {D(before.requests), 'c'};
  want["agents.all.api.total.bytes_sent"] = {D(before.bytes), 'c'};
  EXPECT_EQ(PointsOf(first), want);

  // No traffic: the cumulative entries only.
  ticks.Send(kit::WallTime(seconds(kStartTs + 1)));
  EXPECT_EQ(PointsOf(Next(samples)), cumulative(before));
  EXPECT_EQ(state->Get(), "OK");  // recorded after the first sample went out

  ASSERT_TRUE(client->Hosts.ModifyTags(kHost, tags).ok());
  api::Event event;
  event.Type = "Agent Startup";
  ASSERT_TRUE(client->Events.Create(event).ok());
  api::TrafficStats after = api::GetStats();
  ticks.Send(kit::WallTime(seconds(kStartTs + 2)));
  Points third = PointsOf(Next(samples));
  EXPECT_EQ(third["agents.all.api.total.req_count"], std::make_pair(2.0, 'c'));
  EXPECT_EQ(third["agents.all.api.total.bytes_sent"],
            std::make_pair(D(after.bytes - before.bytes), 'c'));
  EXPECT_GT(after.bytes_by_segment["hosts"], before.bytes_by_segment["hosts"]);
  EXPECT_EQ(third["agents.tq_mongo_metrics.api.hosts.bytes_sent"],
            std::make_pair(D(after.bytes_by_segment["hosts"]), 'd'));
  EXPECT_EQ(third["agents.tq_mongo_metrics.api.events.bytes_sent"],
            std::make_pair(D(after.bytes_by_segment["events"]), 'd'));

  ticks.Close();
  task.Join();
  checkin::ResetForTesting();
  api::SetBaseURL(std::string(api::kDefaultBaseURL));
}

// Two 1-second tickers on a fake clock, each with a subscriber that never reads, and the
// reporter half a second out of step with them, so each step is either a tick or a report.
class MissedTicksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.Advance(milliseconds(500));
    for (const char* stalled : {"Slow Log.m", "sizes"}) {
      auto ticker = polytick::New(seconds(1), seconds(1), clock_);
      ASSERT_TRUE(ticker.ok());
      tickers_.push_back(*ticker);
      probes_.push_back((*ticker)->Subscribe("probe"));
      probes_.back().C();
      stalled_.push_back((*ticker)->Subscribe(stalled));
      stalled_.back().C();
    }
    task_ = kit::Go("GetMissedMultiticks", [this] {
      GetMissedMultiticks(samples_, kHost, kAgent, tickers_, clock_, milliseconds(500));
      returned_.Close();
    });
  }
  void TearDown() override {
    for (auto& t : tickers_) t->Stop();
    if (task_.Joinable()) task_.Join();
  }

  // Moves the clock half a second on, to the next tick of the running tickers.
  void Tick(size_t waiters) {
    ASSERT_TRUE(clock_.AwaitWaiters(waiters));
    clock_.Advance(milliseconds(500));
    for (size_t i = 0; i < tickers_.size(); ++i) {
      if (tickers_[i]->Stopped()) continue;
      kit::WallTime t;
      ASSERT_EQ(probes_[i].C().RecvFor(kWait, &t), kit::RecvStatus::kValue);
      tickers_[i]->Stopped();  // the hand-out runs under the ticker's lock
    }
  }
  // Moves the clock half a second on, to the reporter's next second, and takes its sample.
  Points Report(size_t waiters, uint32_t second) {
    EXPECT_TRUE(clock_.AwaitWaiters(waiters));
    clock_.Advance(milliseconds(500));
    telemetry::Sample s = Next(samples_);
    EXPECT_EQ(s.Timestamp, ts::Ts(kStartTs + second));
    EXPECT_EQ(s.Host, kHost);
    return PointsOf(s);
  }

  kit::FakeClock clock_;
  std::vector<std::shared_ptr<polytick::Ticker>> tickers_;
  std::vector<polytick::Subscriber> probes_;
  std::vector<polytick::Subscriber> stalled_;
  SampleChan samples_{0};
  kit::Signal returned_;
  kit::Task task_;
};

TEST_F(MissedTicksTest, TotalEverySecondAndSubscribersInTheSecondTheirTickerChanged) {
  const std::string total = "agents.tq_mongo_metrics.dropped_ticks";
  const std::string slow = "agents.tq_mongo_metrics.slow_log_m.dropped_ticks";
  const std::string sizes = "agents.tq_mongo_metrics.sizes.dropped_ticks";

  Tick(3);  // the stalled subscribers hold their first tick
  EXPECT_EQ(Report(3, 1), (Points{{total, {0, 'c'}}}));
  Tick(3);
  EXPECT_EQ(Report(3, 2), (Points{{total, {2, 'c'}}, {slow, {1, 'g'}}, {sizes, {1, 'g'}}}));

  // "sizes" catches up once: its ticker's count stays, so only the total carries it.
  kit::WallTime t;
  ASSERT_EQ(stalled_[1].C().TryRecv(&t), kit::RecvStatus::kValue);
  Tick(3);
  EXPECT_EQ(Report(3, 3), (Points{{total, {3, 'c'}}, {slow, {2, 'g'}}}));

  // A stopped ticker still adds to the total.
  tickers_[0]->Stop();
  Tick(2);
  EXPECT_EQ(Report(2, 4), (Points{{total, {4, 'c'}}, {sizes, {2, 'g'}}}));

  // Once the last ticker is seen stopped, the reporter returns without a sample.
  tickers_[1]->Stop();
  EXPECT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(seconds(1));
  EXPECT_TRUE(returned_.WaitFor(kWait));
  telemetry::Sample s;
  EXPECT_EQ(samples_.TryRecv(&s), kit::RecvStatus::kEmpty);
}

// The reporter over no tickers on `clock`, until `samples` is closed.
kit::Task ReporterWithoutTickers(SampleChan& samples, kit::FakeClock& clock) {
  return kit::Go("GetMissedMultiticks", [&samples, &clock] {
    try {
      GetMissedMultiticks(samples, kHost, kAgent, {}, clock);
    } catch (const kit::Panic&) {
      // the closed channel ends it
    }
  });
}

TEST(MissedTicksNoTickersTest, ReportsZeroEverySecondAndNeverReturns) {
  kit::FakeClock clock;
  SampleChan samples(0);
  kit::Task task = ReporterWithoutTickers(samples, clock);
  for (uint32_t second = 1; second <= 3; ++second) {
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(seconds(1));
    telemetry::Sample s = Next(samples);
    EXPECT_EQ(s.Timestamp, ts::Ts(kStartTs + second));
    EXPECT_EQ(PointsOf(s), (Points{{"agents.tq_mongo_metrics.dropped_ticks", {0, 'c'}}}));
  }
  ASSERT_TRUE(clock.AwaitWaiters(1));
  samples.Close();
  clock.Advance(seconds(1));
  task.Join();
}

// A wall clock set back an hour while the reporter waits: the sample then is stamped with the
// new time, and the next comes a second later on the new time line, not an hour later.
TEST(MissedTicksClockTest, AWallClockSetBackKeepsTheSecondsComing) {
  kit::FakeClock clock;
  SampleChan samples(0);
  kit::Task task = ReporterWithoutTickers(samples, clock);
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(seconds(1));
  EXPECT_EQ(Next(samples).Timestamp, ts::Ts(kStartTs + 1));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.SetWall(kit::WallTime(seconds(kStartTs + 1 - 3600)));
  clock.Advance(seconds(1));
  EXPECT_EQ(Next(samples).Timestamp, ts::Ts(kStartTs + 2 - 3600));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(seconds(1));
  EXPECT_EQ(Next(samples).Timestamp, ts::Ts(kStartTs + 3 - 3600));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  samples.Close();
  clock.Advance(seconds(1));
  task.Join();
}

// The reporter as a coroutine task on an executor, timed by the real clock: its first sample
// at the next whole second (where the agent's ticker ticks), stamped with that second, and the
// end once its ticker is seen stopped.
TEST(MissedTicksOnAnExecutorTest, ReportsAtTheNextWholeSecondAndEndsWithItsTicker) {
  auto ticker = polytick::New(seconds(1), seconds(1));
  ASSERT_TRUE(ticker.ok());
  SampleChan samples(1);
  kit::Signal ended;
  std::exception_ptr error;
  kit::Executor executor({});
  // Started just past a whole second, so that the task surely runs first within that second
  // on a loaded machine.
  const kit::WallTime now = kit::RealClock().Now();
  std::this_thread::sleep_for(std::chrono::ceil<seconds>(now) + std::chrono::milliseconds(10) -
                              now);
  const kit::WallTime start = kit::RealClock().Now();
  executor.Spawn("GetMissedMultiticks", GetMissedMultiticksTask(samples, kHost, kAgent, {*ticker}),
                 [&](std::exception_ptr e) {
                   error = e;
                   ended.Close();
                 });
  const telemetry::Sample s = Next(samples);
  const kit::WallTime whole_second = std::chrono::floor<seconds>(start) + seconds(1);
  EXPECT_GE(kit::RealClock().Now(), whole_second);
  EXPECT_EQ(s.Host, kHost);
  EXPECT_EQ(s.Timestamp, ts::FromTime(whole_second));
  EXPECT_EQ(PointsOf(s).count("agents.tq_mongo_metrics.dropped_ticks"), 1u);
  (*ticker)->Stop();
  ASSERT_TRUE(ended.WaitFor(kWait));
  EXPECT_EQ(error, nullptr);
}

}  // namespace
}  // namespace tq::prof
