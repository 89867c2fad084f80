// The fault-detector feed: sits on the metric road between the MongoDB pollers and the
// aggregator sender. It reads every status sample, takes from them a throughput series
// (operations per second, the rate of a cumulative counter) and a concurrency series
// (operations in flight), feeds each pair to the runtime's fault registry, passes new faults
// to the fault-file tracker and finished ones to the service, adds a fault-count point, and
// forwards every sample to the metric channel.
//
//   faults::DetectFaultsOptions o;  // metric names and display name: the wiring's values
//   o.input = &statusSampleChannel;
//   o.output = &metricSampleChannel;
//   o.events = &eventChannel;
//   o.faults_out = &faultOutChannel;
//   o.exit_token = &faultDetectorExitToken;
//   o.disable_pileup_detector = ...;  // option disable-pileup-detector
//   o.send_faults = ...;              // option send-faults
//   kit::Go("detectFaults", [o] { faults::DetectFaults(o); });
//
// Pairing (SeriesPairing): the concurrency metric is chosen once per run, at the first sample
// that holds one of the candidates allowed by the agent's uptime (candidates 0..m with
// m = min(uptime / 30, candidates - 1); the last of them present wins). With the wiring's
// candidates the first status sample, which comes well within 30 s of the start, fixes
// "mongo.status.inflight_ops.total" for good; on a router that metric is always 0 (no
// globalLock), so the detectors see a constant zero concurrency there. Each sample holding the
// chosen metric or the throughput metric sets that series' pending value and second; when both
// pending seconds are equal (they may come from different samples of the same second) one
// observation is made and both are cleared. The rate is (value - previous) / (seconds between),
// 0 on the first observation and when the counter went back (a new baseline); the jump from
// that 0 to the real rate widens the stall detector's lower error band, which takes a few
// hundred observations to narrow again (no stall is reported meanwhile). Non-finite
// values never reach the detectors: a NaN or infinite point is treated as absent, and an
// observation whose rate is not finite is not made (a NaN observation would silence the stall
// detector for the rest of the run).
//
// Fault events leave prepared: Host = the host of the sample being handled, Type = display
// name + " Stall", Metric = the throughput metric, Level "warn" and Message
// "<display name> Stall - Duration <Duration, 2 decimals>s, Severity <Score, 2 decimals>".
// Each list is forwarded with the registry's ForwardFaults (at most 500 ms per list on the
// clock given), so a full event channel delays the sample road by at most that much per list.
//
// Thread-safety: DetectFaults runs on one task, the only reader of its input; the registry and
// the pairing belong to it. The channels are the only state shared with other tasks.
#ifndef TQ_MONGO_FAULTS_FAULTS_H_
#define TQ_MONGO_FAULTS_FAULTS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/telemetry/sample.h"
#include "foundation/ts/ts.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/coro.h"
#include "transport/api/records.h"

namespace tq::faults {

using SampleChan = kit::Chan<telemetry::Sample>;
using EventChan = kit::Chan<api::Event>;
// A one-slot channel that the feed closes when it ends.
using ExitToken = kit::Chan<int>;

// The values the wiring gives.
inline constexpr std::string_view kThroughputMetric = "mongo.status.opcounters.total";
inline constexpr std::string_view kInflightOpsMetric = "mongo.status.inflight_ops.total";
inline constexpr std::string_view kConnPoolInUseMetric = "mongo.connpool.totals.inuse";
inline constexpr std::string_view kFaultCountMetric = "mongo.status.tessaloquin_faults";
inline constexpr std::string_view kDisplayName = "MongoDB Server";
// Labels of the two destinations in ForwardFaults' log lines.
inline constexpr std::string_view kTrackerLabel = "tracker";
inline constexpr std::string_view kAPILabel = "API";
// Uptime seconds per further concurrency candidate allowed.
inline constexpr int32_t kUptimePerCandidate = 30;

struct DetectFaultsOptions {
  SampleChan* input = nullptr;      // statusSampleChannel; REQUIRES: not null
  SampleChan* output = nullptr;     // metricSampleChannel; REQUIRES: not null; never closed here
  EventChan* events = nullptr;      // the service's event channel; null: finished faults dropped
  EventChan* faults_out = nullptr;  // the fault-file tracker's channel; null: new faults dropped
  std::string throughput_metric{kThroughputMetric};
  std::vector<std::string> concurrency_metrics{std::string(kInflightOpsMetric),
                                               std::string(kConnPoolInUseMetric)};
  std::string fault_count_metric{kFaultCountMetric};  // empty: no fault-count point
  std::string display_name{kDisplayName};
  ExitToken* exit_token = nullptr;  // closed when DetectFaults ends (may be null)

  // Option disable-pileup-detector: only the stall detector runs.
  bool disable_pileup_detector = true;
  // Option send-faults: finished faults go to `events`; off, they are dropped (the fault-count
  // point is written either way).
  bool send_faults = true;

  // The agent's whole uptime seconds; empty: uptime::GetUptimeSeconds.
  std::function<int32_t()> uptime;
  // Times the waits of ForwardFaults; null: the real clock. Must outlive DetectFaults.
  kit::Clock* clock = nullptr;
};

// The task body: handles every sample of `input` as described above and returns once `input`
// is closed and drained. On every way out, also when a panic passes, closes the exit token.
// Each sample is sent to `output` (waiting while it is full), unchanged but for the fault-count
// point (kind 'c', the number of faults finished at its observation).
void DetectFaults(const DetectFaultsOptions& options);
// The same task on an executor (kit/coro.h); DetectFaults runs it on the calling thread.
kit::Coro<> DetectFaultsTask(DetectFaultsOptions options);

// One pair for the detectors.
struct Observation {
  double throughput = 0;  // operations per second
  double concurrency = 0;
  ts::Ts timestamp;  // the second of the concurrency value

  friend bool operator==(const Observation&, const Observation&) = default;
};

// The pairing of the two series, kept across the samples of one run.
class SeriesPairing {
 public:
  SeriesPairing(std::string throughput_metric, std::vector<std::string> concurrency_metrics,
                std::function<int32_t()> uptime);

  // Takes in one sample; the observation it completes, if any. A sample seen before the
  // concurrency metric is chosen (and not choosing it) is ignored.
  std::optional<Observation> Add(const telemetry::Sample& sample);

  // The chosen concurrency metric; empty until chosen.
  const std::string& concurrency_metric() const { return concurrency_metric_; }

 private:
  bool Choose(const telemetry::Sample& sample);

  std::string throughput_metric_;
  std::vector<std::string> candidates_;
  std::function<int32_t()> uptime_;
  std::string concurrency_metric_;
  // Pending values; a time stamp of 0 means none.
  double pending_concurrency_ = 0;
  ts::Ts pending_concurrency_ts_;
  double pending_throughput_ = 0;
  ts::Ts pending_throughput_ts_;
  // The throughput reading of the last observation; a time stamp of 0 means none yet.
  double previous_throughput_ = 0;
  ts::Ts previous_throughput_ts_;
};

// The message of a fault event: "<display name> Stall - Duration %.2fs, Severity %.2f".
std::string FaultMessage(std::string_view display_name, double duration, double score);

}  // namespace tq::faults

#endif  // TQ_MONGO_FAULTS_FAULTS_H_
