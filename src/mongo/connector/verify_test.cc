// The checks after connecting, through the real driver against the replay server.
#include "mongo/connector/verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/log/capture.h"
#include "mongo/cmd/client.h"
#include "support/mongo/replay_server.h"

namespace tq::connector {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// A running replay server and a connector to it. `conn` is declared after `server` and is
// therefore destroyed first, while the server still exists.
struct Connected {
  std::unique_ptr<mongoreplay::Server> server =
      std::make_unique<mongoreplay::Server>(mongoreplay::Server::Options{});
  std::optional<cmd::MongoDBConnector> conn;

  Connected() {
    EXPECT_TRUE(server->Start().ok());
    cmd::ClientSettings s;
    // The port is read after Start(), once the server is running.
    s.hosts = {{"127.0.0.1", server->port()}};
    s.direct_connection = true;
    s.operation_timeout = std::chrono::seconds(2);
    conn = cmd::NewMongoDBConnector(cmd::Client::New(s).value(), "admin");
    EXPECT_TRUE(conn.has_value());
  }
};

// The callback notes how many lines were logged by the time it runs, which proves the order: one
// line means that the privileges were written before the options were read. Its error must come
// back unchanged.
TEST(VerifyConnectionTest, LogsPrivilegesThenReadsTheOptions) {
  Connected c;
  c.server->SetReply("connectionStatus",
                     mongoreplay::Doc::Json(R"({"authInfo": {"authenticatedUsers": [{"user": "m",
                         "db": "admin"}], "authenticatedUserRoles": []}, "ok": 1})"));
  std::vector<std::string> order;
  log::ScopedCapture capture;
  kit::Status st = VerifyConnection(*c.conn, [&] {
    order.push_back(std::to_string(capture.Lines().size()) + " lines logged");
    return kit::Status(kit::Error("getCmdLineOpts failed"));
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "getCmdLineOpts failed");
  EXPECT_THAT(order, ElementsAre("1 lines logged"));
  EXPECT_THAT(capture.LinesWithoutPid(),
              ElementsAre("[INFO] privileges: AuthInfoData{AuthUsers: []AuthUsersData{"
                          "AuthUsersData{User: \"m\", Db: \"admin\"}}, AuthUserRoles: "
                          "[]AuthUserRolesData{}}"));

  // A failed connectionStatus is only logged; the options are still read.
  c.server->InjectError("connectionStatus", 13, "not authorized", 1);
  // Removes the line of the first call, so the list below holds only the warning.
  capture.Clear();
  st = VerifyConnection(*c.conn, [] { return kit::Ok(); });
  EXPECT_TRUE(st.ok());
  EXPECT_THAT(capture.LinesWithoutPid(),
              ElementsAre("[WARN] connectionStatus failed: (Unauthorized) not authorized"));
}

// Three calls cover a full reply, a reply with "ok" 0 and no "authInfo", and a failed command. The
// second is still logged at INFO with empty lists, because only an error from the command leads to
// the warning.
TEST(LogPrivilegesTest, LogsTheRecordWhateverItsOk) {
  Connected c;
  // One reply for each of the first two calls. The first sends "ok" as the double 1.0, which must
  // be read as the integer 1.
  c.server->SetSequence(
      "connectionStatus",
      {mongoreplay::Doc::Json(R"({"authInfo": {"authenticatedUsers": [{"user": "m", "db": "a"}],
           "authenticatedUserRoles": [{"role": "r", "db": "a"}]}, "ok": 1.0})"),
       mongoreplay::Doc::Json(R"({"ok": 0})")});
  log::ScopedCapture capture;
  LogPrivileges(*c.conn);
  LogPrivileges(*c.conn);
  c.server->InjectError("connectionStatus", 8000, "boom");
  LogPrivileges(*c.conn);
  // Because ConnStatusData holds its entries through shared pointers, they print as
  // "&privileges..." inside "[]interface{}", unlike the plain values that privileges::Log prints.
  EXPECT_THAT(
      capture.LinesWithoutPid(),
      ElementsAre("[INFO] privileges: ConnStatusData{Ok: 1, AuthInfo: AuthInfoData{AuthUsers: "
                  "[]interface{}{&privileges.AuthUsersData{User: \"m\", Db: \"a\"}}, "
                  "AuthUserRoles: []interface{}{&privileges.AuthUserRolesData{Role: \"r\", Db: "
                  "\"a\"}}}} err: <nil>",
                  "[INFO] privileges: ConnStatusData{Ok: 0, AuthInfo: AuthInfoData{AuthUsers: "
                  "[]interface{}{}, AuthUserRoles: []interface{}{}}} err: <nil>",
                  StartsWith("[WARN] connectionStatus failed: (Location8000) boom")));
}

}  // namespace
}  // namespace tq::connector
