// Executor: runs many coroutine tasks (coro.h) on a few threads. A task that waits with
// co_await holds no thread; a tick, a value in a channel or a deadline queues it again.
//
// What a task may assume:
// - At most `processors` tasks run their code at once, and a task never runs on two threads at
//   once. Between two co_awaits that suspend it, a task keeps its thread.
// - A call marked with a BlockingRegion (blocking.h: the kit's own blocking waits, commands to
//   the server, requests to the service, disk writes) keeps the task's processor while it is
//   short. Once it has lasted `handoff_after` (twice that at most) while other tasks wait, the
//   processor goes to them; when the call returns the task takes a processor back, and after
//   `reacquire_patience` without one it goes on regardless.
// - Timers (AddTimer and every deadline of coro.h) keep real monotonic time, whatever the tasks
//   do.
//
// What a task must not do:
// - Hold a mutex, a BlockingRegion or thread-local state across a co_await that may suspend: the
//   task may go on on another thread, after other tasks ran on this one. A BlockingRegion that
//   does so ends the process with a panic.
// - Make a long call without a BlockingRegion. Every other task then waits for it until it has
//   held its processor for `stall_limit`; only then do they go on, and until the call returns
//   one more task runs than there are processors.
//
// Limits: at most `max_threads` threads run tasks, one for each task in a blocking call and the
// rest for the queue. When every one of them is taken, up to `reserve_threads` more run the
// queued tasks that made no blocking call in their latest run (a ticker, tasks that only
// compute), so that these go on whatever the blocked ones do; the tasks that did block wait for
// a thread to come back. Reaching the limit is reported (report.h) at most once every
// `limit_report_every`, naming the tasks in blocking calls. A thread the system refuses to
// start ends the process with a fatal line.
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
    int max_threads = 64;  // threads that run tasks, blocked ones included
    // Threads beyond `max_threads` that run the tasks that did not block in their latest run
    // while every other thread is taken: one for the queue, one more should a task it runs
    // block after all.
    int reserve_threads = 2;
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
    Duration leave_to_keeper = std::chrono::milliseconds(2);
    // The least time between two reports that every thread is taken.
    Duration limit_report_every = std::chrono::minutes(1);
    // Starts a thread of the executor (tests inject failures).
    std::function<Task(std::string name, std::function<void()> fn)> start_thread = Go;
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
    int threads = 0;          // threads alive that run tasks, reserve threads included
    int reserve_threads = 0;  // of which reserve threads
    int max_running = 0;      // most tasks seen running their code at once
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
  class Parking {
   public:
    // REQUIRES: `l` holds the executor's lock, which is released meanwhile. Sleeps until an
    // Unpark after this call began, `until` (on the steady clock), or a spurious wake-up.
    void Park(std::unique_lock<std::mutex>& l, std::optional<Instant> until = std::nullopt);
    // REQUIRES: the executor's lock held. Wakes one sleeper, or every one.
    void Unpark(bool all = false);

   private:
    std::atomic<uint32_t> word_{0};
  };
  struct Timer {
    uint64_t id;
    std::function<void()> fire;
    std::shared_ptr<void> keep;
  };
  // One thread that runs tasks. Its fields are guarded by mu_, except those its own thread
  // alone touches.
  struct Worker {
    Task thread;
    bool reserve = false;  // a reserve thread (runs only tasks that did not block)
    bool holds_processor = false;
    Instant held_since{};               // when it took the processor
    bool in_call = false;               // its task is in a blocking call
    Instant call_since{};               // when the call began
    detail::Root* call_task = nullptr;  // the task in the call (null outside a task)
    // Its own thread's:
    int region_depth = 0;  // nesting of blocking regions
    uint64_t turn = 0;     // tasks it has resumed
  };

  void WorkerLoop(Worker* self);
  // REQUIRES: mu_ held. Sees that a thread comes to run the queue when a processor is free.
  void WakeLocked();
  // REQUIRES: mu_ held. Every thread that may run tasks is taken: reports it (now and then),
  // and has a reserve thread run the tasks that did not block in their latest run.
  void AtLimitLocked();
  // REQUIRES: mu_ held. The report of AtLimitLocked.
  std::string LimitReportLocked() const;
  // REQUIRES: mu_ held. Of the tasks queued since `first` tasks had been queued in all, those
  // that entered a blocking call in their latest run go after the others, in their order.
  void OrderBatchLocked(uint64_t first);
  // REQUIRES: mu_ held. Starts one more thread, or one more reserve thread, unless at its limit.
  bool StartWorkerLocked(bool reserve);
  // REQUIRES: mu_ held. Starts a thread running `fn`; a thread the system refuses ends the
  // process.
  Task StartThreadLocked(std::string name, std::function<void()> fn);
  // REQUIRES: mu_ held. Moves the timers due at `now` to `due`; returns the earliest deadline
  // still pending.
  std::optional<Instant> TakeDueLocked(Instant now, std::vector<Timer>& due);
  // REQUIRES: mu_ held. Gives the queue the processor of a task stuck in an unmarked call, or
  // of one in a blocking call past `handoff_after`.
  void CheckStallLocked(Instant now);
  // REQUIRES: mu_ held. When the processor `w` holds goes to waiting tasks: its task yields
  // before, or its blocking call returns or hands the processor over. Until then the thread is
  // trusted to look at the timers and the queue itself.
  Instant ReclaimAt(const Worker& w) const;
  // REQUIRES: mu_ held. The earliest moment the watch must look: a hand-off from a task in a
  // blocking call or a stall while tasks wait, a timer while no thread can fire it, or at once
  // for a report.
  std::optional<Instant> WatchDeadlineLocked() const;
  // REQUIRES: mu_ held. Arms, moves or disarms the watch's timer to WatchDeadlineLocked(),
  // starting the watch's thread the first time. With `earlier_only`, a timer armed before the
  // new deadline (or with none due) is left as it is: for the passing states of a thread that
  // runs tasks (a call returned, a task queued, a timer added), whose next call or sleep sets
  // the watch again, so that they cost no system calls. The watch looking early only costs it
  // a wake-up.
  void UpdateWatchLocked(bool earlier_only = false);
  // The watch's thread: sleeps on the timer, then hands stuck processors to the queue, fires
  // the timers nobody else can and writes the reports.
  void WatchLoop();
  // REQUIRES: mu_ held. Takes a free processor for `w`; false when none is free.
  bool TakeProcessorLocked(Worker* w, Instant now);
  // REQUIRES: mu_ held. Gives back the processor `w` holds, if any.
  void ReturnProcessorLocked(Worker* w);
  // Called by BlockingRegion on a thread of this executor.
  void EnterRegion(Worker* w);
  void LeaveRegion(Worker* w);
  // REQUIRES: mu_ held through `l`. Waits for a processor for `w` (not past the patience).
  void ReacquireLocked(Worker* w, std::unique_lock<std::mutex>& l);

  const Options opts_;
  mutable std::mutex mu_;
  // Everything below is guarded by mu_; the counters keep, between two passes of the lock:
  // - free_procs_ + (workers holding a processor) == max(1, processors);
  // - bounded_ + reserves_ == workers_.size(), bounded_ <= max_threads,
  //   reserves_ <= reserve_threads;
  // - idle_ counts the bounded workers asleep in idle_parked_ or keeper_parked_ (at most one,
  //   the keeper, in keeper_parked_, and then keeper_ is set); idle_reserves_ those asleep in
  //   reserve_parked_;
  // - waking_ (reserve_waking_) counts the threads woken or started and not yet back at the
  //   queue, at most: whichever such thread comes back first takes one off, so a spurious
  //   wake-up may take off another's;
  // - returning_ counts the workers back from a blocking call waiting for a processor; while
  //   any does, none takes a task from the queue.
  Parking idle_parked_;              // idle workers
  Parking keeper_parked_;            // the idle worker that keeps the deadlines
  Parking reserve_parked_;           // idle reserve workers
  std::condition_variable proc_cv_;  // workers back from a blocking call
  std::deque<Item> ready_;
  uint64_t pushed_ = 0;  // tasks ever queued
  std::multimap<Instant, Timer> timers_;
  uint64_t next_timer_id_ = 1;
  int free_procs_;
  int bounded_ = 0;
  int reserves_ = 0;
  int idle_ = 0;
  int idle_reserves_ = 0;
  int waking_ = 0;
  int reserve_waking_ = 0;
  int returning_ = 0;
  bool keeper_ = false;
  Instant keeper_until_ = Instant::max();
  int watch_fd_;                     // the watch's timer (a timerfd)
  std::optional<Instant> watch_at_;  // when it is armed for
  Task watch_task_;
  std::string limit_report_;                    // for the watch to write
  Instant next_limit_report_ = Instant::min();  // the earliest time for the next one
  bool stopping_ = false;
  Stats stats_;
  std::vector<std::unique_ptr<Worker>> workers_;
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
