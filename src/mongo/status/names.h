// The serverStatus metric names: the tables that name every point of a status sample, and the
// adders that walk them over a decoded ServerStatus.
//
// The tables are constexpr data, kept apart from the code that walks them: names.cc holds the
// plain sections, names_metrics.cc `metrics` and `locks`, names_wiredtiger.cc the storage
// engine; one table per section or group, so that each section's names read as one list. A row
// is a name suffix, a kind ('d' a cumulative counter, 'g' a level) and the field it reads;
// integers become 64-bit floats, bools 1 or 0, floats pass unchanged. A full name is the prefix
// handed in ("mongo.status."), the section's prefix ("asserts.") and the suffix. Every row is
// written on every call, with 0 for what the reply lacked, except the rows a table marks as
// conditional and the groups whose record is absent. Sections keyed by the server's own names
// (lock types, databases) yield one block of rows per key, for as many keys as the decoded
// record holds (at most kMaxKeyedNames names a section; see status_types.h).
//
// Thread-safety: the tables are immutable; the adders fill the sample they are given and keep
// only the names they have made, with their hashes, for later samples (under locks of their own).
#ifndef TQ_MONGO_STATUS_NAMES_H_
#define TQ_MONGO_STATUS_NAMES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/telemetry/sample.h"
#include "mongo/status/status_types.h"

namespace tq::status {

// The prefix of every serverStatus metric of the status poller.
inline constexpr std::string_view kStatusPrefix = "mongo.status.";

// One row of a name table over records of type S.
template <class S>
struct MetricRow {
  std::string_view suffix;
  uint8_t kind;
  double (*value)(const S&);
  bool (*present)(const S&) = nullptr;  // a conditional row: written only when true
};

// One row of a storage-engine translation table: the name suffix and kind of a statistic.
struct metricType {
  std::string_view metric;
  uint8_t obsType;
};

// Writes every serverStatus metric of `status` into `sample` under `prefix` (normally
// kStatusPrefix), section by section: the plain sections, "metrics.", "wired_tiger.",
// "locks." in the layout of LocksVersion, and the single points "inflight_ops.total" and
// "write_backs_queued". Cannot fail.
void addStatusMetrics(telemetry::Sample& sample, const ServerStatus& status,
                      std::string_view prefix);

// The adders of the sections that are more than a walk over one table; `prefix` ends with the
// section's prefix ("mongo.status.metrics.", "mongo.status.locks.", ...).
// Cursors from `metrics.cursor`, or from the top-level `cursors` when it is absent; the
// storage group only when `metrics.storage` exists.
void addMetrics(telemetry::Sample& sample, const ServerStatus& status, std::string_view prefix);
// Totals and per-database lock times (servers before 3.0.0); nothing without Locks24.
void addLocks24(telemetry::Sample& sample, const ServerStatus& status, std::string_view prefix);
// Sixteen names per lock type (3.0.0 and later); nothing without Locks30.
void addLocks30(telemetry::Sample& sample, const ServerStatus& status, std::string_view prefix);
// The sixteen names of one lock type; `prefix` ends with the scrubbed lock type and a dot.
void addLocks30Specimens(telemetry::Sample& sample, std::string_view prefix,
                         const Locks30Data& lock);
// The storage engine's groups, each only when present; nothing without WiredTiger.
void addWiredTigerStats(telemetry::Sample& sample, const ServerStatus& status,
                        std::string_view prefix);

// The translation of one storage-engine statistic (exact, case-sensitive), or nullptr.
const metricType* WiredTigerCacheMetric(std::string_view statistic);
const metricType* WiredTigerConnectionMetric(std::string_view statistic);

// A view of one name table, for checks of the tables themselves.
struct NameTable {
  std::string_view group;   // "sections", "metrics", "cursors fallback", "locks24",
                            // "locks30", "wired_tiger", "wired_tiger cache",
                            // "wired_tiger connection"
  std::string_view prefix;  // the section's prefix below "mongo.status."
  std::vector<std::pair<std::string_view, uint8_t>> rows;  // suffix and kind
};
// Every table, in the order addStatusMetrics walks them.
std::vector<NameTable> NameTables();

}  // namespace tq::status

#endif  // TQ_MONGO_STATUS_NAMES_H_
