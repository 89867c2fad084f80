// Cancellation of network work that blocks a task: a dial, a request, the reading of a reply.
//
// A `Canceler` is shared by the task that waits and any task that may end the wait. Cancel()
// ends every current and later wait tied to it with the given error. A canceler may also carry
// an overall deadline: the waiting task itself notices it (each wait ends no later than the
// deadline), runs the deadline action once and then counts as cancelled.
//
// A canceler has one waiter at a time: it belongs to one request (or one dial).
//
// Thread-safety: every method may be called from any task. A hook's function runs on the task
// that calls Cancel(), without the canceler's lock held; removing a hook waits for a call of its
// function that is under way, so the function's captures stay valid while it runs.
#ifndef TQ_TRANSPORT_XNET_CANCEL_H_
#define TQ_TRANSPORT_XNET_CANCEL_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "kit/error.h"

namespace tq::xnet {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

class Canceler {
 public:
  Canceler() = default;
  Canceler(const Canceler&) = delete;
  Canceler& operator=(const Canceler&) = delete;

  // Gives the canceler an overall deadline. When a wait reaches it, `on_expire` runs once on the
  // waiting task and the canceler is cancelled with `error`.
  void SetDeadline(Deadline deadline, std::function<void()> on_expire, kit::Error error);
  Deadline deadline() const;

  // Cancels with `error` (the first error wins) and wakes the attached waiter.
  void Cancel(kit::Error error);
  bool Cancelled() const;
  // The cancelling error. REQUIRES: Cancelled().
  kit::Error error() const;
  // True when the cancellation came from the overall deadline.
  bool Expired() const;

  // Called by a waiter that reached deadline(): runs the deadline action (once) and cancels.
  void Expire();

  // While a Hook lives, Cancel() calls its function (at most once; at once if the canceler is
  // already cancelled when the hook is made). A null canceler makes an inert hook.
  class Hook {
   public:
    Hook(Canceler* c, std::function<void()> wake);
    ~Hook();
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

   private:
    Canceler* c_;
  };

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;  // wakes Hook removal while a wake call runs
  bool cancelled_ = false;
  bool expired_ = false;
  bool expire_ran_ = false;
  std::optional<kit::Error> error_;
  Deadline deadline_ = kNoDeadline;
  std::function<void()> on_expire_;
  std::optional<kit::Error> expire_error_;
  std::function<void()> wake_;
  bool waking_ = false;
};

}  // namespace tq::xnet

#endif  // TQ_TRANSPORT_XNET_CANCEL_H_
