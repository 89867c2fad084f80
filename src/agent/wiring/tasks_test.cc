// The task wrappers with logic of their own: the fault sender's high-alert period, the sample
// stage's hand-over and its exit token, the check-in and subscription patterns.
#include "agent/wiring/tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/capture.h"
#include "kit/clock.h"
#include "kit/panic.h"
#include "kit/task.h"
#include "runtime/features/features.h"
#include "transport/checkin/checkin.h"

namespace tq::wiring {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

kit::WallTime At(double second) {
  return kit::WallTime(std::chrono::duration_cast<kit::Duration>(
      std::chrono::duration<double>(1609459200 + second)));
}

// Drives FaultSender by hand: rendezvous channels, so each send returns once the sender took
// the value and the one before it was handled completely.
class FaultSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    checkin::ResetForTesting();
    state_ = checkin::StartWithTimeout(kFaultSenderName, kit::Duration::zero());
    task_ = kit::Go("sendFaults", [this] { FaultSender(ticks_, faults_, seconds(15), *state_); });
  }
  void TearDown() override {
    if (!ticks_.Closed()) ticks_.Close();
    task_.Join();
    checkin::ResetForTesting();
  }
  void Tick(double second) { ticks_.Send(At(second)); }
  // Sends the tick twice: the second send returns once the first tick was handled, and the
  // repeated time changes nothing.
  void TickAndSettle(double second) {
    Tick(second);
    Tick(second);
  }
  void Fault() { faults_.Send(api::Event{}); }
  size_t Ended() const {
    size_t n = 0;
    for (const std::string& line : capture_.Lines()) n += line.find(kFaultAlertEnded) != line.npos;
    return n;
  }

  log::ScopedCapture capture_;
  polytick::TickChan ticks_{0};
  EventChan faults_{0};
  std::shared_ptr<checkin::State> state_;
  kit::Task task_;
};

TEST_F(FaultSenderTest, OneFaultOpensAPeriodThatEndsOnceAfterTheFaultDuration) {
  Tick(10);
  Fault();  // arrives at 10.4; the period counts from the tick before it
  for (int s = 11; s <= 24; ++s) Tick(s);
  TickAndSettle(25);
  EXPECT_EQ(Ended(), 0u);  // 15 s after the tick of 10: still within
  TickAndSettle(26);
  EXPECT_EQ(Ended(), 1u);
  for (int s = 27; s <= 39; ++s) Tick(s);
  TickAndSettle(40);
  EXPECT_EQ(Ended(), 1u);
  EXPECT_EQ(state_->Get(), "OK");
}

TEST_F(FaultSenderTest, AFaultDuringThePeriodMovesItsStart) {
  Tick(10);
  Fault();
  for (int s = 11; s <= 20; ++s) Tick(s);
  Fault();  // the mark moves to 20
  for (int s = 21; s <= 34; ++s) Tick(s);
  TickAndSettle(35);
  EXPECT_EQ(Ended(), 0u);  // 15 s after the tick of 20: still within
  TickAndSettle(36);
  EXPECT_EQ(Ended(), 1u);
}

TEST_F(FaultSenderTest, WithoutFaultsNothingIsLoggedAndEveryTickIsOk) {
  for (int s = 0; s < 30; ++s) Tick(s);
  TickAndSettle(30);
  EXPECT_EQ(Ended(), 0u);
  EXPECT_EQ(state_->Get(), "OK");
}

TEST(SampleHandlerTest, PassesSamplesOnThenClosesItsOutputBeforeItsToken) {
  checkin::ResetForTesting();
  QuerySampleChan raw(8), explained(2);
  auto token = NewExitToken();
  ASSERT_TRUE(TakeToken(*token));
  ExplainSwitch sw;
  SampleHandlerArgs args{.explain_switch = &sw, .raw = &raw, .explained = &explained};
  log::ScopedCapture capture;
  for (uint64_t q = 1; q <= 4; ++q) raw.Send(api::QuerySample{.Query = q});
  raw.Close();
  // Nobody drains the output: the stage neither blocks nor loses the order of what it keeps.
  RunSampleHandler({}, args, *token);
  EXPECT_TRUE(explained.Closed());
  EXPECT_EQ(token->Recv(), std::nullopt);  // closed, not handed back
  std::vector<uint64_t> got;
  while (auto s = explained.Recv()) got.push_back(s->Query);
  EXPECT_EQ(got, (std::vector<uint64_t>{1, 2}));
  EXPECT_THAT(capture.Text(), HasSubstr("handleSamples: cannot queue sample"));
  checkin::ResetForTesting();
}

TEST(SampleHandlerTest, APluggedHandlerReplacesThePassThrough) {
  checkin::ResetForTesting();
  QuerySampleChan raw(4), explained(4);
  auto token = NewExitToken();
  ASSERT_TRUE(TakeToken(*token));
  raw.Send(api::QuerySample{.Query = 9});
  raw.Close();
  RunSampleHandler(
      [](const SampleHandlerArgs& a) {
        while (auto s = a.raw->Recv()) {
          s->Plan = "plan";
          a.explained->Send(std::move(*s));
        }
      },
      {.raw = &raw, .explained = &explained}, *token);
  auto s = explained.Recv();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Plan, "plan");
  checkin::ResetForTesting();
}

// A handler that hands over with blocking sends, as the explain stage does, to a reader that
// has ended: at the stop the wrapper returns, keeping what was queued and counting the rest.
TEST(SampleHandlerTest, AtTheStopSamplesInFlightAreDroppedAndCounted) {
  checkin::ResetForTesting();
  QuerySampleChan raw(8), explained(2);
  auto token = NewExitToken();
  ASSERT_TRUE(TakeToken(*token));
  for (uint64_t q = 1; q <= 6; ++q) raw.Send(api::QuerySample{.Query = q});
  raw.Close();
  kit::Signal stop;
  log::ScopedCapture capture;
  kit::Task stage = kit::Go("stage", [&] {
    RunSampleHandler(
        [](const SampleHandlerArgs& a) {
          while (auto s = a.raw->Recv()) a.explained->Send(std::move(*s));
        },
        {.raw = &raw, .explained = &explained, .stop = &stop}, *token);
  });
  while (explained.Len() < 2) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_FALSE(token->Closed());  // held by the full output until the stop
  stop.Close();
  stage.Join();
  EXPECT_TRUE(explained.Closed());
  EXPECT_EQ(token->Recv(), std::nullopt);
  std::vector<uint64_t> got;
  while (auto s = explained.Recv()) got.push_back(s->Query);
  EXPECT_EQ(got, (std::vector<uint64_t>{1, 2}));
  EXPECT_THAT(capture.Text(), HasSubstr("handleSamples: dropped 4 query samples in flight"));
  checkin::ResetForTesting();
}

// The explain stage itself behind the wrapper: with the switch off every sample passes on in
// order and the stage ends with its input.
TEST(SampleHandlerTest, TheExplainStageSwitchedOffPassesSamplesOn) {
  checkin::ResetForTesting();
  QuerySampleChan raw(8), explained(8);
  SampleChan metrics(4);
  EventChan events(4);
  auto token = NewExitToken();
  ASSERT_TRUE(TakeToken(*token));
  ExplainSwitch sw;
  sw.Set(false);
  for (uint64_t q = 1; q <= 3; ++q) {
    raw.Send(api::QuerySample{.Query = q, .Database = "shop", .Text = "{\"find\": \"c\"}"});
  }
  raw.Close();
  kit::Signal stop;
  RunSampleHandler(ExplainSamples(std::make_shared<explain::Explainer>(explain::Settings{})),
                   {.explain_switch = &sw,
                    .raw = &raw,
                    .explained = &explained,
                    .metrics = &metrics,
                    .events = &events,
                    .stop = &stop},
                   *token);
  std::vector<uint64_t> got;
  while (auto s = explained.Recv()) {
    got.push_back(s->Query);
    EXPECT_TRUE(s->Plan.empty());
  }
  EXPECT_EQ(got, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(token->Recv(), std::nullopt);
  checkin::ResetForTesting();
}

class TickerTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    checkin::ResetForTesting();
    features::ResetForTesting();
    auto t = polytick::New(seconds(1), seconds(1), clock_);
    ASSERT_TRUE(t.ok());
    ticker_ = *t;
  }
  void TearDown() override {
    ticker_->Stop();
    checkin::ResetForTesting();
    features::ResetForTesting();
  }
  kit::FakeClock clock_;
  std::shared_ptr<polytick::Ticker> ticker_;
};

TEST_F(TickerTaskTest, StateTaskSubscribesMirrorsAndExitsWhenTheTickerStops) {
  auto feature = features::Register("Query Samples", "Query Samples");
  QuerySampleChan samples(4);
  auto token = NewExitToken();
  ASSERT_TRUE(TakeToken(*token));
  kit::Task sender = kit::Go("sender", [&] {
    RunSampleSender(*ticker_, samples, samples::Settings{}, feature, token.get());
  });
  while (!ticker_->IsSubscribed(kSampleSenderName)) std::this_thread::sleep_for(milliseconds(1));
  ticker_->Stop();
  sender.Join();
  EXPECT_FALSE(ticker_->IsSubscribed(kSampleSenderName));
  EXPECT_TRUE(ticker_->FinishCh().Closed());
  EXPECT_EQ(token->Recv(), std::nullopt);
  // "Started" then "ExitedOK" through the mirror: the feature reads Cancelled.
  const std::vector<api::AgentFeature> all = features::Snapshot();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].State, "Cancelled");
}

TEST_F(TickerTaskTest, APanickingStateTaskRecordsErrorThenExited) {
  std::shared_ptr<checkin::State> seen;
  EXPECT_THROW(RunStateTask(
                   *ticker_, "getProcesslist",
                   [](polytick::TickChan&, checkin::State&) { throw kit::Panic("boom"); },
                   [&](const std::shared_ptr<checkin::State>& s) { seen = s; }),
               kit::Panic);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Get(), "Exited");
  // Run again, as the runner does: it subscribes under the same name and starts afresh.
  kit::Task again = kit::Go("again", [&] {
    RunStateTask(*ticker_, "getProcesslist", [](polytick::TickChan& t, checkin::State& s) {
      s.Ok();
      while (t.Recv()) {
      }
    });
  });
  while (!ticker_->IsSubscribed("getProcesslist")) std::this_thread::sleep_for(milliseconds(1));
  ticker_->Stop();
  again.Join();
  EXPECT_TRUE(ticker_->FinishCh().Closed());
}

// The query-tag processor checks in through a state of its own: a panic (here its self-metrics
// meet a closed channel) shows as an end with an error, not as a clean exit.
TEST_F(TickerTaskTest, AQueryTagProcessorEndedByAPanicChecksInAsExited) {
  aggregate::QueryTagChan tags(4);
  SampleChan metrics(1);
  metrics.Close();
  ASSERT_TRUE(tags.TrySend({1, "db", "shop"}));
  std::atomic<bool> ended{false};
  kit::Task task = kit::Go("tags", [&] {
    EXPECT_THROW(RunQueryTagProcessor(*ticker_, tags, nullptr, "tq-mongo-metrics", &metrics),
                 kit::Panic);
    ended = true;
  });
  while (!ticker_->IsSubscribed(std::string(kQueryTagsName))) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  while (!ended) {
    clock_.Advance(seconds(1));
    std::this_thread::sleep_for(milliseconds(1));
  }
  task.Join();
  // "Exited" stays "Exited" only after an "Error" (after "Started" it would read "ExitedOK").
  EXPECT_EQ(checkin::Update(kQueryTagsName, "Exited", ""), "Exited");
}

}  // namespace
}  // namespace tq::wiring
