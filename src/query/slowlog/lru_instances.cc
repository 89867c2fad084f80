// The fuzz build's copy of the string LRU's instantiation. clang 14 cannot instantiate the whole
// class (it instantiates String(), whose constraint excludes strings), so the members the
// connection tracker uses are instantiated one by one. The regular build takes them from the
// foundation library and compiles nothing here.
#if defined(__clang__) && __clang_major__ < 15

#include <string>

#include "foundation/lru/lru.h"

namespace tq::lru {

template Lru<std::string>::Lru(IdxType);
template void Lru<std::string>::Init();
template bool Lru<std::string>::Refresh(const std::string&);
template Lru<std::string>::Pushed Lru<std::string>::Push(const std::string&);
template bool Lru<std::string>::Evict(const std::string&);
template size_t Lru<std::string>::Home(const std::string&) const;
template size_t Lru<std::string>::Find(const std::string&) const;
template void Lru<std::string>::InsertSlot(const std::string&, IdxType);
template void Lru<std::string>::EraseSlot(size_t);

}  // namespace tq::lru

#endif
