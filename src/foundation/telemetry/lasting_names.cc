/*
 * Interns names under one mutex: a miss copies the text into a block and stores a view of that
 * copy, which later calls return.
 */
#include "foundation/telemetry/lasting_names.h"

#include <algorithm>
#include <cstring>

namespace tq::telemetry {
namespace {

constexpr size_t kBlockSize = 16 * 1024;

}  // namespace

MetricName LastingNames::Get(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = names_.find(name);
  if (it == names_.end()) {
    if (names_.size() >= capacity_) return MetricName(name);
    it = names_.insert(Keep(name)).first;
  }
  return MetricName::Lasting(*it);
}

std::string_view LastingNames::Keep(std::string_view name) {
  // Blocks are never resized or freed here, so earlier views stay valid; a 40000-byte name gets a
  // block of exactly 40000.
  if (blocks_.empty() || size_ - used_ < name.size()) {
    size_ = std::max(kBlockSize, name.size());
    blocks_.push_back(std::make_unique<char[]>(size_));
    used_ = 0;
  }
  char* const at = blocks_.back().get() + used_;
  if (!name.empty()) std::memcpy(at, name.data(), name.size());
  used_ += name.size();
  return std::string_view(at, name.size());
}

}  // namespace tq::telemetry
