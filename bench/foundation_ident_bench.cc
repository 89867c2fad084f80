// Ids of texts: the query id of every digest comes from IDFromString.
#include <benchmark/benchmark.h>

#include <string>

#include "alloc_count.h"
#include "foundation/ident/ident.h"

namespace {

void BM_IDFromString(benchmark::State& state) {
  std::string text = "SELECT * FROM t WHERE a = ? AND b IN (?+) ORDER BY c";
  text.resize(static_cast<size_t>(state.range(0)), 'x');
  tq::bench::CountAllocations allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(tq::ident::IDFromString(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_IDFromString)->Name("IDFromString")->Arg(16)->Arg(64)->Arg(256)->Arg(2048);

}  // namespace
