/*
 * Runs the blocking calls of the channel, the signal and the wait group on real tasks and checks
 * how they end. In the usual shape a task makes the call, stores its outcome in an atomic and
 * closes a `Signal`; the test thread then sends, closes or moves the clock, joins within a time
 * limit and reads the outcome. Where a task must already be blocked, tests on real time sleep 20
 * or 30 ms first, while those on a `FakeClock` wait until the task has registered with the clock.
 */
#include "kit/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "kit/signal.h"
#include "kit/task.h"
#include "kit/waitgroup.h"

namespace tq::kit {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Fails the test instead of hanging when a task never finishes.
void JoinWithin(Task& t, Signal& done) {
  // A failed ASSERT returns from this helper only: `Join` is skipped, and the calling test goes on
  // with its next line.
  ASSERT_TRUE(done.WaitFor(seconds(20))) << "task " << t.name() << " did not finish";
  t.Join();
}

TEST(ChanTest, BufferedFifoAndTryOperations) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Len(), 2u);

  // With capacity 0 and no receiver the send is refused. `std::move` is only a cast, so `p` keeps
  // its pointer unless TrySend really moves from it.
  Chan<std::unique_ptr<int>> owned(0);
  auto p = std::make_unique<int>(4);
  EXPECT_FALSE(owned.TrySend(std::move(p)));
  EXPECT_NE(p, nullptr) << "a refused TrySend must not consume the value";

  int out = 0;
  EXPECT_EQ(ch.TryRecv(&out), RecvStatus::kValue);
  EXPECT_EQ(out, 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.TryRecv(&out), RecvStatus::kEmpty);

  // One value is buffered when the channel closes, so the next two receives give kValue and then
  // kClosed; the same empty buffer gave kEmpty above while the channel was open.
  ch.Send(7);
  ch.Close();
  EXPECT_EQ(ch.TryRecv(&out), RecvStatus::kValue) << "buffered values survive Close";
  EXPECT_EQ(out, 7);
  EXPECT_EQ(ch.TryRecv(&out), RecvStatus::kClosed);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(ChanTest, ClosedChannelPanics) {
  Chan<int> ch(1);
  ch.Close();
  try {
    ch.Send(1);
    FAIL() << "Send on a closed channel must panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.text(), "send on closed channel");
  }
  EXPECT_THROW(ch.TrySend(1), Panic);
  try {
    ch.Close();
    FAIL() << "second Close must panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.text(), "close of closed channel");
  }
}

TEST(ChanTest, BlockedSenderPanicsWhenClosed) {
  Chan<int> ch(1);
  // Takes the only slot, so the task's `Send(2)` has to wait.
  ch.Send(1);
  std::atomic<bool> panicked{false};
  Signal done;
  Task t = Go("sender", [&] {
    try {
      ch.Send(2);
    } catch (const Panic&) {
      panicked = true;
    }
    done.Close();
  });
  // Gives the sender time to block. If it is slower than that, its Send meets a closed channel and
  // panics as well, so the test does not fail by timing.
  std::this_thread::sleep_for(milliseconds(20));
  ch.Close();
  JoinWithin(t, done);
  EXPECT_TRUE(panicked);
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), std::nullopt) << "the blocked value must not appear after Close";
}

// SendUnlessClosed reports a closed channel, before or while it waits, for each capacity.
TEST(ChanTest, SendUnlessClosedReportsTheClose) {
  for (size_t cap : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(cap);
    Chan<int> ch(cap);
    // Capacity 0 has no room without a receiver, and capacity 1 is filled here, so the send of 2
    // waits in both rounds.
    if (cap == 1) {
      EXPECT_TRUE(ch.SendUnlessClosed(1));
    }
    // -1 means the send has not returned, 0 that it was refused and 1 that it went through.
    std::atomic<int> result{-1};
    Signal done;
    Task t = Go("sender", [&] {
      result = ch.SendUnlessClosed(2) ? 1 : 0;
      done.Close();
    });
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(result, -1) << "the sender must wait for room";
    ch.Close();
    JoinWithin(t, done);
    EXPECT_EQ(result, 0);
    if (cap == 1) {
      EXPECT_EQ(ch.Recv(), 1);
    }
    EXPECT_EQ(ch.Recv(), std::nullopt) << "the refused value must not appear";
    EXPECT_FALSE(ch.SendUnlessClosed(3));
  }
  Chan<int> open(0);
  // The other outcome: with a receiver present, the call returns true even at capacity 0.
  Task r = Go("receiver", [&] { EXPECT_EQ(open.Recv(), 7); });
  EXPECT_TRUE(open.SendUnlessClosed(7));
  r.Join();
}

TEST(ChanTest, RendezvousHandsOverOnlyToAReceiver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1)) << "no receiver waits";
  std::atomic<bool> sent{false};
  Signal done;
  Task t = Go("sender", [&] {
    ch.Send(5);
    sent = true;
    done.Close();
  });
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(sent) << "a rendezvous Send returns only once the value is taken";
  // The value of a sender that still waits does not count as buffered.
  EXPECT_EQ(ch.Len(), 0u);
  EXPECT_EQ(ch.Recv(), 5);
  JoinWithin(t, done);
  EXPECT_TRUE(sent);
}

TEST(ChanTest, CloseWakesEveryBlockedReceiver) {
  Chan<int> ch(4);
  constexpr int kReceivers = 8;
  std::atomic<int> woke{0};
  WaitGroup wg;
  std::vector<Task> tasks;
  for (int i = 0; i < kReceivers; ++i) {
    // Counted before the task starts, so that its Done can never take the counter below zero,
    // which panics.
    wg.Add(1);
    tasks.push_back(Go("receiver", [&] {
      if (!ch.Recv().has_value()) ++woke;
      wg.Done();
    }));
  }
  std::this_thread::sleep_for(milliseconds(20));
  // A receiver that gets to Recv only after this still finds the channel closed and empty, so all
  // eight count themselves either way.
  ch.Close();
  ASSERT_TRUE(wg.WaitFor(seconds(20)));
  for (auto& t : tasks) t.Join();
  EXPECT_EQ(woke, kReceivers);
}

TEST(ChanTest, RecvForTimesOutOnTheFakeClock) {
  FakeClock clock;
  Chan<int> ch(1);
  std::atomic<int> status{-1};
  Signal done;
  Task t = Go("receiver", [&] {
    int v;
    status = static_cast<int>(ch.RecvFor(seconds(5), &v, clock));
    done.Close();
  });
  // The clock may move only once the receiver waits with its deadline at 5 s. Advanced earlier,
  // say by 4 s, the deadline would be 9 s and the receive would not end at 5.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(seconds(4));
  // This wait is in real time: at 4 s of 5 the receiver must still be blocked. The next second
  // reaches the deadline exactly, which is enough to time out.
  EXPECT_FALSE(done.WaitFor(milliseconds(30)));
  clock.Advance(seconds(1));
  JoinWithin(t, done);
  EXPECT_EQ(status, static_cast<int>(RecvStatus::kTimedOut));
}

TEST(ChanTest, RecvForReturnsValueBeforeDeadline) {
  FakeClock clock;
  Chan<int> ch(1);
  int v = 0;
  Signal done;
  std::atomic<int> status{-1};
  Task t = Go("receiver", [&] {
    status = static_cast<int>(ch.RecvFor(seconds(5), &v, clock));
    done.Close();
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // The clock never moves in this test, so only the value can end the wait.
  ch.Send(9);
  JoinWithin(t, done);
  EXPECT_EQ(status, static_cast<int>(RecvStatus::kValue));
  EXPECT_EQ(v, 9);
}

// Many producers and consumers: every value arrives exactly once, and consumers end on Close.
TEST(ChanStressTest, ManyProducersAndConsumers) {
  for (size_t cap : {size_t{0}, size_t{1}, size_t{64}}) {
    Chan<int> ch(cap);
    constexpr int kProducers = 6, kConsumers = 5, kEach = 2000;
    // One counter for each value: producer p sends p * 2000 + i, so p = 2 and i = 5 count in slot
    // 4005 of 12000.
    std::vector<std::atomic<int>> seen(kProducers * kEach);
    WaitGroup producers, consumers;
    std::vector<Task> tasks;
    for (int p = 0; p < kProducers; ++p) {
      producers.Add(1);
      tasks.push_back(Go("producer", [&, p] {
        for (int i = 0; i < kEach; ++i) {
          // Every third value goes through TrySend, mixing both ways of sending. A refused TrySend
          // leaves `v` as it was, so the loop offers the same value again.
          if (i % 3 == 0) {
            int v = p * kEach + i;
            while (!ch.TrySend(std::move(v))) std::this_thread::yield();
          } else {
            ch.Send(p * kEach + i);
          }
        }
        producers.Done();
      }));
    }
    for (int c = 0; c < kConsumers; ++c) {
      consumers.Add(1);
      tasks.push_back(Go("consumer", [&, c] {
        for (;;) {
          std::optional<int> v;
          // Consumers 0, 2 and 4 block in Recv; 1 and 3 use short timeouts and try again after
          // each. On kClosed `v` stays empty, which ends the loop as Recv's nullopt does.
          if (c % 2 == 0) {
            v = ch.Recv();
          } else {
            int x;
            RecvStatus s = ch.RecvFor(milliseconds(5), &x);
            if (s == RecvStatus::kTimedOut) continue;
            if (s == RecvStatus::kValue) v = x;
          }
          if (!v) break;
          seen[*v]++;
        }
        consumers.Done();
      }));
    }
    // Close has to wait for the last producer, as a Send on a closed channel panics. The consumers
    // then drain what is still buffered.
    ASSERT_TRUE(producers.WaitFor(seconds(60))) << "cap " << cap;
    ch.Close();
    ASSERT_TRUE(consumers.WaitFor(seconds(60))) << "cap " << cap;
    for (auto& t : tasks) t.Join();
    // A count of 0 is a lost value, a count of 2 one delivered twice.
    for (size_t i = 0; i < seen.size(); ++i) {
      ASSERT_EQ(seen[i], 1) << "value " << i << " with cap " << cap;
    }
  }
}

TEST(SignalTest, WakesAllWaitersAndReportsFirstCloser) {
  Signal s;
  WaitGroup wg;
  std::vector<Task> tasks;
  for (int i = 0; i < 5; ++i) {
    wg.Add(1);
    tasks.push_back(Go("waiter", [&] {
      s.Wait();
      wg.Done();
    }));
  }
  // No sleep comes before the Close: a waiter may reach Wait before or after it and must return in
  // both cases.
  EXPECT_FALSE(s.Closed());
  EXPECT_TRUE(s.Close("first"));
  EXPECT_FALSE(s.Close("second"));
  EXPECT_EQ(s.ClosedBy(), "first");
  ASSERT_TRUE(wg.WaitFor(seconds(20)));
  for (auto& t : tasks) t.Join();
  EXPECT_TRUE(s.WaitFor(milliseconds(0))) << "a closed signal stays closed";
}

TEST(SignalTest, WaitForOnFakeClock) {
  FakeClock clock;
  Signal s;
  Signal done;
  // Starts as true, so the false checked at the end can only come from WaitFor.
  std::atomic<bool> result{true};
  Task t = Go("waiter", [&] {
    result = s.WaitFor(seconds(2), clock);
    done.Close();
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(seconds(2));
  JoinWithin(t, done);
  EXPECT_FALSE(result);
}

TEST(WaitGroupTest, NegativeCounterPanicsAndWaitReturnsAtZero) {
  WaitGroup wg;
  EXPECT_THROW(wg.Done(), Panic);
  WaitGroup ok;
  ok.Add(3);
  std::vector<Task> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(Go("worker", [&] { ok.Done(); }));
  EXPECT_TRUE(ok.WaitFor(seconds(20)));
  for (auto& t : tasks) t.Join();
  FakeClock clock;
  WaitGroup never;
  // This count is not released while the task waits, so only the clock can end its WaitFor.
  never.Add(1);
  Signal done;
  std::atomic<bool> result{true};
  Task t = Go("waiter", [&] {
    result = never.WaitFor(seconds(1), clock);
    done.Close();
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(seconds(1));
  JoinWithin(t, done);
  EXPECT_FALSE(result);
  never.Done();
}

}  // namespace
}  // namespace tq::kit
