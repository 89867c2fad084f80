/*
 * Judges query events one filter at a time: each Check takes the Result built so far and returns
 * it with flags added or, in the limit filter, with kSample taken away. Flags carry decisions down
 * the chain: kUnimportant makes the probability filter hold back, and kSample with kImportant is
 * what the limit filter counts. Order therefore matters, as the final drop sees just the samples
 * chosen before it. The probability and limit filters also remember in a sketch when a query id
 * was last handled.
 */
#include "query/filter/filters.h"

#include <algorithm>
#include <limits>
#include <random>
#include <string_view>

#include "foundation/common/ids.h"
#include "foundation/config/clamp.h"
#include "foundation/log/log.h"

namespace tq {

using filter::Event;
using filter::kDrop;
using filter::kImportant;
using filter::kRateLimited;
using filter::kSample;
using filter::kUnimportant;
using filter::Result;

namespace eligible {

Result EligibleFilter::Check(kit::WallTime, const Event& event, Result r) {
  const std::string_view action = event.Action();
  if ((action != "query" && action != "execute") || event.IsCursorOp()) return r | kDrop;
  if (event.TextIsEmpty()) r = r | kUnimportant;
  for (const digest::Tag& tag : event.Tags()) {
    if (tag.Name == "tqopts" && tag.Value == "sampleexplain") return r | kDrop;
  }
  return r;
}

}  // namespace eligible

namespace long_running {

Result LongRunningFilter::Check(kit::WallTime, const Event& event, Result r) {
  const kit::Duration d = event.Duration();
  if (filter::Seconds(d) > threshold_) return r | kSample | kImportant;
  if (d.count() == 0 || d == std::chrono::microseconds(1)) return r | kUnimportant;
  return r;
}

}  // namespace long_running

namespace probability {

ProbabilityFilter::ProbabilityFilter(double interval_seconds, lastseen32::Sketch sketch, Draw draw)
    : interval_(interval_seconds), last_seen_(std::move(sketch)), draw_(std::move(draw)) {}

ProbabilityFilter::Draw ProbabilityFilter::SeededDraw(uint64_t seed) {
  return [gen = std::mt19937_64(seed)]() mutable {
    return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
  };
}

ProbabilityFilter::Draw ProbabilityFilter::RandomDraw() {
  std::random_device rd;
  return SeededDraw((uint64_t{rd()} << 32) ^ rd());
}

Result ProbabilityFilter::Check(kit::WallTime now, const Event& event, Result r) {
  const uint64_t q = event.QueryID();
  const uint32_t last = last_seen_.Lookup(q);
  const uint32_t s = filter::UnixSeconds(now);
  if (last == s) return r;  // already judged in this second
  // A family never seen has last 0: its age is the whole time stamp.
  const double age = static_cast<double>(static_cast<uint32_t>(s - last));
  // This return skips the Update below, so the stored second stays and the age keeps growing until
  // it reaches the interval.
  if (r.Unimportant() && interval_ > age) return r;
  const double u = draw_();
  // 1 - u lies in (0, 1], so an age of at least one interval passes with any draw. With interval
  // 60 and age 15 the ratio is 0.25, and a draw of 0.75 or more samples.
  if (age / interval_ >= 1 - u) {
    if (second_ != s) {
      second_ = s;
      samples_left_ = 5;
    }
    if (samples_left_ > 0) {
      --samples_left_;
      r = r | kSample;
    }
  }
  // Recorded even when the draw failed or the second's five samples were used up, because the age
  // counts from the last judgement, not the last sample.
  last_seen_.Update(q, s);
  return r;
}

}  // namespace probability

namespace query_error {

Result ErrorFilter::Check(kit::WallTime, const Event& event, Result r) {
  // Tested first, so a malformed event without text is still sampled when it carries an error or
  // warnings.
  if (!event.Error().empty() || event.Warnings() != 0) return r | kSample | kImportant;
  if (event.QueryID() != common::MalformedQueryID) return r;
  if (event.TextIsEmpty()) return r | kDrop;
  return r | kSample | kImportant;
}

}  // namespace query_error

namespace limit {

// The sketch remembers at most config::kMaxCapacity ids; a larger budget only means that two
// families may share a cell now and then.
LimitFilter::LimitFilter(uint32_t max)
    : last_seen_(std::min<uint64_t>(max, config::kMaxCapacity)),
      important_left_(max),
      audit_left_(max),
      max_(max) {}

Result LimitFilter::Check(kit::WallTime now, const Event& event, Result r) {
  if (!r.Sample() || !r.Important()) return r;
  const bool audited = r.Audit();
  uint32_t& budget = audited ? audit_left_ : important_left_;
  const uint32_t minute = filter::UnixSeconds(now) / 60;
  // A new minute refills both budgets, whichever kind of event opens it. The zero test can sit in
  // the else branch because max >= 1 leaves something to take after a refill.
  if (minute != minute_) {
    minute_ = minute;
    important_left_ = max_;
    audit_left_ = max_;
  } else if (budget == 0) {
    log::Debugf("rate limiting sample for {:016x}/{}", event.QueryID(), event.Action());
    return r.Without(kSample) | kRateLimited;
  }
  if (!audited) {
    const uint64_t q = event.QueryID();
    // A repeat within the minute is held back before the decrement and costs no budget. Audited
    // events neither consult nor update the sketch.
    if (last_seen_.Lookup(q) == minute_) return r.Without(kSample) | kRateLimited;
    last_seen_.Update(q, minute_);
  }
  --budget;
  return r;
}

std::unique_ptr<filter::Filter> New(int64_t max) {
  if (max < 1) return std::make_unique<filter::DummyFilter>();
  // Clamped before the cast, which alone would wrap: 4294967296 would become 0 and break the max
  // >= 1 rule.
  return std::make_unique<LimitFilter>(
      static_cast<uint32_t>(std::min<int64_t>(max, std::numeric_limits<uint32_t>::max())));
}

}  // namespace limit

namespace drop_unsampled {

Result DropUnsampledFilter::Check(kit::WallTime, const Event&, Result r) {
  return r.Sample() ? r : r | kDrop;
}

}  // namespace drop_unsampled

namespace drop_tessaloquin_queries {

Result DropTessaloquinQueriesFilter::Check(kit::WallTime, const Event& event, Result r) {
  return event.Text().find("sampleexplain") != std::string_view::npos ? r | kDrop : r;
}

}  // namespace drop_tessaloquin_queries

}  // namespace tq
