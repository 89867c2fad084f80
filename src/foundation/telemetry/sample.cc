/*
 * Keeps a sample's points in an insertion-ordered array with a linear-probing hash index beside
 * it, and turns outside text into metric names. Add and Find share SlotOf, which yields the
 * matching slot or the empty one where the name belongs. Points are never removed singly, so a
 * probe may stop at the first empty slot.
 */
#include "foundation/telemetry/sample.h"

#include <utility>

namespace tq::telemetry {

void PointMap::Add(MetricName name, double value, uint8_t type) {
  // Hashed before the move, which leaves name empty.
  const uint32_t hash = Hash(name);
  Add(std::move(name), hash, value, type);
}

void PointMap::Add(MetricName name, uint32_t hash, double value, uint8_t type) {
  // Growing first keeps the slot reference below valid and leaves an empty slot to end the probe.
  // With 16 slots, the ninth point gives 18 > 16 and the index doubles to 32.
  if (2 * (points_.size() + 1) > slots_.size()) Reindex(points_.size() + 1);
  Slot& slot = slots_[SlotOf(name, hash)];
  if (slot.index != 0) {
    Specimen& p = points_[slot.index - 1];
    p.Value = value;
    p.Type = type;
    return;
  }
  points_.emplace_back(std::move(name), value, type);
  slot = Slot{static_cast<uint32_t>(points_.size()), hash};
}

const Specimen* PointMap::Find(std::string_view name) const {
  // With no slots, SlotOf's mask would wrap to all ones and the probe would read out of bounds.
  if (slots_.empty()) return nullptr;
  const Slot& slot = slots_[SlotOf(name, Hash(name))];
  return slot.index == 0 ? nullptr : &points_[slot.index - 1];
}

void PointMap::reserve(size_t n) {
  points_.reserve(n);
  if (2 * n > slots_.size()) Reindex(n);
}

size_t PointMap::SlotOf(std::string_view name, uint32_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.index == 0) return i;
    if (slot.hash == hash && points_[slot.index - 1].Name.view() == name) return i;
  }
}

void PointMap::Reindex(size_t n) {
  size_t size = 16;
  while (size < 2 * n) size *= 2;
  slots_.assign(size, Slot{});
  const size_t mask = size - 1;
  // Names in points_ are distinct, so each takes the first free slot without a name comparison.
  for (size_t k = 0; k < points_.size(); ++k) {
    const uint32_t hash = Hash(points_[k].Name);
    size_t i = hash & mask;
    while (slots_[i].index != 0) i = (i + 1) & mask;
    slots_[i] = Slot{static_cast<uint32_t>(k + 1), hash};
  }
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  out.reserve(Points.size());
  for (const Specimen& p : Points) {
    out.push_back(Observation{Host, p.Name.str(), p.Value, p.Type, Timestamp, 0});
  }
  return out;
}

Sample NewSample(uint64_t host, ts::Ts timestamp) { return Sample{host, timestamp, {}}; }

namespace {

// kDotsKept: '.' is copied (whole names) or treated as any other byte (components).
template <bool kDotsKept>
void AppendScrubbed(std::string& out, std::string_view s) {
  const size_t start = out.size();
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?' || (kDotsKept && c == '.')) {
      out.push_back(ch);
    } else if (c >= 'A' && c <= 'Z') {
      // Upper and lower case ASCII letters lie 32 apart.
      out.push_back(static_cast<char>(c + 32));
    } else if (out.size() > start && out.back() != '_') {
      // For "--x--" the leading dashes write nothing, the first dash after x writes '_', and the
      // next finds it there: "x_".
      out.push_back('_');
    }
  }
}

template <bool kDotsKept>
std::string Scrub(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendScrubbed<kDotsKept>(out, s);
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string ScrubMetricName(std::string_view s) { return Scrub<true>(s); }

void AppendScrubbedMetricName(std::string& out, std::string_view s) {
  AppendScrubbed<true>(out, s);
}

std::string ScrubMetricNameComponent(std::string_view s) { return Scrub<false>(s); }

std::string DigestNumbers(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (!IsDigit(s[i])) {
      out.push_back(s[i]);
    } else if (i + 1 == s.size() || !IsDigit(s[i + 1])) {
      out.push_back('?');
    }
  }
  return out;
}

}  // namespace tq::telemetry
