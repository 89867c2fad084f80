// Metric samples: one batch of points of one host at one second, and the helpers that make
// metric names out of outside text.
//
// A Sample is a plain value built by one task and then handed over (moved) on a channel; after
// the hand-over the producer no longer touches it. Nothing here locks.
#ifndef TQ_FOUNDATION_TELEMETRY_SAMPLE_H_
#define TQ_FOUNDATION_TELEMETRY_SAMPLE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/ts/ts.h"

namespace tq::telemetry {

// Kinds of point; the letter travels as is in the aggregator datagrams.
inline constexpr uint8_t kGauge = 'g';       // the level at the sample's second
inline constexpr uint8_t kCount = 'c';       // the increment since the previous sample
inline constexpr uint8_t kCumulative = 'd';  // the current reading of an ever-growing total
inline constexpr uint8_t kDuration = 't';    // nanoseconds (only the aggregator client uses it)

// One metric point.
struct Specimen {
  std::string Name;  // full metric name, equal to its key in Sample::Points
  double Value = 0;
  uint8_t Type = 0;  // kind letter
};

// One point flattened with its sample's host and time stamp.
struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;
  ts::Ts Timestamp;
  double Rate = 0;  // always 0 when built from a sample
};

// Looks points up by any string-like name without building a std::string.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
using PointMap = std::unordered_map<std::string, Specimen, NameHash, std::equal_to<>>;

struct Sample {
  uint64_t Host = 0;  // host id in the service; 0 means no host
  ts::Ts Timestamp;
  PointMap Points;  // at most one point per name; iteration order is unspecified

  // Stores the point under `name`, replacing any point of the same name.
  void Add(std::string name, double value, uint8_t type);
  // The point of that name, or nullptr. The pointer is valid until the next Add.
  const Specimen* Get(std::string_view name) const;
  size_t GetNumMetrics() const { return Points.size(); }
  // One Observation per point, in the map's iteration order, with Rate 0.
  std::vector<Observation> GetObservations() const;
};

Sample NewSample(uint64_t host, ts::Ts timestamp);

// Makes a metric name out of outside text, byte by byte: 'a'..'z', '0'..'9', '.' and '?' are
// kept, 'A'..'Z' lowered; every other byte (also '_', blanks and bytes of 0x80 or above)
// writes one '_', except at the start of the result and after a '_' already written. So a
// leading run of other bytes disappears and any later run becomes one '_'.
std::string ScrubMetricName(std::string_view s);
// The same with '.' among the other bytes: the result is one dot-free name component.
std::string ScrubMetricNameComponent(std::string_view s);
// Replaces each run of decimal digits by one '?'; every other byte is copied.
std::string DigestNumbers(std::string_view s);

}  // namespace tq::telemetry

#endif  // TQ_FOUNDATION_TELEMETRY_SAMPLE_H_
