/*
 * Asks the server through connectionStatus who the connection is authenticated as, and turns the
 * reply into a record and a log line. Control runs from Log through Get, which sends the command
 * and checks its ok value, to Render, which shortens the printed record. The forms without a
 * runner differ only in taking the process-wide connector.
 */
#include "mongo/privileges/privileges.h"

#include "foundation/log/log.h"

namespace tq::privileges {
namespace {

void RemoveAll(std::string& text, std::string_view part) {
  // The search resumes where the cut was made, because the following text has moved there. The
  // part must not be empty: it would match at once without shortening the text, and the loop would
  // not end.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
    text.erase(at, part.size());
  }
}

}  // namespace

kit::Status DecodeBson(const cmd::DocView& doc, AuthInfoData* out) {
  for (const cmd::Value& v : doc.Doc("authenticatedUsers").Elements()) {
    if (!v.IsDocument()) continue;
    cmd::DocView u = v.Doc();
    out->AuthUsers.push_back({u.String("user"), u.String("db")});
  }
  for (const cmd::Value& v : doc.Doc("authenticatedUserRoles").Elements()) {
    if (!v.IsDocument()) continue;
    cmd::DocView r = v.Doc();
    out->AuthUserRoles.push_back({r.String("role"), r.String("db")});
  }
  return kit::Ok();
}

kit::Status DecodeBson(const cmd::DocView& reply, ConnStatusData* out) {
  out->Ok = reply.Double("ok");
  return DecodeBson(reply.Doc("authInfo"), &out->AuthInfo);
}

cmd::Document ConnectionStatusCommand() {
  return cmd::Document().Append("connectionStatus", 1).Append("showPrivileges", 0);
}

kit::Result<AuthInfoData> Get(const cmd::CommandRunner& runner) {
  ConnStatusData status;
  kit::Status st = runner.RunCommandDefaultDB(ConnectionStatusCommand(), &status);
  if (!st.ok()) return st.error();
  if (status.Ok != 1) return kit::Error("status not ok");
  return std::move(status.AuthInfo);
}

kit::Result<AuthInfoData> Get() {
  const cmd::MongoDBConnector* conn = cmd::commandConnector();
  if (conn == nullptr) return kit::Error("no MongoDB command connector yet");
  return Get(*conn);
}

std::string Render(const AuthInfoData& info) {
  std::string text = pretty::PrettyPrint(info, false);
  // Turns "[]privileges.AuthUsersData" into "[]AuthUsersData", for example.
  RemoveAll(text, "privileges.");
  RemoveAll(text, "interface {}");
  RemoveAll(text, "interface{}");
  return text;
}

namespace {

void LogResult(const kit::Result<AuthInfoData>& info) {
  if (!info.ok()) {
    log::Warnln("connectionStatus failed:", info.error());
    return;
  }
  log::Println("privileges:", Render(*info));
}

}  // namespace

void Log(const cmd::CommandRunner& runner) { LogResult(Get(runner)); }

void Log() { LogResult(Get()); }

}  // namespace tq::privileges
