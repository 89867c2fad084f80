// What the agent's database user may do: the server's connectionStatus (users the connection
// authenticated as and their roles; privileges themselves are not asked for), read once after
// connecting and logged on one line.
//
//   privileges::Log();  // INFO "privileges: AuthInfoData{AuthUsers: ..., AuthUserRoles: ...}"
//
// Thread-safety: the functions may be called from any task; the command connector is
// thread-safe.
#ifndef TQ_MONGO_PRIVILEGES_PRIVILEGES_H_
#define TQ_MONGO_PRIVILEGES_PRIVILEGES_H_

#include <string>
#include <string_view>
#include <vector>

#include "foundation/pretty/pretty.h"
#include "kit/error.h"
#include "mongo/cmd/connector.h"
#include "mongo/cmd/document.h"

namespace tq::privileges {

struct AuthUsersData {
  static constexpr std::string_view kPrettyType = "privileges.AuthUsersData";
  std::string User;  // "user"
  std::string Db;    // "db"
  void PrettyFields(pretty::Fields& f) const { f.Public("User", User).Public("Db", Db); }
  friend bool operator==(const AuthUsersData&, const AuthUsersData&) = default;
};

struct AuthUserRolesData {
  static constexpr std::string_view kPrettyType = "privileges.AuthUserRolesData";
  std::string Role;  // "role"
  std::string Db;    // "db"
  void PrettyFields(pretty::Fields& f) const { f.Public("Role", Role).Public("Db", Db); }
  friend bool operator==(const AuthUserRolesData&, const AuthUserRolesData&) = default;
};

struct AuthInfoData {
  static constexpr std::string_view kPrettyType = "privileges.AuthInfoData";
  std::vector<AuthUsersData> AuthUsers;          // "authenticatedUsers"
  std::vector<AuthUserRolesData> AuthUserRoles;  // "authenticatedUserRoles"
  void PrettyFields(pretty::Fields& f) const {
    f.Public("AuthUsers", AuthUsers).Public("AuthUserRoles", AuthUserRoles);
  }
};

// The decoded connectionStatus reply.
struct ConnStatusData {
  double Ok = 0;          // "ok"
  AuthInfoData AuthInfo;  // "authInfo"
};

// Lenient decoding (see mongo/cmd/document.h); list items that are not documents are skipped.
kit::Status DecodeBson(const cmd::DocView& reply, ConnStatusData* out);
kit::Status DecodeBson(const cmd::DocView& doc, AuthInfoData* out);

// {"connectionStatus": 1, "showPrivileges": 0}, both int32.
cmd::Document ConnectionStatusCommand();

// Runs connectionStatus on the runner's default database: the command's error unchanged, or
// "status not ok" when the reply's ok is not 1, else the authentication record.
kit::Result<AuthInfoData> Get(const cmd::CommandRunner& runner);
// The same through the process-wide command connector (an error when none is published).
kit::Result<AuthInfoData> Get();

// The record on one line, without this package's qualifier and without generic type names.
std::string Render(const AuthInfoData& info);

// Logs INFO "privileges: <Render>", or WARN "connectionStatus failed: <error>".
void Log(const cmd::CommandRunner& runner);
void Log();

}  // namespace tq::privileges

#endif  // TQ_MONGO_PRIVILEGES_PRIVILEGES_H_
