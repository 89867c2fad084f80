/*
 * Keeps a closed flag under the mutex inherited from the channel base and wakes the waiters when
 * it is set. Once true, the flag stays true, so waiters may return early on it and a second Close
 * changes nothing.
 */
#include "kit/signal.h"

#include <mutex>

#include "kit/blocking.h"

namespace tq::kit {

bool Signal::Close(std::string_view by) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return false;
  closed_ = true;
  closed_by_ = std::string(by);
  NotifyLocked();
  return true;
}

bool Signal::Closed() const {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

std::string Signal::ClosedBy() const {
  std::lock_guard<std::mutex> l(mu_);
  return closed_by_;
}

void Signal::Wait() {
  if (Closed()) return;
  BlockingRegion region;
  std::unique_lock<std::mutex> l(mu_);
  ++recv_waiting_;
  // The predicate reads the flag again under the lock, so a Close after the first check is not
  // missed.
  recv_cv_.wait(l, [&] { return closed_; });
  --recv_waiting_;
}

bool Signal::WaitFor(Duration d, Clock& clock) { return WaitUntil(clock.After(d), clock); }

bool Signal::WaitUntil(Instant deadline, Clock& clock) {
  if (Closed()) return true;
  BlockingRegion region;
  std::unique_lock<std::mutex> l(mu_);
  ++recv_waiting_;
  bool closed = clock.WaitUntil(l, recv_cv_, deadline, [&] { return closed_; });
  --recv_waiting_;
  return closed;
}

}  // namespace tq::kit
