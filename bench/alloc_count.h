// Counts heap allocations in benchmark programs: every operator new of the program is counted,
// and CountAllocations reports the count per iteration of a benchmark loop as "allocs/op".
//
//   static void BM_Thing(benchmark::State& state) {
//     tq::bench::CountAllocations allocs(state);
//     for (auto _ : state) { ... }
//   }
#ifndef TQ_BENCH_ALLOC_COUNT_H_
#define TQ_BENCH_ALLOC_COUNT_H_

#include <benchmark/benchmark.h>

#include <cstdint>

namespace tq::bench {

// Allocations made so far by the whole program.
uint64_t Allocations();

class CountAllocations {
 public:
  explicit CountAllocations(benchmark::State& state) : state_(state), start_(Allocations()) {}
  ~CountAllocations() {
    state_.counters["allocs/op"] = benchmark::Counter(static_cast<double>(Allocations() - start_),
                                                      benchmark::Counter::kAvgIterations);
  }
  CountAllocations(const CountAllocations&) = delete;
  CountAllocations& operator=(const CountAllocations&) = delete;

 private:
  benchmark::State& state_;
  const uint64_t start_;
};

}  // namespace tq::bench

#endif  // TQ_BENCH_ALLOC_COUNT_H_
