/*
 * Builds a filter chain without null or dummy entries and runs it, handing each filter's result to
 * the next until one carries DROP. Also spells results as text and converts clock values to
 * seconds.
 */
#include "query/filter/filter.h"

#include <chrono>

namespace tq::filter {

std::string Result::String() const {
  if (bits_ == 0) return "[PASSTHROUGH]";
  std::string s = "[";
  auto add = [&s](bool holds, const char* name) {
    if (!holds) return;
    if (s.size() > 1) s += '|';
    s += name;
  };
  add(Drop(), "DROP");
  add(Sample(), "SAMPLE");
  add(Important(), "IMPORTANT");
  add(Unimportant(), "UNIMPORTANT");
  add(Audit(), "AUDIT");
  add(RateLimited(), "RATELIMITED");
  s += ']';
  return s;
}

Result FilterChain::Check(kit::WallTime now, const Event& event) {
  Result r;
  for (const std::unique_ptr<Filter>& f : filters_) {
    r = f->Check(now, event, r);
    if (r.Drop()) return r;
  }
  return r;
}

FilterChain NewFilterChain(std::vector<std::unique_ptr<Filter>> filters) {
  FilterChain chain;
  for (std::unique_ptr<Filter>& f : filters) {
    // The null test is needed as well: dynamic_cast of a null pointer yields null, so an absent
    // filter would otherwise be kept.
    if (f == nullptr || dynamic_cast<DummyFilter*>(f.get()) != nullptr) continue;
    chain.filters_.push_back(std::move(f));
  }
  return chain;
}

uint32_t UnixSeconds(kit::WallTime t) {
  return static_cast<uint32_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

double Seconds(kit::Duration d) {
  // Splitting first keeps the whole seconds exact before the fraction is added.
  const int64_t ns = d.count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

}  // namespace tq::filter
