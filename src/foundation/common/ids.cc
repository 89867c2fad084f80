/*
 * Makes the four ids during static initialisation; a static initialiser in another file may run
 * earlier and read 0.
 */
#include "foundation/common/ids.h"

#include "foundation/ident/ident.h"

namespace tq::common {

const uint64_t UnknownPreparedStatementID = ident::IDFromString("unknown prepared statement");
const uint64_t LoginID = ident::IDFromString("login");
const uint64_t MalformedQueryID = ident::IDFromString("malformed query");
const uint64_t EmptyTextID = ident::IDFromString("");

}  // namespace tq::common
