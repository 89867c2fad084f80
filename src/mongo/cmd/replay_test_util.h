// Test helpers: a replay server of a given role on loopback and a driver client connected to it
// the way the agent connects (direct connection, application name, pool of 3).
#ifndef TQ_MONGO_CMD_REPLAY_TEST_UTIL_H_
#define TQ_MONGO_CMD_REPLAY_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "mongo/cmd/client.h"
#include "mongo/cmd/connector.h"
#include "support/mongo/replay_server.h"

namespace tq::cmd::testing {

inline std::string FixturesDir() { return std::string(TQ_SOURCE_DIR) + "/tests/fixtures/mongo"; }

inline std::unique_ptr<mongoreplay::Server> StartReplay(
    mongoreplay::Role role = mongoreplay::Role::kStandalone, std::string version = "4.2.8",
    std::string state = "PRIMARY") {
  mongoreplay::Server::Options o;
  o.role = role;
  o.fixtures_dir = FixturesDir();
  o.server_version = std::move(version);
  o.member_state = std::move(state);
  auto s = std::make_unique<mongoreplay::Server>(o);
  auto st = s->Start();
  EXPECT_TRUE(st.ok()) << st.error().text();
  return s;
}

inline ClientSettings AgentSettings(uint16_t port,
                                    kit::Duration timeout = std::chrono::seconds(2)) {
  ClientSettings s;
  s.hosts = {{"127.0.0.1", port}};
  s.app_name = "JXW";
  s.direct_connection = true;
  s.max_pool_size = 3;
  s.operation_timeout = timeout;
  return s;
}

inline std::shared_ptr<Client> Connect(const ClientSettings& settings) {
  auto c = Client::New(settings);
  EXPECT_TRUE(c.ok()) << c.error().text();
  return c.ok() ? *c : nullptr;
}

inline MongoDBConnector Connector(uint16_t port, std::string db = "admin",
                                  kit::Duration timeout = std::chrono::seconds(2)) {
  auto c = NewMongoDBConnector(Connect(AgentSettings(port, timeout)), std::move(db));
  EXPECT_TRUE(c.has_value());
  return c.value();
}

}  // namespace tq::cmd::testing

#endif  // TQ_MONGO_CMD_REPLAY_TEST_UTIL_H_
