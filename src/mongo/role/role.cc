/*
 * Works out what kind of MongoDB process answers a runner, and gives each role its texts.
 * GetClusterRole sends isMaster through IsMongoRouter and, unless that shows a mongos,
 * replSetGetStatus through IsMongoConfigServer; the DecodeBson overloads turn the replies into
 * structs. A failed command does not end detection by itself, since the other reply may still
 * settle the role.
 */
#include "mongo/role/role.h"

#include <fmt/format.h>

#include "foundation/log/log.h"
#include "kit/panic.h"

namespace tq::role {
namespace {

// Being noreturn, it can end the String functions below without a return value.
[[noreturn]] void UnknownRole(int value) {
  throw kit::Panic(fmt::format("unknown cluster role: {}", value));
}

}  // namespace

cmd::Document Command(std::string_view name) {
  cmd::Document d;
  d.Append(name, int32_t{1});
  return d;
}

std::string ClusterRole::String() const {
  switch (value_) {
    case 0:
      return "unknown";
    case 1:
      return "mongod";
    case 2:
      return "config-server";
    case 3:
      return "mongos";
  }
  UnknownRole(value_);
}

// Role 0 has no case here, so unlike in String() it ends in the panic.
std::string ClusterRole::NameForHostDescription() const {
  switch (value_) {
    case 1:
      return "MongoDB";
    case 2:
      return "MongoCS";
    case 3:
      return "MongoS";
  }
  UnknownRole(value_);
}

kit::Status DecodeBson(const cmd::DocView& reply, isMasterOutput* out) {
  out->IsMaster = reply.Bool("ismaster");
  out->IsSecondary = reply.Bool("secondary");
  out->ReplicaSetName = reply.String("setName");
  out->Msg = reply.String("msg");
  out->MaxWireVersion = reply.Int64("maxWireVersion");
  out->Ok = reply.Int64("ok");
  return kit::Ok();
}

kit::Status DecodeBson(const cmd::DocView& reply, ReplSetGetStatusResponse* out) {
  out->Ok = reply.Int64("ok");
  out->ConfigSvr = reply.Bool("configsvr");
  return kit::Ok();
}

kit::Result<RouterCheck> IsMongoRouter(const cmd::CommandRunner& db) {
  isMasterOutput reply;
  if (kit::Status st = db.RunCommandDefaultDB(Command("isMaster"), &reply); !st.ok()) {
    return st.error();
  }
  return RouterCheck{reply.Msg == "isdbgrid", reply.MaxWireVersion};
}

kit::Result<bool> IsMongoConfigServer(const cmd::CommandRunner& db) {
  ReplSetGetStatusResponse reply;
  if (kit::Status st = db.RunCommandDefaultDB(Command("replSetGetStatus"), &reply); !st.ok()) {
    return st.error();
  }
  return reply.ConfigSvr;
}

DetectedRole GetClusterRole(const cmd::CommandRunner& db) {
  // This becomes mongod only once isMaster has answered, so a later "not a config server" cannot
  // turn an unreachable server into a mongod.
  ClusterRole candidate = kRoleUndetermined;
  int64_t wire = 0;
  auto router = IsMongoRouter(db);
  if (!router.ok()) {
    log::Warnln("Error determining mongod/s instance type:", router.error());
  } else {
    // Stored before the second command, so the wire version is returned even when that command
    // fails.
    wire = router->max_wire_version;
    if (router->is_mongos) {
      log::Println("Connected to a mongos instance. Max wire version", wire);
      return {kRoleMongos, wire};
    }
    candidate = kRoleMongod;
  }

  auto config = IsMongoConfigServer(db);
  // The refusal about --replSet is an answer, not a failure: it falls through and the candidate
  // stands.
  if (!config.ok() &&
      config.error().text().find("not running with --replSet") == std::string::npos) {
    log::Warnln("Error determining mongod instance type:", config.error());
    return {kRoleUndetermined, wire};
  }
  // A config server is recognised even if isMaster failed; the wire version is then 0.
  if (config.ok() && *config) {
    log::Println("Connected to a mongo config-server instance. Max wire version", wire);
    return {kRoleConfigServer, wire};
  }
  log::Println("Connected to a mongod. Max wire version", wire, " ,role ", candidate.String());
  return {candidate, wire};
}

}  // namespace tq::role
