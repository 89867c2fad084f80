// The database list of size polling, shared with the profiler query source.
//
// Each successful database listing of size polling publishes the user databases it found (the
// names less `excludedDatabases`) with a generation one higher than the last. A reader keeps
// the last generation it saw and compares: a higher one means the list was refreshed, even when
// the set itself did not change or is empty. While size polling does not run (switched off or
// ended), the generation stays where it is.
//
//   auto [gen, names] = size::GetDatabaseNames();
//   if (gen != last_seen) { last_seen = gen; for (const auto& db : *names) ...; }
//
// Thread-safety: Publish and Get may be called from any task at once; one lock guards the cell.
// A published set is never changed afterwards, so readers use it without a lock for as long as
// they hold it. `excludedDatabases` is fixed and read-only.
#ifndef TQ_MONGO_SIZE_DBLIST_H_
#define TQ_MONGO_SIZE_DBLIST_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "mongo/size/ranking.h"

namespace tq::size {

// The databases that are never measured as user databases: "", "admin", "config", "local" and
// "system".
const DatabaseSet& excludedDatabases();
// Whether `name`, trimmed of surrounding blanks and lower-cased, is one of them.
bool IsExcludedDatabase(std::string_view name);
// A listed database name as the list keeps it: surrounding blanks removed, case kept.
std::string_view TrimDatabaseName(std::string_view name);

// One published list: its generation (0 before the first listing) and the names.
struct DatabaseList {
  int64_t generation = 0;
  std::shared_ptr<const DatabaseSet> names;  // never null; empty before the first listing
};

class DatabaseListCell {
 public:
  DatabaseListCell();
  DatabaseListCell(const DatabaseListCell&) = delete;
  DatabaseListCell& operator=(const DatabaseListCell&) = delete;

  // Replaces the set whole and raises the generation by one; returns the new generation.
  int64_t Publish(DatabaseSet names);
  DatabaseList Get() const;

 private:
  mutable std::mutex mu_;
  int64_t generation_ = 0;                    // guarded by mu_
  std::shared_ptr<const DatabaseSet> names_;  // guarded by mu_
};

// The process-wide cell that size polling publishes to.
DatabaseListCell& databaseListCell();

// The process-wide list: (generation, set).
std::pair<int64_t, std::shared_ptr<const DatabaseSet>> GetDatabaseNames();

}  // namespace tq::size

#endif  // TQ_MONGO_SIZE_DBLIST_H_
