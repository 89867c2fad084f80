// Quantile stream: Insert is an append into the 500-entry buffer, with a sort, merge and compress
// once per 500 values; Query runs once per tick per query family and flushes first.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "alloc_count.h"
#include "foundation/stats/quantile.h"

namespace {

std::vector<double> Latencies(size_t n) {
  std::mt19937_64 rng(1);
  std::lognormal_distribution<double> d(6, 1.5);  // microseconds, long tail
  std::vector<double> v(n);
  for (double& x : v) x = d(rng);
  return v;
}

// Amortised cost of one Insert into a stream that already holds a million values.
void BM_QuantileInsert(benchmark::State& state) {
  const std::vector<double> values = Latencies(1 << 16);
  tq::quantile::Stream s = tq::quantile::NewTargeted({0.99});
  s.SetEpsilon(state.range(0) == 1 ? 0.001 : 0.01);
  for (int i = 0; i < 1000000; ++i) s.Insert(values[i & 0xffff]);
  size_t i = 0;
  tq::bench::CountAllocations allocs(state);
  for (auto _ : state) s.Insert(values[i++ & 0xffff]);
  state.counters["summary"] = static_cast<double>(s.summary().size());
}
BENCHMARK(BM_QuantileInsert)->Name("QuantileInsert")->ArgName("eps0.001")->Arg(0)->Arg(1);

// Query with `pending` values waiting in the buffer (filled outside the timed part).
void BM_QuantileQuery(benchmark::State& state) {
  const std::vector<double> values = Latencies(1 << 16);
  const int pending = static_cast<int>(state.range(0));
  tq::quantile::Stream s = tq::quantile::NewTargeted({0.99});
  for (int i = 0; i < 1000000; ++i) s.Insert(values[i & 0xffff]);
  size_t i = 0;
  tq::bench::CountAllocations allocs(state);
  for (auto _ : state) {
    if (pending > 0) {
      state.PauseTiming();
      for (int k = 0; k < pending; ++k) s.Insert(values[i++ & 0xffff]);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(s.Query(0.99));
  }
}
BENCHMARK(BM_QuantileQuery)->Name("QuantileQuery")->ArgName("pending")->Arg(0)->Arg(499);

}  // namespace
