// Replacement global allocation functions that count every allocation. Linked only into the
// benchmark programs.
#include "alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace tq::bench {
namespace {

// Relaxed order is enough because the counter is only a running total: no other data is published
// through it, and atomicity alone keeps increments from several threads from being lost.
std::atomic<uint64_t> allocations{0};

void* Allocate(std::size_t n) {
  // Counted before malloc is tried, so a request that ends in bad_alloc is in the total too.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for exhaustion here, so an empty request asks
  // for one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* AllocateAligned(std::size_t n, std::align_val_t al) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t a = static_cast<std::size_t>(al);
  // The size is rounded up to a multiple of the alignment for aligned_alloc: 100 bytes at
  // alignment 64 become 163 / 64 * 64 = 128.
  if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

}  // namespace

uint64_t Allocations() { return allocations.load(std::memory_order_relaxed); }

}  // namespace tq::bench

void* operator new(std::size_t n) { return tq::bench::Allocate(n); }
void* operator new[](std::size_t n) { return tq::bench::Allocate(n); }
void* operator new(std::size_t n, std::align_val_t al) { return tq::bench::AllocateAligned(n, al); }
void* operator new[](std::size_t n, std::align_val_t al) {
  return tq::bench::AllocateAligned(n, al);
}
// free releases blocks of both malloc and aligned_alloc, so every form of delete ignores its size
// and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
