/*
 * Instantiates the LRU template for the element types declared extern in the header.
 */
#include "foundation/lru/lru.h"

namespace tq::lru {

template class Lru<uint64_t>;
template class Lru<std::string>;

}  // namespace tq::lru
