#include "foundation/sketch/lastseen32p.h"

#include <gtest/gtest.h>

#include <random>

#include "kit/panic.h"

namespace tq::lastseen32p {

void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{" << s.time << ", " << static_cast<int>(s.answer) << "}";
}

namespace {

using set::kNew;
using set::kSeen;
using set::kUncertain;

// With capacity 0 the rows are 2, 3, 5, 7, 11, 13, 17 cells long (product 510510).
constexpr uint64_t kAllRows = 510510;
constexpr uint64_t kRowsButFirst = 255255;

TEST(LastSeen32p, TimesNeverDecrease) {
  Sketch s = NewSketch(100);
  EXPECT_EQ(s.capacity(), 105u);
  EXPECT_EQ(s.firstValue(), 0u);
  EXPECT_EQ(s.Update(5, 0), kNew);  // the first update with time 0 is stored with time 1
  EXPECT_EQ(s.Lookup(5), (Seen{1, kSeen}));
  EXPECT_EQ(s.firstValue(), 1u);
  EXPECT_EQ(s.lastValue(), 1u);
  EXPECT_EQ(s.Update(6, 100), kNew);
  EXPECT_EQ(s.Update(7, 50), kNew);  // earlier than the latest time: stored with 100
  EXPECT_EQ(s.Lookup(7), (Seen{100, kSeen}));
  EXPECT_EQ(s.lastValue(), 100u);
  EXPECT_EQ(s.Update(5, 0), kSeen);  // after the first update, 0 is earlier too
  EXPECT_EQ(s.Lookup(5), (Seen{100, kSeen}));
  EXPECT_EQ(s.firstValue(), 1u);
  EXPECT_EQ(s.usedLower(), 3u);
  EXPECT_EQ(s.usedUpper(), 3u);
  EXPECT_THROW(NewSketch(1048589), kit::Panic);
}

TEST(LastSeen32p, LookupAndUpdateAnswersFromBefore) {
  Sketch s = NewSketch(100);
  EXPECT_EQ(s.LookupAndUpdate(9, 10), (Seen{0, kNew}));
  EXPECT_EQ(s.LookupAndUpdate(9, 20), (Seen{10, kSeen}));
  EXPECT_EQ(s.Lookup(9), (Seen{20, kSeen}));
  EXPECT_EQ(s.usedLower(), 1u);
  EXPECT_EQ(s.usedUpper(), 1u);
  // A key whose low half is 0 still marks its cells (the time keeps them non-zero).
  EXPECT_EQ(s.Update(0x500000000ULL, 21), kNew);
  EXPECT_EQ(s.Lookup(0x500000000ULL), (Seen{21, kSeen}));
}

TEST(LastSeen32p, AnswersWithCollidingKeys) {
  Sketch s = NewSketch(0);
  s.Update(1, 10);
  s.Update(1 + kRowsButFirst, 20);  // rows 1 to 6 of key 1
  // Row 0 still holds key 1 at time 10: seen, with that cell's time.
  EXPECT_EQ(s.Lookup(1), (Seen{10, kSeen}));
  // A third key on all of key 1's cells matches none: uncertain, with the smallest time.
  EXPECT_EQ(s.Lookup(1 + kAllRows), (Seen{10, kUncertain}));
  EXPECT_EQ(s.LookupAndUpdate(1 + kAllRows, 30), (Seen{10, kUncertain}));
  EXPECT_EQ(s.usedUpper(), 3u);
  EXPECT_EQ(s.usedLower(), 2u);
  EXPECT_EQ(s.Lookup(1), (Seen{30, kUncertain}));

  // Key 1's fingerprint in the first row, but an empty cell further on: new.
  Sketch t = NewSketch(0);
  t.Update(1, 10);
  const uint64_t q = 0x100000001ULL;  // low half 1; row 0 cell 1 like key 1, row 1 cell 2
  EXPECT_EQ(t.Lookup(q), (Seen{0, kNew}));
  EXPECT_EQ(t.LookupAndUpdate(q, 11), (Seen{0, kNew}));
}

// Lookup gives the answer LookupAndUpdate is about to give, and Update answers alike, over
// random keys that collide often (including in their low halves).
TEST(LastSeen32p, LookupAgreesWithUpdates) {
  Sketch s = NewSketch(5);
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<uint64_t> key(0, 200);
  uint32_t t = 1;
  for (int i = 0; i < 20000; ++i) {
    uint64_t k = key(rng) | (key(rng) % 3) << 32;
    t += static_cast<uint32_t>(rng() % 3);
    Seen before = s.Lookup(k);
    if (i % 2) {
      ASSERT_EQ(s.LookupAndUpdate(k, t), before) << "key " << k;
    } else {
      ASSERT_EQ(s.Update(k, t), before.answer) << "key " << k;
    }
    ASSERT_EQ(s.Lookup(k), (Seen{t, kSeen}));
  }
  EXPECT_LE(s.usedLower(), s.usedUpper());
}

}  // namespace
}  // namespace tq::lastseen32p
