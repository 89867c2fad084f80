/*
 * Blends samples into a running average, where the newest one weighs the decay and the old average
 * the rest.
 */
#include "foundation/stats/ewma.h"

namespace tq::ewma {

void SimpleEWMA::Add(double value) {
  if (value_ == 0) {
    value_ = value;
  } else {
    value_ = value * kDecay + value_ * (1 - kDecay);
  }
}

void VariableEWMA::Add(double value) {
  if (count_ < kWarmupSamples) {
    ++count_;
    value_ += value;
    return;
  }
  // Runs once, on the eleventh sample: the sum becomes a mean before blending, so ten samples of 2
  // give 20 / 10 = 2.
  if (count_ == kWarmupSamples) {
    count_ = kWarmupSamples + 1;
    value_ = value_ / kWarmupSamples;
  }
  value_ = value * decay_ + value_ * (1 - decay_);
}

void VariableEWMA::Set(double value) {
  value_ = value;
  // Skips the remaining warm-up, so the value set is not divided as a sum.
  if (count_ <= kWarmupSamples) count_ = kWarmupSamples + 1;
}

double VariableEWMA::Value() const { return count_ <= kWarmupSamples ? 0 : value_; }

std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age) {
  if (!age.has_value() || *age == kAvgMetricAge) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(2 / (*age + 1));
}

}  // namespace tq::ewma
