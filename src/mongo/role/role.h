// The kind of MongoDB process the agent watches: a mongod (standalone or replica-set member),
// a config server or a mongos router. Detected once, right after connecting, from isMaster and
// replSetGetStatus.
//
// Thread-safety: ClusterRole is a plain value; the detection functions only read their
// runner and may be called from any task.
#ifndef TQ_MONGO_ROLE_ROLE_H_
#define TQ_MONGO_ROLE_ROLE_H_

#include <cstdint>
#include <string>

#include "kit/error.h"
#include "mongo/cmd/connector.h"
#include "mongo/cmd/document.h"

namespace tq::role {

class ClusterRole {
 public:
  constexpr ClusterRole() = default;
  constexpr explicit ClusterRole(int value) : value_(value) {}

  constexpr int value() const { return value_; }
  // True for the mongod, config-server and mongos roles.
  constexpr bool Known() const { return value_ >= 1 && value_ <= 3; }
  // "mongod", "config-server", "mongos"; "unknown" for the undetermined role 0. Any other value
  // is a programming error: kit::Panic "unknown cluster role: <n>".
  std::string String() const;
  // "MongoDB", "MongoCS", "MongoS". REQUIRES: Known(); else kit::Panic
  // "unknown cluster role: <n>".
  std::string NameForHostDescription() const;

  friend constexpr bool operator==(ClusterRole, ClusterRole) = default;

 private:
  int value_ = 0;
};

inline constexpr ClusterRole kRoleUndetermined{0};
inline constexpr ClusterRole kRoleMongod{1};
inline constexpr ClusterRole kRoleConfigServer{2};
inline constexpr ClusterRole kRoleMongos{3};

// The reply of {isMaster: 1}.
struct isMasterOutput {
  bool IsMaster = false;       // ismaster
  bool IsSecondary = false;    // secondary
  std::string ReplicaSetName;  // setName
  std::string Msg;             // msg ("isdbgrid" on a router)
  int64_t MaxWireVersion = 0;  // maxWireVersion
  int64_t Ok = 0;              // ok
};
kit::Status DecodeBson(const cmd::DocView& reply, isMasterOutput* out);

// The reply of {replSetGetStatus: 1}, as far as role detection reads it.
struct ReplSetGetStatusResponse {
  int64_t Ok = 0;          // ok
  bool ConfigSvr = false;  // configsvr
};
kit::Status DecodeBson(const cmd::DocView& reply, ReplSetGetStatusResponse* out);

// The command document {<name>: 1} of the detection and registration commands.
cmd::Document Command(std::string_view name);

// What isMaster says: whether the server is a mongos, and its maximum wire version.
struct RouterCheck {
  bool is_mongos = false;
  int64_t max_wire_version = 0;
};
kit::Result<RouterCheck> IsMongoRouter(const cmd::CommandRunner& db);

// Whether replSetGetStatus says "configsvr".
kit::Result<bool> IsMongoConfigServer(const cmd::CommandRunner& db);

struct DetectedRole {
  ClusterRole role;
  int64_t max_wire_version = 0;  // from isMaster; 0 when it failed
};
// isMaster first (a mongos is known from it alone), then replSetGetStatus, whose refusal
// "not running with --replSet" means a server outside any replica set. Role 0 when isMaster
// failed, or when replSetGetStatus failed otherwise. Logs the outcome at INFO or the failure
// at WARN.
DetectedRole GetClusterRole(const cmd::CommandRunner& db);

}  // namespace tq::role

#endif  // TQ_MONGO_ROLE_ROLE_H_
