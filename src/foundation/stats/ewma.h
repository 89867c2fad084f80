// Exponentially weighted moving averages.
//
// `SimpleEWMA` has a fixed decay of 2/31 (an age of 30 samples) and takes its first sample as the
// average. `VariableEWMA` has a decay chosen at creation, sums its first ten samples as a warm-up
// and answers 0 until the eleventh sample makes the average available. `NewMovingAverage` picks
// the kind from the age.
//
// Not thread-safe: an average belongs to one task.
#ifndef TQ_FOUNDATION_STATS_EWMA_H_
#define TQ_FOUNDATION_STATS_EWMA_H_

#include <cstdint>
#include <memory>
#include <optional>

namespace tq::ewma {

// The age of the simple average, in samples.
inline constexpr double kAvgMetricAge = 30;
// Samples a VariableEWMA sums before its average is available.
inline constexpr uint8_t kWarmupSamples = 10;

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double value) = 0;
  virtual void Set(double value) = 0;
  virtual double Value() const = 0;
};

class SimpleEWMA : public MovingAverage {
 public:
  static constexpr double kDecay = 2 / (kAvgMetricAge + 1);

  // While the average is exactly 0 the value becomes the average; otherwise it is blended in
  // with the decay 2/31.
  void Add(double value) override;
  void Set(double value) override { value_ = value; }
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

class VariableEWMA : public MovingAverage {
 public:
  explicit VariableEWMA(double decay) : decay_(decay) {}

  void Add(double value) override;
  // Sets the average; the average counts as warmed up afterwards.
  void Set(double value) override;
  // 0 while ten or fewer samples were added (and Set was not called).
  double Value() const override;

  double decay() const { return decay_; }

 private:
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;
};

// Age absent or exactly 30: a SimpleEWMA; otherwise a VariableEWMA with decay 2 / (age + 1).
std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age = std::nullopt);

}  // namespace tq::ewma

#endif  // TQ_FOUNDATION_STATS_EWMA_H_
