// The sample filter chain: decides for each query event whether a sample is taken, whether it
// is important, and whether a rate limit held it back.
//
// A chain is an ordered list of filters. Each filter sees the time at which the event is judged,
// the event and the result built so far, and returns that result with bits added or removed;
// the first result that carries kDrop ends the walk.
//
//   std::vector<std::unique_ptr<filter::Filter>> fs;
//   fs.push_back(std::make_unique<eligible::EligibleFilter>());
//   fs.push_back(limit::New(120));             // a DummyFilter when the limit is off
//   filter::FilterChain chain = filter::NewFilterChain(std::move(fs));
//   filter::Result r = chain.Check(clock.Now(), event);
//
// Thread-safety: filters keep state without locks; a chain and its filters belong to one task.
#ifndef TQ_QUERY_FILTER_FILTER_H_
#define TQ_QUERY_FILTER_FILTER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit/clock.h"
#include "query/queryevent/event.h"

namespace tq::filter {

// The filters' view of a query event.
using Event = query::Event;

// A set of bits; no bit set means pass-through.
class Result {
 public:
  constexpr Result() = default;
  constexpr explicit Result(uint8_t bits) : bits_(bits) {}

  constexpr uint8_t bits() const { return bits_; }

  constexpr bool Drop() const { return (bits_ & 0x01) != 0; }
  constexpr bool Sample() const { return (bits_ & 0x02) != 0; }
  constexpr bool Important() const { return (bits_ & 0x04) != 0; }
  // UNIMPORTANT counts only while IMPORTANT is clear.
  constexpr bool Unimportant() const { return (bits_ & 0x24) == 0x20; }
  // AUDIT counts only together with IMPORTANT.
  constexpr bool Audit() const { return (bits_ & 0x0C) == 0x0C; }
  constexpr bool RateLimited() const { return (bits_ & 0x10) != 0; }

  // "[PASSTHROUGH]" for no bits; otherwise the names of the tests that hold, in the order DROP,
  // SAMPLE, IMPORTANT, UNIMPORTANT, AUDIT, RATELIMITED, joined by "|" in brackets ("[]" when
  // none holds, as for a lone AUDIT bit).
  std::string String() const;

  // This result without the bits of `other`.
  constexpr Result Without(Result other) const {
    return Result(static_cast<uint8_t>(bits_ & ~other.bits_));
  }
  friend constexpr Result operator|(Result a, Result b) {
    return Result(static_cast<uint8_t>(a.bits_ | b.bits_));
  }
  friend constexpr bool operator==(Result, Result) = default;

 private:
  uint8_t bits_ = 0;
};

inline constexpr Result kPassThrough{0x00};
inline constexpr Result kDrop{0x01};         // take no sample; ends the chain
inline constexpr Result kSample{0x02};       // take a sample
inline constexpr Result kImportant{0x04};    // longer text limit, own budget
inline constexpr Result kAudit{0x08};        // audited important sample
inline constexpr Result kRateLimited{0x10};  // a sample was held back by the rate limit
inline constexpr Result kUnimportant{0x20};  // of low interest

class Filter {
 public:
  virtual ~Filter() = default;
  // Judges `event` at wall time `now`, given the result so far.
  virtual Result Check(kit::WallTime now, const Event& event, Result r) = 0;
};

// Stands for a switched-off filter: returns the result unchanged. NewFilterChain leaves it out.
class DummyFilter final : public Filter {
 public:
  Result Check(kit::WallTime, const Event&, Result r) override { return r; }
};

class FilterChain {
 public:
  FilterChain() = default;
  FilterChain(FilterChain&&) = default;
  FilterChain& operator=(FilterChain&&) = default;

  // Runs the filters in order from a pass-through result; returns the first result that has
  // kDrop, otherwise the last filter's result (pass-through for an empty chain).
  Result Check(kit::WallTime now, const Event& event);

  const std::vector<std::unique_ptr<Filter>>& filters() const { return filters_; }

 private:
  friend FilterChain NewFilterChain(std::vector<std::unique_ptr<Filter>> filters);
  std::vector<std::unique_ptr<Filter>> filters_;
};

// A chain of `filters` in their order, without absent entries and DummyFilters.
FilterChain NewFilterChain(std::vector<std::unique_ptr<Filter>> filters);

// Whole Unix seconds of `t` as the filters count them (unsigned 32-bit).
uint32_t UnixSeconds(kit::WallTime t);

// A duration in seconds: whole seconds plus the remaining nanoseconds / 1e9.
double Seconds(kit::Duration d);

}  // namespace tq::filter

#endif  // TQ_QUERY_FILTER_FILTER_H_
