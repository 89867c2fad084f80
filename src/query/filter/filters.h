// The sample filters, one namespace each. The sample stage builds its chain from them in this
// order: eligible, long-running, probability, query error, limit, drop-unsampled, drop of the
// agent's own explain queries.
//
// Each Check is a handful of comparisons plus at most two passes over a last-seen sketch's seven
// cells; nothing is allocated except the limit filter's DEBUG line. The probability and limit
// filters keep state (sketch, current second or minute, budgets) without locks: like the chain,
// they belong to one task.
#ifndef TQ_QUERY_FILTER_FILTERS_H_
#define TQ_QUERY_FILTER_FILTERS_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/sketch/lastseen32.h"
#include "query/filter/filter.h"

namespace tq::eligible {

// Drops what cannot be sampled: actions other than "query" and "execute", cursor operations,
// and the agent's own explain commands (tag tqopts=sampleexplain). An empty text marks the
// event kUnimportant.
class EligibleFilter final : public filter::Filter {
 public:
  filter::Result Check(kit::WallTime now, const filter::Event& event, filter::Result r) override;
};

}  // namespace tq::eligible

namespace tq::long_running {

// Samples, as important, events that ran longer than the threshold; marks events of duration
// 0 or exactly 1 µs (the floor the text log gives faster operations) kUnimportant.
class LongRunningFilter final : public filter::Filter {
 public:
  explicit LongRunningFilter(double threshold_seconds) : threshold_(threshold_seconds) {}
  filter::Result Check(kit::WallTime now, const filter::Event& event, filter::Result r) override;

 private:
  double threshold_;
};

}  // namespace tq::long_running

namespace tq::probability {

// Samples each query family with probability (seconds since its last judgement) / interval,
// at most 5 samples per second in all. A family is judged at most once per second; an
// unimportant event of a family judged less than an interval ago is left alone.
class ProbabilityFilter final : public filter::Filter {
 public:
  // Draws uniformly from [0, 1).
  using Draw = std::function<double()>;

  // REQUIRES: interval_seconds >= 1; `draw` set.
  ProbabilityFilter(double interval_seconds, lastseen32::Sketch sketch, Draw draw);

  // A generator seeded with `seed` (the same seed gives the same draws).
  static Draw SeededDraw(uint64_t seed);
  // A generator seeded from the system's random source.
  static Draw RandomDraw();

  filter::Result Check(kit::WallTime now, const filter::Event& event, filter::Result r) override;

 private:
  double interval_;
  lastseen32::Sketch last_seen_;
  Draw draw_;
  uint32_t second_ = 0;        // the second samples_left_ counts for
  uint32_t samples_left_ = 0;  // in that second
};

}  // namespace tq::probability

namespace tq::query_error {

// Samples, as important, events with an error or warnings, and those of the "malformed query"
// family that have a text; drops that family's events without text.
class ErrorFilter final : public filter::Filter {
 public:
  filter::Result Check(kit::WallTime now, const filter::Event& event, filter::Result r) override;
};

}  // namespace tq::query_error

namespace tq::limit {

// Lets at most `max` important samples (and, apart, `max` audited ones) through per minute, and
// at most one important sample per query family per minute; what it holds back loses kSample
// and gains kRateLimited. Other results pass unchanged.
class LimitFilter final : public filter::Filter {
 public:
  // REQUIRES: max >= 1.
  explicit LimitFilter(uint32_t max);
  filter::Result Check(kit::WallTime now, const filter::Event& event, filter::Result r) override;

 private:
  lastseen32::Sketch last_seen_;  // minute of the last sample let through, per query id
  uint32_t minute_ = 0;
  uint32_t important_left_;
  uint32_t audit_left_;
  uint32_t max_;
};

// A DummyFilter when max < 1, else a LimitFilter with a sketch for `max` query ids, both
// budgets at max and current minute 0.
std::unique_ptr<filter::Filter> New(int64_t max);

}  // namespace tq::limit

namespace tq::drop_unsampled {

// Drops every event no earlier filter selected.
class DropUnsampledFilter final : public filter::Filter {
 public:
  filter::Result Check(kit::WallTime now, const filter::Event& event, filter::Result r) override;
};

}  // namespace tq::drop_unsampled

namespace tq::drop_tessaloquin_queries {

// Drops events whose text contains "sampleexplain" (the agent's own explain queries).
class DropTessaloquinQueriesFilter final : public filter::Filter {
 public:
  filter::Result Check(kit::WallTime now, const filter::Event& event, filter::Result r) override;
};

}  // namespace tq::drop_tessaloquin_queries

#endif  // TQ_QUERY_FILTER_FILTERS_H_
