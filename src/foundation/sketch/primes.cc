/*
 * Sizes sketch rows by finding primes through trial division. RowLengths scales a capacity up to a
 * starting number, GetPrimesFrom collects primes from there, and a shortfall becomes a panic.
 */
#include "foundation/sketch/primes.h"

#include "kit/panic.h"

namespace tq::lastseen {

bool IsPrime(uint32_t n) {
  if (n < 4) return n >= 2;
  if (n % 2 == 0 || n % 3 == 0) return false;
  // With multiples of 2 and 3 gone, a prime divisor is 6k-1 or 6k+1, so d and d + 2 cover them.
  // The 64-bit product cannot wrap for n near 2^32.
  for (uint32_t d = 5; uint64_t{d} * d <= n; d += 6) {
    if (n % d == 0 || n % (d + 2) == 0) return false;
  }
  return true;
}

std::vector<uint32_t> GetPrimesFrom(uint32_t from, int n) {
  std::vector<uint32_t> out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  for (uint32_t c = from; c <= kPrimeLimit; ++c) {
    if (IsPrime(c)) {
      out.push_back(c);
      if (out.size() == static_cast<size_t>(n)) break;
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
