/*
 * Delivers periodic ticks to named subscribers, each over its own channel with room for one tick.
 * TickerCore holds the shared state under one mutex; Ticker and Subscriber forward to it and share
 * its ownership. A coroutine, Run, waits for the next deadline or the stop signal and hands each
 * tick to the started subscribers that are due, replacing an untaken tick and counting it as
 * dropped. After Stop, Run closes the subscriber channels, while the finish signal closes once no
 * subscriber remains registered.
 */
#include "foundation/polytick/ticker.h"

#include <bit>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kit/coro.h"
#include "kit/executor.h"
#include "kit/exit.h"
#include "kit/gotext.h"
#include "kit/panic.h"
#include "kit/select.h"

namespace tq::polytick {
namespace detail {

// Recent delivery events of one subscriber: bit 1 = a tick found the previous one taken,
// bit 0 = a run of one or more lost ticks. `samples` counts recorded events, capped at 31.
struct MovingAverage {
  uint32_t val = 0;
  uint32_t samples = 0;
};

// Every field except `name` and `ch` is guarded by the owning ticker's mutex.
struct SubscriberState {
  explicit SubscriberState(std::string n) : name(std::move(n)) {}

  TickChan ch{1};
  const std::string name;
  bool started = false;
  bool ch_closed = false;
  bool unsubscribed = false;  // no longer the map's entry for its name
  bool nuked_by_lost_ticks = false;
  bool last_tick_lost = false;  // the previous delivery event was a loss
  int64_t dropped = 0;
  int64_t period = 1;                        // 0: paused
  int64_t ticks_to_skip = 0;                 // negative: paused
  int64_t min_success_pct = 0;               // 0: no dropped-rate check
  std::optional<MovingAverage> success_pct;  // present while the check is on
};

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// Methods whose names end in Locked expect mu_ to be held. The mutex is not recursive, so code
// holding it must not call the public methods that lock.
class TickerCore : public std::enable_shared_from_this<TickerCore> {
 public:
  TickerCore(kit::Duration period, kit::Duration offset, kit::Clock& clock)
      : period_(period), offset_(offset), clock_(clock) {}

  // The clock task's body.
  static kit::Coro<> Run(std::shared_ptr<TickerCore> self);

  int64_t Dropped() const {
    std::lock_guard<std::mutex> l(mu_);
    return dropped_;
  }

  std::map<std::string, int64_t> DroppedDetails() const {
    std::lock_guard<std::mutex> l(mu_);
    std::map<std::string, int64_t> out;
    for (const auto& [name, s] : subscribers_) out[name] = s->dropped;
    out["ticker"] = dropped_;
    return out;
  }

  Subscriber Subscribe(std::string name, bool dry) {
    auto s = std::make_shared<SubscriberState>(name);
    std::lock_guard<std::mutex> l(mu_);
    auto it = subscribers_.find(name);
    if (it != subscribers_.end()) {
      // A new subscription under a used name takes over its dropped count. Marking the old state
      // unsubscribed keeps a later Unsubscribe on the old handle from erasing the new entry, and
      // its raw pointer must leave in_order_ before the map releases the state.
      SubscriberState& old = *it->second;
      s->dropped = old.dropped;
      CloseLocked(old);
      old.unsubscribed = true;
      std::erase(in_order_, &old);
    }
    // A dry or late subscriber starts with a closed channel but is registered all the same, so a
    // finish signal that is still open waits for it too.
    if (stop_ch_closed_ || dry) CloseLocked(*s);
    in_order_.push_back(s.get());
    subscribers_.insert_or_assign(std::move(name), s);
    return Subscriber(shared_from_this(), std::move(s));
  }

  bool IsStarted(std::string_view name) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = subscribers_.find(name);
    return it != subscribers_.end() && it->second->started;
  }

  bool IsSubscribed(std::string_view name) const {
    std::lock_guard<std::mutex> l(mu_);
    return subscribers_.find(name) != subscribers_.end();
  }

  void Stop() {
    std::lock_guard<std::mutex> l(mu_);
    if (stop_ch_closed_) return;
    stop_ch_closed_ = true;
    stop_ch_.Close();
    MaybeFinishLocked();
  }

  bool Stopped() const {
    std::lock_guard<std::mutex> l(mu_);
    return stop_ch_closed_;
  }

  kit::Signal& stop_ch() { return stop_ch_; }
  kit::Signal& finish_ch() { return finish_ch_; }

  TickChan& C(SubscriberState& s) {
    std::lock_guard<std::mutex> l(mu_);
    // Ticks begin only after the first call: until then TickLocked passes over s, so nothing is
    // counted as dropped.
    s.started = true;
    return s.ch;
  }

  void Nuke(SubscriberState& s) {
    std::lock_guard<std::mutex> l(mu_);
    CloseLocked(s);
  }

  void NukeOnDroppedRate(SubscriberState& s, int64_t percent) {
    std::lock_guard<std::mutex> l(mu_);
    if (percent >= 1 && percent <= 99) {
      // A limit of 25 percent dropped becomes at least 75 percent success, judged on a fresh
      // window. success_pct has a value exactly when min_success_pct is above zero, which
      // TickLocked relies on when it dereferences it.
      s.min_success_pct = 100 - percent;
      s.success_pct.emplace();
    } else {
      s.min_success_pct = 0;
      s.success_pct.reset();
    }
    s.last_tick_lost = false;
  }

  bool NukedByDroppedRate(const SubscriberState& s) const {
    std::lock_guard<std::mutex> l(mu_);
    return s.nuked_by_lost_ticks;
  }

  void SetPeriod(SubscriberState& s, int64_t period, int64_t offset) {
    std::lock_guard<std::mutex> l(mu_);
    bool changed = true;
    if (period < 1) {
      s.period = 0;
      // Decrementing a negative count does not bring it to zero, so TickLocked skips ticks until
      // SetPeriod is called again.
      s.ticks_to_skip = -1;
    } else {
      changed = period != s.period;
      s.period = period;
      // Period 3 with offset 0 skips two ticks and delivers the third; offset 2 delivers the next
      // one. An offset outside the range also starts with the next tick.
      s.ticks_to_skip = (offset >= 0 && offset < period) ? period - offset - 1 : 0;
    }
    if (changed && s.started && !s.ch_closed) {
      kit::WallTime waiting;
      // A tick still waiting belongs to the old period and is withdrawn without being counted as
      // dropped. It uses up one of the ticks to skip: period 3 with offset 0 then skips one
      // instead of two.
      if (s.ch.TryRecv(&waiting) == kit::RecvStatus::kValue && s.ticks_to_skip > 0) {
        --s.ticks_to_skip;
      }
    }
  }

  void Unsubscribe(SubscriberState& s) {
    std::lock_guard<std::mutex> l(mu_);
    if (!s.unsubscribed) {
      s.unsubscribed = true;
      std::erase(in_order_, &s);
      subscribers_.erase(s.name);
    }
    CloseLocked(s);
    MaybeFinishLocked();
  }

 private:
  // REQUIRES: mu_ held.
  void CloseLocked(SubscriberState& s) {
    if (s.ch_closed) return;
    s.ch_closed = true;
    s.ch.Close();
  }

  // REQUIRES: mu_ held. Closes finishCh when the ticker is stopped and nobody is left.
  void MaybeFinishLocked() {
    if (stop_ch_closed_ && !finish_ch_closed_ && subscribers_.empty()) {
      finish_ch_closed_ = true;
      finish_ch_.Close();
    }
  }

  // REQUIRES: mu_ held.
  void CloseAllLocked() {
    for (auto& [name, s] : subscribers_) CloseLocked(*s);
  }

  // REQUIRES: mu_ held. Hands tick `t` to every started subscriber that is due.
  void TickLocked(kit::WallTime t);

  const kit::Duration period_;
  const kit::Duration offset_;
  kit::Clock& clock_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<SubscriberState>, NameHash, std::equal_to<>>
      subscribers_;
  // The states of subscribers_, in the order they subscribed: what a tick walks.
  std::vector<SubscriberState*> in_order_;
  kit::Signal stop_ch_;
  kit::Signal finish_ch_;
  bool stop_ch_closed_ = false;
  bool finish_ch_closed_ = false;
  int64_t dropped_ = 0;
};

void TickerCore::TickLocked(kit::WallTime t) {
  for (SubscriberState* sp : in_order_) {
    SubscriberState& s = *sp;
    if (!s.started || s.ch_closed) continue;
    if (s.ticks_to_skip != 0) {
      --s.ticks_to_skip;
      continue;
    }
    s.ticks_to_skip = s.period - 1;
    kit::WallTime stale;
    if (s.ch.TryRecv(&stale) == kit::RecvStatus::kValue) {
      ++s.dropped;
      ++dropped_;
      // Consecutive losses shift in a single 0; further ones do nothing here until a tick has been
      // taken.
      if (s.min_success_pct > 0 && !s.last_tick_lost) {
        s.last_tick_lost = true;
        MovingAverage& h = *s.success_pct;
        h.val <<= 1;
        if (h.samples < 31) {
          ++h.samples;
        } else if (std::popcount(h.val) * 100 / 32 < s.min_success_pct) {
          s.nuked_by_lost_ticks = true;
          CloseLocked(s);
          continue;
        }
      }
    } else if (s.min_success_pct > 0) {
      s.last_tick_lost = false;
      MovingAverage& h = *s.success_pct;
      h.val = h.val << 1 | 1;
      if (h.samples < 31) ++h.samples;
    }
    s.ch.TrySend(t);  // the channel is empty here, so the tick always fits
  }
}

kit::Coro<> TickerCore::Run(std::shared_ptr<TickerCore> self) {
  TickerCore& t = *self;
  const bool aligned = t.offset_ >= kit::Duration::zero();
  if (aligned) {
    // Lines ticks up with the wall clock. With period 10 s and offset 3 s, a remainder of 1 s
    // waits 2 s, 8 s waits 10 + 3 - 8 = 5 s, and 3 s does not wait. With a negative offset the
    // first tick comes one period after the start instead.
    const kit::Duration d = t.clock_.Now().time_since_epoch() % t.period_;
    kit::Duration wait = kit::Duration::zero();
    if (d < t.offset_) {
      wait = t.offset_ - d;
    } else if (d > t.offset_) {
      wait = t.period_ + t.offset_ - d;
    }
    // Stop ends the wait early; the check below then delivers nothing.
    if (wait > kit::Duration::zero()) {
      kit::Select first;
      first.Recv(t.stop_ch_, [] {}).Deadline(t.clock_.After(wait), t.clock_);
      (void)co_await kit::Await(first);
    }
  }
  kit::Instant next = t.clock_.After(t.period_);
  {
    std::lock_guard<std::mutex> l(t.mu_);
    if (t.stop_ch_closed_) {
      t.CloseAllLocked();
      co_return;
    }
    if (aligned) {
      kit::DeferredWakes wakes;
      t.TickLocked(t.clock_.Now());
    }
  }
  for (;;) {
    kit::Select tick;
    tick.Recv(t.stop_ch_, [] {}).Deadline(next, t.clock_);
    const int chosen = co_await kit::Await(tick);
    if (chosen != kit::kSelectTimedOut) break;
    {
      // Stop may have been called after the deadline passed, so the flag is checked again under
      // the lock. Leaving the block releases the mutex, which the code after the loop locks again.
      std::lock_guard<std::mutex> l(t.mu_);
      if (t.stop_ch_closed_) break;
      kit::DeferredWakes wakes;
      t.TickLocked(t.clock_.Now());
    }
    // A late wake-up delivers one tick, not a burst, and the next one stays on the period grid.
    const kit::Instant now = t.clock_.Monotonic();
    next += t.period_;
    // With period 10, a tick due at 100 but handled at 137 first gives 110, then adds (27 / 10 +
    // 1) * 10 = 30 to reach 140, the first grid point after now.
    if (next <= now) next += ((now - next) / t.period_ + 1) * t.period_;
  }
  std::lock_guard<std::mutex> l(t.mu_);
  t.CloseAllLocked();
}

}  // namespace detail

Subscriber::Subscriber(std::shared_ptr<detail::TickerCore> owner,
                       std::shared_ptr<detail::SubscriberState> state)
    : owner_(std::move(owner)), s_(std::move(state)) {}

TickChan& Subscriber::C() { return owner_->C(*s_); }
const std::string& Subscriber::Name() const { return s_->name; }
void Subscriber::Nuke() { owner_->Nuke(*s_); }
void Subscriber::NukeOnDroppedRate(int64_t percent) { owner_->NukeOnDroppedRate(*s_, percent); }
bool Subscriber::NukedByDroppedRate() const { return owner_->NukedByDroppedRate(*s_); }
void Subscriber::SetPeriod(int64_t period, int64_t offset) {
  owner_->SetPeriod(*s_, period, offset);
}
void Subscriber::Unsubscribe() { owner_->Unsubscribe(*s_); }

Ticker::Ticker(std::shared_ptr<detail::TickerCore> core) : core_(std::move(core)) {}

Ticker::~Ticker() {
  // Stop comes first because it ends the clock coroutine and the context tasks, which the waits
  // below depend on. Whether clock_task_ or clock_ended_ is set depends on the executor given to
  // New.
  core_->Stop();
  if (clock_task_.Joinable()) clock_task_.Join();
  if (clock_ended_) clock_ended_->Wait();
  std::lock_guard<std::mutex> l(tasks_mu_);
  for (kit::Task& t : context_tasks_) t.Join();
}

int64_t Ticker::Dropped() const { return core_->Dropped(); }
std::map<std::string, int64_t> Ticker::DroppedDetails() const { return core_->DroppedDetails(); }
Subscriber Ticker::DrySubscribe(std::string name) {
  return core_->Subscribe(std::move(name), true);
}
kit::Signal& Ticker::FinishCh() { return core_->finish_ch(); }
bool Ticker::IsStarted(std::string_view name) const { return core_->IsStarted(name); }
bool Ticker::IsSubscribed(std::string_view name) const { return core_->IsSubscribed(name); }
void Ticker::Stop() { core_->Stop(); }
kit::Signal& Ticker::StopCh() { return core_->stop_ch(); }
bool Ticker::Stopped() const { return core_->Stopped(); }
Subscriber Ticker::Subscribe(std::string name) { return core_->Subscribe(std::move(name), false); }

Ticker& Ticker::WithContext(std::stop_token ctx) {
  std::shared_ptr<detail::TickerCore> core = core_;
  kit::Task t = kit::Go("polytick-ctx", [core, ctx = std::move(ctx)] {
    kit::Signal ended;
    // Runs at once if ctx has already been stopped. The signal is declared first so that it
    // outlives the callback, whose destructor waits for a call in progress on another thread.
    std::stop_callback on_end(ctx, [&ended] { ended.Close(); });
    // The second case lets the task finish when the ticker stops by other means; otherwise the
    // destructor's Join could wait on ctx forever.
    kit::Select().Recv(ended, [&core] { core->Stop(); }).Recv(core->stop_ch(), [] {}).Wait();
  });
  std::lock_guard<std::mutex> l(tasks_mu_);
  context_tasks_.push_back(std::move(t));
  return *this;
}

kit::Result<std::shared_ptr<Ticker>> New(kit::Duration period, kit::Duration offset,
                                         kit::Clock& clock, kit::Executor* executor) {
  // Run takes a remainder and divides by the period, so zero must not get through.
  if (period <= kit::Duration::zero()) {
    return kit::Error("ticker period must be positive, got " + kit::FormatDuration(period));
  }
  auto core = std::make_shared<detail::TickerCore>(period, offset, clock);
  std::shared_ptr<Ticker> ticker(new Ticker(core));
  if (executor == nullptr) {
    ticker->clock_task_ =
        kit::Go("polytick", [core] { kit::BlockOn(detail::TickerCore::Run(core)); });
    return ticker;
  }
  auto ended = std::make_shared<kit::Signal>();
  ticker->clock_ended_ = ended;
  // A normal end closes the signal that the destructor waits for; the callback holds its own
  // reference to it.
  executor->Spawn("polytick", detail::TickerCore::Run(core), [ended](std::exception_ptr e) {
    if (e) {
      kit::ReportPanic("polytick", e);
      kit::Exit(kit::kUnrecoveredPanicExitCode);
    }
    ended->Close();
  });
  return ticker;
}

}  // namespace tq::polytick
