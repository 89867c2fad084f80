// The agent program with a credentials file whose host carries user information, in each form a
// person may write it: the agent refuses that host with an error that names it masked, goes on
// running, and no password reaches a line of its log or anything the service receives.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_process.h"
#include "e2e/standins.h"
#include "support/api_standin.h"
#include "support/mongo/replay_server.h"

namespace tq::e2e::credentials_host {

using namespace std::chrono_literals;

// One agent's credentials host: how the file writes it, the parts of it that must show nowhere,
// and how the agent shows it.
struct HostForm {
  uint64_t host_id;
  std::string host;
  std::vector<std::string> secrets;
  std::string masked;
};

class CredentialsHostTest : public ReplayServerTest {
 protected:
  // Starts an agent for `form.host_id` whose credentials file names the replay server's port,
  // with `form.host` as its host; debug lines included.
  AgentProcess& StartAgent(const HostForm& form) {
    const std::string id = std::to_string(form.host_id);
    const std::string creds = WriteCredentialsFile(
        "credentials-" + id + ".json",
        nlohmann::json{
            {"host", form.host}, {"port", std::to_string(mongo_->port())}, {"user", "monitor"}}
            .dump());
    return Run(ArgsFor(form.host_id, creds, {"--log-level=6"}), Env());
  }

  // The message of the first connection assert of `host_id`, once it arrived within `timeout`.
  std::optional<std::string> ConnectionAssert(uint64_t host_id,
                                              std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      for (const auto& r : api_->RequestsTo("POST", "/api/v2/asserts/asserts")) {
        const nlohmann::json list = r.Json();
        if (!list.is_array()) continue;
        for (const nlohmann::json& a : list) {
          if (a.value("host", uint64_t{0}) == host_id &&
              a.value("condition", "") == "agent.db.connection") {
            return a.value("message", "");
          }
        }
      }
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }
};

TEST_F(CredentialsHostTest, PasswordsInTheHostReachNoLogLineAndNothingTheServiceReceives) {
  const std::vector<HostForm> forms = {
      {5101, "monitor:Pw-Colon-1@127.0.0.1", {"Pw-Colon-1"}, "monitor:****@127.0.0.1"},
      {5102, "//monitor:Pw-Slashes-2@127.0.0.1", {"Pw-Slashes-2"}, "//monitor:****@127.0.0.1"},
      {5103,
       "mongodb://monitor:pw://Scheme-3@127.0.0.1",
       {"pw://Scheme-3", "Scheme-3"},
       "mongodb://monitor:****@127.0.0.1"},
      {5104, "monitor:pw@At-4@127.0.0.1", {"pw@At-4", "At-4"}, "monitor:****@127.0.0.1"},
      // Passwords a URL parser would read as a port and a path, or with an '@' before a '/',
      // '?' or '#'.
      {5105, "mongodb://mon:12/QX9w@127.0.0.1", {"QX9"}, "mongodb://mon:****@127.0.0.1"},
      {5106, "mongodb://mon:p@ss/QX9x@127.0.0.1", {"QX9"}, "mongodb://mon:****@127.0.0.1"},
      {5107, "mongodb://mon:a@b#QX9@127.0.0.1", {"QX9"}, "mongodb://mon:****@127.0.0.1"},
      {5108, "mon:a@b?QX9@127.0.0.1", {"QX9"}, "mon:****@127.0.0.1"},
  };
  std::vector<AgentProcess*> agents;
  for (const HostForm& f : forms) agents.push_back(&StartAgent(f));

  // Each agent refuses its host, says so to the service with the host masked, and runs on.
  for (size_t i = 0; i < forms.size(); ++i) {
    SCOPED_TRACE(forms[i].host);
    const std::optional<std::string> message = ConnectionAssert(forms[i].host_id, 60s);
    ASSERT_TRUE(message.has_value()) << agents[i]->Log();
    EXPECT_EQ(*message,
              "Could not connect to database using provided file credentials: invalid host \"" +
                  forms[i].masked + "\": give the user name and password as \"user\" and \"pass\"");
    EXPECT_TRUE(agents[i]->WaitForLog("invalid host \"" + forms[i].masked + "\"", 10s))
        << agents[i]->Log();
  }
  for (AgentProcess* agent : agents) EXPECT_TRUE(agent->Running()) << agent->Log();
  for (AgentProcess* agent : agents) agent->Signal(SIGTERM);
  for (AgentProcess* agent : agents) {
    const std::optional<int> rc = agent->WaitExit(15s);
    ASSERT_TRUE(rc.has_value()) << agent->Log();
    EXPECT_EQ(*rc, 0) << agent->Log();
  }
  // The host was refused before anything was dialled.
  EXPECT_EQ(mongo_->ConnectionsAccepted(), 0);

  // Nothing shows a password: no log line of any agent, no request of any route (check-ins,
  // asserts, events, reports), in its target, headers or body.
  const std::vector<support::ApiStandin::Request> requests = api_->Requests();
  EXPECT_FALSE(api_->RequestsTo("POST", "/api/v2/events").empty());
  for (const HostForm& f : forms) {
    for (const std::string& secret : f.secrets) {
      SCOPED_TRACE(secret);
      for (AgentProcess* agent : agents) {
        for (const std::string& line : agent->LogLines()) {
          EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
      }
      for (const support::ApiStandin::Request& r : requests) {
        std::string seen = r.target + "\n" + r.body + "\n" + r.raw_body;
        for (const auto& [name, value] : r.headers) seen += "\n" + name + ": " + value;
        EXPECT_EQ(seen.find(secret), std::string::npos) << r.method << " " << r.target;
      }
    }
  }
}

}  // namespace tq::e2e::credentials_host
