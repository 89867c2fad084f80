// Time as the agent sees it. Everything that waits or reads the time takes a `Clock&`, so tests
// run the same code on a `FakeClock` that moves only when the test says so.
//
// Two time lines: `Now()` is wall time (time stamps of metrics and logs); `Monotonic()` is for
// deadlines and periods. A fake clock moves both together.
#ifndef TQ_KIT_CLOCK_H_
#define TQ_KIT_CLOCK_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "kit/saturate.h"

namespace tq::kit {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::time_point<std::chrono::system_clock, Duration>;
using Instant = std::chrono::time_point<std::chrono::steady_clock, Duration>;

// `t` moved by `d`, or the end of the time line it would pass: a period from outside (an option,
// the service's configuration) may be as long as Duration holds, and a deadline that wrapped
// round would lie in the past. Instant::max() is the deadline that never comes.
constexpr Instant SaturatingAdd(Instant t, Duration d) {
  return Instant(Duration(SaturatingAdd(t.time_since_epoch().count(), d.count())));
}
constexpr WallTime SaturatingAdd(WallTime t, Duration d) {
  return WallTime(Duration(SaturatingAdd(t.time_since_epoch().count(), d.count())));
}

class Clock {
 public:
  virtual ~Clock() = default;

  virtual WallTime Now() const = 0;
  virtual Instant Monotonic() const = 0;

  // Waits on `cv` (with `lock` held on its mutex) until `done()` holds or Monotonic() reaches
  // `deadline`; returns done(). Whoever makes done() true notifies `cv` under the mutex.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         Instant deadline, const std::function<bool()>& done) = 0;

  // The monotonic time `d` from now, saturating (SaturatingAdd): the deadline of a wait for `d`.
  Instant After(Duration d) const { return SaturatingAdd(Monotonic(), d); }

  // Blocks the caller for `d` (no-op for d <= 0); a `d` that reaches past the end of the time
  // line blocks for good.
  void Sleep(Duration d);
  void SleepUntil(Instant deadline);
};

// The process-wide real clock.
Clock& RealClock();

// A clock for tests: starts at a fixed wall time and moves only by Advance/Set. Waiters whose
// deadline is reached are woken by the call that moves the clock.
class FakeClock : public Clock {
 public:
  // Wall time starts at `start` (default 2021-01-01T00:00:00Z); monotonic time at 0.
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1609459200)));

  WallTime Now() const override;
  Instant Monotonic() const override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                 const std::function<bool()>& done) override;

  // Moves both time lines forward by `d` (at most to their end) and wakes waiters.
  void Advance(Duration d);
  // Moves forward to the earliest pending deadline if there is one (returns false if none).
  bool AdvanceToNextDeadline();
  // Sets wall time (monotonic time does not move).
  void SetWall(WallTime t);

  // Number of tasks currently blocked in WaitUntil on this clock.
  size_t Waiters() const;
  // Blocks (in real time) until at least `n` tasks wait on this clock; false after `timeout`.
  bool AwaitWaiters(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Sleeper {
    std::mutex* mu;
    std::condition_variable* cv;
    Instant deadline;
  };
  void WakeAll();

  // Readings are lock-free, so Now() can be called while holding a lock a waiter uses.
  std::atomic<Duration::rep> wall_ns_;
  std::atomic<Duration::rep> mono_ns_{0};
  mutable std::mutex mu_;  // guards sleepers_ and serialises moves of the clock
  std::condition_variable waiters_changed_;
  std::vector<Sleeper*> sleepers_;
};

}  // namespace tq::kit

#endif  // TQ_KIT_CLOCK_H_
