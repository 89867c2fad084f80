/*
 * Implements the waits of coroutine tasks that need no template. `SleepUntil` and `Await` answer
 * at once if they can, block the thread when it runs no executor task or the clock is not the real
 * one, and otherwise start a coroutine that loops over `ChangeAwaiter`. That awaiter registers
 * with channels and a timer, and `AsyncWake` posts the task back to its executor once.
 * `BlockOnVoid` runs a task under a root without an executor, so the same waits block instead.
 */
#include "kit/coro.h"

#include <vector>

#include "kit/executor.h"

namespace tq::kit {
namespace detail {
namespace {

thread_local Root* current_root = nullptr;

}  // namespace

Root* CurrentRoot() { return current_root; }

Root* SwapCurrentRoot(Root* root) { return std::exchange(current_root, root); }

bool OnExecutor() { return current_root != nullptr && current_root->executor != nullptr; }

bool CanSuspendOn(const Clock& clock) { return &clock == &RealClock(); }

void AsyncWake::Fire() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (fired_) return;
    fired_ = true;
    // The thread in await_suspend is still registering, so the task must not be resumed elsewhere
    // yet. The wake is only noted, and FinishArming then keeps the task from suspending.
    if (arming_) {
      pending_ = true;
      return;
    }
  }
  root_->executor->Post(h_, root_);
}

bool AsyncWake::FinishArming(bool ready) {
  std::lock_guard<std::mutex> l(mu_);
  arming_ = false;
  if (ready) fired_ = true;  // later wakes find it fired and do nothing
  return ready || pending_;
}

bool ChangeAwaiter::await_suspend(std::coroutine_handle<> h) {
  Root* root = CurrentRoot();
  wake_ = std::make_shared<AsyncWake>(h, root);
  waiter_.on_fire = [](void* w) { static_cast<AsyncWake*>(w)->Fire(); };
  waiter_.arg = wake_.get();
  registered_ = true;
  // Registration comes before the readiness check: a change made earlier is seen by `ready_`, a
  // later one calls Fire. In the other order, a change between the two would be lost.
  for (const Target& t : targets_) t.chan->AddWaiter(&waiter_, t.receives);
  const bool ready = ready_ && ready_();
  if (!ready && deadline_) {
    executor_ = root->executor;
    timer_ = executor_->AddTimer(
        *deadline_, [w = wake_.get()] { w->Fire(); }, wake_);
  }
  // Once armed, another thread may resume the task at any moment: nothing here is touched
  // after this call unless the task goes on at once.
  return !wake_->FinishArming(ready);
}

// Called on resumption and again by the destructor; clearing `registered_` and `timer_` makes the
// second call do nothing.
void ChangeAwaiter::Unregister() {
  if (registered_) {
    registered_ = false;
    for (const Target& t : targets_) t.chan->RemoveWaiter(&waiter_, t.receives);
  }
  if (timer_ != 0) {
    executor_->CancelTimer(timer_, *deadline_);
    timer_ = 0;
  }
}

void BlockOnVoid(Coro<void> c) {
  bool finished = false;
  std::exception_ptr error;
  Root root;
  root.name = std::string(CurrentTaskName());
  root.done = [&](std::exception_ptr e) {
    finished = true;
    error = e;
  };
  auto h = c.Release();
  h.promise().root = &root;
  // The caller may itself be running a task, so its root is put back after the run.
  Root* const before = SwapCurrentRoot(&root);
  h.resume();  // every wait blocks this thread, so the task has ended when this returns
  SwapCurrentRoot(before);
  if (!finished) throw Panic("BlockOn: the task suspended without a waker");
  if (error) std::rethrow_exception(error);
}

}  // namespace detail

namespace {

std::function<bool()> SelectReady(Select& select) {
  return [&select] { return select.AnyReady(); };
}

}  // namespace

namespace detail {
namespace {

Coro<void> SleepSlow(Instant deadline, Clock& clock) {
  // An empty function counts as not ready, and there are no targets, so only the timer wakes this
  // wait.
  const std::function<bool()> never;
  while (clock.Monotonic() < deadline) {
    co_await ChangeAwaiter({}, never, deadline);
  }
}

}  // namespace

Coro<int> AwaitSlow(Select& select) {
  std::vector<ChangeAwaiter::Target> targets;
  targets.reserve(select.cases_.size());
  for (auto& c : select.cases_) targets.push_back({&c->target(), c->receives()});
  const std::function<bool()> ready = SelectReady(select);
  for (;;) {
    co_await ChangeAwaiter(targets, ready, select.deadline_);
    // A wake does not promise a value, since another receiver may have taken it; then the loop
    // waits again. Cases are tried before the deadline is checked, so one that is ready at the
    // deadline still wins.
    const int chosen = select.TryAll();
    if (chosen != kSelectNone) co_return chosen;
    if (select.deadline_ && select.clock_->Monotonic() >= *select.deadline_) {
      co_return kSelectTimedOut;
    }
  }
}

}  // namespace detail

detail::ReadyOrWait<void> SleepUntil(Instant deadline, Clock& clock) {
  if (!detail::OnExecutor() || !detail::CanSuspendOn(clock)) {
    clock.SleepUntil(deadline);
    return {};
  }
  if (clock.Monotonic() >= deadline) return {};
  return detail::ReadyOrWait<void>(detail::SleepSlow(deadline, clock));
}

detail::ReadyOrWait<int> Await(Select& select) {
  using Result = detail::ReadyOrWait<int>;
  // The clock matters only with a deadline: without one, a Select on another clock can suspend
  // too.
  if (!detail::OnExecutor() || (select.deadline_ && !detail::CanSuspendOn(*select.clock_))) {
    return Result(select.Wait());
  }
  const int chosen = select.TryAll();
  if (chosen != kSelectNone) return Result(chosen);
  if (select.deadline_ && select.clock_->Monotonic() >= *select.deadline_) {
    return Result(kSelectTimedOut);
  }
  return Result(detail::AwaitSlow(select));
}

}  // namespace tq::kit
