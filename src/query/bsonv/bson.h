// Ordered documents to and from BSON bytes: every BSON type, element order and repeated keys
// kept, so that a document read and written again gives the same bytes.
//
// The reader checks every length and terminator against the bytes given (they may come from a
// peer process) and never reads outside them. Binary data of subtype 2 is held without its
// inner length prefix (the writer puts it back), as the driver reads it.
//
// driver.h has the same conversions for the driver's bson_t.
//
// Thread-safe: the functions share no state.
#ifndef TQ_QUERY_BSONV_BSON_H_
#define TQ_QUERY_BSONV_BSON_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "kit/error.h"
#include "query/bsonv/document.h"

namespace tq::bsonv {

// Reads one BSON document of exactly `len` bytes into `out` (cleared first). A corrupt
// document, or one nested deeper than kMaxDepth, is an error naming the cause and leaves `out`
// empty.
kit::Status FromBsonBytes(const uint8_t* data, size_t len, Document& out);

// Appends the BSON bytes of `doc` to `out` (array keys "0", "1", ...). Deeper than kMaxDepth,
// a key or a text that BSON holds as a C string with a NUL byte inside, or a document larger
// than 2 GiB are errors; `out` is then left as it was.
kit::Status AppendBsonBytes(const Elements& doc, std::string& out);

}  // namespace tq::bsonv

#endif  // TQ_QUERY_BSONV_BSON_H_
