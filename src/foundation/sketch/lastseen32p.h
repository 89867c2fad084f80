// Last-seen sketch with key fingerprints: the last time (in Unix seconds) each 64-bit key was
// seen, with an answer as certain as the set sketch's.
//
// Seven rows of 64-bit cells, sized by the prime table; a cell holds time * 2^32 + the low 32
// bits of the key, 0 = empty. Stored times never decrease: an update earlier than the latest
// time used is stored with that latest time, and the first update with time 0 is stored with
// time 1. Memory is fixed at creation and no operation allocates.
//
// Not thread-safe: a sketch belongs to one task.
#ifndef TQ_FOUNDATION_SKETCH_LASTSEEN32P_H_
#define TQ_FOUNDATION_SKETCH_LASTSEEN32P_H_

#include <cstdint>

#include "foundation/sketch/rows.h"
#include "foundation/sketch/set.h"

namespace tq::lastseen32p {

using set::Answer;

// A look-up: the time found and the answer (time 0 with answer new).
struct Seen {
  uint32_t time;
  Answer answer;

  friend bool operator==(const Seen&, const Seen&) = default;
};

class Sketch {
 public:
  // Panics with "NewSketch unsupported size" for a capacity above 1,048,588.
  explicit Sketch(uint64_t capacity);

  // Records the key at the effective time; answers as the set sketch does.
  Answer Update(uint64_t key, uint32_t t);
  // Records nothing. New: a cell of the key is empty. Seen: a cell holds the key's fingerprint
  // (with the time of the first such cell). Uncertain: the smallest time over the seven cells.
  Seen Lookup(uint64_t key) const;
  // Lookup from the cells as they were, then records as Update, in one pass.
  Seen LookupAndUpdate(uint64_t key, uint32_t t);

  uint32_t capacity() const { return capacity_; }
  uint32_t usedLower() const { return used_lower_; }
  uint32_t usedUpper() const { return used_upper_; }
  // The time of the first update (0 until then) and the largest time used so far.
  uint32_t firstValue() const { return first_value_; }
  uint32_t lastValue() const { return last_value_; }
  uint32_t RowLength(int r) const { return s_.Length(r); }

 private:
  uint32_t EffectiveTime(uint32_t t);
  void Count(Answer a);

  lastseen::Rows<uint64_t> s_;
  uint32_t capacity_;
  uint32_t used_lower_ = 0;
  uint32_t used_upper_ = 0;
  uint32_t first_value_ = 0;
  uint32_t last_value_ = 0;
};

Sketch NewSketch(uint64_t capacity);

}  // namespace tq::lastseen32p

#endif  // TQ_FOUNDATION_SKETCH_LASTSEEN32P_H_
