// Least-recently-used set of fixed capacity.
//
// The elements live in a fixed-capacity `List` (front = least recently used, back = most
// recently used) and a hash index maps each element to its node. The index is an open-addressing
// table of node numbers sized at creation (at most half full), whose keys are read from the
// nodes themselves, so after creation no operation allocates (for string elements, only the
// strings themselves do).
//
// Two element types share this template: unsigned 64-bit values (`u64lru::Lru`) and strings
// (`stringlru::Lru`).
//
// Not thread-safe: the owner serialises access.
#ifndef TQ_FOUNDATION_LRU_LRU_H_
#define TQ_FOUNDATION_LRU_LRU_H_

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/lru/list.h"

namespace tq::lru {

// The outcome of `Push`.
enum PushStatus : int {
  kAdded = 0,    // added
  kPresent = 1,  // already present: moved to the most recent end, nothing added
  kEvicted = 2,  // added, and the least recently used element evicted
};

template <class T>
class Lru {
 public:
  struct Pushed {
    T evicted;  // the evicted element, or a zero element
    PushStatus status;
  };

  // A capacity of 0 panics with "invalid list capacity".
  explicit Lru(IdxType capacity);

  // Empties the set.
  void Init();

  IdxType Cap() const { return list_.Cap(); }
  IdxType Len() const { return list_.Len(); }

  // Whether v is in the set; does not refresh it.
  bool Exists(const T& v) const { return Find(v) != kNoSlot; }
  // When v is present, makes it the most recently used and answers true.
  bool Refresh(const T& v);
  // Adds v as the most recently used element, or refreshes it when present.
  Pushed Push(const T& v);
  // When v is present, removes it and answers true.
  bool Evict(const T& v);

  // The elements from most to least recently used, in decimal, separated by single blanks.
  std::string String() const requires std::is_integral_v<T>;

 private:
  static constexpr size_t kNoSlot = SIZE_MAX;

  size_t Home(const T& v) const;
  size_t Find(const T& v) const;
  void InsertSlot(const T& v, IdxType node);
  // Empties a slot, shifting later entries of its probe run back so no look-up misses them.
  void EraseSlot(size_t slot);

  List<T> list_;
  std::vector<IdxType> table_;  // node numbers, kNone for an empty slot
  size_t mask_;
  int shift_;
};

template <class T>
Lru<T>::Lru(IdxType capacity) : list_(capacity) {
  size_t size = std::bit_ceil(2 * static_cast<size_t>(capacity));
  table_.assign(size, kNone);
  mask_ = size - 1;
  shift_ = 64 - std::countr_zero(size);
}

template <class T>
void Lru<T>::Init() {
  list_.Init();
  std::fill(table_.begin(), table_.end(), kNone);
}

template <class T>
size_t Lru<T>::Home(const T& v) const {
  uint64_t h;
  if constexpr (std::is_integral_v<T>) {
    h = static_cast<uint64_t>(v);
  } else {
    h = std::hash<std::string_view>{}(std::string_view(v));
  }
  // Fibonacci hashing: the high bits of the product are well mixed even for sequential keys.
  return static_cast<size_t>((h * 0x9e3779b97f4a7c15ULL) >> shift_) & mask_;
}

template <class T>
size_t Lru<T>::Find(const T& v) const {
  for (size_t s = Home(v);; s = (s + 1) & mask_) {
    IdxType n = table_[s];
    if (n == kNone) return kNoSlot;
    if (list_.Get(n) == v) return s;
  }
}

template <class T>
void Lru<T>::InsertSlot(const T& v, IdxType node) {
  size_t s = Home(v);
  while (table_[s] != kNone) s = (s + 1) & mask_;
  table_[s] = node;
}

template <class T>
void Lru<T>::EraseSlot(size_t slot) {
  size_t hole = slot;
  for (size_t s = (hole + 1) & mask_; table_[s] != kNone; s = (s + 1) & mask_) {
    size_t home = Home(list_.Get(table_[s]));
    // The entry at s may fill the hole unless its home lies cyclically in (hole, s].
    bool stays = hole <= s ? (hole < home && home <= s) : (hole < home || home <= s);
    if (stays) continue;
    table_[hole] = table_[s];
    hole = s;
  }
  table_[hole] = kNone;
}

template <class T>
bool Lru<T>::Refresh(const T& v) {
  size_t s = Find(v);
  if (s == kNoSlot) return false;
  list_.MoveToBack(table_[s]);
  return true;
}

template <class T>
typename Lru<T>::Pushed Lru<T>::Push(const T& v) {
  size_t s = Find(v);
  if (s != kNoSlot) {
    list_.MoveToBack(table_[s]);
    return {T{}, kPresent};
  }
  // The evicted element's entry goes while its node still holds it.
  if (list_.IsFull()) EraseSlot(Find(list_.Get(list_.Front())));
  auto forced = list_.ForceBack(v);
  InsertSlot(v, forced.idx);
  if (forced.evicted_idx != kNone) return {std::move(forced.evicted), kEvicted};
  return {T{}, kAdded};
}

template <class T>
bool Lru<T>::Evict(const T& v) {
  size_t s = Find(v);
  if (s == kNoSlot) return false;
  IdxType n = table_[s];
  EraseSlot(s);
  list_.Remove(n);
  return true;
}

template <class T>
std::string Lru<T>::String() const requires std::is_integral_v<T> {
  std::string out;
  char buf[24];
  for (IdxType i = list_.Back(); i != kNone; i = list_.Prev(i)) {
    if (!out.empty()) out.push_back(' ');
    auto r = std::to_chars(buf, buf + sizeof buf, list_.Get(i));
    out.append(buf, r.ptr);
  }
  return out;
}

extern template class Lru<uint64_t>;
extern template class Lru<std::string>;

}  // namespace tq::lru

// The LRU set of unsigned 64-bit values.
namespace tq::u64lru {
using lru::PushStatus;
using Lru = lru::Lru<uint64_t>;
inline Lru New(lru::IdxType capacity) { return Lru(capacity); }
}  // namespace tq::u64lru

// The LRU set of strings.
namespace tq::stringlru {
using lru::PushStatus;
using Lru = lru::Lru<std::string>;
inline Lru New(lru::IdxType capacity) { return Lru(capacity); }
}  // namespace tq::stringlru

#endif  // TQ_FOUNDATION_LRU_LRU_H_
