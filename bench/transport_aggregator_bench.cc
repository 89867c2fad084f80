// Datagram encoding of metric samples, run for every sample the agent sends: the binary format
// in packets (508 bytes) and the text format, for samples of 10, 500 and 5,000 points. After
// the first sample the encoders reuse their buffers, so the steady state allocates nothing.
#include <benchmark/benchmark.h>

#include <string>

#include "alloc_count.h"
#include "transport/aggregator/encode.h"

namespace {

using tq::aggregator::BinaryEncoder;
using tq::aggregator::DatagramSink;
using tq::aggregator::TextEncoder;

// A sample shaped like a server-status sample: dotted names of 20 to 50 bytes, gauges,
// counters and totals with integral and fractional values.
tq::telemetry::Sample MakeSample(int points) {
  static const char* const kStems[] = {"mongo.opcounters.", "mongo.wiredtiger.cache.",
                                       "mongo.repl.network.", "mongo.db.collection.stats."};
  static const uint8_t kKinds[] = {'g', 'c', 'd'};
  tq::telemetry::Sample s = tq::telemetry::NewSample(0x1234567890abcdefULL, tq::ts::Ts(1700000000));
  for (int i = 0; i < points; ++i) {
    std::string name = std::string(kStems[i % 4]) + "metric_" + std::to_string(i);
    const double value = i % 2 == 0 ? i * 1024.0 : i / 7.0;
    s.Add(std::move(name), value, kKinds[i % 3]);
  }
  return s;
}

struct Discard : DatagramSink {
  size_t bytes = 0;
  void OnDatagram(std::string_view d, size_t) override { bytes += d.size(); }
  void OnDropped(const tq::telemetry::Specimen&) override {}
};

template <class Encoder>
void BM_Encode(benchmark::State& state, Encoder& encoder) {
  const int points = static_cast<int>(state.range(0));
  const tq::telemetry::Sample sample = MakeSample(points);
  Discard sink;
  encoder.Encode(sample, sink);  // warm the buffers
  tq::bench::CountAllocations allocs(state);
  for (auto _ : state) {
    encoder.Encode(sample, sink);
    benchmark::DoNotOptimize(sink.bytes);
  }
  state.SetItemsProcessed(state.iterations() * points);
  state.counters["ns/point"] = benchmark::Counter(
      static_cast<double>(points),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["bytes/point"] =
      static_cast<double>(sink.bytes) / static_cast<double>(state.iterations() + 1) / points;
}

void BM_EncodeBinaryPackets(benchmark::State& state) {
  BinaryEncoder encoder(tq::aggregator::kPacketDatagramSize);
  BM_Encode(state, encoder);
}

void BM_EncodeText(benchmark::State& state) {
  TextEncoder encoder;
  BM_Encode(state, encoder);
}

BENCHMARK(BM_EncodeBinaryPackets)->Arg(10)->Arg(500)->Arg(5000);
BENCHMARK(BM_EncodeText)->Arg(10)->Arg(500)->Arg(5000);

}  // namespace
