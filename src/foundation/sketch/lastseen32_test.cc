/*
 * Checks the last-seen sketch with keys picked to collide in known rows, and its `CountDistinct`
 * against a plain `Model` fed the same updates. The hand-worked collisions use capacity 0, whose
 * short prime rows make it easy to see which cells two keys share. The global operator new is
 * replaced for the whole program so that a test can read `allocations` before and after a call.
 */
#include "foundation/sketch/lastseen32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "kit/panic.h"

// Every allocation of this test program is counted, to check what allocates.
namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace
// The standard new[] calls this function, so arrays are counted too. malloc(0) may return null,
// which would look like a failure, hence the request for one byte.
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The replacement pair is malloc and free, which g++ takes for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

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
  // 255255 is 3 * 5 * 7 * 11 * 13 * 17: adding it keeps the cell in those six rows but turns odd
  // into even for the 2-cell row. Key 1 thus reads 50 in row 0 and 60 elsewhere, and the smallest
  // is 50.
  s.Update(1 + 255255, 60);  // rows 1 to 6 of key 1
  EXPECT_EQ(s.Lookup(1), 50u);
  // 3 is odd, so it replaces the 50 in row 0, but it falls on other cells than key 1 in the longer
  // rows: key 1 now has 70 once and 60 six times.
  s.Update(3, 70);  // row 0 of key 1
  EXPECT_EQ(s.Lookup(1), 60u);
  // A key never recorded reads 0 unless all seven of its cells were written by others.
  EXPECT_EQ(s.Lookup(4), 0u);
  // Adding the product of all lengths keeps the cell in every row, so this key, never recorded,
  // reads key 1's time.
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
  // Row 0 holds one 10 and one 20, the 3-cell row two 10s and one 20; the largest counts per time
  // are 2 and 1, together 3.
  EXPECT_EQ(s.CountDistinct(0), 3u);
  EXPECT_EQ(s.CountDistinct(9), 3u);
  EXPECT_EQ(s.CountDistinct(10), 1u);
  EXPECT_EQ(s.CountDistinct(20), 0u);
}

// The rows kept plainly, and the estimate counted with maps.
class Model {
 public:
  explicit Model(const Sketch& s) {
    for (int r = 0; r < lastseen::kRows; ++r) rows_.emplace_back(s.RowLength(r), 0);
  }
  void Update(uint64_t key, uint32_t t) {
    for (auto& row : rows_) row[key % row.size()] = t;
  }
  uint64_t CountDistinct(uint32_t since) const {
    std::map<uint32_t, uint64_t> most;
    for (const auto& row : rows_) {
      std::map<uint32_t, uint64_t> count;
      for (uint32_t v : row) {
        // Also drops empty cells: they hold 0, which is never above `since`.
        if (v > since) ++count[v];
      }
      for (const auto& [v, c] : count) most[v] = std::max(most[v], c);
    }
    uint64_t sum = 0;
    for (const auto& [v, c] : most) sum += c;
    return sum;
  }

 private:
  std::vector<std::vector<uint32_t>> rows_;
};

TEST(LastSeen32, CountDistinctOverAnySpreadOfTimes) {
  const struct {
    const char* what;
    uint64_t capacity;
    int keys;
    std::vector<uint32_t> times;  // each key gets one of these, at random; empty: any time
  } cases[] = {
      {"one time", 7500, 7500, {1700000000}},
      {"a day of seconds", 7500, 7500, {}},
      {"far apart", 0, 40, {1, 2, 1u << 20, 4000000000u, UINT32_MAX - 1, UINT32_MAX}},
      {"many windows of a small sketch", 0, 40, {}},
  };
  std::mt19937_64 rng(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sketch s = NewSketch(c.capacity);
    Model model(s);
    std::vector<uint32_t> used;
    for (int k = 0; k < c.keys; ++k) {
      const uint64_t key = rng();
      const uint32_t t = c.times.empty() ? 1700000000 + static_cast<uint32_t>(rng() % 86400)
                                         : c.times[rng() % c.times.size()];
      s.Update(key, t);
      model.Update(key, t);
      used.push_back(t);
    }
    std::sort(used.begin(), used.end());
    // These bounds lie just before, on and between recorded times, and at both ends of the range.
    // No recorded time is 0, so front() - 1 cannot wrap.
    std::vector<uint32_t> sinces = {
        0,           used.front() - 1, used.front(), used[used.size() / 2], used.back() - 1,
        used.back(), UINT32_MAX};
    for (uint32_t since : sinces) {
      EXPECT_EQ(s.CountDistinct(since), model.CountDistinct(since)) << "since " << since;
    }
    EXPECT_GT(s.CountDistinct(0), 0u);
  }
}

TEST(LastSeen32, CountDistinctAllocatesNothing) {
  Sketch s = NewSketch(7500);
  for (uint64_t k = 1; k <= 7500; ++k) s.Update(k * 2654435761u, 1700000000 + k % 3600);
  // Read once the sketch is built and filled, and the results go into locals, so only the two
  // `CountDistinct` calls lie between the readings.
  const uint64_t before = allocations.load();
  const uint64_t all = s.CountDistinct(0);
  const uint64_t recent = s.CountDistinct(1700003000);
  EXPECT_EQ(allocations.load(), before);
  EXPECT_GT(all, recent);
  EXPECT_GT(recent, 0u);
}

TEST(LastSeen32, StringListsEveryRow) {
  Sketch s = NewSketch(0);
  s.Update(1, 5);
  // Key 5 shares cell 1 of the 2-cell row with key 1 and overwrites it there. The time exceeds the
  // signed 32-bit range, so it shows that cells print as unsigned.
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
