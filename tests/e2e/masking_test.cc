// Passwords with blanks in the options that name an address, end to end: a binding written
// "mon:pa SS7 x@127.0.0.1:<port>" (the password "pa SS7 x"), a proxy and a security gateway whose
// passwords hold a blank. The password shows in no line of the agent's log, of its usage texts,
// and in no request that reaches the API stand-in, whether the agent connects or ends because it
// cannot.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/agent_process.h"
#include "e2e/standins.h"
#include "support/api_standin.h"
#include "support/daemon_peer.h"
#include "support/mongo/replay_server.h"

namespace tq::e2e::masking {
namespace {

using namespace std::chrono_literals;

// The part of every password below that must never show.
constexpr char kSecret[] = "SS7";

std::string Binding(const std::string& port) { return "mon:pa SS7 x@127.0.0.1:" + port; }
std::string MaskedBinding(const std::string& port) { return "mon:****@127.0.0.1:" + port; }

class MaskingTest : public ReplayServerTest {
 protected:
  void SetUp() override {
    ReplayServerTest::SetUp();
    port_ = std::to_string(mongo_->port());
  }

  // No line of the agent's output and no request body the stand-in received holds the secret.
  void ExpectSecretNowhere(const AgentProcess& agent) const {
    for (const std::string& line : agent.LogLines()) {
      EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    }
    for (const support::ApiStandin::Request& r : api_->Requests()) {
      EXPECT_EQ(r.body.find(kSecret), std::string::npos) << r.target << ": " << r.body;
      EXPECT_EQ(r.target.find(kSecret), std::string::npos) << r.target;
    }
  }

  std::string port_;
};

// The binding's pieces become candidate hosts of the connection: the agent that reaches the
// server logs them masked and sends the host's description with the binding masked; the one
// that finds nothing listening (without fetch-config) tries every candidate and ends with status
// 2, its fatal line naming the binding masked.
TEST_F(MaskingTest, APasswordWithBlanksInTheBindingShowsNowhere) {
  const support::RefusingPort refusing;  // a loopback port where nothing listens
  ASSERT_NE(refusing.port(), 0);
  const std::string closed = std::to_string(refusing.port());
  api_->AddHost({{"id", 6301}, {"name", "db1"}, {"description", "Discovered: db1"}});
  const std::string reachable = WriteCredentialsFile(
      "reachable.json", R"({"host": "127.0.0.1", "port": ")" + port_ + "\"}\n");
  // The driver's short timeout: each candidate fails within a second.
  const std::string unreachable =
      WriteCredentialsFile("unreachable.json", R"({"host": "127.0.0.1", "port": ")" + closed +
                                                   R"(", "timeoutFast": "true"})");
  AgentProcess& connected = Run(ArgsFor(6301, reachable, {"--binding=" + Binding(port_)}), Env());
  AgentProcess& refused = Run(
      ArgsFor(6302, unreachable, {"--binding=" + Binding(closed), "--fetch-config=false"}), Env());

  // The host's description comes after the connection, the role and the version.
  const auto described = api_->WaitForRequests("PUT", "/api/v2/hosts/{host}", 1, 30s);
  ASSERT_EQ(described.size(), 1u) << connected.Log();
  const std::string description = described[0].Json().value("Description", "");
  EXPECT_EQ(description.rfind("MongoDB version 4.2.8 on ", 0), 0u) << description;
  EXPECT_TRUE(EndsWith(description, " listening on " + MaskedBinding(port_))) << description;
  EXPECT_TRUE(connected.WaitForLog("authenticated with creds", 10s)) << connected.Log();
  EXPECT_NE(connected.Log().find("starting (binding " + MaskedBinding(port_) + "), sending to"),
            std::string::npos)
      << connected.Log();
  connected.Signal(SIGTERM);
  const std::optional<int> stopped = connected.WaitExit(15s);
  ASSERT_TRUE(stopped.has_value()) << connected.Log();
  EXPECT_EQ(*stopped, 0) << connected.Log();
  const auto reports =
      api_->RequestsTo("PUT", "/api/v2/hosts/{host}/agents/{agent}/config/current");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Json()["Elems"]["binding"]["value"], MaskedBinding(port_));

  const std::optional<int> ended = refused.WaitExit(60s);
  ASSERT_TRUE(ended.has_value()) << refused.Log();
  EXPECT_EQ(*ended, 2) << refused.Log();
  EXPECT_NE(refused.Log().find("} + {" + MaskedBinding(closed) + "} : "), std::string::npos)
      << refused.Log();
  // The binding's host was a candidate, and its failure was logged masked.
  EXPECT_NE(refused.Log().find("@mon:****@127.0.0.1:" + closed), std::string::npos)
      << refused.Log();

  ExpectSecretNowhere(connected);
  ExpectSecretNowhere(refused);
}

// The usage texts show an address option's current value with its password masked: the binding
// given by the environment in --help, the proxy and the gateway in --help-secret.
TEST_F(MaskingTest, UsageTextsMaskPasswordsWithBlanks) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> shown;  // current values, masked
  };
  const Case cases[] = {
      {"--help", {"--help"}, {MaskedBinding(port_)}},
      {"--help-secret",
       {"--help-secret", "--proxy-uri=socks5://pu:PX SS7@127.0.0.1:1080",
        "--security-gateway=https://g:GW SS7 x@127.0.0.1:1/"},
       {MaskedBinding(port_), "socks5://pu:****@127.0.0.1:1080", "https://g:****@127.0.0.1:1/"}},
  };
  std::map<std::string, std::string> env = Env();
  env["TQ_BINDING"] = Binding(port_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentProcess& agent = Run(c.args, env);
    const std::optional<int> rc = agent.WaitExit(30s);
    ASSERT_TRUE(rc.has_value()) << agent.Log();
    EXPECT_EQ(*rc, 0) << agent.Log();
    for (const std::string& value : c.shown) {
      EXPECT_NE(agent.Log().find(" \"" + value + "\"\n"), std::string::npos) << value << "\n"
                                                                             << agent.Log();
    }
    ExpectSecretNowhere(agent);
  }
}

}  // namespace
}  // namespace tq::e2e::masking
