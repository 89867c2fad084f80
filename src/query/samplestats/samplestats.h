// The sample selection stage of the query pipeline.
//
// `SampleStats` takes the query events of one query source until their channel closes. For
// each event it registers the digest with the process-wide digest queue (and, for a digest the
// queue takes as new, writes the query log's row), runs the event through the sample filter
// chain and turns a selected event into a query sample, its text cut at the byte limit of
// ordinary or important samples, offered to the sample channel without waiting: a sample that
// does not fit is dropped with a DEBUG line, so the source is never slowed down.
//
//   kit::Go("SampleStats", [&] {
//     samplestats::SampleStats(events, digest_queue.get(), &raw_samples, nullptr,
//                              /*truncated_digest=*/true);
//   });
//
// Settings come from the options (Settings::FromOptions) unless a caller passes its own. Time
// is read from the clock given (the probability and limit filters count seconds and minutes of
// it). The filter chain is built per call and belongs to the calling task; the digest queue and
// the query log may be shared with other tasks.
#ifndef TQ_QUERY_SAMPLESTATS_SAMPLESTATS_H_
#define TQ_QUERY_SAMPLESTATS_SAMPLESTATS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "kit/chan.h"
#include "kit/clock.h"
#include "query/digestqueue/digestqueue.h"
#include "query/filter/filter.h"
#include "query/queryevent/event.h"
#include "transport/api/records.h"

namespace tq::samplestats {

struct Settings {
  double sample_min_family_time = 1;  // seconds; <= 0 leaves the long-running filter out
  double sample_interval = 360;       // seconds; < 1 leaves the probability filter out
  int64_t max_sample_slots = 7500;    // families the probability filter remembers; 0: filter out
  int64_t sample_rate_limit = 120;    // important samples per minute; < 1: no limit
  int64_t max_sample_length = 4096;   // bytes of the text of an ordinary sample
  int64_t max_important_sample_length = 16384;  // ... of an important one
  bool dry_run = false;                         // queue no digests, write no query log
  std::string query_log;                        // CSV file of new digests; empty: none
  uint64_t host_id = 0;
  // Seed of the probability filter's draws; none: from the system's random source.
  std::optional<uint64_t> seed;

  // From the options sample-min-family-time, sample-interval, max-sample-slots,
  // sample-rate-limit, max-sample-length, max-important-sample-length, dry-run, query-log and
  // host-id.
  static Settings FromOptions();
};

// Codes sent on the counters channel, one per counted happening.
enum Count : int {
  kSampleSent = 0,
  kSampleLost = 1,  // the sample channel was full
  kAuditedSample = 2,
  kImportantSample = 3,
  kRateLimitedSample = 4,
  kDroppedEvent = 5,
  kNewDigest = 6,
  kDigestQueueFull = 7,
};

using EventChan = kit::Chan<query::QueryEventPtr>;
using SampleChan = kit::Chan<api::QuerySample>;
using CountChan = kit::Chan<int>;

// The chain in the stage's order: eligible, long-running, probability, query error, limit,
// drop-unsampled, drop of the agent's own explain queries (switched-off filters left out).
filter::FilterChain NewSampleFilterChain(const Settings& settings);

// The per-event work of SampleStats, for callers that feed events one by one. Not thread-safe.
class Stage {
 public:
  // `queue`, `samples` and `counters` may be null; those given must outlive the stage.
  // `truncated_digest`: an event whose digest was cut counts as a sample with a cut text.
  Stage(digestqueue::DigestQueue* queue, SampleChan* samples, CountChan* counters,
        bool truncated_digest, Settings settings, kit::Clock& clock);

  void Handle(const query::QueryEvent& event);

 private:
  void Counted(Count code);
  void RegisterDigest(const query::QueryEvent& event);
  void Offer(const query::QueryEvent& event, filter::Result r);

  digestqueue::DigestQueue* queue_;
  SampleChan* samples_;
  CountChan* counters_;
  bool truncated_digest_;
  Settings settings_;
  kit::Clock& clock_;
  filter::FilterChain chain_;
};

// Runs the stage over `events` until the channel is closed. Sends on `counters` wait until
// taken; `samples` is never waited on. Closes neither output.
void SampleStats(EventChan& events, digestqueue::DigestQueue* queue, SampleChan* samples,
                 CountChan* counters, bool truncated_digest,
                 const Settings& settings = Settings::FromOptions(),
                 kit::Clock& clock = kit::RealClock());

}  // namespace tq::samplestats

#endif  // TQ_QUERY_SAMPLESTATS_SAMPLESTATS_H_
