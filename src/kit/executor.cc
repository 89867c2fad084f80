// How the executor runs its tasks.
//
// The agent's periodic tasks spend nearly all their time waiting for their next tick; a thread
// per task makes every tick wake each of them in turn, which on a virtual machine costs more
// than the work. Here a waiting task holds no thread: whatever ends its wait puts it on the run
// queue (Post), and the workers take tasks off the queue, each holding one of the processors
// while its task runs.
//
// Blocking calls. A task that enters a BlockingRegion keeps its processor while the call is
// short; once it has lasted `handoff_after` with other tasks queued (twice that at most: the
// deadlines are kept in steps of it), the processor goes to the queue: an idle worker (started on
// demand, up to `max_threads`) takes it and runs the queue, and the task takes a processor again
// when the call returns. Most calls end before anyone needs the processor, so they cost no
// hand-off between threads, and a task stuck on a hung server holds up the others for twice
// `handoff_after` at most. A worker back from a call goes before the queue; one that waits too
// long to take a processor back (the holder may itself wait for something this worker's task
// holds) runs without one. A task that keeps its processor past `stall_limit` while others wait
// (it blocks in a call nobody marked) loses it to the queued tasks and runs on without it.
//
// The watch. These deadlines (a hand-off, a stall, a timer while every worker is blocked) are
// kept by a kernel timer that one thread of its own sleeps on. Arming and disarming it wakes
// nobody, so a call that returns before its hand-off is due costs no thread a wake-up. A worker
// holding a processor fires the due timers itself as it passes through its loop; an idle one,
// the keeper, sleeps until the earliest timer. The watch also writes the reports, so that no
// worker writes to the log under the executor's lock.
//
// At the limit. When every bounded worker is taken (in a blocking call or running a task) and
// another is needed, reserve workers (up to `reserve_threads`) run the queued tasks that made
// no blocking call in their latest run, skipping the others; those wait for a bounded worker.
// A reserve worker never keeps the timers: while it sleeps the watch fires them.
#include "kit/executor.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <system_error>
#include <utility>

#include "kit/exit.h"
#include "kit/panic.h"
#include "kit/report.h"

namespace tq::kit {
namespace {

// How long a worker back from a blocking call spins for a processor before it sleeps.
constexpr Duration kReacquireSpin = std::chrono::microseconds(50);

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

thread_local Executor* tls_executor = nullptr;
thread_local DeferredWakes* tls_deferred = nullptr;
thread_local void* tls_worker = nullptr;

Instant SteadyNow() {
  return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
}

// `at` rounded up to a whole number of `step`s.
Instant RoundUp(Instant at, Duration step) {
  step = std::max<Duration>(Duration(1), step);
  return Instant((at.time_since_epoch() + step - Duration(1)) / step * step);
}

// `at` as a time on the monotonic clock, which steady_clock reads; `floor` ns at the earliest.
timespec MonotonicTime(Instant at, int64_t floor) {
  const auto ns = std::max<int64_t>(floor, at.time_since_epoch().count());
  return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// Arms `fd` (a timerfd on the monotonic clock) to expire once at `at`, or disarms it.
void SetWatchTimer(int fd, std::optional<Instant> at) {
  itimerspec when{};
  if (at) when.it_value = MonotonicTime(*at, 1);  // a time of 0 would disarm it
  timerfd_settime(fd, TFD_TIMER_ABSTIME, &when, nullptr);
}

bool BlockedLastRun(const detail::Root* root) { return root != nullptr && root->blocked_last_run; }

// "a (2), b": each name once, in order, with how often it appears when more than once.
std::string CountedNames(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out;
  for (size_t i = 0; i < names.size();) {
    size_t j = i;
    while (j < names.size() && names[j] == names[i]) ++j;
    if (!out.empty()) out += ", ";
    out += names[i];
    if (j - i > 1) out += " (" + std::to_string(j - i) + ")";
    i = j;
  }
  return out;
}

[[noreturn]] void RegionSpannedASuspension() {
  ReportPanic(CurrentTaskName(),
              std::make_exception_ptr(
                  Panic("a blocking region was held across a co_await that suspended its task")));
  Exit(kUnrecoveredPanicExitCode);
}

}  // namespace

void Executor::Parking::Park(std::unique_lock<std::mutex>& l, std::optional<Instant> until) {
  const uint32_t seen = word_.load(std::memory_order_relaxed);
  const timespec at = until ? MonotonicTime(*until, 0) : timespec{};
  l.unlock();
  // An Unpark between the look at the word and the sleep changed the word: the sleep ends at once.
  syscall(SYS_futex, &word_, FUTEX_WAIT_BITSET_PRIVATE, seen, until ? &at : nullptr, nullptr,
          FUTEX_BITSET_MATCH_ANY);
  l.lock();
}

void Executor::Parking::Unpark(bool all) {
  word_.fetch_add(1, std::memory_order_relaxed);
  syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, all ? INT_MAX : 1, nullptr, nullptr, 0);
}

Executor::Executor(Options o)
    : opts_(std::move(o)),
      free_procs_(std::max(1, opts_.processors)),
      watch_fd_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {
  if (watch_fd_ < 0) {
    throw std::system_error(errno, std::generic_category(), "executor " + opts_.name + ": timerfd");
  }
}

Executor::~Executor() {
  std::vector<Worker*> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
    idle_parked_.Unpark(/*all=*/true);
    keeper_parked_.Unpark(/*all=*/true);
    reserve_parked_.Unpark(/*all=*/true);
    proc_cv_.notify_all();
    if (watch_task_.Joinable()) SetWatchTimer(watch_fd_, Instant{});  // at once: it ends
    for (auto& w : workers_) all.push_back(w.get());
  }
  for (Worker* w : all) w->thread.Join();
  if (watch_task_.Joinable()) watch_task_.Join();
  close(watch_fd_);
}

void Executor::Spawn(std::string name, Coro<> task, std::function<void(std::exception_ptr)> done) {
  auto* root = new detail::Root{std::move(name), this, std::move(done), true};
  auto h = task.Release();
  h.promise().root = root;
  Post(h, root);
}

Executor::Stats Executor::stats() const {
  std::lock_guard<std::mutex> l(mu_);
  Stats s = stats_;
  s.threads = static_cast<int>(workers_.size());
  s.reserve_threads = reserves_;
  return s;
}

void Executor::Post(std::coroutine_handle<> h, detail::Root* root) {
  std::lock_guard<std::mutex> l(mu_);
  DeferredWakes* const d = tls_deferred;
  if (d != nullptr && std::none_of(d->pending_.begin(), d->pending_.end(),
                                   [this](const auto& p) { return p.first == this; })) {
    d->pending_.emplace_back(this, pushed_);
  }
  ready_.push_back({h, root});
  ++pushed_;
  if (d == nullptr) WakeLocked();
}

void Executor::OrderBatchLocked(uint64_t first) {
  const uint64_t popped = pushed_ - ready_.size();  // tasks ever taken off the queue
  const uint64_t start = first > popped ? first - popped : 0;
  if (start + 1 >= ready_.size()) return;
  std::stable_partition(ready_.begin() + static_cast<std::ptrdiff_t>(start), ready_.end(),
                        [](const Item& i) { return !BlockedLastRun(i.root); });
}

DeferredWakes::DeferredWakes() : outer_(tls_deferred) { tls_deferred = this; }

DeferredWakes::~DeferredWakes() {
  tls_deferred = outer_;
  for (const auto& [e, first] : pending_) {
    std::lock_guard<std::mutex> l(e->mu_);
    e->OrderBatchLocked(first);
    e->WakeLocked();
  }
}

uint64_t Executor::AddTimer(Instant at, std::function<void()> fire, std::shared_ptr<void> keep) {
  std::lock_guard<std::mutex> l(mu_);
  const uint64_t id = next_timer_id_++;
  timers_.emplace(at, Timer{id, std::move(fire), std::move(keep)});
  if (keeper_) {
    if (at < keeper_until_) keeper_parked_.Unpark();
  } else if (workers_.empty() && !stopping_) {
    StartWorkerLocked(/*reserve=*/false);  // it keeps the timers, and runs what they wake
  } else {
    UpdateWatchLocked(/*earlier_only=*/true);  // a watch due sooner looks early at worst
  }
  return id;
}

void Executor::CancelTimer(uint64_t id, Instant at) {
  std::lock_guard<std::mutex> l(mu_);
  const auto [first, last] = timers_.equal_range(at);
  for (auto it = first; it != last; ++it) {
    if (it->second.id == id) {
      timers_.erase(it);
      return;
    }
  }
}

void Executor::WakeLocked() {
  if (ready_.empty() || stopping_) return;
  // Workers back from a blocking call come first; they are woken when a processor frees up.
  if (returning_ > 0) return;
  if (free_procs_ - waking_ - reserve_waking_ <= 0) {
    // Tasks now wait for the holder, or for a thread that is about to take the queue. A watch
    // armed earlier (say for the holder's last call) is left: it looks early at worst.
    UpdateWatchLocked(/*earlier_only=*/true);
    return;
  }
  // The keeper wakes soon for a timer: it runs the queue then, and no other thread need wake.
  if (keeper_ && idle_ > waking_ && keeper_until_ <= SteadyNow() + opts_.leave_to_keeper) return;
  const int plain_idle = idle_ - (keeper_ ? 1 : 0);
  if (plain_idle > waking_) {
    ++waking_;
    idle_parked_.Unpark();
  } else if (keeper_ && idle_ > waking_) {
    ++waking_;
    keeper_parked_.Unpark();
  } else if (!StartWorkerLocked(/*reserve=*/false) && idle_ == 0) {
    AtLimitLocked();
  }
}

void Executor::AtLimitLocked() {
  const Instant now = SteadyNow();
  if (now >= next_limit_report_) {
    next_limit_report_ = SaturatingAdd(now, opts_.limit_report_every);
    limit_report_ = LimitReportLocked();
    UpdateWatchLocked();  // the watch writes it at once
  }
  if (std::all_of(ready_.begin(), ready_.end(),
                  [](const Item& i) { return BlockedLastRun(i.root); })) {
    return;  // nothing a reserve worker would run
  }
  if (idle_reserves_ > reserve_waking_) {
    ++reserve_waking_;
    reserve_parked_.Unpark();
  } else if (reserve_waking_ == 0) {
    StartWorkerLocked(/*reserve=*/true);
  }
}

std::string Executor::LimitReportLocked() const {
  std::vector<std::string> in_calls;
  int running = 0;
  for (const auto& w : workers_) {
    if (w->reserve) continue;
    // The task of a worker in a call lives at least until the call returns; that of a running
    // worker may end at any moment, so only those in calls are named.
    if (w->in_call) {
      in_calls.push_back(w->call_task != nullptr ? w->call_task->name : "(no task)");
    } else {
      ++running;
    }
  }
  std::string text = "executor " + opts_.name + ": all " + std::to_string(opts_.max_threads) +
                     " threads that may run tasks are taken, " + std::to_string(in_calls.size()) +
                     " by tasks in blocking calls";
  if (!in_calls.empty()) text += " (" + CountedNames(std::move(in_calls)) + ")";
  if (running > 0) text += " and " + std::to_string(running) + " by running tasks";
  text += "; tasks that did not block in their latest run go on on reserve threads (at most " +
          std::to_string(opts_.reserve_threads) + "), the others wait";
  return text;
}

Instant Executor::ReclaimAt(const Worker& w) const {
  // In steps, so that the calls and the tasks that a tick sets off one after another within a
  // step leave the watch's deadline where it is (each move is a system call). A call hands its
  // processor over at most one hand-off time late; a stall is seen at most a quarter of the
  // limit late.
  if (w.in_call) return RoundUp(w.call_since + opts_.handoff_after, opts_.handoff_after);
  return RoundUp(w.held_since + opts_.stall_limit, opts_.stall_limit / 4);
}

std::optional<Instant> Executor::WatchDeadlineLocked() const {
  if (!limit_report_.empty()) return Instant{};
  std::optional<Instant> at;
  const auto earliest = [&at](Instant t) {
    if (!at || t < *at) at = t;
  };
  const bool waiting = !ready_.empty() && free_procs_ <= 0;
  std::optional<Instant> trusted;
  for (const auto& w : workers_) {
    if (!w->holds_processor) continue;
    const Instant until = ReclaimAt(*w);
    if (waiting) earliest(until);
    if (!trusted || until > *trusted) trusted = until;
  }
  if (!timers_.empty() && !keeper_ && waking_ == 0) {
    earliest(trusted ? std::max(*trusted, timers_.begin()->first) : timers_.begin()->first);
  }
  return at;
}

void Executor::UpdateWatchLocked(bool earlier_only) {
  if (stopping_) return;  // the watch is armed to end at once
  const std::optional<Instant> at = WatchDeadlineLocked();
  if (at == watch_at_) return;
  if (earlier_only && watch_at_ && (!at || *at > *watch_at_)) return;
  if (at && !watch_task_.Joinable()) {
    watch_task_ = StartThreadLocked(opts_.name + ".watch", [this] { WatchLoop(); });
  }
  SetWatchTimer(watch_fd_, at);
  watch_at_ = at;
  ++stats_.watch_moves;
}

void Executor::WatchLoop() {
  std::vector<Timer> due;
  for (;;) {
    uint64_t expirations = 0;
    if (read(watch_fd_, &expirations, sizeof expirations) < 0 && errno != EINTR &&
        errno != EAGAIN) {
      return;
    }
    std::unique_lock<std::mutex> l(mu_);
    if (stopping_) return;
    watch_at_.reset();  // it expired, or is armed again by whoever moved it (and moved again below)
    const Instant now = SteadyNow();
    CheckStallLocked(now);
    // Timers that no thread will fire: every thread is blocked past its hand-off, or runs a task
    // past the limit.
    const bool trusted = std::any_of(workers_.begin(), workers_.end(), [&](const auto& w) {
      return w->holds_processor && now < ReclaimAt(*w);
    });
    if (!keeper_ && waking_ == 0 && !trusted) TakeDueLocked(now, due);
    std::string report = std::exchange(limit_report_, std::string());
    if (!due.empty() || !report.empty()) {
      l.unlock();
      if (!report.empty()) Report(Severity::kWarning, report);
      for (Timer& t : due) t.fire();
      due.clear();
      l.lock();
      if (stopping_) return;
    }
    UpdateWatchLocked();
  }
}

Task Executor::StartThreadLocked(std::string name, std::function<void()> fn) {
  try {
    return opts_.start_thread(std::move(name), std::move(fn));
  } catch (const std::exception& e) {
    // Nothing is recorded of the thread yet.
    Fatal("executor " + opts_.name + ": cannot start a thread (" + std::to_string(workers_.size()) +
          " running): " + e.what());
  }
}

bool Executor::StartWorkerLocked(bool reserve) {
  if (reserve ? reserves_ >= opts_.reserve_threads : bounded_ >= opts_.max_threads) return false;
  auto w = std::make_unique<Worker>();
  w->reserve = reserve;
  Worker* self = w.get();
  // The thread takes mu_ before it looks at anything, so it finds itself recorded below.
  w->thread = StartThreadLocked(reserve ? opts_.name + ".reserve" : opts_.name,
                                [this, self] { WorkerLoop(self); });
  workers_.push_back(std::move(w));
  ++(reserve ? reserves_ : bounded_);
  ++(reserve ? reserve_waking_ : waking_);  // until the thread first looks at the queue
  return true;
}

std::optional<Instant> Executor::TakeDueLocked(Instant now, std::vector<Timer>& due) {
  if (timers_.empty()) return std::nullopt;
  while (!timers_.empty() && timers_.begin()->first <= now) {
    due.push_back(std::move(timers_.begin()->second));
    timers_.erase(timers_.begin());
  }
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first;
}

void Executor::CheckStallLocked(Instant now) {
  if (ready_.empty() || free_procs_ > 0) return;
  int freed = 0;
  for (auto& w : workers_) {
    if (w->holds_processor && ((w->in_call && now - w->call_since >= opts_.handoff_after) ||
                               now - w->held_since >= opts_.stall_limit)) {
      // Its task goes on without a processor; the processor goes to the others.
      w->holds_processor = false;
      ++free_procs_;
      ++freed;
    }
  }
  if (freed == 0) return;
  // Workers back from a blocking call take them first, and wake no other thread for the queue.
  for (int i = 0; i < std::min(freed, returning_); ++i) proc_cv_.notify_one();
  WakeLocked();
}

bool Executor::TakeProcessorLocked(Worker* w, Instant now) {
  if (free_procs_ <= 0) return false;
  --free_procs_;
  w->holds_processor = true;
  w->held_since = now;
  const int running = std::max(1, opts_.processors) - free_procs_;
  stats_.max_running = std::max(stats_.max_running, running);
  return true;
}

void Executor::ReturnProcessorLocked(Worker* w) {
  if (!w->holds_processor) return;
  w->holds_processor = false;
  ++free_procs_;
  if (returning_ > 0) proc_cv_.notify_one();
}

void Executor::WorkerLoop(Worker* self) {
  tls_executor = this;
  tls_worker = self;
  int& waking = self->reserve ? reserve_waking_ : waking_;
  std::unique_lock<std::mutex> l(mu_);
  if (waking > 0) --waking;  // started by WakeLocked (or to keep the timers)
  std::vector<Timer> due;
  for (;;) {
    // One look at the clock serves the whole pass: nothing below waits.
    const Instant now = SteadyNow();
    const std::optional<Instant> next = TakeDueLocked(now, due);
    if (!due.empty()) {
      // This thread runs what the timers wake next: it counts as coming to the queue, so their
      // posts wake no other thread for it.
      ++waking;
      l.unlock();
      for (Timer& t : due) t.fire();
      due.clear();
      l.lock();
      if (waking > 0) --waking;
      continue;
    }
    CheckStallLocked(now);
    if (!ready_.empty() && returning_ == 0) {
      const auto it = self->reserve
                          ? std::find_if(ready_.begin(), ready_.end(),
                                         [](const Item& i) { return !BlockedLastRun(i.root); })
                          : ready_.begin();
      if (it != ready_.end() && TakeProcessorLocked(self, now)) {
        const Item item = *it;
        if (it == ready_.begin()) {
          ready_.pop_front();
        } else {
          ready_.erase(it);
        }
        // The watch looks while tasks wait, and not once the queue is empty.
        if (ready_.empty() == watch_at_.has_value()) UpdateWatchLocked(/*earlier_only=*/true);
        if (item.root != nullptr) item.root->blocked_last_run = false;
        ++stats_.resumes;
        ++self->turn;
        l.unlock();
        detail::Root* const before = detail::SwapCurrentRoot(item.root);
        item.h.resume();
        detail::SwapCurrentRoot(before);
        l.lock();
        ReturnProcessorLocked(self);
        continue;
      }
    }
    if (stopping_) break;
    if (self->reserve) {
      // What it leaves in the queue (tasks that blocked last time, say, which it came for as
      // the timers woke them) is for a bounded worker.
      if (!ready_.empty()) WakeLocked();
      UpdateWatchLocked();  // the timers are the watch's again, not left to this thread
      ++idle_reserves_;
      reserve_parked_.Park(l);
      --idle_reserves_;
      if (reserve_waking_ > 0) --reserve_waking_;
      continue;
    }
    const bool keeper = !keeper_;
    ++idle_;
    if (keeper) {
      keeper_ = true;
      keeper_until_ = next.value_or(Instant::max());
      // The timers have a keeper again. A watch due after the keeper wakes is left armed: the
      // keeper moves it once it runs tasks again, so a pacing timer every few milliseconds
      // costs no disarming and arming in between.
      if (watch_at_ && (!next || *watch_at_ < *next + opts_.leave_to_keeper)) UpdateWatchLocked();
      keeper_parked_.Park(l, next);
      keeper_ = false;
      keeper_until_ = Instant::max();
    } else {
      if (watch_at_) UpdateWatchLocked();  // may have been left early while this thread ran
      idle_parked_.Park(l);
    }
    --idle_;
    if (waking_ > 0) --waking_;
  }
}

void Executor::EnterRegion(Worker* w) {
  std::lock_guard<std::mutex> l(mu_);
  detail::Root* const root = detail::CurrentRoot();
  if (root != nullptr) root->blocked_last_run = true;
  w->in_call = true;
  w->call_since = SteadyNow();
  w->call_task = root;
  if (!w->holds_processor) WakeLocked();
  UpdateWatchLocked();
}

void Executor::LeaveRegion(Worker* w) {
  std::unique_lock<std::mutex> l(mu_);
  w->in_call = false;
  w->call_task = nullptr;
  // Nobody needed the processor meanwhile: the task goes on at once. The call's hand-off
  // deadline is left armed: the task's next call, or this thread's next sleep, moves it, and
  // until then the watch looking early only costs it a wake-up.
  if (w->holds_processor) {
    if (watch_at_) UpdateWatchLocked(/*earlier_only=*/true);
    return;
  }
  ReacquireLocked(w, l);
  UpdateWatchLocked();
}

void Executor::ReacquireLocked(Worker* w, std::unique_lock<std::mutex>& l) {
  const Instant now = SteadyNow();
  if (returning_ == 0 && TakeProcessorLocked(w, now)) return;
  ++returning_;
  // The holder's task is usually short: a brief spin saves this thread a sleep and the holder
  // a wake-up to hand the processor back.
  const Instant spin_until = now + kReacquireSpin;
  while (free_procs_ <= 0 && !stopping_ && SteadyNow() < spin_until) {
    l.unlock();
    CpuRelax();
    l.lock();
  }
  const Instant give_up = now + opts_.reacquire_patience;
  while (free_procs_ <= 0 && !stopping_) {
    if (proc_cv_.wait_until(l, give_up) == std::cv_status::timeout) break;
  }
  --returning_;
  // Past its patience the thread goes on without a processor: whoever holds the processor may
  // itself be waiting for something this thread's task holds.
  TakeProcessorLocked(w, SteadyNow());
  if (returning_ > 0 && free_procs_ > 0) proc_cv_.notify_one();
}

BlockingRegion::BlockingRegion() {
  if (tls_executor == nullptr) return;
  auto* w = static_cast<Executor::Worker*>(tls_worker);
  worker_ = w;
  turn_ = w->turn;
  if (w->region_depth++ > 0) return;
  executor_ = tls_executor;
  executor_->EnterRegion(w);
}

BlockingRegion::~BlockingRegion() {
  if (worker_ == nullptr) return;
  // Ending on another thread, or after this thread ran other tasks, would leave both threads'
  // call state wrong for good.
  auto* w = static_cast<Executor::Worker*>(tls_worker);
  if (w != worker_ || w->turn != turn_) RegionSpannedASuspension();
  if (--w->region_depth > 0 || executor_ == nullptr) return;
  executor_->LeaveRegion(w);
}

namespace detail {

void FinishTask(std::coroutine_handle<> h, PromiseBase& p) noexcept {
  Root* root = p.root;
  std::exception_ptr error = p.error;
  h.destroy();
  if (root == nullptr) return;
  if (root->done) {
    root->done(error);
  } else if (error) {
    ReportPanic(root->name, error);
    Exit(kUnrecoveredPanicExitCode);
  }
  if (root->on_heap) delete root;
}

}  // namespace detail
}  // namespace tq::kit
