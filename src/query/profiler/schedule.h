// The per-database polls of one run of the profiler source.
//
// Each name taken from the names channel starts a poll of that database on a task of its own,
// unless the database is resting or already being polled:
//   absent   may be polled;
//   polling  a poll runs (a name arriving meanwhile is skipped, so that two polls of one
//            database never read overlapping windows);
//   resting  the last poll returned false: skipped until 180 s after it ended.
// A poll that returns true makes the database absent again. The first poll of a run logs
// "GetProfilerQueryMetrics active" at INFO. Once `stop` (when given) is closed no poll starts:
// the names still coming are taken and skipped. When the names channel closes, pollDatabases
// waits for the polls still running and returns.
//
// Thread-safety: the state map is read and written under its lock by the run's task and the
// poll tasks.
#ifndef TQ_QUERY_PROFILER_SCHEDULE_H_
#define TQ_QUERY_PROFILER_SCHEDULE_H_

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "kit/clock.h"
#include "kit/signal.h"
#include "query/profiler/names.h"

namespace tq::profiler {

// How long a database rests after a poll that returned false.
inline constexpr kit::Duration kRest = std::chrono::seconds(180);

// Polls one database; true: it may be polled at the next name, false: it rests.
using DatabasePoll = std::function<bool(const std::string& db)>;

// The state map of one run.
class DatabaseStates {
 public:
  // Whether a poll of `db` may start at `now`; if so it is marked as polling.
  bool Begin(const std::string& db, kit::Instant now);
  // The poll of `db` ended at `now` with `ok`.
  void End(const std::string& db, bool ok, kit::Instant now);

 private:
  std::mutex mu_;
  std::map<std::string, std::optional<kit::Instant>> retry_at_;  // none: polling
};

void pollDatabases(NamesChan& names, const DatabasePoll& poll, kit::Clock& clock,
                   const kit::Signal* stop = nullptr);

}  // namespace tq::profiler

#endif  // TQ_QUERY_PROFILER_SCHEDULE_H_
