// Select: waits until one of several channel operations can proceed, performs exactly that one
// and runs its callback. Among cases that are ready at the same time it chooses at random, so no
// case starves. A closed channel is always ready to receive (its callback gets nullopt); a
// closed Signal is always ready.
//
//   int chosen = kit::Select()
//                    .Recv(ticks, [&](std::optional<Tick> t) { ... })
//                    .Recv(stop, [&] { ... })
//                    .Timeout(std::chrono::seconds(5), clock)
//                    .Wait();   // index of the case that ran, or kSelectTimedOut
//
// A Select object is used once.
#ifndef TQ_KIT_SELECT_H_
#define TQ_KIT_SELECT_H_

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/signal.h"

namespace tq::kit {

template <class T>
class Coro;
class Select;

namespace detail {
template <class T>
class ReadyOrWait;
Coro<int> AwaitSlow(Select& select);
}  // namespace detail

inline constexpr int kSelectTimedOut = -1;  // the deadline passed
inline constexpr int kSelectNone = -2;      // Poll found no ready case

namespace detail {

class SelectCase {
 public:
  virtual ~SelectCase() = default;
  // Performs the operation if it can proceed now; the result is kept for Run.
  virtual bool TryFire() = 0;
  // Runs the callback with the result of a successful TryFire.
  virtual void Run() = 0;
  // Whether TryFire would succeed now (nothing is taken or sent).
  virtual bool Ready() = 0;
  virtual ChanBase& target() = 0;
  // Whether the case receives from target() (a send case does not).
  virtual bool receives() const { return true; }
};

}  // namespace detail

template <class T>
class RecvCase : public detail::SelectCase {
 public:
  RecvCase(Chan<T>& ch, std::function<void(std::optional<T>)> fn) : ch_(ch), fn_(std::move(fn)) {}
  bool TryFire() override {
    std::lock_guard<std::mutex> l(ch_.mu_);
    if (!ch_.q_.empty()) {
      value_ = ch_.PopLocked();
      return true;
    }
    return ch_.closed_;
  }
  void Run() override {
    if (fn_) fn_(std::move(value_));
  }
  bool Ready() override { return ch_.RecvReady(); }
  detail::ChanBase& target() override { return ch_; }

 private:
  Chan<T>& ch_;
  std::function<void(std::optional<T>)> fn_;
  std::optional<T> value_;
};

template <class T>
class SendCase : public detail::SelectCase {
 public:
  SendCase(Chan<T>& ch, T v, std::function<void()> fn)
      : ch_(ch), v_(std::move(v)), fn_(std::move(fn)) {}
  bool TryFire() override {
    std::lock_guard<std::mutex> l(ch_.mu_);
    return ch_.TrySendLocked(v_);  // throws Panic on a closed channel
  }
  bool Ready() override {
    std::lock_guard<std::mutex> l(ch_.mu_);
    if (ch_.closed_) return true;  // TryFire panics, as a send on a closed channel does
    if (ch_.q_.size() >= ch_.Slots()) return false;
    return ch_.cap_ > 0 || ch_.recv_waiting_ > 0 || ch_.select_recv_waiting_ > 0;
  }
  void Run() override {
    if (fn_) fn_();
  }
  detail::ChanBase& target() override { return ch_; }
  bool receives() const override { return false; }

 private:
  Chan<T>& ch_;
  T v_;
  std::function<void()> fn_;
};

class SignalCase : public detail::SelectCase {
 public:
  SignalCase(Signal& s, std::function<void()> fn) : s_(s), fn_(std::move(fn)) {}
  bool TryFire() override;
  void Run() override {
    if (fn_) fn_();
  }
  bool Ready() override { return TryFire(); }
  detail::ChanBase& target() override { return s_; }

 private:
  Signal& s_;
  std::function<void()> fn_;
};

class Select {
 public:
  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  template <class T, class F>
  Select& Recv(Chan<T>& ch, F&& fn) {
    cases_.push_back(std::make_unique<RecvCase<T>>(ch, std::forward<F>(fn)));
    return *this;
  }
  template <class F>
  Select& Recv(Signal& s, F&& fn) {
    cases_.push_back(std::make_unique<SignalCase>(s, std::forward<F>(fn)));
    return *this;
  }
  template <class T, class F>
  Select& Send(Chan<T>& ch, T value, F&& fn) {
    cases_.push_back(std::make_unique<SendCase<T>>(ch, std::move(value), std::forward<F>(fn)));
    return *this;
  }
  template <class T>
  Select& Send(Chan<T>& ch, T value) {
    return Send(ch, std::move(value), std::function<void()>());
  }

  // Gives up at `deadline` (or after `d`) on `clock`; Wait then returns kSelectTimedOut.
  Select& Deadline(Instant deadline, Clock& clock = RealClock());
  Select& Timeout(Duration d, Clock& clock = RealClock());

  // Blocks until one case ran (its index, in the order the cases were added) or the deadline
  // passed (kSelectTimedOut). With no cases and no deadline it blocks for ever.
  int Wait();
  // Runs one ready case without blocking; kSelectNone when none is ready.
  int Poll();
  // Whether some case could run now; nothing is received or sent.
  bool AnyReady();

 private:
  friend detail::ReadyOrWait<int> Await(Select& select);
  friend Coro<int> detail::AwaitSlow(Select& select);
  int TryAll();

  std::vector<std::unique_ptr<detail::SelectCase>> cases_;
  std::optional<Instant> deadline_;
  Clock* clock_ = nullptr;
};

}  // namespace tq::kit

#endif  // TQ_KIT_SELECT_H_
