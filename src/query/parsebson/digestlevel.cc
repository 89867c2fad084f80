#include "query/parsebson/digestlevel.h"

#include <atomic>

namespace tq::digestlevel {
namespace {

// Both levels in one word: every digest reads them, so a read takes no lock.
std::atomic<Levels> current{Levels{}};
static_assert(std::atomic<Levels>::is_always_lock_free);

}  // namespace

void SetLevels(Level sort, Level strip) {
  current.store(Levels{sort, strip}, std::memory_order_release);
}

Levels GetLevels() { return current.load(std::memory_order_acquire); }

}  // namespace tq::digestlevel
