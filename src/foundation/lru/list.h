// Fixed-capacity doubly linked list living in two preallocated arrays.
//
// The nodes and a free list are allocated once at creation; no operation allocates afterwards
// (for string elements, only the strings themselves do). The nodes in use form a circle: from
// `Front` the `next` links visit the list front to back and come back to the front, and the back
// is the front's `prev`. A removed node becomes the next one used.
//
// Two element types share this template: unsigned 64-bit values (`u64dllist::List`) and strings
// (`stringdllist::List`). Misuse by the caller (capacity 0, a push on a full list, an index not in
// use) panics with a fixed text.
//
// Not thread-safe: the owner serialises access.
#ifndef TQ_FOUNDATION_LRU_LIST_H_
#define TQ_FOUNDATION_LRU_LIST_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kit/panic.h"

namespace tq::lru {

// A node index; kNone stands for no node.
using IdxType = uint32_t;
inline constexpr IdxType kNone = 0xffffffff;

template <class T>
class List {
 public:
  // What a forced push reports: the new node, and the node and element it evicted (kNone and a
  // zero element when the list had room).
  struct Forced {
    IdxType idx;
    IdxType evicted_idx;
    T evicted;
  };

  // A capacity of 0 panics with "invalid list capacity".
  explicit List(IdxType capacity);

  // Empties the list.
  void Init();

  IdxType Len() const { return length_; }
  IdxType Cap() const { return capacity_; }
  IdxType SpaceLeft() const { return capacity_ - length_; }
  bool IsEmpty() const { return length_ == 0; }
  bool IsFull() const { return length_ == capacity_; }

  // Add an element at the back or the front and give its node. REQUIRES: !IsFull() (panics
  // otherwise; the Force forms make room instead).
  IdxType PushBack(T v);
  IdxType PushFront(T v);
  // As PushBack, evicting the front element first when the list is full.
  Forced ForceBack(T v);
  // As PushFront, evicting the back element first when the list is full.
  Forced ForceFront(T v);

  // Move a node in use to the back or the front (panic for a node not in use).
  void MoveToBack(IdxType i);
  void MoveToFront(IdxType i);

  IdxType Front() const { return first_idx_; }
  IdxType Back() const { return length_ == 0 ? kNone : node_[first_idx_].prev; }
  // The following node; kNone after the back and for a node not in use.
  IdxType Next(IdxType i) const;
  // The preceding node; kNone before the front and for a node not in use.
  IdxType Prev(IdxType i) const;

  // The element of a node in use; panics with "Get with invalid idx" otherwise.
  const T& Get(IdxType i) const;

  // Removes a node in use and gives its element; panics with "Remove and item not present" for
  // a node not in use.
  T Remove(IdxType i);

  // The elements front to back followed by the elements back to front (2 * Len() values);
  // a link outside the node array on the way panics with "GetAllElements with free idx".
  std::vector<T> GetAllElements() const;

 private:
  struct Node {
    T val{};
    IdxType prev = kNone;
    IdxType next = kNone;
  };

  bool InUse(IdxType i) const { return i < capacity_ && node_[i].next != kNone; }
  // Joins the neighbours of node i.
  void Unlink(IdxType i);
  // Links node i between the back and the front (it becomes the back).
  void LinkAtBack(IdxType i);

  std::vector<Node> node_;
  std::vector<IdxType> freelist_;
  IdxType first_idx_ = kNone;
  IdxType length_ = 0;
  IdxType capacity_;
};

template <class T>
List<T>::List(IdxType capacity) : capacity_(capacity) {
  if (capacity == 0) throw kit::Panic("invalid list capacity");
  node_.resize(capacity);
  freelist_.resize(capacity);
  Init();
}

template <class T>
void List<T>::Init() {
  for (IdxType i = 0; i < capacity_; ++i) {
    freelist_[i] = i;
    node_[i].next = kNone;
  }
  first_idx_ = kNone;
  length_ = 0;
}

template <class T>
void List<T>::Unlink(IdxType i) {
  Node& n = node_[i];
  node_[n.prev].next = n.next;
  node_[n.next].prev = n.prev;
}

template <class T>
void List<T>::LinkAtBack(IdxType i) {
  IdxType f = first_idx_;
  IdxType b = node_[f].prev;
  node_[i].prev = b;
  node_[i].next = f;
  node_[b].next = i;
  node_[f].prev = i;
}

template <class T>
IdxType List<T>::PushBack(T v) {
  if (IsFull()) throw kit::Panic("PushBack on full list");
  IdxType i = freelist_[length_];
  node_[i].val = std::move(v);
  ++length_;
  if (length_ == 1) {
    node_[i].prev = i;
    node_[i].next = i;
    first_idx_ = i;
  } else {
    LinkAtBack(i);
  }
  return i;
}

template <class T>
IdxType List<T>::PushFront(T v) {
  if (IsFull()) throw kit::Panic("PushFront on full list");
  IdxType i = PushBack(std::move(v));
  first_idx_ = i;  // in a circle the node before the front is the back
  return i;
}

template <class T>
typename List<T>::Forced List<T>::ForceBack(T v) {
  Forced r{kNone, kNone, T{}};
  if (IsFull()) {
    r.evicted_idx = first_idx_;
    r.evicted = Remove(first_idx_);
  }
  r.idx = PushBack(std::move(v));
  return r;
}

template <class T>
typename List<T>::Forced List<T>::ForceFront(T v) {
  Forced r{kNone, kNone, T{}};
  if (IsFull()) {
    r.evicted_idx = Back();
    r.evicted = Remove(r.evicted_idx);
  }
  r.idx = PushFront(std::move(v));
  return r;
}

template <class T>
void List<T>::MoveToBack(IdxType i) {
  if (!InUse(i)) throw kit::Panic("MoveToBack with invalid idx");
  if (i == Back()) return;
  if (i == first_idx_) {
    first_idx_ = node_[i].next;  // the circle turns: the old front is now the back
    return;
  }
  Unlink(i);
  LinkAtBack(i);
}

template <class T>
void List<T>::MoveToFront(IdxType i) {
  if (!InUse(i)) throw kit::Panic("MoveToFront with invalid idx");
  if (i == first_idx_) return;
  Unlink(i);
  LinkAtBack(i);
  first_idx_ = i;
}

template <class T>
IdxType List<T>::Next(IdxType i) const {
  if (!InUse(i)) return kNone;
  IdxType n = node_[i].next;
  return n == first_idx_ ? kNone : n;
}

template <class T>
IdxType List<T>::Prev(IdxType i) const {
  if (!InUse(i) || i == first_idx_) return kNone;
  return node_[i].prev;
}

template <class T>
const T& List<T>::Get(IdxType i) const {
  if (!InUse(i)) throw kit::Panic("Get with invalid idx");
  return node_[i].val;
}

template <class T>
T List<T>::Remove(IdxType i) {
  if (length_ == 0 || !InUse(i)) throw kit::Panic("Remove and item not present");
  --length_;
  freelist_[length_] = i;
  if (length_ == 0) {
    first_idx_ = kNone;
  } else {
    if (i == first_idx_) first_idx_ = node_[i].next;
    Unlink(i);
  }
  node_[i].next = kNone;
  return node_[i].val;  // the element stays in the node until it is used again
}

template <class T>
std::vector<T> List<T>::GetAllElements() const {
  std::vector<T> out;
  out.reserve(2 * static_cast<size_t>(length_));
  auto step = [&](IdxType i) -> const Node& {
    const Node& n = node_[i];
    if (n.prev >= capacity_ || n.next >= capacity_)
      throw kit::Panic("GetAllElements with free idx");
    out.push_back(n.val);
    return n;
  };
  IdxType i = first_idx_;
  for (IdxType k = 0; k < length_; ++k) i = step(i).next;
  i = Back();
  for (IdxType k = 0; k < length_; ++k) i = step(i).prev;
  return out;
}

extern template class List<uint64_t>;
extern template class List<std::string>;

}  // namespace tq::lru

// The list of unsigned 64-bit values.
namespace tq::u64dllist {
using IdxType = lru::IdxType;
inline constexpr IdxType kNone = lru::kNone;
using List = lru::List<uint64_t>;
inline List New(IdxType capacity) { return List(capacity); }
}  // namespace tq::u64dllist

// The list of strings.
namespace tq::stringdllist {
using IdxType = lru::IdxType;
inline constexpr IdxType kNone = lru::kNone;
using List = lru::List<std::string>;
inline List New(IdxType capacity) { return List(capacity); }
}  // namespace tq::stringdllist

#endif  // TQ_FOUNDATION_LRU_LIST_H_
