// Lasting metric names (sample.h's MetricName::Lasting), kept in a table.
#ifndef TQ_FOUNDATION_TELEMETRY_LASTING_NAMES_H_
#define TQ_FOUNDATION_TELEMETRY_LASTING_NAMES_H_

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "foundation/telemetry/sample.h"

namespace tq::telemetry {

// A table of lasting names for a producer that makes the same names again and again: each
// distinct name is kept once, for the rest of the program, so that the samples after the first
// view it instead of copying it. Past `capacity` distinct names, further names are returned as
// copies of their own. A table is made once and never destroyed (samples in flight when the
// program ends may view its names). Thread-safe.
class LastingNames {
 public:
  explicit LastingNames(size_t capacity) : capacity_(capacity) {}
  LastingNames(const LastingNames&) = delete;
  LastingNames& operator=(const LastingNames&) = delete;

  MetricName Get(std::string_view name);

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::unordered_set<std::string, NameHash, std::equal_to<>> names_;
};

}  // namespace tq::telemetry

#endif  // TQ_FOUNDATION_TELEMETRY_LASTING_NAMES_H_
