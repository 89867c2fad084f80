// Executor: runs many coroutine tasks (coro.h) on a few threads.
//
// The agent's periodic tasks spend nearly all their time waiting for their next tick; a thread
// per task makes every tick wake each of them in turn, which on a virtual machine costs more
// than the work. On the executor a waiting task holds no thread: a tick, a value in a channel,
// or a deadline puts it on the run queue, and the executor's threads take tasks off the queue.
//
// Processors: at most `processors` tasks run their code at the same time. A task that enters a
// call that may block (BlockingRegion: every blocking wait of the concurrency kit, commands to
// the server, requests to the service, disk writes) keeps its processor while the call is
// short; once it has lasted `handoff_after` with other tasks queued (twice that at most: the
// deadlines are kept in steps of it), an idle thread (started on demand, up to `max_threads`)
// takes the processor over and runs the queue, and the task takes a processor again when the
// call returns. Most calls end before anyone needs the processor, so they cost no hand-off
// between threads, and a task stuck on a hung server still holds up the others for twice
// `handoff_after` at most. A thread that waits too long to take a processor back
// (the holder may itself wait for something this thread holds) runs without one; a task that
// keeps its processor past `stall_limit` while others wait (it blocks in a call nobody marked)
// loses it to the queued tasks.
//
// The watch: these deadlines (a hand-off, a stall, a timer while every thread is blocked) are
// kept by a kernel timer that one thread of the executor sleeps on. Arming and disarming it
// wakes nobody, so a call that returns before its hand-off is due costs no thread a wake-up.
//
// A task never runs on two threads at once. Timers keep real monotonic time.
//
// Thread-safety: every member may be called from any thread.
#ifndef TQ_KIT_EXECUTOR_H_
#define TQ_KIT_EXECUTOR_H_

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/blocking.h"
#include "kit/clock.h"
#include "kit/coro.h"
#include "kit/task.h"

namespace tq::kit {

class Executor {
 public:
  struct Options {
    int processors = 1;    // tasks running their code at once (blocked calls not counted)
    int max_threads = 64;  // threads at most, blocked ones included
    std::string name = "executor";
    // A thread back from a blocking call that has waited this long for a processor goes on
    // without one.
    Duration reacquire_patience = std::chrono::milliseconds(20);
    // A task that has kept a processor this long while others wait for it is deemed blocked in
    // a call nobody marked, and its processor goes to them.
    Duration stall_limit = std::chrono::milliseconds(200);
    // A task in a blocking call keeps its processor this long (up to twice this long) while
    // others wait for it.
    Duration handoff_after = std::chrono::milliseconds(2);
    // Tasks queued while the thread that keeps the timers is due to wake within this long wake
    // no other thread: the keeper runs them when it wakes.
    Duration join_keeper = std::chrono::milliseconds(2);
  };

  explicit Executor(Options o);
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  // REQUIRES: every task has ended. Stops the threads and waits for them.
  ~Executor();

  // Starts `task` under `name`. When it ends, `done` runs (on one of the executor's threads)
  // with what it threw, or null; without `done`, a throw is reported as a panic of `name`
  // and ends the process, as for a task started with Go.
  void Spawn(std::string name, Coro<> task, std::function<void(std::exception_ptr)> done = {});

  // Figures for tests and self-monitoring.
  struct Stats {
    int threads = 0;      // threads alive
    int max_running = 0;  // most tasks seen running their code at once
    uint64_t resumes = 0;
    uint64_t watch_moves = 0;  // the watch's timer armed, moved or disarmed
  };
  Stats stats() const;

  // For the awaitables of coro.h: puts a suspended task on the run queue.
  void Post(std::coroutine_handle<> h, detail::Root* root);
  // Runs `fire` (on an executor thread, without the executor's lock) once `at` has passed on
  // the real monotonic clock, unless cancelled first; `keep` is held until then (so a `fire`
  // that only holds a pointer, stored without an allocation, can reach what `keep` owns).
  // Returns an id for CancelTimer.
  uint64_t AddTimer(Instant at, std::function<void()> fire, std::shared_ptr<void> keep = {});
  // Cancels the timer `id` added for `at`, unless it fired already.
  void CancelTimer(uint64_t id, Instant at);

 private:
  friend class BlockingRegion;
  friend class DeferredWakes;
  struct Item {
    std::coroutine_handle<> h;
    detail::Root* root;
  };
  // Where idle threads sleep: a futex word. A thread back from a condition variable's wait takes
  // the lock as if others wanted it, so that its next unlock makes a system call even when nobody
  // waits; a thread back from here takes the lock as any other caller does.
  class Bed {
   public:
    // REQUIRES: `l` holds the executor's lock, which is released meanwhile. Sleeps until a
    // Wake after this call began, `until` (on the steady clock), or a spurious wake-up.
    void Sleep(std::unique_lock<std::mutex>& l, std::optional<Instant> until = std::nullopt);
    // REQUIRES: the executor's lock held. Wakes one sleeper, or every one.
    void Wake(bool all = false);

   private:
    std::atomic<uint32_t> word_{0};
  };
  struct Timer {
    uint64_t id;
    std::function<void()> fire;
    std::shared_ptr<void> keep;
  };
  // One thread of the executor; its fields are guarded by mu_ except `depth`, which only its
  // own thread touches.
  struct Carrier {
    Executor* executor = nullptr;
    Task task;
    bool holds = false;      // holds a processor
    Instant since{};         // when it took the processor
    bool in_region = false;  // in a blocking call
    Instant region_since{};  // when the call began
    int depth = 0;           // nesting of blocking regions
  };

  void CarrierLoop(Carrier* self);
  // REQUIRES: mu_ held. Sees that a thread comes to run the queue when a processor is free.
  void WakeLocked();
  // REQUIRES: mu_ held. Of the tasks queued since `first` tasks had been queued in all, those
  // that entered a blocking call in their latest run go after the others, in their order.
  void OrderBatchLocked(uint64_t first);
  // REQUIRES: mu_ held. Starts one more thread unless at the limit.
  bool StartThreadLocked();
  // REQUIRES: mu_ held. Moves the timers due at `now` to `due`; returns the earliest deadline
  // still pending.
  std::optional<Instant> TakeDueLocked(Instant now, std::vector<Timer>& due);
  // REQUIRES: mu_ held. Gives the queue the processor of a task stuck in an unmarked call, or
  // of one in a blocking call past `handoff_after`.
  void CheckStallLocked(Instant now);
  // REQUIRES: mu_ held. Until when a thread holding a processor is trusted to look at the
  // timers and the queue itself: a task yields soon, and a blocking call returns soon or hands
  // its processor over.
  Instant TrustedUntil(const Carrier& c) const;
  // REQUIRES: mu_ held. The earliest moment the watch must look: a hand-off from a task in a
  // blocking call or a stall while tasks wait, or a timer while no thread can fire it.
  std::optional<Instant> WatchDeadlineLocked() const;
  // REQUIRES: mu_ held. Arms, moves or disarms the watch's timer to WatchDeadlineLocked(),
  // starting the watch's thread the first time. With `earlier_only`, a timer armed before the
  // new deadline (or with none due) is left as it is: for the passing states of a thread that
  // runs tasks (a call returned, a task queued, a timer added), whose next call or sleep sets
  // the watch again, so that they cost no system calls. The watch looking early only costs it
  // a wake-up.
  void UpdateWatchLocked(bool earlier_only = false);
  // The watch's thread: sleeps on the timer, then hands stuck processors to the queue and fires
  // the timers nobody else can.
  void WatchLoop();
  // REQUIRES: mu_ held. Takes a free processor for `c`; false when none is free.
  bool TakeProcessorLocked(Carrier* c, Instant now);
  // REQUIRES: mu_ held. Gives back the processor `c` holds, if any.
  void ReturnProcessorLocked(Carrier* c);
  // Called by BlockingRegion on a thread of this executor.
  void EnterRegion(Carrier* c);
  void LeaveRegion(Carrier* c);
  // REQUIRES: mu_ held through `l`. Waits for a processor for `c` (not past the patience).
  void ReacquireLocked(Carrier* c, std::unique_lock<std::mutex>& l);

  const Options opts_;
  mutable std::mutex mu_;
  Bed idle_bed_;                     // idle threads
  Bed keeper_bed_;                   // the idle thread that keeps the deadlines
  std::condition_variable proc_cv_;  // threads back from a blocking call
  std::deque<Item> ready_;
  uint64_t pushed_ = 0;  // tasks ever queued
  std::multimap<Instant, Timer> timers_;
  uint64_t next_timer_id_ = 1;
  int free_procs_;
  int idle_ = 0;       // idle threads, the keeper included
  int waking_ = 0;     // idle threads notified and not yet back at work
  int returning_ = 0;  // threads waiting to take a processor back
  bool keeper_ = false;
  Instant keeper_until_ = Instant::max();
  int watch_fd_;                     // the watch's timer (a timerfd)
  std::optional<Instant> watch_at_;  // when it is armed for
  Task watch_task_;
  bool stopping_ = false;
  Stats stats_;
  std::vector<std::unique_ptr<Carrier>> carriers_;
};

// Within its scope, tasks put on an executor's run queue by this thread wake no thread until the
// scope ends, when one wake covers them all: for a thread that wakes many tasks at once (a
// ticker's fan-out), so the first woken thread does not contend with the rest of the posts.
// At the end of the scope the tasks it queued that entered a blocking call in their latest run
// go after the others, so the tasks that only compute are done before a blocking call can hold
// them up, and the last blocking call finds nothing queued to hand over.
class DeferredWakes {
 public:
  DeferredWakes();
  ~DeferredWakes();
  DeferredWakes(const DeferredWakes&) = delete;
  DeferredWakes& operator=(const DeferredWakes&) = delete;

 private:
  friend class Executor;
  DeferredWakes* outer_;
  // Each executor posted to, with the count of tasks it had queued in all before the first.
  std::vector<std::pair<Executor*, uint64_t>> pending_;
};

}  // namespace tq::kit

#endif  // TQ_KIT_EXECUTOR_H_
