#include "foundation/sketch/lastseen32.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/panic.h"

namespace tq::lastseen32 {
namespace {

// With capacity 0 the rows are 2, 3, 5, 7, 11, 13, 17 cells long (product 510510).
constexpr uint64_t kAllRows = 510510;

TEST(LastSeen32, UpdateAndLookup) {
  Sketch s = NewSketch(100);
  EXPECT_EQ(s.Capacity(), (149u + 151 + 157 + 163 + 167 + 173 + 179) / 10);
  EXPECT_EQ(s.Lookup(7), 0u);
  EXPECT_FALSE(s.Update(7, 1000));  // its cells were empty
  EXPECT_EQ(s.Lookup(7), 1000u);
  EXPECT_TRUE(s.Update(7, 1005));
  EXPECT_EQ(s.LookupAndUpdate(7, 1010), 1005u);
  EXPECT_EQ(s.Lookup(7), 1010u);
  EXPECT_EQ(s.LookupAndUpdate(8, 1011), 0u);
  EXPECT_EQ(s.Lookup(8), 1011u);
  s.Reset();
  EXPECT_EQ(s.Lookup(7), 0u);
  EXPECT_EQ(s.Lookup(8), 0u);
  EXPECT_THROW(NewSketch(1048589), kit::Panic);
}

TEST(LastSeen32, LookupIsTheSmallestCell) {
  Sketch s = NewSketch(0);
  s.Update(1, 50);
  s.Update(1 + 255255, 60);  // rows 1 to 6 of key 1
  EXPECT_EQ(s.Lookup(1), 50u);
  s.Update(3, 70);  // row 0 of key 1
  EXPECT_EQ(s.Lookup(1), 60u);
  // A key never recorded reads 0 unless all seven of its cells were written by others.
  EXPECT_EQ(s.Lookup(4), 0u);
  EXPECT_EQ(s.Lookup(1 + kAllRows), 60u);
}

TEST(LastSeen32, CopiesShareTheRows) {
  Sketch a = NewSketch(10);
  Sketch b = a;
  b.Update(99, 5);
  EXPECT_EQ(a.Lookup(99), 5u);
  a.Reset();
  EXPECT_EQ(b.Lookup(99), 0u);
}

TEST(LastSeen32, CountDistinctTakesTheBestRowPerTime) {
  Sketch s = NewSketch(0);
  s.Update(1, 10);
  s.Update(2, 10);
  s.Update(3, 20);  // in the 2-cell row it overwrites key 1; other rows keep both keys at 10
  EXPECT_EQ(s.CountDistinct(0), 3u);
  EXPECT_EQ(s.CountDistinct(9), 3u);
  EXPECT_EQ(s.CountDistinct(10), 1u);
  EXPECT_EQ(s.CountDistinct(20), 0u);
}

TEST(LastSeen32, StringListsEveryRow) {
  Sketch s = NewSketch(0);
  s.Update(1, 5);
  s.Update(5, 4000000000u);
  EXPECT_EQ(s.String(),
            "Modulus 2: [0 4000000000]\n"
            "Modulus 3: [0 5 4000000000]\n"
            "Modulus 5: [4000000000 5 0 0 0]\n"
            "Modulus 7: [0 5 0 0 0 4000000000 0]\n"
            "Modulus 11: [0 5 0 0 0 4000000000 0 0 0 0 0]\n"
            "Modulus 13: [0 5 0 0 0 4000000000 0 0 0 0 0 0 0]\n"
            "Modulus 17: [0 5 0 0 0 4000000000 0 0 0 0 0 0 0 0 0 0 0]\n");
}

}  // namespace
}  // namespace tq::lastseen32
