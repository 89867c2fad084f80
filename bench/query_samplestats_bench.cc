// The sample selection path: checks of the stage's filter chain (all seven filters), events
// through the stage's per-event work (digest queue call for a known digest, chain, sample for
// the few selected), and events through SampleStats on its own task fed by a channel. Each
// reports allocations per check or event ("allocs/op").
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "kit/task.h"
#include "query/digestqueue/digestqueue.h"
#include "query/queryevent/queryevent.h"
#include "query/samplestats/samplestats.h"

namespace {

using tq::kit::WallTime;
using tq::samplestats::Settings;

constexpr int kFamilies = 1000;
constexpr int kEvents = 4096;
const WallTime kStart{std::chrono::seconds(1609502400)};

// Events of kFamilies query families, mostly fast, every 64th longer than the 1 s threshold.
std::vector<std::shared_ptr<const tq::query::QueryEvent>> MakeEvents() {
  std::vector<std::shared_ptr<const tq::query::QueryEvent>> out;
  for (int i = 0; i < kEvents; ++i) {
    auto e = std::make_shared<tq::queryevent::QueryEvent>();
    const int family = (i * 7919) % kFamilies;
    e->Qid = 0x9e3779b97f4a7c15ull * static_cast<uint64_t>(family + 1);
    e->Qdatabase = "shop";
    e->Quser = "app";
    e->Qorigin = "10.0.0.7";
    e->QconnID = "4711";
    e->Qverb = "find";
    e->Qdigest = "orders.find(filter:{customer:?, status:?}, sort:{created:?}, limit:?) #" +
                 std::to_string(family);
    e->Qtext = R"({"find":"orders","filter":{"customer":12345,"status":"A"},"sort":{"created":-1},)"
               R"("limit":20,"$db":"shop"})";
    e->Qduration = i % 64 == 0 ? std::chrono::milliseconds(1500) : std::chrono::milliseconds(3);
    e->Qtimestamp = kStart;
    out.push_back(std::move(e));
  }
  return out;
}

class NoApi : public tq::digestqueue::ApiClient {
 public:
  tq::api::Outcome BulkCreate(const std::vector<tq::api::Query>&) override { return {}; }
};

// A digest queue that already knows every family (the common case on the query path).
struct KnownDigests {
  KnownDigests(const std::vector<std::shared_ptr<const tq::query::QueryEvent>>& events) {
    queue = tq::digestqueue::DigestQueue::NewDigestQueue(2000, 20000, 0, std::make_shared<NoApi>(),
                                                         ticks, nullptr);
    for (const auto& e : events) {
      tq::api::Query q;
      q.Id = e->QueryID();
      q.Digest = std::string(e->Digest());
      queue->QueueQueryDigest(std::move(q));
    }
  }
  ~KnownDigests() {
    ticks.Close();
    queue->Close();
    queue->WaitDone(std::chrono::seconds(10));
  }
  tq::polytick::TickChan ticks{1};
  std::shared_ptr<tq::digestqueue::DigestQueue> queue;
};

Settings BenchSettings() {
  Settings s;
  s.seed = 1;
  return s;
}

// One check of the stage's chain per iteration; the clock moves a second every 64 checks.
void BM_FilterChainCheck(benchmark::State& state) {
  const auto events = MakeEvents();
  tq::filter::FilterChain chain = tq::samplestats::NewSampleFilterChain(BenchSettings());
  WallTime now = kStart;
  size_t i = 0;
  tq::bench::CountAllocations allocs(state);
  for (auto _ : state) {
    if (i % 64 == 0) now += std::chrono::seconds(1);
    benchmark::DoNotOptimize(chain.Check(now, *events[i++ % kEvents]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilterChainCheck);

// One event through the stage's per-event work per iteration.
void BM_StageHandle(benchmark::State& state) {
  const auto events = MakeEvents();
  KnownDigests digests(events);
  tq::kit::FakeClock clock(kStart);
  tq::samplestats::SampleChan samples(1 << 16);
  tq::samplestats::Stage stage(digests.queue.get(), &samples, nullptr, true, BenchSettings(),
                               clock);
  size_t i = 0;
  tq::bench::CountAllocations allocs(state);
  for (auto _ : state) {
    if (i % 64 == 0) clock.Advance(std::chrono::seconds(1));
    stage.Handle(*events[i++ % kEvents]);
    if (samples.Len() > 60000) {
      state.PauseTiming();
      for (tq::api::QuerySample s; samples.TryRecv(&s) == tq::kit::RecvStatus::kValue;) {
      }
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StageHandle);

// Events sent to SampleStats running on its own task; the channel holds `range(0)` events.
void BM_SampleStatsThroughChannel(benchmark::State& state) {
  const auto events = MakeEvents();
  KnownDigests digests(events);
  tq::samplestats::EventChan in(static_cast<size_t>(state.range(0)));
  tq::samplestats::SampleChan samples(1 << 20);
  tq::kit::Task stage = tq::kit::Go("SampleStats", [&] {
    tq::samplestats::SampleStats(in, digests.queue.get(), &samples, nullptr, true, BenchSettings());
  });
  size_t i = 0;
  {
    tq::bench::CountAllocations allocs(state);
    for (auto _ : state) in.Send(events[i++ % kEvents]);
    in.Close();
    stage.Join();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SampleStatsThroughChannel)->Arg(100)->Arg(1000)->UseRealTime();

}  // namespace
