// Channels: bounded FIFO queues between tasks, with the semantics tasks in this agent rely on.
//
// - Capacity n > 0 buffers n values; capacity 0 is a rendezvous (Send returns once a receiver
//   took the value).
// - Close() marks the end of the stream: receivers drain what is buffered and then see "closed"
//   (Recv returns nullopt). A Send on a closed channel, also one blocked when Close happens, and
//   a second Close throw Panic ("send on closed channel", "close of closed channel").
// - Every call is thread-safe. Select (select.h) waits on several channels at once.
#ifndef TQ_KIT_CHAN_H_
#define TQ_KIT_CHAN_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "kit/blocking.h"
#include "kit/clock.h"
#include "kit/panic.h"

namespace tq::kit {

enum class RecvStatus { kValue, kEmpty, kClosed, kTimedOut };

namespace detail {

// One blocked Select, or one task suspended on an executor: the channels it waits on fire it
// when their state changes. A task's waiter calls `on_fire(arg)` instead of notifying `cv`
// (under the firing channel's lock, so it must only queue the task).
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  void (*on_fire)(void*) = nullptr;
  void* arg = nullptr;

  void Fire() {
    if (on_fire != nullptr) {
      on_fire(arg);
      return;
    }
    std::lock_guard<std::mutex> l(mu);
    fired = true;
    cv.notify_all();
  }
};

// State shared by every channel-like object: the lock, the condition variables of plain
// senders and receivers, and the Selects waiting on it. Lock order: a channel's mu_ before a
// Waiter's mu; a Waiter's mu is never held while taking a channel's mu_.
class ChanBase {
 public:
  ChanBase() = default;
  ChanBase(const ChanBase&) = delete;
  ChanBase& operator=(const ChanBase&) = delete;

  // `receives`: the Select waits to receive from this channel (which makes a rendezvous send
  // possible), not only to send to it.
  // A receiver's arrival wakes the Selects waiting to send, which may now complete a rendezvous.
  void AddWaiter(Waiter* w, bool receives) {
    std::lock_guard<std::mutex> l(mu_);
    waiters_.push_back({w, receives});
    if (receives) {
      ++select_recv_waiting_;
      for (const SelectWaiter& s : waiters_) {
        if (!s.receives) s.w->Fire();
      }
    }
  }
  void RemoveWaiter(Waiter* w, bool receives) {
    std::lock_guard<std::mutex> l(mu_);
    if (receives) --select_recv_waiting_;
    for (size_t i = 0; i < waiters_.size(); ++i) {
      if (waiters_[i].w == w) {
        waiters_[i] = waiters_.back();
        waiters_.pop_back();
        return;
      }
    }
  }

 protected:
  // REQUIRES: mu_ held. Wakes everyone whose condition may have changed.
  void NotifyLocked() {
    if (recv_waiting_ > 0) recv_cv_.notify_all();
    if (send_waiting_ > 0) send_cv_.notify_all();
    for (const SelectWaiter& s : waiters_) s.w->Fire();
  }

  mutable std::mutex mu_;
  std::condition_variable recv_cv_;
  std::condition_variable send_cv_;
  int recv_waiting_ = 0;  // plain receivers blocked (they make a rendezvous TrySend possible)
  int send_waiting_ = 0;
  int select_recv_waiting_ = 0;  // Selects blocked with a receive case on this channel
  struct SelectWaiter {
    Waiter* w;
    bool receives;
  };
  std::vector<SelectWaiter> waiters_;
};

}  // namespace detail

template <class T>
class Chan : public detail::ChanBase {
 public:
  explicit Chan(size_t cap) : cap_(cap) {}

  // Blocks while the channel is full (for capacity 0: until a receiver took the value).
  void Send(T v) {
    if (!SendUnlessClosed(std::move(v))) throw Panic("send on closed channel");
  }

  // Send for a sender that may outlive its reader: false, with the value dropped, when the
  // channel is closed before or while it waits, where Send panics.
  bool SendUnlessClosed(T v) {
    if (cap_ > 0) {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return false;
      if (q_.size() < cap_) {
        q_.push_back(std::move(v));
        ++pushed_;
        NotifyLocked();
        return true;
      }
    }
    BlockingRegion region;
    std::unique_lock<std::mutex> l(mu_);
    ++send_waiting_;
    send_cv_.wait(l, [&] { return closed_ || q_.size() < Slots(); });
    --send_waiting_;
    if (closed_) return false;
    q_.push_back(std::move(v));
    const uint64_t mine = ++pushed_;
    NotifyLocked();
    if (cap_ == 0) {
      ++send_waiting_;
      send_cv_.wait(l, [&] { return popped_ >= mine || closed_; });
      --send_waiting_;
      if (popped_ < mine) {
        // Closed before anyone took it: the value is withdrawn.
        q_.pop_back();
        --pushed_;
        return false;
      }
    }
    return true;
  }

  // Sends without blocking; false when the channel is full (for capacity 0: when no receiver
  // is waiting). `v` is moved from only on success.
  bool TrySend(T&& v) {
    std::lock_guard<std::mutex> l(mu_);
    return TrySendLocked(v);
  }
  bool TrySend(const T& v) {
    T copy(v);
    return TrySend(std::move(copy));
  }

  // Blocks until a value arrives; nullopt once the channel is closed and drained.
  std::optional<T> Recv() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!q_.empty()) return PopLocked();
      if (closed_) return std::nullopt;
    }
    BlockingRegion region;
    std::unique_lock<std::mutex> l(mu_);
    ++recv_waiting_;
    recv_cv_.wait(l, [&] { return !q_.empty() || closed_; });
    --recv_waiting_;
    if (q_.empty()) return std::nullopt;
    return PopLocked();
  }

  // kValue (stored in *out), kEmpty, or kClosed (closed and drained).
  RecvStatus TryRecv(T* out) {
    std::lock_guard<std::mutex> l(mu_);
    return TryRecvLocked(out);
  }

  // Like Recv, but gives up after `d` on `clock` with kTimedOut.
  RecvStatus RecvFor(Duration d, T* out, Clock& clock = RealClock()) {
    return RecvUntil(clock.After(d), out, clock);
  }
  RecvStatus RecvUntil(Instant deadline, T* out, Clock& clock = RealClock()) {
    {
      std::lock_guard<std::mutex> l(mu_);
      const RecvStatus now = TryRecvLocked(out);
      if (now != RecvStatus::kEmpty) return now;
    }
    BlockingRegion region;
    std::unique_lock<std::mutex> l(mu_);
    ++recv_waiting_;
    bool ready = clock.WaitUntil(l, recv_cv_, deadline, [&] { return !q_.empty() || closed_; });
    --recv_waiting_;
    if (!ready) return RecvStatus::kTimedOut;
    return TryRecvLocked(out);
  }

  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) throw Panic("close of closed channel");
    closed_ = true;
    NotifyLocked();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  // Whether a receive would not block now (a value is buffered, or the channel is closed).
  bool RecvReady() const {
    std::lock_guard<std::mutex> l(mu_);
    return !q_.empty() || closed_;
  }
  // Number of buffered values (always 0 for capacity 0, as nothing is buffered there).
  size_t Len() const {
    std::lock_guard<std::mutex> l(mu_);
    return cap_ == 0 ? 0 : q_.size();
  }
  size_t Cap() const { return cap_; }

 private:
  template <class>
  friend class RecvCase;
  template <class>
  friend class SendCase;

  size_t Slots() const { return cap_ == 0 ? 1 : cap_; }

  // A rendezvous send succeeds without blocking only when a receiver is already waiting.
  bool TrySendLocked(T& v) {
    if (closed_) throw Panic("send on closed channel");
    if (q_.size() >= Slots()) return false;
    if (cap_ == 0 && recv_waiting_ == 0 && select_recv_waiting_ == 0) return false;
    q_.push_back(std::move(v));
    ++pushed_;
    NotifyLocked();
    return true;
  }

  RecvStatus TryRecvLocked(T* out) {
    if (!q_.empty()) {
      *out = PopLocked();
      return RecvStatus::kValue;
    }
    return closed_ ? RecvStatus::kClosed : RecvStatus::kEmpty;
  }

  T PopLocked() {
    T v = std::move(q_.front());
    q_.pop_front();
    ++popped_;
    NotifyLocked();
    return v;
  }

  const size_t cap_;
  std::deque<T> q_;
  bool closed_ = false;
  uint64_t pushed_ = 0;
  uint64_t popped_ = 0;
};

}  // namespace tq::kit

#endif  // TQ_KIT_CHAN_H_
