// Holt's linear smoothing (level and trend) with asymmetric error bands.
//
// The level follows the observations with smoothing factor alpha, the trend follows the level's
// steps with factor beta. Squared prediction errors are smoothed with errorDecay separately for
// observations at or below the prediction and above it, and give the prediction interval:
//   lower = floor(p - ceil(sqrt(errorBelow)) * multiplier)
//   upper = ceil(ceil(sqrt(errorAbove)) * multiplier + p),   p = level + trend.
// The coverage is the alpha-smoothed share of observations that fell inside the interval
// predicted before them. A new model has level, trend and errors NaN and coverage 0: the first
// observation sets the level, the second the errors and the trend.
//
// Not thread-safe: a model belongs to one detector.
#ifndef TQ_RUNTIME_AFD_EWMA_H_
#define TQ_RUNTIME_AFD_EWMA_H_

#include <string>

#include "runtime/afd/interval.h"
#include "runtime/afd/model.h"

namespace tq::afd::ewma {

class Model : public model::Model {
 public:
  Model(double alpha, double beta, double error_decay, double multiplier);

  double Coverage() const override { return coverage_proportion_; }
  double Mean() const override { return level_value_; }
  Interval PredictionInterval() const override;
  // errorBelow + errorAbove.
  double SquareError() const override;
  void Update(double x) override;
  // "(a=%0.4f, b=%0.4f, m=%0.4f){l=%0.4f t=%0.4f e=(%0.4f, %0.4f) c=%0.4f}".
  std::string String() const override;

  double alpha() const { return alpha_; }
  double beta() const { return beta_; }
  double error_decay() const { return error_decay_; }
  double multiplier() const { return multiplier_; }

 private:
  double alpha_;
  double beta_;
  double error_decay_;
  double level_value_;
  double trend_value_;
  double error_value_below_;
  double error_value_above_;
  double coverage_proportion_ = 0;
  double multiplier_;
};

}  // namespace tq::afd::ewma

#endif  // TQ_RUNTIME_AFD_EWMA_H_
