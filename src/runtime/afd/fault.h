// The finding of a fault detector.
#ifndef TQ_RUNTIME_AFD_FAULT_H_
#define TQ_RUNTIME_AFD_FAULT_H_

#include <cstdint>
#include <string>

namespace tq::afd {

struct Fault {
  std::string Detector;  // "stall" or "pile-up"
  int64_t Duration = 0;  // left 0 by the detectors; the registry sets it
  double Severity = 0;
  std::string Diagnostics;
};

}  // namespace tq::afd

#endif  // TQ_RUNTIME_AFD_FAULT_H_
