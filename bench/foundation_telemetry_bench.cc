// Metric-name scrubbing, run on every name built from outside data.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "alloc_count.h"
#include "foundation/telemetry/sample.h"

namespace {

// Names of the kinds the collectors scrub: short database and collection names (inside the
// small-string buffer), longer host and namespace texts, and some with junk to collapse.
const std::vector<std::string>& Inputs() {
  static const std::vector<std::string> inputs = {
      "admin",
      "Orders_2023",
      "mongo.opcounters.query",
      "Analytics.Events-Archive.2023-10",
      "db-prod-7.eu-west-1.compute.internal:27017",
      "  Caf\xc3\xa9 Statistics -- weekly (v2)  ",
      "agents.tq_mongo_metrics.metrics_sent.count",
  };
  return inputs;
}

template <std::string (*Fn)(std::string_view)>
void BM_Scrub(benchmark::State& state) {
  const auto& inputs = Inputs();
  size_t i = 0;
  tq::bench::CountAllocations allocs(state);
  for (auto _ : state) {
    std::string out = Fn(inputs[i]);
    benchmark::DoNotOptimize(out);
    if (++i == inputs.size()) i = 0;
  }
}

BENCHMARK(BM_Scrub<tq::telemetry::ScrubMetricName>)->Name("ScrubMetricName");
BENCHMARK(BM_Scrub<tq::telemetry::ScrubMetricNameComponent>)->Name("ScrubMetricNameComponent");
BENCHMARK(BM_Scrub<tq::telemetry::DigestNumbers>)->Name("DigestNumbers");

}  // namespace
