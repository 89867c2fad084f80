// The server-log query source: reads the monitored server's recent log lines with `getLog` over
// and over, turns each new line that records an operation into a query event, and hands the
// events to the query aggregation and to the sample stage, which it runs beside itself.
//
//   slowlog::Source src;                 // connector, line parser, sample stage, ...
//   src.connector = cmd::commandConnector();
//   src.sample_stage = slowlog::StandardSampleStage(digest_queue, &raw_samples);
//   slowlog::GetSlowlogQueryMetrics(metric_out, *ticker, tag_chan, *state, src);
//
// Newness: `getLog` returns the server's in-memory ring of recent lines (at most 1024), so each
// batch repeats lines read before. Each reply is one batch of the `LastSeen` record (logline.h),
// which judges every line of the reply against the replies before it and remembers the lines
// read in the second before the newest, so that lines the server's threads wrote a little out of
// order are all read, within one reply or across the edge of two, and no line is read twice.
// Lines overtaken in the ring between two polls, and lines that reach the ring more than a
// second after a newer line was read, are lost; the short pause after a batch of new lines is
// the mitigation.
//
// The events handed on offer the zone their line's time stamp was written in
// (samplestats::EventWithZone), so that the query log writes their times as the server did.
//
// Thread-safety: the record of lines read (`LastSeen`) belongs to the one source task that runs
// at a time; the six counters are atomics shared with the self-telemetry task and the parsers.
#ifndef TQ_QUERY_SLOWLOG_SOURCE_SOURCE_H_
#define TQ_QUERY_SLOWLOG_SOURCE_SOURCE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/polytick/ticker.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "kit/signal.h"
#include "mongo/cmd/connector.h"
#include "query/aggregate/aggregate.h"
#include "query/connection/tracker.h"
#include "query/digestqueue/digestqueue.h"
#include "query/queryevent/queryevent.h"
#include "query/samplestats/samplestats.h"
#include "query/slowlog/logline.h"
#include "transport/api/client.h"
#include "transport/checkin/checkin.h"

namespace tq::slowlog {

// The task's check-in and ticker subscription name.
inline constexpr char kSourceName[] = "GetSlowlogQueryMetrics";

// The record of lines read by the process: a later run of the source continues after the last
// line read.
LastSeen& ProcessLastSeen();

// The six counters of the source's work, reported as self-metrics.
struct SourceCounters {
  std::atomic<uint64_t> fetched_lines{0};   // lines returned by getLog
  std::atomic<uint64_t> new_lines{0};       // lines from the first new line of a batch on
  std::atomic<uint64_t> parsed_queries{0};  // query events built
  Counters parsers;                         // the three the line parsers add to
};
SourceCounters& ProcessCounters();

// Reads one line against the lines read before (by default the line parsers' ParseLogLine).
// `readable` is how many bytes from line.data() on may be read: the line and what follows it in
// the getLog reply, up to the reply's end.
using LineReader =
    std::function<LineResult(std::string_view line, size_t readable, LastSeen& seen)>;

// Reads a host variable: its value and whether it exists.
using HostVarReader = std::function<std::pair<std::string, bool>(std::string_view name)>;

// What a run of the source uses besides its channels; the defaults are the process-wide ones.
struct Source {
  const cmd::CommandRunner* connector = nullptr;  // runs getLog; required
  // Empty: a run reads lines with a LineParser of its own over `tracker` and the counters.
  LineReader parse;
  connection::Tracker* tracker = &connection::ProcessTracker();
  // The normal form of a database name, for the aggregation's copy of an event; empty: the
  // command normaliser's DigestString.
  std::function<std::string(std::string_view)> digest_database;
  // Runs the sample stage over the sample channel until it is closed; empty: the events are
  // taken and dropped.
  std::function<void(aggregate::EventChan&)> sample_stage;
  api::Client* api = nullptr;  // for the aggregation's tag-rate events; may be null
  aggregate::Settings aggregation = aggregate::SettingsFromOptions();
  uint64_t host_id = 0;  // host-id
  std::string self_prefix = aggregate::kSelfMetricPrefix;
  HostVarReader host_var;  // empty: the host-variable cache
  kit::Clock* clock = &kit::RealClock();
  LastSeen* last_seen = &ProcessLastSeen();
  SourceCounters* counters = &ProcessCounters();
  kit::Duration minute = std::chrono::seconds(60);  // the aggregation's prune period
};

// The source's sample stage: SampleStats over the sample channel with the digest queue and the
// sample output, no counters channel, and an event whose digest was cut sampled with its text
// marked cut. `samples` and `clock` must outlive the stage; the queue is kept alive by it.
std::function<void(aggregate::EventChan&)> StandardSampleStage(
    std::shared_ptr<digestqueue::DigestQueue> queue, samplestats::SampleChan* samples,
    samplestats::Settings settings = samplestats::Settings::FromOptions(),
    kit::Clock* clock = &kit::RealClock());

// The counts of one getLog batch.
struct FetchCounts {
  uint64_t fetched = 0;
  uint64_t fresh = 0;  // new lines
  uint64_t events = 0;
};

// The pause after a batch: 250 ms when nothing was fetched, else 250 ms - 210 ms x new/fetched.
kit::Duration PauseAfter(const FetchCounts& c);

// One getLog call with its processing: each line read by `read` as one batch against
// src.last_seen; every event, with its database in normal form, is sent to `to_aggregation`
// (waiting for room) and offered unchanged to `to_samples` (without waiting), both offering
// the zone of the line's time stamp; then the pause, which `stop` cuts short. An error ("getLog
// failed: ...") returns at once, without a pause.
kit::Result<FetchCounts> fetchLogLines(aggregate::EventChan& to_aggregation,
                                       aggregate::EventChan& to_samples, const Source& src,
                                       const LineReader& read, kit::Signal* stop);

// Waits for the server variables the configuration check reads: on each tick, up to five
// times, looks "profiler_sample_rate" and "opts_parsed_config" up and returns as soon as both
// exist; returns on the sixth tick (without a look-up) or when the channel closes.
void waitForConfigVars(polytick::TickChan& ticks, const HostVarReader& host_var = {});

// Waits for the server variables, then warns when the log verbosities and the profiler settings
// cannot give the lines the source needs.
void checkSlowlogConfig(polytick::TickChan& ticks, const HostVarReader& host_var = {});

// The source's task body: returns when its ticker subscription closes, after its companion
// tasks (aggregation, sample stage, self-telemetry) have ended. `tags` may be null.
void GetSlowlogQueryMetrics(aggregate::SampleChan& metric_out, polytick::Ticker& ticker,
                            aggregate::QueryTagChan* tags, checkin::State& state,
                            const Source& src);

}  // namespace tq::slowlog

#endif  // TQ_QUERY_SLOWLOG_SOURCE_SOURCE_H_
