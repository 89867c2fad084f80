// The primes that size the rows of every sketch: those up to 1,498,111, the range the row sizing
// has always allowed. They are found by trial division when a sketch is made (seven primes take
// microseconds), rather than held in a 94 KB table that every process would carry.
#ifndef TQ_FOUNDATION_SKETCH_PRIMES_H_
#define TQ_FOUNDATION_SKETCH_PRIMES_H_

#include <array>
#include <cstdint>
#include <vector>

namespace tq::lastseen {

// The largest number a prime is looked for up to.
inline constexpr uint32_t kPrimeLimit = 1498111;

bool IsPrime(uint32_t n);

// Up to n primes not below `from` and not above kPrimeLimit, ascending (fewer near the limit).
std::vector<uint32_t> GetPrimesFrom(uint32_t from, int n);

// Every sketch has seven rows.
inline constexpr int kRows = 7;

// The row lengths for a requested capacity c: the seven consecutive primes not below
// ceil(c * 10 / 7), a load of about 0.7 per row at capacity. A capacity that the primes up to
// kPrimeLimit cannot size (above 1,048,588) panics with "NewSketch unsupported size".
std::array<uint32_t, kRows> RowLengths(uint64_t capacity);

}  // namespace tq::lastseen

#endif  // TQ_FOUNDATION_SKETCH_PRIMES_H_
