// Query aggregation on the query path: events per second into families already known (with
// query tags off no event allocates; with tags on each event makes its "db", "user" and
// "origin" tags), the memory a family costs while it holds one event, the flush of 1k to 200k
// families into one sample, the flush of one active family among many idle ones, and the
// server-log source's step in front of it (a getLog reply of 1,024 real lines read, parsed,
// handed over and aggregated).
#include <benchmark/benchmark.h>
#include <gperftools/malloc_extension_c.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "query/aggregate/aggregate.h"
#include "query/slowlog/log_events.h"
#include "query/slowlog/source/source.h"

namespace {

using tq::aggregate::Aggregation;
using tq::aggregate::QueryTagChan;
using tq::aggregate::Settings;

// A query event as a source hands it over: every dimension set, no comment tags.
struct Event : tq::query::QueryEvent {
  uint64_t id = 0;
  std::string database = "orders_2024";
  std::string user = "app_backend_service";
  std::string origin = "10.20.30.40:51234";
  std::string verb = "find";
  std::vector<tq::digest::Tag> tags;
  tq::kit::Duration duration = std::chrono::microseconds(750);

  std::string_view Action() const override { return "query"; }
  uint64_t AffectedRows() const override { return 0; }
  bool BadIndexFlag() const override { return false; }
  std::string_view Database() const override { return database; }
  bool DigestIsTruncated() const override { return false; }
  tq::kit::Duration Duration() const override { return duration; }
  std::string_view Error() const override { return {}; }
  uint64_t ExaminedRows() const override { return 40; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return false; }
  tq::kit::Duration LockTime() const override { return std::chrono::microseconds(3); }
  bool NoIndexFlag() const override { return false; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  uint64_t SentRows() const override { return 12; }
  bool SlowQueryFlag() const override { return false; }
  const std::vector<tq::digest::Tag>& Tags() const override { return tags; }
  std::string_view User() const override { return user; }
  std::string_view Verb() const override { return verb; }
  uint32_t Warnings() const override { return 0; }
  std::string_view ApplicationName() const override { return {}; }
  std::string_view ConnectionId() const override { return {}; }
  std::string_view Digest() const override { return {}; }
  std::string_view Text() const override { return {}; }
  std::string_view TextEmptyReason() const override { return {}; }
  bool TextIsEmpty() const override { return true; }
  tq::kit::WallTime Timestamp() const override { return {}; }
};

// Settings with their own disable-tagging flag, misfire record and a fake clock, so the
// benchmark decides how often counted events pass the quantile gate.
struct Env {
  explicit Env(bool tagging_off) : off(tagging_off) {
    settings.disable_tagging = &off;
    settings.misfires = &misfires;
    settings.clock = &clock;
    settings.host_id = 1;
  }
  bool off;
  tq::aggregate::Misfires misfires;
  tq::kit::FakeClock clock;
  Settings settings;
};

// Events into 1,000 known query families; arg 0: query tags off, 1: on (tags offered to a
// channel that is drained now and then, as the tag sender would). The fake clock moves 1 ms
// every 1,024 events (about a million events a second, so one in 1,024 passes the quantile
// gate) and the families are flushed once a second, as in service. Flushes and draining run
// outside the timing and outside "allocs/op": the count is what Add allocates.
void BM_AddEvent(benchmark::State& state) {
  const bool tags_on = state.range(0) == 1;
  Env env(!tags_on);
  QueryTagChan tags(tq::aggregate::kQueryTagChanCapacity);
  Aggregation agg(env.settings, nullptr, tags_on ? &tags : nullptr, nullptr);
  Event ev;
  tq::aggregate::QueryTag t;
  const auto drain = [&] {
    while (tags.TryRecv(&t) == tq::kit::RecvStatus::kValue) {
    }
  };
  constexpr uint64_t kFamilies = 1000;
  // Warm-up as after a while in service: families made and every event through the quantile
  // gate, so each buffer and summary has grown to the size a busy second gives it (a flush
  // keeps that storage).
  for (uint64_t i = 1; i <= 100 * kFamilies; ++i) {
    env.clock.Advance(tq::aggregate::kQuantileGate);
    ev.id = i % kFamilies;
    agg.Add(ev);
    if (i % 1024 == 0) drain();
  }
  agg.Flush(env.clock.Now());
  drain();

  uint64_t i = 0;
  uint64_t ms = 0;
  uint64_t outside = 0;  // allocations of the flushes and the draining
  const uint64_t start = tq::bench::Allocations();
  for (auto _ : state) {
    ev.id = i++ % kFamilies;
    agg.Add(ev);
    if ((i & 1023) == 0) {
      env.clock.Advance(std::chrono::milliseconds(1));
      const bool flush = ++ms % 1000 == 0;
      if (flush || tags_on) {
        const uint64_t before = tq::bench::Allocations();
        state.PauseTiming();
        if (flush) agg.Flush(env.clock.Now());
        drain();
        state.ResumeTiming();
        outside += tq::bench::Allocations() - before;
      }
    }
  }
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(tq::bench::Allocations() - start - outside),
                         benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddEvent)->ArgName("tags")->Arg(0)->Arg(1);

// Bytes the allocator has handed out and not got back (the program runs on gperftools' malloc).
size_t InUse() {
  size_t n = 0;
  MallocExtension_GetNumericProperty("generic.current_allocated_bytes", &n);
  return n;
}

// One event of the bench's kind into each of the query families 1..n.
void FillFamilies(Aggregation& agg, uint64_t n) {
  Event ev;
  for (uint64_t id = 1; id <= n; ++id) {
    ev.id = id;
    agg.Add(ev);
  }
}

// Heap bytes per query family: 100,000 distinct query ids of one event each (one database,
// user, caller and verb family shared by all), measured by the allocator's in-use total.
void BM_BytesPerFamily(benchmark::State& state) {
  constexpr uint64_t kIds = 100000;
  for (auto _ : state) {
    Env env(true);
    const size_t before = InUse();
    auto agg = std::make_unique<Aggregation>(env.settings, nullptr, nullptr, nullptr);
    FillFamilies(*agg, kIds);
    const size_t after = InUse();
    state.counters["bytes/family"] = static_cast<double>(after - before) / kIds;
    state.counters["families"] = static_cast<double>(agg->NumFamilies());
  }
}
BENCHMARK(BM_BytesPerFamily)->Iterations(1)->Unit(benchmark::kMillisecond);

// One flush of `range(0)` query families holding one event each (refilled outside the timing).
// Iterations run on a warm allocator, as in service after the first flush: one fill and flush
// goes first, untimed (BM_FlushBurst times a first flush). "peer_ms": the same points put into
// a sample of their own with telemetry::Sample::Add in the same run, the points of a family one
// after the other as the flush writes them: what the sample itself costs.
void BM_Flush(benchmark::State& state) {
  const auto families = static_cast<uint64_t>(state.range(0));
  Env env(true);
  Aggregation agg(env.settings, nullptr, nullptr, nullptr);
  tq::kit::WallTime t = env.clock.Now();
  const auto fill = [&] {
    FillFamilies(agg, families);
    t += std::chrono::seconds(1);
  };

  fill();
  const size_t before = InUse();
  std::optional<tq::telemetry::Sample> first = agg.Flush(t);
  const size_t sample_bytes = InUse() - before;
  std::vector<tq::telemetry::Specimen> points;
  points.assign(first->Points.begin(), first->Points.end());
  first.reset();
  std::sort(points.begin(), points.end(),
            [](const auto& a, const auto& b) { return a.Name < b.Name; });

  for (auto _ : state) {
    state.PauseTiming();
    fill();
    state.ResumeTiming();
    std::optional<tq::telemetry::Sample> s = agg.Flush(t);
    benchmark::DoNotOptimize(s);
    state.PauseTiming();
    s.reset();  // freeing the sample is the sender's cost, not the flush's
    state.ResumeTiming();
  }

  double peer_ms = 0;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    tq::telemetry::Sample peer;
    peer.Points.reserve(6 * (families + 2));
    for (const tq::telemetry::Specimen& p : points) peer.Add(p.Name, p.Value, p.Type);
    benchmark::DoNotOptimize(peer);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    peer_ms = i == 0 ? ms : std::min(peer_ms, ms);
  }
  state.counters["families"] = static_cast<double>(families);
  state.counters["points"] = static_cast<double>(points.size());
  state.counters["sample_bytes"] = static_cast<double>(sample_bytes);
  state.counters["peer_ms"] = peer_ms;
}
BENCHMARK(BM_Flush)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(200000)->MinTime(2)->Unit(
    benchmark::kMillisecond);

// The first flush of 200,000 query families of one event each, in a process whose heap has not
// held such a sample before when run alone (--benchmark_filter=BM_FlushBurst): the cost of the
// burst itself, most of it the allocator handing out fresh memory for the sample's points.
void BM_FlushBurst(benchmark::State& state) {
  Env env(true);
  Aggregation agg(env.settings, nullptr, nullptr, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    FillFamilies(agg, 200000);
    state.ResumeTiming();
    std::optional<tq::telemetry::Sample> s = agg.Flush(env.clock.Now() + std::chrono::seconds(1));
    benchmark::DoNotOptimize(s);
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FlushBurst)->Iterations(1)->Unit(benchmark::kMillisecond);

// The flushes that follow a burst: `range(0)` query families made by one event each and flushed
// once (the burst), then per iteration one event into one of them and a flush. A flush costs
// what it writes: the time and "allocs/op" stay the same whatever the number of idle families
// held, and "sample_bytes" (the heap the flushed sample holds) stays small.
void BM_FlushOneActive(benchmark::State& state) {
  const auto families = static_cast<uint64_t>(state.range(0));
  Env env(true);
  Aggregation agg(env.settings, nullptr, nullptr, nullptr);
  FillFamilies(agg, families);
  tq::kit::WallTime t = env.clock.Now() + std::chrono::seconds(1);
  agg.Flush(t);
  Event ev;
  ev.id = 1;
  size_t sample_bytes = 0;
  const uint64_t start = tq::bench::Allocations();
  for (auto _ : state) {
    agg.Add(ev);
    t += std::chrono::seconds(1);
    const size_t before = InUse();
    std::optional<tq::telemetry::Sample> s = agg.Flush(t);
    benchmark::DoNotOptimize(s);
    state.PauseTiming();
    sample_bytes = InUse() - before;
    s.reset();
    state.ResumeTiming();
  }
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(tq::bench::Allocations() - start), benchmark::Counter::kAvgIterations);
  state.counters["sample_bytes"] = static_cast<double>(sample_bytes);
  state.counters["families"] = static_cast<double>(agg.NumFamilies());
}
BENCHMARK(BM_FlushOneActive)->Arg(2000)->Arg(200000)->Unit(benchmark::kMicrosecond);

// A getLog reply at hand, without a server.
class ReplyRunner final : public tq::cmd::CommandRunner {
 public:
  explicit ReplyRunner(tq::cmd::Document reply) : reply_(std::move(reply)) {}
  tq::kit::Result<tq::cmd::Document> RunCommandReply(std::string_view, const tq::cmd::Document&,
                                                     const tq::cmd::Document*) const override {
    return reply_;
  }
  tq::kit::Result<tq::cmd::Document> RunCommandDefaultDBReply(
      const tq::cmd::Document&, const tq::cmd::Document*) const override {
    return reply_;
  }

 private:
  tq::cmd::Document reply_;
};

// One getLog batch of the server-log source per iteration: 1,024 lines of a 6.0.11 server's
// JSON log (the size of the server's ring), each read by the line parsers, its event handed to
// the aggregation channel with the database in normal form and offered to the sample channel,
// then taken off the channel and aggregated. Arg 1: every line new (nothing read before);
// arg 0: every line already read (the usual poll of a quiet server).
void BM_SourceBatch(benchmark::State& state) {
  const bool all_new = state.range(0) == 1;
  auto lines = tq::slowlog::ReadLogLines(std::string(TQ_SOURCE_DIR) +
                                         "/tests/fixtures/mongo/logs/json/hatchet/"
                                         "sample-mongod_6.0.11.log.gz");
  if (!lines.ok() || lines->size() < 2048) {
    state.SkipWithError("the 6.0.11 log is missing");
    return;
  }
  std::vector<std::string> ring(lines->begin() + 1024, lines->begin() + 2048);
  auto reply = tq::cmd::Document::FromJson(nlohmann::json{{"log", ring}, {"ok", 1.0}}.dump());
  if (!reply.ok()) {
    state.SkipWithError("reply");
    return;
  }
  ReplyRunner runner(std::move(*reply));

  Env env(true);
  Aggregation agg(env.settings, nullptr, nullptr, nullptr);
  tq::connection::Tracker tracker;
  tq::slowlog::SourceCounters counters;
  tq::slowlog::LineParser parser(tracker, counters.parsers);
  const tq::slowlog::LineReader read = [&](std::string_view line, size_t readable,
                                           tq::slowlog::LastSeen& seen) {
    return parser.ParseLogLine(line, seen, readable);
  };
  tq::slowlog::Source src;
  src.connector = &runner;
  src.clock = &env.clock;
  src.counters = &counters;
  src.tracker = &tracker;
  tq::kit::Signal no_pause;
  no_pause.Close();
  tq::aggregate::EventChan to_aggregation(tq::aggregate::kEventChanCapacity);
  tq::aggregate::EventChan to_samples(tq::aggregate::kEventChanCapacity);

  tq::slowlog::LastSeen seen;
  src.last_seen = &seen;
  if (!all_new) {  // the ring read once already
    (void)tq::slowlog::fetchLogLines(to_aggregation, to_samples, src, read, &no_pause);
    tq::query::QueryEventPtr ev;
    while (to_aggregation.TryRecv(&ev) == tq::kit::RecvStatus::kValue) agg.Add(*ev);
    while (to_samples.TryRecv(&ev) == tq::kit::RecvStatus::kValue) {
    }
  }
  uint64_t events = 0;
  for (auto _ : state) {
    if (all_new) seen = tq::slowlog::LastSeen();
    auto r = tq::slowlog::fetchLogLines(to_aggregation, to_samples, src, read, &no_pause);
    if (!r.ok()) {
      state.SkipWithError("fetch");
      return;
    }
    tq::query::QueryEventPtr ev;
    while (to_aggregation.TryRecv(&ev) == tq::kit::RecvStatus::kValue) agg.Add(*ev);
    while (to_samples.TryRecv(&ev) == tq::kit::RecvStatus::kValue) {
    }
    events += r->events;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ring.size()));
  state.counters["events/batch"] =
      static_cast<double>(events) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SourceBatch)->ArgName("new")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
