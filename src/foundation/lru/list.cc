/*
 * Instantiates the list once for each of its two element types, matching the extern declarations
 * in the header.
 */
#include "foundation/lru/list.h"

namespace tq::lru {

template class List<uint64_t>;
template class List<std::string>;

}  // namespace tq::lru
