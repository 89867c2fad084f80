// connectionStatus through the real driver against the replay server.
#include "mongo/privileges/privileges.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/log/capture.h"
#include "mongo/cmd/client.h"
#include "mongo/cmd/connector.h"
#include "support/mongo/replay_server.h"

namespace tq::privileges {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Owns a replay server and a connector to it. The server is declared first, so it is destroyed
// last and outlives the connector that talks to it.
struct Fixture {
  std::unique_ptr<mongoreplay::Server> server =
      std::make_unique<mongoreplay::Server>(mongoreplay::Server::Options{});
  std::optional<cmd::MongoDBConnector> conn;

  // A connector authenticated as `user` (none when empty) on a server that has that user.
  explicit Fixture(const std::string& user = "", std::string default_db = "app") {
    // The user and both roles live in "admin", which is the db the tests expect in the decoded
    // lists, while commands go to the default database "app".
    if (!user.empty()) server->AddUser(user, "pw", "admin", {"clusterMonitor", "readAnyDatabase"});
    EXPECT_TRUE(server->Start().ok());
    cmd::ClientSettings s;
    // The port is read after Start, once the server is listening.
    s.hosts = {{"127.0.0.1", server->port()}};
    // Talks to this one address without discovering other members of a deployment.
    s.direct_connection = true;
    s.user = user;
    s.password = "pw";
    // Bounds each operation, so that a reply that does not come fails the test instead of hanging
    // it.
    s.operation_timeout = std::chrono::seconds(2);
    auto client = cmd::Client::New(s);
    EXPECT_TRUE(client.ok());
    conn = cmd::NewMongoDBConnector(*client, std::move(default_db));
    EXPECT_TRUE(conn.has_value());
  }
};

TEST(PrivilegesTest, ReadsTheAuthenticatedUserAndRoles) {
  Fixture f("monitor");
  auto info = Get(*f.conn);
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_THAT(info->AuthUsers, ElementsAre(AuthUsersData{"monitor", "admin"}));
  EXPECT_THAT(info->AuthUserRoles, ElementsAre(AuthUserRolesData{"clusterMonitor", "admin"},
                                               AuthUserRolesData{"readAnyDatabase", "admin"}));

  // The command as the server received it: on the default database, both values int32.
  auto sent = f.server->RequestsFor("connectionStatus");
  // Checked before Log below, which sends the command again and would make it two.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].db, "app");
  const cmd::Document body = cmd::Document::CopyOf(sent[0].body.get());
  auto elements = body.view().Elements();
  // At least two, not exactly two: the driver adds elements of its own, such as $db. The order
  // matters as well, since MongoDB takes the first element's key as the command name.
  ASSERT_GE(elements.size(), 2u);
  EXPECT_EQ(elements[0].key(), "connectionStatus");
  EXPECT_EQ(elements[0].type(), BSON_TYPE_INT32);
  EXPECT_EQ(elements[0].Int64(), 1);
  EXPECT_EQ(elements[1].key(), "showPrivileges");
  EXPECT_EQ(elements[1].type(), BSON_TYPE_INT32);
  EXPECT_EQ(elements[1].Int64(), 0);

  log::ScopedCapture capture;
  // Runs the command anew and does not reuse the record above. The expected line has the type
  // names without their "privileges." qualifier.
  Log(*f.conn);
  EXPECT_THAT(capture.LinesWithoutPid(),
              ElementsAre("[INFO] privileges: AuthInfoData{AuthUsers: []AuthUsersData{"
                          "AuthUsersData{User: \"monitor\", Db: \"admin\"}}, AuthUserRoles: "
                          "[]AuthUserRolesData{AuthUserRolesData{Role: \"clusterMonitor\", Db: "
                          "\"admin\"}, AuthUserRolesData{Role: \"readAnyDatabase\", Db: "
                          "\"admin\"}}}"));
}

TEST(PrivilegesTest, FailuresAndOddReplies) {
  Fixture f;
  // Not authenticated: empty lists.
  auto info = Get(*f.conn);
  ASSERT_TRUE(info.ok()) << info.error().text();
  // Without a user the command still succeeds, so empty lists are a valid result and not an error.
  EXPECT_THAT(info->AuthUsers, IsEmpty());
  EXPECT_THAT(info->AuthUserRoles, IsEmpty());

  // A reply whose ok is not 1 (the driver passes it when it carries no error).
  f.server->SetReply("connectionStatus", mongoreplay::Doc::Json(R"({"ok": 0.0})"), 1);
  info = Get(*f.conn);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().text(), "status not ok");

  // Odd shapes are read leniently: items that are not documents are skipped.
  f.server->SetReply("connectionStatus",
                     mongoreplay::Doc::Json(R"({"authInfo": {"authenticatedUsers": [1, {"user":
                         "u", "db": "d"}], "authenticatedUserRoles": "x"}, "ok": 1})"),
                     1);
  info = Get(*f.conn);
  ASSERT_TRUE(info.ok()) << info.error().text();
  // The leading 1 is dropped and the document after it is kept, so one odd item does not end the
  // list.
  EXPECT_THAT(info->AuthUsers, ElementsAre(AuthUsersData{"u", "d"}));
  // The text "x" in place of a list reads as an empty list.
  EXPECT_THAT(info->AuthUserRoles, IsEmpty());

  // A refusal comes back unchanged, and Log says so.
  f.server->InjectError("connectionStatus", 13, "not authorized on admin", 2);
  info = Get(*f.conn);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().text(), "(Unauthorized) not authorized on admin");
  // The server's numeric code survives next to the text, so callers can still tell refusals apart
  // by code.
  EXPECT_EQ(info.error().code(), 13);
  log::ScopedCapture capture;
  // Sends the command a second time and meets the same refusal, now written as a warning.
  Log(*f.conn);
  EXPECT_THAT(
      capture.LinesWithoutPid(),
      ElementsAre("[WARN] connectionStatus failed: (Unauthorized) not authorized on admin"));
}

TEST(PrivilegesTest, WithoutAPublishedConnectorNothingIsSent) {
  // Holds only while nothing in this process has published a connector. The tests above hand
  // theirs to Get and Log directly.
  auto info = Get();
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().text(), "no MongoDB command connector yet");
}

}  // namespace
}  // namespace tq::privileges
