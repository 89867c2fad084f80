// The ways the agent program ends, end to end: the last line of a termination says whether the
// service took the shutdown event, and the MongoDB driver's shared-memory counters file
// (/dev/shm/mongoc-<pid>, made as the driver loads) is gone once the process has ended, whatever
// way it ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_process.h"
#include "e2e/standins.h"
#include "support/api_standin.h"
#include "support/mongo/replay_server.h"

namespace tq::e2e::exits {
namespace {

using namespace std::chrono_literals;
using support::ApiStandin;

constexpr char kFallbackLine[] = "Falling back to malloc for counters";

std::string CountersFile(pid_t pid) { return "/dev/shm/mongoc-" + std::to_string(pid); }

// Waits until process `pid` has ended, without reaping it: until it is reaped no other process
// can take its pid, so the counters file under that pid can only be its own.
bool WaitEndedUnreaped(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

class ExitTest : public ReplayServerTest {
 protected:
  void SetUp() override {
    ReplayServerTest::SetUp();
    credentials_ =
        WriteCredentialsFile("credentials.json", R"({"host": "127.0.0.1", "port": ")" +
                                                     std::to_string(mongo_->port()) + "\"}\n");
  }
  std::vector<std::string> Args(uint64_t host, const std::vector<std::string>& more = {}) const {
    return ArgsFor(host, credentials_, more);
  }
  // The usual environment, with the driver's counters as it makes them anywhere else.
  std::map<std::string, std::string> DriverEnv() const {
    std::map<std::string, std::string> env = Env();
    env.erase("MONGOC_DISABLE_SHM");
    return env;
  }

  std::string credentials_;
};

TEST_F(ExitTest, TheDriversCountersFileGoesWithTheProcessOnEveryWayOut) {
  const std::string config_route = "/api/v2/hosts/{host}/agents/{agent}/config";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string text;  // in the output
    // Run while the agent is up (none: the agent ends by itself).
    std::function<void(AgentProcess&)> stop = nullptr;
    std::function<void()> before = nullptr;
  };
  const Case cases[] = {
      {"--version", {"--version"}, 0, "tq-mongo-metrics version 1.8.438"},
      {"--help", {"--help"}, 0, "-api-uri"},
      {"bad option", Args(6101, {"--no-such-option"}), 1,
       "flag provided but not defined: -no-such-option"},
      {"fatal exit: configuration fetch fails", Args(6102), 7,
       "failed to get config from the API: HTTP Status Code: 500", nullptr,
       [&] { api_->SetReply("GET", config_route, ApiStandin::Reply::Json(500, "{}")); }},
      {"SIGTERM after the start", Args(6103), 0, "exiting on terminated [event:sent] [extra:clean]",
       [&](AgentProcess& agent) {
         ASSERT_TRUE(agent.WaitForLog("Mongo Role mongod", 30s)) << agent.Log();
         // A second instance for the same host ends at once on the lock, with status 5.
         AgentProcess& second = Run(Args(6103), DriverEnv());
         ASSERT_TRUE(WaitEndedUnreaped(second.pid(), 30s)) << second.Log();
         EXPECT_FALSE(std::filesystem::exists(CountersFile(second.pid()))) << "second instance";
         EXPECT_EQ(second.WaitExit(0ms), 5) << second.Log();
         // While the agent runs its counters file is unlinked already; the driver counts on in
         // the segment it mapped (unless a file of a dead process under this pid made it fall
         // back to memory of its own, which it says).
         EXPECT_FALSE(std::filesystem::exists(CountersFile(agent.pid())));
         if (agent.Log().find(kFallbackLine) == std::string::npos) {
           EXPECT_NE(Slurp("/proc/" + std::to_string(agent.pid()) + "/maps")
                         .find(CountersFile(agent.pid()) + " (deleted)"),
                     std::string::npos);
         }
         agent.Signal(SIGTERM);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_->ClearReplies();
    if (c.before) c.before();
    AgentProcess& agent = Run(c.args, DriverEnv());
    ASSERT_GT(agent.pid(), 0);
    if (c.stop) c.stop(agent);
    ASSERT_TRUE(WaitEndedUnreaped(agent.pid(), 30s)) << agent.Log();
    EXPECT_FALSE(std::filesystem::exists(CountersFile(agent.pid()))) << agent.Log();
    EXPECT_EQ(agent.WaitExit(0ms), c.code) << agent.Log();
    EXPECT_NE(agent.Log().find(c.text), std::string::npos) << agent.Log();
  }
}

// A shutdown event the service refuses is reported as failed in the last line, after the line
// that says why.
TEST_F(ExitTest, AShutdownEventTheServiceRefusesIsReportedAsFailed) {
  AgentProcess& agent = Run(Args(6201), Env());
  ASSERT_TRUE(agent.WaitForLog("Mongo Role mongod", 30s)) << agent.Log();
  api_->SetReply("POST", "/api/v2/events", ApiStandin::Reply::Json(503, R"({"error":"down"})"));
  agent.Signal(SIGTERM);
  const std::optional<int> rc = agent.WaitExit(15s);
  ASSERT_TRUE(rc.has_value()) << agent.Log();
  EXPECT_EQ(*rc, 0) << agent.Log();
  EXPECT_NE(agent.Log().find(
                "] could not send shutdown event: HTTP Status Code: 503 Service Unavailable"),
            std::string::npos)
      << agent.Log();
  const std::vector<std::string> lines = agent.LogLines();
  ASSERT_FALSE(lines.empty());
  const std::string last =
      "] tq-mongo-metrics version 1.8.438 exiting on terminated "
      "[event:failed] [extra:clean]";
  ASSERT_GE(lines.back().size(), last.size());
  EXPECT_EQ(lines.back().substr(lines.back().size() - last.size()), last) << agent.Log();
  bool refused = false;
  for (const auto& r : api_->RequestsTo("POST", "/api/v2/events")) {
    refused |= r.Json().value("type", "") == "Agent Shutdown" && r.status == 503;
  }
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace tq::e2e::exits
