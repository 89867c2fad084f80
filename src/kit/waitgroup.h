// WaitGroup: waits for a set of tasks to finish. Add before starting a task, Done when it ends,
// Wait until the count is back at zero. A negative count throws Panic.
#ifndef TQ_KIT_WAITGROUP_H_
#define TQ_KIT_WAITGROUP_H_

#include <condition_variable>
#include <mutex>

#include "kit/clock.h"

namespace tq::kit {

class WaitGroup {
 public:
  void Add(int delta);
  void Done() { Add(-1); }
  void Wait();
  // True when the count reached zero before `d` passed on `clock`.
  bool WaitFor(Duration d, Clock& clock = RealClock());

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long count_ = 0;
};

}  // namespace tq::kit

#endif  // TQ_KIT_WAITGROUP_H_
