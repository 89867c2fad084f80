/*
 * Rounds 32-bit second counts to period boundaries, spreads them over a period through an MD5
 * hash, and converts between them and wall times. Rounding and spreading pass the period through
 * CheckedPeriod, so a zero divisor throws before it reaches a modulo.
 */
#include "foundation/ts/ts.h"

#include <chrono>

#include "foundation/ident/md5.h"
#include "kit/panic.h"

namespace tq::ts {
namespace {

uint32_t CheckedPeriod(Ts d) {
  if (d.value() == 0) throw kit::Panic("Ts period must not be 0");
  return d.value();
}

}  // namespace

kit::WallTime Ts::Time() const { return kit::WallTime(std::chrono::seconds(s_)); }

Ts Ts::Floor(Ts d) const { return Ts(s_ - s_ % CheckedPeriod(d)); }

Ts Ts::Ceil(Ts d) const {
  const uint32_t p = CheckedPeriod(d);
  const uint32_t rem = s_ % p;
  // With s_ 121 and p 60, rem is 1 and the result is 121 + 60 - 1 = 180.
  return rem == 0 ? *this : Ts(s_ + p - rem);
}

Ts Ts::RandomlyWithinNext(Ts period, std::initializer_list<uint32_t> seeds) const {
  const uint32_t p = CheckedPeriod(period);
  const uint32_t x = seeds.size() > 0 ? s_ + *seeds.begin() : s_;
  // The bytes are laid out big-endian by shifts, so the chosen second does not depend on the
  // host's byte order.
  const char be[4] = {static_cast<char>(x >> 24), static_cast<char>(x >> 16),
                      static_cast<char>(x >> 8), static_cast<char>(x)};
  const ident::Md5Digest d = ident::Md5(std::string_view(be, sizeof be));
  const uint32_t r = uint32_t{d[0]} << 24 | uint32_t{d[1]} << 16 | uint32_t{d[2]} << 8 | d[3];
  return Ts(s_ + r % p);
}

Ts Ts::RandomlyWithin(Ts period, std::initializer_list<uint32_t> seeds) const {
  return Floor(period).RandomlyWithinNext(period, seeds);
}

Ts FromTime(kit::WallTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return Ts(static_cast<uint32_t>(secs));
}

Ts Now(const kit::Clock& clock) { return FromTime(clock.Now()); }

}  // namespace tq::ts
