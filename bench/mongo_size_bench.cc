// Size polling on a server of 10,000 collections (100 databases of 100): the time of one tick
// of each stage in steady state, and the memory each stage keeps.
//
// The server is in memory (ServerOps replaced), so the figures are the agent's own cost per
// tick, without the server's. Collection names carry no digits, so no two of them merge into
// one metric name: every collection competes for the top lists (the costly case).
//
// Counters: "allocs/op" (heap allocations per tick), "state_bytes" (heap held by the stage's
// state after the run, measured by the allocator), "collections".
#include <benchmark/benchmark.h>
#include <malloc.h>
#if defined(TQ_HAVE_GPERFTOOLS)
#include <gperftools/malloc_extension.h>
#endif

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "foundation/common/dbstatus.h"
#include "foundation/stats/ewma.h"
#include "kit/clock.h"
#include "mongo/size/dblist.h"
#include "mongo/size/stages.h"
#include "runtime/action/action.h"

namespace {

using tq::size::CollectionStatsResponse;
using tq::size::DatabaseSet;
using tq::size::Namespace;
using tq::size::NamespaceSet;
using tq::size::ServerOps;
using tq::size::Step;

constexpr int kDatabases = 100;
constexpr int kPerDatabase = 100;

// A digit-free name for i: "coll_" and i in base 26 with letters.
std::string Name(const char* prefix, int i) {
  std::string s(prefix);
  do {
    s.push_back(static_cast<char>('a' + i % 26));
    i /= 26;
  } while (i > 0);
  return s;
}

std::vector<std::string> DatabaseNames() {
  std::vector<std::string> out = {"admin", "config", "local"};
  for (int d = 0; d < kDatabases; ++d) out.push_back(Name("tenant_", d));
  return out;
}

std::vector<std::string> CollectionNames() {
  std::vector<std::string> out;
  for (int c = 0; c < kPerDatabase; ++c) out.push_back(Name("collection_", c));
  out.push_back("system.profile");
  return out;
}

ServerOps Server() {
  ServerOps ops;
  ops.ListDatabaseNames = []() -> tq::kit::Result<std::vector<std::string>> {
    return DatabaseNames();
  };
  ops.ListCollectionNames = [](const std::string&) -> tq::kit::Result<std::vector<std::string>> {
    return CollectionNames();
  };
  ops.CollStats = [](const std::string& db,
                     const std::string& coll) -> tq::kit::Result<CollectionStatsResponse> {
    const double n = static_cast<double>(db.size() * 131 + coll.size() * 17 + coll.back());
    return CollectionStatsResponse{1, n, n * 100, 100, n * 120, 2, n * 30};
  };
  return ops;
}

NamespaceSet AllCollections() {
  NamespaceSet set;
  for (int d = 0; d < kDatabases; ++d) {
    for (int c = 0; c < kPerDatabase; ++c) {
      set.insert(Namespace{Name("tenant_", d), Name("collection_", c)});
    }
  }
  return set;
}

// Bytes the program holds on the heap now.
size_t HeapInUse() {
#if defined(TQ_HAVE_GPERFTOOLS)
  size_t bytes = 0;
  if (MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &bytes)) {
    return bytes;
  }
#endif
  return mallinfo2().uordblks;
}

void SetUp() {
  tq::action::Setup(nullptr, 0);
  tq::dbstatus::SetClock(nullptr);
  tq::dbstatus::SetCheckPoint();
}

// Stage 1: one database listing (100 databases) and its publication.
void BM_DatabaseListTick(benchmark::State& state) {
  SetUp();
  ServerOps ops = Server();
  tq::size::DatabaseListCell cell;
  tq::action::ewmaContext ctx(tq::size::AbortTimerOptions(std::chrono::seconds(2), "DatabaseNames"),
                              tq::ewma::NewMovingAverage());
  DatabaseSet out;
  {
    tq::bench::CountAllocations allocs(state);
    for (auto _ : state) {
      benchmark::DoNotOptimize(tq::size::databaseListTick(ctx, ops, cell, &out));
    }
  }
  // What stays published: one set of the listed names.
  const size_t before = HeapInUse();
  {
    tq::size::DatabaseListCell held;
    held.Publish(out);
    state.counters["state_bytes"] = static_cast<double>(HeapInUse() - before);
  }
  state.counters["databases"] = static_cast<double>(out.size());
}
BENCHMARK(BM_DatabaseListTick)->Unit(benchmark::kMicrosecond);

// Stage 2: one tick with 100 known databases: the collection set of 10,000 handed over, then
// the collection listings of `get-tables-per-int` (20) databases.
void BM_TableListTick(benchmark::State& state) {
  SetUp();
  const size_t before = HeapInUse();
  auto stage = std::make_unique<tq::size::tableListStage>(Server(), 20, std::chrono::seconds(2));
  DatabaseSet dbs;
  for (int d = 0; d < kDatabases; ++d) dbs.insert(Name("tenant_", d));
  stage->OnDatabaseSet(dbs);
  auto tick = [&] {
    NamespaceSet handed = stage->OnTick();
    while (!stage->QueueEmpty()) stage->OnTrigger();
    return handed;
  };
  for (int i = 0; i < kDatabases / 20; ++i) tick();  // every database listed once
  const size_t state_bytes = HeapInUse() - before;
  size_t collections = 0;
  {
    tq::bench::CountAllocations allocs(state);
    for (auto _ : state) collections = tick().size();
  }
  // The collection set handed to stage 3 on each tick (freed once stage 3 has taken it in).
  const size_t held = HeapInUse();
  {
    NamespaceSet handed = stage->OnTick();
    state.counters["handover_bytes"] = static_cast<double>(HeapInUse() - held);
  }
  state.counters["state_bytes"] = static_cast<double>(state_bytes);
  state.counters["collections"] = static_cast<double>(collections);
}
BENCHMARK(BM_TableListTick)->Unit(benchmark::kMicrosecond);

// Stage 3, the hand-over: a collection set of 10,000 arriving at a stage that knows them all.
void BM_TableDataHandover(benchmark::State& state) {
  SetUp();
  const NamespaceSet all = AllCollections();
  tq::size::tableDataStage stage(Server(), {});
  stage.OnCollectionSet(all);
  tq::bench::CountAllocations allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(stage.OnCollectionSet(all));
  state.counters["collections"] = static_cast<double>(stage.tables().size());
}
BENCHMARK(BM_TableDataHandover)->Unit(benchmark::kMicrosecond);

// Stage 3, one tick with 10,000 measured collections: the queue of `get-table-data-per-int`
// (1), the top 50 by six measures, the database totals and their top 50, one collStats.
void BM_TableDataTick(benchmark::State& state) {
  SetUp();
  const size_t before = HeapInUse();
  auto stage =
      std::make_unique<tq::size::tableDataStage>(Server(), tq::size::tableDataStage::Options{});
  stage->OnCollectionSet(AllCollections());
  // Warm-up: measure every collection once, one per tick, with the liveness window closed so
  // no tick makes a sample.
  tq::kit::FakeClock live;
  tq::dbstatus::SetClock(&live);
  int64_t t = 1700000000;
  for (int i = 0; i < kDatabases * kPerDatabase; ++i) {
    live.Advance(std::chrono::seconds(20));
    stage->OnTick(tq::kit::WallTime(std::chrono::seconds(t++)));
    stage->OnTrigger();
  }
  tq::dbstatus::SetClock(nullptr);
  const size_t state_bytes = HeapInUse() - before;
  size_t points = 0;
  {
    tq::bench::CountAllocations allocs(state);
    for (auto _ : state) {
      std::optional<tq::telemetry::Sample> sample =
          stage->OnTick(tq::kit::WallTime(std::chrono::seconds(t++)));
      stage->OnTrigger();  // records the database's answer: the window stays open
      points = sample ? sample->GetNumMetrics() : 0;
    }
  }
  state.counters["state_bytes"] = static_cast<double>(state_bytes);
  state.counters["points"] = static_cast<double>(points);
  state.counters["collections"] = static_cast<double>(stage->tables().size());
}
BENCHMARK(BM_TableDataTick)->Unit(benchmark::kMicrosecond);

}  // namespace
