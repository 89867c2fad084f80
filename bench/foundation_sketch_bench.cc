// Sketches at the capacities the agent uses: 7,500 (sample filters) and 1,000,000 (seen query
// tags). Every operation touches seven cells; at 1,000,000 those are cache misses.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "foundation/sketch/lastseen32.h"
#include "foundation/sketch/lastseen32p.h"
#include "foundation/sketch/set.h"
#include "foundation/sketch/setbyte.h"

namespace {

// A power of two, so `i & (kKeys - 1)` wraps the index without a division. It must also be at
// least the largest benchmark argument, because the lookup benchmarks fill their sketch from the
// first `range(0)` keys: 1,048,576 covers 1,000,000.
constexpr size_t kKeys = 1 << 20;

const std::vector<uint64_t>& Keys() {
  // Built on the first call and shared by every benchmark here; the fixed seed gives the same keys
  // in each run.
  static const std::vector<uint64_t> keys = [] {
    std::mt19937_64 rng(3);
    std::vector<uint64_t> k(kKeys);
    for (uint64_t& x : k) x = rng();
    return k;
  }();
  return keys;
}

// Starts from an empty sketch with no warm-up, so the first 1,048,576 updates bring new random
// keys and later laps repeat them.
void BM_SetUpdate(benchmark::State& state) {
  const auto& keys = Keys();
  tq::set::Sketch s = tq::set::NewSketch(static_cast<uint64_t>(state.range(0)));
  size_t i = 0;
  tq::bench::CountAllocations allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(s.Update(keys[i++ & (kKeys - 1)]));
}
BENCHMARK(BM_SetUpdate)->Name("SetUpdate")->Arg(7500)->Arg(1000000);

void BM_SetLookup(benchmark::State& state) {
  const auto& keys = Keys();
  tq::set::Sketch s = tq::set::NewSketch(static_cast<uint64_t>(state.range(0)));
  // Only the first `range(0)` keys go in, while the timed loop cycles through all of them. A full
  // lap therefore looks up inserted keys about 0.7% of the time at 7,500 and about 95% at
  // 1,000,000.
  for (int64_t k = 0; k < state.range(0); ++k) s.Update(keys[static_cast<size_t>(k)]);
  size_t i = 0;
  tq::bench::CountAllocations allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(s.Lookup(keys[i++ & (kKeys - 1)]));
}
BENCHMARK(BM_SetLookup)->Name("SetLookup")->Arg(7500)->Arg(1000000);

// Seen-tag keys as the query pipeline builds them: "<query id>:<tag>:<value>".
void BM_SetByteUpdate(benchmark::State& state) {
  const auto& keys = Keys();
  std::vector<std::string> texts(4096);
  // The texts are made before the counter and the timed loop start, so building strings adds
  // neither time nor allocations to the result.
  for (size_t k = 0; k < texts.size(); ++k) texts[k] = std::to_string(keys[k]) + ":app:checkout";
  tq::setbyte::Sketch s = tq::setbyte::NewSketch(static_cast<uint64_t>(state.range(0)));
  size_t i = 0;
  tq::bench::CountAllocations allocs(state);
  // The mask 4095 must stay one less than the number of texts. From the second lap on, every
  // update repeats a text already seen.
  for (auto _ : state) benchmark::DoNotOptimize(s.Update(texts[i++ & 4095]));
}
BENCHMARK(BM_SetByteUpdate)->Name("SetByteUpdate")->Arg(7500)->Arg(1000000);

void BM_LastSeen32LookupAndUpdate(benchmark::State& state) {
  const auto& keys = Keys();
  tq::lastseen32::Sketch s = tq::lastseen32::NewSketch(static_cast<uint64_t>(state.range(0)));
  size_t i = 0;
  tq::bench::CountAllocations allocs(state);
  for (auto _ : state) {
    // `i` serves as both key index and stored value, so it is incremented in a statement of its
    // own: the order in which arguments are evaluated is not fixed. A key that comes back one lap
    // later carries a value 1,048,576 higher.
    benchmark::DoNotOptimize(s.LookupAndUpdate(keys[i & (kKeys - 1)], static_cast<uint32_t>(i)));
    ++i;
  }
}
BENCHMARK(BM_LastSeen32LookupAndUpdate)->Name("LastSeen32LookupAndUpdate")->Arg(7500)->Arg(1000000);

void BM_LastSeen32Lookup(benchmark::State& state) {
  const auto& keys = Keys();
  tq::lastseen32::Sketch s = tq::lastseen32::NewSketch(static_cast<uint64_t>(state.range(0)));
  // Every inserted key gets the same value, 1; the lookups then meet the same mix of inserted and
  // absent keys as in SetLookup.
  for (int64_t k = 0; k < state.range(0); ++k) s.Update(keys[static_cast<size_t>(k)], 1);
  size_t i = 0;
  tq::bench::CountAllocations allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(s.Lookup(keys[i++ & (kKeys - 1)]));
}
BENCHMARK(BM_LastSeen32Lookup)->Name("LastSeen32Lookup")->Arg(7500)->Arg(1000000);

// The same keys, values and loop as the lastseen32 benchmark, so the two sketch types can be
// compared directly.
void BM_LastSeen32pLookupAndUpdate(benchmark::State& state) {
  const auto& keys = Keys();
  tq::lastseen32p::Sketch s = tq::lastseen32p::NewSketch(static_cast<uint64_t>(state.range(0)));
  size_t i = 0;
  tq::bench::CountAllocations allocs(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.LookupAndUpdate(keys[i & (kKeys - 1)], static_cast<uint32_t>(i)));
    ++i;
  }
}
BENCHMARK(BM_LastSeen32pLookupAndUpdate)
    ->Name("LastSeen32pLookupAndUpdate")
    ->Arg(7500)
    ->Arg(1000000);

void BM_LastSeen32pLookup(benchmark::State& state) {
  const auto& keys = Keys();
  tq::lastseen32p::Sketch s = tq::lastseen32p::NewSketch(static_cast<uint64_t>(state.range(0)));
  for (int64_t k = 0; k < state.range(0); ++k) s.Update(keys[static_cast<size_t>(k)], 1);
  size_t i = 0;
  // Created after the fill, so allocations made by building the sketch stay out of allocs/op.
  tq::bench::CountAllocations allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(s.Lookup(keys[i++ & (kKeys - 1)]));
}
BENCHMARK(BM_LastSeen32pLookup)->Name("LastSeen32pLookup")->Arg(7500)->Arg(1000000);

}  // namespace
