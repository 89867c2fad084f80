/*
 * Checks the fixed-capacity lists of integers and of strings through their public calls. Short
 * scenarios fix node numbers, element order, eviction results and panic texts by hand;
 * RunListDifferential then drives a list and a plain model with the same random operations and
 * compares them after each one it carries out. Node numbers matter as much as values here: pushes
 * return them and other calls take them, so the tests also pin down which free node a push must
 * take next.
 */
#include "foundation/lru/list.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace tq::lru {
namespace {

// Runs f and turns a kit::Panic into its text. When f returns normally the result is a marker that
// equals none of the expected texts, so a missing panic shows up as a failed comparison; other
// exceptions pass through.
std::string PanicText(const std::function<void()>& f) {
  try {
    f();
  } catch (const kit::Panic& p) {
    return p.text();
  }
  return "<no panic>";
}

// GetAllElements gives the elements front to back and then back to front, so n elements yield 2n
// entries and the first half is the forward order: {2, 3, 4, 4, 3, 2} becomes {2, 3, 4}.
std::vector<uint64_t> Forward(const u64dllist::List& l) {
  std::vector<uint64_t> all = l.GetAllElements();
  all.resize(all.size() / 2);
  return all;
}

TEST(List, ForceBackEvictsTheFront) {
  u64dllist::List l = u64dllist::New(3);
  EXPECT_EQ(l.PushBack(1), 0u);
  EXPECT_EQ(l.PushBack(2), 1u);
  EXPECT_EQ(l.PushBack(3), 2u);
  EXPECT_TRUE(l.IsFull());
  EXPECT_EQ(l.SpaceLeft(), 0u);
  auto f = l.ForceBack(4);
  EXPECT_EQ(f.evicted_idx, 0u);
  EXPECT_EQ(f.evicted, 1u);
  EXPECT_EQ(f.idx, 0u);  // the freed node is used again at once
  EXPECT_EQ(l.GetAllElements(), (std::vector<uint64_t>{2, 3, 4, 4, 3, 2}));
  auto g = l.ForceFront(5);  // evicts the back
  EXPECT_EQ(g.evicted, 4u);
  // Element 4 sat at the back in node 0; after its eviction 5 goes before 2 and 3.
  EXPECT_EQ(Forward(l), (std::vector<uint64_t>{5, 2, 3}));
}

TEST(List, ForcedPushWithRoomEvictsNothing) {
  u64dllist::List l = u64dllist::New(2);
  auto f = l.ForceBack(7);
  // kNone is the sign that nothing was evicted; the zero in evicted alone could also be a stored
  // element.
  EXPECT_EQ(f.evicted_idx, kNone);
  EXPECT_EQ(f.evicted, 0u);
  auto g = l.ForceFront(8);
  EXPECT_EQ(g.evicted_idx, kNone);
  EXPECT_EQ(Forward(l), (std::vector<uint64_t>{8, 7}));
}

TEST(List, CapacityOneHoldsOneElement) {
  stringdllist::List l = stringdllist::New(1);
  IdxType i = l.PushBack("a");
  EXPECT_EQ(l.Front(), i);
  EXPECT_EQ(l.Back(), i);
  EXPECT_EQ(l.Next(i), kNone);
  EXPECT_EQ(l.Prev(i), kNone);
  l.MoveToBack(i);
  l.MoveToFront(i);
  auto f = l.ForceBack("b");
  EXPECT_EQ(f.evicted, "a");
  EXPECT_EQ(l.GetAllElements(), (std::vector<std::string>{"b", "b"}));
  EXPECT_EQ(l.Remove(f.idx), "b");
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_EQ(l.Front(), kNone);
}

TEST(List, NavigationEnds) {
  u64dllist::List l = u64dllist::New(4);
  EXPECT_EQ(l.Back(), kNone);
  EXPECT_EQ(l.Front(), kNone);
  EXPECT_EQ(l.Next(kNone), kNone);
  EXPECT_EQ(l.Prev(kNone), kNone);
  IdxType a = l.PushBack(10);
  IdxType b = l.PushBack(20);
  IdxType c = l.PushFront(5);
  EXPECT_EQ(l.Front(), c);
  EXPECT_EQ(l.Back(), b);
  EXPECT_EQ(l.Next(c), a);
  EXPECT_EQ(l.Next(a), b);
  EXPECT_EQ(l.Next(b), kNone);
  EXPECT_EQ(l.Prev(b), a);
  EXPECT_EQ(l.Prev(c), kNone);
  EXPECT_EQ(l.Next(3), kNone);  // a node never used
  EXPECT_EQ(l.Prev(3), kNone);
}

TEST(List, MovesRotateAndRelink) {
  u64dllist::List l = u64dllist::New(4);
  IdxType a = l.PushBack(1);
  IdxType b = l.PushBack(2);
  IdxType c = l.PushBack(3);
  l.MoveToBack(a);  // the front: the circle turns
  EXPECT_EQ(Forward(l), (std::vector<uint64_t>{2, 3, 1}));
  l.MoveToBack(c);  // a middle node
  EXPECT_EQ(Forward(l), (std::vector<uint64_t>{2, 1, 3}));
  l.MoveToBack(c);  // already the back
  EXPECT_EQ(Forward(l), (std::vector<uint64_t>{2, 1, 3}));
  l.MoveToFront(c);  // the back
  EXPECT_EQ(Forward(l), (std::vector<uint64_t>{3, 2, 1}));
  l.MoveToFront(b);  // a middle node
  EXPECT_EQ(l.GetAllElements(), (std::vector<uint64_t>{2, 3, 1, 1, 3, 2}));
}

TEST(List, RemoveFreesTheNodeForTheNextPush) {
  u64dllist::List l = u64dllist::New(5);
  IdxType a = l.PushBack(1);
  IdxType b = l.PushBack(2);
  IdxType c = l.PushBack(3);
  EXPECT_EQ(l.Remove(b), 2u);  // a middle node: neighbours joined
  EXPECT_EQ(l.GetAllElements(), (std::vector<uint64_t>{1, 3, 3, 1}));
  // Nodes 3 and 4 have never been used, yet the push must take the node just freed.
  EXPECT_EQ(l.PushBack(4), b);
  EXPECT_EQ(l.Remove(a), 1u);  // the front
  EXPECT_EQ(l.Front(), c);
  EXPECT_EQ(l.GetAllElements(), (std::vector<uint64_t>{3, 4, 4, 3}));
  l.Init();
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_EQ(l.GetAllElements(), std::vector<uint64_t>{});
  // Init also resets the order in which nodes are handed out, so the first push gets node 0 again.
  EXPECT_EQ(l.PushBack(9), 0u);
}

TEST(List, MisusePanicsWithItsText) {
  struct Case {
    const char* name;
    std::function<void()> misuse;
    const char* text;
  };
  const Case cases[] = {
      {"capacity 0", [] { u64dllist::New(0); }, "invalid list capacity"},
      {"string capacity 0", [] { stringdllist::New(0); }, "invalid list capacity"},
      {"remove twice",
       [] {
         u64dllist::List l = u64dllist::New(2);
         IdxType i = l.PushBack(1);
         l.PushBack(2);
         l.Remove(i);
         l.Remove(i);
       },
       "Remove and item not present"},
      {"remove from empty", [] { u64dllist::New(2).Remove(0); }, "Remove and item not present"},
      {"remove out of range", [] { u64dllist::New(2).Remove(7); }, "Remove and item not present"},
      {"get removed",
       [] {
         u64dllist::List l = u64dllist::New(2);
         // The first push takes node 0 and Remove frees it, so Get(0) asks for a node in range
         // that holds no element.
         l.Remove(l.PushBack(1));
         l.Get(0);
       },
       "Get with invalid idx"},
      {"get none", [] { u64dllist::New(2).Get(kNone); }, "Get with invalid idx"},
      {"push back on full",
       [] {
         u64dllist::List l = u64dllist::New(1);
         l.PushBack(1);
         l.PushBack(2);
       },
       "PushBack on full list"},
      {"push front on full",
       [] {
         stringdllist::List l = stringdllist::New(1);
         l.PushBack("x");
         l.PushFront("y");
       },
       "PushFront on full list"},
      {"move free node to back", [] { u64dllist::New(2).MoveToBack(1); },
       "MoveToBack with invalid idx"},
      {"move none to front", [] { u64dllist::New(2).MoveToFront(kNone); },
       "MoveToFront with invalid idx"},
  };
  for (const Case& c : cases) EXPECT_EQ(PanicText(c.misuse), c.text) << c.name;
}

// A full list refused a push without damage.
TEST(List, RefusedPushLeavesTheListIntact) {
  u64dllist::List l = u64dllist::New(2);
  l.PushBack(1);
  l.PushBack(2);
  EXPECT_THROW(l.PushBack(3), kit::Panic);
  EXPECT_EQ(l.GetAllElements(), (std::vector<uint64_t>{1, 2, 2, 1}));
}

// Makes a distinct element from a number: 7 stays 7 for integers and becomes "e7" for strings. The
// choice is made at compile time because neither return statement would compile for the other
// type.
template <class T>
T Elem(uint64_t v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return "e" + std::to_string(v);
  } else {
    return v;
  }
}

// Random operation sequences against a plain model: the order as a vector of (node, element)
// and the free nodes as a stack (a removed node is the next one used).
template <class T>
void RunListDifferential(IdxType capacity, uint64_t seed, int steps) {
  SCOPED_TRACE("capacity " + std::to_string(capacity) + " seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  lru::List<T> l(capacity);
  std::vector<std::pair<IdxType, T>> order;
  std::vector<IdxType> free;
  auto reset_model = [&] {
    order.clear();
    free.clear();
    // Pushed from high to low so that node 0 is on top: capacity 3 gives {2, 1, 0}, and the first
    // push expects node 0.
    for (IdxType i = capacity; i-- > 0;) free.push_back(i);
  };
  reset_model();
  uint64_t next_val = 1;
  // Needs a non-empty order: size() - 1 would wrap around at zero, so callers skip the step first.
  auto pick = [&]() -> size_t {
    return std::uniform_int_distribution<size_t>(0, order.size() - 1)(rng);
  };
  for (int step = 0; step < steps; ++step) {
    int op = std::uniform_int_distribution<int>(0, 99)(rng);
    // Values do not repeat within a run and start at 1, so a misplaced element cannot pass for
    // another, and no integer element equals the zero reported when nothing is evicted.
    T v = Elem<T>(next_val++);
    if (op < 20) {
      // PushBack and PushFront panic on a full list, so such a step is skipped.
      if (order.size() == capacity) continue;
      IdxType want = free.back();
      free.pop_back();
      ASSERT_EQ(l.PushBack(v), want);
      order.emplace_back(want, v);
    } else if (op < 30) {
      if (order.size() == capacity) continue;
      IdxType want = free.back();
      free.pop_back();
      ASSERT_EQ(l.PushFront(v), want);
      order.emplace(order.begin(), want, v);
    } else if (op < 55) {
      // ForceBack evicts the front of a full list, ForceFront its back.
      const bool back = op < 45;
      IdxType ev_idx = kNone;
      T ev{};
      if (order.size() == capacity) {
        auto victim = back ? order.begin() : order.end() - 1;
        std::tie(ev_idx, ev) = *victim;
        order.erase(victim);
        // A full list has no free node, so this one is the top of the stack and the forced push
        // must reuse it.
        free.push_back(ev_idx);
      }
      IdxType want = free.back();
      free.pop_back();
      auto f = back ? l.ForceBack(v) : l.ForceFront(v);
      ASSERT_EQ(f.idx, want);
      ASSERT_EQ(f.evicted_idx, ev_idx);
      ASSERT_EQ(f.evicted, ev);
      order.emplace(back ? order.end() : order.begin(), want, v);
    } else if (op < 68) {
      if (order.empty()) continue;
      size_t k = pick();
      // A copy, since erase shifts the entries and a reference would then name another element.
      auto e = order[k];
      l.MoveToBack(e.first);
      order.erase(order.begin() + static_cast<std::ptrdiff_t>(k));
      order.push_back(e);
    } else if (op < 78) {
      if (order.empty()) continue;
      size_t k = pick();
      auto e = order[k];
      l.MoveToFront(e.first);
      order.erase(order.begin() + static_cast<std::ptrdiff_t>(k));
      order.insert(order.begin(), e);
    } else if (op < 97) {
      if (order.empty()) continue;
      size_t k = pick();
      auto e = order[k];
      ASSERT_EQ(l.Remove(e.first), e.second);
      order.erase(order.begin() + static_cast<std::ptrdiff_t>(k));
      free.push_back(e.first);
    } else {
      l.Init();
      reset_model();
    }
    // Compare the whole list after every operation, in both directions and by navigation.
    ASSERT_EQ(l.Len(), order.size());
    ASSERT_EQ(l.IsEmpty(), order.empty());
    ASSERT_EQ(l.IsFull(), order.size() == capacity);
    std::vector<T> want;
    for (const auto& e : order) want.push_back(e.second);
    // Forward then reversed, the shape GetAllElements returns: order 5, 2 gives {5, 2, 2, 5}.
    for (auto it = order.rbegin(); it != order.rend(); ++it) want.push_back(it->second);
    ASSERT_EQ(l.GetAllElements(), want) << "step " << step;
    // Following Next from the front must visit the model's nodes in order and reach kNone after
    // exactly size() steps; an empty list starts at kNone.
    IdxType i = l.Front();
    for (size_t k = 0; k < order.size(); ++k) {
      ASSERT_EQ(i, order[k].first);
      ASSERT_EQ(l.Get(i), order[k].second);
      ASSERT_EQ(l.Prev(i), k == 0 ? kNone : order[k - 1].first);
      i = l.Next(i);
    }
    ASSERT_EQ(i, kNone);
    ASSERT_EQ(l.Back(), order.empty() ? kNone : order.back().first);
  }
}

TEST(List, MatchesAModelOverRandomOperations) {
  // Capacities 1 and 2 reach the cases where front, back and neighbours coincide. Seeds follow
  // from the capacity, so a failing run can be repeated: capacity 8 uses 249 for integers and 250
  // for strings.
  for (IdxType capacity : {1u, 2u, 3u, 8u, 50u}) {
    RunListDifferential<uint64_t>(capacity, capacity * 31 + 1, 20000);
    RunListDifferential<std::string>(capacity, capacity * 31 + 2, 5000);
  }
}

}  // namespace
}  // namespace tq::lru
