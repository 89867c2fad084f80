// The process-wide digest queue: every query id's digest text reaches the service once.
//
// Query sources hand (query id, digest) records to `QueueQueryDigest`, which never waits: it
// remembers the ids it has passed on in an LRU set and offers new ones to a bounded queue. A
// sender task wakes on each tick, drains the queue into a pending list and uploads it to the
// service in batches whose size adapts to how the service copes (doubling after three full
// successes while more is pending, halving on a failure).
//
// Shutdown: when the tick channel closes, the sender stops uploading per tick and waits for
// `Close`; it then uploads everything pending and queued in one call and ends. `WaitDone` lets
// the shutdown wait for that final upload within its own limit, and `UnsentDigests` tells what
// would be lost if it stopped waiting.
//
// Thread-safety: QueueQueryDigest, Close, String, WaitDone and UnsentDigests may be called from
// any task.
#ifndef TQ_QUERY_DIGESTQUEUE_DIGESTQUEUE_H_
#define TQ_QUERY_DIGESTQUEUE_DIGESTQUEUE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/lru/lru.h"
#include "foundation/polytick/ticker.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/coro.h"
#include "kit/executor.h"
#include "kit/signal.h"
#include "transport/api/client.h"
#include "transport/api/records.h"

namespace tq::digestqueue {

// The one service operation the queue needs.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  virtual api::Outcome BulkCreate(const std::vector<api::Query>& queries) = 0;
};

// The service's queries endpoint as an ApiClient.
class QueriesClient : public ApiClient {
 public:
  explicit QueriesClient(std::shared_ptr<api::Client> client) : client_(std::move(client)) {}
  api::Outcome BulkCreate(const std::vector<api::Query>& queries) override {
    return client_->Queries.BulkCreate(queries);
  }

 private:
  std::shared_ptr<api::Client> client_;
};

enum QueueStatus : uint8_t {
  kQueued = 1,  // a new id: queued, and now known
  kKnown = 2,   // not queued: already known (now most recently used), or cannot be queued
  kFull = 3,    // not queued: the queue is full; the id is not remembered
};

// The check-in name of the sender task.
inline constexpr char kCheckinName[] = "SendDigestsToAPI";

class DigestQueue {
 public:
  // Makes the queue and starts its sender on `ticks` (which must outlive the sender), as a task
  // of `executor` or, without one, on a thread of its own. `quit` runs when the sender ends (the
  // wiring passes the tick subscription's unsubscribe).
  // REQUIRES: queue_size >= 1, lru_size >= 1.
  static std::shared_ptr<DigestQueue> NewDigestQueue(int queue_size, int lru_size, int obfuscation,
                                                     std::shared_ptr<ApiClient> client,
                                                     polytick::TickChan& ticks,
                                                     std::function<void()> quit,
                                                     kit::Executor* executor = nullptr);
  ~DigestQueue();

  // Never waits. Records with id 0 or an empty digest, and calls after Close, give kKnown.
  QueueStatus QueueQueryDigest(api::Query q);

  // Ends the input; the sender uploads what it holds and ends.
  void Close();

  // "queue[%d]:%d lru[%d]:{%s}": queue size, records waiting, LRU capacity, known ids.
  std::string String() const;

  // Waits until the sender has ended; false if `timeout` passed first.
  bool WaitDone(kit::Duration timeout, kit::Clock& clock = kit::RealClock());

  // The ids of the digests the sender holds and has not yet seen accepted by the service (those
  // of an upload still under way included), in its order; and how many records still wait in
  // the queue.
  struct Unsent {
    std::vector<uint64_t> ids;
    size_t queued = 0;
  };
  Unsent UnsentDigests() const;

  // Uploads `queries`; true when the list was empty or went up without error.
  bool flushQueries(const std::vector<api::Query>& queries);

 private:
  DigestQueue(int queue_size, int lru_size, int obfuscation, std::shared_ptr<ApiClient> client,
              std::function<void()> quit);
  // The sender; `self` keeps the queue alive while it runs.
  kit::Coro<> sendDigestsToAPI(std::shared_ptr<DigestQueue> self, polytick::TickChan& ticks);
  // Moves queued records into `pending` (at most `limit` in all); false once the queue is closed
  // and empty.
  bool Drain(std::vector<api::Query>& pending, size_t limit);
  // Records the ids of `pending` as the ones the sender holds.
  void Hold(const std::vector<api::Query>& pending);

  const int queueSize_;
  const int obfuscation_;
  std::shared_ptr<ApiClient> apiClient_;
  std::function<void()> quitFunc_;
  kit::Chan<api::Query> digestChan_;

  mutable std::mutex dictMux_;
  // The set of known ids is sized for the largest load; it is made at the first record, so an
  // agent that never captures a query never touches its memory.
  // REQUIRES: dictMux_ held.
  lru::Lru<uint64_t>& Dict();
  const int lruSize_;
  std::optional<lru::Lru<uint64_t>> dict_;  // guarded by dictMux_
  bool closed_ = false;                     // guarded by dictMux_

  mutable std::mutex heldMux_;
  std::vector<uint64_t> held_;  // guarded by heldMux_

  kit::Signal done_;
};

}  // namespace tq::digestqueue

#endif  // TQ_QUERY_DIGESTQUEUE_DIGESTQUEUE_H_
