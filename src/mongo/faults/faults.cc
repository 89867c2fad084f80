/*
 * Watches a stream of samples for stalls and passes each sample on. SeriesPairing joins a
 * throughput counter and a concurrency value of the same timestamp into an observation, with the
 * counter turned into a rate. DetectFaultsTask feeds the observations to the fault detector,
 * forwards started and finished faults to their channels, and may add a fault count to the sample
 * before sending it out. The pairing keeps state between samples, so they must arrive in time
 * order for the rates to mean anything.
 */
#include "mongo/faults/faults.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "foundation/log/log.h"
#include "foundation/uptime/uptime.h"
#include "runtime/afd/fault_detector.h"

namespace tq::faults {

namespace {

// Closes the exit token on every way out of DetectFaults.
class TokenCloser {
 public:
  explicit TokenCloser(ExitToken* token) : token_(token) {}
  TokenCloser(const TokenCloser&) = delete;
  TokenCloser& operator=(const TokenCloser&) = delete;
  // Close() may throw if another holder closes the token after the check. The exception must stay
  // inside, since one that leaves a destructor ends the program.
  ~TokenCloser() {
    if (token_ == nullptr) return;
    try {
      if (!token_->Closed()) token_->Close();
    } catch (...) {  // closed meanwhile by someone else: nothing left to do
    }
  }

 private:
  ExitToken* token_;
};

// The finite value of `name` in `sample`, if it holds one.
std::optional<double> FiniteValue(const telemetry::Sample& sample, std::string_view name) {
  const telemetry::Specimen* p = sample.Get(name);
  if (p == nullptr) return std::nullopt;
  if (!std::isfinite(p->Value)) {
    log::Debugf("DetectFaults: ignoring {} value {} at {}", name, p->Value,
                sample.Timestamp.value());
    return std::nullopt;
  }
  return p->Value;
}

}  // namespace

std::string FaultMessage(std::string_view display_name, double duration, double score) {
  return fmt::format("{} Stall - Duration {:.2f}s, Severity {:.2f}", display_name, duration, score);
}

// An empty `uptime` function is replaced by the process's own uptime; a test can supply another.
SeriesPairing::SeriesPairing(std::string throughput_metric,
                             std::vector<std::string> concurrency_metrics,
                             std::function<int32_t()> uptime)
    : throughput_metric_(std::move(throughput_metric)),
      candidates_(std::move(concurrency_metrics)),
      uptime_(uptime ? std::move(uptime) : std::function<int32_t()>(uptime::GetUptimeSeconds)) {}

// The first candidate found is kept for good, so the concurrency series never changes its meaning
// midway.
bool SeriesPairing::Choose(const telemetry::Sample& sample) {
  if (!concurrency_metric_.empty()) return true;
  if (candidates_.empty()) return false;
  // Later candidates become eligible as uptime grows. With three candidates and an uptime of
  // exactly kUptimePerCandidate, this gives min(1, 2) = 1: index 1 is tried, then 0, while 2 must
  // wait. Negative uptime counts as 0.
  const int64_t allowed = std::min<int64_t>(std::max<int32_t>(uptime_(), 0) / kUptimePerCandidate,
                                            static_cast<int64_t>(candidates_.size()) - 1);
  for (int64_t i = allowed; i >= 0; --i) {
    const std::string& name = candidates_[static_cast<size_t>(i)];
    if (sample.Get(name) != nullptr) {
      concurrency_metric_ = name;
      log::Println("DetectFaults: using", name, "for concurrency");
      return true;
    }
  }
  return false;
}

// The two metrics may come in separate samples; each waits as pending until the other arrives with
// the same timestamp. A newer value replaces a waiting one.
std::optional<Observation> SeriesPairing::Add(const telemetry::Sample& sample) {
  if (!Choose(sample)) return std::nullopt;
  if (std::optional<double> c = FiniteValue(sample, concurrency_metric_)) {
    pending_concurrency_ = *c;
    pending_concurrency_ts_ = sample.Timestamp;
  }
  if (std::optional<double> t = FiniteValue(sample, throughput_metric_)) {
    pending_throughput_ = *t;
    pending_throughput_ts_ = sample.Timestamp;
  }
  // A default timestamp means that nothing is pending.
  if (pending_concurrency_ts_ == ts::Ts() || pending_concurrency_ts_ != pending_throughput_ts_) {
    return std::nullopt;
  }

  // The rate stays 0 for the first pair, when time has not advanced and when the counter fell, as
  // after a restart. Otherwise 100 at time 10 and 160 at time 12 give 60 / 2 = 30.
  double rate = 0;
  if (previous_throughput_ts_ != ts::Ts() && previous_throughput_ts_ < pending_throughput_ts_ &&
      pending_throughput_ >= previous_throughput_) {
    rate = (pending_throughput_ - previous_throughput_) /
           static_cast<double>(pending_throughput_ts_.value() - previous_throughput_ts_.value());
  }
  // Updated even when the rate was forced to 0, so after a counter reset the next rate starts from
  // the new, lower value.
  previous_throughput_ = pending_throughput_;
  previous_throughput_ts_ = pending_throughput_ts_;

  const Observation obs{rate, pending_concurrency_, pending_concurrency_ts_};
  pending_concurrency_ = 0;
  pending_concurrency_ts_ = ts::Ts();
  pending_throughput_ = 0;
  pending_throughput_ts_ = ts::Ts();
  // Finite inputs can still overflow: 1e308 minus -1e308 is infinite.
  if (!std::isfinite(obs.throughput)) {
    log::Debugf("DetectFaults: no observation at {}: rate {} is not finite", obs.timestamp.value(),
                obs.throughput);
    return std::nullopt;
  }
  return obs;
}

void DetectFaults(const DetectFaultsOptions& options) { kit::BlockOn(DetectFaultsTask(options)); }

// Takes the options by value so that the coroutine has its own copy across suspensions; the
// channels and the token behind the pointers must outlive it.
kit::Coro<> DetectFaultsTask(DetectFaultsOptions options) {
  // Declared first and so destroyed last of the locals: the token closes after the detector is
  // gone.
  TokenCloser closer(options.exit_token);
  kit::Clock& clock = options.clock != nullptr ? *options.clock : kit::RealClock();
  afd::FaultDetector registry(clock);
  std::vector<std::string> detectors{"stall"};
  if (!options.disable_pileup_detector) detectors.emplace_back("pile-up");
  (void)registry.Register(detectors);  // known names: cannot fail
  SeriesPairing pairing(options.throughput_metric, options.concurrency_metrics, options.uptime);

  // Ends when Recv yields no sample.
  while (std::optional<telemetry::Sample> sample = co_await kit::Recv(*options.input)) {
    if (std::optional<Observation> obs = pairing.Add(*sample)) {
      const uint64_t host = sample->Host;
      auto prepare = [&](api::Event& e) {
        e.Host = host;
        e.Type = options.display_name + " Stall";
        e.Metric = options.throughput_metric;
        e.Level = "warn";
        e.Message = FaultMessage(options.display_name, e.Duration, e.Score);
      };
      if (registry.AddObservation(obs->throughput, obs->concurrency, obs->timestamp)) {
        log::Println("fault in progress");
        std::vector<afd::EventPtr> started = registry.TakeStarted();
        if (options.faults_out != nullptr) {
          registry.ForwardFaults(started, *options.faults_out, kTrackerLabel, prepare);
        }
      }
      // Checked at each observation, whether or not a fault is in progress.
      const std::vector<afd::EventPtr> finished = registry.TakeFinished();
      if (options.send_faults && options.events != nullptr) {
        registry.ForwardFaults(finished, *options.events, kAPILabel, prepare);
      }
      // The count is added even when sending faults is turned off.
      if (!finished.empty() && !options.fault_count_metric.empty()) {
        sample->Add(options.fault_count_metric, static_cast<double>(finished.size()),
                    telemetry::kCount);
      }
    }
    // Comes last because the sample is moved away; samples that gave no observation are passed on
    // too.
    options.output->Send(std::move(*sample));
  }
}

}  // namespace tq::faults
