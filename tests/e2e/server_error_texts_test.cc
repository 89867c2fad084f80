// Error texts of the server that hold a forged log line: the agent reports each command's error,
// and the driver's own messages about them, within one line of its log.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/agent_process.h"
#include "e2e/standins.h"
#include "support/mongo/replay_server.h"

namespace tq::e2e::server_error_texts {
namespace {

using namespace std::chrono_literals;
using mongoreplay::Role;
using mongoreplay::Server;

constexpr int32_t kCode = 8000;

// What each command's error says: its name, then a line that looks like one of the agent's.
std::string ErrorText(const std::string& command) {
  return command + " refused\n2026-01-01 00:00:00 [FATAL] forged\rcr";
}
// The same as the log must show it.
std::string Shown(const std::string& command) {
  return command + R"( refused\n2026-01-01 00:00:00 [FATAL] forged\rcr)";
}

class ServerErrorTextsTest : public StandinsTest {
 protected:
  void TearDown() override {
    agents_.clear();
    servers_.clear();
    StandinsTest::TearDown();
  }

  // A replica-set member that `rules` prepares before it starts.
  Server& StartServer(const std::function<void(Server&)>& rules) {
    Server::Options o;
    o.role = Role::kReplicaSetMember;
    o.fixtures_dir = Fixtures();
    servers_.push_back(std::make_unique<Server>(o));
    rules(*servers_.back());
    EXPECT_TRUE(servers_.back()->Start().ok());
    return *servers_.back();
  }

  // The agent for host `host` against `server`; `login` adds a user and password to its
  // credentials.
  AgentProcess& StartAgent(uint64_t host, const Server& server, bool login) {
    const std::string creds = WriteCredentialsFile(
        "credentials-" + std::to_string(host) + ".json",
        R"({"host": "127.0.0.1", "port": ")" + std::to_string(server.port()) + '"' +
            (login ? R"(, "user": "monitor", "pass": "secret")" : "") + "}\n");
    return Run(ArgsFor(host, creds, {"--update-variables=1"}), Env());
  }

  std::vector<std::unique_ptr<Server>> servers_;
};

// Every line of `agent`'s log is one of its own: it starts with the date and time, and holds no
// carriage return.
void ExpectOnlyTheAgentsLines(const AgentProcess& agent) {
  const RE2 stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");
  for (const std::string& line : agent.LogLines()) {
    EXPECT_TRUE(RE2::FullMatch(line, stamp)) << "a line not the agent's: " << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
}

// One run fails both steps of the login, the next attempt's after the first's; the other gets
// through and then meets an error in every command it sends, each added once the start-up is
// done (or before it, for the one the start-up alone sends), so the agent reaches the next.
TEST_F(ServerErrorTextsTest, NoErrorTextStartsALineOfTheLog) {
  Server& auth_server = StartServer([](Server& s) {
    s.AddUser("monitor", "secret", "admin", {"clusterMonitor"});
    s.InjectError("saslStart", kCode, ErrorText("saslStart"), 1);
    s.InjectError("saslContinue", kCode, ErrorText("saslContinue"));
  });
  Server& server = StartServer([](Server& s) {
    s.InjectError("connectionStatus", kCode, ErrorText("connectionStatus"), 1);
  });
  AgentProcess& login = StartAgent(7001, auth_server, true);
  AgentProcess& agent = StartAgent(7002, server, false);

  ASSERT_TRUE(agent.WaitForLog("Enable Explains", 30s)) << agent.Log();
  // The variables poll (every second) stops at the first failing command of its pass, so each
  // fails once. The status poll asks every second too; the first serverStatus or profile may go
  // to a task that does not quote the answer (the server-information task ends on it).
  for (const char* command :
       {"buildInfo", "getCmdLineOpts", "replSetGetStatus", "replSetGetConfig"}) {
    server.InjectError(command, kCode, ErrorText(command), 1);
  }
  server.InjectError("serverStatus", kCode, ErrorText("serverStatus"), 3);
  server.InjectError("profile", kCode, ErrorText("profile"), 2);

  const std::vector<std::string> commands = {"connectionStatus", "serverStatus", "buildInfo",
                                             "getCmdLineOpts",   "profile",      "replSetGetStatus",
                                             "replSetGetConfig"};
  for (const std::string& command : commands) {
    EXPECT_TRUE(agent.WaitForLog(Shown(command), 30s)) << command << "\n" << agent.Log();
  }
  for (const char* command : {"saslStart", "saslContinue"}) {
    EXPECT_TRUE(login.WaitForLog(Shown(command), 30s)) << command << "\n" << login.Log();
  }
  // The driver's own report of the failed login quotes the server too.
  EXPECT_TRUE(login.WaitForLog("Failed authentication to 127.0.0.1:" +
                                   std::to_string(auth_server.port()) + " (" + Shown("saslStart"),
                               1s))
      << login.Log();

  for (AgentProcess* a : {&login, &agent}) {
    a->Signal(SIGTERM);
    const std::optional<int> rc = a->WaitExit(15s);
    ASSERT_TRUE(rc.has_value()) << a->Log();
    EXPECT_EQ(*rc, 0) << a->Log();
    ExpectOnlyTheAgentsLines(*a);
  }
}

}  // namespace
}  // namespace tq::e2e::server_error_texts
