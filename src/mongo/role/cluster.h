// Registration of the monitored host's replica set and sharded cluster with the service.
//
// With the role known, the start-up registers the replica set (mongod and config server: the
// serverStatus `repl.setName`, an empty name for a standalone) under the host, then the
// sharded cluster: a shard member under its replica set's id (from shardingState's clusterId),
// a config server under its replica set's id (or the host when it has none) and a mongos under
// the host (both from the clusterId of config.version). Each registration (PUT
// hosts/<parent>/cluster) answers with the service's id, which is kept in the process-wide
// name-to-id cache for the server-variables poller.
//
//   role::DetectedRole r = role::GetClusterRole(*connector);
//   role::updateClusterRegistration(r.role, *connector, api_client);
//
// Options read: host-id (the registrations' host) and dry-run (no service call, nothing
// cached), both of the runtime's database-agent table.
//
// Thread-safety: the cache has its own lock; detection and registration run once, on the
// start-up task.
#ifndef TQ_MONGO_ROLE_CLUSTER_H_
#define TQ_MONGO_ROLE_CLUSTER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "mongo/cmd/connector.h"
#include "mongo/role/role.h"
#include "mongo/status/status_types.h"
#include "transport/api/client.h"

namespace tq::role {

// The reply of {shardingState: 1}; only ClusterId is used.
struct ShardingState {
  bool Enabled = false;                    // enabled
  std::string ConfigServer;                // configServer
  std::string ShardName;                   // shardName
  std::string ShardHost;                   // shardHost
  std::string ClusterId;                   // clusterId (an ObjectId as 24 hexadecimal digits)
  std::map<std::string, int64_t> Version;  // versions (timestamps on shards read as 0)
  int64_t Ok = 0;                          // ok

  // Go's %v form, for the log: {true cfg/h:1 shard0 h:2 5f63... map[db:0] 1}.
  std::string String() const;
};
kit::Status DecodeBson(const cmd::DocView& reply, ShardingState* out);

// The document of config.version.
struct ConfigVersion {
  std::string ClusterId;  // clusterId
  std::string String() const { return "{" + ClusterId + "}"; }
};
kit::Status DecodeBson(const cmd::DocView& doc, ConfigVersion* out);

// Replica-set names and cluster ids with the ids the service gave them.
class ClusterNameIDCache {
 public:
  void SetID(const std::string& name, uint64_t id);
  // The id of `name`, if it was registered.
  std::optional<uint64_t> GetID(const std::string& name) const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, uint64_t> cache_;
};

// The process-wide cache; it only grows.
ClusterNameIDCache& clusterIDCache();

// What the registration needs of the server and the service.
class ClusterInfo {
 public:
  virtual ~ClusterInfo() = default;
  virtual kit::Result<ConfigVersion> GetConfigVersion() = 0;
  virtual kit::Result<status::ServerStatus> GetServerStatus() = 0;
  virtual kit::Result<ShardingState> GetShardingState() = 0;
  // Registers `name` under `parent` and returns the service's id.
  virtual kit::Result<uint64_t> SetAPICluster(uint64_t parent, std::string_view name) = 0;
};

// ClusterInfo over the monitored server and the service's API.
class ClusterIDManager : public ClusterInfo {
 public:
  ClusterIDManager(const cmd::MongoDBConnector& db, std::shared_ptr<api::Client> api,
                   ClusterNameIDCache* cache = &clusterIDCache())
      : db_(db), api_(std::move(api)), nameIDCache_(cache) {}

  // The first document of config.version; finding none is an error.
  kit::Result<ConfigVersion> GetConfigVersion() override;
  kit::Result<status::ServerStatus> GetServerStatus() override;
  kit::Result<ShardingState> GetShardingState() override;
  // With dry-run on: id 0 and nothing else. Otherwise the service's answer, cached on success.
  kit::Result<uint64_t> SetAPICluster(uint64_t parent, std::string_view name) override;

 private:
  const cmd::MongoDBConnector& db_;
  std::shared_ptr<api::Client> api_;
  ClusterNameIDCache* nameIDCache_;
};

// Registers the replica set and the cluster of a server of `role` (see the top of this file);
// stops at the first failure and returns it (what was registered stays registered). Role 0
// registers nothing.
kit::Status setClusterID(ClusterRole role, ClusterInfo& info);

// setClusterID with a ClusterIDManager over the process-wide cache; a failure is logged as
// "Unable to set cluster ID: <error>".
void updateClusterRegistration(ClusterRole role, const cmd::MongoDBConnector& db,
                               std::shared_ptr<api::Client> api);

// The start-up's cluster step. With `enable_cluster` (option enable-cluster of this agent)
// on: updateClusterRegistration for a known role, nothing for role 0. Off: the host's cluster
// is cleared whatever the role, by registering the empty name under the host (the outcome is
// not looked at).
void RegisterOrClearCluster(ClusterRole role, bool enable_cluster, const cmd::MongoDBConnector& db,
                            std::shared_ptr<api::Client> api);

}  // namespace tq::role

#endif  // TQ_MONGO_ROLE_CLUSTER_H_
