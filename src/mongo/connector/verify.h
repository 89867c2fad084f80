// Checks run by the start-up once the connection loop has connected: what the agent's user may
// do (logged), and whether the server's command-line options can be read.
//
//   kit::Status st = connector::VerifyConnection(*cmd::commandConnector(), read_options);
//   if (!st.ok()) ...;                  // the start-up stops its work here
//   connector::LogPrivileges(*cmd::commandConnector());
//
// Thread-safety: as the command connector; the functions keep no state.
#ifndef TQ_MONGO_CONNECTOR_VERIFY_H_
#define TQ_MONGO_CONNECTOR_VERIFY_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "mongo/cmd/connector.h"
#include "mongo/privileges/privileges.h"

namespace tq::connector {

// The connectionStatus reply as LogPrivileges reads it: "ok" as an integer, the users and roles
// held by reference.
struct AuthInfoRefs {
  static constexpr std::string_view kPrettyType = "AuthInfoData";
  std::vector<std::shared_ptr<privileges::AuthUsersData>> AuthUsers;
  std::vector<std::shared_ptr<privileges::AuthUserRolesData>> AuthUserRoles;
  void PrettyFields(pretty::Fields& f) const {
    f.Public("AuthUsers", AuthUsers).Public("AuthUserRoles", AuthUserRoles);
  }
};
struct ConnStatusData {
  static constexpr std::string_view kPrettyType = "ConnStatusData";
  int64_t Ok = 0;
  AuthInfoRefs AuthInfo;
  void PrettyFields(pretty::Fields& f) const { f.Public("Ok", Ok).Public("AuthInfo", AuthInfo); }
};
kit::Status DecodeBson(const cmd::DocView& reply, ConnStatusData* out);

// Logs the privileges (privileges::Log), then runs `read_options` (the reader of the server's
// command-line options) and returns its outcome.
kit::Status VerifyConnection(const cmd::CommandRunner& runner,
                             const std::function<kit::Status()>& read_options);

// Runs connectionStatus and logs INFO "privileges: <record> err: <nil>" (whatever "ok" says),
// or WARN "connectionStatus failed: <error>".
void LogPrivileges(const cmd::CommandRunner& runner);

}  // namespace tq::connector

#endif  // TQ_MONGO_CONNECTOR_VERIFY_H_
