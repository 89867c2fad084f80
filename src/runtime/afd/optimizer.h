// Model selection: one series is followed by a grid of models, and the best of those that
// currently cover the series well enough is the one that judges the next observation.
//
// Not thread-safe: an optimizer belongs to one detector.
#ifndef TQ_RUNTIME_AFD_OPTIMIZER_H_
#define TQ_RUNTIME_AFD_OPTIMIZER_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "kit/error.h"
#include "runtime/afd/model.h"

namespace tq::afd {

class Optimizer {
 public:
  // Observations needed before Select can succeed.
  static constexpr int64_t kWarmUp = 31;

  Optimizer(double coverage_threshold, std::vector<std::unique_ptr<model::Model>> models);

  // Updates every model, in list order, with `x` and counts the observation.
  void Update(double x);
  // The model with the smallest square error among those whose coverage is strictly above the
  // threshold (the earliest in the list on a tie). Errors: "optimizer: warming up" while fewer
  // than 31 observations were made, "optimizer: all models unsuitable" when no model covers
  // enough. The model stays owned by the optimizer.
  kit::Result<const model::Model*> Select() const;

  const std::vector<std::unique_ptr<model::Model>>& models() const { return models_; }
  int64_t observed() const { return observed_; }

 private:
  double coverage_threshold_;
  std::vector<std::unique_ptr<model::Model>> models_;
  int64_t observed_ = 0;
};

}  // namespace tq::afd

#endif  // TQ_RUNTIME_AFD_OPTIMIZER_H_
