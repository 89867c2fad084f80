#include "foundation/telemetry/sample.h"

#include <utility>

namespace tq::telemetry {

void Sample::Add(std::string name, double value, uint8_t type) {
  auto it = Points.find(name);
  if (it != Points.end()) {
    it->second.Value = value;
    it->second.Type = type;
    return;
  }
  std::string key = name;
  Points.emplace(std::move(key), Specimen{std::move(name), value, type});
}

const Specimen* Sample::Get(std::string_view name) const {
  auto it = Points.find(name);
  return it == Points.end() ? nullptr : &it->second;
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  out.reserve(Points.size());
  for (const auto& [name, p] : Points) {
    out.push_back(Observation{Host, p.Name, p.Value, p.Type, Timestamp, 0});
  }
  return out;
}

Sample NewSample(uint64_t host, ts::Ts timestamp) { return Sample{host, timestamp, {}}; }

namespace {

// kDotsKept: '.' is copied (whole names) or treated as any other byte (components).
template <bool kDotsKept>
std::string Scrub(std::string_view s) {
  std::string out(s);
  size_t w = 0;
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?' || (kDotsKept && c == '.')) {
      out[w++] = ch;
    } else if (c >= 'A' && c <= 'Z') {
      out[w++] = static_cast<char>(c + 32);
    } else if (w > 0 && out[w - 1] != '_') {
      out[w++] = '_';
    }
  }
  out.resize(w);
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string ScrubMetricName(std::string_view s) { return Scrub<true>(s); }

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
