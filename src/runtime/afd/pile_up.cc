/*
 * Counts high-concurrency observations in a row and reports a fault from the 60th on, whatever the
 * throughput.
 */
#include "runtime/afd/pile_up.h"

#include "kit/gotext.h"
#include "runtime/afd/fparith.h"

namespace tq::afd::pile_up {

std::optional<Fault> Detector::Update(double /*throughput*/, double concurrency) {
  // Negated so that NaN resets the count too.
  if (!(concurrency >= kConcurrencyThreshold)) {
    time_over_threshold_ = 0;
    return std::nullopt;
  }
  ++time_over_threshold_;
  if (time_over_threshold_ < kObservationsOverThreshold) return std::nullopt;
  Fault f;
  f.Detector = "pile-up";
  // A concurrency of 150 gives 15.
  f.Severity = concurrency / 10;
  f.Diagnostics = "pile-up {c: " + kit::FormatFloat(concurrency, 'f', 6) + "}";
  return f;
}

}  // namespace tq::afd::pile_up
