// Rows of operations the profiler source does not turn into events (for example "killcursors"):
// each such operation name is logged once for the life of the process, with the row, so that
// an operator can see what the server's profiler records.
//
// Thread-safety: the set of names already logged has its own lock; any poll task may call
// parseUnknown.
#ifndef TQ_QUERY_PROFILER_UNKNOWN_H_
#define TQ_QUERY_PROFILER_UNKNOWN_H_

#include "foundation/pretty/pretty.h"
#include "query/profiler/row.h"
#include "query/queryevent/event.h"

namespace tq::profiler {

// The row as the pretty printer shows it: a statements.profilerRow record with its fields in
// declaration order, documents as maps.
pretty::Value DescribeRow(const profilerRow& row);

// The first time `row.Op` is seen: empties the row's Command and logs at INFO the row and,
// when the command could be read, a line break and the command as a map. Never an event.
query::QueryEventPtr parseUnknown(profilerRow& row);

void ResetUnknownOpsForTesting();

}  // namespace tq::profiler

#endif  // TQ_QUERY_PROFILER_UNKNOWN_H_
