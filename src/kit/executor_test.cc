#include "kit/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kit/chan.h"
#include "kit/coro.h"
#include "kit/panic.h"
#include "kit/report.h"
#include "kit/select.h"
#include "kit/signal.h"
#include "kit/task.h"

namespace tq::kit {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

// A task's end, as the test thread sees it.
struct Ended {
  Signal signal;
  std::exception_ptr error;
  std::function<void(std::exception_ptr)> Done() {
    return [this](std::exception_ptr e) {
      error = e;
      signal.Close();
    };
  }
  bool Wait() { return signal.WaitFor(10s); }
};

Coro<> Collect(Chan<int>& in, std::vector<int>& got, std::string& name) {
  while (std::optional<int> v = co_await Recv(in)) {
    got.push_back(*v);
    name = std::string(CurrentTaskName());
  }
}

TEST(ExecutorTest, TaskReceivesUntilClosedAndGoesByItsName) {
  Executor ex({});
  Chan<int> in(1);
  std::vector<int> got;
  std::string name;
  Ended ended;
  ex.Spawn("collector", Collect(in, got, name), ended.Done());
  for (int i = 0; i < 100; ++i) in.Send(i);
  in.Close();
  ASSERT_TRUE(ended.Wait());
  EXPECT_EQ(ended.error, nullptr);
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
  EXPECT_EQ(name, "collector");
  // A waiting task holds no thread: one thread served it all.
  EXPECT_EQ(ex.stats().threads, 1);
}

TEST(ExecutorTest, BlockOnRunsTheSameTaskOnTheCallingThread) {
  Chan<int> in(3);
  in.Send(1);
  in.Send(2);
  in.Close();
  std::vector<int> got;
  std::string name;
  Go("caller", [&] { BlockOn(Collect(in, got, name)); }).Join();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_EQ(name, "caller");
}

Coro<int> Twice(int v) { co_return 2 * v; }
Coro<int> Nested(int v) {
  const int a = co_await Twice(v);
  const int b = co_await Twice(a);
  co_return b + 1;
}
Coro<> Throws() {
  co_await Twice(1);
  throw Panic("boom");
}

TEST(ExecutorTest, NestedResultsAndThrowsReachTheirAwaiter) {
  EXPECT_EQ(BlockOn(Nested(3)), 13);
  EXPECT_THROW(BlockOn(Throws()), Panic);
  Executor ex({});
  Ended ended;
  ex.Spawn("thrower", Throws(), ended.Done());
  ASSERT_TRUE(ended.Wait());
  ASSERT_NE(ended.error, nullptr);
  EXPECT_THROW(std::rethrow_exception(ended.error), Panic);
}

// Each task counts how many of its own steps overlap (never more than one) and how many tasks
// run their code at once.
struct Overlap {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  void Enter() {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  }
  void Leave() { --running; }
};

void Spin(std::chrono::microseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

Coro<> Ticked(Chan<int>& ticks, Overlap& all, Overlap& mine, std::atomic<int>& handled) {
  while (std::optional<int> tick = co_await Recv(ticks)) {
    all.Enter();
    mine.Enter();
    Spin(200us);
    mine.Leave();
    all.Leave();
    ++handled;
  }
}

TEST(ExecutorTest, OneProcessorRunsOneTaskAtATimeAndATaskNeverTwice) {
  Executor ex({.processors = 1});
  constexpr int kTasks = 12;
  constexpr int kTicks = 20;
  std::vector<std::unique_ptr<Chan<int>>> ticks;
  std::vector<Overlap> own(kTasks);
  Overlap all;
  std::atomic<int> handled{0};
  std::vector<Ended> ended(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    ticks.push_back(std::make_unique<Chan<int>>(1));
    ex.Spawn("t" + std::to_string(i), Ticked(*ticks[i], all, own[i], handled), ended[i].Done());
  }
  // Ticks arrive as the ticker hands them over: without waiting, a stale one replaced.
  for (int t = 0; t < kTicks; ++t) {
    for (auto& ch : ticks) {
      int stale;
      (void)ch->TryRecv(&stale);
      ch->TrySend(t);
    }
    std::this_thread::sleep_for(2ms);
  }
  for (auto& ch : ticks) ch->Close();
  for (auto& e : ended) ASSERT_TRUE(e.Wait());
  EXPECT_EQ(all.most.load(), 1);
  for (const Overlap& o : own) EXPECT_EQ(o.most.load(), 1);
  EXPECT_GT(handled.load(), kTasks);
  EXPECT_EQ(ex.stats().max_running, 1);
}

TEST(ExecutorTest, TwoProcessorsRunTwoTasksAtOnce) {
  Executor ex({.processors = 2});
  Overlap all;
  std::vector<Ended> ended(2);
  auto task = [](Overlap& o) -> Coro<> {
    o.Enter();
    // Both must be in at once before either leaves.
    for (int i = 0; i < 10000 && o.most.load() < 2; ++i) std::this_thread::sleep_for(100us);
    o.Leave();
    co_return;
  };
  ex.Spawn("a", task(all), ended[0].Done());
  ex.Spawn("b", task(all), ended[1].Done());
  for (auto& e : ended) ASSERT_TRUE(e.Wait());
  EXPECT_EQ(all.most.load(), 2);
}

// A task stuck in a marked call (here: a wait on a signal nobody closes yet) leaves its
// processor to the others, which go on receiving their ticks.
Coro<> StuckThenDone(Signal& release, std::atomic<bool>& in_call) {
  in_call = true;
  release.Wait();  // a plain blocking wait: marked by the kit
  co_return;
}

TEST(ExecutorTest, ATaskBlockedInACallDoesNotHoldUpTheOthers) {
  Executor ex({.processors = 1});
  Signal release;
  std::atomic<bool> in_call{false};
  Ended stuck_ended;
  ex.Spawn("stuck", StuckThenDone(release, in_call), stuck_ended.Done());
  Chan<int> in(1);
  std::vector<int> got;
  std::string name;
  Ended ended;
  ex.Spawn("collector", Collect(in, got, name), ended.Done());
  for (int i = 0; i < 10; ++i) in.Send(i);
  in.Close();
  ASSERT_TRUE(ended.Wait());
  EXPECT_EQ(got.size(), 10u);
  EXPECT_TRUE(in_call.load());
  EXPECT_FALSE(stuck_ended.signal.Closed());
  release.Close();
  ASSERT_TRUE(stuck_ended.Wait());
  EXPECT_GE(ex.stats().threads, 2);
  EXPECT_EQ(ex.stats().max_running, 1);
}

// A marked call that ends before the hand-off is due keeps the processor: the task queued
// meanwhile runs after it on the same thread, and no other thread was needed to watch the call.
// One that lasts hands the processor over to the queue.
TEST(ExecutorTest, AShortMarkedCallKeepsTheProcessorAndALongOneHandsItOver) {
  for (const Duration handoff : {Duration(1h), Duration(1ms)}) {
    SCOPED_TRACE(handoff == 1h ? "short" : "long");
    Executor ex({.processors = 1, .handoff_after = handoff});
    Signal release;
    std::thread::id caller;
    std::thread::id queued;
    Ended caller_ended;
    Ended queued_ended;
    auto call = [](Signal& release, std::thread::id& id, Executor& ex, Ended& queued_ended,
                   std::thread::id& queued) -> Coro<> {
      id = std::this_thread::get_id();
      ex.Spawn(
          "queued",
          [](std::thread::id& id) -> Coro<> {
            id = std::this_thread::get_id();
            co_return;
          }(queued),
          queued_ended.Done());
      BlockingRegion region;
      (void)release.WaitFor(100ms);
      co_return;
    };
    ex.Spawn("caller", call(release, caller, ex, queued_ended, queued), caller_ended.Done());
    ASSERT_TRUE(caller_ended.Wait());
    ASSERT_TRUE(queued_ended.Wait());
    if (handoff == 1h) {
      EXPECT_EQ(queued, caller);
      EXPECT_EQ(ex.stats().threads, 1);
    } else {
      EXPECT_NE(queued, caller);
      EXPECT_GE(ex.stats().threads, 2);
    }
    EXPECT_EQ(ex.stats().max_running, 1);
  }
}

// Task A holds a lock across a marked wait; task B, on the only processor, blocks on that lock
// in an unmarked call. A, back from its wait, cannot get the processor B holds: it goes on
// without one after a while instead of waiting for ever.
TEST(ExecutorTest, ALockHeldAcrossAMarkedCallDoesNotDeadlock) {
  Executor ex({.processors = 1, .reacquire_patience = 20ms});
  std::mutex mu;
  Signal a_waiting;
  Signal b_started;
  Chan<int> to_a(1);
  Ended a_ended;
  Ended b_ended;
  auto a = [](std::mutex& mu, Signal& waiting, Chan<int>& in) -> Coro<> {
    std::lock_guard<std::mutex> l(mu);
    waiting.Close();
    (void)in.Recv();  // marked: gives the processor up
    co_return;
  };
  auto b = [](std::mutex& mu, Signal& started) -> Coro<> {
    started.Close();
    std::lock_guard<std::mutex> l(mu);  // unmarked: keeps the processor
    co_return;
  };
  ex.Spawn("a", a(mu, a_waiting, to_a), a_ended.Done());
  ASSERT_TRUE(a_waiting.WaitFor(10s));
  ex.Spawn("b", b(mu, b_started), b_ended.Done());
  ASSERT_TRUE(b_started.WaitFor(10s));
  to_a.Send(1);
  ASSERT_TRUE(a_ended.Wait());
  ASSERT_TRUE(b_ended.Wait());
}

// A task stuck in an unmarked call keeps its processor only until it has been stuck past the
// limit: the queued tasks and the timers then go on, with nobody outside the executor looking.
TEST(ExecutorTest, ATaskStuckInAnUnmarkedCallLosesItsProcessorPastTheStallLimit) {
  Executor ex({.processors = 1, .stall_limit = 300ms});
  // A sleeper whose deadline comes while the other task is stuck.
  Ended sleeper_ended;
  auto sleeper = []() -> Coro<> { co_await SleepUntil(RealClock().Monotonic() + 100ms); };
  ex.Spawn("sleeper", sleeper(), sleeper_ended.Done());
  std::atomic<bool> release{false};
  std::atomic<bool> stuck_in{false};
  Ended stuck_ended;
  auto stuck = [](std::atomic<bool>& in, std::atomic<bool>& release) -> Coro<> {
    in = true;
    while (!release) std::this_thread::sleep_for(1ms);  // not marked
    co_return;
  };
  const Instant spawned_at = RealClock().Monotonic();
  ex.Spawn("stuck", stuck(stuck_in, release), stuck_ended.Done());
  while (!stuck_in) std::this_thread::sleep_for(1ms);
  Chan<int> in(1);
  std::vector<int> got;
  std::string name;
  Ended collector_ended;
  ex.Spawn("collector", Collect(in, got, name), collector_ended.Done());
  in.Send(1);
  in.Close();
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(collector_ended.signal.Closed());  // nothing ran past the stuck task yet
  EXPECT_FALSE(sleeper_ended.signal.Closed());
  ASSERT_TRUE(collector_ended.Wait());
  ASSERT_TRUE(sleeper_ended.Wait());
  EXPECT_GE(RealClock().Monotonic() - spawned_at, 300ms);
  EXPECT_EQ(got, std::vector<int>{1});
  release = true;
  ASSERT_TRUE(stuck_ended.Wait());
}

// Tasks woken together (a ticker's fan-out): those that entered a blocking call in their
// latest run go after the others, which otherwise keep their order.
Coro<> Reporter(Chan<int>& in, Chan<std::string>& out, std::string name, bool blocks) {
  while (std::optional<int> v = co_await Recv(in)) {
    if (blocks) BlockingRegion region;
    out.TrySend(name + std::to_string(*v));
  }
}

// Hands each value from `go` to every target at once, as a ticker does. It runs on the one
// processor, so the targets have all gone back to waiting when it does.
Coro<> FanOut(Chan<int>& go, std::vector<Chan<int>*> targets) {
  while (std::optional<int> v = co_await Recv(go)) {
    DeferredWakes wakes;
    for (Chan<int>* c : targets) c->TrySend(*v);
  }
  for (Chan<int>* c : targets) c->Close();
}

TEST(ExecutorTest, AFanOutRunsTheTasksThatBlockedLastAfterTheOthers) {
  Executor ex({.processors = 1});
  Chan<int> go(1);
  Chan<int> io(1);
  Chan<int> first(1);
  Chan<int> second(1);
  Chan<std::string> out(16);
  Ended ended[4];
  ex.Spawn("io", Reporter(io, out, "io", true), ended[0].Done());
  ex.Spawn("first", Reporter(first, out, "first", false), ended[1].Done());
  ex.Spawn("second", Reporter(second, out, "second", false), ended[2].Done());
  ex.Spawn("fan-out", FanOut(go, {&io, &first, &second}), ended[3].Done());
  std::vector<std::string> order;
  for (int round = 1; round <= 2; ++round) {
    go.Send(round);
    for (int i = 0; i < 3; ++i) {
      std::string got;
      ASSERT_EQ(out.RecvFor(10s, &got), RecvStatus::kValue);
      order.push_back(got);
    }
  }
  // The first round finds no task that blocked before: the order of the wakes.
  EXPECT_EQ(order,
            (std::vector<std::string>{"io1", "first1", "second1", "first2", "second2", "io2"}));
  go.Close();
  for (Ended& e : ended) ASSERT_TRUE(e.Wait());
}

// A timer that falls due while the only thread is in a marked call waits for the call as long
// as the call may yet hand its processor over: the thread fires it on its way back, and no other
// thread wakes. Past the hand-off, the watch fires it.
TEST(ExecutorTest, ATimerDueInAShortMarkedCallIsFiredByTheCallersThread) {
  for (const Duration handoff : {Duration(1h), Duration(1ms)}) {
    SCOPED_TRACE(handoff == 1h ? "short" : "long");
    Executor ex({.processors = 1, .handoff_after = handoff});
    std::thread::id caller;
    std::thread::id timer;
    std::atomic<bool> back{false};
    bool fired_after_call = false;
    Signal fired;
    Ended ended;
    auto call = [&]() -> Coro<> {
      caller = std::this_thread::get_id();
      ex.AddTimer(RealClock().Monotonic() + 10ms, [&] {
        timer = std::this_thread::get_id();
        fired_after_call = back;
        fired.Close();
      });
      {
        BlockingRegion region;
        std::this_thread::sleep_for(100ms);
      }
      back = true;
      co_return;
    };
    ex.Spawn("caller", call(), ended.Done());
    ASSERT_TRUE(ended.Wait());
    ASSERT_TRUE(fired.WaitFor(10s));
    if (handoff == 1h) {
      EXPECT_EQ(timer, caller);
      EXPECT_TRUE(fired_after_call);
    } else {
      EXPECT_NE(timer, caller);
      EXPECT_FALSE(fired_after_call);
    }
  }
}

// Timers may share a deadline: cancelling one leaves the others. What a timer keeps lives until
// it has fired or is cancelled, and no longer.
TEST(ExecutorTest, ACancelledTimerAmongOthersOfItsDeadlineNeverFires) {
  Executor ex({.processors = 1});
  // Far enough ahead that the first timer is cancelled before it is due, even on a loaded machine
  // under a sanitizer.
  const Instant at = RealClock().Monotonic() + 500ms;
  std::atomic<int> fired_first{0};
  std::atomic<int> fired_second{0};
  Signal second_fired;
  auto kept_first = std::make_shared<int>(1);
  auto kept_second = std::make_shared<int>(2);
  const std::weak_ptr<int> first_alive = kept_first;
  const std::weak_ptr<int> second_alive = kept_second;
  const uint64_t first = ex.AddTimer(
      at, [&] { ++fired_first; }, std::move(kept_first));
  const int* second_value = kept_second.get();
  ex.AddTimer(
      at,
      [&, second_value] {
        fired_second += *second_value;  // reaches what the timer keeps
        second_fired.Close();
      },
      std::move(kept_second));
  ex.CancelTimer(first, at);
  ASSERT_LT(RealClock().Monotonic(), at) << "cancelled too late to tell";
  EXPECT_TRUE(first_alive.expired());
  EXPECT_FALSE(second_alive.expired());
  ASSERT_TRUE(second_fired.WaitFor(10s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fired_first, 0);
  EXPECT_EQ(fired_second, 2);
  EXPECT_TRUE(second_alive.expired());
  ex.CancelTimer(first, at);  // already gone: nothing happens
}

// A task queued while the thread that keeps the timers is about to wake for one wakes no other
// thread: the keeper runs it once it has fired the timer.
TEST(ExecutorTest, ATaskQueuedJustBeforeATimerIsRunByTheThreadThatFiresIt) {
  Executor ex({.processors = 1, .leave_to_keeper = 10s});
  std::atomic<bool> fired{false};
  std::thread::id timer_thread;
  ex.AddTimer(RealClock().Monotonic() + 400ms, [&] {
    timer_thread = std::this_thread::get_id();
    fired = true;
  });
  std::this_thread::sleep_for(200ms);  // the keeper now waits for its timer
  bool after_timer = false;
  std::thread::id task_thread;
  Ended ended;
  auto task = [](std::atomic<bool>& fired, bool& after, std::thread::id& id) -> Coro<> {
    after = fired;
    id = std::this_thread::get_id();
    co_return;
  };
  ex.Spawn("queued", task(fired, after_timer, task_thread), ended.Done());
  ASSERT_TRUE(ended.Wait());
  EXPECT_TRUE(after_timer);
  EXPECT_EQ(task_thread, timer_thread);
  EXPECT_EQ(ex.stats().threads, 1);
}

// A task that wakes every 3 ms, as the aggregator sender's pacing does, moves the watch's
// timer (a system call each) a few times in all, not on every wake-up.
Coro<> Pace(int wakes) {
  for (int i = 0; i < wakes; ++i) co_await SleepUntil(RealClock().Monotonic() + 3ms);
}

TEST(ExecutorTest, APacingTimerMovesTheWatchRarely) {
  Executor ex({.processors = 1, .stall_limit = 200ms});
  Ended ended;
  const auto start = std::chrono::steady_clock::now();
  ex.Spawn("pace", Pace(40), ended.Done());
  ASSERT_TRUE(ended.Wait());
  const auto took = std::chrono::steady_clock::now() - start;
  // About two moves per step of the stall deadline (50 ms) that the run spans; moving it at
  // each wake-up would be 80.
  EXPECT_LE(ex.stats().watch_moves, 4 + 2 * static_cast<uint64_t>(took / 50ms));
  EXPECT_EQ(ex.stats().threads, 1);
}

// Tasks queued together that each make a short marked call, as the tasks of one tick do with
// their commands to the server: the watch is armed for the calls' hand-off, in steps of the
// hand-off time, so calls that begin within one step share its deadline; and it is not moved
// back when a call returns.
TEST(ExecutorTest, ShortCallsInTurnShareTheWatchsDeadline) {
  Executor ex({.processors = 1, .stall_limit = 200ms, .handoff_after = 50ms});
  constexpr int kTasks = 8;
  std::atomic<int> done{0};
  Chan<int> go(1);
  auto call = [](Chan<int>& go, std::atomic<int>& done) -> Coro<> {
    co_await Recv(go);
    {
      BlockingRegion region;
      std::this_thread::sleep_for(200us);
    }
    ++done;
  };
  Ended ended;
  auto start = [](Chan<int>& go) -> Coro<> {
    DeferredWakes batch;  // every caller queued at once, as by a tick
    go.Close();
    co_return;
  };
  for (int i = 0; i < kTasks; ++i) ex.Spawn("call", call(go, done));
  while (ex.stats().resumes < static_cast<uint64_t>(kTasks)) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // every caller waits on the channel
  const uint64_t before = ex.stats().watch_moves;
  const auto began = std::chrono::steady_clock::now();
  ex.Spawn("start", start(go), ended.Done());
  ASSERT_TRUE(ended.Wait());
  while (done < kTasks) std::this_thread::sleep_for(1ms);
  const auto took = std::chrono::steady_clock::now() - began;
  std::this_thread::sleep_for(20ms);  // the thread has gone idle
  // One arming while the callers wait, one per step of the hand-off time the calls reach and
  // one as the last call finds nobody waiting; a move per call would make kTasks + 2. A slow
  // machine may let the watch look early, and move it again, once per step.
  const auto steps = static_cast<uint64_t>(took / 50ms) + 1;
  EXPECT_LE(ex.stats().watch_moves - before, 2 + 3 * steps);
}

TEST(ExecutorTest, DeadlinesAndSelectWakeTheTask) {
  Executor ex({});
  Chan<int> never(1);
  Chan<int> a(1);
  Chan<std::string> b(1);
  Chan<int> step(4);  // the task's progress, for the test to send at the right moments
  std::vector<int> order;
  Ended ended;
  auto task = [](Chan<int>& never, Chan<int>& a, Chan<std::string>& b, Chan<int>& step,
                 std::vector<int>& order) -> Coro<> {
    int v = 0;
    // Nothing arrives: the deadline ends the wait.
    const RecvStatus s = co_await RecvUntil(never, RealClock().Monotonic() + 20ms, &v);
    order.push_back(s == RecvStatus::kTimedOut ? -1 : v);
    for (int i = 0; i < 2; ++i) {
      step.Send(i);
      Select sel;
      sel.Recv(a, [&](std::optional<int> x) { order.push_back(x.value_or(-2)); })
          .Recv(b, [&](std::optional<std::string> x) { order.push_back(x ? 100 : -3); });
      const int chosen = co_await Await(sel);
      order.push_back(chosen);
    }
    Select timed;
    timed.Recv(a, [](std::optional<int>) {}).Timeout(10ms);
    const int chosen = co_await Await(timed);
    order.push_back(chosen);
  };
  ex.Spawn("select", task(never, a, b, step, order), ended.Done());
  ASSERT_EQ(step.Recv(), 0);
  a.Send(7);
  ASSERT_EQ(step.Recv(), 1);
  b.Send("x");
  ASSERT_TRUE(ended.Wait());
  EXPECT_EQ(ended.error, nullptr);
  EXPECT_EQ(order, (std::vector<int>{-1, 7, 0, 100, 1, kSelectTimedOut}));
}

// Polls `done` until it holds, for 10 s at most.
bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What the kit reports while it lives.
class Reports {
 public:
  Reports() {
    SetReporter([this](Severity, std::string_view text) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(text);
    });
  }
  ~Reports() { SetReporter({}); }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Runs `fn` at the end of its scope. Declared after an executor, it lets go the tasks that a
// failed assertion left blocked, so that the executor can stop.
class Finally {
 public:
  explicit Finally(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Finally() { fn_(); }

 private:
  std::function<void()> fn_;
};

// Tasks that wait in a marked call: until the test lets them go, or (`fed`) until a value comes
// on a channel.
struct Held {
  explicit Held(bool fed = false) : fed(fed) {}
  Coro<> Wait() {
    ++in_call;
    if (fed) {
      (void)feed.Recv();
    } else {
      hang.Wait();
    }
    ++ended;
    co_return;
  }
  void Release() {
    if (fed) {
      while (feed.TrySend(0)) {
      }
    } else if (!hang.Closed()) {
      hang.Close();
    }
  }

  const bool fed;
  Signal hang;
  Chan<int> feed{64};
  std::atomic<int> in_call{0};
  std::atomic<int> ended{0};
};

// A ticker: every `period` until `stop` closes, each subscriber gets a tick (a stale one
// replaced), with one wake for all of them.
Coro<> FanOutEvery(Duration period, Chan<int>& stop, std::vector<std::unique_ptr<Chan<int>>>& subs,
                   std::atomic<int>& ticks) {
  for (int t = 0;; ++t) {
    int v;
    if (co_await RecvUntil(stop, RealClock().Monotonic() + period, &v) != RecvStatus::kTimedOut) {
      break;
    }
    DeferredWakes wakes;
    for (auto& s : subs) {
      int stale;
      (void)s->TryRecv(&stale);
      s->TrySend(t);
    }
    ++ticks;
  }
  for (auto& s : subs) s->Close();
}

Coro<> CountTicks(Chan<int>& ticks, std::atomic<int>& handled) {
  while (std::optional<int> tick = co_await Recv(ticks)) ++handled;
}

// Every thread the executor may start sits in a blocking call: in calls that hang, or in waits
// for a channel that only a task of the executor feeds. The ticker and its subscribers still get
// a thread and keep their pace, the feeder runs, and the limit is reported once, naming the
// tasks that hold the threads.
TEST(ExecutorTest, AtTheThreadLimitTheTasksThatDoNotBlockKeepTheirPace) {
  constexpr int kThreads = 64;
  constexpr int kSubscribers = 64;
  for (const bool fed : {false, true}) {
    SCOPED_TRACE(fed ? "waits for a channel a task feeds" : "calls that hang");
    Reports reports;
    Held held(fed);
    Chan<int> stop(1);
    std::vector<std::unique_ptr<Chan<int>>> subs;
    for (int i = 0; i < kSubscribers; ++i) subs.push_back(std::make_unique<Chan<int>>(1));
    std::vector<std::atomic<int>> handled(kSubscribers);
    std::vector<Ended> ended(kSubscribers + 1);
    std::atomic<int> ticks{0};
    Executor ex({.max_threads = kThreads, .reserve_threads = 2});
    Finally release([&] { held.Release(); });

    for (int i = 0; i < kThreads; ++i) ex.Spawn("blocked", held.Wait());
    ASSERT_TRUE(Eventually([&] { return held.in_call == kThreads; }));
    for (int i = 0; i < kSubscribers; ++i) {
      ex.Spawn("subscriber", CountTicks(*subs[i], handled[i]), ended[i].Done());
    }
    ex.Spawn("ticker", FanOutEvery(5ms, stop, subs, ticks), ended[kSubscribers].Done());
    ASSERT_TRUE(Eventually([&] {
      return ticks >= 40 && std::all_of(handled.begin(), handled.end(),
                                        [](const std::atomic<int>& h) { return h >= 20; });
    })) << ticks
        << " ticks";
    EXPECT_EQ(held.ended, 0);
    const Executor::Stats stats = ex.stats();
    EXPECT_GE(stats.reserve_threads, 1);
    EXPECT_LE(stats.reserve_threads, 2);
    EXPECT_EQ(stats.threads, kThreads + stats.reserve_threads);

    if (fed) {
      auto feeder = [](Chan<int>& feed) -> Coro<> {
        for (int i = 0; i < kThreads; ++i) feed.TrySend(i);
        co_return;
      };
      ex.Spawn("feeder", feeder(held.feed));
    } else {
      held.Release();
    }
    ASSERT_TRUE(Eventually([&] { return held.ended == kThreads; }));
    stop.Close();
    for (Ended& e : ended) ASSERT_TRUE(e.Wait());
    const std::vector<std::string> lines = reports.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("executor executor: all 64 threads"));
    EXPECT_THAT(lines[0], ContainsRegex("blocked \\(6[0-4]\\)"));
  }
}

Coro<> BlockEachRun(Chan<int>& go, std::atomic<int>& runs) {
  while (std::optional<int> v = co_await Recv(go)) {
    { BlockingRegion region; }
    ++runs;
  }
}

// At the limit a task that blocked in its latest run is left for a thread to come back, so the
// reserve thread stays with the tasks that do not block; the limit is reported again each
// period while it lasts.
TEST(ExecutorTest, AtTheThreadLimitATaskThatBlockedWaitsAndTheLimitIsReportedEachPeriod) {
  Reports reports;
  Held held;
  Chan<int> io_go(1);
  std::atomic<int> io_runs{0};
  Chan<int> stop(1);
  std::vector<std::unique_ptr<Chan<int>>> no_subs;
  std::atomic<int> ticks{0};
  Ended ended[2];
  Executor ex({.max_threads = 2, .reserve_threads = 1, .limit_report_every = 100ms});
  Finally release([&] { held.Release(); });

  ex.Spawn("io", BlockEachRun(io_go, io_runs), ended[0].Done());
  io_go.Send(1);
  ASSERT_TRUE(Eventually([&] { return io_runs == 1; }));
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) ex.Spawn("hung", held.Wait());
  ASSERT_TRUE(Eventually([&] { return held.in_call == 2; }));
  io_go.Send(2);
  ex.Spawn("ticker", FanOutEvery(5ms, stop, no_subs, ticks), ended[1].Done());
  ASSERT_TRUE(Eventually([&] { return ticks >= 60; }));
  const auto lasted = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(io_runs, 1);
  const std::vector<std::string> lines = reports.lines();
  EXPECT_GE(lines.size(), 2u);
  EXPECT_LE(lines.size(), static_cast<size_t>(lasted / 100ms) + 1);
  for (const std::string& line : lines) EXPECT_THAT(line, HasSubstr("hung"));
  EXPECT_EQ(ex.stats().threads, 3);

  held.Release();
  ASSERT_TRUE(Eventually([&] { return io_runs == 2; }));
  stop.Close();
  io_go.Close();
  for (Ended& e : ended) ASSERT_TRUE(e.Wait());
  ASSERT_TRUE(Eventually([&] { return held.ended == 2; }));
}

// A thread back from a blocking call waits for the processor a stuck task holds; when the stall
// frees it, that thread is woken for it, not left to its patience (here an hour).
TEST(ExecutorTest, AThreadBackFromACallTakesTheProcessorAStallFrees) {
  Held caller;
  std::atomic<bool> stuck_in{false};
  std::atomic<bool> stuck_release{false};
  Ended stuck_ended;
  Ended queued_ended;
  Executor ex({.processors = 1, .reacquire_patience = 1h, .stall_limit = 300ms});
  Finally release([&] {
    caller.Release();
    stuck_release = true;
  });

  ex.Spawn("caller", caller.Wait());
  ASSERT_TRUE(Eventually([&] { return caller.in_call == 1; }));
  auto stuck = [](std::atomic<bool>& in, std::atomic<bool>& release) -> Coro<> {
    in = true;
    while (!release) std::this_thread::sleep_for(1ms);  // not marked
    co_return;
  };
  // It runs on the processor the caller handed over.
  ex.Spawn("stuck", stuck(stuck_in, stuck_release), stuck_ended.Done());
  ASSERT_TRUE(Eventually([&] { return stuck_in.load(); }));
  ex.Spawn(
      "queued", []() -> Coro<> { co_return; }(), queued_ended.Done());
  caller.Release();  // the caller comes back to a processor the stuck task holds
  ASSERT_TRUE(Eventually([&] { return caller.ended == 1; }));
  ASSERT_TRUE(queued_ended.Wait());
  EXPECT_FALSE(stuck_ended.signal.Closed());
  stuck_release = true;
  ASSERT_TRUE(stuck_ended.Wait());
}

class ExecutorDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The system refuses the executor a thread: the process ends with a line that says so, before
// anything of the thread is recorded.
TEST_F(ExecutorDeathTest, AThreadTheSystemRefusesEndsTheProcessWithAFatalLine) {
  auto refuse = [](std::string, std::function<void()>) -> Task {
    throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
  };
  EXPECT_EXIT(
      {
        Executor ex({.name = "doomed", .start_thread = refuse});
        ex.Spawn("t", []() -> Coro<> { co_return; }());
        std::this_thread::sleep_for(10s);
      },
      ::testing::ExitedWithCode(1),
      "FATAL: executor doomed: cannot start a thread \\(0 running\\): pthread_create: "
      "Resource temporarily unavailable");
}

Coro<> RegionAcross(Chan<int>& ch) {
  BlockingRegion region;
  co_await Twice(1);        // runs on at once
  (void)co_await Recv(ch);  // suspends unless a value is there
}

// A blocking region held across a co_await that suspends its task ends the process with a
// panic of the task; one across a co_await answered at once is fine.
TEST_F(ExecutorDeathTest, ABlockingRegionHeldAcrossASuspensionEndsTheProcess) {
  EXPECT_EXIT(
      {
        Executor ex({});
        Chan<int> ready(1);
        ready.Send(1);
        Ended fine;
        ex.Spawn("fine", RegionAcross(ready), fine.Done());
        if (!fine.Wait()) std::_Exit(3);
        Chan<int> later(1);
        ex.Spawn("spanning", RegionAcross(later));
        std::this_thread::sleep_for(50ms);
        later.Send(1);
        std::this_thread::sleep_for(10s);
      },
      ::testing::ExitedWithCode(kUnrecoveredPanicExitCode),
      "task spanning: PANIC: a blocking region was held across a co_await");
}

}  // namespace
}  // namespace tq::kit
