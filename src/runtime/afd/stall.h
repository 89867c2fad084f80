// The stall detector: a stall is throughput falling below its predicted range while
// concurrency rises above its own.
//
// Each series is followed by an optimizer over a grid of level-and-trend models (ewma.h); the
// grid comes from the Config: every level factor from LevelFactorMin, multiplied by
// LevelFactorInc while below LevelFactorMax, crossed with every interval multiplier from
// MultFactorMin, multiplied by MultFactorInc while below MultFactorMax. An observation is
// judged against the models as they were before it, and then added to them.
//
// A fault needs: both series past their warm-up with a model covering more than MinCoverage;
// throughput strictly below the throughput model's interval; concurrency strictly above the
// concurrency model's interval; a concurrency mean of at least 4 x MultFactorMin; and a severity
//   |(t - meanT) / sqrt(squareErrorT)| + |(c - meanC) / sqrt(squareErrorC)|
// of at least MinSeverityThreshold. A deviation over a zero square error (a series that never
// varied) makes the severity infinite, which counts as a fault.
//
// Not thread-safe: a detector belongs to one task.
#ifndef TQ_RUNTIME_AFD_STALL_H_
#define TQ_RUNTIME_AFD_STALL_H_

#include <memory>
#include <optional>

#include "kit/error.h"
#include "runtime/afd/detector.h"
#include "runtime/afd/fault.h"
#include "runtime/afd/optimizer.h"

namespace tq::afd::stall {

struct Config {
  double ErrorDecay;
  double LevelFactorMin;
  double LevelFactorMax;
  double LevelFactorInc;
  double MultFactorMin;
  double MultFactorMax;
  double MultFactorInc;
  double TrendFactor;
  double MinCoverage;
  double MinSeverityThreshold;
};

// The default set (25 models per series).
inline constexpr Config kDefaultConfig{
    0.03686635944700463, 0.01, 0.03, 1.25, 2.1, 6.0, 1.25, 0, 0.8, 6.0};
// The "disk" set (40 models per series).
inline constexpr Config kDiskConfig{
    0.03686635944700463, 0.0002, 0.001, 1.25, 3.0, 8.0, 1.25, 0.00089, 0.85, 6.0};

// Lower and upper bounds of the selected models' intervals, concurrency first.
struct PredictionRanges {
  double ConcurrencyLower;
  double ConcurrencyUpper;
  double ThroughputLower;
  double ThroughputUpper;
};
// Means of the selected models, concurrency first.
struct MeanValues {
  double Concurrency;
  double Throughput;
};

class Detector : public detector::Detector {
 public:
  explicit Detector(const Config& config);

  std::optional<Fault> Update(double throughput, double concurrency) override;

  // Select both models (the error of a failing selection otherwise).
  kit::Result<PredictionRanges> PredictionIntervals() const;
  kit::Result<MeanValues> Means() const;

  const Config& config() const { return config_; }
  const Optimizer& throughput_optimizer() const { return tput_optimizer_; }
  const Optimizer& concurrency_optimizer() const { return conc_optimizer_; }

 private:
  std::optional<Fault> Judge(double t, double c) const;

  Optimizer tput_optimizer_;
  Optimizer conc_optimizer_;
  Config config_;
};

// A detector with `config`, or with the default set when none is given.
std::unique_ptr<Detector> New(const std::optional<Config>& config = std::nullopt);

}  // namespace tq::afd::stall

#endif  // TQ_RUNTIME_AFD_STALL_H_
