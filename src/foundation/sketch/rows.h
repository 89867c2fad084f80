// Storage shared by the sketches: seven rows of cells, each row a prime number of cells long,
// in one zeroed allocation made at creation. A key lands in row r at index key mod (length of
// row r).
#ifndef TQ_FOUNDATION_SKETCH_ROWS_H_
#define TQ_FOUNDATION_SKETCH_ROWS_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/sketch/primes.h"

namespace tq::lastseen {

template <class Cell>
class Rows {
 public:
  // Panics with "NewSketch unsupported size" when the capacity cannot be sized.
  explicit Rows(uint64_t capacity) : len_(RowLengths(capacity)) {
    size_t total = 0;
    for (uint32_t l : len_) total += l;
    total_ = total;
    cells_ = std::make_unique<Cell[]>(total);  // zeroed: every cell empty
    Cell* p = cells_.get();
    for (int r = 0; r < kRows; ++r) {
      row_[r] = p;
      p += len_[r];
    }
  }

  uint32_t Length(int r) const { return len_[r]; }
  size_t TotalCells() const { return total_; }

  Cell& At(int r, uint64_t key) { return row_[r][key % len_[r]]; }
  const Cell& At(int r, uint64_t key) const { return row_[r][key % len_[r]]; }

  const Cell* Row(int r) const { return row_[r]; }

  void Clear() { std::fill(cells_.get(), cells_.get() + total_, Cell{}); }

 private:
  std::array<uint32_t, kRows> len_;
  size_t total_;
  std::unique_ptr<Cell[]> cells_;
  std::array<Cell*, kRows> row_;
};

}  // namespace tq::lastseen

#endif  // TQ_FOUNDATION_SKETCH_ROWS_H_
