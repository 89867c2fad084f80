/*
 * Lets one task end another's blocking wait. The waiter attaches a wake function through a Hook;
 * Cancel stores the first error and calls that function, and Expire runs the deadline action
 * before ending in Cancel. The shared state is guarded by mu_, which is released before a supplied
 * function runs.
 */
#include "transport/xnet/cancel.h"

#include <utility>

namespace tq::xnet {

void Canceler::SetDeadline(Deadline deadline, std::function<void()> on_expire, kit::Error error) {
  std::lock_guard<std::mutex> lock(mu_);
  deadline_ = deadline;
  on_expire_ = std::move(on_expire);
  expire_error_ = std::move(error);
}

Deadline Canceler::deadline() const {
  std::lock_guard<std::mutex> lock(mu_);
  return deadline_;
}

void Canceler::Cancel(kit::Error error) {
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    error_ = std::move(error);
    if (wake_) {
      wake = wake_;
      // Set under the lock, so a Hook being removed sees the coming call and waits for it.
      waking_ = true;
    }
  }
  if (wake) {
    wake();
    std::lock_guard<std::mutex> lock(mu_);
    waking_ = false;
    idle_.notify_all();
  }
}

bool Canceler::Cancelled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancelled_;
}

kit::Error Canceler::error() const {
  std::lock_guard<std::mutex> lock(mu_);
  return error_.value_or(kit::Error("operation was canceled"));
}

bool Canceler::Expired() const {
  std::lock_guard<std::mutex> lock(mu_);
  return expired_;
}

void Canceler::Expire() {
  std::function<void()> action;
  kit::Error error("deadline exceeded");
  {
    std::lock_guard<std::mutex> lock(mu_);
    // After an ordinary cancellation the deadline no longer counts and expired_ stays false.
    if (cancelled_ || expire_ran_) return;
    expire_ran_ = true;
    expired_ = true;
    action = on_expire_;
    if (expire_error_) error = *expire_error_;
  }
  // The action may cancel with an error of its own; the first error stays.
  if (action) action();
  Cancel(std::move(error));
}

Canceler::Hook::Hook(Canceler* c, std::function<void()> wake) : c_(c) {
  if (c_ == nullptr) return;
  bool now = false;
  {
    std::unique_lock<std::mutex> lock(c_->mu_);
    c_->idle_.wait(lock, [this] { return !c_->waking_; });
    // Cancel has already run and will not wake anyone again, so this hook must do it itself.
    if (c_->cancelled_) {
      now = true;
    } else {
      c_->wake_ = wake;
    }
  }
  if (now) wake();
}

Canceler::Hook::~Hook() {
  if (c_ == nullptr) return;
  std::unique_lock<std::mutex> lock(c_->mu_);
  // A wake function must not destroy its own hook, which would wait here for itself.
  c_->idle_.wait(lock, [this] { return !c_->waking_; });
  c_->wake_ = nullptr;
}

}  // namespace tq::xnet
