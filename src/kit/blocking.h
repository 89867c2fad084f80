// BlockingRegion: marks a call that may block the calling thread for long (a wait for another
// task, a command to the server, a request to the service, a disk write). On a thread of an
// executor (executor.h) that runs a task, the task's processor goes to the other tasks if the
// call lasts while they wait, so they go on meanwhile; elsewhere it does nothing.
//
// A region lives within one run of its task: never across a co_await that may suspend the task
// (the region would end on another thread, or on this one after other tasks ran). One that does
// ends the process with a panic. Never construct one while holding a lock that another task may
// need: leaving the region may wait for a processor.
#ifndef TQ_KIT_BLOCKING_H_
#define TQ_KIT_BLOCKING_H_

#include <cstdint>

namespace tq::kit {

class Executor;

class BlockingRegion {
 public:
  BlockingRegion();
  ~BlockingRegion();
  BlockingRegion(const BlockingRegion&) = delete;
  BlockingRegion& operator=(const BlockingRegion&) = delete;

 private:
  Executor* executor_ = nullptr;  // set for the outermost region of a task on an executor
  void* worker_ = nullptr;        // the executor's thread it began on, if any
  uint64_t turn_ = 0;             // the task that thread was running then
};

}  // namespace tq::kit

#endif  // TQ_KIT_BLOCKING_H_
