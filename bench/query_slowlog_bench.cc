// The server-log pipeline per core over a real 6.0.11 JSON log (27,995 lines, 21,369 of them
// slow commands): line -> typed decode -> command normaliser -> query id -> the shared event
// added to the aggregation (query tags off, flushed between passes outside the timing), at
// slow-log mode's digest levels.
//
//   BM_JsonLinesAllNew      every line new (a fresh LastSeen per pass); target >= 1,000,000/s
//   BM_JsonLinesAllNewOneBuffer  the same with the lines end to end in one buffer, as a getLog
//                           reply holds them (the lines above are strings of their own)
//   BM_SimdjsonLocateOnly   simdjson alone locating msg, attr.command and attr.durationMillis
//   BM_JsonVsSimdjson       both in one run, with the pipeline's share of simdjson's speed
//                           (counter ratio_pct; target >= 30)
//   BM_JsonLinesAllOld      every line read before (the usual poll)
//   BM_TextLines40          the text form over the 4.0.10 logs, every line new
#include <benchmark/benchmark.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "alloc_count.h"
#include "query/aggregate/aggregate.h"
#include "query/bsonv/simdjson_include.h"
#include "query/parsebson/digestlevel.h"
#include "query/slowlog/log_events.h"
#include "query/slowlog/logline.h"

namespace tq::slowlog {
namespace {

const std::string kLogs = std::string(TQ_SOURCE_DIR) + "/tests/fixtures/mongo/logs/";

const std::vector<std::string>& JsonLines() {
  static const std::vector<std::string> lines = [] {
    // Moved, not copied: the lines keep the spare capacity the parser reads them in place with.
    auto r = ReadLogLines(kLogs + "json/hatchet/sample-mongod_6.0.11.log.gz");
    return r.ok() ? std::move(*r) : std::vector<std::string>{};
  }();
  return lines;
}

const std::vector<std::string>& TextLines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> all;
    for (const char* f :
         {"mongod_4.0.10.log", "mongod_4.0.10_allowdiskuse.log", "mongod_4.0.10_reapedcursor.log",
          "mongod_4.0.10_storagestats.log", "mongod_4.0.10_slowtransactions.log"}) {
      auto r = ReadLogLines(kLogs + "text/mtools/" + f);
      if (r.ok())
        all.insert(all.end(), std::make_move_iterator(r->begin()),
                   std::make_move_iterator(r->end()));
    }
    return all;
  }();
  return lines;
}

// The aggregation the events go to, as the server-log source's runs between flushes: the real
// clock, query tags off.
class Aggregate {
 public:
  Aggregate() : agg_(Make(&off_, &misfires_), nullptr, nullptr, nullptr) {}
  void Add(const query::QueryEvent& ev) { agg_.Add(ev); }
  void Flush() { benchmark::DoNotOptimize(agg_.Flush(kit::RealClock().Now())); }

 private:
  static aggregate::Settings Make(bool* off, aggregate::Misfires* misfires) {
    aggregate::Settings s;
    s.disable_tagging = off;
    s.misfires = misfires;
    return s;
  }
  bool off_ = true;
  aggregate::Misfires misfires_;
  aggregate::Aggregation agg_;
};

// One pass of the pipeline over `lines`, the parser allowed to read `readable(line)` bytes from
// each line's start; returns the number of events.
template <class Lines, class Readable>
int64_t Pipeline(LineParser& parser, LastSeen& seen, const Lines& lines, Aggregate& agg,
                 Readable readable) {
  int64_t events = 0;
  seen.BeginBatch();
  for (const auto& line : lines) {
    LineResult r = parser.ParseLogLine(line, seen, readable(line));
    if (r.event != nullptr) {
      // The aggregation and the sample stage receive the event as a shared, read-only record.
      std::shared_ptr<const queryevent::QueryEvent> ev = std::move(r.event);
      agg.Add(*ev);
      ++events;
    }
  }
  return events;
}

// As the source gives the lines of a getLog reply: with the bytes after each line readable (a
// line read from a file has its string's spare capacity after it).
int64_t Pipeline(LineParser& parser, LastSeen& seen, const std::vector<std::string>& lines,
                 Aggregate& agg) {
  return Pipeline(parser, seen, lines, agg,
                  [](const std::string& line) { return line.capacity(); });
}

// simdjson alone: locate msg, attr.command and attr.durationMillis in each line.
int64_t LocateOnly(simdjson::ondemand::parser& parser, const std::vector<std::string>& lines,
                   std::vector<char>& buffer) {
  int64_t found = 0;
  for (const std::string& line : lines) {
    if (buffer.size() < line.size() + simdjson::SIMDJSON_PADDING) {
      buffer.resize(line.size() + simdjson::SIMDJSON_PADDING);
    }
    std::memcpy(buffer.data(), line.data(), line.size());
    simdjson::ondemand::document doc;
    if (parser.iterate(buffer.data(), line.size(), buffer.size()).get(doc)) continue;
    std::string_view msg;
    if (doc["msg"].get_string().get(msg)) continue;
    simdjson::ondemand::object attr;
    if (doc["attr"].get_object().get(attr)) continue;
    simdjson::ondemand::object command;
    if (attr["command"].get_object().get(command)) continue;
    uint64_t ms = 0;
    if (attr["durationMillis"].get_uint64().get(ms)) continue;
    benchmark::DoNotOptimize(msg.size() + ms);
    ++found;
  }
  return found;
}

void SetUp() {
  digestlevel::SetLevels(digestlevel::kSortEverything, digestlevel::kStripAggressive);
}

// Passes over `lines`, every line new (a fresh LastSeen per pass), the aggregation flushed
// between passes outside the timing.
template <class Lines, class Readable>
void AllNewPasses(benchmark::State& state, const Lines& lines, Readable readable) {
  SetUp();
  connection::Tracker tracker;
  Counters counters;
  LineParser parser(tracker, counters);
  Aggregate agg;
  bench::CountAllocations allocs(state);
  int64_t events = 0;
  for (auto _ : state) {
    LastSeen seen;
    events = Pipeline(parser, seen, lines, agg, readable);
    state.PauseTiming();
    agg.Flush();
    state.ResumeTiming();
  }
  state.counters["events_per_pass"] = static_cast<double>(events);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}

void BM_JsonLinesAllNew(benchmark::State& state) {
  AllNewPasses(state, JsonLines(), [](const std::string& line) { return line.capacity(); });
}
BENCHMARK(BM_JsonLinesAllNew)->Unit(benchmark::kMillisecond);

// The same lines laid end to end in one buffer, as a getLog reply holds them (each followed by
// the next, the last by the end of the buffer).
void BM_JsonLinesAllNewOneBuffer(benchmark::State& state) {
  const auto& lines = JsonLines();
  std::string buffer;
  for (const std::string& line : lines) (buffer += line) += '\n';
  buffer.append(kLineSlack, ' ');
  std::vector<std::string_view> views;
  for (size_t at = 0; const std::string& line : lines) {
    views.emplace_back(buffer.data() + at, line.size());
    at += line.size() + 1;
  }
  const char* const end = buffer.data() + buffer.size();
  AllNewPasses(state, views,
               [end](std::string_view line) { return static_cast<size_t>(end - line.data()); });
}
BENCHMARK(BM_JsonLinesAllNewOneBuffer)->Unit(benchmark::kMillisecond);

void BM_SimdjsonLocateOnly(benchmark::State& state) {
  const auto& lines = JsonLines();
  simdjson::ondemand::parser parser;
  std::vector<char> buffer;
  for (auto _ : state) benchmark::DoNotOptimize(LocateOnly(parser, lines, buffer));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}
BENCHMARK(BM_SimdjsonLocateOnly)->Unit(benchmark::kMillisecond);

void BM_JsonVsSimdjson(benchmark::State& state) {
  SetUp();
  const auto& lines = JsonLines();
  connection::Tracker tracker;
  Counters counters;
  LineParser parser(tracker, counters);
  simdjson::ondemand::parser raw;
  std::vector<char> buffer;
  Aggregate agg;
  using Clock = std::chrono::steady_clock;
  Clock::duration pipeline{0}, locate{0};
  for (auto _ : state) {
    auto t0 = Clock::now();
    LastSeen seen;
    benchmark::DoNotOptimize(Pipeline(parser, seen, lines, agg));
    auto t1 = Clock::now();
    agg.Flush();
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(LocateOnly(raw, lines, buffer));
    auto t3 = Clock::now();
    pipeline += t1 - t0;
    locate += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(lines.size());
  const double p = n / std::chrono::duration<double>(pipeline).count();
  const double s = n / std::chrono::duration<double>(locate).count();
  state.counters["pipeline_lines_per_s"] = p;
  state.counters["simdjson_lines_per_s"] = s;
  state.counters["ratio_pct"] = 100.0 * p / s;
}
BENCHMARK(BM_JsonVsSimdjson)->Unit(benchmark::kMillisecond);

void BM_JsonLinesAllOld(benchmark::State& state) {
  SetUp();
  const auto& lines = JsonLines();
  connection::Tracker tracker;
  Counters counters;
  LineParser parser(tracker, counters);
  LastSeen seen;
  Aggregate agg;
  Pipeline(parser, seen, lines, agg);  // reads every line once: all are old from now on
  bench::CountAllocations allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(Pipeline(parser, seen, lines, agg));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}
BENCHMARK(BM_JsonLinesAllOld)->Unit(benchmark::kMillisecond);

void BM_TextLines40(benchmark::State& state) {
  SetUp();
  const auto& lines = TextLines();
  connection::Tracker tracker;
  Counters counters;
  LineParser parser(tracker, counters);
  Aggregate agg;
  int64_t events = 0;
  for (auto _ : state) {
    LastSeen seen;
    events = Pipeline(parser, seen, lines, agg);
  }
  state.counters["events_per_pass"] = static_cast<double>(events);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}
BENCHMARK(BM_TextLines40)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tq::slowlog
