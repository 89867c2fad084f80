// MD5 digests for ids and spreading (not for security): the query id of a digest text and the
// spread of a time stamp over a period are defined on these bytes.
#ifndef TQ_FOUNDATION_IDENT_MD5_H_
#define TQ_FOUNDATION_IDENT_MD5_H_

#include <array>
#include <cstdint>
#include <string_view>

namespace tq::ident {

using Md5Digest = std::array<uint8_t, 16>;

// The MD5 digest of `data`'s bytes. Thread-safe; allocates nothing.
Md5Digest Md5(std::string_view data);

}  // namespace tq::ident

#endif  // TQ_FOUNDATION_IDENT_MD5_H_
