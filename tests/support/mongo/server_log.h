// Recorded server logs as a query load for the replay server: reading a log file (plain or gzip)
// and turning the lines that record an executed operation into what the server's profiler and
// `top` would have recorded for it.
//
// Both log forms are read: one JSON object per line (servers from 4.4 on; the "Slow query"
// lines), and the older text form ("<time> I COMMAND [conn1] command db.coll command: find {
// ... } ... 12ms"). From a JSON line the profile row carries the logged command document and
// every counter the line logs, under the profiler's names (numYields as numYield, reslen as
// responseLength, durationMillis as millis, remote as client without its port). From a text
// line it carries the operation, namespace, duration, plan summary, application name and the
// key:value counters, and the logged document read from the shell's notation (bare keys, UUID,
// ObjectId, NumberLong, new Date, Timestamp, MinKey, MaxKey; other constructor calls such as
// BinData kept as their text); a document that cannot be read (a truncated one) leaves the
// command named with its collection and "$db" only. Text lines carry no client address. Lines
// nest no deeper than the agent's readers take (200 levels): a deeper JSON line records no
// operation, and a deeper document of a text line counts as one that cannot be read.
//
// Thread-safety: pure functions.
#ifndef TQ_SUPPORT_MONGO_SERVER_LOG_H_
#define TQ_SUPPORT_MONGO_SERVER_LOG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "support/mongo/doc.h"

namespace tq::mongoreplay {

// One operation a log line records.
struct LoggedOperation {
  std::string db;
  std::string coll;      // empty for a database command ("db.$cmd" or a bare database)
  std::string op;        // the profiler's name: query, insert, update, remove, getmore, command
  std::string top_kind;  // the operation kind of `top`: queries, getmore, insert, update,
                         // remove, commands
  bool write = false;    // counted under writeLock (else readLock) in `top`
  int64_t millis = 0;
  // The profile row without its time: the members before "ts" and those after it.
  Doc row_head;
  Doc row_tail;
};

// The lines of a log file, gzip-compressed (by its magic bytes) or plain; a final line without
// a line break counts, a carriage return before a line break is dropped.
kit::Result<std::vector<std::string>> ReadServerLog(const std::string& path);

// The operation a log line records, or none for any other line (start-up, network, access
// lines, malformed lines). The update and delete commands are none: their statements are logged
// (and profiled) one by one as update and remove operations.
std::optional<LoggedOperation> OperationOfLogLine(std::string_view line);

// The profile row of an operation, its "ts" the given time (milliseconds since the epoch).
Doc ProfileRow(const LoggedOperation& op, int64_t now_ms);

}  // namespace tq::mongoreplay

#endif  // TQ_SUPPORT_MONGO_SERVER_LOG_H_
