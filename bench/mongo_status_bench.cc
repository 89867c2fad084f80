// serverStatus reply -> status sample, as the status poller does it once a second: decoding the
// reply into a ServerStatus and writing every point of the sample. On the recorded 4.2.8
// replica-set member (about 530 points with WiredTiger and seven lock types) and the 2.6.7
// MMAPv1 reply (about 220 points). Reported per reply, with allocations; beside them a bare walk
// of the same reply with the BSON iterator, hot and with the caches evicted before each run (as
// they are a second after the last tick).
#include <benchmark/benchmark.h>
#include <bson/bson.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "mongo/cmd/document.h"
#include "mongo/status/points.h"
#include "mongo/status/status_types.h"

namespace {

using tq::cmd::Document;
using tq::status::ServerStatus;

// The fixture directory: $TQ_SOURCE_DIR, the working directory (scripts/bench runs from the
// repository's root) or three levels above the program (build/<dir>/bench/<program>).
std::string FixturesDir() {
  std::vector<std::string> roots;
  if (const char* root = std::getenv("TQ_SOURCE_DIR")) roots.emplace_back(root);
  roots.emplace_back(".");
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n > 0) {
    std::string dir(exe, static_cast<size_t>(n));
    for (int i = 0; i < 4; ++i) dir = dir.substr(0, dir.rfind('/'));
    roots.push_back(dir);
  }
  for (const std::string& r : roots) {
    std::string d = r + "/tests/fixtures/mongo/serverStatus";
    if (std::ifstream(d + "/mongodb_exporter/serverStatus_2.6.7.json")) return d;
  }
  return "";
}

// The recorded reply; `section` names the sub-document holding it ("" for the whole file).
Document LoadReply(const std::string& file, const std::string& section) {
  std::ifstream in(FixturesDir() + "/" + file);
  std::stringstream text;
  text << in.rdbuf();
  auto doc = Document::FromJson(text.str());
  if (!doc.ok()) return Document();
  if (section.empty()) return *doc;
  auto sub = doc->view().Get(section);
  if (!sub) return Document();
  Document reply = sub->Doc().Copy();
  if (!reply.view().Has("ok")) reply.Append("ok", 1.0);
  return reply;
}

// What one run measures.
enum class Step {
  kReplyToSample,  // decoding the reply and writing the sample, as the poller does
  kDecodeOnly,
  kSampleOnly,  // the sample of an already decoded reply
  kWalk,        // a bare walk of every element of the reply with the BSON iterator: the
                // least any reader of the reply does, as a peer of the poller's own work
};

// Visits every element of a document, sub-documents included, adding up the numbers.
size_t Walk(bson_iter_t* it, double& sum) {
  size_t n = 0;
  while (bson_iter_next(it)) {
    ++n;
    bson_iter_t child;
    if ((BSON_ITER_HOLDS_DOCUMENT(it) || BSON_ITER_HOLDS_ARRAY(it)) &&
        bson_iter_recurse(it, &child)) {
      n += Walk(&child, sum);
    } else if (BSON_ITER_HOLDS_NUMBER(it)) {
      sum += bson_iter_as_double(it);
    }
  }
  return n;
}

// Writes over more memory than the last-level cache holds, as the rest of a second between two
// status ticks does: the code and the data of the next run start cold.
void EvictCaches() {
  static std::vector<char>* junk = new std::vector<char>(64 << 20, 1);
  for (size_t i = 0; i < junk->size(); i += 64) (*junk)[i] += 1;
  benchmark::ClobberMemory();
}

// With `cold`, every run starts with the caches evicted and then a fresh copy of the reply made
// (the reply has just come in, so its bytes are cached and nothing else is); the copy is not
// timed.
void Run(benchmark::State& state, const Document& reply, Step step, bool cold = false) {
  if (reply.empty()) {
    state.SkipWithError("fixture not found (run from the repository root or set TQ_SOURCE_DIR)");
    return;
  }
  ServerStatus decoded;
  if (!tq::status::DecodeBson(reply.view(), &decoded).ok()) {
    state.SkipWithError("the recorded reply does not decode");
    return;
  }
  size_t points = 0;
  tq::bench::CountAllocations allocs(state);
  for (auto _ : state) {
    Document fresh;
    if (cold) {
      state.PauseTiming();
      EvictCaches();
      fresh = reply.view().Copy();
      state.ResumeTiming();
    }
    const tq::cmd::DocView view = cold ? fresh.view() : reply.view();
    if (step == Step::kWalk) {
      bson_t b;
      bson_iter_t it;
      double sum = 0;
      if (bson_init_static(&b, view.data(), view.size()) && bson_iter_init(&it, &b)) {
        benchmark::DoNotOptimize(Walk(&it, sum));
      }
      benchmark::DoNotOptimize(sum);
      continue;
    }
    const ServerStatus* status = &decoded;
    ServerStatus s;
    if (step != Step::kSampleOnly) {
      benchmark::DoNotOptimize(tq::status::DecodeBson(view, &s));
      status = &s;
    }
    if (step != Step::kDecodeOnly) {
      auto sample = tq::status::StatusSample(*status, 42, tq::ts::Ts(1700000000));
      points = sample.Points.size();
      benchmark::DoNotOptimize(sample);
    }
  }
  state.counters["points"] = static_cast<double>(points);
  state.counters["reply_bytes"] = reply.view().size();
}

const Document& Reply428() {
  static const Document* d =
      new Document(LoadReply("mongodb_exporter/getDiagnosticData_4.2.8.json", "serverStatus"));
  return *d;
}
const Document& Reply267() {
  static const Document* d =
      new Document(LoadReply("mongodb_exporter/serverStatus_2.6.7.json", ""));
  return *d;
}

void BM_ReplyToSample_4_2_8(benchmark::State& state) {
  Run(state, Reply428(), Step::kReplyToSample);
}
void BM_ReplyToSample_2_6_7(benchmark::State& state) {
  Run(state, Reply267(), Step::kReplyToSample);
}
void BM_DecodeOnly_4_2_8(benchmark::State& state) { Run(state, Reply428(), Step::kDecodeOnly); }
void BM_SampleOnly_4_2_8(benchmark::State& state) { Run(state, Reply428(), Step::kSampleOnly); }
void BM_WalkOnly_4_2_8(benchmark::State& state) { Run(state, Reply428(), Step::kWalk); }
void BM_Cold_ReplyToSample_4_2_8(benchmark::State& state) {
  Run(state, Reply428(), Step::kReplyToSample, true);
}
void BM_Cold_WalkOnly_4_2_8(benchmark::State& state) { Run(state, Reply428(), Step::kWalk, true); }

BENCHMARK(BM_ReplyToSample_4_2_8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReplyToSample_2_6_7)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeOnly_4_2_8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleOnly_4_2_8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WalkOnly_4_2_8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Cold_ReplyToSample_4_2_8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Cold_WalkOnly_4_2_8)->Unit(benchmark::kMicrosecond);

}  // namespace
