/*
 * Checks Select against real channels, signals and tasks: which case runs, what it takes or sends,
 * and how a blocked Select wakes. Blocking tests run the Select on a task, let it settle, change a
 * channel or a fake clock from the test thread and then read the result after Join. A second
 * signal, closed by the task as its last step, bounds the wait for it. The last two tests check
 * even choice and delivery under load.
 */
#include "kit/select.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kit/task.h"
#include "kit/waitgroup.h"

namespace tq::kit {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Cases are numbered in the order they were added, so the ready channel b gives index 1.
TEST(SelectTest, RunsTheReadyCaseWithItsValue) {
  Chan<int> a(1), b(1);
  b.Send(42);
  int got = 0;
  int chosen = Select()
                   .Recv(a, [&](std::optional<int>) { got = -1; })
                   .Recv(b, [&](std::optional<int> v) { got = *v; })
                   .Wait();
  EXPECT_EQ(chosen, 1);
  EXPECT_EQ(got, 42);
  EXPECT_EQ(b.Len(), 0u) << "exactly the chosen value is taken";
}

TEST(SelectTest, PollWithoutReadyCase) {
  Chan<int> a(1);
  Signal s;
  EXPECT_EQ(Select().Recv(a, [](std::optional<int>) {}).Recv(s, [] {}).Poll(), kSelectNone);
  s.Close();
  // Closing takes nothing from a signal, so the case at index 1 stays ready from now on.
  EXPECT_EQ(Select().Recv(a, [](std::optional<int>) {}).Recv(s, [] {}).Poll(), 1);
}

TEST(SelectTest, SendCaseAndClosedSendPanics) {
  Chan<std::string> out(1);
  Signal stop;
  bool sent = false;
  EXPECT_EQ(Select().Send(out, std::string("x"), [&] { sent = true; }).Recv(stop, [] {}).Wait(), 0);
  EXPECT_TRUE(sent);
  EXPECT_EQ(Select().Send(out, std::string("y")).Poll(), kSelectNone) << "full";
  out.Close();
  // The channel still holds "x", but a send on a closed channel panics instead of counting as not
  // ready.
  EXPECT_THROW(Select().Send(out, std::string("z")).Poll(), Panic);
}

// A send to a rendezvous channel completes only when a receiver is there: the sending Select's
// own registration on the channel does not count as one.
TEST(SelectTest, RendezvousSendWaitsForAReceiver) {
  FakeClock clock;
  Chan<int> ch(0);
  std::atomic<int> chosen{kSelectNone};
  Task sender =
      Go("sender", [&] { chosen = Select().Send(ch, 7).Timeout(seconds(1), clock).Wait(); });
  // Wait until the sender sleeps on the fake clock. An earlier Advance could run before Timeout
  // has computed its deadline, which would then lie a second further on and never be reached.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(seconds(1));
  sender.Join();
  EXPECT_EQ(chosen, kSelectTimedOut) << "no receiver ever came";
  int left = 0;
  EXPECT_EQ(ch.TryRecv(&left), RecvStatus::kEmpty) << "the value must not be left in the channel";

  // A sending Select and a receiving Select meet, whichever blocks first.
  for (bool receiver_first : {true, false}) {
    std::optional<int> got;
    Task receiver = Go("receiver", [&] {
      // The 20 ms pause lets the other side block first; the result must be the same if it does
      // not.
      if (!receiver_first) std::this_thread::sleep_for(milliseconds(20));
      Select().Recv(ch, [&](std::optional<int> v) { got = v; }).Wait();
    });
    if (receiver_first) std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(Select().Send(ch, 8).Timeout(seconds(20)).Wait(), 0) << receiver_first;
    receiver.Join();
    EXPECT_EQ(got, 8) << receiver_first;
  }
}

// A Select blocked on two channels must notice when one of them is closed.
TEST(SelectTest, BlockedSelectSeesClose) {
  Chan<int> a(1), b(1);
  // The start value -5 is neither a case index nor one of the two kSelect codes, so a result that
  // was never stored fails the check.
  std::atomic<int> chosen{-5};
  std::atomic<bool> got_nullopt{false};
  Signal done;
  Task t = Go("selector", [&] {
    chosen = Select()
                 .Recv(a, [](std::optional<int>) {})
                 .Recv(b, [&](std::optional<int> v) { got_nullopt = !v.has_value(); })
                 .Wait();
    done.Close();
  });
  // Gives the selector time to block. If the close comes earlier, the first try finds it and the
  // test still holds.
  std::this_thread::sleep_for(milliseconds(30));
  b.Close();
  ASSERT_TRUE(done.WaitFor(seconds(20))) << "select missed the close";
  t.Join();
  EXPECT_EQ(chosen, 1);
  EXPECT_TRUE(got_nullopt);
}

// Covers the wakeup of a blocked send: the Recv below frees the one slot, and the Select's 2 must
// take it.
TEST(SelectTest, BlockedSelectSeesSignalAndSpace) {
  Chan<int> full(1);
  full.Send(1);
  Signal stop;
  std::atomic<int> chosen{-5};
  Signal done;
  Task t = Go("selector", [&] {
    chosen = Select().Send(full, 2).Recv(stop, [] {}).Wait();
    done.Close();
  });
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(full.Recv(), 1);  // makes room: the send case proceeds
  ASSERT_TRUE(done.WaitFor(seconds(20))) << "select missed the free slot";
  t.Join();
  EXPECT_EQ(chosen, 0);
  EXPECT_EQ(full.Recv(), 2);
}

TEST(SelectTest, DeadlineOnFakeClock) {
  FakeClock clock;
  Chan<int> never(1);
  std::atomic<int> chosen{-5};
  Signal done;
  Task t = Go("selector", [&] {
    chosen = Select().Recv(never, [](std::optional<int>) {}).Timeout(seconds(5), clock).Wait();
    done.Close();
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // This stops 1 ms short of the 5 s deadline; the second Advance lands exactly on it, which must
  // be enough to time out.
  clock.Advance(milliseconds(4999));
  EXPECT_FALSE(done.WaitFor(milliseconds(30))) << "fired before its deadline";
  clock.Advance(milliseconds(1));
  ASSERT_TRUE(done.WaitFor(seconds(20)));
  t.Join();
  EXPECT_EQ(chosen, kSelectTimedOut);
}

TEST(SelectTest, FairAmongReadyCases) {
  Chan<int> a(1), b(1), c(1);
  int counts[3] = {0, 0, 0};
  constexpr int kRounds = 6000;
  for (int i = 0; i < kRounds; ++i) {
    // Refills just the channel emptied in the round before, so all three cases are ready each
    // time.
    if (a.Len() == 0) a.Send(0);
    if (b.Len() == 0) b.Send(1);
    if (c.Len() == 0) c.Send(2);
    int chosen = Select()
                     .Recv(a, [](std::optional<int>) {})
                     .Recv(b, [](std::optional<int>) {})
                     .Recv(c, [](std::optional<int>) {})
                     .Wait();
    counts[chosen]++;
  }
  for (int n : counts) {
    // With 6000 rounds the even share is 2000, and the bounds are 1600 and 2400. The standard
    // deviation is about 37, so a fair choice practically never leaves them.
    EXPECT_GT(n, kRounds / 3 * 8 / 10);
    EXPECT_LT(n, kRounds / 3 * 12 / 10);
  }
}

// Consumers select over several producer channels and a stop signal; nothing is lost or
// received twice, and every consumer ends when stop closes.
TEST(SelectStressTest, ConsumersOverManyChannels) {
  constexpr int kChannels = 4, kEach = 3000;
  std::vector<std::unique_ptr<Chan<int>>> chans;
  // Channels 0 and 2 buffer 8 values; 1 and 3 are rendezvous channels, so both kinds of send are
  // mixed.
  for (int i = 0; i < kChannels; ++i) chans.push_back(std::make_unique<Chan<int>>(i % 2 ? 0 : 8));
  Signal stop;
  std::vector<std::atomic<int>> seen(kChannels * kEach);
  std::atomic<int> received{0};
  WaitGroup producers, consumers;
  std::vector<Task> tasks;
  for (int p = 0; p < kChannels; ++p) {
    producers.Add(1);
    tasks.push_back(Go("producer", [&, p] {
      // Numbers are unique over all producers: p = 2 and i = 5 give 6005, which is also the index
      // into seen.
      for (int i = 0; i < kEach; ++i) chans[p]->Send(p * kEach + i);
      producers.Done();
    }));
  }
  for (int c = 0; c < 3; ++c) {
    consumers.Add(1);
    tasks.push_back(Go("consumer", [&] {
      bool stopped = false;
      while (!stopped) {
        // A Select serves one Wait, so each pass builds a new one.
        Select sel;
        for (auto& ch : chans) {
          sel.Recv(*ch, [&](std::optional<int> v) {
            if (v) {
              seen[*v]++;
              received++;
            }
          });
        }
        sel.Recv(stop, [&] { stopped = true; });
        sel.Wait();
      }
      consumers.Done();
    }));
  }
  ASSERT_TRUE(producers.WaitFor(seconds(60)));
  // Finished producers may leave values in the buffers, and a consumer may pick stop while a
  // channel is still ready. So stop closes after everything has arrived, or after about 30 s (6000
  // pauses of 5 ms).
  for (int spin = 0; received < kChannels * kEach && spin < 6000; ++spin) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  stop.Close();
  ASSERT_TRUE(consumers.WaitFor(seconds(60)));
  for (auto& t : tasks) t.Join();
  // A lost value would show 0 here, one received twice 2.
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "value " << i;
}

}  // namespace
}  // namespace tq::kit
