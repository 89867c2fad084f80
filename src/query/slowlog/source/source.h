// The server-log query source: reads the monitored server's recent log lines with `getLog` over
// and over, turns each new line that records an operation into a query event, and hands the
// events to the query aggregation and to the sample stage, which it runs beside itself.
//
//   slowlog::Source src;                 // connector, line parser, sample stage, ...
//   src.connector = cmd::commandConnector();
//   src.parse = ...;                     // the line parsers
//   src.sample_stage = [&](aggregate::EventChan& in) { samplestats::SampleStats(in, ...); };
//   slowlog::GetSlowlogQueryMetrics(metric_out, *ticker, tag_chan, *state, src);
//
// Newness: `getLog` returns the server's in-memory ring of recent lines (at most 1024), so each
// batch repeats lines read before. A batch is judged against the `LastSeen` record of the
// batches before it and updates it once at its end. `LastSeen` compares instants (not texts) and
// remembers how many lines of each text were read at the newest instant, so that lines sharing
// that instant across two batches are neither lost nor read twice. Lines overtaken in the ring
// between two polls are lost; the short pause after a batch of new lines is the mitigation.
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
#include <unordered_map>
#include <utility>

#include "foundation/polytick/ticker.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "kit/signal.h"
#include "mongo/cmd/connector.h"
#include "query/aggregate/aggregate.h"
#include "query/queryevent/queryevent.h"
#include "transport/api/client.h"
#include "transport/checkin/checkin.h"

namespace tq::slowlog {

// The task's check-in and ticker subscription name.
inline constexpr char kSourceName[] = "GetSlowlogQueryMetrics";

// What earlier batches read: the newest instant of a line, and how many lines of each text were
// read at that instant.
class LastSeen {
 public:
  // The judgement of one batch against the lines read before it.
  class Batch {
   public:
    // Whether the line `text` written at `t` is new: it is later than the newest instant read
    // before, or at that instant and this batch holds more lines of this text at it than were
    // read there before. Also records the line for Commit.
    bool Judge(kit::WallTime t, std::string_view text);

   private:
    friend class LastSeen;
    explicit Batch(const LastSeen& seen) : seen_(seen) {}

    const LastSeen& seen_;
    std::optional<kit::WallTime> newest_;
    std::unordered_map<uint64_t, uint32_t> at_newest_;  // per text hash, at newest_
    std::unordered_map<uint64_t, uint32_t> at_seen_;    // per text hash, at seen_.newest_
  };

  Batch StartBatch() const { return Batch(*this); }
  // Takes the batch's newest instant when it is later than the one read before (with the
  // batch's counts at it), or merges the counts when it is the same instant.
  void Commit(const Batch& batch);

  std::optional<kit::WallTime> Newest() const { return newest_; }
  // Lines of this text read at the newest instant.
  uint32_t CountAtNewest(std::string_view text) const;

 private:
  std::optional<kit::WallTime> newest_;
  std::unordered_map<uint64_t, uint32_t> counts_;
};

// The record of the process: a later run of the source continues after the last line read.
LastSeen& ProcessLastSeen();

// The six counters of the source's work, reported as self-metrics.
struct Counters {
  std::atomic<uint64_t> fetched_lines{0};        // lines returned by getLog
  std::atomic<uint64_t> new_lines{0};            // lines from the first new line of a batch on
  std::atomic<uint64_t> parsed_queries{0};       // query events built
  std::atomic<uint64_t> truncated_digests{0};    // events whose digest text was cut (parsers)
  std::atomic<uint64_t> truncated_durations{0};  // text-form durations unreadable (parsers)
  std::atomic<uint64_t> token_durations{0};      // durations below 1 µs raised to it (parsers)
};
Counters& ProcessCounters();

// One line as the line parsers return it.
struct ParsedLine {
  std::shared_ptr<queryevent::QueryEvent> event;  // null when the line records no operation
  std::string ts;                                 // the line's time-stamp text ("" when none)
  bool is_new = false;                            // judged by the batch
};

// The line parsers: one line, judged against the batch (which the parser calls with the line's
// instant and text). A line the parsers cannot read gives an empty ParsedLine.
using LineParser = std::function<ParsedLine(std::string_view line, LastSeen::Batch& batch)>;

// Reads a host variable: its value and whether it exists.
using HostVarReader = std::function<std::pair<std::string, bool>(std::string_view name)>;

// What a run of the source uses besides its channels; the defaults are the process-wide ones.
struct Source {
  const cmd::CommandRunner* connector = nullptr;  // runs getLog; required
  LineParser parse;                               // required
  // The normal form of a database name, for the aggregation's copy of an event; empty: kept.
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
  Counters* counters = &ProcessCounters();
  kit::Duration minute = std::chrono::seconds(60);  // the aggregation's prune period
};

// The counts of one getLog batch.
struct FetchCounts {
  uint64_t fetched = 0;
  uint64_t fresh = 0;  // new lines
  uint64_t events = 0;
};

// The pause after a batch: 250 ms when nothing was fetched, else 250 ms - 210 ms x new/fetched.
kit::Duration PauseAfter(const FetchCounts& c);

// One getLog call with its processing: every event, with its database in normal form, is sent
// to `to_aggregation` (waiting for room) and offered unchanged to `to_samples` (without
// waiting); then the pause, which `stop` cuts short. An error ("getLog failed: ...") returns
// at once, without a pause.
kit::Result<FetchCounts> fetchLogLines(aggregate::EventChan& to_aggregation,
                                       aggregate::EventChan& to_samples, const Source& src,
                                       kit::Signal* stop);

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
