#include "foundation/polytick/ticker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/coro.h"
#include "kit/executor.h"
#include "kit/signal.h"
#include "kit/task.h"

namespace tq::polytick {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

const kit::WallTime kStart(seconds(1609459200));  // 2021-01-01T00:00:00Z, the fake clock's start
constexpr auto kRealTimeout = seconds(10);        // only bounds a wait for another task

int64_t UnixNanos(kit::WallTime t) { return t.time_since_epoch().count(); }

// Drives a ticker on a fake clock one tick at a time. A "probe" subscriber reads every tick, so
// the test knows when a tick was handed out; a call on the ticker then waits until the hand-out
// to every other subscriber is complete (it runs under the same lock).
class FakeTicker {
 public:
  FakeTicker(kit::Duration period, kit::Duration offset, kit::WallTime start = kStart)
      : clock_(start) {
    auto t = New(period, offset, clock_);
    EXPECT_TRUE(t.ok());
    ticker_ = *t;
    probe_.emplace(ticker_->Subscribe("probe"));
    probe_->C();
  }

  // Moves the clock to the clock task's next wake-up and returns the tick handed out there.
  kit::WallTime NextTick() {
    EXPECT_TRUE(clock_.AwaitWaiters(1));
    EXPECT_TRUE(clock_.AdvanceToNextDeadline());
    return AwaitTick();
  }

  // Moves the clock by `d` (one wake-up of the clock task at most) and returns the tick.
  kit::WallTime AdvanceAndTick(kit::Duration d) {
    EXPECT_TRUE(clock_.AwaitWaiters(1));
    clock_.Advance(d);
    return AwaitTick();
  }

  kit::FakeClock& clock() { return clock_; }
  Ticker& ticker() { return *ticker_; }
  std::shared_ptr<Ticker>& ticker_ptr() { return ticker_; }
  Subscriber& probe() { return *probe_; }

 private:
  kit::WallTime AwaitTick() {
    kit::WallTime t;
    EXPECT_EQ(probe_->C().RecvFor(kRealTimeout, &t), kit::RecvStatus::kValue);
    ticker_->Stopped();  // the tick has reached every subscriber
    return t;
  }

  kit::FakeClock clock_;
  std::shared_ptr<Ticker> ticker_;
  std::optional<Subscriber> probe_;
};

// What a subscriber finds in its channel without waiting.
std::optional<kit::WallTime> Take(Subscriber& s) {
  kit::WallTime t;
  if (s.C().TryRecv(&t) == kit::RecvStatus::kValue) return t;
  return std::nullopt;
}

// Whether the channel is closed and drained (without taking anything out of it).
bool ChannelClosed(Subscriber& s) { return s.C().Closed() && s.C().Len() == 0; }

TEST(TickerNewTest, RefusesPeriodsThatAreNotPositive) {
  auto zero = New(kit::Duration::zero(), seconds(1));
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().text(), "ticker period must be positive, got 0s");
  auto negative = New(-seconds(2), seconds(1));
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().text(), "ticker period must be positive, got -2s");
}

// The first tick comes at the first aligned moment, the next ones every period after it.
TEST(TickerAlignmentTest, FirstTickOnTheAlignedMomentThenEveryPeriod) {
  struct Case {
    kit::Duration period, offset, after_start;  // start = kStart + after_start
    kit::WallTime first;
  } cases[] = {
      // On whole seconds.
      {seconds(1), seconds(1), kit::Duration::zero(), kStart + seconds(1)},
      {seconds(1), seconds(1), milliseconds(300), kStart + seconds(1)},
      {seconds(1), kit::Duration::zero(), milliseconds(300), kStart + seconds(1)},
      // kStart is 36 s past a multiple of 47 s: one second after the next multiple.
      {seconds(47), seconds(1), kit::Duration::zero(), kStart + seconds(12)},
      // Before the offset within the period: wait up to it.
      {seconds(47), seconds(40), kit::Duration::zero(), kStart + seconds(4)},
      // An offset beyond the period is waited for in full from the start of the period.
      {seconds(1), seconds(3), milliseconds(250), kStart + seconds(3)},
      // A negative offset: one period after the start, no alignment.
      {seconds(1), -seconds(1), milliseconds(300), kStart + milliseconds(1300)},
      {seconds(53), -seconds(1), kit::Duration::zero(), kStart + seconds(53)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "period " << c.period.count() << " offset "
                                      << c.offset.count() << " after " << c.after_start.count());
    FakeTicker f(c.period, c.offset, kStart + c.after_start);
    const kit::WallTime first = f.NextTick();
    EXPECT_EQ(UnixNanos(first), UnixNanos(c.first));
    EXPECT_EQ(UnixNanos(f.NextTick()), UnixNanos(c.first + c.period));
    EXPECT_EQ(UnixNanos(f.NextTick()), UnixNanos(c.first + 2 * c.period));
  }
}

TEST(TickerAlignmentTest, TicksOfA47SecondTickerFallOneSecondAfterMultiplesOf47) {
  FakeTicker f(seconds(47), seconds(1));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(UnixNanos(f.NextTick()) % 47'000'000'000, 1'000'000'000);
  }
}

TEST(TickerAlignmentTest, LateWakeUpDeliversOneTickAndStaysOnTheGrid) {
  FakeTicker f(seconds(1), seconds(1));
  Subscriber s = f.ticker().Subscribe("slow");
  s.C();
  f.NextTick();  // 00:00:01
  ASSERT_TRUE(Take(s));
  // The clock task wakes up 3.5 s late: one tick, not four.
  EXPECT_EQ(UnixNanos(f.AdvanceAndTick(milliseconds(3500))),
            UnixNanos(kStart + milliseconds(4500)));
  EXPECT_TRUE(Take(s));
  EXPECT_EQ(f.ticker().Dropped(), 0);
  // The next tick is on the next whole second.
  EXPECT_EQ(UnixNanos(f.NextTick()), UnixNanos(kStart + seconds(5)));
}

TEST(TickerDeliveryTest, SubscriberThatNeverCallsCGetsNoTicksAndNoDrops) {
  FakeTicker f(seconds(1), seconds(1));
  Subscriber idle = f.ticker().Subscribe("idle");
  for (int i = 0; i < 3; ++i) f.NextTick();
  EXPECT_EQ(idle.C().Len(), 0u);
  EXPECT_THAT(f.ticker().DroppedDetails(),
              UnorderedElementsAre(Pair("idle", 0), Pair("probe", 0), Pair("ticker", 0)));
}

TEST(TickerDeliveryTest, SlowConsumerFindsTheNewestTickAndStaleOnesCountAsDropped) {
  FakeTicker f(seconds(1), seconds(1));
  Subscriber slow = f.ticker().Subscribe("slow");
  slow.C();
  kit::WallTime last;
  for (int i = 0; i < 4; ++i) last = f.NextTick();
  EXPECT_EQ(slow.C().Len(), 1u);
  EXPECT_EQ(Take(slow), last);
  EXPECT_THAT(f.ticker().DroppedDetails(),
              UnorderedElementsAre(Pair("probe", 0), Pair("slow", 3), Pair("ticker", 3)));

  // The total keeps the drops of subscribers that have left, the names do not.
  slow.Unsubscribe();
  Subscriber other = f.ticker().Subscribe("other");
  other.C();
  f.NextTick();
  f.NextTick();
  EXPECT_EQ(f.ticker().Dropped(), 4);
  EXPECT_THAT(f.ticker().DroppedDetails(),
              UnorderedElementsAre(Pair("other", 1), Pair("probe", 0), Pair("ticker", 4)));
}

// A task on an executor whose work outlasts the period loses the ticks that came meanwhile, one
// left waiting, as a task on a thread of its own does.
TEST(TickerDeliveryTest, TaskOnAnExecutorThatOutlastsItsPeriodLosesTicksCountedAsDropped) {
  FakeTicker f(seconds(1), seconds(1));
  kit::Executor executor({});
  Subscriber sub = f.ticker().Subscribe("slow");
  kit::Signal busy;
  kit::Signal release;
  kit::Signal ended;
  std::vector<kit::WallTime> got;
  auto task = [](TickChan& ticks, kit::Signal& busy, kit::Signal& release,
                 std::vector<kit::WallTime>& got) -> kit::Coro<> {
    while (std::optional<kit::WallTime> t = co_await kit::Recv(ticks)) {
      got.push_back(*t);
      busy.Close();
      release.Wait();  // the work of this tick takes long
    }
  };
  executor.Spawn("slow", task(sub.C(), busy, release, got),
                 [&](std::exception_ptr) { ended.Close(); });
  const kit::WallTime first = f.NextTick();
  ASSERT_TRUE(busy.WaitFor(kRealTimeout));
  kit::WallTime last;
  for (int i = 0; i < 4; ++i) last = f.NextTick();
  EXPECT_EQ(f.ticker().DroppedDetails()["slow"], 3);
  release.Close();
  f.ticker().Stop();
  ASSERT_TRUE(ended.WaitFor(kRealTimeout));
  EXPECT_THAT(got, ElementsAre(first, last));
  sub.Unsubscribe();
}

// Threads of this process by their name.
int ThreadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// With an executor the clock task holds no thread: the executor's one thread fires the clock's
// deadline and runs the subscriber it woke, and the ticks keep the period (the i-th tick comes no
// earlier than i periods after the start; a late one may come close to the next). Stopping the
// ticker closes the channel and ends the clock task.
TEST(TickerDeliveryTest, ClockTaskOnAnExecutorHandsOutTicksOnTheExecutorsThread) {
  kit::Executor executor({.processors = 1});
  const kit::Instant start = kit::RealClock().Monotonic();
  kit::Result<std::shared_ptr<Ticker>> made =
      New(milliseconds(20), milliseconds(-1), kit::RealClock(), &executor);
  ASSERT_TRUE(made.ok());
  std::shared_ptr<Ticker> ticker = *made;
  Subscriber sub = ticker->Subscribe("sub");
  kit::Signal three;
  kit::Signal ended;
  std::vector<kit::Instant> got;
  auto task = [](TickChan& ticks, kit::Signal& three,
                 std::vector<kit::Instant>& got) -> kit::Coro<> {
    while (std::optional<kit::WallTime> t = co_await kit::Recv(ticks)) {
      got.push_back(kit::RealClock().Monotonic());
      if (got.size() == 3) three.Close();
    }
  };
  executor.Spawn("sub", task(sub.C(), three, got), [&](std::exception_ptr) { ended.Close(); });
  ASSERT_TRUE(three.WaitFor(kRealTimeout));
  EXPECT_EQ(ThreadsNamed("polytick"), 0);
  ticker->Stop();
  ASSERT_TRUE(ended.WaitFor(kRealTimeout));
  ASSERT_GE(got.size(), 3u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_GE(got[i] - start, milliseconds(20) * static_cast<int64_t>(i + 1)) << i;
  }
  EXPECT_EQ(executor.stats().threads, 1);
  sub.Unsubscribe();
  ticker.reset();  // waits for the clock task, which has ended
}

TEST(TickerDeliveryTest, SubscriberNamedTickerIsShownWithTheTotal) {
  FakeTicker f(seconds(1), seconds(1));
  Subscriber t = f.ticker().Subscribe("ticker");
  Subscriber x = f.ticker().Subscribe("x");
  t.C();
  x.C();
  for (int i = 0; i < 3; ++i) f.NextTick();
  EXPECT_THAT(f.ticker().DroppedDetails(),
              UnorderedElementsAre(Pair("probe", 0), Pair("ticker", 4), Pair("x", 2)));
}

// Runs `ticks` ticks; the subscriber reads after each one. Returns the numbers (from 1) of the
// ticks it received.
std::vector<int> Deliveries(FakeTicker& f, Subscriber& s, int ticks) {
  std::vector<int> got;
  for (int i = 1; i <= ticks; ++i) {
    f.NextTick();
    if (Take(s)) got.push_back(i);
  }
  return got;
}

TEST(TickerSetPeriodTest, NextDeliveryAndCadence) {
  struct Case {
    int64_t period, offset;
    bool tick_waiting;  // a tick is waiting in the channel when SetPeriod is called
    std::vector<int> want;
  } cases[] = {
      {5, 0, false, {5, 10, 15}},
      {5, 4, false, {1, 6, 11}},
      {5, 7, false, {1, 6, 11}},   // offset not below the period: the next tick
      {5, -1, false, {1, 6, 11}},  // a negative offset: the next tick
      {5, 2, false, {3, 8, 13}},
      {1, 0, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      // A new period takes the waiting tick back and brings the next delivery one tick closer.
      {5, 0, true, {4, 9, 14}},
      {5, 4, true, {1, 6, 11}},
      // The same period again is no change: the waiting tick stays.
      {1, 0, true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      // Period 0 pauses.
      {0, 0, false, {}},
      {-3, 0, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "SetPeriod(" << c.period << ", " << c.offset << ") waiting " << c.tick_waiting);
    FakeTicker f(seconds(1), seconds(1));
    Subscriber s = f.ticker().Subscribe("s");
    s.C();
    f.NextTick();
    if (!c.tick_waiting) {
      ASSERT_TRUE(Take(s));
    }
    s.SetPeriod(c.period, c.offset);
    const bool taken_back = c.tick_waiting && c.period != 1;
    EXPECT_EQ(s.C().Len(), c.tick_waiting && !taken_back ? 1u : 0u);
    if (c.tick_waiting && !taken_back) {
      ASSERT_TRUE(Take(s));
    }
    EXPECT_THAT(Deliveries(f, s, 15), ElementsAreArray(c.want));
    EXPECT_EQ(f.ticker().Dropped(), 0);  // a tick taken back is not a drop
  }
}

TEST(TickerSetPeriodTest, PausedSubscriberResumesWithANewPeriod) {
  FakeTicker f(seconds(1), seconds(1));
  Subscriber s = f.ticker().Subscribe("s");
  s.C();
  s.SetPeriod(0, 0);
  EXPECT_THAT(Deliveries(f, s, 40), ElementsAre());
  s.SetPeriod(3, 2);  // the next tick, then every third
  EXPECT_THAT(Deliveries(f, s, 7), ElementsAre(1, 4, 7));
}

// The host-variable sender's re-arm: SetPeriod(r + 300, r + 295) delivers after four skipped
// ticks, then every r + 300 ticks.
TEST(TickerSetPeriodTest, RearmDeliversOnTheFifthTick) {
  FakeTicker f(seconds(1), seconds(1));
  Subscriber s = f.ticker().Subscribe("SendVarsToAPI");
  s.C();
  s.SetPeriod(0, 0);
  s.SetPeriod(310, 305);
  EXPECT_THAT(Deliveries(f, s, 10), ElementsAre(5));
}

// Runs one tick per character of `pattern`: 'r' reads the channel after the tick, '-' leaves
// it. Returns the number (from 1) of the tick at which the channel was found closed, or 0.
int NukedAt(FakeTicker& f, Subscriber& s, const std::string& pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    f.NextTick();
    if (ChannelClosed(s)) return static_cast<int>(i + 1);
    if (pattern[i] == 'r') {
      EXPECT_TRUE(Take(s));
    }
  }
  return 0;
}

TEST(TickerDroppedRateTest, ClosesTheChannelWhenTooFewDeliveriesSucceed) {
  // percent 10: closed at a loss once fewer than 90% of the last 32 events were successes
  // (28 of 32 or fewer). Events: ticks 1-29 find the channel empty (29 successes); the losses
  // at ticks 30, 33, 35 and 37 are one event each; the second loss in a row at tick 31 records
  // nothing. At tick 37 the last 32 events hold 4 losses.
  const std::string pattern = std::string(28, 'r') + "--r-r-r--";
  FakeTicker f(seconds(1), seconds(1));
  Subscriber s = f.ticker().Subscribe("s");
  s.C();
  s.NukeOnDroppedRate(10);
  EXPECT_EQ(NukedAt(f, s, pattern), 37);
  EXPECT_TRUE(s.NukedByDroppedRate());
  EXPECT_TRUE(f.ticker().IsSubscribed("s"));
  EXPECT_EQ(f.ticker().DroppedDetails()["s"], 5);  // ticks 30, 31, 33, 35 and 37
  f.NextTick();
  EXPECT_EQ(f.ticker().DroppedDetails()["s"], 5);  // a closed channel loses nothing more
}

TEST(TickerDroppedRateTest, CheckOffOrNotReached) {
  const std::string losing = std::string(28, 'r') + "--r-r-r--";
  std::string alternating;
  for (int i = 0; i < 40; ++i) alternating += "r-";
  struct Case {
    int64_t percent;
    std::string pattern;
  } cases[] = {
      {0, losing},
      {100, losing},
      {-5, losing},
      // Three losses in the last 32 events keep 29 successes (90%).
      {10, std::string(28, 'r') + "--r-r-r"},
      // A run of losses is one event, so at most every second event is a loss: at 50 the
      // share of successes never falls below half.
      {50, alternating},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "percent " << c.percent);
    FakeTicker f(seconds(1), seconds(1));
    Subscriber s = f.ticker().Subscribe("s");
    s.C();
    s.NukeOnDroppedRate(c.percent);
    EXPECT_EQ(NukedAt(f, s, c.pattern), 0);
    EXPECT_FALSE(s.NukedByDroppedRate());
  }
}

TEST(TickerDroppedRateTest, SwitchingTheCheckOnAgainStartsAFreshHistory) {
  for (bool renew : {false, true}) {
    SCOPED_TRACE(renew ? "renewed" : "kept");
    FakeTicker f(seconds(1), seconds(1));
    Subscriber s = f.ticker().Subscribe("s");
    s.C();
    s.NukeOnDroppedRate(10);
    EXPECT_EQ(NukedAt(f, s, std::string(28, 'r') + "--r-r-r"), 0);  // three losses recorded
    if (renew) s.NukeOnDroppedRate(10);
    // A fourth loss closes the channel, unless the history was started afresh.
    EXPECT_EQ(NukedAt(f, s, "--"), renew ? 0 : 2);
  }
}

TEST(TickerSubscribeTest, ResubscribingANameReplacesTheOldSubscriber) {
  FakeTicker f(seconds(1), seconds(1));
  Subscriber old_sub = f.ticker().Subscribe("task");
  old_sub.C();
  f.NextTick();
  f.NextTick();  // one dropped
  Subscriber new_sub = f.ticker().Subscribe("task");
  EXPECT_TRUE(Take(old_sub));  // the waiting tick is still readable
  EXPECT_TRUE(ChannelClosed(old_sub));
  EXPECT_EQ(f.ticker().DroppedDetails()["task"], 1);
  EXPECT_EQ(new_sub.Name(), "task");

  // The old subscriber's Unsubscribe no longer touches the name.
  old_sub.Unsubscribe();
  EXPECT_TRUE(f.ticker().IsSubscribed("task"));
  new_sub.C();
  f.NextTick();
  EXPECT_TRUE(Take(new_sub));
  new_sub.Unsubscribe();
  EXPECT_FALSE(f.ticker().IsSubscribed("task"));
  EXPECT_TRUE(ChannelClosed(new_sub));
}

// A subscriber is subscribed from Subscribe on, but ticks reach it only once it has taken its
// channel: IsStarted tells the two apart, for the name's current subscriber.
TEST(TickerSubscribeTest, StartedOnlyOnceTheChannelIsTaken) {
  FakeTicker f(seconds(1), seconds(1));
  EXPECT_TRUE(f.ticker().IsStarted("probe"));
  EXPECT_FALSE(f.ticker().IsStarted("task"));
  Subscriber s = f.ticker().Subscribe("task");
  EXPECT_TRUE(f.ticker().IsSubscribed("task"));
  EXPECT_FALSE(f.ticker().IsStarted("task"));
  f.NextTick();  // missed
  TickChan& ticks = s.C();
  EXPECT_TRUE(f.ticker().IsStarted("task"));
  EXPECT_EQ(ticks.Len(), 0u);
  const kit::WallTime t = f.NextTick();
  EXPECT_EQ(Take(s), t);

  // A new subscription under the name starts anew; gone, it is neither.
  Subscriber again = f.ticker().Subscribe("task");
  EXPECT_FALSE(f.ticker().IsStarted("task"));
  again.C();
  EXPECT_TRUE(f.ticker().IsStarted("task"));
  again.Unsubscribe();
  EXPECT_FALSE(f.ticker().IsSubscribed("task"));
  EXPECT_FALSE(f.ticker().IsStarted("task"));
}

TEST(TickerSubscribeTest, NukeClosesTheChannelButKeepsTheName) {
  FakeTicker f(seconds(1), seconds(1));
  Subscriber s = f.ticker().Subscribe("s");
  s.C();
  s.Nuke();
  s.Nuke();
  EXPECT_TRUE(ChannelClosed(s));
  EXPECT_TRUE(f.ticker().IsSubscribed("s"));
  EXPECT_FALSE(s.NukedByDroppedRate());
  f.NextTick();
  EXPECT_EQ(f.ticker().DroppedDetails()["s"], 0);
}

TEST(TickerSubscribeTest, ManySubscribersEachOnItsOwnCadence) {
  FakeTicker f(seconds(1), seconds(1));
  struct Sub {
    Subscriber s;
    int64_t period, offset;
    std::vector<int> got;
  };
  std::vector<Sub> subs;
  for (int i = 0; i < 60; ++i) {
    const int64_t period = 1 + i % 7;
    const int64_t offset = (i / 7) % 9 - 1;  // -1 .. 7, also beyond the period
    subs.push_back(Sub{f.ticker().Subscribe("sub" + std::to_string(i)), period, offset, {}});
    subs.back().s.C();
    subs.back().s.SetPeriod(period, offset);
  }
  for (int tick = 1; tick <= 30; ++tick) {
    f.NextTick();
    for (Sub& x : subs) {
      if (Take(x.s)) x.got.push_back(tick);
    }
  }
  for (const Sub& x : subs) {
    const int64_t first = (x.offset >= 0 && x.offset < x.period) ? x.period - x.offset : 1;
    std::vector<int> want;
    for (int64_t t = first; t <= 30; t += x.period) want.push_back(static_cast<int>(t));
    EXPECT_EQ(x.got, want) << x.s.Name() << " period " << x.period << " offset " << x.offset;
  }
  EXPECT_EQ(f.ticker().Dropped(), 0);
}

TEST(TickerLifecycleTest, StopWithoutSubscribersClosesStopAndFinishAtOnce) {
  kit::FakeClock clock;
  auto t = *New(seconds(1), seconds(1), clock);
  EXPECT_FALSE(t->Stopped());
  t->Stop();
  EXPECT_TRUE(t->Stopped());
  EXPECT_TRUE(t->StopCh().Closed());
  EXPECT_TRUE(t->FinishCh().Closed());
  t->Stop();  // a second call does nothing
  // A subscriber that comes after the stop gets a closed channel.
  Subscriber late = t->Subscribe("late");
  EXPECT_EQ(late.C().Recv(), std::nullopt);
  EXPECT_TRUE(t->IsSubscribed("late"));
}

TEST(TickerLifecycleTest, StopClosesEveryChannelAndFinishWaitsForTheLastUnsubscribe) {
  FakeTicker f(seconds(1), seconds(1));
  Subscriber a = f.ticker().Subscribe("a");
  Subscriber dry = f.ticker().DrySubscribe("dry");
  a.C();
  EXPECT_EQ(dry.C().Recv(), std::nullopt);  // closed from the start
  f.NextTick();

  // Consumers in the usual shape: loop until the channel closes, then unsubscribe.
  std::atomic<int> a_ticks{0};
  kit::Task consumer = kit::Go("consumer-a", [&] {
    while (a.C().Recv()) ++a_ticks;
    a.Unsubscribe();
  });
  kit::Task prober = kit::Go("consumer-probe", [&] {
    while (f.probe().C().Recv()) {
    }
    f.probe().Unsubscribe();
  });
  f.ticker().Stop();
  EXPECT_TRUE(f.ticker().StopCh().Closed());
  consumer.Join();
  prober.Join();
  EXPECT_EQ(a_ticks.load(), 1);
  EXPECT_FALSE(f.ticker().FinishCh().Closed());  // "dry" is still subscribed
  dry.Unsubscribe();
  EXPECT_TRUE(f.ticker().FinishCh().Closed());
  EXPECT_FALSE(f.ticker().IsSubscribed("a"));
}

TEST(TickerLifecycleTest, StopDuringTheAlignmentWaitDeliversNothing) {
  kit::FakeClock clock;
  auto t = *New(seconds(47), seconds(1), clock);
  Subscriber s = t->Subscribe("s");
  s.C();
  ASSERT_TRUE(clock.AwaitWaiters(1));  // the clock task waits for the aligned moment
  clock.Advance(seconds(5));           // still 7 s before it
  t->Stop();
  EXPECT_EQ(s.C().Recv(), std::nullopt);  // closed by the clock task, with no tick
  clock.Advance(seconds(100));
  EXPECT_EQ(s.C().Recv(), std::nullopt);
  t.reset();  // joins the clock task: it has ended
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(TickerLifecycleTest, DestroyingTheTickerStopsIt) {
  kit::FakeClock clock;
  auto t = *New(seconds(1), seconds(1), clock);
  Subscriber s = t->Subscribe("s");
  s.C();
  t.reset();
  EXPECT_EQ(s.C().Recv(), std::nullopt);
  s.Unsubscribe();  // the handle stays usable
}

TEST(TickerContextTest, EndOfTheContextStopsTheTicker) {
  FakeTicker f(seconds(1), seconds(1));
  std::stop_source ctx;
  EXPECT_EQ(&f.ticker().WithContext(ctx.get_token()), &f.ticker());
  f.NextTick();
  EXPECT_FALSE(f.ticker().Stopped());
  ctx.request_stop();
  EXPECT_TRUE(f.ticker().StopCh().WaitFor(kRealTimeout));
  EXPECT_EQ(f.probe().C().Recv(), std::nullopt);
}

TEST(TickerContextTest, ContextAlreadyEndedStopsAtOnce) {
  kit::FakeClock clock;
  auto t = *New(seconds(1), seconds(1), clock);
  std::stop_source ctx;
  ctx.request_stop();
  t->WithContext(ctx.get_token());
  EXPECT_TRUE(t->StopCh().WaitFor(kRealTimeout));
}

TEST(TickerContextTest, TaskEndsWithoutEffectWhenTheTickerStopsFirst) {
  std::stop_source ctx;
  {
    kit::FakeClock clock;
    auto t = *New(seconds(1), seconds(1), clock);
    t->WithContext(ctx.get_token());
    t->WithContext(std::stop_token());  // a context that can never end
    t->Stop();
    t.reset();  // joins both context tasks: they ended with the stop
  }
  ctx.request_stop();  // nothing is left to call
}

// Real threads against a 1 ms ticker: consumers subscribe, read, change their cadence, nuke and
// unsubscribe while ticks are handed out; then Stop ends every loop and FinishCh closes.
TEST(TickerConcurrencyTest, ConsumersComeAndGoWhileTicking) {
  auto t = *New(milliseconds(1), kit::Duration::zero());
  constexpr int kConsumers = 24;
  std::atomic<int64_t> received{0};
  std::vector<kit::Task> tasks;
  for (int i = 0; i < kConsumers; ++i) {
    tasks.push_back(kit::Go("consumer", [&t, &received, i] {
      std::mt19937 rng(i);
      // Names are shared by pairs of consumers, so subscriptions also replace each other.
      std::string name = "c";
      name += std::to_string(i / 2);
      for (int round = 0;; ++round) {
        Subscriber s = rng() % 5 == 0 ? t->DrySubscribe(name) : t->Subscribe(name);
        TickChan& ch = s.C();
        if (rng() % 3 == 0) s.SetPeriod(1 + rng() % 3, rng() % 4);
        if (rng() % 7 == 0) s.NukeOnDroppedRate(1 + rng() % 98);
        const int reads = 1 + static_cast<int>(rng() % 5);
        bool closed = false;
        for (int r = 0; r < reads && !closed; ++r) {
          kit::WallTime tick;
          switch (ch.RecvFor(milliseconds(20), &tick)) {
            case kit::RecvStatus::kValue:
              ++received;
              break;
            case kit::RecvStatus::kClosed:
              closed = true;
              break;
            default:
              break;
          }
          if (rng() % 11 == 0) s.Nuke();
        }
        t->Dropped();
        t->DroppedDetails();
        t->IsSubscribed(name);
        s.NukedByDroppedRate();
        const bool stopped = t->Stopped();
        s.Unsubscribe();
        if (stopped) return;
      }
    }));
  }
  // Let the consumers run until they have received a good number of ticks.
  for (int i = 0; i < 2000 && received.load() < 300; ++i) {
    kit::RealClock().Sleep(milliseconds(5));
  }
  EXPECT_GE(received.load(), 300);
  t->Stop();
  for (kit::Task& task : tasks) task.Join();
  EXPECT_TRUE(t->FinishCh().WaitFor(kRealTimeout));
  const auto details = t->DroppedDetails();
  EXPECT_THAT(details, ElementsAre(Pair("ticker", t->Dropped())));
}

}  // namespace
}  // namespace tq::polytick
