// Tag-rate detection: how often comment-tag pairs (name, value) appear that were not seen in
// the last minute, and the reaction when that rate stays high.
//
// A tag whose values never repeat (a request number, a time stamp) would make a new tag family,
// and new metric names, for every query. `tagrate::Detector` remembers the pairs it saw in a
// last-seen sketch of fixed size and feeds one count per new pair into a rate detector; the
// aggregation reads the rate detector at each flush and, when the rate counts as high, calls
// `handleHighTagRate`, which blocks the tag names to blame through the aggregation's tag
// blocker, or switches tag metrics off altogether, and tells the service with a "High Distinct
// Tag Rate" event.
//
// Not thread-safe: a detector belongs to the aggregation task, and handleHighTagRate runs in it.
#ifndef TQ_QUERY_AGGREGATE_TAGRATE_H_
#define TQ_QUERY_AGGREGATE_TAGRATE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/sketch/lastseen32p.h"
#include "foundation/ts/ts.h"
#include "kit/clock.h"
#include "query/aggregate/names.h"
#include "query/aggregate/ratedetector.h"
#include "query/aggregate/settings.h"
#include "transport/api/client.h"

namespace tq::aggregate {
namespace tagrate {

// How long a pair must stay unseen to count as new again, in this agent.
inline constexpr ts::Ts kTimeThreshold{60};

class Detector {
 public:
  // A sketch for the larger of `size` and 2 * rate * time_threshold entries, held within the
  // largest capacity a sketch can have (config::kMaxCapacity; going past it logs one WARN), and
  // a rate detector with `rate` as its threshold, made now by `clock`.
  Detector(int64_t size, ts::Ts time_threshold, double rate, kit::Clock& clock);

  // Counts the pair as new (one Inc of the rate detector at `t`) when the sketch has not seen
  // it, or last saw it at least time_threshold seconds before `t`.
  void AddTag(std::string_view key, std::string_view value, ts::Ts t);

  const ratedetector::Detector& rateDetector() const { return rate_; }
  ts::Ts timeThreshold() const { return timeThreshold_; }
  // The capacity the sketch was made for.
  uint64_t sketchSize() const { return sketchSize_; }

 private:
  uint64_t sketchSize_;
  lastseen32p::Sketch sketch_;
  ratedetector::Detector rate_;
  ts::Ts timeThreshold_;
  std::string pair_;  // key + "=" + value, reused
};

std::unique_ptr<Detector> NewDetector(int64_t size, ts::Ts time_threshold, double rate,
                                      kit::Clock& clock = kit::RealClock());

}  // namespace tagrate

// Stops the metrics of one tag name (the aggregation's tag blocker).
using TagBlocker = std::function<void(const std::string& name)>;

// The blocker used when the aggregation is given none: it cannot stop one name, so it logs
// "cannot blacklist individual tags [%q]; disabling tag metrics" at WARN and switches
// `disable-tagging` on (through settings.disable_tagging, which must outlive the blocker).
TagBlocker DefaultTagBlocker(const Settings& settings);

// The event type and the messages of the reaction.
inline constexpr char kHighTagRateEventType[] = "High Distinct Tag Rate";
inline constexpr char kTagsDisabledMessage[] =
    "High distinct tag rate detected. Tag metrics disabled. Please contact Tessaloquin for "
    "support.";

// The reaction to a high rate of new tag pairs over the tag families of the interval (only
// their keys are read; nullptr reads as none). Fewer families than max-avg-digest-rate * 10 is
// a misfire: counted in settings.misfires, logged (at INFO at most once per 300 s, else at
// DEBUG), and false is returned. Otherwise every tag name with more values than the square root
// of the number of families is blocked through `blocker` (an "info" event per name while tagging
// stays on); when no name stands out, tag metrics are switched off (`disable-tagging`). When
// tagging ended up off, one "warn" event follows. Events are posted at once through `api` when
// given; a failed post is logged and the reaction goes on. Returns true when it acted.
bool handleHighTagRate(const TagFamilies* families, const TagBlocker& blocker, uint64_t host_id,
                       api::Client* api, const Settings& settings);

}  // namespace tq::aggregate

#endif  // TQ_QUERY_AGGREGATE_TAGRATE_H_
