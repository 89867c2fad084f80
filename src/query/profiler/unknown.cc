/*
 * Logs the first row seen of each operation name that has no event, and drops the repeats.
 * parseUnknown checks the name against a process-wide set, takes the command out of the row, has
 * DescribeRow turn the rest into a printable value, and logs the two side by side. The set's lock
 * is held from the check to the end of the logging, so concurrent callers go through one at a
 * time. The result is a null event whether or not anything was logged.
 */
#include "query/profiler/unknown.h"

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "foundation/log/log.h"
#include "foundation/pretty/bson.h"
#include "query/bsonv/bson.h"

namespace tq::profiler {

namespace {

struct UnknownOps {
  std::mutex mu;
  std::set<std::string, std::less<>> logged;
};

// The set is created on first use, which the language makes thread-safe for a local static, and is
// never deleted, so a task still running at process exit can go on using it.
UnknownOps& unknownOps() {
  static UnknownOps* ops = new UnknownOps();
  return *ops;
}

// A document as a map, or none when it has no BSON form.
std::optional<pretty::Value> DescribeDocument(const bsonv::Elements& doc) {
  std::string bytes;
  if (!bsonv::AppendBsonBytes(doc, bytes).ok()) return std::nullopt;
  bson_t view;
  // The view borrows the memory of `bytes` without copying it, so `bytes` must stay alive and
  // unchanged while the view is read.
  if (!bson_init_static(&view, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) {
    return std::nullopt;
  }
  return pretty::DescribeBson(&view);
}

// An absent document and one without a BSON form look the same here: both become a nil map.
pretty::Value DescribeOptional(const std::optional<bsonv::Elements>& doc) {
  if (!doc) return pretty::Value::NilMap("string", "interface {}");
  return DescribeDocument(*doc).value_or(pretty::Value::NilMap("string", "interface {}"));
}

pretty::Value DescribeCounts(const LockCountData& c) {
  pretty::Fields f;
  f.Public("SmallR", c.SmallR)
      .Public("BigR", c.BigR)
      .Public("SmallW", c.SmallW)
      .Public("BigW", c.BigW);
  return pretty::Value::Record("statements.LockCountData", f.Take());
}

pretty::Value DescribeMetrics(const LockDataMetrics& m) {
  pretty::Fields f;
  f.Public("AcquireCount", DescribeCounts(m.AcquireCount))
      .Public("AcquireWaitCount", DescribeCounts(m.AcquireWaitCount))
      .Public("DeadlockCount", DescribeCounts(m.DeadlockCount))
      .Public("TimeAcquiringMicros", DescribeCounts(m.TimeAcquiringMicros));
  return pretty::Value::Record("statements.LockDataMetrics", f.Take());
}

pretty::Value DescribeLocks(const ProfilerLocksData& l) {
  pretty::Fields f;
  f.Public("ParallelBatchWriterMode", DescribeMetrics(l.ParallelBatchWriterMode))
      .Public("ReplicationStateTransition", DescribeMetrics(l.ReplicationStateTransition))
      .Public("Global", DescribeMetrics(l.Global))
      .Public("Database", DescribeMetrics(l.Database))
      .Public("Collection", DescribeMetrics(l.Collection))
      .Public("Mutex", DescribeMetrics(l.Mutex))
      .Public("Metadata", DescribeMetrics(l.Metadata))
      .Public("OpLog", DescribeMetrics(l.OpLog));
  return pretty::Value::Record("statements.ProfilerLocksData", f.Take());
}

}  // namespace

pretty::Value DescribeRow(const profilerRow& row) {
  const int64_t ts_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(row.Ts.time_since_epoch()).count();
  pretty::Fields f;
  f.Public("Op", row.Op)
      .Public("Ns", row.Ns)
      .Public("Command", DescribeOptional(row.Command))
      .Public("Query", DescribeOptional(row.Query))
      .Public("CursorID", row.CursorID)
      .Public("DocsExamined", row.DocsExamined)
      .Public("ExecStats", DescribeOptional(row.ExecStats))
      .Public("Ndeleted", row.Ndeleted)
      .Public("Ninserted", row.Ninserted)
      .Public("Nmodified", row.Nmodified)
      .Public("Locks", DescribeLocks(row.Locks))
      .Public("Nreturned", row.Nreturned)
      .Public("ResponseLength", row.ResponseLength)
      .Public("Millis", row.Millis)
      .Public("PlanSummary", row.PlanSummary)
      .Public("Ts", pretty::bson_detail::DescribeDate(ts_ms))
      .Public("Client", row.Client)
      .Public("AppName", row.AppName)
      .Public("User", row.User);
  return pretty::Value::Record("statements.profilerRow", f.Take());
}

query::QueryEventPtr parseUnknown(profilerRow& row) {
  UnknownOps& ops = unknownOps();
  std::lock_guard<std::mutex> l(ops.mu);
  // The name is recorded before anything is rendered, so it counts as logged even if its command
  // turns out to be unreadable. A repeat returns here with its row untouched, Command included.
  if (!ops.logged.insert(row.Op).second) return nullptr;
  // The command must be described before the reset below discards it. With Command empty,
  // DescribeRow prints a nil map in its place, so the command appears once in the entry, after the
  // row.
  std::optional<pretty::Value> command;
  if (row.Command) command = DescribeDocument(*row.Command);
  row.Command.reset();
  // The one-line forms: the row holds names and values from the server and its clients, which
  // the log shows within one line.
  const std::string text = pretty::PrettyPrint(DescribeRow(row), false);
  if (command) {
    log::Println(text, pretty::PrettyPrint(*command, false));
  } else {
    // Reached when the row had no command or the command had no BSON form; the row then shows a
    // nil Command in both cases.
    log::Println(text);
  }
  return nullptr;
}

void ResetUnknownOpsForTesting() {
  UnknownOps& ops = unknownOps();
  std::lock_guard<std::mutex> l(ops.mu);
  ops.logged.clear();
}

}  // namespace tq::profiler
