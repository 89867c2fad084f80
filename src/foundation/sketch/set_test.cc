#include "foundation/sketch/set.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "foundation/sketch/setbyte.h"
#include "kit/panic.h"

namespace tq::set {
namespace {

// With capacity 0 the rows are 2, 3, 5, 7, 11, 13, 17 cells long (product 510510): keys that
// agree modulo 510510 share all their cells, keys that agree modulo 255255 but not modulo 2
// share all but the first.
constexpr uint64_t kAllRows = 510510;
constexpr uint64_t kRowsButFirst = 255255;

TEST(SetSketch, SizedFromThePrimeTable) {
  Sketch s = NewSketch(100);
  const uint32_t want[] = {149, 151, 157, 163, 167, 173, 179};
  for (int r = 0; r < lastseen::kRows; ++r) EXPECT_EQ(s.RowLength(r), want[r]);
  EXPECT_EQ(s.capacity(), 105u);
  EXPECT_EQ(NewSketch(0).capacity(), 2u);  // (2 * 7 + 9) / 10
  EXPECT_EQ(NewSketch(1048588).RowLength(6), 1498097u);
  EXPECT_THROW(NewSketch(1048589), kit::Panic);
}

TEST(SetSketch, FingerprintIsNeverZero) {
  EXPECT_EQ(Fingerprint(0x1234), 0x1234u);
  EXPECT_EQ(Fingerprint(0x700001234), 0x1234u);
  EXPECT_EQ(Fingerprint(0x500000000), 5u);  // low half 0: the high half
  EXPECT_EQ(Fingerprint(0), 0x89a50209u);   // keys 0 and 0x89a50209 share their fingerprint
  EXPECT_EQ(Fingerprint(0x89a50209), 0x89a50209u);
}

TEST(SetSketch, FirstUpdateIsNewThenSeen) {
  Sketch s = NewSketch(100);
  EXPECT_EQ(s.Lookup(42), kNew);
  EXPECT_EQ(s.Update(42), kNew);
  EXPECT_EQ(s.Lookup(42), kSeen);
  EXPECT_EQ(s.Lookup(42), kSeen);  // a look-up records nothing
  EXPECT_EQ(s.usedLower(), 1u);
  EXPECT_EQ(s.usedUpper(), 1u);
  EXPECT_EQ(s.Update(42), kSeen);
  EXPECT_EQ(s.usedLower(), 1u);
  EXPECT_EQ(s.usedUpper(), 1u);
  EXPECT_EQ(s.Update(0), kNew);  // key 0 is a key like any other
  EXPECT_EQ(s.Update(0), kSeen);
}

TEST(SetSketch, AnswersWithCollidingKeys) {
  Sketch s = NewSketch(0);
  const uint64_t a = 1;
  const uint64_t same_cells = a + kAllRows;       // all seven cells of a, another fingerprint
  const uint64_t most_cells = a + kRowsButFirst;  // a's cells in rows 1 to 6 only
  const uint64_t same_cells2 = a + 2 * kAllRows;  // all seven cells of a, a third fingerprint

  EXPECT_EQ(s.Update(a), kNew);
  EXPECT_EQ(s.Lookup(same_cells), kUncertain);  // every cell taken by another fingerprint
  EXPECT_EQ(s.Update(most_cells), kNew);        // its first-row cell was empty
  // a's cells now hold a's fingerprint in row 0 and most_cells' in rows 1 to 6.
  EXPECT_EQ(s.Lookup(a), kSeen);
  EXPECT_EQ(s.Lookup(same_cells2), kUncertain);
  EXPECT_EQ(s.Update(same_cells2), kUncertain);
  EXPECT_EQ(s.usedLower(), 2u);
  EXPECT_EQ(s.usedUpper(), 3u);
  // same_cells2 overwrote all of a's cells: a is no longer recognised.
  EXPECT_EQ(s.Lookup(a), kUncertain);
  EXPECT_EQ(s.Update(same_cells2), kSeen);
}

// Lookup gives the answer Update is about to give, over random keys that collide often.
TEST(SetSketch, LookupAgreesWithUpdate) {
  Sketch s = NewSketch(5);
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<uint64_t> key(0, 300);
  for (int i = 0; i < 20000; ++i) {
    uint64_t k = key(rng) * (i % 2 ? 1 : 0x100000000ULL);  // half with low half 0
    Answer before = s.Lookup(k);
    ASSERT_EQ(s.Update(k), before) << "key " << k;
    ASSERT_EQ(s.Lookup(k), kSeen);
  }
  EXPECT_LE(s.usedLower(), s.usedUpper());
}

TEST(SetByteSketch, KeysAreTheirCrc64) {
  EXPECT_EQ(setbyte::Checksum("123456789"), 0x995dc9bbdf1939faULL);  // CRC-64/XZ check value
  EXPECT_EQ(setbyte::Checksum(""), 0u);
  EXPECT_EQ(setbyte::Checksum(std::string("a\0b", 3)), setbyte::Checksum(std::string("a\0b", 3)));
  EXPECT_NE(setbyte::Checksum(std::string("a\0b", 3)), setbyte::Checksum("a"));

  setbyte::Sketch s = setbyte::NewSketch(1000);
  EXPECT_EQ(s.Update("12345:db:shop"), kNew);
  EXPECT_EQ(s.Update("12345:db:shop"), kSeen);
  EXPECT_EQ(s.Update("12345:db:shop2"), kNew);
  EXPECT_EQ(s.set().Lookup(setbyte::Checksum("12345:db:shop")), kSeen);
  EXPECT_EQ(s.set().usedLower(), 2u);
}

}  // namespace
}  // namespace tq::set
