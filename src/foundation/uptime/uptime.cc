// The counter is computed from the monotonic clock on each read instead of being stepped by a
// once-a-second task: the result is the same (a 1 s timer whose first tick is discarded and whose
// later ticks add one), without a thread started during static initialisation.
#include "foundation/uptime/uptime.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace tq::uptime {
namespace detail {

int32_t UptimeAt(kit::Instant start, kit::Instant now) {
  const int64_t secs = std::chrono::floor<std::chrono::seconds>(now - start).count();
  return static_cast<int32_t>(
      std::clamp<int64_t>(secs - 1, 0, std::numeric_limits<int32_t>::max()));
}

}  // namespace detail

namespace {

// Taken when the program is loaded, before main.
const kit::Instant kProcessStart = kit::RealClock().Monotonic();

}  // namespace

int32_t GetUptimeSeconds() { return detail::UptimeAt(kProcessStart, kit::RealClock().Monotonic()); }

}  // namespace tq::uptime
