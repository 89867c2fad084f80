// Metric samples: one batch of points of one host at one second, and the helpers that make
// metric names out of outside text.
//
// A Sample is a plain value built by one task and then handed over (moved) on a channel; after
// the hand-over the producer no longer touches it. Nothing here locks.
#ifndef TQ_FOUNDATION_TELEMETRY_SAMPLE_H_
#define TQ_FOUNDATION_TELEMETRY_SAMPLE_H_

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/ts/ts.h"

namespace tq::telemetry {

// Kinds of point; the letter travels as is in the aggregator datagrams.
inline constexpr uint8_t kGauge = 'g';       // the level at the sample's second
inline constexpr uint8_t kCount = 'c';       // the increment since the previous sample
inline constexpr uint8_t kCumulative = 'd';  // the current reading of an ever-growing total
inline constexpr uint8_t kDuration = 't';    // nanoseconds (only the aggregator client uses it)

// A metric name: text of its own, or a view of text that lasts as long as the program (a name
// table's). Copying a lasting name copies the view only, so a producer whose names come from
// fixed tables builds its samples without copying a name. Reads as a std::string_view. A name is
// two words, so that a sample's hundreds of points take little memory to write and to read.
class MetricName {
 public:
  MetricName() = default;
  MetricName(const std::string& text) { Own(text); }  // NOLINT: implicit by design
  MetricName(std::string_view text) { Own(text); }    // NOLINT
  MetricName(const char* text) { Own(text); }         // NOLINT
  MetricName(const MetricName& other) { *this = other; }
  MetricName(MetricName&& other) noexcept { Take(other); }
  MetricName& operator=(const MetricName& other) {
    if (this == &other) return *this;
    if (other.lasting_) {
      Release();
      data_ = other.data_;
      size_ = other.size_;
      lasting_ = true;
    } else {
      MetricName copy(other.view());
      Release();
      Take(copy);
    }
    return *this;
  }
  MetricName& operator=(MetricName&& other) noexcept {
    if (this != &other) {
      Release();
      Take(other);
    }
    return *this;
  }
  ~MetricName() { Release(); }

  // A name that views `text`, which must stay unchanged until the program ends.
  static MetricName Lasting(std::string_view text) {
    MetricName n;
    n.data_ = text.data();
    n.size_ = Size(text);
    n.lasting_ = true;
    return n;
  }

  std::string_view view() const { return std::string_view(data_, size_); }
  operator std::string_view() const { return view(); }  // NOLINT: implicit by design
  std::string str() const { return std::string(view()); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool lasting() const { return lasting_; }

  friend bool operator==(const MetricName& a, std::string_view b) { return a.view() == b; }
  friend auto operator<=>(const MetricName& a, std::string_view b) { return a.view() <=> b; }
  friend std::ostream& operator<<(std::ostream& out, const MetricName& n) {
    return out << n.view();
  }

 private:
  static uint32_t Size(std::string_view text) {
    if (text.size() > UINT32_MAX) throw std::length_error("metric name too long");
    return static_cast<uint32_t>(text.size());
  }
  // Makes this empty name own a copy of `text`.
  void Own(std::string_view text) {
    size_ = Size(text);
    if (size_ == 0) return;
    char* copy = new char[size_];
    std::memcpy(copy, text.data(), size_);
    data_ = copy;
  }
  // Moves `other`'s text into this name, which holds none; `other` ends empty.
  void Take(MetricName& other) noexcept {
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    lasting_ = std::exchange(other.lasting_, false);
  }
  void Release() noexcept {
    if (!lasting_) delete[] data_;
    data_ = nullptr;
    size_ = 0;
    lasting_ = false;
  }

  const char* data_ = nullptr;  // owned unless lasting_
  uint32_t size_ = 0;
  bool lasting_ = false;
};

// One metric point.
struct Specimen {
  MetricName Name;  // full metric name, the name it is found under in Sample::Points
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

// Looks texts up by any string-like key without building a std::string.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// The points of a sample, at most one per name, kept in one array in the order their names were
// first added, with an open-addressing index over it: a sample of n points makes a few
// allocations for its storage (none after reserve(n)) plus one per name that is not lasting.
// Iterates as a sequence of Specimen.
class PointMap {
 public:
  using const_iterator = std::vector<Specimen>::const_iterator;

  // Stores the point under `name`, replacing the value and kind of a point of the same name.
  void Add(MetricName name, double value, uint8_t type);
  // The same for a name whose Hash is known: a producer that makes the same names every time
  // hashes each once.
  void Add(MetricName name, uint32_t hash, double value, uint8_t type);
  // The hash the index keeps of a name.
  static uint32_t Hash(std::string_view name) { return static_cast<uint32_t>(NameHash()(name)); }
  // The point of that name, or nullptr. The pointer is valid until the next Add.
  const Specimen* Find(std::string_view name) const;
  // Room for `n` points without further allocation.
  void reserve(size_t n);

  size_t size() const { return points_.size(); }
  bool empty() const { return points_.empty(); }
  const_iterator begin() const { return points_.begin(); }
  const_iterator end() const { return points_.end(); }

 private:
  // One slot of the index: 1 + the point's position in points_ (0: empty), and its name's hash.
  struct Slot {
    uint32_t index = 0;
    uint32_t hash = 0;
  };

  // The position of the slot holding `name`, or of the empty slot where it belongs; slots_ must
  // not be empty.
  size_t SlotOf(std::string_view name, uint32_t hash) const;
  // Rebuilds the index with room for `n` points at a load of at most one half.
  void Reindex(size_t n);

  std::vector<Specimen> points_;
  std::vector<Slot> slots_;  // empty, or a power of two in size
};

struct Sample {
  uint64_t Host = 0;  // host id in the service; 0 means no host
  ts::Ts Timestamp;
  PointMap Points;  // at most one point per name, in the order the names were first added

  // Stores the point under `name`, replacing any point of the same name.
  void Add(MetricName name, double value, uint8_t type) {
    Points.Add(std::move(name), value, type);
  }
  // The point of that name, or nullptr. The pointer is valid until the next Add.
  const Specimen* Get(std::string_view name) const { return Points.Find(name); }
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
// ScrubMetricName(s) appended to `out` (the rule's "start" is where `s` begins in `out`).
void AppendScrubbedMetricName(std::string& out, std::string_view s);
// The same with '.' among the other bytes: the result is one dot-free name component.
std::string ScrubMetricNameComponent(std::string_view s);
// Replaces each run of decimal digits by one '?'; every other byte is copied.
std::string DigestNumbers(std::string_view s);

}  // namespace tq::telemetry

#endif  // TQ_FOUNDATION_TELEMETRY_SAMPLE_H_
