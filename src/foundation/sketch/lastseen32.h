// Last-seen sketch: the last time (in Unix seconds) each 64-bit key was seen, for millions of
// keys in bounded memory.
//
// Seven rows of 32-bit times (0 = empty), sized by the prime table. An update writes the time
// into the key's cell of every row; a look-up gives the smallest of the key's seven cells, so a
// key never recorded reads 0 unless all seven of its cells were written by other keys.
//
// A `Sketch` is a handle: copies share the same rows. Memory is fixed at creation: the rows and,
// for `CountDistinct`, a scratch table of about one row's length. `Update`, `Lookup` and
// `LookupAndUpdate` touch seven cells; no operation allocates.
//
// Not thread-safe: a sketch belongs to one task.
#ifndef TQ_FOUNDATION_SKETCH_LASTSEEN32_H_
#define TQ_FOUNDATION_SKETCH_LASTSEEN32_H_

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/sketch/rows.h"

namespace tq::lastseen32 {

class Sketch {
 public:
  // Panics with "NewSketch unsupported size" for a capacity above 1,048,588.
  explicit Sketch(uint64_t capacity);

  // Sets every cell to 0.
  void Reset();
  // Writes t into the key's seven cells; true when all seven were non-zero before.
  bool Update(uint64_t key, uint32_t t);
  // The smallest of the key's seven cells (0 when any is empty).
  uint32_t Lookup(uint64_t key) const;
  // Lookup as it was before, then Update.
  uint32_t LookupAndUpdate(uint64_t key, uint32_t t);
  // (sum of the seven row lengths) / 10.
  uint32_t Capacity() const;
  // An estimate of the keys recorded after `since`: for every time above `since`, the largest
  // number of cells holding it in any one row, summed over the times. Scans every row once per
  // window of half a row's length of consecutive times that holds a time.
  uint64_t CountDistinct(uint32_t since) const;
  // One line per row: "Modulus <length>: [<cells separated by blanks>]\n".
  std::string String() const;

  uint32_t RowLength(int r) const { return s_->Length(r); }

 private:
  std::shared_ptr<lastseen::Rows<uint32_t>> s_;
  // CountDistinct's per-time counts of one row and largest counts over the rows, for a window
  // of `window_` consecutive times.
  uint32_t window_;
  std::shared_ptr<uint32_t[]> scratch_;
};

Sketch NewSketch(uint64_t capacity);

}  // namespace tq::lastseen32

#endif  // TQ_FOUNDATION_SKETCH_LASTSEEN32_H_
