#include "foundation/sketch/primes.h"

#include "kit/panic.h"

namespace tq::lastseen {
namespace {

bool Bit(const std::array<uint64_t, kPrimeWords>& t, uint32_t odd) {
  return (t[odd / 128] >> ((odd / 2) % 64)) & 1;
}

std::array<uint64_t, kPrimeWords> Sieve() {
  std::array<uint64_t, kPrimeWords> t;
  t.fill(~uint64_t{0});
  t[0] &= ~uint64_t{1};  // 1 is not prime
  for (uint32_t p = 3; p * p <= kPrimeLimit; p += 2) {
    if (!Bit(t, p)) continue;
    for (uint32_t m = p * p; m <= kPrimeLimit; m += 2 * p) {
      t[m / 128] &= ~(uint64_t{1} << ((m / 2) % 64));
    }
  }
  return t;
}

}  // namespace

const std::array<uint64_t, kPrimeWords>& PrimeBitmap() {
  static const std::array<uint64_t, kPrimeWords> table = Sieve();
  return table;
}

std::vector<uint32_t> GetPrimesFrom(uint32_t from, int n) {
  std::vector<uint32_t> out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  if (from <= 2) {
    out.push_back(2);
    if (n == 1) return out;
    from = 3;
  }
  if (from > kPrimeLimit) return out;
  const auto& t = PrimeBitmap();
  uint32_t i = (from / 2) % 64;
  for (uint32_t w = from / 128; w < kPrimeWords; ++w, i = 0) {
    for (uint64_t bits = t[w] >> i; bits != 0; bits >>= 1, ++i) {
      if (bits & 1) {
        out.push_back(128 * w + 2 * i + 1);
        if (out.size() == static_cast<size_t>(n)) return out;
      }
    }
  }
  return out;
}

std::array<uint32_t, kRows> RowLengths(uint64_t capacity) {
  std::array<uint32_t, kRows> rows{};
  // ceil(c * 10 / 7) in integers; capacities past the table are refused before it can wrap.
  uint64_t from = capacity <= kPrimeLimit ? (capacity * 10 + 6) / 7 : uint64_t{kPrimeLimit} + 1;
  std::vector<uint32_t> p;
  if (from <= kPrimeLimit) p = GetPrimesFrom(static_cast<uint32_t>(from), kRows);
  if (p.size() < kRows) throw kit::Panic("NewSketch unsupported size");
  for (int r = 0; r < kRows; ++r) rows[r] = p[r];
  return rows;
}

}  // namespace tq::lastseen
