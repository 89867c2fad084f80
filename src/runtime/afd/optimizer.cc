/*
 * Feeds one series to a list of models and picks the one to judge by from their running coverage
 * and error.
 */
#include "runtime/afd/optimizer.h"

#include <utility>

namespace tq::afd {

Optimizer::Optimizer(double coverage_threshold, std::vector<std::unique_ptr<model::Model>> models)
    : coverage_threshold_(coverage_threshold), models_(std::move(models)) {}

void Optimizer::Update(double x) {
  for (const auto& m : models_) m->Update(x);
  ++observed_;
}

kit::Result<const model::Model*> Optimizer::Select() const {
  if (observed_ < kWarmUp) return kit::Error("optimizer: warming up");
  const model::Model* best = nullptr;
  for (const auto& m : models_) {
    // Negated so that a NaN coverage is skipped too.
    if (!(m->Coverage() > coverage_threshold_)) continue;
    // Strictly less, so an equal later model does not replace an earlier one.
    if (best == nullptr || m->SquareError() < best->SquareError()) best = m.get();
  }
  if (best == nullptr) return kit::Error("optimizer: all models unsuitable");
  return best;
}

}  // namespace tq::afd
