#include "foundation/telemetry/lasting_names.h"

namespace tq::telemetry {

MetricName LastingNames::Get(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = names_.find(name);
  if (it == names_.end()) {
    if (names_.size() >= capacity_) return MetricName(name);
    it = names_.emplace(name).first;
  }
  return MetricName::Lasting(*it);
}

}  // namespace tq::telemetry
