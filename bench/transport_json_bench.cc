// The API records' JSON writer against Go's encoding/json on the same records, in one run.
//
// 10,000 events and 10,000 query samples are made here, written as JSON by the agent's writer
// and handed to the Go program tests/peers/jsontext ("go run . bench <dir>"), which reads them
// back, checks that encoding/json writes the same bytes and times it. Then the agent's writer is
// timed on the same records, as one array and as batches of 100, and a table gives the time per
// record of both and the ratio (Go's time over ours: above 1 the agent is faster). Without Go on
// PATH only the agent's times are given.
//
//   scripts/bench json
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "peers/go_run.h"
#include "transport/api/json.h"
#include "transport/api/records.h"

namespace {

namespace fs = std::filesystem;
using tq::api::Event;
using tq::api::QuerySample;

constexpr size_t kRecords = 10000;
constexpr size_t kBatch = 100;

class Rng {
 public:
  explicit Rng(uint64_t seed) : x_(seed * 0x9e3779b97f4a7c15ULL + 1) {}
  uint64_t Next() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 7;
    x_ ^= x_ << 17;
    return x_;
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  template <size_t N>
  const char* Pick(const char* const (&words)[N]) {
    return words[Below(N)];
  }

 private:
  uint64_t x_;
};

// Words of the texts the agent sends, with a few characters that JSON escapes.
std::string Words(Rng& rng, size_t size) {
  static const char* const kWords[] = {"query",
                                       "latency",
                                       "on",
                                       "collection",
                                       "orders",
                                       "exceeded",
                                       "the",
                                       "threshold",
                                       "of",
                                       "250ms",
                                       "(p99)",
                                       "replica",
                                       "set",
                                       "rs0",
                                       "lag",
                                       "\"primary\"",
                                       "ms",
                                       "<none>",
                                       "scan&sort",
                                       "index",
                                       "db.c",
                                       "42",
                                       "\xC3\xA9t\xC3\xA9"};
  std::string text;
  while (text.size() < size) {
    if (!text.empty()) text += ' ';
    text += rng.Pick(kWords);
  }
  return text;
}

std::string Uuid(Rng& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string u;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) u += '-';
    u += kHex[rng.Next() & 15];
  }
  return u;
}

std::vector<Event> MakeEvents() {
  static const char* const kTypes[] = {"Agent Startup", "Query Latency", "Replication Lag",
                                       "Connections", "Stall"};
  static const char* const kMetrics[] = {"mongo.opcounters.query", "mongo.repl.lag",
                                         "mongo.connections.current", "mongo.latency.reads", ""};
  static const char* const kLevels[] = {"info", "warn", "critical"};
  Rng rng(1);
  std::vector<Event> events(kRecords);
  for (size_t i = 0; i < kRecords; ++i) {
    Event& e = events[i];
    e.Start = tq::ts::Ts(1700000000 + static_cast<uint32_t>(i));
    e.UUID = Uuid(rng);
    e.Host = 4242 + i % 7;
    e.Type = rng.Pick(kTypes);
    if (i % 3 == 0) e.Category = "afd";
    e.Group = i % 5 == 0 ? "" : "system";
    e.Metric = rng.Pick(kMetrics);
    e.Duration = static_cast<double>(rng.Below(100000)) / 1000;
    e.Level = rng.Pick(kLevels);
    e.Score = static_cast<double>(rng.Below(1000)) / 997;
    e.Digest = i % 2 == 0 ? rng.Next() : 0;
    e.Message = Words(rng, 40 + rng.Below(120));
    e.Meta = R"({"threshold":)" + std::to_string(rng.Below(1000)) + R"(,"window":"5m"})";
    if (i % 4 == 0) e.Action = "notify";
    if (i % 6 == 0) e.Alert = static_cast<uint32_t>(rng.Below(100));
    e.Resolved = i % 10 == 0;
  }
  return events;
}

std::vector<QuerySample> MakeSamples() {
  static const char* const kDatabases[] = {"shop", "admin", "analytics", "users"};
  static const char* const kApps[] = {"checkout", "MongoDB Shell", "reporting <batch>", ""};
  Rng rng(2);
  std::vector<QuerySample> samples(kRecords);
  for (size_t i = 0; i < kRecords; ++i) {
    QuerySample& s = samples[i];
    s.Query = rng.Next();
    s.Database = rng.Pick(kDatabases);
    s.User = i % 3 == 0 ? "reporter" : "app";
    s.Origin = "10.0." + std::to_string(i % 250) + "." + std::to_string(rng.Below(250));
    s.ApplicationName = rng.Pick(kApps);
    s.Host = 4242;
    s.Ts = tq::ts::Ts(1700000000 + static_cast<uint32_t>(i));
    s.Latency = static_cast<double>(rng.Below(5000000)) / 1e6;
    s.Text = R"({"find":"orders","filter":{"status":{"$in":[")" + Words(rng, 60 + rng.Below(600)) +
             R"("]}},"limit":)" + std::to_string(rng.Below(100)) + "}";
    s.Truncated = i % 50 == 0;
    if (i % 20 == 0) s.SampleError = "explain failed";
    if (i % 4 == 0) {
      s.Plan = {
          {"stage", "FETCH"},
          {"nReturned", rng.Below(1000)},
          {"inputStage", {{"stage", "IXSCAN"}, {"keyPattern", {{"status", 1}, {"created", -1}}}}}};
      s.FailedRules = std::vector<tq::api::RuleResult>{{"collscan", "no index used"}};
    }
    if (i % 25 == 0) s.ExplainError = tq::api::ExplainError{13, "Unauthorized", "not authorized"};
    if (i % 2 == 0) s.ConnectionId = "conn" + std::to_string(rng.Below(100000));
  }
  return samples;
}

template <class R>
std::vector<std::vector<R>> Batches(const std::vector<R>& records) {
  std::vector<std::vector<R>> batches;
  for (size_t at = 0; at < records.size(); at += kBatch) {
    batches.emplace_back(
        records.begin() + static_cast<ptrdiff_t>(at),
        records.begin() + static_cast<ptrdiff_t>(std::min(at + kBatch, records.size())));
  }
  return batches;
}

template <class R>
void EncodeArray(benchmark::State& state, const std::vector<R>* records) {
  tq::bench::CountAllocations allocs(state);
  size_t bytes = 0;
  for (auto _ : state) {
    tq::kit::Result<std::string> json = tq::api::EncodeJson(*records);
    bytes = json->size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["records"] = static_cast<double>(records->size());
}

template <class R>
void EncodeBatches(benchmark::State& state, const std::vector<std::vector<R>>* batches) {
  tq::bench::CountAllocations allocs(state);
  size_t bytes = 0;
  size_t records = 0;
  for (const auto& b : *batches) records += b.size();
  for (auto _ : state) {
    bytes = 0;
    for (const auto& b : *batches) {
      tq::kit::Result<std::string> json = tq::api::EncodeJson(b);
      bytes += json->size();
      benchmark::DoNotOptimize(json);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["records"] = static_cast<double>(records);
}

// Keeps the time per record of each benchmark: the median of its repetitions.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  RecordingReporter() : ConsoleReporter(::isatty(1) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!(single || median) || run.iterations == 0) continue;
      const auto records = run.counters.find("records");
      if (records == run.counters.end() || records->second.value == 0) continue;
      ns_[run.run_name.function_name] = run.real_accumulated_time * 1e9 /
                                        static_cast<double>(run.iterations) / records->second.value;
    }
  }
  // ns per record, or a negative number when the benchmark did not run.
  double NsPerRecord(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? -1 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
};

// Go's time per record by "<set> <shape>", or an empty map with the reason in `why`. `failed`
// is set when Go is there but the run failed (Go writes other bytes, or cannot run).
std::map<std::string, double> RunGo(const std::vector<Event>& events,
                                    const std::vector<QuerySample>& samples, std::string& why,
                                    bool& failed) {
  std::map<std::string, double> go;
  failed = false;
  if (!tq::peers::GoOnPath()) {
    why = "go is not on PATH";
    return go;
  }
  failed = true;
  std::string tmpl = (fs::temp_directory_path() / "jsonbench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    why = "cannot make a temporary folder";
    return go;
  }
  const fs::path dir = tmpl;
  std::ofstream(dir / "events.json", std::ios::binary) << *tq::api::EncodeJson(events);
  std::ofstream(dir / "samples.json", std::ios::binary) << *tq::api::EncodeJson(samples);
  std::string out;
  const bool ok = tq::peers::RunGo(fs::path(TQ_SOURCE_DIR) / "tests/peers/jsontext",
                                   {"run", ".", "bench", dir.string()}, out, why);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  if (!ok) return go;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::printf("Go: %s\n", line.c_str() + 2);
      continue;
    }
    std::istringstream fields(line);
    std::string set, shape;
    double ns = 0;
    if (fields >> set >> shape >> ns) go[set + " " + shape] = ns;
  }
  if (go.empty()) {
    why = "no times in go's output: " + out;
  } else {
    failed = false;
  }
  return go;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const std::vector<Event> events = MakeEvents();
  const std::vector<QuerySample> samples = MakeSamples();
  const auto event_batches = Batches(events);
  const auto sample_batches = Batches(samples);

  std::string why;
  bool go_failed = false;
  const std::map<std::string, double> go = RunGo(events, samples, why, go_failed);
  if (go.empty()) std::printf("Go's encoding/json not timed: %s\n", why.c_str());

  struct Case {
    std::string name;  // the benchmark's name and Go's "<set> <shape>"
    std::string go;
  };
  const std::vector<Case> cases = {{"json/events/array", "events array"},
                                   {"json/events/batch100", "events batch100"},
                                   {"json/samples/array", "samples array"},
                                   {"json/samples/batch100", "samples batch100"}};
  // As on Go's side: the median of five runs of 0.3 s at least.
  for (auto* b :
       {benchmark::RegisterBenchmark(cases[0].name.c_str(), EncodeArray<Event>, &events),
        benchmark::RegisterBenchmark(cases[1].name.c_str(), EncodeBatches<Event>, &event_batches),
        benchmark::RegisterBenchmark(cases[2].name.c_str(), EncodeArray<QuerySample>, &samples),
        benchmark::RegisterBenchmark(cases[3].name.c_str(), EncodeBatches<QuerySample>,
                                     &sample_batches)}) {
    b->Unit(benchmark::kMillisecond)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);
  }

  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-24s %14s %14s %10s\n", "ns per record", "agent", "Go", "Go/agent");
  std::printf("(Go/agent above 1: the agent is faster; the aim is 1.5 or more)\n");
  for (const Case& c : cases) {
    const double ours = reporter.NsPerRecord(c.name);
    if (ours < 0) continue;
    const auto it = go.find(c.go);
    if (it == go.end()) {
      std::printf("%-24s %14.1f %14s %10s\n", c.name.c_str(), ours, "-", "-");
    } else {
      std::printf("%-24s %14.1f %14.1f %10.2f\n", c.name.c_str(), ours, it->second,
                  it->second / ours);
    }
  }
  return go_failed ? 1 : 0;
}
