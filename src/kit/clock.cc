#include "kit/clock.h"

#include <algorithm>
#include <optional>

#include "kit/blocking.h"

namespace tq::kit {

void Clock::Sleep(Duration d) {
  if (d <= Duration::zero()) return;
  SleepUntil(After(d));
}

void Clock::SleepUntil(Instant deadline) {
  BlockingRegion region;
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> l(mu);
  WaitUntil(l, cv, deadline, [] { return false; });
}

namespace {

class Real : public Clock {
 public:
  WallTime Now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
  Instant Monotonic() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
  }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                 const std::function<bool()>& done) override {
    if (deadline == Instant::max()) {
      cv.wait(lock, done);
      return true;
    }
    return cv.wait_until(lock, deadline, done);
  }
};

}  // namespace

Clock& RealClock() {
  static Real* clock = new Real();  // never destroyed: tasks may use it during exit
  return *clock;
}

FakeClock::FakeClock(WallTime start) : wall_ns_(start.time_since_epoch().count()) {}

WallTime FakeClock::Now() const { return WallTime(Duration(wall_ns_.load())); }

Instant FakeClock::Monotonic() const { return Instant(Duration(mono_ns_.load())); }

// The waiter's own lock is released while it registers and unregisters with the clock, so
// the clock's mutex is never taken while a waiter's lock is held; the clock takes a waiter's
// lock (under its own) to wake it, which cannot miss a waiter between its check and its wait.
bool FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          Instant deadline, const std::function<bool()>& done) {
  if (done()) return true;
  Sleeper me{lock.mutex(), &cv, deadline};
  lock.unlock();
  {
    std::lock_guard<std::mutex> l(mu_);
    sleepers_.push_back(&me);
    waiters_changed_.notify_all();
  }
  lock.lock();
  for (;;) {
    if (done() || Monotonic() >= deadline) break;
    cv.wait(lock);
  }
  lock.unlock();
  {
    std::lock_guard<std::mutex> l(mu_);
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &me));
    waiters_changed_.notify_all();
  }
  lock.lock();
  return done();
}

void FakeClock::WakeAll() {
  // REQUIRES: mu_ held. Taking a waiter's lock here is safe: waiters never hold their lock
  // while taking mu_.
  for (Sleeper* s : sleepers_) {
    std::lock_guard<std::mutex> l(*s->mu);
    s->cv->notify_all();
  }
}

void FakeClock::Advance(Duration d) {
  std::lock_guard<std::mutex> l(mu_);
  wall_ns_ = SaturatingAdd(wall_ns_.load(), d.count());
  mono_ns_ = SaturatingAdd(mono_ns_.load(), d.count());
  WakeAll();
}

bool FakeClock::AdvanceToNextDeadline() {
  std::lock_guard<std::mutex> l(mu_);
  std::optional<Instant> next;
  for (Sleeper* s : sleepers_) {
    if (s->deadline == Instant::max()) continue;
    if (!next || s->deadline < *next) next = s->deadline;
  }
  if (!next) return false;
  // Compared before the difference is taken: a deadline far in the past would overflow it.
  if (*next > Monotonic()) {
    const Duration ahead = *next - Monotonic();
    wall_ns_ = SaturatingAdd(wall_ns_.load(), ahead.count());
    mono_ns_ = next->time_since_epoch().count();
  }
  WakeAll();
  return true;
}

void FakeClock::SetWall(WallTime t) {
  std::lock_guard<std::mutex> l(mu_);
  wall_ns_ = t.time_since_epoch().count();
}

size_t FakeClock::Waiters() const {
  std::lock_guard<std::mutex> l(mu_);
  return sleepers_.size();
}

bool FakeClock::AwaitWaiters(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return waiters_changed_.wait_for(l, timeout, [&] { return sleepers_.size() >= n; });
}

}  // namespace tq::kit
