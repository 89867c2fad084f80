/*
 * Exercises the LRU set of integers and of strings: hand-written scenarios check the result of
 * each call and the recency order, and RunLruDifferential compares the set with a vector model
 * after every random operation. The order is read through String(), which exists only for
 * integers, so for strings it shows through which element a later push evicts.
 */
#include "foundation/lru/lru.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace tq::lru {
namespace {

TEST(Lru, PushReportsAdditionsMovesAndEvictions) {
  u64lru::Lru l = u64lru::New(2);
  EXPECT_EQ(l.Cap(), 2u);
  auto p = l.Push(1);
  EXPECT_EQ(p.status, kAdded);
  EXPECT_EQ(p.evicted, 0u);
  EXPECT_EQ(l.Push(2).status, kAdded);
  p = l.Push(1);
  EXPECT_EQ(p.status, kPresent);
  EXPECT_EQ(p.evicted, 0u);
  EXPECT_EQ(l.Len(), 2u);
  p = l.Push(3);  // 2 is now the least recently used
  EXPECT_EQ(p.status, kEvicted);
  EXPECT_EQ(p.evicted, 2u);
  // String() lists the most recent first: 3 was just added, and the repeated push had put 1 ahead
  // of 2 before 2 was evicted.
  EXPECT_EQ(l.String(), "3 1");
  EXPECT_FALSE(l.Exists(2));
}

TEST(Lru, ExistsRefreshAndEvict) {
  u64lru::Lru l = u64lru::New(3);
  for (uint64_t v : {10, 20, 30}) l.Push(v);
  EXPECT_TRUE(l.Exists(10));  // does not refresh: 10 stays the least recently used
  EXPECT_EQ(l.String(), "30 20 10");
  EXPECT_FALSE(l.Evict(99));
  EXPECT_FALSE(l.Refresh(99));
  EXPECT_EQ(l.String(), "30 20 10");
  EXPECT_TRUE(l.Refresh(10));
  EXPECT_EQ(l.String(), "10 30 20");
  EXPECT_TRUE(l.Evict(30));
  EXPECT_FALSE(l.Exists(30));
  EXPECT_EQ(l.Len(), 2u);
  EXPECT_EQ(l.String(), "10 20");
  EXPECT_EQ(l.Push(40).status, kAdded);  // room again after the eviction
  l.Init();
  EXPECT_EQ(l.Len(), 0u);
  EXPECT_EQ(l.String(), "");
  EXPECT_FALSE(l.Exists(10));
}

TEST(Lru, StringTwin) {
  stringlru::Lru l = stringlru::New(2);
  EXPECT_EQ(l.Push("alice").status, kAdded);
  EXPECT_EQ(l.Push("bob").status, kAdded);
  EXPECT_EQ(l.Push("alice").status, kPresent);
  auto p = l.Push("carol");
  EXPECT_EQ(p.status, kEvicted);
  EXPECT_EQ(p.evicted, "bob");
  EXPECT_TRUE(l.Evict("alice"));
  EXPECT_FALSE(l.Evict("alice"));
  EXPECT_EQ(l.Push("").status, kAdded);  // the empty text is an element like any other
  EXPECT_TRUE(l.Exists(""));
}

TEST(Lru, CapacityZeroPanics) {
  try {
    u64lru::New(0);
    // Reached only when New returns normally; the failure is recorded without leaving the test.
    ADD_FAILURE() << "no panic";
  } catch (const kit::Panic& p) {
    EXPECT_EQ(p.text(), "invalid list capacity");
  }
  EXPECT_THROW(stringlru::New(0), kit::Panic);
}

// Random operation sequences against a plain model (a vector from least to most recently used),
// run on both twins with the same keys. Small key domains make hits, moves, evictions and hash
// collisions frequent.
template <class T>
T Key(uint64_t k) {
  // Different numbers give different elements on both twins: 5 becomes "user-5" or 0x50000001.
  if constexpr (std::is_same_v<T, std::string>) {
    return "user-" + std::to_string(k);
  } else {
    return k * 0x10000000ULL + (k & 3);  // widely spread ids with shared low bits
  }
}

template <class T>
void RunLruDifferential(IdxType capacity, uint64_t domain, uint64_t seed, int steps) {
  SCOPED_TRACE("capacity " + std::to_string(capacity) + " domain " + std::to_string(domain));
  std::mt19937_64 rng(seed);
  lru::Lru<T> l(capacity);
  std::vector<T> model;  // least to most recently used
  for (int step = 0; step < steps; ++step) {
    T k = Key<T>(std::uniform_int_distribution<uint64_t>(0, domain - 1)(rng));
    // Looked up before the set is changed, so present tells what each call must answer. The
    // iterator stays usable because the model is not modified before its last use.
    auto it = std::find(model.begin(), model.end(), k);
    bool present = it != model.end();
    int op = std::uniform_int_distribution<int>(0, 99)(rng);
    if (op < 55) {
      auto p = l.Push(k);
      if (present) {
        ASSERT_EQ(p.status, kPresent);
        ASSERT_EQ(p.evicted, T{});
        model.erase(it);
      } else if (model.size() == capacity) {
        ASSERT_EQ(p.status, kEvicted);
        ASSERT_EQ(p.evicted, model.front());
        model.erase(model.begin());
      } else {
        ASSERT_EQ(p.status, kAdded);
        ASSERT_EQ(p.evicted, T{});
      }
      // All three outcomes end with k as the most recent; a present k was erased above, so it is
      // not stored twice.
      model.push_back(k);
    } else if (op < 75) {
      ASSERT_EQ(l.Evict(k), present);
      if (present) model.erase(it);
    } else if (op < 88) {
      ASSERT_EQ(l.Refresh(k), present);
      if (present) {
        model.erase(it);
        model.push_back(k);
      }
    } else if (op < 99) {
      ASSERT_EQ(l.Exists(k), present);
    } else {
      l.Init();
      model.clear();
    }
    ASSERT_EQ(l.Len(), model.size());
    // Equal lengths together with every model element being found mean the set holds nothing else,
    // even for strings, whose order is not read here. Exists does not refresh, so the check leaves
    // the order alone.
    for (const T& m : model) ASSERT_TRUE(l.Exists(m)) << "step " << step;
    if constexpr (std::is_integral_v<T>) {
      std::string want;
      for (auto r = model.rbegin(); r != model.rend(); ++r) {
        if (!want.empty()) want += ' ';
        want += std::to_string(*r);
      }
      ASSERT_EQ(l.String(), want) << "step " << step;
    }
  }
}

TEST(Lru, MatchesAModelOverRandomOperations) {
  struct Case {
    IdxType capacity;
    uint64_t domain;
  };
  // Each domain is larger than its capacity, so a full set still meets absent keys and must evict:
  // capacity 2 draws from 5 keys.
  for (Case c : {Case{1, 3}, Case{2, 5}, Case{7, 12}, Case{64, 100}, Case{300, 1000}}) {
    RunLruDifferential<uint64_t>(c.capacity, c.domain, c.capacity + 1, 20000);
    RunLruDifferential<std::string>(c.capacity, c.domain, c.capacity + 2, 20000);
  }
}

}  // namespace
}  // namespace tq::lru
