#include "query/parsebson/digestlevel.h"

#include <mutex>
#include <shared_mutex>

namespace tq::digestlevel {
namespace {

std::shared_mutex& Mutex() {
  static std::shared_mutex mu;
  return mu;
}
Levels current;  // guarded by Mutex()

}  // namespace

void SetLevels(Level sort, Level strip) {
  std::unique_lock lock(Mutex());
  current = Levels{sort, strip};
}

Levels GetLevels() {
  std::shared_lock lock(Mutex());
  return current;
}

}  // namespace tq::digestlevel
