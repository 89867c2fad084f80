// Passwords in the options that name an address, end to end, as people write them: with blanks,
// and with '/', '?', '#', '%' and ',' that a URL parser would take for a port, a path, a query, a
// fragment, an escape or the end of a list item. Each holds the marker "QX9", which shows in no
// line of the agent's output or usage texts and in no request that reaches the API stand-in,
// whether the agent runs, is refused at start or ends because it cannot connect. A URL whose
// password a parser would read as something else is refused at start; a binding's login is left
// out, only its hosts count.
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
#include "support/socks_peer.h"

namespace tq::e2e::masking {
namespace {

using namespace std::chrono_literals;

// The part of every password below that must never show.
constexpr char kSecret[] = "QX9";

// Passwords as people write them, and whether a URL holding one is refused at start (a parser
// would read part of it as a port, a path, a query, a fragment or a bad escape, or cannot read
// it at all).
struct Password {
  std::string text;
  bool refused;
};
const Password kPasswords[] = {
    {"12/QX9w", true},  {"7#QX9w", true},   {"QX9/ab", true}, {"QX9?ab", true},
    {"/QX9x", true},    {"QX9%zz", true},   {"QX9%9Z", true}, {"QX9,rest", false},
    {"p:QX9@b", false}, {"pa QX9 x", true},
};

// The texts that must show nowhere: the marker, and the pieces of a bad escape that a parser's
// error would quote.
const char* const kNowhere[] = {kSecret, "%zz", "%9Z"};

class MaskingTest : public ReplayServerTest {
 protected:
  void SetUp() override {
    ReplayServerTest::SetUp();
    port_ = std::to_string(mongo_->port());
  }

  // No line of the agent's output and no request the stand-in received holds the secret.
  void ExpectSecretNowhere(const AgentProcess& agent) const {
    for (const std::string& line : agent.LogLines()) {
      for (const char* text : kNowhere) EXPECT_EQ(line.find(text), std::string::npos) << line;
    }
    for (const support::ApiStandin::Request& r : api_->Requests()) {
      EXPECT_EQ(r.body.find(kSecret), std::string::npos) << r.target << ": " << r.body;
      EXPECT_EQ(r.target.find(kSecret), std::string::npos) << r.target;
    }
  }

  // Waits for each agent's end; its exit code, or -100 when it still runs after `timeout`.
  static std::vector<int> WaitAll(const std::vector<AgentProcess*>& agents,
                                  std::chrono::milliseconds timeout) {
    std::vector<int> codes;
    for (AgentProcess* agent : agents) codes.push_back(agent->WaitExit(timeout).value_or(-100));
    return codes;
  }

  std::string port_;
};

// A binding with a login connects with the credentials file's login and the hosts after the
// binding's last '@': one WARN line says so, masked, and the host's description names the hosts
// only. With nothing listening (and no fetch-config) the agent ends with status 2, its fatal line
// naming the binding's hosts. Every line at DEBUG level is read.
TEST_F(MaskingTest, ABindingsLoginShowsNowhere) {
  const support::RefusingPort refusing;  // a loopback port where nothing listens
  ASSERT_NE(refusing.port(), 0);
  const std::string closed = std::to_string(refusing.port());
  const std::string reachable = WriteCredentialsFile(
      "reachable.json", R"({"host": "127.0.0.1", "port": ")" + port_ + "\"}\n");
  // The driver's short timeout: each candidate fails within a second.
  const std::string unreachable =
      WriteCredentialsFile("unreachable.json", R"({"host": "127.0.0.1", "port": ")" + closed +
                                                   R"(", "timeoutFast": "true"})");
  const struct {
    std::string binding, masked;
  } bindings[] = {
      {"mongodb://mon:12/QX9w@127.0.0.1:" + port_ + "/",
       "mongodb://mon:****@127.0.0.1:" + port_ + "/"},
      {"mongodb://mon:QX9,rest@127.0.0.1:" + port_ + "/admin?x=1",
       "mongodb://mon:****@127.0.0.1:" + port_ + "/admin?x=1"},
      {"mongodb://mon:7#QX9w@127.0.0.1:" + port_, "mongodb://mon:****@127.0.0.1:" + port_},
      {"mon:pa QX9 x@127.0.0.1:" + port_, "mon:****@127.0.0.1:" + port_},
  };
  std::vector<AgentProcess*> connected;
  uint64_t host = 6301;
  for (const auto& b : bindings) {
    const std::string name = "db" + std::to_string(host);
    api_->AddHost({{"id", host}, {"name", name}, {"description", "Discovered: " + name}});
    connected.push_back(
        &Run(ArgsFor(host++, reachable, {"--binding=" + b.binding, "--log-level=6"}), Env()));
  }
  AgentProcess& refused = Run(ArgsFor(host, unreachable,
                                      {"--binding=mongodb://mon:QX9/ab@127.0.0.1:" + closed + "/",
                                       "--fetch-config=false", "--log-level=6"}),
                              Env());

  // The hosts' descriptions come after the connection, the role and the version.
  const auto described = api_->WaitForRequests("PUT", "/api/v2/hosts/{host}", 4, 45s);
  ASSERT_EQ(described.size(), 4u) << connected[0]->Log();
  for (const auto& d : described) {
    const std::string description = d.Json().value("Description", "");
    EXPECT_TRUE(EndsWith(description, " listening on 127.0.0.1:" + port_)) << description;
  }
  for (size_t i = 0; i < connected.size(); ++i) {
    AgentProcess& agent = *connected[i];
    EXPECT_TRUE(agent.WaitForLog("authenticated with creds", 10s)) << agent.Log();
    EXPECT_NE(agent.Log().find("starting (binding " + bindings[i].masked + "), sending to"),
              std::string::npos)
        << agent.Log();
    EXPECT_NE(agent.Log().find("[WARN] pid[" + std::to_string(agent.pid()) + "] binding \"" +
                               bindings[i].masked +
                               "\" holds a login, which is not used (the login comes from the "
                               "credentials): only its hosts \"127.0.0.1:" +
                               port_ + "\" count\n"),
              std::string::npos)
        << agent.Log();
    agent.Signal(SIGTERM);
  }
  for (int code : WaitAll(connected, 15s)) EXPECT_EQ(code, 0);
  const auto reports =
      api_->RequestsTo("PUT", "/api/v2/hosts/{host}/agents/{agent}/config/current");
  ASSERT_EQ(reports.size(), 4u);
  for (const auto& report : reports) {
    const std::string shown = report.Json()["Elems"]["binding"]["value"];
    EXPECT_NE(shown.find(":****@127.0.0.1:" + port_), std::string::npos) << shown;
  }

  const std::optional<int> ended = refused.WaitExit(60s);
  ASSERT_TRUE(ended.has_value()) << refused.Log();
  EXPECT_EQ(*ended, 2) << refused.Log();
  EXPECT_NE(refused.Log().find("} + {127.0.0.1:" + closed + "} : "), std::string::npos)
      << refused.Log();

  for (const AgentProcess* agent : connected) ExpectSecretNowhere(*agent);
  ExpectSecretNowhere(refused);
}

// The usage texts show every address option's current value with its password masked: the four
// options given by the environment, whatever each password holds.
TEST_F(MaskingTest, UsageTextsShowNoPassword) {
  std::vector<AgentProcess*> agents;
  std::vector<std::vector<std::string>> shown;
  for (size_t i = 0; i < std::size(kPasswords); ++i) {
    const std::string& pw = kPasswords[i].text;
    const std::string proxy = i % 2 == 0 ? "http://pu:" : "socks5://pu:";
    std::map<std::string, std::string> env = Env();
    env["TQ_BINDING"] = "mongodb://mon:" + pw + "@127.0.0.1:" + port_ + "/";
    env["TQ_PROXY_URI"] = proxy + pw + "@127.0.0.1:9";
    env["TQ_SECURITY_GATEWAY"] = "https://g:" + pw + "@127.0.0.1:1/";
    env["TQ_API_URI"] = "https://a:" + pw + "@127.0.0.1:1/api";
    agents.push_back(&Run({i == 0 ? "--help" : "--help-secret"}, env));
    shown.push_back({"mongodb://mon:****@127.0.0.1:" + port_ + "/"});
    if (i > 0) {
      shown.back().insert(shown.back().end(),
                          {proxy + "****@127.0.0.1:9", "https://g:****@127.0.0.1:1/",
                           "https://a:****@127.0.0.1:1/api"});
    }
  }
  const std::vector<int> codes = WaitAll(agents, 30s);
  for (size_t i = 0; i < agents.size(); ++i) {
    SCOPED_TRACE(kPasswords[i].text);
    EXPECT_EQ(codes[i], 0) << agents[i]->Log();
    for (const std::string& value : shown[i]) {
      EXPECT_NE(agents[i]->Log().find(" \"" + value + "\"\n"), std::string::npos)
          << value << "\n"
          << agents[i]->Log();
    }
    ExpectSecretNowhere(*agents[i]);
  }
}

// A proxy with each password: refused at start with one masked line (status 4) when a parser
// would read it otherwise, else tried and failed through (the configuration fetch: status 7); no
// request reaches the service. A SOCKS5 password over 255 bytes is refused at start, before the
// proxy, which listens, gets a connection.
TEST_F(MaskingTest, ProxyPasswordsShowNowhere) {
  const support::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  const std::string proxy_at = "@127.0.0.1:" + std::to_string(refusing.port());
  std::vector<AgentProcess*> agents;
  std::vector<std::string> masked;
  std::vector<bool> refused;
  for (const Password& pw : kPasswords) {
    for (const std::string scheme : {"http://", "socks5://"}) {
      agents.push_back(&Run(ArgsFor(6401 + agents.size(), dir_ + "/none.json",
                                    {"--proxy-uri=" + scheme + "pu:" + pw.text + proxy_at}),
                            Env()));
      masked.push_back(scheme + "pu:****" + proxy_at);
      refused.push_back(pw.refused);
    }
  }
  auto socks = support::EchoServer::Start();
  ASSERT_TRUE(socks.ok()) << socks.error().text();
  std::string long_password;
  while (long_password.size() < 300) long_password += kSecret;
  AgentProcess& too_long =
      Run(ArgsFor(6499, dir_ + "/none.json",
                  {"--proxy-uri=socks5://pu:" + long_password + "@" + (*socks)->addr()}),
          Env());

  const std::vector<int> codes = WaitAll(agents, 60s);
  for (size_t i = 0; i < agents.size(); ++i) {
    SCOPED_TRACE(masked[i] + " with " + kPasswords[i / 2].text);
    if (refused[i]) {
      EXPECT_EQ(codes[i], 4);
      EXPECT_NE(agents[i]->Log().find("] bad proxy: proxy-uri \"" + masked[i] +
                                      "\": the text before its last '@' does not read as a "
                                      "URL's user information: write a password's '/', '?', "
                                      "'#', '@', '%' and blanks, and an '@' in a path or query, "
                                      "percent-encoded"),
                std::string::npos)
          << agents[i]->Log();
    } else {
      EXPECT_TRUE(codes[i] == 4 || codes[i] == 7) << codes[i] << "\n" << agents[i]->Log();
    }
    ExpectSecretNowhere(*agents[i]);
  }
  const std::optional<int> code = too_long.WaitExit(30s);
  ASSERT_TRUE(code.has_value()) << too_long.Log();
  EXPECT_EQ(*code, 4) << too_long.Log();
  EXPECT_NE(too_long.Log().find("] bad proxy: proxy: a SOCKS5 user name or password holds more "
                                "than 255 bytes, the most the protocol can carry\n"),
            std::string::npos)
      << too_long.Log();
  EXPECT_EQ((*socks)->accepted(), 0);
  ExpectSecretNowhere(too_long);
  EXPECT_TRUE(api_->Requests().empty());
}

// A security gateway with each password while slow-log samples are taken: refused at start with
// one masked line (status 1) when a parser would read it otherwise; else every failed batch to the
// gateway, which does not listen, is logged with the address masked.
TEST_F(MaskingTest, GatewayPasswordsShowNowhere) {
  mongoreplay::Server::Options o;
  o.fixtures_dir = Fixtures();
  o.server_log = Fixtures() + "/logs/json/hatchet/sample-mongod_6.0.11.log.gz";
  o.server_log_rate = 400;
  mongoreplay::Server loaded(o);
  ASSERT_TRUE(loaded.Start().ok());
  const std::string credentials =
      WriteCredentialsFile("loaded.json", R"({"host": "127.0.0.1", "port": ")" +
                                              std::to_string(loaded.port()) + "\"}\n");
  std::vector<AgentProcess*> agents;
  std::vector<std::string> masked;
  for (const Password& pw : kPasswords) {
    agents.push_back(&Run(ArgsFor(6501 + agents.size(), credentials,
                                  {"--security-gateway=https://g:" + pw.text + "@127.0.0.1:1/",
                                   "--enable-offhost=slow-log", "--log-level=6"}),
                          Env()));
    masked.push_back("https://g:****@127.0.0.1:1/");
  }
  for (size_t i = 0; i < agents.size(); ++i) {
    SCOPED_TRACE(kPasswords[i].text);
    AgentProcess& agent = *agents[i];
    if (kPasswords[i].refused) {
      const std::optional<int> code = agent.WaitExit(30s);
      ASSERT_TRUE(code.has_value()) << agent.Log();
      EXPECT_EQ(*code, 1) << agent.Log();
      EXPECT_NE(agent.Log().find("] security-gateway \"" + masked[i] +
                                 "\": the text before its last '@' does not read as a URL's"),
                std::string::npos)
          << agent.Log();
    } else {
      EXPECT_TRUE(agent.WaitForLog("] SG SaveSamples failed [", 60s)) << agent.Log();
      EXPECT_NE(agent.Log().find("Sample text will be sent to Security Gateway at " + masked[i]),
                std::string::npos)
          << agent.Log();
      agent.Signal(SIGTERM);
    }
  }
  for (size_t i = 0; i < agents.size(); ++i) {
    if (!kPasswords[i].refused) {
      EXPECT_EQ(agents[i]->WaitExit(15s), 0) << agents[i]->Log();
    }
    ExpectSecretNowhere(*agents[i]);
  }
  agents_.clear();  // before the server they read from
  loaded.Stop();
}

// Under proxy-uri=auto, an HTTP proxy of the environment whose password a URL parser would read
// as a port and a path (its user name as the host) is refused at start: status 4 and one masked
// line naming the variable. The address read out of the password, where something listens, gets
// no connection, so neither the request nor the API token goes there.
TEST_F(MaskingTest, AnEnvironmentProxyReadOtherwiseIsRefused) {
  auto listener = support::EchoServer::Start();
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  std::map<std::string, std::string> env = Env();
  env["HTTP_PROXY"] =
      "http://localhost:" + std::to_string((*listener)->port()) + "/QX9w@127.0.0.1:9";
  // An API off this machine, so that the proxy would be taken (loopback addresses never are).
  AgentProcess& agent =
      Run(ArgsFor(6601, dir_ + "/none.json",
                  {"--proxy-uri=auto", "--api-uri=http://api.example.invalid/api"}),
          env);
  const std::optional<int> code = agent.WaitExit(30s);
  ASSERT_TRUE(code.has_value()) << agent.Log();
  EXPECT_EQ(*code, 4) << agent.Log();
  EXPECT_NE(agent.Log().find("] bad proxy: HTTP_PROXY \"http://localhost:****@127.0.0.1:9\": the "
                             "text before its last '@' does not read as a URL's user information"),
            std::string::npos)
      << agent.Log();
  EXPECT_EQ((*listener)->accepted(), 0);
  ExpectSecretNowhere(agent);
}

}  // namespace
}  // namespace tq::e2e::masking
