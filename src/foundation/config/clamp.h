// Clamps for options that size a container or set a period.
//
// A capacity of 0 or beyond what a container can hold, or a period of 0 or less, would panic or
// divide by zero deep inside the code that uses it. The start-up passes every such option
// through `ClampOption` once all configuration sources are applied, so a bad value costs one
// WARN line instead of the process.
#ifndef TQ_FOUNDATION_CONFIG_CLAMP_H_
#define TQ_FOUNDATION_CONFIG_CLAMP_H_

#include <chrono>
#include <cstdint>
#include <string_view>

namespace tq::config {

// The largest capacity the sketches' prime table can size; the upper bound of every capacity
// option (lists and LRU sets are bounded the same way).
inline constexpr int64_t kMaxCapacity = 1'048'588;

// The longest period an option may give (100 years): a time of this century moved by it either
// way still fits a time point, where a period near the duration type's limit would overflow.
inline constexpr std::chrono::nanoseconds kMaxPeriod = std::chrono::hours(24 * 365 * 100);

// Keeps `value`, the value of option `name`, within [min, max]. A value below `min` (or NaN)
// becomes `min`, one above `max` becomes `max`, each with one WARN line of the process log:
// "option <name>: <given> is out of range, using <used>", the values in their option text form
// (durations as 1m30s). Returns whether the value changed. For int64_t, uint64_t, double and
// durations.
// REQUIRES: min <= max.
template <class T>
bool ClampOption(std::string_view name, T& value, T min, T max);

extern template bool ClampOption(std::string_view, int64_t&, int64_t, int64_t);
extern template bool ClampOption(std::string_view, uint64_t&, uint64_t, uint64_t);
extern template bool ClampOption(std::string_view, double&, double, double);
extern template bool ClampOption(std::string_view, std::chrono::nanoseconds&,
                                 std::chrono::nanoseconds, std::chrono::nanoseconds);

}  // namespace tq::config

#endif  // TQ_FOUNDATION_CONFIG_CLAMP_H_
