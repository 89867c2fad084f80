/*
 * Producers and a single sender meet over a bounded channel. QueueQueryDigest checks and marks ids
 * under dictMux_ and leaves the record in the channel, from which the sender coroutine moves it
 * with Drain to its own pending list and uploads it with flushQueries. The pending list, the batch
 * size and the success count belong to the coroutine alone and need no lock. Hold publishes a copy
 * of the pending ids under heldMux_, so UnsentDigests can report them while an upload is under
 * way.
 */
#include "query/digestqueue/digestqueue.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "foundation/log/log.h"
#include "kit/task.h"
#include "transport/checkin/checkin.h"

namespace tq::digestqueue {

namespace {

constexpr size_t kFirstBatch = 64;
constexpr size_t kLoggedIds = 6;

}  // namespace

DigestQueue::DigestQueue(int queue_size, int lru_size, int obfuscation,
                         std::shared_ptr<ApiClient> client, std::function<void()> quit)
    : queueSize_(queue_size),
      obfuscation_(obfuscation),
      apiClient_(std::move(client)),
      quitFunc_(std::move(quit)),
      digestChan_(static_cast<size_t>(queue_size)),
      lruSize_(lru_size) {
  if (lru_size < 1) Dict();  // an invalid capacity panics here, not at the first record
}

lru::Lru<uint64_t>& DigestQueue::Dict() {
  if (!dict_) dict_.emplace(static_cast<lru::IdxType>(lruSize_));
  return *dict_;
}

DigestQueue::~DigestQueue() = default;

std::shared_ptr<DigestQueue> DigestQueue::NewDigestQueue(
    int queue_size, int lru_size, int obfuscation, std::shared_ptr<ApiClient> client,
    polytick::TickChan& ticks, std::function<void()> quit, kit::Executor* executor) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<DigestQueue> q(
      new DigestQueue(queue_size, lru_size, obfuscation, std::move(client), std::move(quit)));
  // The sender holds the queue for as long as it runs.
  if (executor != nullptr) {
    executor->Spawn("sendDigestsToAPI", q->sendDigestsToAPI(q, ticks));
  } else {
    kit::Go("sendDigestsToAPI", [q, &ticks] { kit::BlockOn(q->sendDigestsToAPI(q, ticks)); });
  }
  return q;
}

QueueStatus DigestQueue::QueueQueryDigest(api::Query q) {
  if (q.Id == 0 || q.Digest.empty()) return kKnown;
  // One lock spans the lookup, the send and the push, so two producers with the same new id cannot
  // both queue it, and the sender cannot evict an id before it has been pushed.
  std::lock_guard<std::mutex> l(dictMux_);
  if (closed_) return kKnown;
  if (Dict().Refresh(q.Id)) return kKnown;
  const uint64_t id = q.Id;
  if (!digestChan_.TrySend(std::move(q))) return kFull;
  dict_->Push(id);
  return kQueued;
}

void DigestQueue::Close() {
  std::lock_guard<std::mutex> l(dictMux_);
  if (closed_) return;
  closed_ = true;
  digestChan_.Close();
}

std::string DigestQueue::String() const {
  std::lock_guard<std::mutex> l(dictMux_);
  return fmt::format("queue[{}]:{} lru[{}]:{{{}}}", queueSize_, digestChan_.Len(), lruSize_,
                     dict_ ? dict_->String() : std::string());
}

bool DigestQueue::WaitDone(kit::Duration timeout, kit::Clock& clock) {
  return done_.WaitFor(timeout, clock);
}

DigestQueue::Unsent DigestQueue::UnsentDigests() const {
  Unsent u;
  {
    std::lock_guard<std::mutex> l(heldMux_);
    u.ids = held_;
  }
  u.queued = digestChan_.Len();
  return u;
}

void DigestQueue::Hold(const std::vector<api::Query>& pending) {
  std::lock_guard<std::mutex> l(heldMux_);
  held_.clear();
  for (const api::Query& q : pending) held_.push_back(q.Id);
}

bool DigestQueue::flushQueries(const std::vector<api::Query>& queries) {
  if (queries.empty()) return true;
  const std::vector<api::Query>& copy = queries;
  if (log::Level() >= log::kDebug) {
    std::string ids;
    for (size_t i = 0; i < copy.size() && i < kLoggedIds; ++i) {
      if (i > 0) ids += ' ';
      ids += fmt::format("{:016x}", copy[i].Id);
    }
    // With 64 queries the line shows six ids and then "...(58 more)".
    if (copy.size() > kLoggedIds) ids += fmt::format(" ...({} more)", copy.size() - kLoggedIds);
    log::Debugf("-> QueryAPI: [{}]", ids);
  }
  const api::Outcome out = apiClient_->BulkCreate(copy);
  if (!out.ok()) {
    log::Warnf("error sending {} digests to the API: {}", copy.size(), out.ErrorText());
    return false;
  }
  log::Debugf("Sent {} Digests to the API without error", copy.size());
  return true;
}

bool DigestQueue::Drain(std::vector<api::Query>& pending, size_t limit) {
  // A full pending list ends the loop with true even if the channel is closed, so the close is
  // noticed on a later tick that finds room.
  while (pending.size() < limit) {
    api::Query q;
    switch (digestChan_.TryRecv(&q)) {
      case kit::RecvStatus::kValue:
        if (obfuscation_ > 1) q.Digest.clear();
        pending.push_back(std::move(q));
        break;
      case kit::RecvStatus::kClosed:
        return false;
      default:
        return true;
    }
  }
  return true;
}

kit::Coro<> DigestQueue::sendDigestsToAPI([[maybe_unused]] std::shared_ptr<DigestQueue> self,
                                          polytick::TickChan& ticks) {
  checkin::Update(kCheckinName, "Started", "");
  // Runs whichever way the coroutine ends. done_ closes last, so when WaitDone returns true,
  // quitFunc_ has already run.
  struct Exit {
    DigestQueue* q;
    ~Exit() {
      if (q->quitFunc_) q->quitFunc_();
      checkin::Update(kCheckinName, "Exited", "");
      q->done_.Close();
    }
  } exit{this};

  const size_t capacity = static_cast<size_t>(queueSize_);
  std::vector<api::Query> pending;
  pending.reserve(capacity);
  size_t batch = kFirstBatch;
  int full_successes = 0;

  while (std::optional<kit::WallTime> tick = co_await kit::Recv(ticks)) {
    const size_t before = pending.size();
    const bool open = Drain(pending, capacity);
    if (pending.size() != before) Hold(pending);
    if (!open) {
      // On failure the held ids stay as they are, so UnsentDigests still names them after the
      // sender has ended.
      if (flushQueries(pending)) Hold({});
      co_return;
    }
    if (pending.empty()) continue;
    const size_t n = std::min(batch, pending.size());
    // A copy, so that the records stay in pending, in order, for the retry if the upload fails.
    const std::vector<api::Query> head(pending.begin(), pending.begin() + n);
    if (flushQueries(head)) {
      checkin::Update(kCheckinName, "OK", "");
      pending.erase(pending.begin(), pending.begin() + n);
      Hold(pending);
      if (n == batch) {
        // With 200 pending and a batch of 64, the third full success leaves 136, more than 64, so
        // the batch becomes 128. Without such a backlog the count is kept, and a later full
        // success that leaves enough doubles the batch.
        if (++full_successes > 2 && batch < pending.size()) {
          batch *= 2;
          full_successes = 0;
        }
      } else {
        full_successes = 0;
      }
    } else {
      checkin::Update(kCheckinName, "Error", "");
      if (batch > 1) batch /= 2;
      full_successes = 0;
      // With a capacity of 2000, 1000 pending records are kept for the retry and 1001 are dropped.
      // Evicting their ids lets producers queue them again.
      if (pending.size() > capacity / 2) {
        std::lock_guard<std::mutex> l(dictMux_);
        if (dict_) {
          for (const api::Query& q : pending) dict_->Evict(q.Id);
        }
        pending.clear();
        // Takes heldMux_ while dictMux_ is held; code that needs both must keep this order.
        Hold(pending);
      }
    }
  }

  // The ticks have stopped: the agent is shutting down. Whatever is pending or still arrives
  // until the input is closed goes up in one last call.
  while (std::optional<api::Query> q = co_await kit::Recv(digestChan_)) {
    if (obfuscation_ > 1) q->Digest.clear();
    pending.push_back(std::move(*q));
  }
  Hold(pending);
  if (flushQueries(pending)) Hold({});
}

}  // namespace tq::digestqueue
