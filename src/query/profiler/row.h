// The rows of the server's database profiler (the documents of `system.profile`), as the
// profiler source reads them, and the plan text of a row.
//
// A row is decoded field by field and leniently: integer fields take any BSON number that holds
// an integer (int32, int64, or a double without a fraction), a field of another type is left at
// zero and named in the decoding error, and the row is still used with everything else it
// holds. Documents the row carries ("command", "query", "execStats") stay views into the row's
// own document, which the row shares; so a plan built from a row keeps that document alive.
//
//   auto doc = std::make_shared<bsonv::Document>(...);  // one row as read
//   profilerRow row;
//   if (kit::Status s = decodeProfilerRow(doc, &row); !s.ok()) log the problem; use row anyway
//
// Thread-safety: rows are plain values owned by one task; a PlanStringer may be rendered on any
// task, once (the event record guards it).
#ifndef TQ_QUERY_PROFILER_ROW_H_
#define TQ_QUERY_PROFILER_ROW_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kit/clock.h"
#include "kit/error.h"
#include "query/bsonv/document.h"
#include "query/queryevent/event.h"

namespace tq::profiler {

// Lock acquisitions per mode: shared ("r"), shared global ("R"), exclusive ("w"), exclusive
// global ("W").
struct LockCountData {
  int64_t SmallR = 0;  // "r"
  int64_t BigR = 0;    // "R"
  int64_t SmallW = 0;  // "w"
  int64_t BigW = 0;    // "W"

  // The four counts added up, saturating at the int64 limits (a row is outside input).
  int64_t Sum() const;
};

struct LockDataMetrics {
  LockCountData AcquireCount;         // "acquireCount"
  LockCountData AcquireWaitCount;     // "acquireWaitCount"
  LockCountData DeadlockCount;        // "deadlockCount"
  LockCountData TimeAcquiringMicros;  // "timeAcquiringMicros"
};

// The "locks" member of a row: one entry per lock resource.
struct ProfilerLocksData {
  LockDataMetrics ParallelBatchWriterMode;     // "ParallelBatchWriterMode"
  LockDataMetrics ReplicationStateTransition;  // "ReplicationStateTransition"
  LockDataMetrics Global;                      // "Global"
  LockDataMetrics Database;                    // "Database"
  LockDataMetrics Collection;                  // "Collection"
  LockDataMetrics Mutex;                       // "Mutex"
  LockDataMetrics Metadata;                    // "Metadata"
  LockDataMetrics OpLog;                       // "oplog"

  // The time spent waiting for locks: every count of "timeAcquiringMicros" over all resources
  // (saturating, like Sum).
  kit::Duration LockTime() const;
};

// One profile row. The document views are absent when the row has no such member.
struct profilerRow {
  std::shared_ptr<const bsonv::Document> source;  // the row as read; owns the views below

  std::string Op;                            // "op"
  std::string Ns;                            // "ns": database '.' collection
  std::optional<bsonv::Elements> Command;    // "command"
  std::optional<bsonv::Elements> Query;      // "query"
  int64_t CursorID = 0;                      // "cursorid"
  int64_t DocsExamined = 0;                  // "docsExamined"
  std::optional<bsonv::Elements> ExecStats;  // "execStats"
  int64_t Ndeleted = 0;                      // "ndeleted"
  int64_t Ninserted = 0;                     // "ninserted"
  int64_t Nmodified = 0;                     // "nModified"
  ProfilerLocksData Locks;                   // "locks"
  int64_t Nreturned = 0;                     // "nreturned"
  uint64_t ResponseLength = 0;               // "responseLength"
  int64_t Millis = 0;                        // "millis"
  std::string PlanSummary;                   // "planSummary"
  kit::WallTime Ts{};                        // "ts"
  std::string Client;                        // "client"
  std::string AppName;                       // "appName"
  std::string User;                          // "user"
};

// Decodes `doc` into `row` (reset first; `row->source` becomes `doc`). Members the row does not
// know are ignored. A member of the wrong type is left unset and decoding goes on; the error
// then names every such member ("ns: string expected, found int; millis: ..."). REQUIRES: doc.
kit::Status decodeProfilerRow(std::shared_ptr<const bsonv::Document> doc, profilerRow* row);

// The members of a find the profiler recorded ("query" up to 3.4, "command" from 3.6 on).
struct profilerCmdQuery {
  std::string Db;                         // "$db"
  std::string Find;                       // "find"
  std::optional<bsonv::Elements> Filter;  // "filter"
};

// Decodes strictly: a member of the wrong type is an error naming it.
kit::Status decodeCmdQuery(const bsonv::Elements& doc, profilerCmdQuery* out);

// The member of a delete the profiler recorded.
struct profilerCmdRemove {
  int64_t Limit = 0;  // "limit"
};

kit::Status decodeCmdRemove(const bsonv::Elements& doc, profilerCmdRemove* out);

// The plan text of a row: {"Explain":<execStats>,"ExplainType":"mongo/json/1",
// "ExplainWarnings":[]} with the execution statistics as plain JSON in document order; the
// empty text when the row has none or they cannot be written (a NaN, say).
class PlanStringer final : public query::TextRenderer {
 public:
  PlanStringer(std::shared_ptr<const bsonv::Document> source, std::optional<bsonv::Elements> data)
      : source(std::move(source)), Data(data) {}

  std::string String() override;

  std::shared_ptr<const bsonv::Document> source;  // keeps Data alive
  std::optional<bsonv::Elements> Data;
};

}  // namespace tq::profiler

#endif  // TQ_QUERY_PROFILER_ROW_H_
