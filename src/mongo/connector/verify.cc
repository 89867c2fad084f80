/*
 * Reports what the connected user may do, by way of privileges::Log or of a connectionStatus
 * record kept in ConnStatusData, and passes on the outcome of the options reader.
 */
#include "mongo/connector/verify.h"

#include "foundation/log/log.h"
#include "foundation/pretty/pretty.h"

namespace tq::connector {

// Entries decoded before a failure are still moved into `out`, and the status is returned last.
// Users and roles are appended, so `out` should start empty.
kit::Status DecodeBson(const cmd::DocView& reply, ConnStatusData* out) {
  out->Ok = reply.Int64("ok");
  privileges::AuthInfoData info;
  kit::Status st = privileges::DecodeBson(reply.Doc("authInfo"), &info);
  for (auto& u : info.AuthUsers) {
    out->AuthInfo.AuthUsers.push_back(std::make_shared<privileges::AuthUsersData>(std::move(u)));
  }
  for (auto& r : info.AuthUserRoles) {
    out->AuthInfo.AuthUserRoles.push_back(
        std::make_shared<privileges::AuthUserRolesData>(std::move(r)));
  }
  return st;
}

kit::Status VerifyConnection(const cmd::CommandRunner& runner,
                             const std::function<kit::Status()>& read_options) {
  // Gives no status back, so trouble with privileges cannot change the result.
  privileges::Log(runner);
  return read_options();
}

void LogPrivileges(const cmd::CommandRunner& runner) {
  ConnStatusData status;
  kit::Status st = runner.RunCommandDefaultDB(privileges::ConnectionStatusCommand(), &status);
  if (!st.ok()) {
    log::Warnln("connectionStatus failed:", st.error());
    return;
  }
  log::Printf("privileges: {} err: <nil>\n", pretty::PrettyPrint(status, false));
}

}  // namespace tq::connector
