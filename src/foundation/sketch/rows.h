// Storage shared by the sketches: seven rows of cells, each row a prime number of cells long,
// in one zeroed allocation made at creation. A key lands in row r at index key mod (length of
// row r). Large rows are mapped straight from the kernel, whose fresh pages read as zero and take
// memory only once written: a sketch sized large takes memory as keys arrive, not when it is made.
#ifndef TQ_FOUNDATION_SKETCH_ROWS_H_
#define TQ_FOUNDATION_SKETCH_ROWS_H_

#include <sys/mman.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "foundation/sketch/primes.h"

namespace tq::lastseen {

namespace internal {

// Allocations of at least this size are mapped; smaller ones come zeroed from the heap.
inline constexpr size_t kMappedBytes = 64 * 1024;

inline void* AllocateZeroed(size_t bytes) {
  void* p;
  if (bytes >= kMappedBytes) {
    p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
  } else {
    p = std::calloc(bytes, 1);
    if (p == nullptr) throw std::bad_alloc();
  }
  return p;
}

struct FreeZeroed {
  size_t bytes = 0;
  void operator()(void* p) const {
    if (bytes >= kMappedBytes) {
      munmap(p, bytes);
    } else {
      std::free(p);
    }
  }
};

}  // namespace internal

template <class Cell>
class Rows {
  static_assert(std::is_trivially_copyable_v<Cell> && std::is_trivially_destructible_v<Cell>,
                "cells are bytes whose all-zero value is empty");

 public:
  // Panics with "NewSketch unsupported size" when the capacity cannot be sized.
  explicit Rows(uint64_t capacity) : len_(RowLengths(capacity)) {
    size_t total = 0;
    for (uint32_t l : len_) total += l;
    total_ = total;
    const size_t bytes = total * sizeof(Cell);
    cells_ =
        Cells(static_cast<Cell*>(internal::AllocateZeroed(bytes)), internal::FreeZeroed{bytes});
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

  // Empties every cell; mapped rows give their memory back.
  void Clear() {
    const size_t bytes = total_ * sizeof(Cell);
    if (bytes < internal::kMappedBytes || madvise(cells_.get(), bytes, MADV_DONTNEED) != 0) {
      std::memset(static_cast<void*>(cells_.get()), 0, bytes);
    }
  }

 private:
  using Cells = std::unique_ptr<Cell[], internal::FreeZeroed>;

  std::array<uint32_t, kRows> len_;
  size_t total_;
  Cells cells_;
  std::array<Cell*, kRows> row_;
};

}  // namespace tq::lastseen

#endif  // TQ_FOUNDATION_SKETCH_ROWS_H_
