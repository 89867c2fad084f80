/*
 * Polls a mongos router for its connection-pool totals and turns each successful reply into one
 * telemetry sample. A tick wakes the loop, the runner executes the command, the totals become six
 * metric points, and the sample goes to the channel before the check-in is marked OK. The loop
 * exists once, as a coroutine; a blocking entry point drives that same coroutine, and two
 * wrappers, one blocking and one awaitable, add the check-in and the ticker subscription.
 */
#include "mongo/router/connpool.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "foundation/log/log.h"
#include "foundation/ts/ts.h"

namespace tq::router {

// Returns Ok whatever the reply holds, so a reply lacking some totals still yields a sample.
kit::Status DecodeBson(const cmd::DocView& reply, ConnPoolStats* out) {
  out->NumClientConnections = reply.Int64("numClientConnections");
  out->NumAScopedConnections = reply.Int64("numAScopedConnections");
  out->TotalInUse = reply.Int64("totalInUse");
  out->TotalAvailable = reply.Int64("totalAvailable");
  out->TotalCreated = reply.Int64("totalCreated");
  out->TotalRefreshing = reply.Int64("totalRefreshing");
  return kit::Ok();
}

void addConnPoolMetrics(telemetry::Sample& sample, int64_t num_client_connections,
                        int64_t num_ascoped_connections, int64_t total_in_use,
                        int64_t total_available, int64_t total_created, int64_t total_refreshing,
                        std::string_view prefix) {
  const std::string p(prefix);
  auto add = [&](const char* name, int64_t v, uint8_t kind) {
    // The name is a plain concatenation, so the prefix must bring its own trailing dot, as in
    // "mongo.connpool." + "totals.inuse".
    sample.Add(p + name, static_cast<double>(v), kind);
  };
  add("totals.num_client_connections", num_client_connections, telemetry::kGauge);
  add("totals.num_ascoped_connections", num_ascoped_connections, telemetry::kGauge);
  add("totals.inuse", total_in_use, telemetry::kGauge);
  add("totals.available", total_available, telemetry::kGauge);
  add("totals.created.tput", total_created, telemetry::kCumulative);
  add("totals.refreshing", total_refreshing, telemetry::kGauge);
}

void GetConnPoolStats(checkin::State& state, polytick::TickChan& ticks, SampleChan& samples,
                      const RouterEnv& env) {
  kit::BlockOn(GetConnPoolStatsTask(state, ticks, samples, env));
}

// env is taken by value so the coroutine frame keeps its own copy across suspensions; the runner
// it points to is still borrowed.
kit::Coro<> GetConnPoolStatsTask(checkin::State& state, polytick::TickChan& ticks,
                                 SampleChan& samples, RouterEnv env) {
  const cmd::Document command = cmd::Document().Append("connPoolStats", 1);
  while (std::optional<kit::WallTime> tick = co_await kit::Recv(ticks)) {
    // Fresh for each tick, so no total from an earlier poll can leak into this one.
    ConnPoolStats stats;
    // A null runner takes the same path as a failed command: a warning, an error check-in and no
    // sample.
    kit::Status st = env.runner != nullptr ? env.runner->RunCommandDefaultDB(command, &stats)
                                           : kit::Status(kit::Error("no command connector"));
    if (!st.ok()) {
      log::Warnln(st.error());
      state.Error("");
      continue;
    }
    // Stamped with the tick's time, not the moment the reply arrived.
    telemetry::Sample sample = telemetry::NewSample(env.host_id, ts::FromTime(*tick));
    addConnPoolMetrics(sample, stats.NumClientConnections, stats.NumAScopedConnections,
                       stats.TotalInUse, stats.TotalAvailable, stats.TotalCreated,
                       stats.TotalRefreshing, kConnPoolPrefix);
    samples.Send(std::move(sample));
    state.Ok();
  }
}

kit::Coro<> ConnPoolStatsPollerTask(polytick::Ticker& ticker, SampleChan& samples, RouterEnv env) {
  std::shared_ptr<checkin::State> state =
      checkin::StartWithTimeout(kGetConnPoolStats, kit::Duration::zero());
  // Declared before sub, so the guard is destroyed after the subscriber on every way out.
  checkin::ExitGuard exit(state);
  polytick::Subscriber sub = ticker.Subscribe(std::string(kGetConnPoolStats));
  co_await GetConnPoolStatsTask(*state, sub.C(), samples, env);
  sub.Unsubscribe();
}

void RunConnPoolStatsPoller(polytick::Ticker& ticker, SampleChan& samples, const RouterEnv& env) {
  std::shared_ptr<checkin::State> state =
      checkin::StartWithTimeout(kGetConnPoolStats, kit::Duration::zero());
  checkin::ExitGuard exit(state);
  polytick::Subscriber sub = ticker.Subscribe(std::string(kGetConnPoolStats));
  GetConnPoolStats(*state, sub.C(), samples, env);
  sub.Unsubscribe();
}

}  // namespace tq::router
