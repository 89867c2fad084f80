/*
 * Runs the server commands behind size polling and turns their replies into work queues and
 * telemetry samples. Database names flow from databaseListTick to tableListStage, whose namespaces
 * flow on to tableDataStage, which keeps the latest figures for each. In the two later stages a
 * tick refills a queue with the entries that rankLimit picks, and each trigger takes one entry off
 * it and makes at most one server call. A tick hands over what earlier triggers stored, so a fresh
 * listing or measurement shows up one tick later. Queues hold names instead of pointers, because
 * an entry may be erased before its turn comes.
 */
#include "mongo/size/stages.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "foundation/common/dbstatus.h"
#include "foundation/log/log.h"
#include "foundation/stats/ewma.h"
#include "foundation/ts/ts.h"
#include "kit/gotext.h"
#include "mongo/cmd/errcodes.h"

namespace tq::size {
namespace {

// Whether the lower-cased name begins with "system.".
bool IsSystemCollection(std::string_view name) {
  // The length test keeps the loop inside short names: "system" has 6 characters against 7 and is
  // refused. "System.views" matches, while "systems" fails at the dot.
  constexpr std::string_view kPrefix = "system.";
  if (name.size() < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    // Passing a negative char to std::tolower is undefined, so bytes above 127 need the cast.
    if (std::tolower(static_cast<unsigned char>(name[i])) != kPrefix[i]) return false;
  }
  return true;
}

// "%v" of a list of texts: "[a b c]".
std::string ListText(const std::vector<std::string>& names) {
  return "[" + fmt::format("{}", fmt::join(names, " ")) + "]";
}

// Each operation holds its own copy of `get` and asks for the connector on every call, so a null
// connector becomes an error result for that call only and a later call may succeed.
ServerOps OpsOver(std::function<const cmd::MongoDBConnector*()> connector) {
  auto get = [connector](const cmd::MongoDBConnector** out) -> kit::Status {
    *out = connector();
    if (*out == nullptr) {
      return cmd::MakeError("no command connector published", cmd::kCodeInvalidArgument);
    }
    return kit::Ok();
  };
  ServerOps ops;
  ops.ListDatabaseNames = [get]() -> kit::Result<std::vector<std::string>> {
    const cmd::MongoDBConnector* c = nullptr;
    if (kit::Status st = get(&c); !st.ok()) return st.error();
    return c->client()->ListDatabaseNames(cmd::Document().Append("authorizedDatabases", true));
  };
  ops.ListCollectionNames = [get](const std::string& db) -> kit::Result<std::vector<std::string>> {
    const cmd::MongoDBConnector* c = nullptr;
    if (kit::Status st = get(&c); !st.ok()) return st.error();
    return c->client()->ListCollectionNames(db, cmd::Document().Append("type", "collection"));
  };
  ops.CollStats = [get](const std::string& db,
                        const std::string& coll) -> kit::Result<CollectionStatsResponse> {
    const cmd::MongoDBConnector* c = nullptr;
    if (kit::Status st = get(&c); !st.ok()) return st.error();
    CollectionStatsResponse r;
    if (kit::Status st = c->RunCommand(db, cmd::Document().Append("collStats", coll), &r);
        !st.ok()) {
      return st.error();
    }
    return r;
  };
  return ops;
}

}  // namespace

// Returns Ok whatever the reply holds, so callers cannot use the status to detect an incomplete
// reply.
kit::Status DecodeBson(const cmd::DocView& reply, CollectionStatsResponse* out) {
  out->ok = reply.Int64("ok");
  out->count = reply.Double("count");
  out->size = reply.Double("size");
  out->avgObjSize = reply.Double("avgObjSize");
  out->storageSize = reply.Double("storageSize");
  out->nindexes = reply.Double("nindexes");
  out->totalIndexSize = reply.Double("totalIndexSize");
  return kit::Ok();
}

ServerOps ConnectorOps(cmd::MongoDBConnector connector) {
  // The three std::function members are copied freely, and the shared pointer lets all copies use
  // one connector, which lives until the last of them is gone.
  auto held = std::make_shared<const cmd::MongoDBConnector>(std::move(connector));
  return OpsOver([held] { return held.get(); });
}

ServerOps ProcessConnectorOps() { return OpsOver(&cmd::commandConnector); }

// One static object serves both as the returned error and as the value databaseListTick compares
// against.
const kit::Error& errOperationTookTooLong() {
  static const kit::Error err("operation took too long");
  return err;
}

action::TimerOptions AbortTimerOptions(kit::Duration limit, std::string_view what) {
  action::TimerOptions o;
  o.MaxExpected = limit;
  o.EvtTypeDone = "Size Metrics Aborted";
  // The callback may run after the caller's view has expired, so it owns a copy of the text.
  o.MsgDone = [what = std::string(what)](kit::Duration avg) {
    return what + " poll time exceeded, lasting " + kit::FormatDuration(avg) +
           ". Disabling size metrics";
  };
  return o;
}

std::string ErrorDetail(const kit::Error& err) {
  // Doubled braces print as single ones, and an error without a code shows as Code:0.
  return fmt::format("{}{{Code:{}, Message:{}}}", cmd::ErrorTypeName(err), err.code().value_or(0),
                     kit::Quote(err.text()));
}

kit::Result<DatabaseSet> fetchDatabaseNames(TimerContext& ctx, const ServerOps& ops,
                                            DatabaseListCell& cell) {
  std::unique_ptr<action::Timer> timer = ctx.Start("fetching database names");
  kit::Result<std::vector<std::string>> names = ops.ListDatabaseNames();
  if (!names.ok()) return names.error();
  log::Debugf("DB List {}\n", ListText(*names));
  timer->Done();
  DatabaseSet set;
  for (const std::string& name : *names) {
    // Exclusion is tested on the raw name, before trimming. Names that become equal once trimmed
    // collapse into one set entry.
    if (IsExcludedDatabase(name)) continue;
    set.emplace(TrimDatabaseName(name));
  }
  // Publishing comes before the time check, so readers of the cell get this list even when the
  // result ends the stage.
  cell.Publish(set);
  if (timer->Exceeded()) return errOperationTookTooLong();
  return set;
}

Step databaseListTick(TimerContext& ctx, const ServerOps& ops, DatabaseListCell& cell,
                      DatabaseSet* out) {
  // Clearing first means every failure path hands over an empty set. Missing privileges and slow
  // listings stop the stage, and other errors wait for the next tick.
  out->clear();
  kit::Result<DatabaseSet> set = fetchDatabaseNames(ctx, ops, cell);
  if (!set.ok()) {
    if (cmd::IsMgoErrUnauthorized(set.error())) {
      log::Warnln("genDatabaseList: no privileges for listDatabases; exiting");
      return Step::kStop;
    }
    if (set.error() == errOperationTookTooLong()) return Step::kStop;
    log::Warnf("genDatabaseList failed: {}", ErrorDetail(set.error()));
    return Step::kContinue;
  }
  *out = std::move(set).value();
  return Step::kContinue;
}

// ---- stage 2

tableListStage::tableListStage(ServerOps ops, int64_t tables_per_interval,
                               kit::Duration time_size_abort)
    : ops_(std::move(ops)),
      limit_(tables_per_interval),
      timers_(AbortTimerOptions(time_size_abort, "CollectionNames"), ewma::NewMovingAverage()) {}

void tableListStage::OnDatabaseSet(const DatabaseSet& names) {
  for (const std::string& name : names) {
    // An existing entry is left untouched, so its known tables and its place in the rotation
    // survive a repeated database list.
    auto [it, fresh] = databases_.try_emplace(name);
    if (fresh) it->second.database = name;
  }
  std::erase_if(databases_, [&](const auto& kv) { return !names.contains(kv.first); });
}

NamespaceSet tableListStage::OnTick() {
  NamespaceSet set;
  for (const auto& [name, work] : databases_) {
    // The end hint makes insertion cheap when namespaces arrive in ascending order. Any other
    // order still gives a correct set, and duplicates are dropped.
    for (const std::string& table : work.tables) set.insert(set.end(), Namespace{name, table});
  }
  std::vector<DatabaseWork*> all;
  all.reserve(databases_.size());
  for (auto& [name, work] : databases_) all.push_back(&work);
  // Names left from the previous tick are discarded, but their `updated` stamp did not move, so
  // they compete again in the new ranking.
  queue_.clear();
  for (DatabaseWork* w : rankLimit(all, limit_)) queue_.push_back(w->database);
  ++ticks_;
  return set;
}

Step tableListStage::OnTrigger() {
  if (queue_.empty()) return Step::kContinue;
  const std::string name = std::move(queue_.front());
  queue_.pop_front();
  auto it = databases_.find(name);
  if (it == databases_.end()) return Step::kContinue;  // dropped since it was queued
  DatabaseWork& work = it->second;
  // Stamped before the call, so a database whose listing fails still moves back in the rotation
  // and does not block the others.
  work.updated = ticks_;

  std::unique_ptr<action::Timer> timer = timers_.Start("fetching collection names");
  kit::Result<std::vector<std::string>> names = ops_.ListCollectionNames(name);
  // Failed listings are timed too, unlike in fetchDatabaseNames, and an exceeded limit stops the
  // stage before the error is looked at.
  timer->Done();
  if (timer->Exceeded()) return Step::kStop;
  if (!names.ok()) {
    if (cmd::IsMgoErrUnauthorized(names.error())) {
      log::Warnf("genTableList: no privileges for listCollections [readAnyDatabase] on {}; exiting",
                 name);
      return Step::kStop;
    }
    log::Warnf("genTableList failed: {}", ErrorDetail(names.error()));
    return Step::kContinue;
  }
  // Reached only after a successful listing. A passing error therefore keeps the old tables, and
  // stage 3 does not forget their measurements.
  work.tables.clear();
  for (std::string& table : *names) {
    if (!IsSystemCollection(table)) work.tables.push_back(std::move(table));
  }
  return Step::kContinue;
}

// ---- stage 3

tableDataStage::tableDataStage(ServerOps ops, Options opts) : ops_(std::move(ops)), opts_(opts) {}

// The pointers refer to map nodes, which stay in place when other entries come or go. Erasing an
// entry leaves its pointer dangling, so this must run before `all_` is read again.
void tableDataStage::Reindex() {
  all_.clear();
  all_.reserve(tables_.size());
  for (const auto& [ns, work] : tables_) all_.push_back(&work);
  // In metric-name order (stable: by namespace within a name), so the per-tick merge of
  // getObjectsToSample finds its input sorted.
  std::stable_sort(all_.begin(), all_.end(),
                   [](const TableWork* a, const TableWork* b) { return a->key < b->key; });
}

Step tableDataStage::OnCollectionSet(const NamespaceSet& set) {
  for (const Namespace& ns : set) {
    auto [it, fresh] = tables_.try_emplace(ns);
    if (fresh) {
      it->second.ns = ns;
      it->second.key = MetricKey(ns);
    }
  }
  // The count covers old and new collections together, before stale ones are erased: 30000 known
  // plus 30000 different ones make 60000 and stop the stage. Exactly 50000 passes.
  if (!opts_.force && tables_.size() > kMaxCollections) {
    log::Printf("too many collections {} > {}; size metrics aborted", tables_.size(),
                kMaxCollections);
    tables_.clear();
    // Must be emptied along with `tables_`, since its pointers lead into that map.
    all_.clear();
    return Step::kStop;
  }
  std::erase_if(tables_, [&](const auto& kv) { return !set.contains(kv.first); });
  Reindex();
  return Step::kContinue;
}

std::optional<telemetry::Sample> tableDataStage::OnTick(kit::WallTime tick) {
  // The queue is refilled even when IsAlive is false, so measuring goes on while samples are
  // withheld.
  queue_.clear();
  for (const TableWork* w : rankLimit(all_, opts_.table_data_per_interval)) {
    queue_.push_back(w->ns);
  }
  std::optional<telemetry::Sample> out;
  if (dbstatus::IsAlive()) {
    std::vector<TableWork> tables = getObjectsToSample(all_, opts_.top_table_limit);
    if (!tables.empty()) {
      telemetry::Sample sample = telemetry::NewSample(opts_.host_id, ts::FromTime(tick));
      for (const TableWork& t : tables) {
        addObjectSizeMetrics(
            sample, t,
            "host.tables." + telemetry::ScrubMetricNameComponent(t.ns.database + "." + t.ns.table));
      }
      // Totals are built from every known collection, not from the top list above, so small
      // collections count towards their database as well.
      std::vector<TableWork> dbs = tablesDataToDbs(all_);
      if (!dbs.empty()) {
        std::vector<const TableWork*> ptrs;
        ptrs.reserve(dbs.size());
        // These pointers lead into `dbs`, which must not grow or go away while they are in use.
        for (const TableWork& d : dbs) ptrs.push_back(&d);
        for (const TableWork& d : getObjectsToSample(ptrs, opts_.top_schema_limit)) {
          addObjectSizeMetrics(sample, d,
                               "host.dbs." + telemetry::ScrubMetricNameComponent(d.ns.database));
        }
      }
      out = std::move(sample);
    }
  }
  ++ticks_;
  return out;
}

Step tableDataStage::OnTrigger() {
  if (queue_.empty()) return Step::kContinue;
  const Namespace ns = std::move(queue_.front());
  queue_.pop_front();
  auto it = tables_.find(ns);
  if (it == tables_.end()) return Step::kContinue;  // dropped since it was queued
  TableWork& work = it->second;
  // Written before the call for the same reason as in stage 2: a failing collection must not keep
  // its place at the front.
  work.updated = ticks_;
  kit::Result<CollectionStatsResponse> stats = ops_.CollStats(ns.database, ns.table);
  if (!stats.ok()) {
    if (cmd::IsMgoErrUnauthorized(stats.error())) {
      log::Warnf("genTableData: no privileges for collStats on {}; exiting", ns.String());
      return Step::kStop;
    }
    log::Warnf("genTableData failed: {} for {}\n", stats.error(), ns.String());
    // Unlike a failed listing in stage 2, this pauses the queue. The next OnTick discards the
    // remainder and ranks anew.
    return Step::kPause;
  }
  // Only a successful reply gets here, so failed commands do not set the checkpoint.
  dbstatus::SetCheckPoint();
  // Updating in place needs no Reindex, because `all_` points at this entry and is sorted by
  // `key`, which does not change.
  work.data.count = stats->count;
  work.data.size = stats->size;
  work.data.avgObjSize = stats->avgObjSize;
  work.data.storageSize = stats->storageSize;
  work.data.indexCount = stats->nindexes;
  work.data.totalIndexSize = stats->totalIndexSize;
  return Step::kContinue;
}

}  // namespace tq::size
