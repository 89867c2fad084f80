// The interface of a self-tuning model of one series, as the optimizer selects among them.
#ifndef TQ_RUNTIME_AFD_MODEL_H_
#define TQ_RUNTIME_AFD_MODEL_H_

#include <string>

#include "runtime/afd/interval.h"

namespace tq::afd::model {

class Model {
 public:
  virtual ~Model() = default;

  // Smoothed share of recent observations that fell inside the prediction interval.
  virtual double Coverage() const = 0;
  // The level, without the trend.
  virtual double Mean() const = 0;
  // The range the next observation is expected in.
  virtual Interval PredictionInterval() const = 0;
  // The smoothed squared error of the predictions.
  virtual double SquareError() const = 0;
  // Adds one observation.
  virtual void Update(double x) = 0;
  // The model's parameters and state, for diagnostics.
  virtual std::string String() const = 0;
};

}  // namespace tq::afd::model

#endif  // TQ_RUNTIME_AFD_MODEL_H_
