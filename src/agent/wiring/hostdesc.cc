/*
 * Replaces a placeholder host description at the service with a line built from the server's role,
 * version, host name and binding. The update is a chain of early returns: the dry-run check, the
 * host lookup and the placeholder check come before serverStatus, so a user's own text costs one
 * request and no database command. Only a non-empty version leads to the write.
 */
#include "agent/wiring/hostdesc.h"

#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "foundation/config/config.h"
#include "foundation/log/log.h"
#include "mongo/status/status_types.h"

namespace tq::wiring {

bool IsPlaceholderDescription(std::string_view description) {
  // The trailing blank counts: the prefix is 11 bytes, so the 10-byte "MongoDB on" is no
  // placeholder.
  constexpr std::string_view kPrefix = "MongoDB on ";
  return description.find("Discovered:") != std::string_view::npos ||
         (description.size() >= 11 && description.substr(0, kPrefix.size()) == kPrefix);
}

std::string HostDescription(std::string_view role_name, std::string_view version,
                            std::string_view server_host, std::string_view binding) {
  std::string text(role_name);
  text.append(" version ").append(version);
  text.append(" on ").append(server_host);
  text.append(" listening on ").append(config::MaskOptionValue("binding", binding));
  return text;
}

void updateHostDescription(role::ClusterRole role, const HostDescriptionEnv& env) {
  if (env.dry_run) return;

  const std::vector<std::map<std::string, nlohmann::json>> filter{{{"id", env.host_id}}};
  api::OutcomeOf<std::vector<api::Host>> hosts = env.client->Hosts.List(filter);
  if (!hosts.ok()) {
    log::Debugf("can't get host {} from API: {}", env.host_id, *hosts.error);
    return;
  }
  // The size test must come first, as front() needs an element; the ID test keeps another host's
  // record from deciding the update.
  if (hosts.value.empty() || hosts.value.front().ID != env.host_id) return;
  const api::Host& host = hosts.value.front();
  if (!IsPlaceholderDescription(host.Description)) return;

  status::ServerStatus status;
  const kit::Status read = env.runner->RunCommandDefaultDB(role::Command("serverStatus"), &status);
  std::string version;
  std::string server_host;
  if (read.ok()) {
    version = status.Version;
    server_host = status.Host;
  }
  // Covers both a failed command and a reply without a version; only the former has an error to
  // log.
  if (version.empty()) {
    if (read.ok()) {
      log::Debugln("can't get MongoDB version:");
    } else {
      log::Debugln("can't get MongoDB version:", read.error());
    }
    return;
  }
  if (server_host.empty()) server_host = host.Name;

  const nlohmann::json properties{
      {"Description",
       HostDescription(role.NameForHostDescription(), version, server_host, env.binding)}};
  api::Outcome sent = env.client->Hosts.ModifyProperties(env.host_id, properties);
  if (!sent.ok()) {
    log::Debugln("can't update host description:", *sent.error);
    return;
  }
  log::Println("updated host's description with MongoDB version information");
}

}  // namespace tq::wiring
