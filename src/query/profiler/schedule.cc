#include "query/profiler/schedule.h"

#include <atomic>
#include <memory>

#include "foundation/log/log.h"
#include "kit/task.h"
#include "kit/waitgroup.h"

namespace tq::profiler {

bool DatabaseStates::Begin(const std::string& db, kit::Instant now) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = retry_at_.find(db);
  if (it != retry_at_.end() && (!it->second || *it->second > now)) return false;
  retry_at_[db] = std::nullopt;
  return true;
}

void DatabaseStates::End(const std::string& db, bool ok, kit::Instant now) {
  std::lock_guard<std::mutex> l(mu_);
  if (ok) {
    retry_at_.erase(db);
  } else {
    retry_at_[db] = now + kRest;
  }
}

void pollDatabases(NamesChan& names, const DatabasePoll& poll, kit::Clock& clock,
                   const kit::Signal* stop) {
  // Shared with the poll tasks, which may still hold it for a moment after their last Done.
  struct Run {
    DatabaseStates states;
    std::atomic<bool> active = false;
    kit::WaitGroup running;
  };
  auto run = std::make_shared<Run>();
  while (std::optional<std::string> db = names.Recv()) {
    if (stop != nullptr && stop->Closed()) continue;
    if (!run->states.Begin(*db, clock.Monotonic())) continue;
    run->running.Add(1);
    // `poll` and `clock` outlive the task: this function waits for it below.
    kit::Go("getProfilerQueryMetrics", [run, db = *db, &poll, &clock] {
      if (!run->active.exchange(true)) log::Print("GetProfilerQueryMetrics active");
      const bool ok = poll(db);
      run->states.End(db, ok, clock.Monotonic());
      run->running.Done();
    });
  }
  run->running.Wait();
}

}  // namespace tq::profiler
