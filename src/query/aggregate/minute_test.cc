// SampleMetrics with its own minute timer, on a fake clock: flushes on the subscription given,
// prunes once a minute of that clock, and leaves neither timer nor subscription behind.
#include "query/aggregate/minute.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/capture.h"
#include "kit/panic.h"
#include "kit/signal.h"
#include "kit/task.h"
#include "query/queryevent/queryevent.h"

namespace tq::aggregate {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;

constexpr char kName[] = "GetSlowlogQueryMetrics_m";

class MinuteTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.clock = &clock_;
    settings_.disable_tagging = &tagging_off_;
    settings_.misfires = &misfires_;
    settings_.disable_db_metrics = true;
    auto ticker = polytick::New(seconds(1), milliseconds(-1), clock_);
    ASSERT_TRUE(ticker.ok());
    ticker_ = *ticker;
  }
  void TearDown() override {
    ticker_->Stop();
    if (task_.Joinable()) task_.Join();
  }

  void Start() {
    task_ = kit::Go("aggregation", [this] {
      try {
        SampleMetricsWithMinuteTimer(events_, out_, ticker_->Subscribe(kName), seconds(60), clock_,
                                     nullptr, nullptr, nullptr, settings_);
      } catch (const kit::Panic& p) {
        panic_ = p.what();
      }
      done_.Close();
    });
  }
  void Send(uint64_t query) {
    auto e = std::make_shared<queryevent::QueryEvent>();
    e->Qid = query;
    e->Qduration = milliseconds(1);
    events_.Send(std::move(e));
  }
  // The prune lines logged so far.
  static std::vector<std::string> Prunes(const log::ScopedCapture& capture) {
    std::vector<std::string> out;
    for (const std::string& line : capture.LinesWithoutPid()) {
      if (line.find("minute ticker") != std::string::npos) out.push_back(line);
    }
    return out;
  }
  static bool Eventually(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(2));
    }
    return pred();
  }

  kit::FakeClock clock_;
  bool tagging_off_ = false;
  Misfires misfires_;
  Settings settings_;
  std::shared_ptr<polytick::Ticker> ticker_;
  EventChan events_{10};
  SampleChan out_{100};
  kit::Signal done_;
  std::string panic_;
  kit::Task task_;
};

TEST_F(MinuteTimerTest, FlushesOnTheSubscriptionPrunesEachMinuteAndEndsWithTheTicks) {
  log::ScopedCapture capture(log::kDebug);
  Start();
  ASSERT_TRUE(clock_.AwaitWaiters(2));  // the ticker and the timer
  EXPECT_TRUE(ticker_->IsSubscribed(kName));
  Send(1);
  // Events are taken before the flush only if they were there first: wait until it is taken.
  ASSERT_TRUE(Eventually([&] { return events_.Len() == 0; }));
  clock_.Advance(seconds(1));
  telemetry::Sample s;
  ASSERT_EQ(out_.RecvFor(seconds(10), &s), kit::RecvStatus::kValue);
  EXPECT_NE(s.Get("host.queries.q.0000000000000001.tput"), nullptr);

  // The timer keeps to the minutes of its clock, whatever the flushes do: each prune tick
  // carries the time the timer woke at.
  clock_.Advance(seconds(59));
  ASSERT_TRUE(Eventually([&] { return Prunes(capture).size() == 1; }));
  clock_.Advance(seconds(60));
  ASSERT_TRUE(Eventually([&] { return Prunes(capture).size() == 2; }));
  EXPECT_THAT(Prunes(capture), ElementsAre("[DEBUG] minute ticker 2021-01-01 00:01:00 +0000 UTC",
                                           "[DEBUG] minute ticker 2021-01-01 00:02:00 +0000 UTC"));

  // The flush ticks close: the call returns with its timer ended and its subscription gone.
  ticker_->Stop();
  ASSERT_TRUE(done_.WaitFor(seconds(10)));
  task_.Join();
  EXPECT_EQ(clock_.Waiters(), 0u);
  EXPECT_FALSE(ticker_->IsSubscribed(kName));
  EXPECT_TRUE(ticker_->FinishCh().WaitFor(seconds(10)));
}

TEST_F(MinuteTimerTest, APanicOfTheAggregationEndsTimerAndSubscriptionToo) {
  out_.Close();  // the flush's send panics
  Start();
  ASSERT_TRUE(clock_.AwaitWaiters(2));
  Send(1);
  ASSERT_TRUE(Eventually([&] { return events_.Len() == 0; }));
  clock_.Advance(seconds(1));
  ASSERT_TRUE(done_.WaitFor(seconds(10)));
  task_.Join();
  EXPECT_EQ(panic_, "send on closed channel");
  EXPECT_FALSE(ticker_->IsSubscribed(kName));
  // The ticker runs on; the timer is gone.
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_EQ(clock_.Waiters(), 1u);
}

}  // namespace
}  // namespace tq::aggregate
