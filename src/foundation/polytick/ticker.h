// Named multi-subscriber ticker: one periodic clock fans its ticks out to many named consumers.
//
// Every periodic task subscribes under its own name and gets a one-slot tick channel. A
// consumer may tick at a multiple of the ticker's period with an offset in ticks (SetPeriod). A
// consumer that does not keep up loses stale ticks: it always finds the newest tick, never an old
// one, and each tick taken back is counted as dropped, per name and in total. Stopping the
// ticker closes every tick channel, which is how periodic tasks learn of the shutdown; FinishCh
// closes once the ticker is stopped and every subscriber has unsubscribed.
//
// Usual shape of a periodic task:
//   polytick::Subscriber sub = ticker->Subscribe("getStatus");
//   auto& ticks = sub.C();
//   while (std::optional<kit::WallTime> t = ticks.Recv()) { ... }
//   sub.Unsubscribe();
//
// Thread-safety: every operation may be called from any task. One mutex per ticker guards the
// ticker and all of its subscribers; ticks are handed over without blocking inside it, so a slow
// consumer never delays the clock or other consumers. Tick channels are for receiving only: the
// ticker alone closes them.
#ifndef TQ_FOUNDATION_POLYTICK_TICKER_H_
#define TQ_FOUNDATION_POLYTICK_TICKER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "kit/signal.h"
#include "kit/task.h"

namespace tq::kit {
class Executor;
}  // namespace tq::kit

namespace tq::polytick {

// A tick carries the wall time it was made at.
using TickChan = kit::Chan<kit::WallTime>;

namespace detail {
class TickerCore;
struct SubscriberState;
}  // namespace detail

// A handle on one subscription. Copies refer to the same subscription; the handle keeps the
// subscription's channel alive, also after the ticker is gone.
class Subscriber {
 public:
  // Marks the subscriber started (no tick is delivered before) and returns its tick channel.
  // The channel lives as long as a handle on this subscription does.
  TickChan& C();
  // The registration name.
  const std::string& Name() const;
  // Closes the channel if it is still open; the subscriber stays registered.
  void Nuke();
  // percent in 1..99: from now on the channel is closed once the share of ticks delivered
  // without a loss, over the last 32 delivery events, falls below 100 - percent (a run of lost
  // ticks counts as one event). Any other value turns the check off.
  void NukeOnDroppedRate(int64_t percent);
  // Whether the dropped-rate check closed the channel.
  bool NukedByDroppedRate() const;
  // period >= 1: deliver every period-th tick, the next one on the (period - offset)-th tick
  // from now when 0 <= offset < period, else on the next tick. period < 1: pause until a later
  // SetPeriod with a positive period. When the period changes, a tick still waiting in the
  // channel is taken back (not counted as dropped) and the skip count lowered by one.
  void SetPeriod(int64_t period, int64_t offset);
  // Removes the subscriber (unless its name was taken over by a newer subscription) and closes
  // its channel. The last Unsubscribe after Stop closes FinishCh.
  void Unsubscribe();

 private:
  friend class detail::TickerCore;
  Subscriber(std::shared_ptr<detail::TickerCore> owner,
             std::shared_ptr<detail::SubscriberState> state);

  std::shared_ptr<detail::TickerCore> owner_;
  std::shared_ptr<detail::SubscriberState> s_;
};

class Ticker {
 public:
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  // Stops the ticker and waits for its clock task and WithContext tasks to end.
  ~Ticker();

  // Total of stale ticks taken back since the start, also from subscribers gone since.
  int64_t Dropped() const;
  // Each registered name with its dropped count, plus "ticker" with the total (which overwrites
  // a subscriber named "ticker").
  std::map<std::string, int64_t> DroppedDetails() const;
  // As Subscribe, but the channel is closed at once: the subscriber receives nothing and counts
  // as a subscriber (for FinishCh) until it unsubscribes.
  Subscriber DrySubscribe(std::string name);
  // Closed once the ticker is stopped and no subscriber is left. Wait on it; never close it.
  kit::Signal& FinishCh();
  // Whether the subscriber registered under `name` has taken its channel (C), so that every
  // tick from now on reaches it while the channel is open. A subscriber that has not taken it
  // yet is subscribed but misses the ticks meanwhile.
  bool IsStarted(std::string_view name) const;
  bool IsSubscribed(std::string_view name) const;
  // Ends ticking; the clock task then closes every open tick channel. A second call does nothing.
  void Stop();
  // Closed by Stop. Wait on it; never close it.
  kit::Signal& StopCh();
  bool Stopped() const;
  // Registers a new subscriber under `name` (period 1, not started). A subscriber already
  // registered under the name is replaced: its channel is closed and its dropped count carried
  // over. After Stop the new channel is closed at once.
  Subscriber Subscribe(std::string name);
  // Starts a task that stops the ticker when `ctx` is asked to stop, and that ends without
  // effect when the ticker is stopped first. Returns this ticker.
  Ticker& WithContext(std::stop_token ctx);

 private:
  friend kit::Result<std::shared_ptr<Ticker>> New(kit::Duration, kit::Duration, kit::Clock&,
                                                  kit::Executor*);
  explicit Ticker(std::shared_ptr<detail::TickerCore> core);

  std::shared_ptr<detail::TickerCore> core_;
  kit::Task clock_task_;                      // the clock task on a thread of its own, or
  std::shared_ptr<kit::Signal> clock_ended_;  // closed when it ends on an executor
  std::mutex tasks_mu_;
  std::vector<kit::Task> context_tasks_;  // guarded by tasks_mu_
};

// Makes a ticker and starts its clock task. `period` must be positive (else an error).
// offset >= 0: ticks fall at the moments whose Unix time in nanoseconds, taken modulo period,
// equals offset modulo period; the first comes as soon as the start-up wait reaches such a moment
// (it waits offset - d when d = now mod period is below offset, else period + offset - d), the
// next ones every period after it. offset < 0: the first tick comes one period after the call,
// with no alignment. (1 s, 1 s) ticks on whole seconds.
// With an executor the clock task is one of its tasks, holding no thread: the thread that fires
// its deadline hands the tick out and then runs the subscribers it woke. Without one it has a
// thread of its own.
kit::Result<std::shared_ptr<Ticker>> New(kit::Duration period, kit::Duration offset,
                                         kit::Clock& clock = kit::RealClock(),
                                         kit::Executor* executor = nullptr);

}  // namespace tq::polytick

#endif  // TQ_FOUNDATION_POLYTICK_TICKER_H_
