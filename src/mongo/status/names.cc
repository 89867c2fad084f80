// The names of the plain serverStatus sections, and the dispatcher over every section.
#include "mongo/status/names.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "foundation/telemetry/lasting_names.h"
#include "mongo/status/names_internal.h"

namespace tq::status {
namespace {

using internal::kD;
using internal::kG;
using internal::KnownName;
using internal::NameBuf;
using Row = MetricRow<ServerStatus>;

// LocalTime minus LastFinished in milliseconds, with the fraction.
double SinceLastFinishedMs(const ServerStatus& s) {
  // Dereferences both optionals without a check, so it may run only behind the condition in its
  // row of kBackgroundFlushingMetrics. A gap of 1.5 s gives 1500.0, and a LastFinished later than
  // LocalTime gives a negative value.
  const auto d = *s.LocalTime - *s.BackgroundFlushing.LastFinished;
  return std::chrono::duration<double, std::milli>(d).count();
}

// The six counters added as integers (wrapping instead of overflowing), then converted.
double OpcountersTotal(const ServerStatus& s) {
  // Signed overflow would be undefined, while unsigned sums wrap: a total one past the largest
  // int64_t comes back as the smallest one. Adding as integers also keeps the sum exact until the
  // single conversion to double.
  const OpcountersData& o = s.Opcounters;
  uint64_t sum = static_cast<uint64_t>(o.Insert) + static_cast<uint64_t>(o.Query) +
                 static_cast<uint64_t>(o.Update) + static_cast<uint64_t>(o.Delete) +
                 static_cast<uint64_t>(o.Getmore) + static_cast<uint64_t>(o.Command);
  return static_cast<double>(static_cast<int64_t>(sum));
}

// The queued operations plus the active readers and writers, added as floats.
double InflightOps(const ServerStatus& s) {
  // Takes readers and writers one by one instead of ActiveClients.Total. With 3 queued, 2 readers
  // and 1 writer the result is 6.
  const GlobalLockData& g = s.GlobalLock;
  return static_cast<double>(g.CurrentQueue.Total) + static_cast<double>(g.ActiveClients.Readers) +
         static_cast<double>(g.ActiveClients.Writers);
}

// The first column is the end of a metric name, and the section's prefix in kPlainSections goes
// before it, as in "asserts.regular". Changing a string here renames a published metric. The
// tables must also keep static storage, because RowNameMemo uses their addresses as keys.
constexpr Row kAssertsMetrics[] = {
    {"regular", kD, TQ_FIELD(Asserts.Regular)},
    {"warning", kD, TQ_FIELD(Asserts.Warning)},
    {"msg", kD, TQ_FIELD(Asserts.Msg)},
    {"user", kD, TQ_FIELD(Asserts.User)},
    {"rollovers", kG, TQ_FIELD(Asserts.Rollovers)},
};

// "since_last_finished_ms" needs both instants: a reply without `localTime` would otherwise
// give a value centuries away.
constexpr Row kBackgroundFlushingMetrics[] = {
    {"flushes", kD, TQ_FIELD(BackgroundFlushing.Flushes)},
    {"total_ms", kD, TQ_FIELD(BackgroundFlushing.TotalMs)},
    {"average_ms", kG, TQ_FIELD(BackgroundFlushing.AverageMs)},
    {"last_ms", kG, TQ_FIELD(BackgroundFlushing.LastMs)},
    {"since_last_finished_ms", kG, SinceLastFinishedMs,
     [](const ServerStatus& s) {
       // Tests both instants because SinceLastFinishedMs dereferences both.
       return s.BackgroundFlushing.LastFinished.has_value() && s.LocalTime.has_value();
     }},
};

constexpr Row kConnectionsMetrics[] = {
    {"total_created", kD, TQ_FIELD(Connections.TotalCreated)},
    {"current", kG, TQ_FIELD(Connections.Current)},
    {"available", kG, TQ_FIELD(Connections.Available)},
    {"active", kG, TQ_FIELD(Connections.Active)},
};

// A suffix may contain dots of its own: "time_ms.dt" under the prefix "dur." becomes
// "dur.time_ms.dt", with no further scope needed.
constexpr Row kDurMetrics[] = {
    {"commits", kG, TQ_FIELD(Dur.Commits)},
    {"journaled_mb", kG, TQ_FIELD(Dur.JournaledMB)},
    {"write_to_data_files_mb", kG, TQ_FIELD(Dur.WriteToDataFilesMB)},
    {"compression", kG, TQ_FIELD(Dur.Compression)},
    {"commits_in_write_lock", kG, TQ_FIELD(Dur.CommitsInWriteLock)},
    {"early_commits", kG, TQ_FIELD(Dur.EarlyCommits)},
    {"time_ms.dt", kG, TQ_FIELD(Dur.TimeMs.Dt)},
    {"time_ms.prep_log_buffer", kG, TQ_FIELD(Dur.TimeMs.PrepLogBuffer)},
    {"time_ms.write_to_journal", kG, TQ_FIELD(Dur.TimeMs.WriteToJournal)},
    {"time_ms.write_to_data_files", kG, TQ_FIELD(Dur.TimeMs.WriteToDataFiles)},
    {"time_ms.remap_private_view", kG, TQ_FIELD(Dur.TimeMs.RemapPrivateView)},
};

// Five election causes with a called and a successful count each, followed by three single counts.
// A new cause needs both of its rows added by hand.
constexpr Row kElectionMetricsMetrics[] = {
    {"step_up_cmd.called", kD, TQ_FIELD(ElectionMetrics.StepUpCmd.Called)},
    {"step_up_cmd.successful", kD, TQ_FIELD(ElectionMetrics.StepUpCmd.Successful)},
    {"priority_takeover.called", kD, TQ_FIELD(ElectionMetrics.PriorityTakeover.Called)},
    {"priority_takeover.successful", kD, TQ_FIELD(ElectionMetrics.PriorityTakeover.Successful)},
    {"catch_up_takeover.called", kD, TQ_FIELD(ElectionMetrics.CatchUpTakeover.Called)},
    {"catch_up_takeover.successful", kD, TQ_FIELD(ElectionMetrics.CatchUpTakeover.Successful)},
    {"election_timeout.called", kD, TQ_FIELD(ElectionMetrics.ElectionTimeout.Called)},
    {"election_timeout.successful", kD, TQ_FIELD(ElectionMetrics.ElectionTimeout.Successful)},
    {"freeze_timeout.called", kD, TQ_FIELD(ElectionMetrics.FreezeTimeout.Called)},
    {"freeze_timeout.successful", kD, TQ_FIELD(ElectionMetrics.FreezeTimeout.Successful)},
    {"num_step_downs_caused_by_higher_term", kD,
     TQ_FIELD(ElectionMetrics.NumStepDownsCausedByHigherTerm)},
    {"num_catch_ups", kD, TQ_FIELD(ElectionMetrics.NumCatchUps)},
    {"num_catch_ups_succeeded", kD, TQ_FIELD(ElectionMetrics.NumCatchUpsSucceeded)},
};

constexpr Row kExtraInfoMetrics[] = {
    {"page_faults", kD, TQ_FIELD(ExtraInfo.PageFaults)},
    {"heap_usage_bytes", kG, TQ_FIELD(ExtraInfo.HeapUsageBytes)},
};

constexpr Row kFlowControlMetrics[] = {
    {"enabled", kG, TQ_FIELD(FlowControl.Enabled)},
    {"target_rate_limit", kG, TQ_FIELD(FlowControl.TargetRateLimit)},
};

// The suffixes of the first two rows state the unit, which the field names leave out. InflightOps
// reads the queue total and the active readers and writers from this same section.
constexpr Row kGlobalLockMetrics[] = {
    {"total_time_us", kD, TQ_FIELD(GlobalLock.TotalTime)},
    {"lock_time_us", kD, TQ_FIELD(GlobalLock.LockTime)},
    {"current_queue.total", kG, TQ_FIELD(GlobalLock.CurrentQueue.Total)},
    {"current_queue.readers", kG, TQ_FIELD(GlobalLock.CurrentQueue.Readers)},
    {"current_queue.writers", kG, TQ_FIELD(GlobalLock.CurrentQueue.Writers)},
    {"active_clients.total", kG, TQ_FIELD(GlobalLock.ActiveClients.Total)},
    {"active_clients.readers", kG, TQ_FIELD(GlobalLock.ActiveClients.Readers)},
    {"active_clients.writers", kG, TQ_FIELD(GlobalLock.ActiveClients.Writers)},
};

constexpr Row kHedgingMetricsMetrics[] = {
    {"num_total_operations", kD, TQ_FIELD(HedgingMetrics.NumTotalOperations)},
    {"num_total_hedged_operations", kD, TQ_FIELD(HedgingMetrics.NumTotalHedgedOperations)},
    {"num_advantageously_hedged_operations", kD,
     TQ_FIELD(HedgingMetrics.NumAdvantageouslyHedgedOperations)},
};

// The miss ratio is read from the reply like the counts beside it, not worked out from misses and
// accesses.
constexpr Row kIndexCountersMetrics[] = {
    {"accesses", kD, TQ_FIELD(IndexCounters.Accesses)},
    {"hits", kD, TQ_FIELD(IndexCounters.Hits)},
    {"misses", kD, TQ_FIELD(IndexCounters.Misses)},
    {"resets", kD, TQ_FIELD(IndexCounters.Resets)},
    {"miss_ratio", kG, TQ_FIELD(IndexCounters.MissRatio)},
};

constexpr Row kLogicalSessionRecordCacheMetrics[] = {
    {"sessions_collection_job_count", kD,
     TQ_FIELD(LogicalSessionRecordCache.SessionsCollectionJobCount)},
    {"active_sessions_count", kG, TQ_FIELD(LogicalSessionRecordCache.ActiveSessionsCount)},
    {"last_sessions_collection_job_duration_millis", kG,
     TQ_FIELD(LogicalSessionRecordCache.LastSessionsCollectionJobDurationMillis)},
};

// Rows are grouped by their second column and not by subject, so the tcp_fastopen and
// service_executors names appear in two separate runs. Look through both when adding to either.
constexpr Row kNetworkMetrics[] = {
    {"bytes_in", kD, TQ_FIELD(Network.BytesIn)},
    {"bytes_out", kD, TQ_FIELD(Network.BytesOut)},
    {"num_slow_dns_operations", kD, TQ_FIELD(Network.NumSlowDNSOperations)},
    {"num_slow_ssl_operations", kD, TQ_FIELD(Network.NumSlowSSLOperations)},
    {"num_requests", kD, TQ_FIELD(Network.NumRequests)},
    {"tcp_fastopen.accepted", kD, TQ_FIELD(Network.TcpFastOpen.Accepted)},
    {"service_executors.passthrough.clients_in_total", kD,
     TQ_FIELD(Network.ServiceExecutors.Passthrough.ClientsInTotal)},
    {"service_executors.fixed.clients_in_total", kD,
     TQ_FIELD(Network.ServiceExecutors.Fixed.ClientsInTotal)},
    {"tcp_fastopen.kernel_setting", kG, TQ_FIELD(Network.TcpFastOpen.KernelSetting)},
    {"tcp_fastopen.server_supported", kG, TQ_FIELD(Network.TcpFastOpen.ServerSupported)},
    {"tcp_fastopen.client_supported", kG, TQ_FIELD(Network.TcpFastOpen.ClientSupported)},
    {"service_executors.passthrough.threads_running", kG,
     TQ_FIELD(Network.ServiceExecutors.Passthrough.ThreadsRunning)},
    {"service_executors.passthrough.clients_running", kG,
     TQ_FIELD(Network.ServiceExecutors.Passthrough.ClientsRunning)},
    {"service_executors.passthrough.clients_waiting_for_data", kG,
     TQ_FIELD(Network.ServiceExecutors.Passthrough.ClientsWaitingForData)},
    {"service_executors.fixed.threads_running", kG,
     TQ_FIELD(Network.ServiceExecutors.Fixed.ThreadsRunning)},
    {"service_executors.fixed.clients_running", kG,
     TQ_FIELD(Network.ServiceExecutors.Fixed.ClientsRunning)},
    {"service_executors.fixed.clients_waiting_for_data", kG,
     TQ_FIELD(Network.ServiceExecutors.Fixed.ClientsWaitingForData)},
};

// Six rows read a field each, and the last one calls OpcountersTotal to add those six up. A
// counter added here joins the total only if that function is extended as well.
constexpr Row kOpcountersMetrics[] = {
    {"insert", kD, TQ_FIELD(Opcounters.Insert)},
    {"query", kD, TQ_FIELD(Opcounters.Query)},
    {"update", kD, TQ_FIELD(Opcounters.Update)},
    {"delete", kD, TQ_FIELD(Opcounters.Delete)},
    {"getmore", kD, TQ_FIELD(Opcounters.Getmore)},
    {"command", kD, TQ_FIELD(Opcounters.Command)},
    {"total", kD, OpcountersTotal},
};

// Same six suffixes as kOpcountersMetrics but without a total. The prefix "opcounters_repl." keeps
// the two sets of names apart.
constexpr Row kOpcountersReplMetrics[] = {
    {"insert", kD, TQ_FIELD(OpcountersRepl.Insert)},
    {"query", kD, TQ_FIELD(OpcountersRepl.Query)},
    {"update", kD, TQ_FIELD(OpcountersRepl.Update)},
    {"delete", kD, TQ_FIELD(OpcountersRepl.Delete)},
    {"getmore", kD, TQ_FIELD(OpcountersRepl.Getmore)},
    {"command", kD, TQ_FIELD(OpcountersRepl.Command)},
};

constexpr Row kOpLatenciesMetrics[] = {
    {"reads.latency", kD, TQ_FIELD(OpLatencies.Reads.Latency)},
    {"reads.ops", kD, TQ_FIELD(OpLatencies.Reads.Ops)},
    {"writes.latency", kD, TQ_FIELD(OpLatencies.Writes.Latency)},
    {"writes.ops", kD, TQ_FIELD(OpLatencies.Writes.Ops)},
    {"commands.latency", kD, TQ_FIELD(OpLatencies.Commands.Latency)},
    {"commands.ops", kD, TQ_FIELD(OpLatencies.Commands.Ops)},
};

constexpr Row kOpWriteConcernCountersMetrics[] = {
    {"insert.wmajority", kD, TQ_FIELD(OpWriteConcernCounters.Insert.WMajority)},
    {"insert.none", kD, TQ_FIELD(OpWriteConcernCounters.Insert.None)},
    {"update.wmajority", kD, TQ_FIELD(OpWriteConcernCounters.Update.WMajority)},
    {"update.none", kD, TQ_FIELD(OpWriteConcernCounters.Update.None)},
    {"delete.wmajority", kD, TQ_FIELD(OpWriteConcernCounters.Delete.WMajority)},
    {"delete.none", kD, TQ_FIELD(OpWriteConcernCounters.Delete.None)},
};

constexpr Row kOplogTruncationMetrics[] = {
    {"total_time_processing_micros", kD, TQ_FIELD(OplogTruncation.TotalTimeProcessingMicros)},
    {"total_time_truncating_micros", kD, TQ_FIELD(OplogTruncation.TotalTimeTruncatingMicros)},
};

// Plus "database.<name>." with the two suffixes of kRecordStatsDatabaseMetrics per database.
constexpr Row kRecordStatsMetrics[] = {
    {"totals.accesses_not_in_memory", kD, TQ_FIELD(RecordStats.Totals.AccessesNotInMemory)},
    {"totals.page_fault_exceptions_thrown", kD,
     TQ_FIELD(RecordStats.Totals.PageFaultExceptionsThrown)},
};

// The rows read a RecordStatsData, not the whole ServerStatus, since each database has one of its
// own. The field paths therefore start at that struct.
constexpr MetricRow<RecordStatsData> kRecordStatsDatabaseMetrics[] = {
    {"accesses_not_in_memory", kD, TQ_FIELD(AccessesNotInMemory)},
    {"page_fault_exceptions_thrown", kD, TQ_FIELD(PageFaultExceptionsThrown)},
};
// The container states elsewhere how many names one entry yields. Adding a row here without
// changing that constant stops the build, so the two cannot drift apart.
static_assert(std::size(kRecordStatsDatabaseMetrics) == RecordStatsContainer::kNamesPerEntry);

// The two halves differ: "available" and "linearizable" exist for operations outside transactions
// only, so the second half is no plain copy of the first.
constexpr Row kReadConcernCountersMetrics[] = {
    {"non_transaction_ops.none", kD, TQ_FIELD(ReadConcernCounters.NonTransactionOps.None)},
    {"non_transaction_ops.local", kD, TQ_FIELD(ReadConcernCounters.NonTransactionOps.Local)},
    {"non_transaction_ops.available", kD,
     TQ_FIELD(ReadConcernCounters.NonTransactionOps.Available)},
    {"non_transaction_ops.majority", kD, TQ_FIELD(ReadConcernCounters.NonTransactionOps.Majority)},
    {"non_transaction_ops.snapshot.with_cluster_time", kD,
     TQ_FIELD(ReadConcernCounters.NonTransactionOps.Snapshot.WithClusterTime)},
    {"non_transaction_ops.snapshot.without_cluster_time", kD,
     TQ_FIELD(ReadConcernCounters.NonTransactionOps.Snapshot.WithoutClusterTime)},
    {"non_transaction_ops.linearizable", kD,
     TQ_FIELD(ReadConcernCounters.NonTransactionOps.Linearizable)},
    {"transaction_ops.none", kD, TQ_FIELD(ReadConcernCounters.TransactionOps.None)},
    {"transaction_ops.local", kD, TQ_FIELD(ReadConcernCounters.TransactionOps.Local)},
    {"transaction_ops.majority", kD, TQ_FIELD(ReadConcernCounters.TransactionOps.Majority)},
    {"transaction_ops.snapshot.with_cluster_time", kD,
     TQ_FIELD(ReadConcernCounters.TransactionOps.Snapshot.WithClusterTime)},
    {"transaction_ops.snapshot.without_cluster_time", kD,
     TQ_FIELD(ReadConcernCounters.TransactionOps.Snapshot.WithoutClusterTime)},
};

// "retried_statememts_count" is the name as the service knows it.
constexpr Row kTransactionsMetrics[] = {
    {"retried_commands_count", kD, TQ_FIELD(Transactions.RetriedCommandsCount)},
    {"retried_statememts_count", kD, TQ_FIELD(Transactions.RetriedStatementsCount)},
    {"transactions_collection_write_count", kD,
     TQ_FIELD(Transactions.TransactionsCollectionWriteCount)},
    {"total_aborted", kD, TQ_FIELD(Transactions.TotalAborted)},
    {"total_committed", kD, TQ_FIELD(Transactions.TotalCommitted)},
    {"total_started", kD, TQ_FIELD(Transactions.TotalStarted)},
    {"total_prepared", kD, TQ_FIELD(Transactions.TotalPrepared)},
    {"total_prepared_then_committed", kD, TQ_FIELD(Transactions.TotalPreparedThenCommitted)},
    {"total_prepared_then_aborted", kD, TQ_FIELD(Transactions.TotalPreparedThenAborted)},
    {"current_active", kG, TQ_FIELD(Transactions.CurrentActive)},
    {"current_inactive", kG, TQ_FIELD(Transactions.CurrentInactive)},
    {"current_open", kG, TQ_FIELD(Transactions.CurrentOpen)},
    {"current_prepared", kG, TQ_FIELD(Transactions.CurrentPrepared)},
};

constexpr Row kMemMetrics[] = {
    {"bits", kG, TQ_FIELD(Mem.Bits)},
    {"resident", kG, TQ_FIELD(Mem.Resident)},
    {"virtual", kG, TQ_FIELD(Mem.Virtual)},
    {"mapped", kG, TQ_FIELD(Mem.Mapped)},
    {"mapped_with_journal", kG, TQ_FIELD(Mem.MappedWithJournal)},
};

// The two single points, written directly under the poller's prefix.
constexpr Row kInflightOpsMetrics[] = {
    {"inflight_ops.total", kG, InflightOps},
};
// The suffix is the complete name here, because kSinglePoints gives it an empty prefix.
constexpr Row kWriteBacksQueuedMetrics[] = {
    {"write_backs_queued", kG, TQ_FIELD(WriteBacksQueued)},
};

// Refers to string literals and constexpr tables, so the views in it stay valid for the whole run
// and copying a Section is cheap.
struct Section {
  // Ends with its own dot, since prefix and suffix are joined without a separator. Left empty for
  // the single points.
  std::string_view prefix;
  // The address of the first row also serves as the table's identity when addStatusMetrics looks
  // for the record_stats section.
  std::span<const Row> rows;
};

// The plain sections in the order addStatusMetrics writes them.
constexpr Section kPlainSections[] = {
    {"asserts.", kAssertsMetrics},
    {"background_flushing.", kBackgroundFlushingMetrics},
    {"connections.", kConnectionsMetrics},
    {"dur.", kDurMetrics},
    {"election_metrics.", kElectionMetricsMetrics},
    {"extra_info.", kExtraInfoMetrics},
    {"flow_control.", kFlowControlMetrics},
    {"global_lock.", kGlobalLockMetrics},
    {"hedging_metrics.", kHedgingMetricsMetrics},
    {"index_counters.", kIndexCountersMetrics},
    {"logical_session_record_cache.", kLogicalSessionRecordCacheMetrics},
    {"network.", kNetworkMetrics},
    {"opcounters.", kOpcountersMetrics},
    {"opcounters_repl.", kOpcountersReplMetrics},
    {"oplatencies.", kOpLatenciesMetrics},
    {"op_write_concern_counters.", kOpWriteConcernCountersMetrics},
    {"oplog_truncation.", kOplogTruncationMetrics},
    {"record_stats.", kRecordStatsMetrics},
    {"read_concern_counters.", kReadConcernCountersMetrics},
    {"transactions.", kTransactionsMetrics},
    {"mem.", kMemMetrics},
};

// Kept apart from kPlainSections because addStatusMetrics writes these last, after the locks, and
// opens no scope for them.
constexpr Section kSinglePoints[] = {
    {"", kInflightOpsMetrics},
    {"", kWriteBacksQueuedMetrics},
};

// Expects the caller to have the "record_stats." scope open. For a database named shop the names
// then begin with "record_stats.database.shop." after the poller's prefix, if the name needs no
// change. An empty map writes nothing.
void AddRecordStatsDatabases(telemetry::Sample& sample, const ServerStatus& status, NameBuf& name) {
  for (const auto& [db, stats] : status.RecordStats.Database) {
    NameBuf::Scope scope(name, "database.");
    // The database name comes from the server, so it goes in as a Component and not as literal
    // text like the line above. Both scopes close at the end of each pass, which gives the next
    // database the same starting point.
    NameBuf::Scope db_scope(name, NameBuf::Component{db});
    internal::AddRows<RecordStatsData>(sample, stats, name, kRecordStatsDatabaseMetrics);
  }
}

// The names of the rows of each table under each fixed part that status samples have written
// it under, with their hashes. A sample asks for nearly the same blocks in the same order every
// time, so each question is first put to the block that answered at its place the last time.
// Only names that are all lasting are kept, so the memo is as bounded as they are; past
// kMaxBlocks it starts afresh all the same.
class RowNameMemo {
 public:
  // Starts a sample.
  void Begin() { place_ = 0; }

  // Gives n names in row order, or null if they cannot all be lasting. The array belongs to the
  // memo, and a later call may clear it in Lookup, so a caller has to finish with it before asking
  // again.
  const KnownName* Find(std::string_view fixed, const void* table, size_t n,
                        internal::RowSuffix suffix) {
    // Leaves before a place is taken, so an empty table does not shift the blocks after it. It
    // also keeps empty vectors, whose data() may be null, out of the memo.
    if (n == 0) return nullptr;
    // The place is used up even if the lookup fails, so the blocks that follow keep the positions
    // they had in the last sample.
    const size_t place = place_++;
    // The usual path: a pointer comparison and a short text comparison, with no hashing and no
    // allocation.
    if (place < order_.size() && order_[place].Is(table, fixed)) return order_[place].names;
    const KnownName* names = Lookup(fixed, table, n, suffix);
    if (names == nullptr) return nullptr;
    if (place < order_.size()) {
      // The sample has changed at this place. If a new database pushes the later blocks back by
      // one, each of them misses once, is found in the map and is written here, and the next
      // sample matches again.
      order_[place] = Place(table, fixed, names);
    } else if (place == order_.size()) {
      // Appends only at the next free position, so index and place always agree. If Lookup clears
      // the list at place 10 of a sample, its size is 0 and nothing is added until Begin sets the
      // place back to 0.
      order_.emplace_back(table, fixed, names);
    }
    return names;
  }

 private:
  static constexpr size_t kMaxBlocks = internal::kMaxLastingNames;
  // One block of the last sample, with its fixed part in place (one stretch of memory for the
  // whole sample); a longer fixed part matches nothing and is looked up every time.
  struct Place {
    // A fixed part of up to 80 bytes is copied, so the caller's buffer may change afterwards. For
    // a longer one the size stays kNone and the text is left unset.
    Place(const void* t, std::string_view fixed, const KnownName* n) : table(t), names(n) {
      if (fixed.size() > sizeof text) return;
      size = static_cast<uint8_t>(fixed.size());
      std::memcpy(text, fixed.data(), fixed.size());
    }
    bool Is(const void* t, std::string_view fixed) const {
      // The kNone test has to come before the view is built, or the view would cover 255 bytes of
      // an 80-byte array.
      return t == table && size != kNone && fixed == std::string_view(text, size);
    }
    // Cannot be mistaken for a real length, since `text` holds 80 bytes at most.
    static constexpr uint8_t kNone = 0xff;
    const void* table;
    const KnownName* names;
    uint8_t size = kNone;
    char text[80];
  };

  // The names of a block, made the first time it is asked for; null when they cannot all be
  // lasting.
  const KnownName* Lookup(std::string_view fixed, const void* table, size_t n,
                          internal::RowSuffix suffix) {
    // The three members are reset together: order_ holds pointers into the vectors of tables_,
    // which would dangle if it survived them.
    if (blocks_ >= kMaxBlocks) {
      tables_.clear();
      order_.clear();
      blocks_ = 0;
    }
    // The key is the table's address and the fixed part; n is not part of it. A table must
    // therefore be passed with the same row count and the same suffix function each time.
    auto& by_fixed = tables_[table];
    // Hash and comparison accept a string_view, so a hit builds no std::string.
    if (auto it = by_fixed.find(fixed); it != by_fixed.end()) return it->second.data();
    std::vector<KnownName> names;
    names.reserve(n);
    std::string full(fixed);
    for (size_t row = 0; row < n; ++row) {
      // Cuts the previous row's suffix off and keeps the fixed part, so one buffer serves the
      // whole block: "asserts.regular" shrinks to "asserts." and grows to "asserts.warning".
      full.resize(fixed.size());
      full.append(suffix(table, row));
      const telemetry::MetricName name = internal::LastingName(full);
      // One name that is not lasting spoils the block. Nothing is stored for it, so the same
      // question comes through here again in the next sample.
      if (!name.lasting()) return nullptr;
      // Keeps a view beyond the life of `name`, which is allowed because the check above made sure
      // that the text itself is lasting.
      names.push_back(KnownName::Of(name.view()));
    }
    // Counted after the loop, so blocks that were given up do not use up the limit.
    ++blocks_;
    // The vector now sits in a map node, and rehashing does not move nodes. The pointer, and the
    // copies of it in order_, hold until tables_ is cleared.
    return by_fixed.emplace(std::string(fixed), std::move(names)).first->second.data();
  }

  using ByFixed =
      std::unordered_map<std::string, std::vector<KnownName>, telemetry::NameHash, std::equal_to<>>;
  // Table address first, then fixed part, because the same table can be written under many
  // prefixes, as kRecordStatsDatabaseMetrics is for each database.
  std::unordered_map<const void*, ByFixed> tables_;
  std::vector<Place> order_;  // the blocks of the last sample, in the order it asked for them
  size_t place_ = 0;
  // Counts the blocks over all tables, which tables_.size() would not give, as that is the number
  // of tables.
  size_t blocks_ = 0;
};
// Set only while addStatusMetrics runs on this thread. It hands the memo to RowNames without a
// parameter through the functions in between, and other threads see null.
thread_local RowNameMemo* tls_memo = nullptr;

}  // namespace

namespace internal {

// Created at first use and deliberately not deleted, so names given out stay valid even while
// static objects are destroyed at exit.
telemetry::MetricName LastingName(std::string_view name) {
  static auto* names = new telemetry::LastingNames(kMaxLastingNames);
  return names->Get(name);
}

// Null has two causes, no status sample in progress on this thread or a block that cannot be kept,
// and in both the caller has to do without ready names.
const KnownName* RowNames(const NameBuf& name, const void* table, size_t n, RowSuffix suffix) {
  RowNameMemo* const memo = tls_memo;
  return memo == nullptr ? nullptr : memo->Find(name.fixed(), table, n, suffix);
}

}  // namespace internal

// Writes the plain sections first, then metrics, wired_tiger and locks, and the single points
// last. RowNameMemo depends on this order being stable, since it expects a block at the place it
// had in the previous sample.
void addStatusMetrics(telemetry::Sample& sample, const ServerStatus& status,
                      std::string_view prefix) {
  // One memo for every status sample of the program (a program polls one server).
  static auto* memo_mu = new std::mutex();
  static auto* memo = new RowNameMemo();
  // Held for the whole sample and not just for lookups, because the running place and the
  // remembered order belong to one sample at a time. Samples on other threads wait.
  std::lock_guard memo_lock(*memo_mu);
  // Has to come before the first rows are written; without it the places would count on from the
  // last sample and match nothing.
  memo->Begin();
  // Clears the thread's pointer on every way out, exceptions included. Being declared after the
  // lock, it is destroyed before it, so the memo is let go while the mutex is still held.
  struct UseMemo {
    UseMemo() { tls_memo = memo; }
    ~UseMemo() { tls_memo = nullptr; }
  } use_memo;
  NameBuf name(prefix);
  for (const Section& section : kPlainSections) {
    // Lives for one pass of the loop, so the name is back at the poller's prefix when the next
    // section starts.
    NameBuf::Scope scope(name, section.prefix);
    internal::AddRows(sample, status, name, section.rows);
    // Recognises the section by its table's address. The call sits inside the scope so that the
    // databases follow the totals under the same "record_stats." prefix.
    if (section.rows.data() == kRecordStatsMetrics) AddRecordStatsDatabases(sample, status, name);
  }
  {
    NameBuf::Scope scope(name, "metrics.");
    internal::AddMetrics(sample, status, name);
  }
  {
    NameBuf::Scope scope(name, "wired_tiger.");
    internal::AddWiredTigerStats(sample, status, name);
  }
  {
    NameBuf::Scope scope(name, "locks.");
    // The two layouts of the lock data need different writers, and LocksVersion picks one. Any
    // other value writes no lock metrics.
    switch (status.LocksVersion) {
      case LockMode::k24:
        internal::AddLocks24(sample, status, name);
        break;
      case LockMode::k30:
        internal::AddLocks30(sample, status, name);
        break;
    }
  }
  // The prefixes are empty, so the rows go straight under the poller's prefix and no scope is
  // opened.
  for (const Section& single : kSinglePoints) internal::AddRows(sample, status, name, single.rows);
}

// Lists names without needing a status reply, from the same section tables that addStatusMetrics
// walks, so a row added to one of them shows up in both places.
std::vector<NameTable> NameTables() {
  std::vector<NameTable> out;
  for (const Section& section : kPlainSections) {
    // The prefix is the section's own, without the poller's, which is known only when a sample is
    // written.
    NameTable t{"sections", section.prefix, {}};
    internal::AppendRows(t.rows, section.rows);
    out.push_back(std::move(t));
  }
  // Each single point gets a table of its own with an empty prefix, so its row already shows the
  // full name.
  for (const Section& single : kSinglePoints) {
    NameTable t{"sections", single.prefix, {}};
    internal::AppendRows(t.rows, single.rows);
    out.push_back(std::move(t));
  }
  // These add their tables to the end of the same vector, so the plain sections and single points
  // stay in front.
  internal::AppendMetricsTables(out);
  internal::AppendWiredTigerTables(out);
  return out;
}

}  // namespace tq::status
