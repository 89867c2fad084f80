/*
 * Update and Lookup walk the key's cell in each row and derive the same answer, but only Update
 * writes cells and moves the counters.
 */
#include "foundation/sketch/set.h"

namespace tq::set {

Sketch::Sketch(uint64_t capacity) : s_(capacity), capacity_((s_.Length(0) * 7 + 9) / 10) {}

Sketch NewSketch(uint64_t capacity) { return Sketch(capacity); }

Answer Sketch::Update(uint64_t key) {
  const uint32_t f = Fingerprint(key);
  Answer a = kUncertain;
  for (int r = 0; r < lastseen::kRows; ++r) {
    uint32_t& cell = s_.At(r, key);
    // New is final, but seen is not: a later empty cell still turns it into new.
    if (a != kNew) {
      if (cell == 0) {
        a = kNew;
      } else if (cell == f) {
        a = kSeen;
      }
    }
    cell = f;  // every row is written, whatever the answer
  }
  if (a == kNew) {
    ++used_lower_;
    ++used_upper_;
  } else if (a == kUncertain) {
    ++used_upper_;
  }
  return a;
}

Answer Sketch::Lookup(uint64_t key) const {
  const uint32_t f = Fingerprint(key);
  Answer a = kUncertain;
  for (int r = 0; r < lastseen::kRows; ++r) {
    uint32_t cell = s_.At(r, key);
    // Update fills all rows, so one empty cell proves the key was never recorded.
    if (cell == 0) return kNew;
    if (cell == f) a = kSeen;
  }
  return a;
}

}  // namespace tq::set
