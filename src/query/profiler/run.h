// One run of the profiler query source: the background task of the "profiler" capture mode.
//
//   1. "GetProfilerQueryMetrics started" at INFO; a subscription "<state name>_d" on the
//      ticker;
//   2. the check of the server's profiler set-up (warnings only);
//   3. two event channels (1024 each), each drained by a consumer on a task of its own: the
//      aggregation and the sample stage;
//   4. the database names (names.h) drive the per-database reads (schedule.h, poll.h), whose
//      rows become events (parse.h) for both consumers;
//   5. when the subscription's channel closes (the ticker stopped): the reads still running
//      end, both channels are closed, the aggregation and then the sample stage are waited
//      for, "GetProfilerQueryMetrics exiting" is logged at INFO and the subscription removed.
// Step 5 also runs when the run ends by an exception, which then goes on.
//
// The consumers are given by the caller, who builds them on the query aggregation and the
// sample selection stage; each must run until its channel is closed. A consumer left out is
// replaced by one that discards the events.
//
// Thread-safety: the run owns its channels and tasks; see the parts for theirs.
#ifndef TQ_QUERY_PROFILER_RUN_H_
#define TQ_QUERY_PROFILER_RUN_H_

#include <functional>

#include "foundation/polytick/ticker.h"
#include "kit/clock.h"
#include "mongo/cmd/client.h"
#include "query/profiler/config.h"
#include "query/profiler/names.h"
#include "query/profiler/poll.h"
#include "transport/checkin/checkin.h"

namespace tq::profiler {

// The check-in name the wiring gives the run.
inline constexpr char kGetProfilerQueryMetrics[] = "GetProfilerQueryMetrics";

struct ProfilerRun {
  polytick::Ticker* ticker = nullptr;            // the agent's ticker
  checkin::State* state = nullptr;               // named GetProfilerQueryMetrics
  GateKeeper gate;                               // empty: every database
  std::shared_ptr<const cmd::Client> client;     // the command connector's client
  DatabaseNamesSettings names;                   // size-list reading and own listing
  ConfigWait wait_for_config;                    // the server-log source's wait for the variables
  HostVarLookup lookup;                          // host variables (sendstuff::GetHostVar)
  std::function<void(EventChan&)> aggregate;     // runs the aggregation until the channel closes
  std::function<void(EventChan&)> sample_stage;  // the same for the sample selection stage
  kit::Clock* clock = nullptr;                   // null: the real clock
};

void GetProfilerQueryMetrics(const ProfilerRun& run);

}  // namespace tq::profiler

#endif  // TQ_QUERY_PROFILER_RUN_H_
