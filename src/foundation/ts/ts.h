// Ts: a time stamp of whole seconds since the Unix epoch (1970-01-01T00:00:00Z), unsigned 32
// bits. Every metric sample and the check-in schedule carry one.
//
// All arithmetic is unsigned 32-bit and wraps modulo 2^32. A Ts is a plain value: no locks, no
// shared state. Floor, Ceil, RandomlyWithin and RandomlyWithinNext require a period other than
// 0 (REQUIRES); a period of 0 throws kit::Panic.
#ifndef TQ_FOUNDATION_TS_TS_H_
#define TQ_FOUNDATION_TS_TS_H_

#include <compare>
#include <cstdint>
#include <initializer_list>

#include "kit/clock.h"

namespace tq::ts {

class Ts {
 public:
  constexpr Ts() = default;
  constexpr explicit Ts(uint32_t seconds) : s_(seconds) {}

  // The number of seconds since the epoch.
  constexpr uint32_t value() const { return s_; }

  // The wall time of this second (UTC, zero nanoseconds).
  kit::WallTime Time() const;

  constexpr Ts Add(Ts d) const { return Ts(s_ + d.s_); }
  constexpr Ts Sub(Ts d) const { return Ts(s_ - d.s_); }
  // t - (t mod d).
  Ts Floor(Ts d) const;
  // t when t mod d is 0, else t + d - (t mod d).
  Ts Ceil(Ts d) const;

  // A second in [t, t + period), the same for the same t, seed and period, and spread evenly
  // over the period for different seeds. Only the first seed is used; no seed is the same as 0.
  Ts RandomlyWithinNext(Ts period, std::initializer_list<uint32_t> seeds = {}) const;
  // RandomlyWithinNext from Floor(period): a second inside the period that contains t.
  Ts RandomlyWithin(Ts period, std::initializer_list<uint32_t> seeds = {}) const;

  // 00:00:00 UTC of the day before and of the day after t's UTC day.
  constexpr Ts Yesterday() const { return Ts((s_ - kDay) / kDay * kDay); }
  constexpr Ts Tomorrow() const { return Ts((s_ + kDay) / kDay * kDay); }

  friend constexpr auto operator<=>(Ts, Ts) = default;

 private:
  static constexpr uint32_t kDay = 86400;
  uint32_t s_ = 0;
};

// The current time of `clock`, truncated to 32 bits.
Ts Now(const kit::Clock& clock = kit::RealClock());

// The Unix seconds of `t` (rounded down), truncated to 32 bits.
Ts FromTime(kit::WallTime t);

}  // namespace tq::ts

#endif  // TQ_FOUNDATION_TS_TS_H_
