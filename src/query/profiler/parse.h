// Profile rows to query events.
//
// parseRow picks the builder by the row's operation and then fills what every event takes
// from the row: duration (milliseconds, at least 1 µs), origin, user, rows affected (inserted +
// modified + deleted), examined and sent, reply bytes, lock wait, time, collection scan
// ("COLLSCAN") and application name. In every event the database is the digested database
// name and the query id is IDFromString of the digest text.
//
//   "insert"   insert into <coll>                       query / insert
//   "remove"   delete from <coll>[ limit ?]              query / delete   (limit ? for limit > 0)
//   "update"   update <coll>                             query / update
//   "getmore"  <coll>.getMore()                          fetch / getmore
//   "query"    <find>.find(<filter digest>)              query / find, sample text and plan
//   "command"  the command's digest                      query or fetch (cursor) / command name
//   other      no event; logged once per name (unknown.h)
// where <coll> is the digested collection name. Insert, remove, update and getmore rows whose
// namespace has no '.' (or starts with one) give no event.
//
// Thread-safe: the builders share nothing but the log-once sets of the command normaliser and
// of unknown.h, which have their own locks.
#ifndef TQ_QUERY_PROFILER_PARSE_H_
#define TQ_QUERY_PROFILER_PARSE_H_

#include <memory>

#include "query/profiler/row.h"
#include "query/queryevent/event.h"
#include "query/queryevent/queryevent.h"

namespace tq::profiler {

using EventRecord = std::shared_ptr<queryevent::QueryEvent>;

query::QueryEventPtr parseRow(profilerRow& row);

EventRecord parseQuery(profilerRow& row);
EventRecord parseCommand(profilerRow& row);
EventRecord parseInsert(profilerRow& row);
EventRecord parseRemove(profilerRow& row);
EventRecord parseUpdate(profilerRow& row);
EventRecord parseGetmore(profilerRow& row);

}  // namespace tq::profiler

#endif  // TQ_QUERY_PROFILER_PARSE_H_
