#include "foundation/sketch/lastseen32.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <unordered_map>

namespace tq::lastseen32 {

using lastseen::kRows;

Sketch::Sketch(uint64_t capacity) : s_(std::make_shared<lastseen::Rows<uint32_t>>(capacity)) {}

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
  std::unordered_map<uint32_t, uint64_t> most;  // time -> largest count in one row
  std::unordered_map<uint32_t, uint64_t> count;
  for (int r = 0; r < kRows; ++r) {
    count.clear();
    const uint32_t* row = s_->Row(r);
    for (uint32_t i = 0; i < s_->Length(r); ++i) {
      if (row[i] > since) ++count[row[i]];
    }
    for (const auto& [v, c] : count) {
      uint64_t& m = most[v];
      m = std::max(m, c);
    }
  }
  uint64_t sum = 0;
  for (const auto& [v, c] : most) sum += c;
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
