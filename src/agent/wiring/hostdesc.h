// The host's description at the service. A host the service discovered on its own carries a
// placeholder description; once the agent knows the server's role and version it replaces the
// placeholder with one line such as
//
//   MongoCS version 4.2.1 on cfg1:27019 listening on 10.0.0.5:27019
//
// A description a user wrote is never changed, and nothing is retried: every failure ends the
// update with a DEBUG line and the start-up goes on.
//
// Thread-safety: the functions keep no state; the update runs once, on the start-up's task.
#ifndef TQ_AGENT_WIRING_HOSTDESC_H_
#define TQ_AGENT_WIRING_HOSTDESC_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "mongo/cmd/connector.h"
#include "mongo/role/role.h"
#include "transport/api/client.h"

namespace tq::wiring {

// True when `description` contains "Discovered:" or is at least 11 bytes long and begins with
// "MongoDB on ".
bool IsPlaceholderDescription(std::string_view description);

// role name + " version " + version + " on " + server host + " listening on " + binding, with
// a password in the binding masked.
std::string HostDescription(std::string_view role_name, std::string_view version,
                            std::string_view server_host, std::string_view binding);

// What the update reads.
struct HostDescriptionEnv {
  api::Client* client = nullptr;               // REQUIRES: set
  const cmd::CommandRunner* runner = nullptr;  // REQUIRES: set
  uint64_t host_id = 0;                        // option host-id
  bool dry_run = false;                        // option dry-run: no request at all
  std::string binding;                         // option binding, as normalised at start-up
};

// Asks the service for the host (GET /hosts?id=<host id>); when its description is a
// placeholder, reads serverStatus for the version and host name (the host record's name when
// the server gives none) and sends the new description as {"Description": ...}.
// REQUIRES: role.Known().
void updateHostDescription(role::ClusterRole role, const HostDescriptionEnv& env);

}  // namespace tq::wiring

#endif  // TQ_AGENT_WIRING_HOSTDESC_H_
