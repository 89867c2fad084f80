// Lasting metric names (sample.h's MetricName::Lasting), kept in a table.
#ifndef TQ_FOUNDATION_TELEMETRY_LASTING_NAMES_H_
#define TQ_FOUNDATION_TELEMETRY_LASTING_NAMES_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "foundation/telemetry/sample.h"

namespace tq::telemetry {

// A table of lasting names for a producer that makes the same names again and again: each
// distinct name is kept once, for the rest of the program, so that the samples after the first
// view it instead of copying it. Past `capacity` distinct names, further names are returned as
// copies of their own. A table is made once and never destroyed (samples in flight when the
// program ends may view its names). Thread-safe.
//
// The texts lie side by side in blocks, in the order they were first asked for: a producer that
// makes its names in the order of its sample's points has them read one after another when the
// sample is encoded.
class LastingNames {
 public:
  explicit LastingNames(size_t capacity) : capacity_(capacity) {}
  LastingNames(const LastingNames&) = delete;
  LastingNames& operator=(const LastingNames&) = delete;

  MetricName Get(std::string_view name);

 private:
  // A lasting copy of `name` in the current block, or in a new one.
  std::string_view Keep(std::string_view name);

  const size_t capacity_;
  std::mutex mu_;
  std::unordered_set<std::string_view, NameHash> names_;  // views of the blocks' texts
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;  // bytes taken in the last block
  size_t size_ = 0;  // the last block's size
};

}  // namespace tq::telemetry

#endif  // TQ_FOUNDATION_TELEMETRY_LASTING_NAMES_H_
