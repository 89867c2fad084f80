/*
 * Two reporter loops turn process-wide counters into metric samples and push them into one sample
 * channel. One loop is driven by ticks from a channel and reads the API client's traffic totals.
 * The other wakes by its own clock and polls a set of tickers for dropped ticks. Each loop is a
 * coroutine with a blocking wrapper, and everything it remembers between samples lives in its own
 * frame; only the table of metric names is shared. Names are built and scrubbed once where
 * possible, so a steady second costs few lookups.
 */
#include "runtime/prof/selfmetrics.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "foundation/telemetry/lasting_names.h"
#include "foundation/ts/ts.h"
#include "transport/api/client.h"

namespace tq::prof {
namespace {

std::string AgentPrefix(std::string_view agent) {
  return "agents." + telemetry::ScrubMetricNameComponent(agent);
}

// The reporters' names, made once: the same few every second.
telemetry::MetricName Lasting(std::string_view name) {
  // Allocated once and never destroyed, so a reporter still running while the process exits can't
  // touch a dead table.
  static auto* names = new telemetry::LastingNames(1024);
  return names->Get(name);
}

// Adds the growth of a total since the last tick, when it grew, and remembers the total.
void AddGrowth(telemetry::Sample& s, const telemetry::MetricName& name, uint64_t total,
               uint64_t& last) {
  // Also guards the unsigned subtraction: a total below `last` would wrap to a huge number. With
  // last 100, a total of 130 adds 30, while 100 or 90 adds no point and leaves `last` at 100.
  if (total <= last) return;
  s.Add(name, static_cast<double>(total - last), telemetry::kCount);
  last = total;
}

}  // namespace

void GetApiTraffic(SampleChan& samples, uint64_t host, std::string_view agent,
                   polytick::TickChan& ticks, checkin::State& state) {
  // Holds the calling thread until the task ends, so the references passed on stay valid for its
  // whole run.
  kit::BlockOn(GetApiTrafficTask(samples, host, std::string(agent), ticks, state));
}

kit::Coro<> GetApiTrafficTask(SampleChan& samples, uint64_t host, std::string agent,
                              polytick::TickChan& ticks, checkin::State& state) {
  const std::string prefix = AgentPrefix(agent) + ".api.";
  const telemetry::MetricName requests = Lasting(prefix + "total.req_count");
  const telemetry::MetricName bytes_sent = Lasting(prefix + "total.bytes_sent");
  const telemetry::MetricName all_bytes = Lasting("agents.all.api.total.bytes_sent");
  const telemetry::MetricName all_requests = Lasting("agents.all.api.total.req_count");
  // The name of each segment's bytes, made the first time the segment is seen; empty when the
  // segment gives no usable metric name.
  std::map<std::string, telemetry::MetricName, std::less<>> segment_names;
  // Starting from 0 makes the first tick report all traffic counted before this task began as
  // growth.
  uint64_t last_bytes = 0;
  uint64_t last_requests = 0;
  while (std::optional<kit::WallTime> tick = co_await kit::Recv(ticks)) {
    // One snapshot feeds every point of the sample, so the totals and the growth agree with each
    // other.
    const api::TrafficStats stats = api::GetStats();
    telemetry::Sample s = telemetry::NewSample(host, ts::FromTime(*tick));
    s.Add(requests, static_cast<double>(stats.requests), telemetry::kCumulative);
    s.Add(bytes_sent, static_cast<double>(stats.bytes), telemetry::kCumulative);
    for (const auto& [segment, bytes] : stats.bytes_by_segment) {
      auto it = segment_names.find(segment);
      if (it == segment_names.end()) {
        const std::string name = telemetry::ScrubMetricNameComponent(segment);
        // An unusable name is stored too, as an empty entry, so its segment is scrubbed only once.
        it = segment_names
                 .emplace(segment, name.empty() ? telemetry::MetricName()
                                                : Lasting(prefix + name + ".bytes_sent"))
                 .first;
      }
      if (it->second.empty()) continue;  // no usable metric name
      s.Add(it->second, static_cast<double>(bytes), telemetry::kCumulative);
    }
    AddGrowth(s, all_bytes, stats.bytes, last_bytes);
    AddGrowth(s, all_requests, stats.requests, last_requests);
    samples.Send(std::move(s));
    // Reached only after the send went through; while the channel is full, no OK is recorded.
    state.Ok();
  }
}

void GetMissedMultiticks(SampleChan& samples, uint64_t host, std::string_view agent,
                         const std::vector<std::shared_ptr<polytick::Ticker>>& tickers,
                         kit::Clock& clock, kit::Duration phase) {
  kit::BlockOn(GetMissedMultiticksTask(samples, host, std::string(agent), tickers, clock, phase));
}

// The tickers are taken by value: the copied pointers keep them alive across every suspension,
// whatever the caller does with its vector.
kit::Coro<> GetMissedMultiticksTask(SampleChan& samples, uint64_t host, std::string agent,
                                    std::vector<std::shared_ptr<polytick::Ticker>> tickers,
                                    kit::Clock& clock, kit::Duration phase) {
  constexpr kit::Duration kSecond = std::chrono::seconds(1);
  // The first of the reporter's seconds after `t`.
  const auto next_after = [phase](kit::WallTime t) {
    // The result is strictly after `t`. With a phase of 0.5 s, 10.2 gives 9.7, floored to 9, hence
    // 10.5; 10.5 itself gives 11.5.
    const kit::Duration into = t.time_since_epoch() - phase;
    return kit::WallTime(std::chrono::floor<std::chrono::seconds>(into) + std::chrono::seconds(1) +
                         phase);
  };
  const std::string prefix = AgentPrefix(agent) + ".";
  const telemetry::MetricName total_name = Lasting(prefix + "dropped_ticks");
  std::vector<bool> stopped(tickers.size(), false);
  std::vector<std::optional<int64_t>> seen(tickers.size());
  size_t running = tickers.size();
  kit::WallTime due = next_after(clock.Now());
  for (;;) {
    // A wall clock set back since the last sample moves the next one to its own next second.
    due = std::min(due, next_after(clock.Now()));
    // The wall time is turned into a remaining delay first, so setting the wall clock back during
    // the wait doesn't lengthen it.
    co_await kit::SleepUntil(clock.After(due - clock.Now()), clock);
    const kit::WallTime now = clock.Now();
    // The sample belongs to the second it was due in (a wake may come a hair early), unless the
    // wall clock was set meanwhile.
    const ts::Ts second = ts::FromTime(now - due < kSecond && due - now < kSecond ? due : now);
    // After a late wake the missed seconds are passed over: with phase 0, due at 11 but awake at
    // 14.3, the next sample is due at 15.
    due = std::max(due + kSecond, next_after(now));

    telemetry::Sample s = telemetry::NewSample(host, second);
    int64_t total = 0;
    for (size_t i = 0; i < tickers.size(); ++i) {
      const polytick::Ticker& t = *tickers[i];
      const int64_t dropped = t.Dropped();
      // Added before the stopped check, so a stopped ticker's drops stay in the total.
      total += dropped;
      if (stopped[i]) continue;
      if (t.Stopped()) {
        stopped[i] = true;
        // Leaving here discards the half-built sample. With no tickers this line is never reached,
        // which is why the loop then runs on.
        if (--running == 0) co_return;
      }
      // `seen` starts empty rather than 0, so a ticker's first pass always reads its details.
      if (seen[i] == dropped) continue;
      seen[i] = dropped;
      for (const auto& [name, count] : t.DroppedDetails()) {
        if (count == 0 || name == "ticker") continue;
        const std::string scrubbed = telemetry::ScrubMetricNameComponent(name);
        if (scrubbed.empty()) continue;
        s.Add(Lasting(prefix + scrubbed + ".dropped_ticks"), static_cast<double>(count),
              telemetry::kGauge);
      }
    }
    s.Add(total_name, static_cast<double>(total), telemetry::kCount);
    samples.Send(std::move(s));
  }
}

// Built on the first call and never freed, so the reference stays valid until the process ends.
const kit::Error& ErrGetOsUUIDUnsupported() {
  static const kit::Error* const e = new kit::Error("getOsUUID unsupported");
  return *e;
}

const kit::Error& ErrSysctlPrep() {
  static const kit::Error* const e = new kit::Error("C.sysctl(prep): no such file or directory");
  return *e;
}

}  // namespace tq::prof
