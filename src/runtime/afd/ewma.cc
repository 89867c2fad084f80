/*
 * Learns one series an observation at a time and predicts the range in which the next value should
 * fall. NaN in the level and then in the trend marks how far start-up has come, so Update takes a
 * different path for the first, the second and later observations. In each later step the old
 * state predicts and is scored before the new value changes it.
 */
#include "runtime/afd/ewma.h"

#include <cmath>
#include <limits>

#include "kit/gotext.h"
#include "runtime/afd/fparith.h"

namespace tq::afd::ewma {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double Square(double v) { return v * v; }

// The interval around prediction `p`.
Interval IntervalAround(double p, double error_below, double error_above, double multiplier) {
  // Worked example: p = 1004.6344, errors 28.6067 below and 50.3764 above, multiplier 2.1. The
  // roots round up to 6 and 8, giving 992.03 and 1021.43, so the interval is 992 to 1022. With
  // zero errors it shrinks to p rounded down and up.
  const double lower = std::floor(p - std::ceil(std::sqrt(error_below)) * multiplier);
  const double upper = std::ceil(std::ceil(std::sqrt(error_above)) * multiplier + p);
  return Interval(lower, upper);
}

std::string F4(double v) { return kit::FormatFloat(v, 'f', 4); }

}  // namespace

Model::Model(double alpha, double beta, double error_decay, double multiplier)
    : alpha_(alpha),
      beta_(beta),
      error_decay_(error_decay),
      level_value_(kNaN),
      trend_value_(kNaN),
      error_value_below_(kNaN),
      error_value_above_(kNaN),
      multiplier_(multiplier) {}

// Until the second observation the trend and errors are NaN, and so are both bounds.
Interval Model::PredictionInterval() const {
  return IntervalAround(level_value_ + trend_value_, error_value_below_, error_value_above_,
                        multiplier_);
}

double Model::SquareError() const { return error_value_below_ + error_value_above_; }

void Model::Update(double x) {
  if (std::isnan(level_value_)) {
    level_value_ = x;
    return;
  }
  const double p = level_value_ + trend_value_;
  const double inside = PredictionInterval().Contains(x) ? 1 : 0;
  // Must precede the changes below, or x would be judged by an interval that already knows it.
  // From 0, n hits in a row give 1 - (1 - alpha)^n: with alpha 0.0244140625, 0.799 after 65 and
  // 0.804 after 66.
  coverage_proportion_ = alpha_ * inside + (1 - alpha_) * coverage_proportion_;

  if (std::isnan(trend_value_)) {
    // With no trend there is no real prediction yet, so the distance to the first value seeds both
    // error bands.
    const double e = Square(level_value_ - x);
    error_value_below_ = e;
    error_value_above_ = e;
    level_value_ = (1 - alpha_) * level_value_ + alpha_ * x;
    // Uses the level just updated. With alpha and beta 0.5, values 10 then 20 give level 15 and
    // trend 2.5.
    trend_value_ = beta_ != 0 ? (x - level_value_) * beta_ : 0;
    return;
  }

  const double sq = Square(p - x);
  // Only the band on the side of the miss is updated. An exact hit takes the lower branch, where
  // its zero error shrinks that band.
  if (x > p) {
    error_value_above_ = (1 - error_decay_) * error_value_above_ + error_decay_ * sq;
  } else {
    error_value_below_ = (1 - error_decay_) * error_value_below_ + error_decay_ * sq;
  }
  const double old_level = level_value_;
  // Smoothing starts from the prediction, trend included, and not from the old level, which is
  // kept only to measure the step for the trend.
  level_value_ = (1 - alpha_) * p + alpha_ * x;
  trend_value_ = (1 - beta_) * trend_value_ + beta_ * (level_value_ - old_level);
}

std::string Model::String() const {
  return "(a=" + F4(alpha_) + ", b=" + F4(beta_) + ", m=" + F4(multiplier_) +
         "){l=" + F4(level_value_) + " t=" + F4(trend_value_) + " e=(" + F4(error_value_below_) +
         ", " + F4(error_value_above_) + ") c=" + F4(coverage_proportion_) + "}";
}

}  // namespace tq::afd::ewma
