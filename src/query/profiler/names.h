// Which databases the profiler source reads, and when: a channel of database names fed by a
// task of its own.
//
// First the server's own databases ("admin", "config", "local", "system") that the gate lets
// through, once. Then, on each tick, the user databases of every new list that size polling
// publishes (size::GetDatabaseNames; a list counts as new when its generation changed, even if
// the names did not).
//
// Size polling may be switched off (`enable-tablesize` "false"), may end, or may not have
// listed anything yet; user databases must still be read. So when no new list was published
// for a while the task lists the databases itself (names only, those the agent's user may
// read) and sends them as a new list, at most once per period: at once and then every period
// while size polling is off, and after two periods without a published list while it is on.
//
// Thread-safety: the task owns its state; the names channel is the only thing it shares.
#ifndef TQ_QUERY_PROFILER_NAMES_H_
#define TQ_QUERY_PROFILER_NAMES_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/polytick/ticker.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "mongo/cmd/client.h"
#include "mongo/size/dblist.h"
#include "query/profiler/config.h"

namespace tq::profiler {

using NamesChan = kit::Chan<std::string>;
inline constexpr size_t kNamesChannelSize = 100;

struct DatabaseNamesSettings {
  // The list size polling publishes.
  std::function<std::pair<int64_t, std::shared_ptr<const size::DatabaseSet>>()> published =
      size::GetDatabaseNames;
  // Lists the databases directly; empty: never (only published lists are read).
  std::function<kit::Result<std::vector<std::string>>()> list;
  bool size_polling = true;                         // option enable-tablesize is not "false"
  kit::Duration period = std::chrono::seconds(47);  // option get-databases-int
  kit::Clock* clock = nullptr;                      // null: the real clock
};

// A direct listing through `client`: {listDatabases: 1, nameOnly: true,
// authorizedDatabases: true}.
std::function<kit::Result<std::vector<std::string>>()> ListThrough(
    std::shared_ptr<const cmd::Client> client);

// Starts the task and returns its channel (capacity 100), closed once `ticks` is closed. The
// task waits for room in the channel. `ticks` must outlive the task.
std::shared_ptr<NamesChan> getDatabaseNames(polytick::TickChan& ticks, GateKeeper gate,
                                            DatabaseNamesSettings settings);

}  // namespace tq::profiler

#endif  // TQ_QUERY_PROFILER_NAMES_H_
