// Set sketch of byte strings: each key is reduced to 64 bits with CRC-64 (ECMA polynomial in its
// reflected form 0xc96c5795d7870f42, initial value and final XOR all ones, as xz uses) and
// recorded in a set sketch.
//
// Not thread-safe: a sketch belongs to one task.
#ifndef TQ_FOUNDATION_SKETCH_SETBYTE_H_
#define TQ_FOUNDATION_SKETCH_SETBYTE_H_

#include <cstdint>
#include <string_view>

#include "foundation/sketch/set.h"

namespace tq::setbyte {

// The CRC-64 of the bytes.
uint64_t Checksum(std::string_view bytes);

class Sketch {
 public:
  // Panics with "NewSketch unsupported size" for a capacity above 1,048,588.
  explicit Sketch(uint64_t capacity) : set_(capacity) {}

  // Update of the set sketch with the CRC-64 of the bytes.
  set::Answer Update(std::string_view bytes) { return set_.Update(Checksum(bytes)); }

  const set::Sketch& set() const { return set_; }

 private:
  set::Sketch set_;
};

Sketch NewSketch(uint64_t capacity);

}  // namespace tq::setbyte

#endif  // TQ_FOUNDATION_SKETCH_SETBYTE_H_
