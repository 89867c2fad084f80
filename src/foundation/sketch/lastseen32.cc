#include "foundation/sketch/lastseen32.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace tq::lastseen32 {

using lastseen::kRows;

Sketch::Sketch(uint64_t capacity)
    : s_(std::make_shared<lastseen::Rows<uint32_t>>(capacity)),
      window_((s_->Length(kRows - 1) + 1) / 2),
      scratch_(std::make_shared<uint32_t[]>(2 * size_t{window_})) {}

Sketch NewSketch(uint64_t capacity) { return Sketch(capacity); }

void Sketch::Reset() { s_->Clear(); }

bool Sketch::Update(uint64_t key, uint32_t t) {
  bool all_set = true;
  for (int r = 0; r < kRows; ++r) {
    uint32_t& cell = s_->At(r, key);
    if (cell == 0) all_set = false;
    cell = t;
  }
  return all_set;
}

uint32_t Sketch::Lookup(uint64_t key) const {
  uint32_t m = s_->At(0, key);
  for (int r = 1; r < kRows && m != 0; ++r) m = std::min(m, s_->At(r, key));
  return m;
}

uint32_t Sketch::LookupAndUpdate(uint64_t key, uint32_t t) {
  uint32_t m = UINT32_MAX;
  for (int r = 0; r < kRows; ++r) {
    uint32_t& cell = s_->At(r, key);
    m = std::min(m, cell);
    cell = t;
  }
  return m;
}

uint32_t Sketch::Capacity() const { return static_cast<uint32_t>(s_->TotalCells() / 10); }

uint64_t Sketch::CountDistinct(uint32_t since) const {
  const uint64_t width = window_;
  uint32_t* count = scratch_.get();  // this row's cells per time of the window
  uint32_t* most = count + width;    // the largest of those over the rows
  uint64_t sum = 0;
  // Windows of `width` consecutive times [lo, lo + width); the next one starts at the smallest
  // time beyond the current one, so runs of times that no cell holds cost nothing.
  uint64_t lo = uint64_t{since} + 1;
  while (lo <= UINT32_MAX) {
    uint64_t next = UINT64_MAX;
    std::fill(most, most + width, 0);
    for (int r = 0; r < kRows; ++r) {
      std::fill(count, count + width, 0);
      const uint32_t* row = s_->Row(r);
      for (uint32_t i = 0; i < s_->Length(r); ++i) {
        const uint64_t v = row[i];
        if (v < lo) continue;
        if (v - lo < width) {
          ++count[v - lo];
        } else {
          next = std::min(next, v);
        }
      }
      for (uint64_t t = 0; t < width; ++t) most[t] = std::max(most[t], count[t]);
    }
    for (uint64_t t = 0; t < width; ++t) sum += most[t];
    lo = next;
  }
  return sum;
}

std::string Sketch::String() const {
  std::string out;
  for (int r = 0; r < kRows; ++r) {
    const uint32_t* row = s_->Row(r);
    fmt::format_to(std::back_inserter(out), "Modulus {}: [{}]\n", s_->Length(r),
                   fmt::join(row, row + s_->Length(r), " "));
  }
  return out;
}

}  // namespace tq::lastseen32
