// Set sketch: tells whether a 64-bit key has been seen, for millions of keys in bounded memory.
//
// Seven rows of 32-bit key fingerprints (0 = empty), sized by the prime table. An update writes
// the key's fingerprint into its cell of every row; the answer says what the cells held before:
// new when any was empty, seen when none was empty and one held the fingerprint, uncertain when
// all were taken by other fingerprints. Memory is fixed at creation and no operation allocates.
//
// Not thread-safe: a sketch belongs to one task.
#ifndef TQ_FOUNDATION_SKETCH_SET_H_
#define TQ_FOUNDATION_SKETCH_SET_H_

#include <cstdint>

#include "foundation/sketch/rows.h"

namespace tq::set {

// Answers of the set sketches.
enum Answer : int {
  kNew = 0,        // the key was certainly not recorded
  kUncertain = 1,  // every cell of the key is taken, by other fingerprints
  kSeen = 2,       // no cell of the key is empty and at least one holds its fingerprint
};

// The fingerprint of a key: its low 32 bits; when those are 0, its high 32 bits, or the constant
// 0x89a50209 for the key 0. Never 0.
inline uint32_t Fingerprint(uint64_t key) {
  uint32_t f = static_cast<uint32_t>(key);
  if (f != 0) return f;
  return key > 0xffffffffULL ? static_cast<uint32_t>(key >> 32) : 0x89a50209U;
}

class Sketch {
 public:
  // Panics with "NewSketch unsupported size" for a capacity above 1,048,588.
  explicit Sketch(uint64_t capacity);

  // Records the key; answers for the key as it was before.
  Answer Update(uint64_t key);
  // The same answer, recording nothing.
  Answer Lookup(uint64_t key) const;

  // (length of row 0 * 7 + 9) / 10.
  uint32_t capacity() const { return capacity_; }
  // Updates answered new: a lower estimate of the distinct keys.
  uint32_t usedLower() const { return used_lower_; }
  // Updates answered new or uncertain: an upper estimate.
  uint32_t usedUpper() const { return used_upper_; }
  uint32_t RowLength(int r) const { return s_.Length(r); }

 private:
  lastseen::Rows<uint32_t> s_;
  uint32_t capacity_;
  uint32_t used_lower_ = 0;
  uint32_t used_upper_ = 0;
};

Sketch NewSketch(uint64_t capacity);

}  // namespace tq::set

#endif  // TQ_FOUNDATION_SKETCH_SET_H_
