// The query-tag processor: uploads to the service which tag values each query family has been
// seen with.
//
// `ProcessTags` takes QueryTag records from the tag channel and, per record:
//   1. ignores it when its key is not in the allow list (when that list is not empty), or is in
//      the deny list (when the allow list is empty); an ignored record changes no counter;
//   2. discards it when the pending records have reached the capacity ("discarded"), without
//      touching the sketch, so a discarded record counts as new when it comes again;
//   3. otherwise records "<query id in decimal>:<key>:<value>" in a seen-tag sketch of
//      `max_tag_slots`: a key surely seen before is dropped ("definitely seen"); an uncertain
//      ("perhaps seen") or new ("never seen") one joins its query id's pending list.
// On each tick, once the flush deadline has passed and something is pending, the pending lists
// are flushed: the payload (one api::Query per query id, `Tags` = key -> values in arrival
// order) goes to the ResultReporter and, unless dry-run or no client, to the service in one
// "PUT /queries" on a task of its own. At most one upload runs at a time: a flush that finds
// the previous upload still running reports "send_wait" and keeps the records for a later tick.
// The first deadline is 60 s after the start; each flush sets the next one 54 s to 66 s ahead
// (60 s times 0.9 + r/5, r uniform in [0, 1)). The capacity starts at 300 and grows by 45 per
// flush up to 3000. Uploads are not retried: the records of a failed upload are gone, and the
// sketch still counts them as seen. Every 2xx reply is a success.
//
// Self-metrics (level points 'g', under "agents.<program>.querytag."): "new.tput" (records
// flushed), "send_wait.tput", and, when not zero since the previous report,
// "sketch.definitely_seen.tput", "sketch.perhaps_seen.tput", "sketch.never_seen.tput" and
// "discarded.tput". A tick that set any point sends one sample (waiting for room).
//
// Thread-safety: the processor task owns the sketch, the pending lists and the counters. An
// upload task owns its payload and shares only the send slot with the processor.
#ifndef TQ_QUERY_QUERYTAGS_QUERYTAGS_H_
#define TQ_QUERY_QUERYTAGS_QUERYTAGS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/polytick/ticker.h"
#include "foundation/sketch/setbyte.h"
#include "foundation/telemetry/sample.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/coro.h"
#include "kit/waitgroup.h"
#include "query/querytags/querytag.h"
#include "transport/api/client.h"
#include "transport/api/records.h"

namespace tq::querytags {

// The check-in and subscription name of the processor task.
inline constexpr std::string_view kProcessTags = "ProcessTags";

inline constexpr int kInitialCapacity = 300;
inline constexpr int kMaxCapacity = 3000;
// Growth per flush: the way from the initial capacity to the ceiling spread over 60 flushes.
inline constexpr int kCapacityStep = (kMaxCapacity - kInitialCapacity) / 60;
inline constexpr kit::Duration kFlushInterval = std::chrono::seconds(60);

using SampleChan = kit::Chan<telemetry::Sample>;

// Told about every flushed payload.
class ResultReporter {
 public:
  virtual ~ResultReporter() = default;
  virtual void Report(const std::vector<api::Query>& payload) = 0;
};

// Logs "Sent tags for <n> queries" at DEBUG.
class ResultLogger final : public ResultReporter {
 public:
  void Report(const std::vector<api::Query>& payload) override;
};

// Query id -> its pending records in arrival order.
using PendingMap = std::unordered_map<uint64_t, std::vector<QueryTag>>;

// One api::Query per query id of `pending` (map order): `Id` and `Tags` (each record's value
// appended under its key, in record order); every other field zero.
std::vector<api::Query> buildPayload(const PendingMap& pending);

// One upload: "PUT /queries" with `payload` as the JSON body. A failed request logs the WARN
// "can't update tags: <error>"; a reply outside 2xx without an error, "can't update tags: HTTP
// <status>". Nothing is retried.
void sendTags(const std::vector<api::Query>& payload, api::Client& client);

// What the processor reads beyond its arguments; the defaults are the options' defaults.
struct Settings {
  uint64_t host_id = 0;                       // option host-id
  std::vector<std::string> allowlist;         // option tag-allowlist
  std::vector<std::string> denylist{"uuid"};  // option tag-denylist (tag-blacklist)
  int64_t max_tag_slots = 1000000;            // option max-tag-slots, 1 to 1,048,588
  bool dry_run = false;                       // option dry-run: no upload
  kit::Clock* clock = nullptr;                // null: the real clock
  // Uniform in [0, 1), varies the flush interval; empty: a generator of the processor's own.
  std::function<double()> random;
  // When given, every upload task is counted in it while it runs (so a caller can wait for
  // uploads still in flight after ProcessTags returned).
  kit::WaitGroup* uploads = nullptr;
};

// Settings from the runtime's options (runtime/dbagent/options.h).
Settings SettingsFromOptions();

// The processor's state, driven by ProcessTags (one task). Exposed for tests and benchmarks.
class Processor {
 public:
  // REQUIRES: 1 <= settings.max_tag_slots <= 1,048,588 (the option set-up clamps it).
  Processor(std::shared_ptr<api::Client> client, ResultReporter& reporter,
            std::string_view program_name, SampleChan* metrics, Settings settings);

  // Handles one record from the tag channel.
  void OnTag(const QueryTag& tag);
  // Handles one tick carrying `tick` (the time stamp of a sample sent).
  void OnTick(kit::WallTime tick);

  int capacity() const { return capacity_; }
  int pending() const { return pending_count_; }
  const setbyte::Sketch& sketch() const { return sketch_; }

 private:
  void Flush();
  void SetPoint(std::string_view suffix, double value);
  void SetCounterPoint(std::string_view suffix, uint64_t& counter);
  double Random();

  std::shared_ptr<api::Client> client_;
  ResultReporter& reporter_;
  SampleChan* metrics_;
  Settings settings_;
  kit::Clock& clock_;
  std::unordered_set<std::string> allow_;
  std::unordered_set<std::string> deny_;
  std::string prefix_;  // "agents.<program>.querytag."

  setbyte::Sketch sketch_;
  std::string key_;  // buffer of the sketch key
  PendingMap pending_;
  int pending_count_ = 0;
  int capacity_ = kInitialCapacity;
  kit::Instant deadline_;
  // Holds its one token while no upload runs; shared with the upload task.
  std::shared_ptr<kit::Chan<bool>> send_slot_;

  uint64_t definitely_seen_ = 0;
  uint64_t perhaps_seen_ = 0;
  uint64_t never_seen_ = 0;
  uint64_t discarded_ = 0;
  telemetry::PointMap points_;
  std::function<double()> own_random_;
};

// The processor task body: serves whichever channel is ready until either is closed; pending
// records are then dropped (an upload in flight finishes on its own). `client` and `metrics`
// may be absent.
void ProcessTags(TagChan& tags, polytick::TickChan& ticks, std::shared_ptr<api::Client> client,
                 ResultReporter& reporter, std::string_view program_name, SampleChan* metrics,
                 Settings settings = SettingsFromOptions());
// The same processor as a task of an executor (kit/coro.h); the channels and `reporter` must
// outlive it.
kit::Coro<> ProcessTagsTask(TagChan& tags, polytick::TickChan& ticks,
                            std::shared_ptr<api::Client> client, ResultReporter& reporter,
                            std::string program_name, SampleChan* metrics, Settings settings);

}  // namespace tq::querytags

#endif  // TQ_QUERY_QUERYTAGS_QUERYTAGS_H_
