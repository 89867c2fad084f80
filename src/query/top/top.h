// The `top` query source: on every tick it runs {top: 1} and turns the server's cumulative
// per-collection counters into one metric sample of cumulative counters ('d'):
//
//   mongo.top.<namespace>.<kind>.tput      operations of that kind on that collection
//   mongo.top.<namespace>.<kind>.time_us   microseconds spent on them (only when above 0)
//   host.totals.queries.tput / .time_us    the sums over kind "total" of every namespace taken
//
// Namespace and kind are scrubbed into one dot-free component each
// (telemetry::ScrubMetricNameComponent), so test.users gives "test_users". Namespaces of the
// server's own databases ("admin.", "local.", "config.", "system.") and names without a '.' or
// starting with one are left out; a kind whose count is below 1 gives no point at all. Two
// namespaces that scrub to the same text share their points (the last one put wins).
//
// The reply is read leniently: an entry of "totals" that is not a document (the server's
// "note": "all times in microseconds") or a kind that is not a document is skipped, and counts
// and times are read from any numeric type.
//
// Check-in: "OK" after a tick with metrics, "Warn" after one with nothing to report, "Error"
// after a failed command. A not-authorised refusal (cmd::getMgoErrCode gives 13) logs one WARN
// and ends the task for good; any other failure logs one WARN per tick and polls again on the
// next tick.
//
// Thread-safety: one task runs the body; it keeps nothing between ticks and shares only the
// sample channel.
#ifndef TQ_QUERY_TOP_TOP_H_
#define TQ_QUERY_TOP_TOP_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "foundation/polytick/ticker.h"
#include "foundation/telemetry/sample.h"
#include "kit/chan.h"
#include "kit/coro.h"
#include "kit/error.h"
#include "mongo/cmd/connector.h"
#include "mongo/cmd/document.h"
#include "transport/checkin/checkin.h"

namespace tq::top {

// The check-in and subscription name of the task.
inline constexpr std::string_view kGetTopQueryMetrics = "GetTopQueryMetrics";

using SampleChan = kit::Chan<telemetry::Sample>;

// The cumulative counters of one operation kind on one collection.
struct topCollectionDim {
  int64_t Time_us = 0;  // "time"
  int64_t Count = 0;    // "count"
};

// The decoded reply: namespace -> operation kind -> counters.
struct topBaseResponse {
  std::map<std::string, std::map<std::string, topCollectionDim>> Totals;  // "totals"
};

// Reads "totals" leniently (see the top of this file). Never fails: a "totals" that is absent
// or not a document leaves the map empty.
kit::Status DecodeBson(const cmd::DocView& reply, topBaseResponse* out);

// Whether a namespace of the reply is left out of the metrics.
bool excludedNamespace(std::string_view ns);

// The points of one reply into `sample` (which it leaves untouched when nothing is taken);
// returns whether any point was put. The two host totals are put only when some point was.
bool addTopMetrics(const topBaseResponse& reply, telemetry::Sample& sample);

// What the source reaches beyond its channels.
struct TopEnv {
  uint64_t host_id = 0;                        // option host-id
  const cmd::CommandRunner* runner = nullptr;  // runs top; must outlive the task
};

// The task body: polls on every tick (each sample stamped with the tick's whole second) until
// `ticks` is closed or the server refuses the command as not authorised. Each sample is sent on
// `out`, waiting until it is taken.
void GetTopQueryMetrics(SampleChan& out, polytick::TickChan& ticks, checkin::State& state,
                        const TopEnv& env);
// The same poller as a task of an executor (kit/coro.h); the channels and the state must
// outlive it.
kit::Coro<> GetTopQueryMetricsTask(SampleChan& out, polytick::TickChan& ticks,
                                   checkin::State& state, TopEnv env);

}  // namespace tq::top

#endif  // TQ_QUERY_TOP_TOP_H_
