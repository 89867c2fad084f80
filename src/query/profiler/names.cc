/*
 * Feeds database names to a channel from a task that lives until the tick channel closes. On each
 * tick a newly published list goes first and ends that tick's work; only without one may the task
 * call the listing function, held back by the grace time and the period. Names pass the gate
 * before they are sent, whatever their source.
 */
#include "query/profiler/names.h"

#include <optional>

#include "foundation/log/log.h"
#include "kit/task.h"

namespace tq::profiler {

std::function<kit::Result<std::vector<std::string>>()> ListThrough(
    std::shared_ptr<const cmd::Client> client) {
  return [client = std::move(client)]() {
    return client->ListDatabaseNames(cmd::Document().Append("authorizedDatabases", true));
  };
}

std::shared_ptr<NamesChan> getDatabaseNames(polytick::TickChan& ticks, GateKeeper gate,
                                            DatabaseNamesSettings settings) {
  auto names = std::make_shared<NamesChan>(kNamesChannelSize);
  kit::Go("getDatabaseNames", [&ticks, names, gate = std::move(gate), s = std::move(settings)] {
    kit::Clock& clock = s.clock != nullptr ? *s.clock : kit::RealClock();
    for (const std::string& db : size::excludedDatabases()) {
      if (!db.empty() && gate(db)) names->Send(db);
    }
    // Size polling gets two periods to publish before the task lists the databases itself.
    const kit::Duration grace = s.size_polling ? 2 * s.period : kit::Duration::zero();
    int64_t last_generation = -1;
    std::optional<kit::Instant> last_published;
    std::optional<kit::Instant> last_listed;
    while (ticks.Recv()) {
      const kit::Instant now = clock.Monotonic();
      // The grace time runs from the first tick, not from the start of the task: with a period of
      // 47 s and a first tick at 1 s, the first listing is due at 95 s.
      if (!last_published) last_published = now;
      auto [generation, published] = s.published();
      if (generation != last_generation) {
        last_generation = generation;
        // Generation 0 is the empty list before size polling's first listing.
        if (generation > 0) {
          last_published = now;
          for (const std::string& db : *published) {
            if (gate(db)) names->Send(db);
          }
          continue;
        }
      }
      if (!s.list || now - *last_published < grace ||
          (last_listed && now - *last_listed < s.period)) {
        continue;
      }
      // Set before the call, so a failed listing also waits a full period before the next try.
      last_listed = now;
      kit::Result<std::vector<std::string>> listed = s.list();
      if (!listed.ok()) {
        log::Warnln("GetProfilerQueryMetrics: can't list databases:", listed.error().text());
        continue;
      }
      for (const std::string& name : *listed) {
        const std::string db(size::TrimDatabaseName(name));
        // The server's own databases were already sent before the loop, so a listing must not send
        // them again.
        if (!size::IsExcludedDatabase(db) && gate(db)) names->Send(db);
      }
    }
    names->Close();
  });
  return names;
}

}  // namespace tq::profiler
