// Query ids with a fixed meaning, made once at start-up from their texts (ident::IDFromString):
// the query pipeline's error filter compares with MalformedQueryID, the process list with
// EmptyTextID.
#ifndef TQ_FOUNDATION_COMMON_IDS_H_
#define TQ_FOUNDATION_COMMON_IDS_H_

#include <cstdint>

namespace tq::common {

extern const uint64_t UnknownPreparedStatementID;  // "unknown prepared statement"
extern const uint64_t LoginID;                     // "login"
extern const uint64_t MalformedQueryID;            // "malformed query"
extern const uint64_t EmptyTextID;                 // ""

}  // namespace tq::common

#endif  // TQ_FOUNDATION_COMMON_IDS_H_
