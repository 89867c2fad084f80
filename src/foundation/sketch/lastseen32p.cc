/*
 * Records keys in seven rows of time-and-fingerprint cells and answers new, seen or uncertain from
 * what the cells held before. The two updating methods take the time to store from
 * `EffectiveTime`, overwrite the key's cell in every row and pass the answer to `Count`; `Lookup`
 * changes nothing.
 */
#include "foundation/sketch/lastseen32p.h"

#include <algorithm>

namespace tq::lastseen32p {

using lastseen::kRows;
using set::kNew;
using set::kSeen;
using set::kUncertain;

namespace {

uint32_t TimeOf(uint64_t cell) { return static_cast<uint32_t>(cell >> 32); }
uint32_t KeyOf(uint64_t cell) { return static_cast<uint32_t>(cell); }

}  // namespace

// Seven tenths of the first row's length, rounded up: 149 cells give (1043 + 9) / 10 = 105.
Sketch::Sketch(uint64_t capacity) : s_(capacity), capacity_((s_.Length(0) * 7 + 9) / 10) {}

Sketch NewSketch(uint64_t capacity) { return Sketch(capacity); }

// A `first_value_` of 0 means no update yet; turning a first time 0 into 1 keeps every stored cell
// non-zero, even for a key whose low half is 0.
uint32_t Sketch::EffectiveTime(uint32_t t) {
  if (first_value_ == 0) {
    first_value_ = last_value_ = t == 0 ? 1 : t;
  } else if (t >= last_value_) {
    last_value_ = t;
  }
  return last_value_;
}

void Sketch::Count(Answer a) {
  if (a == kNew) {
    ++used_lower_;
    ++used_upper_;
  } else if (a == kUncertain) {
    ++used_upper_;
  }
}

Answer Sketch::Update(uint64_t key, uint32_t t) {
  const uint32_t f = static_cast<uint32_t>(key);
  const uint64_t value = (uint64_t{EffectiveTime(t)} << 32) | f;
  Answer a = kUncertain;
  for (int r = 0; r < kRows; ++r) {
    uint64_t& cell = s_.At(r, key);
    // New is final, but seen is not: an empty cell in a later row still turns it into new. The
    // loop runs on because every row must be written.
    if (a != kNew) {
      if (cell == 0) {
        a = kNew;
      } else if (KeyOf(cell) == f) {
        a = kSeen;
      }
    }
    cell = value;
  }
  Count(a);
  return a;
}

Seen Sketch::Lookup(uint64_t key) const {
  const uint32_t f = static_cast<uint32_t>(key);
  uint32_t smallest = UINT32_MAX;
  for (int r = 0; r < kRows; ++r) {
    uint64_t cell = s_.At(r, key);
    if (cell == 0) return {0, kNew};
    if (KeyOf(cell) == f) {
      // A match counts only when no later cell is empty; earlier ones were checked on the way.
      for (int rest = r + 1; rest < kRows; ++rest) {
        if (s_.At(rest, key) == 0) return {0, kNew};
      }
      return {TimeOf(cell), kSeen};
    }
    smallest = std::min(smallest, TimeOf(cell));
  }
  return {smallest, kUncertain};
}

Seen Sketch::LookupAndUpdate(uint64_t key, uint32_t t) {
  const uint32_t f = static_cast<uint32_t>(key);
  const uint64_t value = (uint64_t{EffectiveTime(t)} << 32) | f;
  bool empty = false;
  bool matched = false;
  uint32_t matched_time = 0;
  uint32_t smallest = UINT32_MAX;
  for (int r = 0; r < kRows; ++r) {
    uint64_t& cell = s_.At(r, key);
    if (cell == 0) {
      empty = true;
    } else {
      if (!matched && KeyOf(cell) == f) {
        matched = true;
        matched_time = TimeOf(cell);
      }
      smallest = std::min(smallest, TimeOf(cell));
    }
    cell = value;
  }
  Seen seen = empty     ? Seen{0, kNew}
              : matched ? Seen{matched_time, kSeen}
                        : Seen{smallest, kUncertain};
  Count(seen.answer);
  return seen;
}

}  // namespace tq::lastseen32p
