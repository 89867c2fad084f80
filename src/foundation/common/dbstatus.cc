/*
 * Keeps one process-wide instant under a mutex and measures its age on a monotonic clock, so
 * wall-time changes do not matter.
 */
#include "foundation/common/dbstatus.h"

#include <mutex>
#include <optional>

namespace tq::dbstatus {
namespace {

struct CheckPoint {
  std::mutex mu;
  kit::Clock* clock = &kit::RealClock();  // guarded by mu
  std::optional<kit::Instant> last;       // guarded by mu
};

CheckPoint& State() {
  // Never deleted, so tasks still running during static destruction can use it.
  static CheckPoint* s = new CheckPoint();
  return *s;
}

}  // namespace

void SetCheckPoint() {
  CheckPoint& s = State();
  std::lock_guard<std::mutex> l(s.mu);
  s.last = s.clock->Monotonic();
}

bool IsAlive() {
  CheckPoint& s = State();
  std::lock_guard<std::mutex> l(s.mu);
  return s.last && s.clock->Monotonic() - *s.last < kAliveWindow;
}

void SetClock(kit::Clock* clock) {
  CheckPoint& s = State();
  std::lock_guard<std::mutex> l(s.mu);
  s.clock = clock != nullptr ? clock : &kit::RealClock();
  // Instants of two different clocks cannot be compared.
  s.last.reset();
}

}  // namespace tq::dbstatus
