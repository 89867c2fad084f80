/*
 * Checks the prime search against a sieve built here, then its edges, then the row sizing that
 * rests on it. The limits matter most: requests that run out of primes must come back short from
 * GetPrimesFrom, while RowLengths must turn the same shortage into a panic.
 */
#include "foundation/sketch/primes.h"

#include <gtest/gtest.h>

#include <vector>

#include "kit/panic.h"

namespace tq::lastseen {
namespace {

// Every prime up to the limit, against an independent sieve.
TEST(Primes, PrimesUpToTheLimitAreExactlyThoseOfASieve) {
  std::vector<bool> composite(kPrimeLimit + 1, false);
  std::vector<uint32_t> sieved;
  for (uint32_t p = 2; p <= kPrimeLimit; ++p) {
    if (composite[p]) continue;
    sieved.push_back(p);
    // Smaller multiples of p were already marked by smaller primes. The square needs 64 bits,
    // since it passes 2^32 once p exceeds 65535.
    for (uint64_t m = uint64_t{p} * p; m <= kPrimeLimit; m += p) composite[m] = true;
  }
  EXPECT_EQ(sieved.size(), 114035u);
  EXPECT_EQ(sieved.back(), 1498097u);
  // Asking for more primes than exist makes the limit, not the count, end the search.
  EXPECT_EQ(GetPrimesFrom(0, 200000), sieved);
  // Squares of primes such as 25 and 1223 * 1223 fail only if the divisor loop includes d * d ==
  // n.
  for (uint32_t n : {0u, 1u, 4u, 9u, 25u, 49u, 1224u * 1224u, 1223u * 1223u, 1497999u}) {
    EXPECT_FALSE(IsPrime(n)) << n;
  }
  EXPECT_TRUE(IsPrime(4294967291u));  // the largest 32-bit prime: no overflow in the divisor
}

TEST(Primes, GetPrimesFrom) {
  struct Case {
    uint32_t from;
    int n;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {0, 3, {2, 3, 5}},
      {10, 2, {11, 13}},
      {14, 1, {17}},
      {1498098, 1, {}},
      {0, 0, {}},
      {5, -1, {}},
      {2, 1, {2}},
      {1, 2, {2, 3}},
      {3, 1, {3}},
      {127, 3, {127, 131, 137}},  // across a word boundary
      {1497983, 10, {1497983, 1497997, 1498001, 1498009, 1498027, 1498073, 1498097}},
      {1498097, 1, {1498097}},
      {1498111, 1, {}},
      {1498112, 1, {}},
      {0xffffffff, 1, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetPrimesFrom(c.from, c.n), c.want) << "from " << c.from << " n " << c.n;
  }
}

TEST(Primes, RowLengths) {
  using Rows = std::array<uint32_t, kRows>;
  // ceil(1000 / 7) is 143, and the next prime is 149.
  EXPECT_EQ(RowLengths(100), (Rows{149, 151, 157, 163, 167, 173, 179}));
  EXPECT_EQ(RowLengths(0), (Rows{2, 3, 5, 7, 11, 13, 17}));
  EXPECT_EQ(RowLengths(7), (Rows{11, 13, 17, 19, 23, 29, 31}));  // ceil(70/7) = 10
  // The largest capacity that fits: it starts at 1497983, the seventh prime from the end. One more
  // starts at 1497985 and leaves six.
  EXPECT_EQ(RowLengths(1048588),
            (Rows{1497983, 1497997, 1498001, 1498009, 1498027, 1498073, 1498097}));
  for (uint64_t c : {1048589ULL, 2000000ULL, 0xffffffffULL, 0x100000000ULL, ~0ULL}) {
    try {
      RowLengths(c);
      ADD_FAILURE() << c << " was sized";
    } catch (const kit::Panic& p) {
      EXPECT_EQ(p.text(), "NewSketch unsupported size");
    }
  }
}

}  // namespace
}  // namespace tq::lastseen
