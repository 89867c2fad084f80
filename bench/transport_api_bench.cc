// The body of a sample upload: 150 query samples as JSON (texts in base64), then compressed with
// gzip at the default level, as the API client sends them. Texts of 1 KiB and of 63 KiB (the
// longest text a sample carries). Throughput is given in bytes of JSON per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "transport/api/gzip.h"
#include "transport/api/json.h"
#include "transport/api/records.h"

namespace {

using tq::api::QuerySample;

// A query text of `size` bytes made of statement words, names and literals, so that it
// compresses about as well as real query text.
std::string QueryText(size_t size, uint64_t seed) {
  static const char* const kWords[] = {
      "SELECT",       "FROM",      "WHERE", "AND",         "ORDER BY",   "LIMIT", "db.orders.find(",
      "{\"status\":", "\"$in\":[", "})",    "customer_id", "created_at", "=",     ">",
      "IN (",         ")"};
  std::string text;
  text.reserve(size + 32);
  uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
  while (text.size() < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    text += kWords[x % 16];
    text += ' ';
    if (x % 3 == 0) text += std::to_string(x % 1000003) + ' ';
  }
  text.resize(size);
  return text;
}

std::vector<QuerySample> Samples(int n, size_t text_size) {
  std::vector<QuerySample> samples(n);
  for (int i = 0; i < n; ++i) {
    QuerySample& s = samples[i];
    s.Query = 0x9e3779b97f4a7c15ULL + static_cast<uint64_t>(i);
    s.Database = "shop";
    s.User = "app";
    s.Origin = "10.0.0." + std::to_string(i % 250);
    s.ApplicationName = "checkout";
    s.Host = 4242;
    s.Ts = tq::ts::Ts(1700000000 + i);
    s.Latency = 0.001 * (i + 1);
    s.Text = QueryText(text_size, static_cast<uint64_t>(i));
    s.Truncated = text_size >= 63 * 1024;
  }
  return samples;
}

void BM_JsonQuerySamples(benchmark::State& state) {
  const std::vector<QuerySample> samples =
      Samples(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  size_t bytes = 0;
  tq::bench::CountAllocations allocs(state);
  for (auto _ : state) {
    tq::kit::Result<std::string> json = tq::api::EncodeJson(samples);
    bytes = json->size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_JsonGzipQuerySamples(benchmark::State& state) {
  const std::vector<QuerySample> samples =
      Samples(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  size_t bytes = 0;
  size_t compressed = 0;
  tq::bench::CountAllocations allocs(state);
  for (auto _ : state) {
    tq::kit::Result<std::string> json = tq::api::EncodeJson(samples);
    tq::kit::Result<std::string> gz = tq::api::GzipBytes(*json, tq::api::kDefaultCompression);
    bytes = json->size();
    compressed = gz->size();
    benchmark::DoNotOptimize(gz);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["json_bytes"] = static_cast<double>(bytes);
  state.counters["gzip_bytes"] = static_cast<double>(compressed);
}

}  // namespace

BENCHMARK(BM_JsonQuerySamples)
    ->ArgNames({"n", "text"})
    ->Args({150, 1024})
    ->Args({150, 63 * 1024})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonGzipQuerySamples)
    ->ArgNames({"n", "text"})
    ->Args({150, 1024})
    ->Args({150, 63 * 1024})
    ->Unit(benchmark::kMillisecond);
