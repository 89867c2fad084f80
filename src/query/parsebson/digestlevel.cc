#include "query/parsebson/digestlevel.h"

#include <atomic>
#include <cstdint>

namespace tq::digestlevel {
namespace {

// Both levels in one word: every digest reads them, so a read takes no lock. The word is a
// plain integer so that every compiler makes its loads and stores single instructions (an
// atomic of a two-byte struct aligned to one byte becomes a library call with some).
uint16_t Pack(Levels l) { return static_cast<uint16_t>(l.sort | l.strip << 8); }

std::atomic<uint16_t> current{Pack(Levels{})};
static_assert(std::atomic<uint16_t>::is_always_lock_free);

}  // namespace

void SetLevels(Level sort, Level strip) {
  current.store(Pack(Levels{sort, strip}), std::memory_order_release);
}

Levels GetLevels() {
  const uint16_t word = current.load(std::memory_order_acquire);
  return Levels{static_cast<Level>(word & 0xff), static_cast<Level>(word >> 8)};
}

}  // namespace tq::digestlevel
