// The query-tag processor: tags per second through its per-record path (key text, CRC-64 and
// seen-tag sketch), with flushes, and through ProcessTags over a channel as the aggregation
// feeds it; and the memory of the seen-tag sketch at the max-tag-slots the agent may use
// (1,000,000 by default).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "foundation/polytick/ticker.h"
#include "kit/clock.h"
#include "kit/task.h"
#include "query/querytags/querytags.h"

namespace {

using tq::querytags::Processor;
using tq::querytags::QueryTag;
using tq::querytags::Settings;

class NullReporter : public tq::querytags::ResultReporter {
 public:
  void Report(const std::vector<tq::api::Query>& payload) override {
    benchmark::DoNotOptimize(payload.size());
  }
};

// Tags as the aggregation makes them: per query family its database, user and origin.
std::vector<QueryTag> Tags(size_t families) {
  std::vector<QueryTag> tags;
  tags.reserve(families * 3);
  for (size_t i = 0; i < families; ++i) {
    const uint64_t id = 0x9e3779b97f4a7c15ULL * (i + 1);
    tags.push_back({id, "db", "shop" + std::to_string(i % 50)});
    tags.push_back({id, "user", "app_user"});
    tags.push_back({id, "origin", "10_0_" + std::to_string(i % 200) + "_5"});
  }
  return tags;
}

Settings BenchSettings(tq::kit::Clock* clock, int64_t slots) {
  Settings s;
  s.clock = clock;
  s.max_tag_slots = slots;
  s.random = [] { return 0.5; };
  return s;
}

// Hands one record to the processor and flushes (payload built and reported, no upload) once
// the pending list is full, so that no record is discarded unlooked-at.
void Offer(Processor& p, tq::kit::FakeClock& clock, const QueryTag& tag) {
  p.OnTag(tag);
  if (p.pending() == p.capacity()) {
    clock.Advance(std::chrono::seconds(61));
    p.OnTick(clock.Now());
  }
}

// Steady state: families the processor has seen already; every record is looked up in the
// sketch and, unless the sketch is too small to be sure, dropped as definitely seen.
void BM_RepeatedTags(benchmark::State& state) {
  const std::vector<QueryTag> tags = Tags(10000);
  tq::kit::FakeClock clock;
  NullReporter reporter;
  Processor p(nullptr, reporter, "tq-mongo-metrics", nullptr,
              BenchSettings(&clock, state.range(0)));
  for (const QueryTag& t : tags) Offer(p, clock, t);
  clock.Advance(std::chrono::seconds(61));
  p.OnTick(clock.Now());
  size_t i = 0;
  tq::bench::CountAllocations allocs(state);
  for (auto _ : state) {
    Offer(p, clock, tags[i]);
    if (++i == tags.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RepeatedTags)->Name("RepeatedTags")->Arg(7500)->Arg(1000000);

// New families only, flushed (payload built and reported, no upload) whenever the pending
// list is full; the capacity has grown to its ceiling of 3000.
void BM_NewTagsWithFlushes(benchmark::State& state) {
  tq::kit::FakeClock clock;
  NullReporter reporter;
  Processor p(nullptr, reporter, "tq-mongo-metrics", nullptr,
              BenchSettings(&clock, state.range(0)));
  for (int i = 0; i < 60; ++i) {
    p.OnTag({static_cast<uint64_t>(i), "db", "warmup"});
    clock.Advance(std::chrono::seconds(61));
    p.OnTick(clock.Now());
  }
  uint64_t id = 1000;
  tq::bench::CountAllocations allocs(state);
  for (auto _ : state) Offer(p, clock, {++id, "db", "shop"});
  state.SetItemsProcessed(state.iterations());
  state.counters["capacity"] = p.capacity();
}
BENCHMARK(BM_NewTagsWithFlushes)->Name("NewTagsWithFlushes")->Arg(1000000);

// The channel hand-off: records offered to the 4096-slot tag channel and served by ProcessTags
// on its own task, as the aggregation feeds it. No flush falls due on the real clock while it
// runs, so after the first 300 records every one is discarded (a burst between two flushes):
// this measures what the channel and the discard path cost the aggregation.
void BM_ProcessTagsChannel(benchmark::State& state) {
  const std::vector<QueryTag> tags = Tags(10000);
  tq::querytags::TagChan chan(tq::querytags::kTagChannelSize);
  tq::polytick::TickChan ticks(1);
  NullReporter reporter;
  Settings s = BenchSettings(nullptr, 1000000);
  tq::kit::Task task = tq::kit::Go("ProcessTags", [&] {
    tq::querytags::ProcessTags(chan, ticks, nullptr, reporter, "tq-mongo-metrics", nullptr, s);
  });
  size_t i = 0;
  for (auto _ : state) {
    chan.Send(tags[i]);
    if (++i == tags.size()) i = 0;
  }
  chan.Close();
  task.Join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessTagsChannel)->Name("ProcessTagsChannel")->UseRealTime();

// The processor's fixed memory: the seen-tag sketch, seven rows of 32-bit cells.
void BM_SketchMemory(benchmark::State& state) {
  const uint64_t slots = static_cast<uint64_t>(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    tq::setbyte::Sketch s(slots);
    bytes = 0;
    for (int r = 0; r < 7; ++r) bytes += size_t{s.set().RowLength(r)} * sizeof(uint32_t);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["sketch_bytes"] = static_cast<double>(bytes);
  state.counters["sketch_MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_SketchMemory)
    ->Name("SketchMemory")
    ->Arg(7500)
    ->Arg(100000)
    ->Arg(1000000)
    ->Arg(1048588)
    ->Unit(benchmark::kMillisecond);

}  // namespace
