/*
 * Counts unfinished work under a mutex and wakes all waiters when the count reaches zero. Waiters
 * test the count under the same lock, so one that finds it already at zero returns at once.
 */
#include "kit/waitgroup.h"

#include "kit/blocking.h"
#include "kit/panic.h"

namespace tq::kit {

void WaitGroup::Add(int delta) {
  std::lock_guard<std::mutex> l(mu_);
  count_ += delta;
  if (count_ < 0) throw Panic("sync: negative WaitGroup counter");
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  BlockingRegion region;
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(Duration d, Clock& clock) {
  BlockingRegion region;
  std::unique_lock<std::mutex> l(mu_);
  return clock.WaitUntil(l, cv_, clock.After(d), [&] { return count_ == 0; });
}

}  // namespace tq::kit
