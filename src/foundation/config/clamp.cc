/*
 * Works out the bounded value in a copy, so that the warning can show both values before the
 * caller's variable is overwritten; other files can use just the four types instantiated at the
 * end.
 */
#include "foundation/config/clamp.h"

#include <cmath>
#include <type_traits>

#include "foundation/config/value.h"
#include "foundation/log/log.h"

namespace tq::config {

template <class T>
bool ClampOption(std::string_view name, T& value, T min, T max) {
  T used = value;
  if constexpr (std::is_floating_point_v<T>) {
    // NaN compares false with both bounds, so the two tests below would leave it as NaN.
    if (std::isnan(value)) used = min;
  }
  if (used < min) used = min;
  if (used > max) used = max;
  if (used == value) return false;
  log::Warnf("option {}: {} is out of range, using {}", name, internal::KindText(value),
             internal::KindText(used));
  value = used;
  return true;
}

template bool ClampOption(std::string_view, int64_t&, int64_t, int64_t);
template bool ClampOption(std::string_view, uint64_t&, uint64_t, uint64_t);
template bool ClampOption(std::string_view, double&, double, double);
template bool ClampOption(std::string_view, std::chrono::nanoseconds&, std::chrono::nanoseconds,
                          std::chrono::nanoseconds);

}  // namespace tq::config
