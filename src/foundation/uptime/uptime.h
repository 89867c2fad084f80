// The process uptime counter: whole seconds since the process started, as a counter that steps
// once a second with its first step skipped. It reads 0 during roughly the first two seconds,
// then the whole seconds since start minus one, and is never reset.
#ifndef TQ_FOUNDATION_UPTIME_UPTIME_H_
#define TQ_FOUNDATION_UPTIME_UPTIME_H_

#include <cstdint>

#include "kit/clock.h"

namespace tq::uptime {

// Thread-safe, lock-free.
int32_t GetUptimeSeconds();

namespace detail {

// The counter's value at `now` for a process that started at `start`.
int32_t UptimeAt(kit::Instant start, kit::Instant now);

}  // namespace detail

}  // namespace tq::uptime

#endif  // TQ_FOUNDATION_UPTIME_UPTIME_H_
