// Ids of strings: the 64-bit id of a text is the first 8 bytes of its MD5 digest read as a
// big-endian number. Query ids (printed as "%016x") and other ids shared with the service are
// made this way, so the same text gives the same id in every agent.
#ifndef TQ_FOUNDATION_IDENT_IDENT_H_
#define TQ_FOUNDATION_IDENT_IDENT_H_

#include <cstdint>
#include <string_view>

namespace tq::ident {

// Thread-safe; allocates nothing.
uint64_t IDFromString(std::string_view s);

}  // namespace tq::ident

#endif  // TQ_FOUNDATION_IDENT_IDENT_H_
