// The names of the `metrics` section and of the two layouts of `locks`.
#include <iterator>
#include <span>

#include "foundation/telemetry/sample.h"
#include "mongo/status/names.h"
#include "mongo/status/names_internal.h"

namespace tq::status {
namespace {

using internal::kD;
using internal::kG;
using internal::NameBuf;

// From `metrics.cursor` when the reply has it. "multitarget" and "singletarget" are written
// without an underscore.
constexpr MetricRow<CursorData> kMetricsCursorMetrics[] = {
    {"cursor.timed_out", kD, TQ_FIELD(TimedOut)},
    {"cursor.open.no_timeout", kG, TQ_FIELD(Open.NoTimeout)},
    {"cursor.open.pinned", kG, TQ_FIELD(Open.Pinned)},
    {"cursor.open.multitarget", kG, TQ_FIELD(Open.MultiTarget)},
    {"cursor.open.singletarget", kG, TQ_FIELD(Open.SingleTarget)},
    {"cursor.open.total", kG, TQ_FIELD(Open.Total)},
};

// From the top-level `cursors` when `metrics.cursor` is absent.
constexpr MetricRow<DeprecatedCursorsData> kMetricsCursorFallbackMetrics[] = {
    {"cursor.timed_out", kD, TQ_FIELD(TimedOut)},
    {"cursor.open.no_timeout", kG, TQ_FIELD(TotalNoTimeout)},
    {"cursor.open.pinned", kG, TQ_FIELD(Pinned)},
    {"cursor.open.total", kG, TQ_FIELD(TotalOpen)},
};

// None of these 36 rows has a condition, so all are written on every call, with 0 for a field the
// reply lacked. Thirty are counters; the six under repl.executor and repl.buffer are levels.
// Suffixes continue the section's prefix, so the first row becomes
// mongo.status.metrics.document.deleted. Adding or dropping a row also changes the expected counts
// in names_test.cc.
constexpr MetricRow<MetricsData> kMetricsMetrics[] = {
    {"document.deleted", kD, TQ_FIELD(Document.Deleted)},
    {"document.inserted", kD, TQ_FIELD(Document.Inserted)},
    {"document.returned", kD, TQ_FIELD(Document.Returned)},
    {"document.updated", kD, TQ_FIELD(Document.Updated)},
    {"get_last_error.wtime.num", kD, TQ_FIELD(GetLastError.Wtime.Num)},
    {"get_last_error.wtime.total_millis", kD, TQ_FIELD(GetLastError.Wtime.TotalMillis)},
    {"get_last_error.wtimeouts", kD, TQ_FIELD(GetLastError.Wtimeouts)},
    {"operation.fastmod", kD, TQ_FIELD(Operation.Fastmod)},
    {"operation.idhack", kD, TQ_FIELD(Operation.Idhack)},
    {"operation.scan_and_order", kD, TQ_FIELD(Operation.ScanAndOrder)},
    {"query_executor.scanned", kD, TQ_FIELD(QueryExecutor.Scanned)},
    {"query_executor.scanned_objects", kD, TQ_FIELD(QueryExecutor.ScannedObjects)},
    {"query_executor.collection_scans.non_tailable", kD,
     TQ_FIELD(QueryExecutor.CollectionScans.NonTailable)},
    {"query_executor.collection_scans.total", kD, TQ_FIELD(QueryExecutor.CollectionScans.Total)},
    {"record.moves", kD, TQ_FIELD(Record.Moves)},
    {"repl.apply.batches.num", kD, TQ_FIELD(Repl.Apply.Batches.Num)},
    {"repl.apply.batches.total_millis", kD, TQ_FIELD(Repl.Apply.Batches.TotalMillis)},
    {"repl.apply.ops", kD, TQ_FIELD(Repl.Apply.Ops)},
    {"repl.network.bytes", kD, TQ_FIELD(Repl.Network.Bytes)},
    {"repl.network.getmores.num", kD, TQ_FIELD(Repl.Network.Getmores.Num)},
    {"repl.network.getmores.total_millis", kD, TQ_FIELD(Repl.Network.Getmores.TotalMillis)},
    {"repl.network.ops", kD, TQ_FIELD(Repl.Network.Ops)},
    {"repl.network.readers_created", kD, TQ_FIELD(Repl.Network.ReadersCreated)},
    {"repl.oplog.insert.num", kD, TQ_FIELD(Repl.Oplog.Insert.Num)},
    {"repl.oplog.insert.total_millis", kD, TQ_FIELD(Repl.Oplog.Insert.TotalMillis)},
    {"repl.oplog.insert_bytes", kD, TQ_FIELD(Repl.Oplog.InsertBytes)},
    {"repl.preload.docs.num", kD, TQ_FIELD(Repl.Preload.Docs.Num)},
    {"repl.preload.docs.total_millis", kD, TQ_FIELD(Repl.Preload.Docs.TotalMillis)},
    {"repl.preload.indexes.num", kD, TQ_FIELD(Repl.Preload.Indexes.Num)},
    {"repl.preload.indexes.total_millis", kD, TQ_FIELD(Repl.Preload.Indexes.TotalMillis)},
    {"repl.executor.pool.in_progress_count", kG, TQ_FIELD(Repl.Executor.Pool.InProgressCount)},
    {"repl.executor.queues.network_in_progress", kG,
     TQ_FIELD(Repl.Executor.Queues.NetworkInProgress)},
    {"repl.executor.queues.sleepers", kG, TQ_FIELD(Repl.Executor.Queues.Sleepers)},
    {"repl.buffer.count", kG, TQ_FIELD(Repl.Buffer.Count)},
    {"repl.buffer.max_size_bytes", kG, TQ_FIELD(Repl.Buffer.MaxSizeBytes)},
    {"repl.buffer.size_bytes", kG, TQ_FIELD(Repl.Buffer.SizeBytes)},
};

// Only when `metrics.storage` exists.
constexpr MetricRow<StorageData> kMetricsStorageMetrics[] = {
    {"storage.freelist.search.bucket_exhausted", kD, TQ_FIELD(Freelist.Search.BucketExhausted)},
    {"storage.freelist.search.requests", kD, TQ_FIELD(Freelist.Search.Requests)},
    {"storage.freelist.search.scanned", kD, TQ_FIELD(Freelist.Search.Scanned)},
};

// Reads the same record as kMetricsMetrics but stays a table of its own, because the conditional
// storage rows are written between the two. These two rows do not depend on the storage group and
// are written without it.
constexpr MetricRow<MetricsData> kMetricsTtlMetrics[] = {
    {"ttl.deleted_documents", kD, TQ_FIELD(TTL.DeletedDocuments)},
    {"ttl.passes", kD, TQ_FIELD(TTL.Passes)},
};

// Before 3.0.0: under "totals." for the "." entry and "database.<name>." for each database.
constexpr MetricRow<Locks24Data> kLocks24Metrics[] = {
    {"time_locked_us.global_r", kD, TQ_FIELD(TimeLockedMicros.GlobalR)},
    {"time_locked_us.global_w", kD, TQ_FIELD(TimeLockedMicros.GlobalW)},
    {"time_locked_us.db_r", kD, TQ_FIELD(TimeLockedMicros.DbR)},
    {"time_locked_us.db_w", kD, TQ_FIELD(TimeLockedMicros.DbW)},
    {"time_acquiring_us.global_r", kD, TQ_FIELD(TimeAcquiringMicros.GlobalR)},
    {"time_acquiring_us.global_w", kD, TQ_FIELD(TimeAcquiringMicros.GlobalW)},
    {"time_acquiring_us.db_r", kD, TQ_FIELD(TimeAcquiringMicros.DbR)},
    {"time_acquiring_us.db_w", kD, TQ_FIELD(TimeAcquiringMicros.DbW)},
};

// From 3.0.0: under "<lock type>." for each lock type; groups outermost, then the modes.
constexpr MetricRow<Locks30Data> kLocks30Metrics[] = {
    {"acquire_count.shared", kD, TQ_FIELD(AcquireCount.Shared)},
    {"acquire_count.exclusive", kD, TQ_FIELD(AcquireCount.Exclusive)},
    {"acquire_count.intent_shared", kD, TQ_FIELD(AcquireCount.IntentShared)},
    {"acquire_count.intent_exclusive", kD, TQ_FIELD(AcquireCount.IntentExclusive)},
    {"acquire_wait_count.shared", kD, TQ_FIELD(AcquireWaitCount.Shared)},
    {"acquire_wait_count.exclusive", kD, TQ_FIELD(AcquireWaitCount.Exclusive)},
    {"acquire_wait_count.intent_shared", kD, TQ_FIELD(AcquireWaitCount.IntentShared)},
    {"acquire_wait_count.intent_exclusive", kD, TQ_FIELD(AcquireWaitCount.IntentExclusive)},
    {"deadlock_count.shared", kD, TQ_FIELD(DeadlockCount.Shared)},
    {"deadlock_count.exclusive", kD, TQ_FIELD(DeadlockCount.Exclusive)},
    {"deadlock_count.intent_shared", kD, TQ_FIELD(DeadlockCount.IntentShared)},
    {"deadlock_count.intent_exclusive", kD, TQ_FIELD(DeadlockCount.IntentExclusive)},
    {"time_acquiring_us.shared", kD, TQ_FIELD(TimeAcquiringMicros.Shared)},
    {"time_acquiring_us.exclusive", kD, TQ_FIELD(TimeAcquiringMicros.Exclusive)},
    {"time_acquiring_us.intent_shared", kD, TQ_FIELD(TimeAcquiringMicros.IntentShared)},
    {"time_acquiring_us.intent_exclusive", kD, TQ_FIELD(TimeAcquiringMicros.IntentExclusive)},
};

// A keyed section's bound on entries (status_types.h) counts the names each entry yields.
static_assert(std::size(kLocks24Metrics) == Locks24DataContainer::kNamesPerEntry);
// Four groups of four modes make 16 names per lock type. A row added to or dropped from the table
// stops the build here until the container's constant follows, so the bound on entries cannot
// drift from the names really written.
static_assert(std::size(kLocks30Metrics) == Locks30DataContainer::kNamesPerEntry);

}  // namespace

// Nothing inserts a separator between prefix and suffix, so `prefix` must end with a dot:
// "mongo.status.metrics." and "ttl.passes" join into one name. Called by itself, outside
// addStatusMetrics, this gets no remembered names from RowNames, so each row's name is composed in
// the buffer and looked up through LastingName.
void addMetrics(telemetry::Sample& sample, const ServerStatus& status, std::string_view prefix) {
  NameBuf name(prefix);
  internal::AddMetrics(sample, status, name);
}

void addLocks24(telemetry::Sample& sample, const ServerStatus& status, std::string_view prefix) {
  NameBuf name(prefix);
  internal::AddLocks24(sample, status, name);
}

void addLocks30(telemetry::Sample& sample, const ServerStatus& status, std::string_view prefix) {
  NameBuf name(prefix);
  internal::AddLocks30(sample, status, name);
}

// Takes one lock record directly, with no lookup in a status and no test for absence, so all
// sixteen rows are written even when every field is 0. The prefix is used as given: scrubbing the
// lock type is left to the caller, whereas AddLocks30 does it through NameBuf::Component.
void addLocks30Specimens(telemetry::Sample& sample, std::string_view prefix,
                         const Locks30Data& lock) {
  NameBuf name(prefix);
  internal::AddRows<Locks30Data>(sample, lock, name, kLocks30Metrics);
}

namespace internal {

// Walks the tables in the order AppendMetricsTables lists them: cursors, general rows, storage,
// TTL. With both optional records present this gives 6 + 36 + 3 + 2 = 47 names; on the cursor
// fallback and without storage it gives 4 + 36 + 2 = 42.
void AddMetrics(telemetry::Sample& sample, const ServerStatus& status, NameBuf& name) {
  const MetricsData& m = status.Metrics;
  // The choice rests on whether the record exists, not on its values: an empty `metrics.cursor`
  // still gives six zeros. The branches must exclude each other, since the four fallback names
  // also occur in the first table and would otherwise be written twice in one sample. The fallback
  // record is not tested for presence, so a reply with neither source gets four zeros.
  if (m.Cursor) {
    AddRows<CursorData>(sample, *m.Cursor, name, kMetricsCursorMetrics);
  } else {
    AddRows<DeprecatedCursorsData>(sample, status.DeprecatedCursors, name,
                                   kMetricsCursorFallbackMetrics);
  }
  AddRows<MetricsData>(sample, m, name, kMetricsMetrics);
  // Unlike the rows around it, this group is left out when its record is absent, so no zeros
  // suggest a freelist the server did not report.
  if (m.Storage) AddRows<StorageData>(sample, *m.Storage, name, kMetricsStorageMetrics);
  AddRows<MetricsData>(sample, m, name, kMetricsTtlMetrics);
}

// Writes eight names for the totals and eight for each database, so a reply with "." and two
// databases gives 24.
void AddLocks24(telemetry::Sample& sample, const ServerStatus& status, NameBuf& name) {
  if (!status.Locks24) return;
  {
    // The block ends the guard's life before the loop starts. Were "totals." still part of the
    // fixed prefix, the databases would be written under "locks.totals.database.".
    NameBuf::Scope totals(name, "totals.");
    AddRows<Locks24Data>(sample, status.Locks24->Totals, name, kLocks24Metrics);
  }
  for (const auto& [db, locks] : status.Locks24->Database) {
    // The guards nest: the second extends what the first left, and they are destroyed in reverse
    // order, so each pass starts again from the section's prefix. For "admin" the fixed part grows
    // from "locks." to "locks.database." to "locks.database.admin.". The database name is outside
    // text and goes in as a Component to be scrubbed.
    NameBuf::Scope database(name, "database.");
    NameBuf::Scope component(name, NameBuf::Component{db});
    AddRows<Locks24Data>(sample, locks, name, kLocks24Metrics);
  }
}

// Lock types follow the section's prefix directly, with no word such as "database." between, and
// there is no totals block. A type with an empty record still gives its sixteen zeros.
void AddLocks30(telemetry::Sample& sample, const ServerStatus& status, NameBuf& name) {
  if (!status.Locks30) return;
  for (const auto& [type, locks] : status.Locks30->M) {
    NameBuf::Scope component(name, NameBuf::Component{type});
    AddRows<Locks30Data>(sample, locks, name, kLocks30Metrics);
  }
}

// Describes the tables without a status, so conditional groups are listed too and the keyed parts
// of lock names, which come from the reply, are missing from the suffixes. The entries hold views:
// group and prefix must be literals and the rows constexpr data, so that they outlive this call.
void AppendMetricsTables(std::vector<NameTable>& out) {
  NameTable metrics{"metrics", "metrics.", {}};
  AppendRows<CursorData>(metrics.rows, kMetricsCursorMetrics);
  AppendRows<MetricsData>(metrics.rows, kMetricsMetrics);
  AppendRows<StorageData>(metrics.rows, kMetricsStorageMetrics);
  AppendRows<MetricsData>(metrics.rows, kMetricsTtlMetrics);
  out.push_back(std::move(metrics));

  // Kept apart from "metrics" because its four names repeat names listed there; the uniqueness
  // test skips this group by its exact name.
  NameTable fallback{"cursors fallback", "metrics.", {}};
  AppendRows<DeprecatedCursorsData>(fallback.rows, kMetricsCursorFallbackMetrics);
  out.push_back(std::move(fallback));

  NameTable locks24{"locks24", "locks.", {}};
  AppendRows<Locks24Data>(locks24.rows, kLocks24Metrics);
  out.push_back(std::move(locks24));

  NameTable locks30{"locks30", "locks.", {}};
  AppendRows<Locks30Data>(locks30.rows, kLocks30Metrics);
  out.push_back(std::move(locks30));
}

}  // namespace internal
}  // namespace tq::status
