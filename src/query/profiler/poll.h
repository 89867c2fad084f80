// One read of a database's `system.profile`: the rows the server's profiler wrote since the
// previous read of that database.
//
// The window of a read is (last read, now]: the first read of a database looks 60 s back, each
// later one starts where the previous successful one ended. A find that fails (nothing read)
// keeps the old start, so its rows are read the next time; once rows have been read the start
// moves on even when the cursor fails later, so no row is counted twice. The server is asked
// for the 19 members the source uses, and never for getmore rows.
//
// Thread-safety: pollProfile may run for several databases at once; the last read times are
// process-wide under their own lock. Polls of one database must not overlap (the caller keeps
// them apart), or their windows would too.
#ifndef TQ_QUERY_PROFILER_POLL_H_
#define TQ_QUERY_PROFILER_POLL_H_

#include <functional>
#include <optional>
#include <string_view>

#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/signal.h"
#include "mongo/cmd/client.h"
#include "mongo/cmd/document.h"
#include "query/profiler/row.h"
#include "query/queryevent/event.h"

namespace tq::profiler {

// How far back the first read of a database looks.
inline constexpr kit::Duration kFirstWindow = std::chrono::seconds(60);

// Receives each row read, decoded (partly, when some member had the wrong type); false: read no
// further row (the read ends as though the cursor ended there).
using RowSink = std::function<bool(profilerRow& row)>;

// The projection sent with every read: the 19 row members, each 1.
const cmd::Document& profileProjection();

// Reads the new rows of `db` into `sink`; a sink that asks for no further row ends the read
// there, the rows it was given counting as read. Returns whether the database may be read again at
// the next refresh of the database list (true), or should rest (false): its collections cannot be
// listed, it has no system.profile, the find failed, it was dropped, or no row was new. Every
// outcome is logged at DEBUG, a failed find at WARN ("\"<db>\" profile : <error>").
bool pollProfile(std::string_view db, const cmd::Client& client, kit::Clock& clock,
                 const RowSink& sink);

// The channels of query events to the aggregation and to the sample stage (capacity 1024 each).
using EventChan = kit::Chan<query::QueryEventPtr>;
inline constexpr size_t kEventChanCapacity = 1024;

// Turns a row into a query event, or none.
using RowParser = std::function<query::QueryEventPtr(profilerRow& row)>;

// The sink of a poll: each event `parse` makes goes to `aggregation` (waiting for room) and is
// offered to `samples` without waiting (dropped when it is full). Both get the same record,
// whose texts render once whichever consumer asks first. Once `stop` (when given) is closed the
// sink asks for no further row, and an event still waiting for room is dropped: the consumers
// may be gone by then.
RowSink EventSink(EventChan& aggregation, EventChan& samples, RowParser parse,
                  kit::Signal* stop = nullptr);

// The end of the last window read of `db`; none before its first successful read.
std::optional<kit::WallTime> lastPollTime(std::string_view db);
void ResetLastPollTimesForTesting();

}  // namespace tq::profiler

#endif  // TQ_QUERY_PROFILER_POLL_H_
