// The connection-pool poller of a mongos router: once a second {connPoolStats: 1}, whose six
// totals go out as one sample ("mongo.connpool.totals.*"). A failed poll is logged at WARN and
// marks the task's check-in "Error"; the next success marks it "OK". A total the reply lacks
// reads as 0.
//
// Thread-safety: one task runs the poller; it shares only the sample channel.
#ifndef TQ_MONGO_ROUTER_CONNPOOL_H_
#define TQ_MONGO_ROUTER_CONNPOOL_H_

#include <cstdint>
#include <string_view>

#include "foundation/polytick/ticker.h"
#include "foundation/telemetry/sample.h"
#include "kit/chan.h"
#include "kit/coro.h"
#include "kit/error.h"
#include "mongo/cmd/connector.h"
#include "mongo/cmd/document.h"
#include "transport/checkin/checkin.h"

namespace tq::router {

// The check-in and subscription name of the task.
inline constexpr std::string_view kGetConnPoolStats = "getConnPoolStats";
// The prefix of the pool metrics.
inline constexpr std::string_view kConnPoolPrefix = "mongo.connpool.";

using SampleChan = kit::Chan<telemetry::Sample>;

// The totals of the {connPoolStats: 1} reply.
struct ConnPoolStats {
  int64_t NumClientConnections = 0;   // "numClientConnections"
  int64_t NumAScopedConnections = 0;  // "numAScopedConnections"
  int64_t TotalInUse = 0;             // "totalInUse"
  int64_t TotalAvailable = 0;         // "totalAvailable"
  int64_t TotalCreated = 0;           // "totalCreated"
  int64_t TotalRefreshing = 0;        // "totalRefreshing"
};

kit::Status DecodeBson(const cmd::DocView& reply, ConnPoolStats* out);

// Adds the six points <prefix>totals.{num_client_connections, num_ascoped_connections, inuse,
// available, created.tput, refreshing}; created.tput is a cumulative counter ('d'), the others
// levels ('g').
void addConnPoolMetrics(telemetry::Sample& sample, int64_t num_client_connections,
                        int64_t num_ascoped_connections, int64_t total_in_use,
                        int64_t total_available, int64_t total_created, int64_t total_refreshing,
                        std::string_view prefix);

// What the poller reaches beyond its channels.
struct RouterEnv {
  uint64_t host_id = 0;                        // option host-id
  const cmd::CommandRunner* runner = nullptr;  // runs connPoolStats; must outlive the task
};

// The task body: polls on every tick until `ticks` is closed.
void GetConnPoolStats(checkin::State& state, polytick::TickChan& ticks, SampleChan& samples,
                      const RouterEnv& env);

// The background task around the body: a check-in state "getConnPoolStats" (its Exit however
// the task ends), a subscription to `ticker` under that name, the body, and the subscription
// removed when the body returns. Meant to run under the panic-tolerant runner.
void RunConnPoolStatsPoller(polytick::Ticker& ticker, SampleChan& samples, const RouterEnv& env);
// The poller and its task as tasks of an executor (kit/coro.h); the ticker, the state and the
// channel must outlive them.
kit::Coro<> GetConnPoolStatsTask(checkin::State& state, polytick::TickChan& ticks,
                                 SampleChan& samples, RouterEnv env);
kit::Coro<> ConnPoolStatsPollerTask(polytick::Ticker& ticker, SampleChan& samples, RouterEnv env);

}  // namespace tq::router

#endif  // TQ_MONGO_ROUTER_CONNPOOL_H_
