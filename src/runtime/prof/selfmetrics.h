// Self-monitoring metrics: the agent's own API traffic and the ticks its loops missed, as metric
// samples sent to the aggregator with the database metrics.
//
// Names begin with "agents." and the agent name scrubbed into one name component
// (tq-mongo-metrics: "agents.tq_mongo_metrics"):
//   <agent>.api.total.req_count        requests made since the process started     'd'
//   <agent>.api.total.bytes_sent       request body bytes since the process started 'd'
//   <agent>.api.<segment>.bytes_sent   the same under one first path segment       'd'
//   agents.all.api.total.bytes_sent    growth since the previous tick, when any     'c'
//   agents.all.api.total.req_count     growth since the previous tick, when any     'c'
//   <agent>.dropped_ticks              dropped ticks of all watched tickers          'c'
//   <agent>.<subscriber>.dropped_ticks a subscriber's dropped ticks, in a second in
//                                      which its ticker's total changed, when not 0 'g'
//
// Each task owns its state; a full sample channel makes it wait.
#ifndef TQ_RUNTIME_PROF_SELFMETRICS_H_
#define TQ_RUNTIME_PROF_SELFMETRICS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/polytick/ticker.h"
#include "foundation/telemetry/sample.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/coro.h"
#include "kit/error.h"
#include "transport/checkin/checkin.h"

namespace tq::prof {

using SampleChan = kit::Chan<telemetry::Sample>;

// For each tick until `ticks` closes: sends (blocking) one sample of the API traffic counted by
// the API client package (api::GetStats), stamped with the tick's second, then records OK on
// `state`.
void GetApiTraffic(SampleChan& samples, uint64_t host, std::string_view agent,
                   polytick::TickChan& ticks, checkin::State& state);
// The same task as a coroutine (for an executor); the channels and `state` must outlive it.
kit::Coro<> GetApiTrafficTask(SampleChan& samples, uint64_t host, std::string agent,
                              polytick::TickChan& ticks, checkin::State& state);

// Once a second on its own timer: sends (blocking) one sample of the dropped ticks of
// `tickers`, stamped with that second. Returns, without a sample for that second, once every
// ticker has been seen stopped; with no tickers it never returns. Its seconds fall `phase`
// into each second of the wall clock: at 0 they fall with the ticks of the agent's 1 s ticker,
// so the reporter wakes with the tasks of the tick and its sample leaves in that second's
// bursts; seconds missed (a full channel) are skipped, not made up.
void GetMissedMultiticks(SampleChan& samples, uint64_t host, std::string_view agent,
                         const std::vector<std::shared_ptr<polytick::Ticker>>& tickers,
                         kit::Clock& clock = kit::RealClock(),
                         kit::Duration phase = kit::Duration::zero());
// The same task as a coroutine (for an executor, where it waits on the real clock without a
// thread); `samples` and `clock` must outlive it.
kit::Coro<> GetMissedMultiticksTask(SampleChan& samples, uint64_t host, std::string agent,
                                    std::vector<std::shared_ptr<polytick::Ticker>> tickers,
                                    kit::Clock& clock = kit::RealClock(),
                                    kit::Duration phase = kit::Duration::zero());

// Errors of host facts this platform does not give; nothing in this program returns them.
const kit::Error& ErrGetOsUUIDUnsupported();  // "getOsUUID unsupported"
const kit::Error& ErrSysctlPrep();            // "C.sysctl(prep): no such file or directory"

}  // namespace tq::prof

#endif  // TQ_RUNTIME_PROF_SELFMETRICS_H_
