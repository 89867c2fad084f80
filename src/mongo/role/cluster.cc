/*
 * Finds a server's replica-set name and cluster id, registers each with the service and remembers
 * the ids it answers with. setClusterID decides what is asked and in which order, and reaches both
 * the server and the service through ClusterInfo, so it can run against another implementation.
 * ClusterIDManager is the real one: its getters run a command or query and decode the reply, and
 * SetAPICluster posts a name and stores the answer in the shared cache. The replica set has to go
 * first, because its id can become the parent of the cluster.
 */
#include "mongo/role/cluster.h"

#include <fmt/format.h>

#include <utility>

#include "foundation/log/log.h"
#include "runtime/dbagent/options.h"

namespace tq::role {
namespace {

// A blank input has no first non-space character and returns early; past that check a last one
// must exist as well. For "  rs1 " first is 2 and last is 4, so the length is 4 - 2 + 1 = 3.
std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::string();
  return std::string(s.substr(first, s.find_last_not_of(kSpace) - first + 1));
}

}  // namespace

std::string ShardingState::String() const {
  std::string versions = "map[";
  bool first = true;
  // std::map iterates in key order, so equal states give equal text.
  for (const auto& [k, v] : Version) {
    if (!first) versions.push_back(' ');
    first = false;
    versions += fmt::format("{}:{}", k, v);
  }
  versions.push_back(']');
  // The outer doubled braces are fmt's escape for literal ones; the seven placeholders between
  // them take the arguments in order.
  return fmt::format("{{{} {} {} {} {} {} {}}}", Enabled, ConfigServer, ShardName, ShardHost,
                     ClusterId, versions, Ok);
}

kit::Status DecodeBson(const cmd::DocView& reply, ShardingState* out) {
  out->Enabled = reply.Bool("enabled");
  out->ConfigServer = reply.String("configServer");
  out->ShardName = reply.String("shardName");
  out->ShardHost = reply.String("shardHost");
  out->ClusterId = reply.String("clusterId");
  // Entries are added to the map, not swapped for its old content, so pass a fresh ShardingState
  // as GetShardingState does.
  for (const cmd::Value& v : reply.Doc("versions").Elements()) {
    out->Version[std::string(v.key())] = v.Int64();
  }
  out->Ok = reply.Int64("ok");
  return kit::Ok();
}

kit::Status DecodeBson(const cmd::DocView& doc, ConfigVersion* out) {
  out->ClusterId = doc.String("clusterId");
  return kit::Ok();
}

void ClusterNameIDCache::SetID(const std::string& name, uint64_t id) {
  std::lock_guard<std::mutex> l(lock_);
  cache_[name] = id;
}

std::optional<uint64_t> ClusterNameIDCache::GetID(const std::string& name) const {
  std::lock_guard<std::mutex> l(lock_);
  auto it = cache_.find(name);
  // An empty optional means the name was never stored, which callers can tell apart from a stored
  // id of 0.
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

ClusterNameIDCache& clusterIDCache() {
  // The cache is allocated once and never deleted, so it stays usable while other static objects
  // are being destroyed. The language makes this first initialization thread-safe.
  static ClusterNameIDCache* cache = new ClusterNameIDCache();
  return *cache;
}

kit::Result<ConfigVersion> ClusterIDManager::GetConfigVersion() {
  auto doc = db_.client()->FindOne("config", "version", cmd::Document());
  if (!doc.ok()) {
    log::Warnf("GetConfigVersion err: {}\n", doc.error());
    return doc.error();
  }
  ConfigVersion cv;
  (void)DecodeBson(doc->view(), &cv);  // lenient: cannot fail
  log::Printf("ServerVersion: {}\n", cv.String());
  return cv;
}

kit::Result<status::ServerStatus> ClusterIDManager::GetServerStatus() {
  status::ServerStatus s;
  if (kit::Status st = db_.RunCommandDefaultDB(Command("serverStatus"), &s); !st.ok()) {
    log::Warnf("ServerStatus command err: {}\n", st.error());
    return st.error();
  }
  // The level is tested first so that the text of the whole status is not built when it would not
  // be logged.
  if (log::Level() >= log::kDebug) log::Debugf("ServerStatus: {}\n", s.String());
  return s;
}

kit::Result<ShardingState> ClusterIDManager::GetShardingState() {
  ShardingState s;
  if (kit::Status st = db_.RunCommandDefaultDB(Command("shardingState"), &s); !st.ok()) {
    log::Printf("ShardingState err: {}\n", st.error());
    return st.error();
  }
  log::Printf("ShardingState: {}\n", s.String());
  return s;
}

kit::Result<uint64_t> ClusterIDManager::SetAPICluster(uint64_t parent, std::string_view name) {
  // Id 0 counts as success, so setClusterID runs on to its end; a config server then sees
  // replset_id 0 and names the host as parent.
  if (dbagent::options.dry_run) return uint64_t{0};
  api::OutcomeOf<int64_t> out = api_->Hosts.SetCluster(parent, name);
  if (!out.ok()) return *out.error;
  const uint64_t id = static_cast<uint64_t>(out.value);
  nameIDCache_->SetID(std::string(name), id);
  return id;
}

kit::Status setClusterID(ClusterRole role, ClusterInfo& info) {
  const uint64_t host = dbagent::options.host_id;
  uint64_t replset_id = 0;
  if (role == kRoleMongod || role == kRoleConfigServer) {
    auto status = info.GetServerStatus();
    if (!status.ok()) return status.error();
    const std::string name = TrimSpace(status->Repl.SetName);
    if (name.empty()) {
      // The result of the empty name is dropped, so a failure here does not stop the steps below,
      // and replset_id stays 0.
      log::Printf("no replica set (standalone)");
      (void)info.SetAPICluster(host, name);
    } else {
      log::Printf("detected replica set {}", name);
      auto id = info.SetAPICluster(host, name);
      if (!id.ok()) return id.error();
      log::Printf("set replica set to {} (ID {})", name, *id);
      replset_id = *id;
    }
  }

  if (role == kRoleMongod) {
    auto sharding = info.GetShardingState();
    if (!sharding.ok()) return sharding.error();
    // Without a cluster id there is nothing left to register, which is a success and not an error.
    if (sharding->ClusterId.empty()) return kit::Ok();
    log::Printf("detected cluster ID {}", sharding->ClusterId);
    auto id = info.SetAPICluster(replset_id, sharding->ClusterId);
    if (!id.ok()) return id.error();
    log::Printf("set cluster to {} (ID {})", sharding->ClusterId, *id);
    return kit::Ok();
  }

  if (role == kRoleConfigServer || role == kRoleMongos) {
    auto version = info.GetConfigVersion();
    if (!version.ok()) return version.error();
    log::Printf("detected cluster ID {}", version->ClusterId);
    // A mongos skipped the first block and so uses the host. With host 42, a config server whose
    // replica set got id 1 registers under 1, a mongos under 42.
    const uint64_t parent = replset_id != 0 ? replset_id : host;
    auto id = info.SetAPICluster(parent, version->ClusterId);
    if (!id.ok()) return id.error();
    log::Printf("set cluster to {} (ID {})", version->ClusterId, *id);
  }
  return kit::Ok();
}

void updateClusterRegistration(ClusterRole role, const cmd::MongoDBConnector& db,
                               std::shared_ptr<api::Client> api) {
  // The manager keeps a reference to db, so it must not outlive this call's connector.
  ClusterIDManager manager(db, std::move(api));
  if (kit::Status st = setClusterID(role, manager); !st.ok()) {
    log::Warnln("Unable to set cluster ID:", st.error());
  }
}

void RegisterOrClearCluster(ClusterRole role, bool enable_cluster, const cmd::MongoDBConnector& db,
                            std::shared_ptr<api::Client> api) {
  if (!enable_cluster) {
    (void)api->Hosts.SetCluster(dbagent::options.host_id, "");
    return;
  }
  if (role.Known()) updateClusterRegistration(role, db, std::move(api));
}

}  // namespace tq::role
