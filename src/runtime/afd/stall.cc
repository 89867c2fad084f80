/*
 * Judges each pair of throughput and concurrency against the best model of either series, and then
 * feeds the pair to both model grids. Judging and the two query methods make the same selection,
 * so between updates the queries show the ranges and means the next observation will be held
 * against.
 */
#include "runtime/afd/stall.h"

#include <cmath>
#include <utility>
#include <vector>

#include "kit/gotext.h"
#include "runtime/afd/ewma.h"
#include "runtime/afd/fparith.h"

namespace tq::afd::stall {

namespace {

std::vector<std::unique_ptr<model::Model>> ModelGrid(const Config& c) {
  std::vector<std::unique_ptr<model::Model>> models;
  // Both increments must be above 1, or the loops would not end. By default the levels are 0.01,
  // 0.0125, ... up to about 0.0244, and five multipliers go with each.
  for (double a = c.LevelFactorMin; a < c.LevelFactorMax; a *= c.LevelFactorInc) {
    for (double m = c.MultFactorMin; m < c.MultFactorMax; m *= c.MultFactorInc) {
      models.push_back(std::make_unique<ewma::Model>(a, c.TrendFactor, c.ErrorDecay, m));
    }
  }
  return models;
}

// |deviation / sqrt(square_error)|: infinite for a deviation over a zero error.
double Term(double deviation, double square_error) {
  return std::fabs(deviation / std::sqrt(square_error));
}

std::string F6(double v) { return kit::FormatFloat(v, 'f', 6); }

}  // namespace

// The grids are built from the parameter because config_ is declared last and not yet initialized
// at that point.
Detector::Detector(const Config& config)
    : tput_optimizer_(config.MinCoverage, ModelGrid(config)),
      conc_optimizer_(config.MinCoverage, ModelGrid(config)),
      config_(config) {}

std::optional<Fault> Detector::Update(double throughput, double concurrency) {
  // Judged first: an outlier added beforehand would shift the range it is tested against.
  std::optional<Fault> fault = Judge(throughput, concurrency);
  tput_optimizer_.Update(throughput);
  conc_optimizer_.Update(concurrency);
  return fault;
}

std::optional<Fault> Detector::Judge(double t, double c) const {
  kit::Result<const model::Model*> tm = tput_optimizer_.Select();
  if (!tm.ok()) return std::nullopt;
  kit::Result<const model::Model*> cm = conc_optimizer_.Select();
  if (!cm.ok()) return std::nullopt;
  const model::Model& T = **tm;
  const model::Model& C = **cm;

  const Interval ti = T.PredictionInterval();
  // Below and Above are false for NaN, so a NaN observation or bound is no fault.
  if (!ti.Below(t)) return std::nullopt;
  const Interval ci = C.PredictionInterval();
  if (!ci.Above(c)) return std::nullopt;
  // With the default set the mean must reach 4 x 2.1 = 8.4, so a nearly idle series raises no
  // fault.
  if (C.Mean() < 4 * config_.MultFactorMin) return std::nullopt;

  // A throughput of 900 against a mean of 1000 and a square error of 400 adds |-100 / 20| = 5.
  const double severity = Term(t - T.Mean(), T.SquareError()) + Term(c - C.Mean(), C.SquareError());
  if (severity < config_.MinSeverityThreshold) return std::nullopt;

  Fault f;
  f.Detector = "stall";
  f.Severity = severity;
  f.Diagnostics = "{t: " + F6(t) + " " + ti.String() + ", c: " + F6(c) + " " + ci.String() +
                  "} ms{t: [" + T.String() + "], c: [" + C.String() + "]";
  return f;
}

kit::Result<PredictionRanges> Detector::PredictionIntervals() const {
  kit::Result<const model::Model*> tm = tput_optimizer_.Select();
  // Throughput is selected first, so its error is the one returned when both selections fail.
  if (!tm.ok()) return tm.error();
  kit::Result<const model::Model*> cm = conc_optimizer_.Select();
  if (!cm.ok()) return cm.error();
  const Interval ti = (*tm)->PredictionInterval();
  const Interval ci = (*cm)->PredictionInterval();
  return PredictionRanges{ci.Lower(), ci.Upper(), ti.Lower(), ti.Upper()};
}

kit::Result<MeanValues> Detector::Means() const {
  kit::Result<const model::Model*> tm = tput_optimizer_.Select();
  if (!tm.ok()) return tm.error();
  kit::Result<const model::Model*> cm = conc_optimizer_.Select();
  if (!cm.ok()) return cm.error();
  return MeanValues{(*cm)->Mean(), (*tm)->Mean()};
}

std::unique_ptr<Detector> New(const std::optional<Config>& config) {
  return std::make_unique<Detector>(config.value_or(kDefaultConfig));
}

}  // namespace tq::afd::stall
