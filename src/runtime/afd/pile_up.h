// The pile-up detector: concurrency at or above 100 for 60 observations in a row is a fault,
// reported on every further such observation (severity concurrency / 10) until concurrency
// falls below 100, which starts the count again.
//
// A zero record is ready to use. Not thread-safe: a detector belongs to one task.
#ifndef TQ_RUNTIME_AFD_PILE_UP_H_
#define TQ_RUNTIME_AFD_PILE_UP_H_

#include <cstdint>
#include <optional>

#include "runtime/afd/detector.h"
#include "runtime/afd/fault.h"

namespace tq::afd::pile_up {

inline constexpr double kConcurrencyThreshold = 100;
inline constexpr int64_t kObservationsOverThreshold = 60;

class Detector : public detector::Detector {
 public:
  std::optional<Fault> Update(double throughput, double concurrency) override;

  int64_t time_over_threshold() const { return time_over_threshold_; }

 private:
  int64_t time_over_threshold_ = 0;
};

}  // namespace tq::afd::pile_up

#endif  // TQ_RUNTIME_AFD_PILE_UP_H_
