/*
 * Polls MongoDB's top command once per received tick and turns the reply into a telemetry sample.
 * GetTopQueryMetrics blocks its caller on the coroutine GetTopQueryMetricsTask, which owns the
 * loop. DecodeBson turns a raw reply into nested maps, addTopMetrics filters those through
 * excludedNamespace and writes the points, and the loop then sends the sample or reports a
 * warning. Counters go out as the server gave them, without deltas, so no state passes from one
 * tick to the next.
 */
#include "query/top/top.h"

#include <array>
#include <optional>
#include <utility>

#include "foundation/log/log.h"
#include "foundation/ts/ts.h"
#include "mongo/cmd/errcodes.h"

namespace tq::top {

namespace {

constexpr std::array<std::string_view, 4> kExcludedPrefixes = {"admin.", "local.", "config.",
                                                               "system."};

}  // namespace

kit::Status DecodeBson(const cmd::DocView& reply, topBaseResponse* out) {
  out->Totals.clear();
  std::optional<cmd::Value> totals = reply.Get("totals");
  if (!totals || !totals->IsDocument()) return kit::Ok();
  for (const cmd::Value& ns : totals->Doc().Elements()) {
    if (!ns.IsDocument()) continue;  // "note" and anything else that names no collection
    // operator[] makes an entry even for a namespace with no usable kinds; it later gives no
    // points.
    std::map<std::string, topCollectionDim>& kinds = out->Totals[std::string(ns.key())];
    for (const cmd::Value& kind : ns.Doc().Elements()) {
      if (!kind.IsDocument()) continue;
      const cmd::DocView dim = kind.Doc();
      kinds[std::string(kind.key())] = topCollectionDim{dim.Int64("time"), dim.Int64("count")};
    }
  }
  return kit::Ok();
}

bool excludedNamespace(std::string_view ns) {
  for (const std::string_view prefix : kExcludedPrefixes) {
    if (ns.starts_with(prefix)) return true;
  }
  return ns.find('.') == std::string_view::npos || ns.starts_with('.');
}

bool addTopMetrics(const topBaseResponse& reply, telemetry::Sample& sample) {
  bool any = false;
  uint64_t total_count = 0;
  uint64_t total_time = 0;
  for (const auto& [ns, kinds] : reply.Totals) {
    if (excludedNamespace(ns)) continue;
    const std::string prefix = "mongo.top." + telemetry::ScrubMetricNameComponent(ns) + ".";
    for (const auto& [kind, dim] : kinds) {
      const std::string k = telemetry::ScrubMetricNameComponent(kind);
      // A kind such as "-" scrubs to nothing and would leave an empty component in the name. A
      // count below 1 also drops the time, however large.
      if (k.empty() || dim.Count < 1) continue;
      const bool is_total = k == "total";
      sample.Add(prefix + k + ".tput", static_cast<double>(dim.Count), telemetry::kCumulative);
      any = true;
      // The check above leaves Count at 1 or more here, so the cast to unsigned cannot wrap.
      if (is_total) total_count += static_cast<uint64_t>(dim.Count);
      if (dim.Time_us > 0) {
        sample.Add(prefix + k + ".time_us", static_cast<double>(dim.Time_us),
                   telemetry::kCumulative);
        if (is_total) total_time += static_cast<uint64_t>(dim.Time_us);
      }
    }
  }
  if (!any) return false;
  // Both sums can be 0: a reply with only a "queries" kind sets any but adds nothing to them.
  sample.Add("host.totals.queries.tput", static_cast<double>(total_count), telemetry::kCumulative);
  sample.Add("host.totals.queries.time_us", static_cast<double>(total_time),
             telemetry::kCumulative);
  return true;
}

void GetTopQueryMetrics(SampleChan& out, polytick::TickChan& ticks, checkin::State& state,
                        const TopEnv& env) {
  kit::BlockOn(GetTopQueryMetricsTask(out, ticks, state, env));
}

// env is taken by value so that the coroutine frame holds its own copy after the caller's is gone.
kit::Coro<> GetTopQueryMetricsTask(SampleChan& out, polytick::TickChan& ticks,
                                   checkin::State& state, TopEnv env) {
  while (std::optional<kit::WallTime> tick = co_await kit::Recv(ticks)) {
    const cmd::Document command = cmd::Document().Append("top", 1);
    topBaseResponse reply;
    kit::Status st = env.runner != nullptr ? env.runner->RunCommandDefaultDB(command, &reply)
                                           : kit::Status(kit::Error("no command connector"));
    if (!st.ok()) {
      state.Error("");
      if (cmd::getMgoErrCode(st) == cmd::kCodeUnauthorized) {
        log::Warn("GetQueryMetrics: no privileges for top; exiting");
        co_return;
      }
      log::Warnln("GetQueryMetrics: top failed:", st.error().text());
      continue;
    }
    telemetry::Sample sample = telemetry::NewSample(env.host_id, ts::FromTime(*tick));
    if (!addTopMetrics(reply, sample)) {
      state.Warn("");
      continue;
    }
    out.Send(std::move(sample));
    state.Ok();
  }
}

}  // namespace tq::top
