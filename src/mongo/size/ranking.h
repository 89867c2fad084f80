// The bookkeeping of size polling: which databases and collections are known, when each was
// last refreshed, and how the metrics choose the largest objects.
//
// Ranking keeps the server work of each tick bounded: `rankLimit` (and the database queue of
// the collection-list stage) picks the least recently refreshed objects, never-refreshed first,
// at most `limit` of them. Reporting keeps the number of gauges bounded: `getObjectsToSample`
// merges the objects whose names make the same metric name (with `digest-metrics` on, the
// daily or numbered collections events_1 and events_22 both become events_?) and keeps the
// union of the top n by each of six measures. `tablesDataToDbs` sums collections into database
// totals once every known collection has been measured.
//
// Every choice is a partial sort (O(count log limit)) on a total order, so the result does not
// depend on the order the objects come in.
//
// Thread-safety: plain values and pure functions; each stage owns its own.
#ifndef TQ_MONGO_SIZE_RANKING_H_
#define TQ_MONGO_SIZE_RANKING_H_

#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/telemetry/sample.h"

namespace tq::size {

// A collection by database and collection name.
struct Namespace {
  std::string database;
  std::string table;

  friend auto operator<=>(const Namespace&, const Namespace&) = default;
  friend bool operator==(const Namespace&, const Namespace&) = default;
  // "{database table}", as log lines print a namespace.
  std::string String() const;
};

using DatabaseSet = std::set<std::string>;
using NamespaceSet = std::set<Namespace>;

// The measures of one collection (or the totals of one database).
struct TableData {
  double count = 0;
  double size = 0;
  double avgObjSize = 0;
  double storageSize = 0;
  double indexCount = 0;
  double totalIndexSize = 0;
};

// One collection of the collection-data stage, or one database total.
struct TableWork {
  Namespace ns;
  int64_t updated = 0;  // the stage's tick count at the last measurement; 0: never measured
  TableData data;
  // MetricKey(ns) when the owner computed it once; empty names: computed when needed.
  Namespace key;
};

// One database of the collection-list stage.
struct DatabaseWork {
  std::string database;
  int64_t updated = 0;  // the stage's tick count at the last listing; 0: never listed
  std::vector<std::string> tables;
};

// The at most `limit` objects with the smallest `updated`, ties by database name, then
// collection name (byte order), in that order. Pointers into `objects`.
std::vector<const TableWork*> rankLimit(const std::vector<const TableWork*>& objects,
                                        int64_t limit);
// The same order for the databases of the collection-list stage.
std::vector<DatabaseWork*> rankLimit(const std::vector<DatabaseWork*>& databases, int64_t limit);

// The six measures a top list can be made of.
enum class Measure { kCount, kIndexCount, kSize, kAvgObjSize, kStorageSize, kTotalIndexSize };
inline constexpr Measure kMeasures[] = {Measure::kCount,       Measure::kIndexCount,
                                        Measure::kSize,        Measure::kAvgObjSize,
                                        Measure::kStorageSize, Measure::kTotalIndexSize};
double MeasureOf(const TableData& d, Measure m);

// The n objects with the largest value of `m`, larger first; ties by database name, then
// collection name, ascending. n <= 0 chooses none.
std::vector<const TableWork*> getTopN(const std::vector<const TableWork*>& objects, Measure m,
                                      int64_t n);

// The metric-name key of an object: the database and collection names each made a metric-name
// component (dbagent::ObjectNameToMetricComponent; "_" for an empty name).
Namespace MetricKey(const Namespace& ns);

// The objects to report: the measured objects (updated > 0) merged under their metric-name keys
// (`key`, else MetricKey(ns)), then the union of the top n of the merged objects by each of the
// six measures, in key order. A merged object carries the key as its names; counts and sizes
// are summed, `updated` is the largest, `avgObjSize` that of the first object under the key in
// the order of `objects`.
std::vector<TableWork> getObjectsToSample(const std::vector<const TableWork*>& objects, int64_t n);

// The database totals of the collections (collection name empty, avgObjSize 0, updated the
// largest of the database's), in database order; none while any collection is unmeasured.
std::vector<TableWork> tablesDataToDbs(const std::vector<const TableWork*>& collections);

// Stores the seven gauges of `object` under `prefix` followed by each suffix.
void addObjectSizeMetrics(telemetry::Sample& sample, const TableWork& object,
                          std::string_view prefix);

}  // namespace tq::size

#endif  // TQ_MONGO_SIZE_RANKING_H_
