// Size polling: gauges of how large the monitored server's collections and databases are
// (documents, data size, average document size, storage size, indexes and index size), made by
// a pipeline of three tasks that each keep the server work of one tick bounded.
//
//   genDatabaseList  (databaseListTicker, 47 s)  lists the databases and publishes the list
//                                                (dblist.h) for the profiler query source;
//   genTableList     (tableListTicker, 53 s)     lists the collections of at most
//                                                `get-tables-per-int` databases per tick;
//   genTableData     (agentTicker, 1 s)          runs collStats on at most
//                                                `get-table-data-per-int` collections per tick
//                                                and sends the gauges of the largest
//                                                collections ("host.tables.<db>_<coll>.*") and
//                                                databases ("host.dbs.<db>.*") on the sample
//                                                channel.
// The least recently refreshed objects come first, never-refreshed ones before all others;
// each tick's work runs right after the tick. Collections found on one tick of stage 2 reach
// stage 3 on its next tick.
//
// Each stage registers its check-in state and ticker subscription under its name. A stage that
// ends ends the pipeline: the others' tick channels are closed and they end at their next
// receive (or at once when blocked handing a result over). Ends: a tick channel closed at
// shutdown; a refusal (code 13) of listDatabases, listCollections or collStats; an average
// listing time (stage 1 or 2) above `time-size-abort`, which also logs and posts the
// "Size Metrics Aborted" event; more than 50000 collections unless forced. There is no restart;
// a stage that panics is run again (fresh state, same channels and subscriptions).
//
// Options this package takes as parameters (the entry point reads them):
//   get-databases-int, get-tables-int   periods of the two size tickers (NewSizeTickers)
//   get-tables-per-int, get-table-data-per-int, time-size-abort   Settings
//   enable-tablesize                    "true" forces (no collection-count limit)
// and reads top-table-limit, top-schema-limit (metricagent), host-id and digest-metrics
// (dbagent) as Settings defaults when the Settings are made.
//
// Thread-safety: GetTableData may be called from any task; the pipeline's tasks share only
// their hand-over channels and the published database list.
#ifndef TQ_MONGO_SIZE_SIZE_H_
#define TQ_MONGO_SIZE_SIZE_H_

#include <chrono>
#include <cstdint>
#include <memory>

#include "foundation/polytick/ticker.h"
#include "foundation/telemetry/sample.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "kit/executor.h"
#include "kit/signal.h"
#include "mongo/size/stages.h"
#include "runtime/dbagent/options.h"
#include "runtime/metricagent/options.h"

namespace tq::size {

using SampleChan = kit::Chan<telemetry::Sample>;

inline constexpr kit::Duration kDefaultDatabasesInterval = std::chrono::seconds(47);
inline constexpr kit::Duration kDefaultTablesInterval = std::chrono::seconds(53);
// The offset of both size tickers and the least period they accept.
inline constexpr kit::Duration kSizeTickerOffset = std::chrono::seconds(1);
inline constexpr kit::Duration kMinSizeTickerPeriod = std::chrono::seconds(1);

struct Settings {
  // get-tables-per-int: databases whose collections are listed per tick (at least 1).
  int64_t get_tables_per_int = 20;
  // get-table-data-per-int: collections measured per tick (at least 1).
  int64_t get_table_data_per_int = 1;
  // time-size-abort: average listing time that ends the pipeline; 0 or less: no limit.
  kit::Duration time_size_abort = std::chrono::seconds(2);
  int64_t top_table_limit = metricagent::options.top_table_limit;
  int64_t top_schema_limit = metricagent::options.top_schema_limit;
  uint64_t host_id = dbagent::options.host_id;
  ServerOps server = ProcessConnectorOps();
};

// Clamps `get-tables-per-int` and `get-table-data-per-int` below 1 to 1, one WARN line each
// (config::ClampOption). GetTableData does it too.
void ClampSettings(Settings& s);

// The two tickers of size polling, made by the start-up.
struct SizeTickers {
  std::shared_ptr<polytick::Ticker> databaseListTicker;
  std::shared_ptr<polytick::Ticker> tableListTicker;
};

// Makes the tickers with the periods `get-databases-int` and `get-tables-int` and an offset of
// 1 s; a period below 1 s becomes 1 s with a WARN line.
kit::Result<SizeTickers> NewSizeTickers(kit::Duration get_databases_int,
                                        kit::Duration get_tables_int,
                                        kit::Clock& clock = kit::RealClock());

// A started pipeline.
class Pipeline {
 public:
  virtual ~Pipeline() = default;
  // Closed once all three stages have ended (each after unsubscribing).
  virtual kit::Signal& Finished() = 0;
};

// Subscribes "genDatabaseList" to `databaseListTicker`, "genTableList" to `tableListTicker` and
// "genTableData" to `agentTicker`, and starts the three stages under the panic-tolerant runner,
// as tasks of `executor` or, without one, each on a thread of its own; returns at once. The
// samples go to `samples` (a blocking send). `force`: no limit on the number of collections
// (enable-tablesize "true").
std::shared_ptr<Pipeline> GetTableData(std::shared_ptr<SampleChan> samples, bool force,
                                       polytick::Ticker& databaseListTicker,
                                       polytick::Ticker& tableListTicker,
                                       polytick::Ticker& agentTicker, Settings settings = {},
                                       kit::Executor* executor = nullptr);

}  // namespace tq::size

#endif  // TQ_MONGO_SIZE_SIZE_H_
