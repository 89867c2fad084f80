/*
 * Supplies new blocks when the inline bump allocation runs out of room, and rewinds to a single
 * block on reset.
 */
#include "query/bsonv/arena.h"

#include <algorithm>
#include <cstdint>

namespace tq::bsonv {

// Room for bytes + align covers the padding, at most align - 1, so the closing Allocate cannot
// land here again.
void* Arena::AllocateSlow(size_t bytes, size_t align) {
  size_t size = next_block_;
  while (size < bytes + align) size *= 2;
  next_block_ = size * 2;
  Block b;
  b.bytes.reset(new char[size]);
  b.size = size;
  cur_ = b.bytes.get();
  end_ = cur_ + size;
  // Moves the pointer, not the bytes, so cur_ and end_ stay valid.
  blocks_.push_back(std::move(b));
  return Allocate(bytes, align);
}

void Arena::Reset() {
  if (blocks_.empty()) return;
  if (blocks_.size() > 1) {
    auto largest = std::max_element(blocks_.begin(), blocks_.end(),
                                    [](const Block& a, const Block& b) { return a.size < b.size; });
    Block keep = std::move(*largest);
    blocks_.clear();
    blocks_.push_back(std::move(keep));
  }
  cur_ = blocks_.front().bytes.get();
  end_ = cur_ + blocks_.front().size;
  next_block_ = blocks_.front().size * 2;
}

size_t Arena::Capacity() const {
  size_t n = 0;
  for (const Block& b : blocks_) n += b.size;
  return n;
}

}  // namespace tq::bsonv
