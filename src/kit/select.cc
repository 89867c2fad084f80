/*
 * Tries the cases of a select in random order and, when none can proceed, sleeps until a target
 * reports a change. Poll makes a single pass through TryAll. Wait repeats a cycle of registering a
 * waiter with each target, trying again and then sleeping, until a case fires or the deadline
 * passes.
 */
#include "kit/select.h"

#include <cstdint>
#include <numeric>
#include <random>
#include <thread>

namespace tq::kit {

bool SignalCase::TryFire() {
  std::lock_guard<std::mutex> l(s_.mu_);
  return s_.closed_;
}

Select& Select::Deadline(Instant deadline, Clock& clock) {
  deadline_ = deadline;
  clock_ = &clock;
  return *this;
}

// The delay becomes a fixed instant here, so time counts from this call and not from Wait.
Select& Select::Timeout(Duration d, Clock& clock) { return Deadline(clock.After(d), clock); }

namespace {

uint64_t NextRandom() {
  thread_local uint64_t state =
      std::hash<std::thread::id>()(std::this_thread::get_id()) ^ 0x9E3779B97F4A7C15ull;
  // xorshift64*
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545F4914F6CDD1Dull;
}

}  // namespace

int Select::TryAll() {
  const size_t n = cases_.size();
  if (n == 0) return kSelectNone;
  // A random permutation of the cases, so that ready cases are chosen evenly.
  size_t order_small[8];
  std::vector<size_t> order_big;
  size_t* order = order_small;
  if (n > 8) {
    order_big.resize(n);
    order = order_big.data();
  }
  std::iota(order, order + n, size_t{0});
  for (size_t i = n - 1; i > 0; --i) {
    size_t j = NextRandom() % (i + 1);
    std::swap(order[i], order[j]);
  }
  for (size_t k = 0; k < n; ++k) {
    size_t i = order[k];
    if (cases_[i]->TryFire()) {
      // TryFire has released the channel's lock by now, so the callback may use the same channel.
      cases_[i]->Run();
      return static_cast<int>(i);
    }
  }
  return kSelectNone;
}

int Select::Poll() { return TryAll(); }

bool Select::AnyReady() {
  for (auto& c : cases_) {
    if (c->Ready()) return true;
  }
  return false;
}

int Select::Wait() {
  int chosen = TryAll();
  if (chosen != kSelectNone) return chosen;
  BlockingRegion region;
  for (;;) {
    chosen = TryAll();
    if (chosen != kSelectNone) return chosen;

    detail::Waiter waiter;
    for (auto& c : cases_) c->target().AddWaiter(&waiter, c->receives());
    // Undoes the registrations on every way out, also when TryAll throws. Locals die in reverse
    // order: first the lock on waiter.mu, then the registrations, then the waiter they point to.
    struct Unregister {
      Select* self;
      detail::Waiter* w;
      ~Unregister() {
        for (auto& c : self->cases_) c->target().RemoveWaiter(w, c->receives());
      }
    } unregister{this, &waiter};

    // A change between the first try and the registration has not fired the waiter: look again.
    chosen = TryAll();
    if (chosen != kSelectNone) return chosen;

    std::unique_lock<std::mutex> l(waiter.mu);
    if (deadline_) {
      if (!clock_->WaitUntil(l, waiter.cv, *deadline_, [&] { return waiter.fired; })) {
        return kSelectTimedOut;
      }
    } else {
      waiter.cv.wait(l, [&] { return waiter.fired; });
    }
  }
}

}  // namespace tq::kit
