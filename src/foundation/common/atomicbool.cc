#include "foundation/common/atomicbool.h"

namespace tq::common {

// Hands out the flag behind its interface, with shared ownership.
std::shared_ptr<AtomicBool> NewAtomicBool() { return std::make_shared<atomicBool>(); }

}  // namespace tq::common
