// The shutdown: the pipeline stops from its sources to its sinks with nothing in flight lost,
// every wait ends whatever the start-up had made, and a stage that hangs is named.
#include "agent/wiring/wiring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/wiring/tasks.h"
#include "foundation/log/capture.h"
#include "foundation/polytick/ticker.h"
#include "foundation/telemetry/sample.h"
#include "kit/clock.h"
#include "kit/task.h"
#include "query/digestqueue/digestqueue.h"
#include "transport/checkin/checkin.h"

namespace tq::wiring {
namespace {

using ::testing::ElementsAre;

std::shared_ptr<polytick::Ticker> FakeTicker(kit::Clock& clock) {
  auto t = polytick::New(std::chrono::seconds(1), std::chrono::seconds(1), clock);
  EXPECT_TRUE(t.ok());
  return *t;
}

// The order in which the fake stages saw their ends.
class Journal {
 public:
  void Add(std::string what) {
    std::lock_guard<std::mutex> l(mu_);
    entries_.push_back(std::move(what));
  }
  std::vector<std::string> Entries() const {
    std::lock_guard<std::mutex> l(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

class RecordingQueries : public digestqueue::ApiClient {
 public:
  api::Outcome BulkCreate(const std::vector<api::Query>& queries) override {
    std::lock_guard<std::mutex> l(mu_);
    for (const api::Query& q : queries) ids_.push_back(q.Id);
    return {};
  }
  std::vector<uint64_t> Ids() const {
    std::lock_guard<std::mutex> l(mu_);
    return ids_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<uint64_t> ids_;
};

telemetry::Sample NewSample(uint32_t second) {
  telemetry::Sample s = telemetry::NewSample(7, ts::Ts(second));
  s.Add("mongo.status.uptime", second, telemetry::kGauge);
  return s;
}

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override { checkin::ResetForTesting(); }
  void TearDown() override {
    // A shutdown still waiting for the start-up's connection step is let go.
    if (!wiring_.ch.connectedChannel->Closed()) wiring_.ch.connectedChannel->Close();
    for (kit::Task& t : tasks_) t.Join();
    checkin::ResetForTesting();
  }

  // Runs the shutdown on a task of its own; `finished_` closes when it returns.
  void StartShutdown() {
    tasks_.push_back(kit::Go("shutdown", [this] {
      result_ = wiring_.Shutdown(15, progress_);
      finished_.Close();
    }));
  }
  bool WaitForProgress(const std::string& step) {
    for (int i = 0; i < 500; ++i) {
      if (progress_.Text() == step) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void Go(std::string name, std::function<void()> fn) {
    tasks_.push_back(kit::Go(std::move(name), std::move(fn)));
  }

  kit::FakeClock clock_;
  Wiring wiring_{clock_};
  signals::Progress progress_;
  std::atomic<bool> result_{false};
  kit::Signal finished_;
  std::vector<kit::Task> tasks_;
};

// A stop before the start-up reached its connection step ends by itself: nobody will close
// connectedChannel, as the start-up sees the shutdown at its next step and goes no further.
TEST_F(ShutdownTest, BeforeAnythingWasMadeEveryWaitEndsAndNothingStartsAfterwards) {
  StartShutdown();
  ASSERT_TRUE(finished_.WaitFor(std::chrono::seconds(10))) << "waiting in " << progress_.Text();
  EXPECT_TRUE(result_);
  EXPECT_TRUE(wiring_.Stopping());
  bool ran = false;
  EXPECT_FALSE(wiring_.Step([&](Cells& c) {
    c.connecting = true;
    ran = true;
  }));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(wiring_.ch.connectStopChannel->Closed());
  EXPECT_TRUE(wiring_.ch.rawQuerySampleChannel->Closed());
  EXPECT_FALSE(wiring_.ch.connectedChannel->Closed());
  EXPECT_EQ(wiring_.ch.explainSwitch->Get(), ExplainSwitch::State::kOff);
  // No stage had started: the shutdown found every token in place (none was closed).
  for (const auto& token : {wiring_.ch.aggregatorExitToken, wiring_.ch.faultDetectorExitToken,
                            wiring_.ch.sampleStageExitToken}) {
    EXPECT_FALSE(token->Closed());
  }
}

// Once the start-up is in its connection step, the shutdown waits until it has left it; the
// start-up leaves it when the connection loop is told to stop.
TEST_F(ShutdownTest, DuringTheConnectionStepItWaitsUntilTheStartUpHasLeftIt) {
  ASSERT_TRUE(wiring_.Step([](Cells& c) { c.connecting = true; }));
  Go("start-up", [this] {
    wiring_.ch.connectStopChannel->Wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(finished_.Closed());
    wiring_.ch.connectedChannel->Close();
  });
  StartShutdown();
  ASSERT_TRUE(finished_.WaitFor(std::chrono::seconds(10))) << "waiting in " << progress_.Text();
  EXPECT_TRUE(result_);
  EXPECT_EQ(progress_.Text(), kStepConnected);
}

TEST_F(ShutdownTest, StopsThePipelineFromSourcesToSinksWithoutLosingWhatIsInFlight) {
  Journal journal;
  auto queries = std::make_shared<RecordingQueries>();
  std::shared_ptr<SampleChan> status, metrics;
  std::shared_ptr<polytick::Ticker> agent_ticker;
  std::shared_ptr<digestqueue::DigestQueue> digests;
  auto exit_request = std::make_shared<sniffer::BoolChan>(0);
  auto exit_completed = std::make_shared<sniffer::BoolChan>(0);
  ASSERT_TRUE(wiring_.Step([&](Cells& c) {
    c.statusSampleChannel = status = std::make_shared<SampleChan>(400);
    c.metricSampleChannel = metrics = std::make_shared<SampleChan>(400);
    c.agentTicker = agent_ticker = FakeTicker(clock_);
    c.databaseListTicker = FakeTicker(clock_);
    c.tableListTicker = FakeTicker(clock_);
    c.digestQueueSubscription = agent_ticker->Subscribe(std::string(kDigestQueueSubscription));
    polytick::Subscriber sub = *c.digestQueueSubscription;
    c.digestQueue = digests = digestqueue::DigestQueue::NewDigestQueue(
        2000, 100, 0, queries, sub.C(), [sub]() mutable { sub.Unsubscribe(); });
    c.snifferLink = sniffer::ctsChannels{exit_request, exit_completed};
    c.connecting = true;
  }));

  // A poller that has filled the status channel and waits for its next tick.
  polytick::Subscriber poller = agent_ticker->Subscribe("getStatus");
  for (uint32_t s = 1; s <= 50; ++s) status->Send(NewSample(s));
  Go("poller", [&] {
    while (poller.C().Recv()) {
    }
    journal.Add("poller ended");
    poller.Unsubscribe();
  });
  // The fault detector forwards every status sample.
  ASSERT_TRUE(TakeToken(*wiring_.ch.faultDetectorExitToken));
  Go("detector", [&] {
    while (auto s = status->Recv()) metrics->Send(std::move(*s));
    journal.Add("detector ended");
    wiring_.ch.faultDetectorExitToken->Close();
  });
  // The aggregator sender drains the metric channel and puts its token back.
  std::atomic<int> sent{0};
  ASSERT_TRUE(TakeToken(*wiring_.ch.aggregatorExitToken));
  Go("aggregator", [&] {
    while (metrics->Recv()) ++sent;
    journal.Add("aggregator ended");
    wiring_.ch.aggregatorExitToken->Send(1);
  });
  // The sniffer link ends when asked; the sample stage when its input closes.
  Go("link", [&] {
    while (exit_request->Recv()) {
    }
    journal.Add("link ended");
    exit_completed->Close();
  });
  ASSERT_TRUE(TakeToken(*wiring_.ch.sampleStageExitToken));
  Go("samples", [&] {
    while (wiring_.ch.rawQuerySampleChannel->Recv()) {
    }
    journal.Add("sample stage ended");
    wiring_.ch.sampleStageExitToken->Close();
  });
  EXPECT_EQ(digests->QueueQueryDigest({.Id = 42, .Digest = "find x"}), digestqueue::kQueued);

  StartShutdown();
  ASSERT_TRUE(WaitForProgress(std::string(kStepConnected)));
  wiring_.ch.connectedChannel->Close();
  tasks_.back().Join();
  tasks_.pop_back();

  EXPECT_TRUE(result_);
  EXPECT_EQ(sent.load(), 50);
  // The digest queue's last upload went out although its ticks had stopped.
  EXPECT_THAT(queries->Ids(), ElementsAre(42));
  std::vector<std::string> order = journal.Entries();
  // The link ends beside the other steps; the rest keep the pipeline's order.
  std::erase(order, "link ended");
  EXPECT_THAT(order, ElementsAre("poller ended", "detector ended", "aggregator ended",
                                 "sample stage ended"));
  EXPECT_THAT(journal.Entries(), ::testing::Contains("link ended"));
  EXPECT_TRUE(agent_ticker->Stopped());
}

TEST_F(ShutdownTest, AStageThatDoesNotEndIsNamedAndTheRestWaitsForIt) {
  auto metrics = std::make_shared<SampleChan>(4);
  ASSERT_TRUE(wiring_.Step([&](Cells& c) {
    c.metricSampleChannel = metrics;
    c.connecting = true;
  }));
  ASSERT_TRUE(TakeToken(*wiring_.ch.aggregatorExitToken));
  StartShutdown();
  ASSERT_TRUE(WaitForProgress(std::string(kStepAggregator)));
  EXPECT_TRUE(metrics->Closed());
  EXPECT_FALSE(wiring_.ch.rawQuerySampleChannel->Closed());  // later steps have not run

  wiring_.ch.aggregatorExitToken->Send(1);
  ASSERT_TRUE(WaitForProgress(std::string(kStepConnected)));
  EXPECT_TRUE(wiring_.ch.rawQuerySampleChannel->Closed());
  wiring_.ch.connectedChannel->Close();
}

// A service that does not answer the last digest upload holds the shutdown for
// kLastDigestUpload only; the digests it did not take are named.
TEST_F(ShutdownTest, TheLastDigestUploadHasItsOwnDeadline) {
  class HangingQueries : public digestqueue::ApiClient {
   public:
    api::Outcome BulkCreate(const std::vector<api::Query>&) override {
      called.Close();
      release.Wait();
      return {};
    }
    kit::Signal called;
    kit::Signal release;
  };
  auto queries = std::make_shared<HangingQueries>();
  // The queue's ticks come from a clock of their own that never moves.
  kit::FakeClock tick_clock;
  std::shared_ptr<polytick::Ticker> ticker = FakeTicker(tick_clock);
  ASSERT_TRUE(wiring_.Step([&](Cells& c) {
    c.agentTicker = ticker;
    c.digestQueueSubscription = ticker->Subscribe(std::string(kDigestQueueSubscription));
    polytick::Subscriber sub = *c.digestQueueSubscription;
    c.digestQueue = digestqueue::DigestQueue::NewDigestQueue(
        2000, 100, 0, queries, sub.C(), [sub]() mutable { sub.Unsubscribe(); });
    EXPECT_EQ(c.digestQueue->QueueQueryDigest({.Id = 0x2a, .Digest = "find x"}),
              digestqueue::kQueued);
    EXPECT_EQ(c.digestQueue->QueueQueryDigest({.Id = 0xfeed, .Digest = "find y"}),
              digestqueue::kQueued);
  }));
  log::ScopedCapture logs(log::kWarn);
  StartShutdown();
  ASSERT_TRUE(WaitForProgress(std::string(kStepDigests)));
  ASSERT_TRUE(queries->called.WaitFor(std::chrono::seconds(10)));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(kLastDigestUpload - std::chrono::milliseconds(1));
  EXPECT_FALSE(finished_.WaitFor(std::chrono::milliseconds(50)));
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(finished_.WaitFor(std::chrono::seconds(10))) << "waiting in " << progress_.Text();
  EXPECT_TRUE(result_);
  EXPECT_THAT(logs.LinesWithoutPid(),
              ElementsAre("[WARN] digestsSent: digests not sent to the API within 2s: "
                          "[000000000000002a 000000000000feed]"));
  queries->release.Close();
}

TEST_F(ShutdownTest, ASecondCallDoesNothing) {
  wiring_.ch.connectedChannel->Close();
  EXPECT_TRUE(wiring_.Shutdown(15, progress_));
  signals::Progress again;
  EXPECT_TRUE(wiring_.Shutdown(2, again));
  EXPECT_EQ(again.Text(), "<nil>");
}

TEST(SeverSnifferLinkTest, WithoutALinkItEndsAtOnce) {
  kit::Signal done;
  severSnifferLink(std::nullopt, done);
  EXPECT_TRUE(done.Closed());
}

TEST(ExitTokenTest, WaitEndsWhenTheStageNeverStartedOrHasEnded) {
  auto never = NewExitToken();
  WaitToken(*never);  // returns at once

  auto closed = NewExitToken();
  ASSERT_TRUE(TakeToken(*closed));
  EXPECT_FALSE(TakeToken(*closed));
  kit::Task stage = kit::Go("stage", [closed] { closed->Close(); });
  WaitToken(*closed);
  stage.Join();
}

TEST(ExplainSwitchTest, TheFirstValueStaysForEveryReader) {
  ExplainSwitch s;
  kit::Signal stop;
  EXPECT_EQ(s.Get(), ExplainSwitch::State::kUnknown);
  std::atomic<ExplainSwitch::State> seen{ExplainSwitch::State::kUnknown};
  kit::Task reader = kit::Go("reader", [&] { seen = s.Wait(stop); });
  EXPECT_TRUE(s.Set(true));
  reader.Join();
  EXPECT_EQ(seen.load(), ExplainSwitch::State::kOn);
  EXPECT_FALSE(s.Set(false));
  EXPECT_EQ(s.Wait(stop), ExplainSwitch::State::kOn);  // a later reader sees the same value
}

}  // namespace
}  // namespace tq::wiring
