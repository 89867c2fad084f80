// Options kept in the AWS parameter store, end to end: the agent, given only a prefix and the AWS
// settings of its environment, reads its host id, its API token (a SecureString) and its other
// options from the store, over as many pages as the store answers, below the command line; it
// reports them to the service with source "awsps", never shows the token, and a store it cannot
// reach ends the start before any request to the service. Against the project's stand-in of the
// store, which checks every request's signature, and against moto_server where it is installed.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "e2e/agent_process.h"
#include "e2e/standins.h"
#include "support/api_standin.h"
#include "support/daemon_peer.h"
#include "support/ssm_standin.h"
#include "transport/awsps/awsps_test_util.h"

namespace tq::e2e::parameterstore {
namespace {

using namespace std::chrono_literals;

constexpr char kRegion[] = "eu-west-3";
constexpr char kKeyId[] = "AKIDE2ESTORE";
constexpr char kAwsSecret[] = "e2e-store-secret-key";
// The API token, only in the store.
constexpr char kStoreToken[] = "store-token-5c1e";
constexpr uint64_t kHost = 6701;
constexpr char kPrefixes[] = "/tq/agent,/tq/fleet/";

// What the store holds: under the first prefix, ten names that are no option (a whole page of
// the stand-in) before the options, so that those come on the second page.
std::vector<std::pair<std::string, std::string>> Parameters() {
  std::vector<std::pair<std::string, std::string>> p;
  for (int i = 0; i < 10; ++i) p.emplace_back("/tq/agent/a-note-" + std::to_string(i), "x");
  p.emplace_back("/tq/agent/host-id", std::to_string(kHost));
  p.emplace_back("/tq/agent/log-level", "6");
  p.emplace_back("/tq/agent/log-type", "file");          // the command line says stderr
  p.emplace_back("/tq/fleet/host-id", "1");              // the first prefix wins
  p.emplace_back("/tq/fleet/sub/send-faults", "false");  // below a prefix: not read
  return p;
}

class ParameterStoreTest : public StandinsTest {
 protected:
  void SetUp() override {
    StandinsTest::SetUp();
    support::ApiStandin::Options o;
    o.api_token = kStoreToken;
    auto api = support::ApiStandin::Start(o);
    ASSERT_TRUE(api.ok()) << api.error().text();
    api_ = std::move(*api);
  }

  // The usual command line without host id, and the environment without API token, with the
  // store at `endpoint`.
  std::vector<std::string> Args() const {
    return {"--parameter-store-prefix=" + std::string(kPrefixes),
            "--api-uri=" + api_->api_uri(),
            "--aggr-uri=" + aggr_->addr(),
            "--credentials-file=" + dir_ + "/none.json",
            "--config-file=",
            "--run-dir=" + dir_ + "/run",
            "--lock-dir=" + dir_ + "/lock",
            "--log-dir=" + dir_ + "/log",
            "--log-type=stderr"};
  }
  std::map<std::string, std::string> StoreEnv(const std::string& endpoint) const {
    std::map<std::string, std::string> env = Env(/*token=*/false);
    env["AWS_REGION"] = kRegion;
    env["AWS_ENDPOINT_URL"] = endpoint;
    env["AWS_ACCESS_KEY_ID"] = kKeyId;
    env["AWS_SECRET_ACCESS_KEY"] = kAwsSecret;
    env["AWS_EC2_METADATA_DISABLED"] = "true";
    return env;
  }

  // The agent starts from the store: every request to the service carries the store's token and
  // host id, the reported configuration names the store as the source of what it set, and no
  // line shows the token or the AWS secret.
  void ExpectStartsFromTheStore(const std::string& endpoint) {
    AgentProcess& agent = Run(Args(), StoreEnv(endpoint));
    const auto reports =
        api_->WaitForRequests("PUT", "/api/v2/hosts/{host}/agents/{agent}/config/current", 1, 60s);
    ASSERT_EQ(reports.size(), 1u) << agent.Log();
    const nlohmann::json elems = reports[0].Json()["Elems"];
    for (const auto& [name, source, value] :
         {std::tuple{"host-id", "awsps", std::to_string(kHost)},
          std::tuple{"log-level", "awsps", std::string("6")},
          std::tuple{"api-token", "awsps", std::string("<sensitive>")},
          std::tuple{"log-type", "cmdline", std::string("stderr")},
          std::tuple{"send-faults", "", std::string("true")}}) {
      EXPECT_EQ(elems[name].value("source", ""), source) << name << ": " << elems[name];
      EXPECT_EQ(elems[name].value("value", ""), value) << name << ": " << elems[name];
    }
    ASSERT_TRUE(agent.WaitForLog("[DEBUG]", 10s)) << agent.Log();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.WaitExit(15s), 0) << agent.Log();

    const std::vector<support::ApiStandin::Request> requests = api_->Requests();
    for (const support::ApiStandin::Request& r : requests) {
      EXPECT_NE(r.status, 401) << r.method << " " << r.target;
      if (r.path.rfind("/api/v2/hosts/", 0) == 0) {
        EXPECT_EQ(r.path.rfind("/api/v2/hosts/" + std::to_string(kHost) + "/", 0), 0) << r.path;
      }
    }
    EXPECT_EQ(api_->RequestsTo("PUT", "/api/v2/hosts/{host}/agents/{agent}/config/current")
                  .at(0)
                  .vars.at("host"),
              std::to_string(kHost));
    for (const std::string& line : agent.LogLines()) {
      EXPECT_EQ(line.find(kStoreToken), std::string::npos) << line;
      EXPECT_EQ(line.find(kAwsSecret), std::string::npos) << line;
    }
  }
};

TEST_F(ParameterStoreTest, TheAgentStartsFromTheStore) {
  auto ssm = support::SsmStandin::Start({.region = kRegion});
  ASSERT_TRUE(ssm.ok()) << ssm.error().text();
  (*ssm)->AddCredentials(kKeyId, kAwsSecret);
  for (const auto& [name, value] : Parameters()) (*ssm)->Put(name, value);
  (*ssm)->Put("/tq/agent/api-token", kStoreToken, /*secure=*/true);

  ExpectStartsFromTheStore((*ssm)->endpoint());

  // Every request signed, decrypting, not recursive; the first prefix read over two pages.
  std::vector<std::string> paths;
  for (const support::SsmStandin::Call& call : (*ssm)->calls()) {
    EXPECT_TRUE(call.signature_ok);
    EXPECT_EQ(call.input.value("WithDecryption", false), true);
    EXPECT_EQ(call.input.value("Recursive", true), false);
    paths.push_back(call.input.value("Path", "") + (call.input.contains("NextToken") ? "+" : ""));
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/tq/agent/", "/tq/agent/+", "/tq/fleet/"}));
}

TEST_F(ParameterStoreTest, TheAgentStartsFromMoto) {
  if (support::MotoServer::Find().empty()) GTEST_SKIP() << "moto_server is not installed";
  auto moto = support::MotoServer::Start();
  ASSERT_TRUE(moto.ok()) << moto.error().text();
  auto put = [&](const std::string& name, const std::string& value, bool secure = false) {
    const kit::Status stored = awsps::testing::PutParameter((*moto)->endpoint(), kRegion, kKeyId,
                                                            kAwsSecret, name, value, secure);
    ASSERT_TRUE(stored.ok()) << stored.error().text();
  };
  for (const auto& [name, value] : Parameters()) put(name, value);
  put("/tq/agent/api-token", kStoreToken, /*secure=*/true);

  ExpectStartsFromTheStore((*moto)->endpoint());
}

// A store that cannot be reached ends the start with the request's error, after its retries,
// and nothing is asked of the service.
TEST_F(ParameterStoreTest, AStoreThatCannotBeReachedEndsTheStart) {
  const support::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  AgentProcess& agent =
      Run(Args(), StoreEnv("http://127.0.0.1:" + std::to_string(refusing.port())));
  const std::optional<int> code = agent.WaitExit(60s);
  ASSERT_TRUE(code.has_value()) << agent.Log();
  EXPECT_EQ(*code, 1) << agent.Log();
  EXPECT_NE(agent.Log().find("[FATAL] pid[" + std::to_string(agent.pid()) +
                             "] ssm GetParametersByPath \"/tq/agent/\": "),
            std::string::npos)
      << agent.Log();
  EXPECT_NE(agent.Log().find("connection refused"), std::string::npos) << agent.Log();
  EXPECT_EQ(agent.Log().find(kAwsSecret), std::string::npos) << agent.Log();
  EXPECT_TRUE(api_->Requests().empty());
}

}  // namespace
}  // namespace tq::e2e::parameterstore
