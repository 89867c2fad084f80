// Behaviour of the sketches at the capacities the agent uses: 7,500 (sample filters) and
// 1,000,000 (seen query tags), filled with as many distinct keys as their capacity.
//
// At capacity a row is about half full (0.7 keys per cell), so a fresh key finds all seven of its
// cells taken with a probability near 0.5^7 (under 1%), and a recorded key has all seven of its
// cells overwritten by later keys with at most about that probability.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/sketch/lastseen32.h"
#include "foundation/sketch/lastseen32p.h"
#include "foundation/sketch/set.h"
#include "foundation/sketch/setbyte.h"

namespace tq {
namespace {

constexpr uint64_t kCapacities[] = {7500, 1000000};

std::vector<uint64_t> DistinctKeys(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> keys(n);
  for (uint64_t& k : keys) k = rng();
  return keys;
}

TEST(SketchAtCapacity, SetFalsePositivesAndRecall) {
  for (uint64_t capacity : kCapacities) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    set::Sketch s = set::NewSketch(capacity);
    std::vector<uint64_t> keys = DistinctKeys(capacity, capacity);
    for (uint64_t k : keys) s.Update(k);
    double n = static_cast<double>(capacity);
    EXPECT_GE(s.usedLower(), 0.99 * n);
    EXPECT_LE(s.usedLower(), n);
    EXPECT_GE(s.usedUpper(), n - 1);  // only a 32-bit fingerprint clash can hide a new key

    int recalled = 0;
    for (uint64_t k : keys) recalled += s.Lookup(k) == set::kSeen;
    EXPECT_GE(recalled, 0.98 * n);

    std::vector<uint64_t> fresh = DistinctKeys(capacity, capacity + 1);
    int not_new = 0;
    int seen = 0;
    for (uint64_t k : fresh) {
      set::Answer a = s.Lookup(k);
      not_new += a != set::kNew;
      seen += a == set::kSeen;
    }
    EXPECT_LE(not_new, 0.015 * n);
    EXPECT_LE(seen, 2);
  }
}

TEST(SketchAtCapacity, SetByteFalsePositives) {
  for (uint64_t capacity : kCapacities) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    setbyte::Sketch s = setbyte::NewSketch(capacity);
    for (uint64_t i = 0; i < capacity; ++i) s.Update(std::to_string(i) + ":db:shop");
    int not_new = 0;
    for (uint64_t i = 0; i < capacity; ++i) {
      not_new += s.set().Lookup(setbyte::Checksum(std::to_string(i) + ":app:x")) != set::kNew;
    }
    EXPECT_LE(not_new, 0.015 * static_cast<double>(capacity));
  }
}

// Keys recorded with rising times read back their own time unless all their cells were
// overwritten since, and never an earlier one; keys never recorded read 0 almost always.
TEST(SketchAtCapacity, LastSeenRecency) {
  for (uint64_t capacity : kCapacities) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    lastseen32::Sketch s = lastseen32::NewSketch(capacity);
    std::vector<uint64_t> keys = DistinctKeys(capacity, capacity + 2);
    auto time_of = [&](size_t i) { return static_cast<uint32_t>(1000 + i / 16); };
    for (size_t i = 0; i < keys.size(); ++i) s.Update(keys[i], time_of(i));
    double n = static_cast<double>(capacity);
    int exact = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      uint32_t got = s.Lookup(keys[i]);
      ASSERT_GE(got, time_of(i));
      exact += got == time_of(i);
    }
    EXPECT_GE(exact, 0.98 * n);
    int nonzero = 0;
    for (uint64_t k : DistinctKeys(capacity, capacity + 3)) nonzero += s.Lookup(k) != 0;
    EXPECT_LE(nonzero, 0.015 * n);
    // The recent keys survive in at least one row nearly all, so the estimate of the keys
    // recorded in the last tenth is close to it; it never counts more keys than were recorded.
    uint32_t since = time_of(keys.size() * 9 / 10);
    uint64_t recent = 0;
    for (size_t i = 0; i < keys.size(); ++i) recent += time_of(i) > since;
    uint64_t estimate = s.CountDistinct(since);
    EXPECT_LE(estimate, recent);
    EXPECT_GE(estimate, 0.9 * static_cast<double>(recent));
  }
}

TEST(SketchAtCapacity, LastSeenWithFingerprintsRecency) {
  for (uint64_t capacity : kCapacities) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    lastseen32p::Sketch s = lastseen32p::NewSketch(capacity);
    std::vector<uint64_t> keys = DistinctKeys(capacity, capacity + 4);
    auto time_of = [&](size_t i) { return static_cast<uint32_t>(1000 + i / 16); };
    int new_answers = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      new_answers += s.LookupAndUpdate(keys[i], time_of(i)).answer == set::kNew;
    }
    double n = static_cast<double>(capacity);
    EXPECT_GE(new_answers, 0.99 * n);
    EXPECT_EQ(s.usedLower(), static_cast<uint32_t>(new_answers));
    int exact = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      lastseen32p::Seen got = s.Lookup(keys[i]);
      exact += got.answer == set::kSeen && got.time == time_of(i);
    }
    EXPECT_GE(exact, 0.98 * n);
    int seen = 0;
    int not_new = 0;
    for (uint64_t k : DistinctKeys(capacity, capacity + 5)) {
      set::Answer a = s.Lookup(k).answer;
      seen += a == set::kSeen;
      not_new += a != set::kNew;
    }
    EXPECT_LE(not_new, 0.015 * n);
    EXPECT_LE(seen, 2);
  }
}

}  // namespace
}  // namespace tq
