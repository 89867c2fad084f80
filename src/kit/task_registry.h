// Registry of task threads, for AllTaskStacks (internal to the kit).
#ifndef TQ_KIT_TASK_REGISTRY_H_
#define TQ_KIT_TASK_REGISTRY_H_

#include <string>

namespace tq::kit::detail {

void RegisterTaskThread(const std::string& name);
void UnregisterTaskThread();

}  // namespace tq::kit::detail

#endif  // TQ_KIT_TASK_REGISTRY_H_
