// The interface of a fault detector: it judges one (throughput, concurrency) observation at a
// time and reports a fault or nothing.
#ifndef TQ_RUNTIME_AFD_DETECTOR_H_
#define TQ_RUNTIME_AFD_DETECTOR_H_

#include <optional>

#include "runtime/afd/fault.h"

namespace tq::afd::detector {

class Detector {
 public:
  virtual ~Detector() = default;
  virtual std::optional<Fault> Update(double throughput, double concurrency) = 0;
};

}  // namespace tq::afd::detector

#endif  // TQ_RUNTIME_AFD_DETECTOR_H_
