// The liveness checkpoint of the monitored database: collectors record each successful answer,
// and the database counts as alive while the last one is less than 15 seconds old.
//
// Process-wide; both operations take the package's lock and may be called from any task.
#ifndef TQ_FOUNDATION_COMMON_DBSTATUS_H_
#define TQ_FOUNDATION_COMMON_DBSTATUS_H_

#include <chrono>

#include "kit/clock.h"

namespace tq::dbstatus {

inline constexpr std::chrono::seconds kAliveWindow{15};

// Records now as the moment the database last answered.
void SetCheckPoint();

// True while less than 15 s (with fractions) have passed since the last checkpoint; false
// before the first one.
bool IsAlive();

// The clock both read (tests pass a FakeClock; nullptr restores the real clock). Also forgets
// the checkpoint.
void SetClock(kit::Clock* clock);

}  // namespace tq::dbstatus

#endif  // TQ_FOUNDATION_COMMON_DBSTATUS_H_
