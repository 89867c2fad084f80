// The three stages of size polling, as state machines driven by the stage tasks (size.h).
//
// Stage 1 lists the databases on each tick of its ticker and hands the user databases to
// stage 2. Stage 2 keeps the collections of every known database: on each tick it hands the
// collection set of all known databases to stage 3, then lists the collections of at most
// `get-tables-per-int` databases, least recently listed first, one per trigger right after the
// tick. Stage 3 keeps the measures of every known collection: on each tick it queues at most
// `get-table-data-per-int` collections, least recently measured first, measured one per
// trigger (collStats), and makes the sample of the largest collections and databases.
//
// The stages take the server through `ServerOps`, so tests and benchmarks can replace it; the
// defaults run the commands through the process-wide command connector.
//
// Thread-safety: a stage object belongs to one task. The functions of ServerOps are called from
// the stage tasks, one call at a time per stage.
#ifndef TQ_MONGO_SIZE_STAGES_H_
#define TQ_MONGO_SIZE_STAGES_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/telemetry/sample.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "mongo/cmd/connector.h"
#include "mongo/cmd/document.h"
#include "mongo/size/dblist.h"
#include "mongo/size/ranking.h"
#include "runtime/action/action.h"

namespace tq::size {

// The reply of {collStats: <collection>}; `ok` is not checked.
struct CollectionStatsResponse {
  int64_t ok = 0;
  double count = 0;
  double size = 0;
  double avgObjSize = 0;
  double storageSize = 0;
  double nindexes = 0;
  double totalIndexSize = 0;
};
kit::Status DecodeBson(const cmd::DocView& reply, CollectionStatsResponse* out);

// The three server operations of size polling.
struct ServerOps {
  // The names of the databases the user may read ({listDatabases: 1, nameOnly: true,
  // authorizedDatabases: true}).
  std::function<kit::Result<std::vector<std::string>>()> ListDatabaseNames;
  // The collection names of a database, views left out (filter {type: "collection"}).
  std::function<kit::Result<std::vector<std::string>>(const std::string& db)> ListCollectionNames;
  // {collStats: coll} on db.
  std::function<kit::Result<CollectionStatsResponse>(const std::string& db,
                                                     const std::string& coll)>
      CollStats;
};

// The operations over one connector (kept for the life of the returned value).
ServerOps ConnectorOps(cmd::MongoDBConnector connector);
// The operations over the process-wide command connector, looked up at each call (an error
// while none is published).
ServerOps ProcessConnectorOps();

// The error "operation took too long": a listing whose average time exceeded the limit.
const kit::Error& errOperationTookTooLong();

// Starts timers of one stage's listings.
using TimerContext = action::stdContext;

// Timer options of a listing stage: over `limit` (0: none) a "Size Metrics Aborted" event with
// "<what> poll time exceeded, lasting <average>. Disabling size metrics".
action::TimerOptions AbortTimerOptions(kit::Duration limit, std::string_view what);

// Lists the databases under the timer "fetching database names" and, on success, publishes
// the user databases (names trimmed; those IsExcludedDatabase names left out) to `cell`, then
// returns errOperationTookTooLong when the timer says the average took too long, else the
// set. A listing error is returned as it is; neither the timer nor the cell sees it.
kit::Result<DatabaseSet> fetchDatabaseNames(TimerContext& ctx, const ServerOps& ops,
                                            DatabaseListCell& cell);

// How a stage goes on after a step.
enum class Step {
  kContinue,  // go on (a stage triggers itself again while its queue holds work)
  kPause,     // go on, but leave the rest of the queue to the next tick
  kStop,      // the stage ends (and with it the pipeline)
};

// One tick of stage 1: lists the databases; *out receives the set to hand over (empty: none).
Step databaseListTick(TimerContext& ctx, const ServerOps& ops, DatabaseListCell& cell,
                      DatabaseSet* out);

// Stage 2.
class tableListStage {
 public:
  tableListStage(ServerOps ops, int64_t tables_per_interval, kit::Duration time_size_abort);

  // Adds the new databases and forgets those not in `names`.
  void OnDatabaseSet(const DatabaseSet& names);
  // The namespaces of every collection of every known database (to hand over when not empty);
  // then requeues the databases to list and counts the tick.
  NamespaceSet OnTick();
  // Lists the collections of the first queued database.
  Step OnTrigger();
  bool QueueEmpty() const { return queue_.empty(); }

  const std::map<std::string, DatabaseWork>& databases() const { return databases_; }
  int64_t ticks() const { return ticks_; }

 private:
  ServerOps ops_;
  int64_t limit_;
  action::ewmaContext timers_;
  std::map<std::string, DatabaseWork> databases_;
  std::deque<std::string> queue_;
  int64_t ticks_ = 0;
};

// Stage 3.
class tableDataStage {
 public:
  // More known collections than this end the pipeline unless forced.
  static constexpr size_t kMaxCollections = 50000;

  struct Options {
    int64_t table_data_per_interval = 1;
    bool force = false;
    int64_t top_table_limit = 50;
    int64_t top_schema_limit = 50;
    uint64_t host_id = 0;
  };
  tableDataStage(ServerOps ops, Options opts);

  // Adds the new collections, stops when too many are known (unless forced), then forgets
  // those not in `set`.
  Step OnCollectionSet(const NamespaceSet& set);
  // Requeues the collections to measure and, while the database answers (dbstatus::IsAlive),
  // makes the sample of the largest collections and databases stamped with `tick`; counts the
  // tick.
  std::optional<telemetry::Sample> OnTick(kit::WallTime tick);
  // Measures the first queued collection.
  Step OnTrigger();
  bool QueueEmpty() const { return queue_.empty(); }

  const std::map<Namespace, TableWork>& tables() const { return tables_; }
  int64_t ticks() const { return ticks_; }

 private:
  void Reindex();

  ServerOps ops_;
  Options opts_;
  std::map<Namespace, TableWork> tables_;
  std::vector<const TableWork*> all_;  // every entry of tables_ in key order, kept in step
  std::deque<Namespace> queue_;
  int64_t ticks_ = 0;
};

// The detailed one-line form of an error in warnings: type, code and text.
std::string ErrorDetail(const kit::Error& err);

}  // namespace tq::size

#endif  // TQ_MONGO_SIZE_STAGES_H_
