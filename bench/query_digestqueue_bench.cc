// The digest queue on the query path: QueueQueryDigest of ids already known (the common case:
// one LRU refresh under the lock) from 1 and 8 producers, and of new ids, which are queued until
// the queue is full and then refused (the sender never ticks here).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "alloc_count.h"
#include "query/digestqueue/digestqueue.h"

namespace {

using tq::digestqueue::DigestQueue;

class NoApi : public tq::digestqueue::ApiClient {
 public:
  tq::api::Outcome BulkCreate(const std::vector<tq::api::Query>&) override { return {}; }
};

constexpr int kQueueSize = 2000;
constexpr int kSlots = 20000;

struct Fixture {
  Fixture() {
    queue = DigestQueue::NewDigestQueue(kQueueSize, kSlots, 1, std::make_shared<NoApi>(), ticks,
                                        nullptr);
  }
  ~Fixture() {
    ticks.Close();
    queue->Close();
    queue->WaitDone(std::chrono::seconds(10));
  }
  tq::polytick::TickChan ticks{1};
  std::shared_ptr<DigestQueue> queue;
};

tq::api::Query Query(uint64_t id) {
  tq::api::Query q;
  q.Id = id;
  q.Digest = "find orders where status = ? and total > ?";
  return q;
}

Fixture* shared_fixture = nullptr;

void BM_QueueKnownIds(benchmark::State& state) {
  if (state.thread_index() == 0) {
    shared_fixture = new Fixture();
    // Known ids: the queue takes its first 2000, the rest are refused and stay unknown, so
    // offer only the known ones.
    for (uint64_t id = 1; id <= kQueueSize; ++id)
      shared_fixture->queue->QueueQueryDigest(Query(id));
  }
  tq::api::Query q = Query(1);
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 97;
  tq::bench::CountAllocations allocs(state);
  for (auto _ : state) {
    q.Id = 1 + (i++ % kQueueSize);
    benchmark::DoNotOptimize(shared_fixture->queue->QueueQueryDigest(q));
  }
  if (state.thread_index() == 0) {
    delete shared_fixture;
    shared_fixture = nullptr;
  }
}
BENCHMARK(BM_QueueKnownIds)->Threads(1)->Threads(8)->UseRealTime();

void BM_QueueNewIdsUntilFull(benchmark::State& state) {
  Fixture f;
  uint64_t next = 1;
  tq::bench::CountAllocations allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(f.queue->QueueQueryDigest(Query(next++)));
}
BENCHMARK(BM_QueueNewIdsUntilFull);

}  // namespace
