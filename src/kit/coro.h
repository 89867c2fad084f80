// Coroutine tasks: the periodic tasks of the agent written as coroutines, so that they can wait
// for their next tick (or any channel) without holding a thread.
//
// A `Coro<T>` is a lazily started coroutine producing a T. It runs in one of two ways:
// - on an Executor (executor.h), started by Executor::Spawn: a wait for a channel, a Select, a
//   deadline or another coroutine suspends the task and frees its thread for other tasks;
// - on the calling thread, by BlockOn: the same waits block the thread, as the plain channel
//   calls do. Tests and code that own a thread run a task so.
// Inside a coroutine, wait with `co_await kit::Recv(ch)`, `co_await kit::Await(select)`,
// `co_await kit::RecvUntil(...)`, `co_await kit::SleepUntil(...)` or `co_await other_coro`.
// Any other call that blocks (a plain Chan::Send, a socket, a disk) blocks the executor's
// thread; the executor runs the other tasks meanwhile on another thread (see BlockingRegion).
//
// Lifetimes: a coroutine keeps its parameters as they were passed, and it runs after the call
// that made it returned. Pass values, or references to objects that outlive the task.
#ifndef TQ_KIT_CORO_H_
#define TQ_KIT_CORO_H_

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/select.h"

namespace tq::kit {

class Executor;

namespace detail {

// The top-level task a coroutine belongs to, as seen by the thread running it.
struct Root {
  std::string name;
  Executor* executor = nullptr;  // null when the task runs on its caller's thread (BlockOn)
  std::function<void(std::exception_ptr)> done;
  bool on_heap = false;  // freed when the task ends
  // Entered a blocking call since it was last resumed by an executor (guarded by the
  // executor's lock).
  bool blocked_last_run = false;
};

// The task the calling thread is running right now (null outside any coroutine task).
Root* CurrentRoot();
// Sets the task of the calling thread (and its name as CurrentTaskName reports it) and
// returns the one it replaces.
Root* SwapCurrentRoot(Root* root);

// One suspension of a task waiting for a channel change or a deadline. Whichever comes first
// resumes the task, once. Shared by the waiter in the task's frame and a pending timer, so a
// timer that fires late finds it already fired.
class AsyncWake {
 public:
  AsyncWake(std::coroutine_handle<> h, Root* root) : h_(h), root_(root) {}
  // Resumes the task on its executor unless it was resumed or cancelled already.
  void Fire();
  // Ends the arming started at construction. True when the task must go on at once (a wake
  // came while arming, or `ready` was seen); the task then does not stay suspended.
  bool FinishArming(bool ready);

 private:
  std::mutex mu_;
  bool arming_ = true;
  bool fired_ = false;
  bool pending_ = false;  // fired while arming
  std::coroutine_handle<> h_;
  Root* root_;
};

// Suspends the current task until one of `targets` changes, `deadline` passes, or at once when
// `ready()` holds once it is registered. Only valid inside a task on an executor.
class ChangeAwaiter {
 public:
  struct Target {
    ChanBase* chan;
    bool receives;
  };
  ChangeAwaiter(std::span<const Target> targets, const std::function<bool()>& ready,
                std::optional<Instant> deadline)
      : targets_(targets), ready_(ready), deadline_(deadline) {}
  ChangeAwaiter(const ChangeAwaiter&) = delete;
  ChangeAwaiter& operator=(const ChangeAwaiter&) = delete;
  ~ChangeAwaiter() { Unregister(); }

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h);
  void await_resume() { Unregister(); }

 private:
  void Unregister();

  std::span<const Target> targets_;
  const std::function<bool()>& ready_;
  std::optional<Instant> deadline_;
  std::shared_ptr<AsyncWake> wake_;
  Waiter waiter_;
  bool registered_ = false;
  Executor* executor_ = nullptr;  // set when a timer is armed
  uint64_t timer_ = 0;
};

// True when the calling thread runs a task on an executor, so waits may suspend it.
bool OnExecutor();
// True when a wait with a deadline on `clock` can suspend: the executor keeps real time only.
bool CanSuspendOn(const Clock& clock);

struct PromiseBase {
  std::coroutine_handle<> continuation;  // the coroutine awaiting this one; none for a task
  std::exception_ptr error;
  Root* root = nullptr;  // set for the top coroutine of a task

  std::suspend_always initial_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

// Ends a coroutine: resumes its awaiter, or, for a task's top coroutine, reports the end to
// the task's owner and frees the coroutine.
void FinishTask(std::coroutine_handle<> h, PromiseBase& p) noexcept;

template <class Promise>
struct FinalAwaiter {
  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> h) noexcept {
    PromiseBase& p = h.promise();
    if (p.continuation) return p.continuation;
    FinishTask(h, p);
    return std::noop_coroutine();
  }
  void await_resume() const noexcept {}
};

template <class T>
struct Promise;

}  // namespace detail

template <class T = void>
class [[nodiscard]] Coro {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  explicit Coro(Handle h) : h_(h) {}
  Coro(Coro&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Coro& operator=(Coro&& other) noexcept {
    if (this != &other) {
      if (h_) h_.destroy();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  ~Coro() {
    if (h_) h_.destroy();
  }

  // Runs this coroutine inside the awaiting one; its result, or what it threw, comes back.
  auto operator co_await() && noexcept {
    struct Awaiter {
      Handle h;
      bool await_ready() const noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        h.promise().continuation = awaiting;
        return h;
      }
      T await_resume() {
        if (h.promise().error) std::rethrow_exception(h.promise().error);
        if constexpr (!std::is_void_v<T>) return std::move(*h.promise().value);
      }
    };
    return Awaiter{h_};
  }

  // Hands the coroutine over to a task owner (Executor::Spawn, BlockOn).
  Handle Release() { return std::exchange(h_, {}); }

  // For awaitables that run a coroutine only when needed (detail::ReadyOrWait): starts it for
  // `awaiting`, which it resumes when it ends; then its result, or what it threw.
  std::coroutine_handle<> StartFor(std::coroutine_handle<> awaiting) noexcept {
    h_.promise().continuation = awaiting;
    return h_;
  }
  T TakeResult() {
    if (h_.promise().error) std::rethrow_exception(h_.promise().error);
    if constexpr (!std::is_void_v<T>) return std::move(*h_.promise().value);
  }

 private:
  Handle h_;
};

namespace detail {

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Coro<T> get_return_object() {
    return Coro<T>(std::coroutine_handle<Promise>::from_promise(*this));
  }
  FinalAwaiter<Promise> final_suspend() noexcept { return {}; }
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

template <>
struct Promise<void> : PromiseBase {
  Coro<void> get_return_object() {
    return Coro<void>(std::coroutine_handle<Promise>::from_promise(*this));
  }
  FinalAwaiter<Promise> final_suspend() noexcept { return {}; }
  void return_void() {}
};

// Runs a task's top coroutine on the calling thread until it ends; rethrows what it threw.
void BlockOnVoid(Coro<void> c);

// The awaitable of the waits below: a result at hand when the wait was called (a value in the
// channel, a deadline passed, or a wait done on a thread that runs no task) comes back without
// suspending, and only a real wait runs a coroutine. So a loop whose waits are all answered at
// once (a ticker on a test clock) never nests one coroutine's resumption in another's: without
// tail calls (sanitizer builds) that nesting would grow the stack with every pass.
template <class T>
class [[nodiscard]] ReadyOrWait {
 public:
  explicit ReadyOrWait(T now) : now_(std::move(now)) {}
  explicit ReadyOrWait(Coro<T> wait) : wait_(std::move(wait)) {}
  bool await_ready() const noexcept { return now_.has_value(); }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> h) noexcept {
    return wait_->StartFor(h);
  }
  T await_resume() { return now_ ? std::move(*now_) : wait_->TakeResult(); }

 private:
  std::optional<T> now_;
  std::optional<Coro<T>> wait_;
};

template <>
class [[nodiscard]] ReadyOrWait<void> {
 public:
  ReadyOrWait() = default;
  explicit ReadyOrWait(Coro<void> wait) : wait_(std::move(wait)) {}
  bool await_ready() const noexcept { return !wait_.has_value(); }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> h) noexcept {
    return wait_->StartFor(h);
  }
  void await_resume() {
    if (wait_) wait_->TakeResult();
  }

 private:
  std::optional<Coro<void>> wait_;
};

// Whether a receive from `ch` would not block (kept out of the coroutines' frames).
template <class T>
std::function<bool()> RecvReady(Chan<T>& ch) {
  return [&ch] { return ch.RecvReady(); };
}

}  // namespace detail

// Runs `c` to its end on the calling thread (its waits block the thread) and returns its result
// or rethrows what it threw.
template <class T>
T BlockOn(Coro<T> c) {
  if constexpr (std::is_void_v<T>) {
    detail::BlockOnVoid(std::move(c));
  } else {
    std::optional<T> out;
    detail::BlockOnVoid([](Coro<T> inner, std::optional<T>& o) -> Coro<void> {
      o.emplace(co_await std::move(inner));
    }(std::move(c), out));
    return std::move(*out);
  }
}

namespace detail {

// The suspending parts of the waits below.
template <class T>
Coro<std::optional<T>> RecvSlow(Chan<T>& ch) {
  const ChangeAwaiter::Target targets[] = {{&ch, true}};
  const std::function<bool()> ready = RecvReady(ch);
  for (;;) {
    co_await ChangeAwaiter(targets, ready, std::nullopt);
    T v;
    switch (ch.TryRecv(&v)) {
      case RecvStatus::kValue:
        co_return std::optional<T>(std::move(v));
      case RecvStatus::kClosed:
        co_return std::nullopt;
      default:
        break;
    }
  }
}

template <class T>
Coro<RecvStatus> RecvUntilSlow(Chan<T>& ch, Instant deadline, T* out, Clock& clock) {
  const ChangeAwaiter::Target targets[] = {{&ch, true}};
  const std::function<bool()> ready = RecvReady(ch);
  for (;;) {
    co_await ChangeAwaiter(targets, ready, deadline);
    const RecvStatus s = ch.TryRecv(out);
    if (s != RecvStatus::kEmpty) co_return s;
    if (clock.Monotonic() >= deadline) co_return RecvStatus::kTimedOut;
  }
}

}  // namespace detail

// The next value of `ch`, or nullopt once it is closed and drained (as Chan::Recv).
template <class T>
detail::ReadyOrWait<std::optional<T>> Recv(Chan<T>& ch) {
  using Result = detail::ReadyOrWait<std::optional<T>>;
  T v;
  switch (ch.TryRecv(&v)) {
    case RecvStatus::kValue:
      return Result(std::optional<T>(std::move(v)));
    case RecvStatus::kClosed:
      return Result(std::optional<T>());
    default:
      break;
  }
  if (!detail::OnExecutor()) return Result(ch.Recv());
  return Result(detail::RecvSlow(ch));
}

// As Chan::RecvUntil: kValue (in *out), kClosed, or kTimedOut once `deadline` passed on `clock`.
template <class T>
detail::ReadyOrWait<RecvStatus> RecvUntil(Chan<T>& ch, Instant deadline, T* out,
                                          Clock& clock = RealClock()) {
  using Result = detail::ReadyOrWait<RecvStatus>;
  if (!detail::OnExecutor() || !detail::CanSuspendOn(clock)) {
    return Result(ch.RecvUntil(deadline, out, clock));
  }
  const RecvStatus s = ch.TryRecv(out);
  if (s != RecvStatus::kEmpty) return Result(s);
  if (clock.Monotonic() >= deadline) return Result(RecvStatus::kTimedOut);
  return Result(detail::RecvUntilSlow(ch, deadline, out, clock));
}

// Waits until `deadline` on `clock` (as Clock::SleepUntil).
detail::ReadyOrWait<void> SleepUntil(Instant deadline, Clock& clock = RealClock());

// As Select::Wait: runs one ready case and returns its index, or kSelectTimedOut.
detail::ReadyOrWait<int> Await(Select& select);

}  // namespace tq::kit

#endif  // TQ_KIT_CORO_H_
