// A bump allocator for the elements and texts of ordered documents.
//
// Memory is taken from blocks that grow by powers of two and is given back all at once: `Reset`
// keeps the largest block and forgets the others' contents, so a document that is filled, read
// and cleared again and again (one per log line) reaches a steady state without touching the
// heap. Nothing allocated here has its destructor run: only trivially destructible data lives in
// an arena.
//
// Not thread-safe; one arena belongs to one document.
#ifndef TQ_QUERY_BSONV_ARENA_H_
#define TQ_QUERY_BSONV_ARENA_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace tq::bsonv {

class Arena {
 public:
  explicit Arena(size_t first_block = 1024) : next_block_(first_block < 64 ? 64 : first_block) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // `bytes` bytes aligned to `align` (a power of two no larger than alignof(max_align_t)).
  void* Allocate(size_t bytes, size_t align) {
    const size_t pad = (align - (reinterpret_cast<uintptr_t>(cur_) & (align - 1))) & (align - 1);
    if (static_cast<size_t>(end_ - cur_) < pad + bytes) return AllocateSlow(bytes, align);
    char* p = cur_ + pad;
    cur_ = p + bytes;
    return p;
  }

  template <class T>
  T* AllocateArray(size_t n) {
    return static_cast<T*>(Allocate(n * sizeof(T), alignof(T)));
  }

  // A copy of `text` that lives as long as the arena's contents (not NUL-terminated).
  std::string_view CopyText(std::string_view text) {
    if (text.empty()) return {};
    char* p = static_cast<char*>(Allocate(text.size(), 1));
    std::memcpy(p, text.data(), text.size());
    return {p, text.size()};
  }

  // Forgets every allocation; keeps the largest block for what comes next.
  void Reset();

  // Bytes of blocks held (for tests and benchmarks).
  size_t Capacity() const;

 private:
  void* AllocateSlow(size_t bytes, size_t align);

  struct Block {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
  };
  std::vector<Block> blocks_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  size_t next_block_;
};

}  // namespace tq::bsonv

#endif  // TQ_QUERY_BSONV_ARENA_H_
