// Lock statistics as the server reports them per lock resource, in currentOp entries and in
// profile rows alike, and the saturating sums both take of them (the counts are outside input).

#ifndef TQ_QUERY_QUERYEVENT_LOCKS_H_
#define TQ_QUERY_QUERYEVENT_LOCKS_H_

#include <cstdint>

#include "kit/saturate.h"

namespace tq::query {

using kit::SaturatingAdd;

// Lock acquisitions per mode: shared ("r"), shared global ("R"), exclusive ("w"), exclusive
// global ("W").
struct LockCountData {
  int64_t SmallR = 0;  // "r"
  int64_t BigR = 0;    // "R"
  int64_t SmallW = 0;  // "w"
  int64_t BigW = 0;    // "W"

  // The four counts added up, saturating at the int64 limits.
  int64_t Sum() const {
    return SaturatingAdd(SaturatingAdd(SaturatingAdd(SmallR, BigR), SmallW), BigW);
  }
};

// The statistics of one lock resource.
struct LockMetrics {
  LockCountData AcquireCount;         // "acquireCount"
  LockCountData AcquireWaitCount;     // "acquireWaitCount"
  LockCountData DeadlockCount;        // "deadlockCount"
  LockCountData TimeAcquiringMicros;  // "timeAcquiringMicros"
};

}  // namespace tq::query

#endif  // TQ_QUERY_QUERYEVENT_LOCKS_H_
