// One run of the profiler query source: the background task of the "profiler" capture mode.
//
//   1. "GetProfilerQueryMetrics started" at INFO; a subscription "<state name>_d" on the
//      ticker;
//   2. the check of the server's profiler set-up (warnings only);
//   3. two event channels (1024 each), each drained by a consumer on a task of its own: the
//      aggregation and the sample stage;
//   4. the database names (names.h) drive the per-database reads (schedule.h, poll.h), whose
//      rows become events (parse.h) for both consumers;
//   5. when the ticker stops, no read starts any more and the reads running end at their next
//      row (an event waiting for room in a channel is dropped);
//   6. when the subscription's channel closes (the ticker stopped): once the reads have
//      ended, both channels are closed, the aggregation and then the sample stage are waited
//      for, "GetProfilerQueryMetrics exiting" is logged at INFO and the subscription removed.
// Step 6 also runs when the run ends by an exception, which then goes on.
//
// The sample stage is given by the caller (on the sample selection stage); the aggregation is
// the run's own unless the caller gives one. A consumer left out (or the aggregation without a
// metric output) discards the events, and so does one that returns before its channel closes
// (the run's own aggregation returns when the ticker stops), for the rest of the run.
//
// Thread-safety: the run owns its channels and tasks; see the parts for theirs.
#ifndef TQ_QUERY_PROFILER_RUN_H_
#define TQ_QUERY_PROFILER_RUN_H_

#include <functional>

#include "foundation/polytick/ticker.h"
#include "kit/clock.h"
#include "mongo/cmd/client.h"
#include "query/aggregate/aggregate.h"
#include "query/profiler/config.h"
#include "query/profiler/names.h"
#include "query/profiler/poll.h"
#include "transport/api/client.h"
#include "transport/checkin/checkin.h"

namespace tq::profiler {

// The check-in name the wiring gives the run.
inline constexpr char kGetProfilerQueryMetrics[] = "GetProfilerQueryMetrics";

struct ProfilerRun {
  polytick::Ticker* ticker = nullptr;         // the agent's ticker
  checkin::State* state = nullptr;            // named GetProfilerQueryMetrics
  GateKeeper gate;                            // empty: every database
  std::shared_ptr<const cmd::Client> client;  // the command connector's client
  DatabaseNamesSettings names;                // size-list reading and own listing
  // The server-log source's wait for the variables; empty: slowlog::waitForConfigVars.
  ConfigWait wait_for_config;
  HostVarLookup lookup;  // host variables; empty: sendstuff::GetHostVar
  // Runs the aggregation until the channel closes; empty: the run's own (below).
  std::function<void(EventChan&)> aggregate;
  std::function<void(EventChan&)> sample_stage;  // the same for the sample selection stage
  kit::Clock* clock = nullptr;                   // null: the real clock

  // The run's own aggregation (aggregate::SampleMetricsWithMinuteTimer): flushes on a
  // subscription "<state name>_m" of the ticker, prunes every `minute`, reports to the state,
  // and uses these; without `metric_out` the events for the aggregation are dropped.
  aggregate::SampleChan* metric_out = nullptr;  // metricSampleChannel
  aggregate::QueryTagChan* tags = nullptr;      // may be null
  api::Client* api = nullptr;                   // may be null
  aggregate::Settings aggregation = aggregate::SettingsFromOptions();
  kit::Duration minute = std::chrono::seconds(60);
};

void GetProfilerQueryMetrics(const ProfilerRun& run);

}  // namespace tq::profiler

#endif  // TQ_QUERY_PROFILER_RUN_H_
