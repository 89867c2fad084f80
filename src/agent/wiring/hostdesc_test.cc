// The host description: which descriptions are placeholders, the text that replaces them, and
// the update against the API stand-in and the MongoDB replay server.
#include "agent/wiring/hostdesc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "foundation/log/capture.h"
#include "mongo/cmd/replay_test_util.h"
#include "support/api_standin.h"
#include "support/mongo/replay_server.h"
#include "transport/api/client.h"

namespace tq::wiring {
namespace {

using mongoreplay::Doc;
using ::testing::HasSubstr;

// The rows sit on the edges of the rule: "Discovered:" counts anywhere in the text, while the
// other form must match from the first byte, in this case, with its trailing blank.
TEST(HostDescriptionTest, PlaceholdersAndTheReplacementText) {
  struct Case {
    const char* description;
    bool placeholder;
  } cases[] = {
      {"Discovered: db1", true},
      {"prod primary (Discovered: by hand)", true},
      {"MongoDB on x", true},
      {"MongoDB on ", true},
      {"MongoDB on", false},  // 10 bytes, no trailing blank
      {"mongodb on x", false},
      {"prod primary", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPlaceholderDescription(c.description), c.placeholder) << c.description;
  }
  EXPECT_EQ(HostDescription("MongoCS", "4.2.1", "cfg1:27019", "10.0.0.5:27019"),
            "MongoCS version 4.2.1 on cfg1:27019 listening on 10.0.0.5:27019");
  // A binding the start-up could not read stays as written: a password in it is not sent.
  EXPECT_EQ(HostDescription("MongoD", "6.0.11", "db1:27017", "mon:s3cr3t@db1:27017"),
            "MongoD version 6.0.11 on db1:27017 listening on mon:****@db1:27017");
  // A blank inside the password does not end the mask, and the second host after the comma is
  // kept.
  EXPECT_EQ(HostDescription("MongoD", "6.0.11", "db1:27017", "mon:pa ss@db1:27017,db2:27017"),
            "MongoD version 6.0.11 on db1:27017 listening on mon:****@db1:27017,db2:27017");
}

// Runs the update against two local servers, one for the service's API and one replaying a MongoDB
// config server. A test sets the host record and the serverStatus reply, calls the update with
// Env(), then reads the recorded requests and the log.
class UpdateHostDescriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto standin = support::ApiStandin::Start({});
    // A failed assertion leaves SetUp here, before the result is dereferenced, and the test body
    // does not run.
    ASSERT_TRUE(standin.ok());
    api_ = std::move(*standin);
    api::SetBaseURL(api_->api_uri());
    client_ = api::NewClient("standin-token");
    mongo_ = cmd::testing::StartReplay(mongoreplay::Role::kConfigServer);
    conn_.emplace(cmd::testing::Connector(mongo_->port()));
  }
  // The pointers are borrowed from the fixture, so the result must not outlive the test. The
  // binding is only text for the description; the connection itself uses the replay server's own
  // port.
  HostDescriptionEnv Env() {
    return {.client = client_.get(), .runner = &*conn_, .host_id = 5, .binding = "127.0.0.1:27019"};
  }
  // The descriptions sent so far.
  std::vector<std::string> Sent() const {
    // Each body is dumped as compact JSON, so tests can compare the whole text, and an empty list
    // means that no description was sent.
    std::vector<std::string> out;
    for (const auto& r : api_->RequestsTo("PUT", "/api/v2/hosts/{host}")) {
      out.push_back(r.Json().dump());
    }
    return out;
  }

  std::unique_ptr<support::ApiStandin> api_;
  std::shared_ptr<api::Client> client_;
  std::unique_ptr<mongoreplay::Server> mongo_;
  std::optional<cmd::MongoDBConnector> conn_;
};

TEST_F(UpdateHostDescriptionTest, APlaceholderIsReplacedWithRoleVersionHostAndBinding) {
  api_->AddHost({{"id", 5}, {"name", "db1"}, {"description", "Discovered: db1"}});
  // The reply's host differs from the record's name, db1, so the expected text proves that the
  // server's name wins.
  mongo_->SetReply("serverStatus",
                   Doc::Json(R"({"version": "4.2.1", "host": "cfg1:27019", "ok": 1})"));
  log::ScopedCapture capture;
  updateHostDescription(role::kRoleConfigServer, Env());
  // Asserted rather than expected, because the next line indexes the first request.
  ASSERT_EQ(api_->RequestsTo("GET", "/api/v2/hosts").size(), 1u);
  EXPECT_EQ(api_->RequestsTo("GET", "/api/v2/hosts")[0].params.at("id"), "5");
  EXPECT_THAT(Sent(), ::testing::ElementsAre(
                          R"({"Description":"MongoCS version 4.2.1 on cfg1:27019 listening on )"
                          R"(127.0.0.1:27019"})"));
  EXPECT_EQ(api_->RequestsTo("PUT", "/api/v2/hosts/{host}")[0].path, "/api/v2/hosts/5");
  EXPECT_THAT(capture.Text(),
              HasSubstr("updated host's description with MongoDB version information"));
}

// The reply has no host field, so the text says "on db1", taken from the record. The record also
// uses the "MongoDB on " form of placeholder, which the test above does not.
TEST_F(UpdateHostDescriptionTest, WithoutTheServersHostNameTheRecordsNameIsUsed) {
  api_->AddHost({{"id", 5}, {"name", "db1"}, {"description", "MongoDB on db1"}});
  mongo_->SetReply("serverStatus", Doc::Json(R"({"version": "3.6.20", "ok": 1})"));
  updateHostDescription(role::kRoleMongos, Env());
  EXPECT_THAT(Sent(),
              ::testing::ElementsAre(R"({"Description":"MongoS version 3.6.20 on db1 listening on )"
                                     R"(127.0.0.1:27019"})"));
}

TEST_F(UpdateHostDescriptionTest, NothingIsSentWhenItMustNotOrCannotBe) {
  struct Case {
    const char* name;
    nlohmann::json host;  // null: the service knows no such host
    const char* status_reply;
    bool dry_run;
    // Lookups expected: 0 means the update returned before any request, 1 that it stopped
    // somewhere after asking for the host.
    size_t gets;
  } cases[] = {
      {"unknown host", nullptr, nullptr, false, 1},
      {"a user's description", {{"id", 5}, {"description", "prod primary"}}, nullptr, false, 1},
      {"dry run", {{"id", 5}, {"description", "Discovered: x"}}, nullptr, true, 0},
      {"no version from the server",
       {{"id", 5}, {"description", "Discovered: x"}},
       R"({"host": "h:1", "ok": 1})",
       false,
       1},
  };
  // The unknown host has to be the first row, since the loop adds host records and has no step
  // that takes them out again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the requests of the row before, so that the counts below belong to this row alone.
    api_->ClearRequests();
    if (!c.host.is_null()) api_->AddHost(c.host);
    // Rows without a reply need none: the update returns before it sends serverStatus.
    if (c.status_reply != nullptr) mongo_->SetReply("serverStatus", Doc::Json(c.status_reply));
    HostDescriptionEnv env = Env();
    env.dry_run = c.dry_run;
    updateHostDescription(role::kRoleMongod, env);
    EXPECT_EQ(api_->RequestsTo("GET", "/api/v2/hosts").size(), c.gets);
    EXPECT_TRUE(Sent().empty());
  }
}

// Fails the update at each of its three calls in turn: the lookup, serverStatus, the write. Each
// block first lifts the failure before it, so that the update gets one step further.
TEST_F(UpdateHostDescriptionTest, FailuresEndWithADebugLine) {
  api_->SetReply("GET", "/api/v2/hosts", support::ApiStandin::Reply::Json(500, "{}"));
  log::ScopedCapture capture;
  // Reads the capture anew on every call, so after Clear() it returns only the lines of the latest
  // update.
  const auto text = [&capture] {
    std::string all;
    for (const std::string& line : capture.LinesWithoutPid()) all += line + "\n";
    return all;
  };
  updateHostDescription(role::kRoleMongod, Env());
  EXPECT_THAT(text(), HasSubstr("[DEBUG] can't get host 5 from API: HTTP Status Code: 500"));

  api_->ClearReplies();
  // The lookup now needs a record with a placeholder, or the update would return silently before
  // serverStatus.
  api_->AddHost({{"id", 5}, {"description", "Discovered: x"}});
  mongo_->InjectError("serverStatus", 13, "not authorized on admin");
  capture.Clear();
  updateHostDescription(role::kRoleMongod, Env());
  EXPECT_THAT(text(),
              HasSubstr("[DEBUG] can't get MongoDB version: (Unauthorized) not authorized"));

  // With the injected error gone the version can be read again, and the update reaches the PUT,
  // which is refused with 403.
  mongo_->ClearRules();
  api_->SetReply("PUT", "/api/v2/hosts/{host}", support::ApiStandin::Reply::Json(403, "{}"));
  capture.Clear();
  updateHostDescription(role::kRoleMongod, Env());
  EXPECT_THAT(text(), HasSubstr("[DEBUG] can't update host description: HTTP Status Code: 403"));
  // A refused write must return before the success line is logged.
  EXPECT_THAT(text(), ::testing::Not(HasSubstr("updated host's description")));
}

}  // namespace
}  // namespace tq::wiring
