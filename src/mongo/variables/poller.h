// The variables poller: a periodic snapshot of how the monitored server is built and configured,
// as flat maps of text to text.
//
// The host map (build information, command-line options, profiler settings and, on replica-set
// members, the member's own name) goes on the variables channel to the host-variable sender
// (transport/hostvars), which caches it and reports its changes. On the PRIMARY of a
// registered replica set, the replica-set map (status, configuration, DNS alias checks of the
// members) is reported here, directly, under the set's id, and only its entries that differ
// from what was last reported successfully.
//
//   sendstuff::VarsChan vars(10);
//   PollerSettings s;                       // options update-variables and enable-replset
//   s.api = client.get();
//   s.cluster_id = [](const std::string& n) { return role::clusterIDCache().GetID(n); };
//   getVariables(vars, subscriber.C(), role.value(), s);   // returns when the ticks end
//
// Thread-safety: one poller task owns its loop state; commands go through the (thread-safe)
// command runner, the service client and the cluster-id function may be shared with other
// tasks.
#ifndef TQ_MONGO_VARIABLES_POLLER_H_
#define TQ_MONGO_VARIABLES_POLLER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/polytick/ticker.h"
#include "kit/clock.h"
#include "kit/coro.h"
#include "kit/error.h"
#include "mongo/cmd/connector.h"
#include "mongo/variables/dns.h"
#include "mongo/variables/records.h"
#include "transport/api/client.h"
#include "transport/hostvars/hostvars.h"

namespace tq::variables {

// Cluster roles (the numeric values of the cluster-role detection).
inline constexpr int kRoleMongod = 1;
inline constexpr int kRoleConfigServer = 2;

struct PollerSettings {
  // Option update-variables: runs fall on the Unix seconds that are multiples of it. A negative
  // value counts as its absolute value; 0 is raised to 1 with a WARN line.
  int64_t update_variables = 15;
  // Option enable-replset: read the replica-set status and configuration.
  bool enable_replset = true;
  // Runs the commands; none: the process-wide command connector.
  const cmd::CommandRunner* runner = nullptr;
  // Reports the replica-set variables. REQUIRES (getVariables): set.
  api::Client* api = nullptr;
  // The service's id of a replica set by name, once the set is registered (the cluster
  // registration's name-to-id cache). None (an empty function): no set is ever registered.
  std::function<std::optional<uint64_t>(const std::string&)> cluster_id;
  // Reverse and canonical-name look-ups; none: the system resolver.
  Resolver* resolver = nullptr;
  // The clock of the error logger's repeat interval; none: the real clock.
  kit::Clock* clock = nullptr;
};

// The loop state shared by the runs of one poller: the command runner and whether the
// replica-set commands are run. The flag starts on for mongod and config servers and, once
// cleared (the server has no replication), stays cleared.
struct variableReaders {  // NOLINT(readability-identifier-naming)
  const cmd::CommandRunner* runner = nullptr;
  bool replSetChecks = false;  // NOLINT(readability-identifier-naming)
};

// The maps of one run. `repl` is present only when this server is the PRIMARY of a replica set.
struct Snapshot {
  Vars host;
  std::optional<Vars> repl;
};

// One run: buildInfo, getCmdLineOpts and profile into the host map, then, with the replica-set
// checks on and `enable_replset`, the replica-set status: the member marked `self` gives
// self_name and can_resolve_hostname, and on a PRIMARY the replica-set map is made.
//
// Errors: "build info: <error>"; the getCmdLineOpts error (WARN "options: <error>"); a profile
// failure other than the remembered refusal (WARN "profiler: <error>"); "replSetStatus:
// <error>" for a replSetGetStatus failure other than "NoReplicationEnabled", which instead
// clears the replica-set checks ("disabling replica set checks" at INFO) and returns the host
// map. A replSetGetConfig failure only leaves the configuration keys out (WARN
// "replSetConfig: <error>").
kit::Result<Snapshot> doGetVariables(variableReaders& readers, const PollerSettings& settings);

// The task body: takes a snapshot on the first tick and then on every tick whose Unix second
// is a multiple of update-variables. A failed run goes through a de-duplicating logger ("error
// fetching variables: <error>" at WARN when new, then once per 300 s while it repeats). A good
// run sends its host map on `variablesChannel` (waiting for room), then reports the replica-set
// entries that changed since the last successful report ("Sending <n> variables for replica set
// <name> (ID <id>)" at INFO; on failure "error setting replset vars: <error>" at WARN, and the
// same entries are tried again on the next run). Returns when `ticks` is closed, also while it
// waits for room on the variables channel (noticed within 200 ms).
void getVariables(sendstuff::VarsChan& variablesChannel, polytick::TickChan& ticks, int role,
                  const PollerSettings& settings);
// The same poller as a task of an executor (kit/coro.h); getVariables runs it on the calling
// thread. The channels must outlive the task.
kit::Coro<> getVariablesTask(sendstuff::VarsChan& variablesChannel, polytick::TickChan& ticks,
                             int role, PollerSettings settings);

}  // namespace tq::variables

#endif  // TQ_MONGO_VARIABLES_POLLER_H_
