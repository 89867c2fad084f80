// serverStatus reply -> status sample, as the status poller does it once a second: decoding the
// reply into a ServerStatus and writing every point of the sample. On the recorded 4.2.8
// replica-set member (about 530 points with WiredTiger and seven lock types) and the 2.6.7
// MMAPv1 reply (about 220 points). Reported per reply, with allocations.
#include <benchmark/benchmark.h>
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

void Run(benchmark::State& state, const Document& reply, bool decode, bool flatten) {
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
    if (decode) {
      ServerStatus s;
      benchmark::DoNotOptimize(tq::status::DecodeBson(reply.view(), &s));
      if (flatten) {
        auto sample = tq::status::StatusSample(s, 42, tq::ts::Ts(1700000000));
        points = sample.Points.size();
        benchmark::DoNotOptimize(sample);
      }
    } else {
      auto sample = tq::status::StatusSample(decoded, 42, tq::ts::Ts(1700000000));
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

void BM_ReplyToSample_4_2_8(benchmark::State& state) { Run(state, Reply428(), true, true); }
void BM_ReplyToSample_2_6_7(benchmark::State& state) { Run(state, Reply267(), true, true); }
void BM_DecodeOnly_4_2_8(benchmark::State& state) { Run(state, Reply428(), true, false); }
void BM_SampleOnly_4_2_8(benchmark::State& state) { Run(state, Reply428(), false, true); }

BENCHMARK(BM_ReplyToSample_4_2_8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReplyToSample_2_6_7)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeOnly_4_2_8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleOnly_4_2_8)->Unit(benchmark::kMicrosecond);

}  // namespace
