// The names of the storage engine's `wiredTiger` section: thirteen groups read from records,
// and the `cache` and `connection` statistics translated through two tables.
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/telemetry/sample.h"
#include "mongo/status/names.h"
#include "mongo/status/names_internal.h"

namespace tq::status {
namespace {

using internal::kD;
using internal::kG;
using internal::NameBuf;

// A row's string is only the tail of a metric name. AddWiredTigerStats writes it after the
// caller's fixed part and "lsm.", and AppendWiredTigerTables lists it under "wired_tiger.lsm.", so
// an edit to the string here changes the reported name and the listed name together.
constexpr MetricRow<WiredTigerLsmData> kWiredTigerLsmMetrics[] = {
    {"sleep_checkpoint_throttle", kD, TQ_FIELD(SleepLsmCheckpointThrottle)},
    {"sleep_merge_throttle", kD, TQ_FIELD(SleepLsmMergeThrottle)},
    {"rows_merged_tree", kD, TQ_FIELD(RowsMergedLsmTree)},
    {"tree_queue_hit_maximum", kD, TQ_FIELD(TreeQueueHitMaximum)},
    {"switch_work_units_queued", kD, TQ_FIELD(SwitchWorkUnitsQueued)},
    {"tree_maintenance_ops_sched", kD, TQ_FIELD(TreeMaintenanceOperationsScheduled)},
    {"tree_maintenance_ops_disc", kD, TQ_FIELD(TreeMaintenanceOperationsDiscarded)},
    {"tree_maintenance_ops_exec", kD, TQ_FIELD(TreeMaintenanceOperationsExecuted)},
    {"app_work_units_queued", kG, TQ_FIELD(ApplicationWorkUnitsQueued)},
    {"merge_work_units_queued", kG, TQ_FIELD(MergeWorkUnitsQueued)},
};

// The metric name is spelled out by hand and not derived from the field: "work_queue_length" reads
// CurrentWorkQueueLength, and "num_op_slots_viewed_alloc" reads NumOpsSlotsViewedAlloc. Renaming a
// field therefore leaves the reported name as it was, and whoever consumes the metrics depends on
// the string.
constexpr MetricRow<WiredTigerAsyncData> kWiredTigerAsyncMetrics[] = {
    {"num_allocs_state_races", kD, TQ_FIELD(NumAllocStateRaces)},
    {"num_op_slots_viewed_alloc", kD, TQ_FIELD(NumOpsSlotsViewedAlloc)},
    {"num_flush_calls", kD, TQ_FIELD(NumFlushCalls)},
    {"num_op_alloc_failed", kD, TQ_FIELD(NumOpsAllocFailed)},
    {"max_work_queue_length", kD, TQ_FIELD(MaxWorkQueueLength)},
    {"num_worker_found_no_work", kD, TQ_FIELD(NumWorkerFoundNoWork)},
    {"total_allocs", kD, TQ_FIELD(TotalAllocs)},
    {"total_compact_calls", kD, TQ_FIELD(TotalCompactCalls)},
    {"total_insert_calls", kD, TQ_FIELD(TotalInsertCalls)},
    {"total_remove_calls", kD, TQ_FIELD(TotalRemoveCalls)},
    {"total_search_calls", kD, TQ_FIELD(TotalSearchCalls)},
    {"total_update_calls", kD, TQ_FIELD(TotalUpdateCalls)},
    {"work_queue_length", kG, TQ_FIELD(CurrentWorkQueueLength)},
};

// A tail has to be unique only inside its own group. "bytes_written" stands here and again in the
// log table, and the group prefixes keep the two apart as "block_manager.bytes_written" and
// "log.bytes_written".
constexpr MetricRow<WiredTigerBlockManagerData> kWiredTigerBlockManagerMetrics[] = {
    {"mapped_bytes_read", kD, TQ_FIELD(MappedBytesRead)},
    {"bytes_read", kD, TQ_FIELD(BytesRead)},
    {"bytes_written", kD, TQ_FIELD(BytesWritten)},
    {"bytes_written_for_checkpoint", kD, TQ_FIELD(BytesWrittenForCheckpoint)},
    {"mapped_blocks_read", kD, TQ_FIELD(MappedBlocksRead)},
    {"blocks_preloaded", kD, TQ_FIELD(BlocksPreloaded)},
    {"blocks_read", kD, TQ_FIELD(BlocksRead)},
    {"blocks_written", kD, TQ_FIELD(BlocksWritten)},
};

// One more row is enough to report and list another cursor statistic: AddGroup deduces the length
// of the array and the listing code is handed the same array, so no count has to be kept in step.
constexpr MetricRow<WiredTigerCursorData> kWiredTigerCursorMetrics[] = {
    {"create_calls", kD, TQ_FIELD(CreateCalls)},
    {"insert_calls", kD, TQ_FIELD(InsertCalls)},
    {"next_calls", kD, TQ_FIELD(NextCalls)},
    {"prev_calls", kD, TQ_FIELD(PrevCalls)},
    {"remove_calls", kD, TQ_FIELD(RemoveCalls)},
    {"reset_calls", kD, TQ_FIELD(ResetCalls)},
    {"restarted_searches", kD, TQ_FIELD(RestartedSearches)},
    {"search_calls", kD, TQ_FIELD(SearchCalls)},
    {"search_near_calls", kD, TQ_FIELD(SearchNearCalls)},
    {"truncate_calls", kD, TQ_FIELD(TruncateCalls)},
    {"update_calls", kD, TQ_FIELD(UpdateCalls)},
};

// Rows about sessions and rows about the connection share the prefix "data_handle.", so the
// "session_" or "conn_" at the start of the tail is what tells them apart in the full name.
constexpr MetricRow<WiredTigerDataHandleData> kWiredTigerDataHandleMetrics[] = {
    {"session_dhandles_swept", kD, TQ_FIELD(SessionDhandlesSwept)},
    {"session_sweep_attempts", kD, TQ_FIELD(SessionSweepAttempts)},
    {"conn_sweep_dhandles_closed", kD, TQ_FIELD(ConnectionSweepDhandlesClosed)},
    {"conn_sweep_candidate_referenced", kD, TQ_FIELD(ConnectionSweepCandidateReferenced)},
    {"conn_sweep_dhandles_removed_from_hash_list", kD,
     TQ_FIELD(ConnectionSweepDhandlesRemovedFromHashList)},
    {"conn_sweep_time_of_death_sets", kD, TQ_FIELD(ConnectionSweepTimeOfDeathSets)},
    {"conn_sweeps", kD, TQ_FIELD(ConnectionSweeps)},
    {"conn_data_handles_active", kG, TQ_FIELD(ConnectionDataHandlesActive)},
};

// The dot in ".time_us" is part of the tail, so a wait time has one more name segment than an
// acquisition count: "lock.table_lock_acquisitions" beside
// "lock.table_lock_internal_thread_wait.time_us".
constexpr MetricRow<WiredTigerLockData> kWiredTigerLockMetrics[] = {
    {"checkpoint_lock_acquisitions", kD, TQ_FIELD(CheckpointLockAcquisitions)},
    {"checkpoint_lock_application_thread_wait.time_us", kD,
     TQ_FIELD(CheckpointLockApplicationThreadWaitTime)},
    {"checkpoint_lock_internal_thread_wait.time_us", kD,
     TQ_FIELD(CheckpointLockInternalThreadWaitTime)},
    {"handle_list_lock_eviction_thread_wait.time_us", kD,
     TQ_FIELD(HandleListLockEvictionThreadWaitTime)},
    {"metadata_lock_acquisitions", kD, TQ_FIELD(MetadataLockAcquisitions)},
    {"metadata_lock_application_thread_wait.time_us", kD,
     TQ_FIELD(MetadataLockApplicationThreadWaitTime)},
    {"metadata_lock_internal_thread_wait.time_us", kD,
     TQ_FIELD(MetadataLockInternalThreadWaitTime)},
    {"schema_lock_acquisitions", kD, TQ_FIELD(SchemaLockAcquisitions)},
    {"schema_lock_application_thread_wait.time_us", kD,
     TQ_FIELD(SchemaLockApplicationThreadWaitTime)},
    {"schema_lock_internal_thread_wait.time_us", kD, TQ_FIELD(SchemaLockInternalThreadWaitTime)},
    {"table_lock_acquisitions", kD, TQ_FIELD(TableLockAcquisitions)},
    {"table_lock_application_thread_wait.time_us", kD,
     TQ_FIELD(TableLockApplicationThreadWaitTime)},
    {"table_lock_internal_thread_wait.time_us", kD, TQ_FIELD(TableLockInternalThreadWaitTime)},
};

// Byte sizes, record counts and operation counts sit side by side in this group and the prefix
// "log." says nothing of the unit, so the tail has to make the unit clear for each row.
constexpr MetricRow<WiredTigerLogData> kWiredTigerLogMetrics[] = {
    {"total_buffer_size", kD, TQ_FIELD(TotalBufferSize)},
    {"total_bytes_payload_data", kD, TQ_FIELD(TotalBytesPayloadData)},
    {"bytes_written", kD, TQ_FIELD(BytesWritten)},
    {"yields_previous_log_file_close", kD, TQ_FIELD(YieldsPreviousLogFileClose)},
    {"total_size_compressed_records", kD, TQ_FIELD(TotalSizeCompressedRecords)},
    {"total_in_memory_size_compressed_records", kD, TQ_FIELD(TotalInMemorySizeCompressedRecords)},
    {"flush_operations", kD, TQ_FIELD(FlushOperations)},
    {"pre_allocated_log_files_prepared", kD, TQ_FIELD(PreAllocatedLogFilesPrepared)},
    {"num_pre_allocated_log_files_to_create", kD, TQ_FIELD(NumPreAllocatedLogFilesToCreate)},
    {"pre_allocated_log_files_not_ready_missed", kD, TQ_FIELD(PreAllocatedLogFilesNotReadyMissed)},
    {"pre_allocated_log_files_used", kD, TQ_FIELD(PreAllocatedLogFilesUsed)},
    {"release_advances_write_lsn", kD, TQ_FIELD(ReleaseAdvancesWriteLsn)},
    {"records_processed_log_scan", kD, TQ_FIELD(RecordsProcessedLogScan)},
    {"scan_records_requiring_two_reads", kD, TQ_FIELD(ScanRecordsRequiringTwoReads)},
    {"scan_operations", kD, TQ_FIELD(ScanOperations)},
    {"consolidated_slot_closures", kD, TQ_FIELD(ConsolidatedSlotClosures)},
    {"written_slots_coalesced", kD, TQ_FIELD(WrittenSlotsCoalesced)},
    {"logging_bytes_consolidated", kD, TQ_FIELD(LoggingBytesConsolidated)},
    {"consolidated_slot_joins", kD, TQ_FIELD(ConsolidatedSlotJoins)},
    {"consolidated_slot_join_races", kD, TQ_FIELD(ConsolidatedSlotJoinRaces)},
    {"busy_returns_attempting_switch_slots", kD, TQ_FIELD(BusyReturnsAttemptingSwitchSlots)},
    {"consolidated_slot_join_transitions", kD, TQ_FIELD(ConsolidatedSlotJoinTransitions)},
    {"consolidated_slot_unbuffered_writes", kD, TQ_FIELD(ConsolidatedSlotUnbufferedWrites)},
    {"sync_operations", kD, TQ_FIELD(SyncOperations)},
    {"sync_dir_operations", kD, TQ_FIELD(SyncDirOperations)},
    {"server_thread_advances_write_lsn", kD, TQ_FIELD(ServerThreadAdvancesWriteLsn)},
    {"write_ops", kD, TQ_FIELD(WriteOperations)},
    {"files_manually_zero_filled", kD, TQ_FIELD(FilesManuallyZeroFilled)},
    {"records_too_small_to_compress", kG, TQ_FIELD(RecordsTooSmallToCompress)},
    {"records_not_compressed", kG, TQ_FIELD(RecordsNotCompressed)},
    {"records_compressed", kG, TQ_FIELD(RecordsCompressed)},
    {"max_log_file_size", kG, TQ_FIELD(MaxLogFileSize)},
};

// The calls made for eviction are also counted in "page_reconciliation_calls", so adding the two
// rows together would count those calls twice.
constexpr MetricRow<WiredTigerReconciliationData> kWiredTigerReconciliationMetrics[] = {
    {"pages_deleted", kD, TQ_FIELD(PagesDeleted)},
    {"fast_path_pages_deleted", kD, TQ_FIELD(FastPathPagesDeleted)},
    {"page_reconciliation_calls", kD, TQ_FIELD(PageReconciliationCalls)},
    {"page_reconciliation_calls_eviction", kD, TQ_FIELD(PageReconciliationCallsEviction)},
    {"split_bytes_awaiting_free", kD, TQ_FIELD(SplitBytesAwaitingFree)},
    {"split_objects_awaiting_free", kD, TQ_FIELD(SplitObjectsAwaitingFree)},
};

constexpr MetricRow<WiredTigerSessionData> kWiredTigerSessionMetrics[] = {
    {"open_cursor_count", kG, TQ_FIELD(OpenCursorCount)},
    {"open_session_count", kG, TQ_FIELD(OpenSessionCount)},
};

constexpr MetricRow<WiredTigerThreadStateData> kWiredTigerThreadStateMetrics[] = {
    {"active_filesystem_fsync_calls", kG, TQ_FIELD(ActiveFsyncCalls)},
    {"active_filesystem_read_calls", kG, TQ_FIELD(ActiveReadCalls)},
    {"active_filesystem_write_calls", kG, TQ_FIELD(ActiveWriteCalls)},
};

// "page_acquire_busy_blocked" is one name, however often the engine reports it.
constexpr MetricRow<WiredTigerThreadYieldData> kWiredTigerThreadYieldMetrics[] = {
    {"application_thread_time_evicting.time_us", kD, TQ_FIELD(ApplicationThreadTimeEvicting)},
    {"application_thread_time_waiting_for_cache.time_us", kD,
     TQ_FIELD(ApplicationThreadTimeWaitingForCache)},
    {"page_acquire_busy_blocked", kD, TQ_FIELD(PageAcquireBusyBlocked)},
    {"page_acquire_eviction_blocked", kD, TQ_FIELD(PageAcquireEvictionBlocked)},
    {"page_acquire_locked_blocked", kD, TQ_FIELD(PageAcquireLockedBlocked)},
    {"page_acquire_read_blocked", kD, TQ_FIELD(PageAcquireReadBlocked)},
    {"page_acquire_time_sleeping_us", kD, TQ_FIELD(PageAcquireTimeSleeping)},
};

// The "_us" checkpoint times carry the engine's milliseconds unscaled, as the service expects.
constexpr MetricRow<WiredTigerTransactionData> kWiredTigerTransactionMetrics[] = {
    {"begins", kD, TQ_FIELD(Begins)},
    {"checkpoints", kD, TQ_FIELD(Checkpoints)},
    {"checkpoint_generation", kD, TQ_FIELD(CheckpointGeneration)},
    {"checkpoint_total_time_us", kD, TQ_FIELD(CheckpointTotalTime)},
    {"committed", kD, TQ_FIELD(Committed)},
    {"failures_due_to_cache_overflow", kD, TQ_FIELD(FailuresDueToCacheOverflow)},
    {"rolledback", kD, TQ_FIELD(RolledBack)},
    {"num_named_snapshots_created", kD, TQ_FIELD(NumNamedSnapshotsCreated)},
    {"num_named_snapshots_dropped", kD, TQ_FIELD(NumNamedSnapshotsDropped)},
    {"sync_calls", kD, TQ_FIELD(SyncCalls)},
    {"checkpoint_currently_running", kG, TQ_FIELD(CheckpointCurrentlyRunning)},
    {"checkpoint_max_time_us", kG, TQ_FIELD(CheckpointMaxTime)},
    {"checkpoint_min_time_us", kG, TQ_FIELD(CheckpointMinTime)},
    {"checkpoint_most_recent_time_us", kG, TQ_FIELD(CheckpointMostRecentTime)},
    {"range_of_ids_pinned_by_checkpoint", kG, TQ_FIELD(RangeOfIdsPinnedByCheckpoint)},
    {"range_of_ids_pinned", kG, TQ_FIELD(RangeOfIdsPinned)},
    {"range_of_ids_pinned_by_snapshots", kG, TQ_FIELD(RangeOfIdsPinnedBySnapshots)},
};

// "read." names only when `read` exists, "write." names only when `write` exists.
constexpr MetricRow<WiredTigerConcTransactionsData> kWiredTigerConcTransactionsMetrics[] = {
    {"read.out", kG, TQ_FIELD(Read->Out), TQ_WHEN(Read.has_value())},
    {"read.available", kG, TQ_FIELD(Read->Available), TQ_WHEN(Read.has_value())},
    {"read.total_tickets", kG, TQ_FIELD(Read->TotalTickets), TQ_WHEN(Read.has_value())},
    {"write.out", kG, TQ_FIELD(Write->Out), TQ_WHEN(Write.has_value())},
    {"write.available", kG, TQ_FIELD(Write->Available), TQ_WHEN(Write.has_value())},
    {"write.total_tickets", kG, TQ_FIELD(Write->TotalTickets), TQ_WHEN(Write.has_value())},
};

// One translation from the engine's wording to a metric. Unlike a MetricRow it names no field to
// read, because the cache and connection values arrive as a map from statistic text to number and
// are found by that text at run time.
struct StatRow {
  // The key is compared whole and byte for byte, punctuation and case included, so "eviction calls
  // to get a page" and "eviction calls to get a page found queue empty" are separate entries and
  // their order in the table does not matter. It must be unique within its table, as the index
  // keeps the first of two equal keys.
  std::string_view statistic;
  // The metric tail and the observation type passed to the sample. The index and the memo hold
  // pointers to this member, so a row has to live in an array that lasts as long as the program.
  metricType type;
};

// `wiredTigerCacheMetrics`: the engine's cache statistics, suffixes after "cache.".
constexpr StatRow kWiredTigerCacheMetrics[] = {
    {"application threads page read from disk to cache count",
     {"application_threads_page_read_from_disk_to_cache.tput", kD}},
    {"application threads page read from disk to cache time (usecs)",
     {"application_threads_page_read_from_disk_to_cache.time_us", kD}},
    {"application threads page write from cache to disk count",
     {"application_threads_page_write_from_cache_to_disk.tput", kD}},
    {"application threads page write from cache to disk time (usecs)",
     {"application_threads_page_write_from_cache_to_disk.time_us", kD}},
    {"bytes belonging to page images in the cache", {"bytes_in_page_images", kG}},
    {"bytes belonging to the cache overflow table in the cache", {"bytes_in_overflow_table", kG}},
    {"bytes currently in the cache", {"bytes_in_cache", kG}},
    {"bytes not belonging to page images in the cache", {"bytes_not_in_page_images", kG}},
    {"bytes read into cache", {"bytes_read_cache", kD}},
    {"bytes written from cache", {"bytes_written_cache", kD}},
    {"cache overflow cursor application thread wait time (usecs)",
     {"cache_overflow_cursor_app_thread_wait.time_us", kD}},
    {"cache overflow cursor internal thread wait time (usecs)",
     {"cache_overflow_cursor_internal_thread_wait.time_us", kD}},
    {"cache overflow score", {"cache_overflow_score", kG}},
    {"cache overflow table entries", {"cache_overflow_table_entries", kG}},
    {"cache overflow table insert calls", {"cache_overflow_table_insert_calls", kD}},
    {"cache overflow table max on-disk size", {"cache_overflow_table_max_on_disk_size", kG}},
    {"cache overflow table on-disk size", {"cache_overflow_table_on_disk_size", kG}},
    {"cache overflow table remove calls", {"cache_overflow_table_remove_calls", kD}},
    {"checkpoint blocked page eviction", {"checkpoint_blocked_page_eviction", kD}},
    {"eviction calls to get a page found queue empty after locking",
     {"eviction_calls_to_get_page_found_queue_empty_after_locking", kD}},
    {"eviction calls to get a page found queue empty",
     {"eviction_calls_to_get_page_found_queue_empty", kD}},
    {"eviction calls to get a page", {"eviction_calls_to_get_page", kD}},
    {"eviction currently operating in aggressive mode", {"eviction_aggressive_mode", kG}},
    {"eviction empty score", {"eviction_empty_score", kG}},
    {"eviction passes of a file", {"eviction_passes_file", kD}},
    {"eviction server candidate queue empty when topping up",
     {"eviction_server_candidate_queue_empty_topping_up", kD}},
    {"eviction server candidate queue not empty when topping up",
     {"eviction_server_candidate_queue_not_empty_topping_up", kD}},
    {"eviction server evicting pages", {"eviction_server_evicting_pages", kD}},
    {"eviction server populating queue, but not evicting pages",
     {"eviction_server_populating_queue_not_evicting_pages", kD}},
    {"eviction server slept, because we did not make progress with eviction",
     {"eviction_server_slept_no_progress", kD}},
    {"eviction server unable to reach eviction goal",
     {"eviction_server_unable_reach_eviction_goal", kD}},
    {"eviction server waiting for a leaf page", {"eviction_server_waiting_leaf_page", kD}},
    {"eviction server waiting for an internal page sleep (usec)",
     {"eviction_server_waiting_internal_page.time_us", kD}},
    {"eviction server waiting for an internal page yields",
     {"eviction_server_waiting_internal_page_yields", kD}},
    {"eviction state", {"eviction_state", kG}},
    {"eviction walks abandoned", {"eviction_walks_abandoned", kD}},
    {"eviction walks gave up because they restarted their walk twice",
     {"eviction_walks_gave_up_restarted_twice", kD}},
    {"eviction walks gave up because they saw too many pages and found no candidates",
     {"eviction_walks_gave_up_too_many_pages_no_candidates", kD}},
    {"eviction walks gave up because they saw too many pages and found too few candidates",
     {"eviction_walks_gave_up_too_many_pages_few_candidates", kD}},
    {"eviction walks reached end of tree", {"eviction_walks_reached_end", kD}},
    {"eviction walks started from root of tree", {"eviction_walks_started_root", kD}},
    {"eviction walks started from saved location in tree",
     {"eviction_walks_started_saved_location", kD}},
    {"eviction worker thread active", {"eviction_worker_thread_active", kG}},
    {"eviction worker thread created", {"eviction_worker_thread_created", kD}},
    {"eviction worker thread evicting pages", {"eviction_worker_thread_evicting_pages", kD}},
    {"eviction worker thread removed", {"eviction_worker_thread_removed", kD}},
    {"eviction worker thread stable number", {"eviction_worker_thread_stable_number", kG}},
    {"failed eviction of pages that exceeded the in-memory maximum",
     {"failed_eviction_pages_exceeded_in_memory_max", kD}},
    {"files with active eviction walks", {"files_with_active_eviction_walks", kG}},
    {"files with new eviction walks started", {"files_with_eviction_walks", kD}},
    {"force re-tuning of eviction workers once in a while",
     {"force_re_tuning_of_eviction_workers", kG}},
    {"forced eviction - pages evicted that were clean count", {"forced_eviction_pages_clean", kD}},
    {"forced eviction - pages evicted that were clean time (usecs)",
     {"forced_eviction_pages_clean.time_us", kD}},
    {"forced eviction - pages evicted that were dirty count", {"forced_eviction_pages_dirty", kD}},
    {"forced eviction - pages evicted that were dirty time (usecs)",
     {"forced_eviction_pages_dirty.time_us", kD}},
    {"forced eviction - pages selected because of too many deleted items count",
     {"forced_eviction_pages_with_too_many_deleted", kD}},
    {"forced eviction - pages selected count", {"forced_eviction_pages", kD}},
    {"forced eviction - pages selected unable to be evicted count",
     {"forced_eviction_pages_unable_to_evict", kD}},
    {"forced eviction - pages selected unable to be evicted time",
     {"forced_eviction_pages_unable_to_evict.time_us", kD}},
    {"hazard pointer blocked page eviction", {"hazard_pointer_blocked_page_eviction", kD}},
    {"hazard pointer check calls", {"hazard_pointer_check_calls", kD}},
    {"hazard pointer check entries walked", {"hazard_pointer_check_entries_walked", kD}},
    {"hazard pointer maximum array length", {"hazard_pointer_max_array_length", kG}},
    {"in-memory page passed criteria to be split", {"in_memory_page_passed_criteria_split", kD}},
    {"in-memory page splits", {"in_memory_page_splits", kD}},
    {"internal pages evicted", {"internal_pages_evicted", kD}},
    {"internal pages split during eviction", {"internal_pages_split_during_eviction", kD}},
    {"leaf pages split during eviction", {"leaf_pages_split_during_eviction", kD}},
    {"lookaside table insert calls", {"lookaside_table_insert_calls", kD}},
    {"lookaside table remove calls", {"lookaside_table_remove_calls", kD}},
    {"maximum bytes configured", {"max_bytes_configured", kD}},
    {"maximum page size at eviction", {"max_page_size_eviction", kD}},
    {"modified pages evicted by application threads",
     {"modified_pages_evicted_by_app_threads", kD}},
    {"modified pages evicted", {"modified_pages_evicted", kD}},
    {"operations timed out waiting for space in cache",
     {"operations_timed_out_waiting_space_in_cache", kD}},
    {"overflow pages read into cache", {"overflow_pages_read_into_cache", kD}},
    {"page split during eviction deepened the tree", {"page_split_eviction_deepened_tree", kD}},
    {"page written requiring cache overflow records",
     {"page_written_requiring_cache_overflow_records", kD}},
    {"page written requiring lookaside records", {"page_written_requiring_lookaside_records", kD}},
    {"pages currently held in the cache", {"pages_held_in_cache", kG}},
    {"pages evicted because they exceeded the in-memory maximum",
     {"pages_evicted_exceeded_in_memory_max", kD}},
    {"pages evicted because they had chains of deleted items",
     {"pages_evicted_had_chain_deleted_items", kD}},
    {"pages evicted by application threads", {"pages_evicted_app_threads", kD}},
    {"pages queued for eviction post lru sorting",
     {"pages_queued_for_eviction_post_lru_sorting", kD}},
    {"pages queued for eviction", {"pages_queued_for_eviction", kD}},
    {"pages queued for urgent eviction during walk",
     {"pages_queued_for_urgent_eviction_during_walk", kD}},
    {"pages queued for urgent eviction", {"pages_queued_for_urgent_eviction", kD}},
    {"pages read into cache after truncate in prepare state",
     {"pages_read_into_cache_after_truncate_prepare_state", kD}},
    {"pages read into cache after truncate", {"pages_read_into_cache_after_truncate", kD}},
    {"pages read into cache requiring cache overflow entries",
     {"pages_read_into_cache_requiring_overflow_entries", kD}},
    {"pages read into cache requiring cache overflow for checkpoint",
     {"pages_read_into_cache_requiring_overflow_checkpoint", kD}},
    {"pages read into cache requiring lookaside entries",
     {"pages_read_into_cache_requiring_lookaside_entries", kD}},
    {"pages read into cache skipping older cache overflow entries",
     {"pages_read_into_cache_skipping_overflow_entries", kD}},
    {"pages read into cache with skipped cache overflow entries needed later by checkpoint",
     {"pages_read_into_cache_skipped_overflow_entries_needed_by_chkp", kD}},
    {"pages read into cache with skipped cache overflow entries needed later",
     {"pages_read_into_cache_skipped_overflow_entries_needed", kD}},
    {"pages read into cache", {"pages_read_into_cache", kD}},
    {"pages requested from the cache", {"pages_requested_from_cache", kD}},
    {"pages seen by eviction walk", {"pages_seen_by_eviction_walk", kD}},
    {"pages selected for eviction unable to be evicted",
     {"pages_selected_eviction_not_evicted", kD}},
    {"pages walked for eviction", {"pages_walked_eviction", kD}},
    {"pages written from cache", {"pages_written_from_cache", kD}},
    {"pages written requiring in-memory restoration",
     {"pages_written_requiring_in_memory_restoration", kD}},
    {"percentage overhead", {"percentage_overhead", kD}},
    {"tracked bytes belonging to internal pages in the cache", {"bytes_internal_pages_cache", kG}},
    {"tracked bytes belonging to leaf pages in the cache", {"bytes_leaf_pages_cache", kG}},
    {"tracked bytes belonging to overflow pages in the cache", {"bytes_overflow_pages_cache", kG}},
    {"tracked dirty bytes in the cache", {"dirty_bytes_in_cache", kG}},
    {"tracked dirty pages in the cache", {"tracked_dirty_pages_in_cache", kG}},
    {"unmodified pages evicted", {"unmodified_pages_evicted", kD}},
};

// `wiredTigerConnectionMetrics`: the engine's connection statistics, suffixes after
// "connection.".
constexpr StatRow kWiredTigerConnectionMetrics[] = {
    {"files currently open", {"files_currently_open", kG}},
    {"memory allocations", {"memory_allocations", kD}},
    {"memory frees", {"memory_frees", kD}},
    {"memory re-allocations", {"memory_reallocations", kD}},
    {"pthread mutex condition wait calls", {"pthread_mutex_condition_wait_calls", kD}},
    {"pthread mutex shared lock read-lock calls",
     {"pthread_mutex_shared_lock_read_lock_calls", kD}},
    {"pthread mutex shared lock write-lock calls",
     {"pthread_mutex_shared_lock_write_lock_calls", kD}},
    {"total fsync I/Os", {"total_fsync_ios", kD}},
    {"total read I/Os", {"total_read_ios", kD}},
    {"total write I/Os", {"total_write_ios", kD}},
};
using StatIndex = std::unordered_map<std::string_view, const metricType*>;

// Builds the hash index over one table, with N deduced from the array. The result is never
// deleted: its callers keep it in function-local statics, so no destructor runs on it at program
// exit and a sample still being written on another thread can go on using it.
template <size_t N>
StatIndex* MakeIndex(const StatRow (&rows)[N]) {
  auto* index = new StatIndex();
  // Room for every row up front, so that filling the index causes no rehash.
  index->reserve(N);
  // The loop variable has to be a reference. The index stores the address of row.type, and with a
  // copy each address would dangle as soon as its iteration ended. The key is a view of the
  // table's own text, so no string is copied either.
  for (const StatRow& row : rows) index->emplace(row.statistic, &row.type);
  return index;
}

// Null means the table has no such statistic. That is an ordinary outcome and not an error: an
// engine may report statistics that the tables do not list, and AddTranslated passes over them.
const metricType* Lookup(const StatIndex& index, std::string_view statistic) {
  auto it = index.find(statistic);
  return it == index.end() ? nullptr : it->second;
}

// The translations of one group's statistics, remembered by place: a server names the same
// statistics in the same order in every reply, so each name is first compared with the one
// seen at its place the last time, all kept in one block of memory, before the index is asked.
// With each translation the memo keeps its full name under the fixed part it was last used
// with, made once.
class TranslationMemo {
 public:
  // What is remembered for one statistic. A failed lookup is kept as well, as a null type, so a
  // statistic missing from the table costs a hash lookup the first time and just a string
  // comparison in later replies of the same shape.
  struct Translation {
    const metricType* type = nullptr;  // null: the statistic is not reported
    internal::KnownName name;          // empty until first written
  };

  // Starts a reply's statistics under `fixed`.
  void Begin(std::string_view fixed) {
    // In the usual case the fixed part is the same as in the last sample, and every full name made
    // so far stays usable.
    if (fixed == fixed_) return;
    fixed_.assign(fixed);
    // Only the full names contain the fixed part, so only they are dropped. The types and the
    // remembered statistic texts do not depend on it and stay, which means a change of prefix
    // leads to no new index lookups. Samples that alternate between two prefixes rebuild their
    // names each time.
    for (Slot& s : slots_) s.translation.name = {};
  }

  // The translation of the statistic at `place`; valid until the next call.
  Translation& Find(size_t place, std::string_view statistic, const StatIndex& index) {
    // A place beyond the end has no earlier name to compare with. If the server inserts one
    // statistic in the middle of its list, the places after it mismatch and are looked up again in
    // that reply, and the next reply of the same shape matches everywhere.
    if (place < slots_.size()) {
      Slot& s = slots_[place];
      // The offset cannot lie past the end of names_, because the text only grows until it is
      // cleared, and clearing resets every slot too. A slot that was never filled has size 0 and
      // so matches no statistic with any text in it.
      if (std::string_view(names_).substr(s.at, s.size) == statistic) return s.translation;
    } else {
      // Growing may move the slots to new memory, which is one reason why a reference returned by
      // an earlier call must not be used after this one.
      slots_.resize(place + 1);
    }
    // A replaced name leaves its old bytes behind in names_, so a server whose names keep changing
    // would make the text grow without end. With 65530 bytes held and a new name of 10, the sum
    // 65540 exceeds 65536 and the memo starts afresh. A single name longer than the limit is still
    // stored, and the next miss clears it.
    if (names_.size() + statistic.size() > kMaxNameBytes) {  // the server's names keep changing
      names_.clear();
      // All slots must go together with the text, as their offsets would otherwise point at the
      // bytes of other names. The number of slots is kept, so slots_[place] below remains in
      // range. Places already passed in this reply are forgotten too and are looked up again in
      // the next one.
      slots_.assign(slots_.size(), Slot{});
    }
    // The offset is the length of names_ before the append, so this line has to come first. With
    // 300 bytes held, "bytes read into cache" gets offset 300 and size 21, and the append brings
    // the text to 321. The full name starts out empty, so that the caller builds it for the new
    // statistic and does not reuse the one from the old.
    slots_[place] = Slot{names_.size(), statistic.size(), {Lookup(index, statistic), {}}};
    names_.append(statistic);
    return slots_[place].translation;
  }

 private:
  // Bounds the remembered statistic texts of one memo; the number of slots and the full names are
  // not counted in it.
  static constexpr size_t kMaxNameBytes = 64 * 1024;
  // The statistic last seen at one place, as a range of names_, and its translation. The range is
  // an offset and a size and not a string_view, because an append may move the text and leave
  // views dangling.
  struct Slot {
    size_t at = 0;
    size_t size = 0;
    Translation translation;
  };
  // The statistic texts one after another with no separator; the slots alone know where each
  // begins and ends.
  std::string names_;
  // Indexed by the position of a statistic in the reply. It does not shrink when a reply is
  // shorter: the slots past its end wait for the next longer one.
  std::vector<Slot> slots_;
  // The fixed part that the kept full names begin with. It is a copy, because it is compared again
  // in a later sample, when the buffer it came from may be gone.
  std::string fixed_;
};

// Writes the statistics of `stats` that `index` translates, under the buffer's fixed part.
void AddTranslated(telemetry::Sample& sample, const StatMap& stats, const StatIndex& index,
                   TranslationMemo& memo, NameBuf& name) {
  // Has to come before the first Find. Otherwise a name kept under another fixed part would be
  // written into this sample.
  memo.Begin(name.fixed());
  // Counts every statistic of the reply, translated or not, so that a place means the same
  // position each time.
  size_t place = 0;
  const auto add = [&](std::string_view statistic, int64_t value) {
    // The place advances even when the statistic turns out to have no translation. The reference
    // is used up before the next statistic calls Find, which may invalidate it.
    TranslationMemo::Translation& t = memo.Find(place++, statistic, index);
    if (t.type == nullptr) return;
    // Empty when the statistic is new at its place, when the fixed part has changed, or when the
    // name could not be kept in earlier samples.
    if (t.name.text.empty()) {
      telemetry::MetricName full = name.Lasting(t.type->metric);
      // A name that is not lasting may be used for this one write but must not be remembered. It
      // is moved into the sample and t.name stays empty, so the next sample asks for a lasting
      // name again.
      if (!full.lasting()) {
        sample.Add(std::move(full), static_cast<double>(value), t.type->obsType);
        return;
      }
      // From here on, samples with the same fixed part skip building the name. The first one goes
      // on to the write below, so its value is not lost.
      t.name = internal::KnownName::Of(full.view());
    }
    // The counter is a 64-bit integer and the sample takes a double, so values above 2^53, which
    // is 9007199254740992, may be rounded.
    t.name.AddTo(sample, static_cast<double>(value), t.type->obsType);
  };
  // Through one reference, which the std::function holds without an allocation.
  stats.ForEach([&add](std::string_view statistic, int64_t value) { add(statistic, value); });
}

// Writes one record-backed group. S is deduced from both the optional and the table, so passing a
// table that belongs to another group does not compile.
template <class S, size_t N>
void AddGroup(telemetry::Sample& sample, const std::optional<S>& group, std::string_view prefix,
              const MetricRow<S> (&rows)[N], NameBuf& name) {
  // A group the server did not send yields no metrics at all, which a consumer can tell apart from
  // a group whose values are zero.
  if (!group) return;
  // The scope needs a name: an unnamed temporary would be destroyed at the end of this line,
  // before any row is written under the prefix.
  NameBuf::Scope scope(name, prefix);
  internal::AddRows<S>(sample, *group, name, rows);
}

}  // namespace

// Translates one cache statistic without writing anything. "bytes read into cache" gives the tail
// "bytes_read_cache" without "cache." in front, and an unlisted text gives null. The pointer leads
// into the constant table, so it stays valid for the whole run.
const metricType* WiredTigerCacheMetric(std::string_view statistic) {
  // Built on the first call. The language guarantees that threads arriving at the same time wait
  // for a single initialization, and after that the index is only read, so lookups need no lock.
  static const StatIndex* index = MakeIndex(kWiredTigerCacheMetrics);
  return Lookup(*index, statistic);
}

// The same for connection statistics, with an index of its own: "memory frees" is found here and
// gives null from the cache lookup.
const metricType* WiredTigerConnectionMetric(std::string_view statistic) {
  static const StatIndex* index = MakeIndex(kWiredTigerConnectionMetrics);
  return Lookup(*index, statistic);
}

// For callers that hold a prefix and no name buffer. The buffer made here lives for this one call,
// while the remembered full names live in the memos and carry over to the next call.
void addWiredTigerStats(telemetry::Sample& sample, const ServerStatus& status,
                        std::string_view prefix) {
  NameBuf name(prefix);
  internal::AddWiredTigerStats(sample, status, name);
}

namespace internal {

void AddWiredTigerStats(telemetry::Sample& sample, const ServerStatus& status, NameBuf& name) {
  // Returning here also puts off building the indexes and memos until a status with this section
  // arrives.
  if (!status.WiredTiger) return;
  // Separate index objects from those in the two public lookup functions, but built from the same
  // tables, so both routes return pointers to the same rows.
  static const StatIndex* cache_index = MakeIndex(kWiredTigerCacheMetrics);
  static const StatIndex* connection_index = MakeIndex(kWiredTigerConnectionMetrics);
  // One pair of memos for every sample of the program (a program polls one server).
  static auto* memo_mu = new std::mutex();
  // Cache and connection each need a memo of their own. In a shared one, place 0 would hold a
  // cache name and then a connection name in turn, and the fixed part would change twice per
  // sample, so hardly anything would be remembered. Since every name is compared before use,
  // replies from differing servers still translate correctly, only with more lookups.
  static auto* cache_memo = new TranslationMemo();
  static auto* connection_memo = new TranslationMemo();
  const WiredTigerData& wt = *status.WiredTiger;
  AddGroup(sample, wt.Lsm, "lsm.", kWiredTigerLsmMetrics, name);
  AddGroup(sample, wt.Async, "async.", kWiredTigerAsyncMetrics, name);
  AddGroup(sample, wt.BlockManager, "block_manager.", kWiredTigerBlockManagerMetrics, name);
  // The two statistic maps are not optionals like the record groups, so being empty is what stands
  // for absence. An empty map also spares taking the lock.
  if (!wt.Cache.empty()) {
    NameBuf::Scope scope(name, "cache.");
    // The mutex guards the memos and not the buffer or the sample, which belong to the caller. It
    // is held for the whole translation because Find hands out references into the memo, and a
    // second thread calling Find in between could invalidate them.
    std::lock_guard lock(*memo_mu);
    // As an example, the statistic "bytes read into cache" with value 123 is written as
    // "bytes_read_cache" after the caller's part and "cache.", with the value 123.0.
    AddTranslated(sample, wt.Cache, *cache_index, *cache_memo, name);
  }
  if (!wt.Connection.empty()) {
    NameBuf::Scope scope(name, "connection.");
    // Taken anew and not held over from the cache block. Another thread may write its sample in
    // between, which does no harm, as neither memo relies on the state of the other.
    std::lock_guard lock(*memo_mu);
    AddTranslated(sample, wt.Connection, *connection_index, *connection_memo, name);
  }
  AddGroup(sample, wt.Cursor, "cursor.", kWiredTigerCursorMetrics, name);
  AddGroup(sample, wt.DataHandle, "data_handle.", kWiredTigerDataHandleMetrics, name);
  AddGroup(sample, wt.Lock, "lock.", kWiredTigerLockMetrics, name);
  AddGroup(sample, wt.Log, "log.", kWiredTigerLogMetrics, name);
  AddGroup(sample, wt.Reconciliation, "reconciliation.", kWiredTigerReconciliationMetrics, name);
  AddGroup(sample, wt.Session, "session.", kWiredTigerSessionMetrics, name);
  AddGroup(sample, wt.ThreadState, "thread_state.", kWiredTigerThreadStateMetrics, name);
  AddGroup(sample, wt.ThreadYield, "thread_yield.", kWiredTigerThreadYieldMetrics, name);
  AddGroup(sample, wt.Transaction, "transaction.", kWiredTigerTransactionMetrics, name);
  // The presence of this group does not decide its rows: each is also subject to its own
  // condition, so a status with `read` and no `write` yields three of the six names.
  AddGroup(sample, wt.ConcTransactions, "concurrent_transactions.",
           kWiredTigerConcTransactionsMetrics, name);
}

// Lists the names that can be reported, without needing a server status. The tables are appended
// to `out` and whatever it already holds is kept. A new group needs a line here as well as a call
// in AddWiredTigerStats, since nothing ties the two lists together.
void AppendWiredTigerTables(std::vector<NameTable>& out) {
  // A generic lambda, because each table has a different row type and length.
  auto group = [&](std::string_view prefix, const auto& rows) {
    NameTable t{"wired_tiger", prefix, {}};
    AppendRows(t.rows, rows);
    out.push_back(std::move(t));
  };
  // The prefix is written out in full here, while AddWiredTigerStats receives its first part from
  // the caller and adds just "lsm.". The part after "wired_tiger." has to equal the one used
  // there, or the listed names differ from the reported ones.
  group("wired_tiger.lsm.", kWiredTigerLsmMetrics);
  group("wired_tiger.async.", kWiredTigerAsyncMetrics);
  group("wired_tiger.block_manager.", kWiredTigerBlockManagerMetrics);
  group("wired_tiger.cursor.", kWiredTigerCursorMetrics);
  group("wired_tiger.data_handle.", kWiredTigerDataHandleMetrics);
  group("wired_tiger.lock.", kWiredTigerLockMetrics);
  group("wired_tiger.log.", kWiredTigerLogMetrics);
  group("wired_tiger.reconciliation.", kWiredTigerReconciliationMetrics);
  group("wired_tiger.session.", kWiredTigerSessionMetrics);
  group("wired_tiger.thread_state.", kWiredTigerThreadStateMetrics);
  group("wired_tiger.thread_yield.", kWiredTigerThreadYieldMetrics);
  group("wired_tiger.transaction.", kWiredTigerTransactionMetrics);
  group("wired_tiger.concurrent_transactions.", kWiredTigerConcTransactionsMetrics);

  // The translated tables need their own lambda because a StatRow keeps the name and type inside
  // its metricType.
  auto translation = [&](std::string_view name, std::string_view prefix, const auto& rows) {
    NameTable t{name, prefix, {}};
    // Only the metric tail and its observation type are listed; the engine's wording of the
    // statistic is left out. The first cache row gives
    // "application_threads_page_read_from_disk_to_cache.tput".
    for (const StatRow& row : rows) t.rows.emplace_back(row.type.metric, row.type.obsType);
    out.push_back(std::move(t));
  };
  // These two come last, although AddWiredTigerStats writes them between the block manager and
  // cursor groups, so the order of the listing is not the order within a sample.
  translation("wired_tiger cache", "wired_tiger.cache.", kWiredTigerCacheMetrics);
  translation("wired_tiger connection", "wired_tiger.connection.", kWiredTigerConnectionMetrics);
}

}  // namespace internal
}  // namespace tq::status
