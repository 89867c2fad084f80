// LRU set of query ids at the digest queue's capacity (20,000): Push of known, new and mixed ids.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "alloc_count.h"
#include "foundation/lru/lru.h"

namespace {

constexpr uint32_t kCapacity = 20000;

// ids drawn from a domain of `domain_factor` x the capacity: 1 gives only refreshes once warm,
// 2 about half refreshes and half evictions, 0 a new id every time (an eviction per push).
void BM_LruPush(benchmark::State& state) {
  const int64_t domain_factor = state.range(0);
  std::mt19937_64 rng(7);
  std::vector<uint64_t> ids(1 << 16);
  if (domain_factor == 0) {
    for (uint64_t& id : ids) id = rng();
  } else {
    std::uniform_int_distribution<uint64_t> d(0, kCapacity * domain_factor - 1);
    for (uint64_t& id : ids) id = d(rng) * 0x9e3779b97f4a7c15ULL;  // spread like query ids
  }
  tq::u64lru::Lru l = tq::u64lru::New(kCapacity);
  for (uint64_t id : ids) l.Push(id);
  size_t i = 0;
  uint64_t salt = 0;
  tq::bench::CountAllocations allocs(state);
  for (auto _ : state) {
    uint64_t id = ids[i++ & 0xffff];
    if (domain_factor == 0 && (i & 0xffff) == 0) ++salt;  // keep the ids new on every lap
    benchmark::DoNotOptimize(l.Push(id + salt));
  }
}
BENCHMARK(BM_LruPush)->Name("LruPush20000")->ArgName("domain")->Arg(1)->Arg(2)->Arg(0);

}  // namespace
