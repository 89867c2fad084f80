// The agent program and its credentials file, against the MongoDB replay server run as the
// mongo_replay tool with users given by --user: passwords that begin or end with blanks, or are
// only blanks, log in as written; a file the agent cannot use is logged with its path and cause
// until it can be used; and without fetch-config such a file ends the agent with status 2 and a
// fatal line naming the cause.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e/agent_process.h"
#include "e2e/standins.h"

namespace tq::e2e::credentials_file {

using namespace std::chrono_literals;

std::string MongoReplay() { return std::string(TQ_BINARY_DIR) + "/tools/mongo_replay"; }

class CredentialsFileTest : public StandinsTest {
 protected:
  void TearDown() override {
    agents_.clear();
    if (mongo_) {
      mongo_->Signal(SIGTERM);
      mongo_->WaitExit(10s);
      mongo_.reset();
    }
    StandinsTest::TearDown();
  }

  // Starts mongo_replay on a free loopback port with `args`, recording the commands it receives
  // into its output; false when it does not listen.
  bool StartMongoReplay(const std::vector<std::string>& args) {
    std::vector<std::string> all{"--port", "0", "--fixtures", Fixtures(), "--record", "-"};
    all.insert(all.end(), args.begin(), args.end());
    mongo_ = std::make_unique<AgentProcess>(MongoReplay(), all, Env(false), dir_ + "/mongo.log");
    if (!mongo_->WaitForLog("\n", 20s)) return false;
    unsigned port = 0;
    if (std::sscanf(mongo_->Log().c_str(), "mongo_replay listening on 127.0.0.1:%u", &port) != 1) {
      return false;
    }
    port_ = std::to_string(port);
    return true;
  }

  // Writes the credentials file `name` (owner-only) with `content`; its path.
  std::string WriteCredentials(const std::string& name, const nlohmann::json& content) {
    return WriteCredentialsFile(name, content.dump());
  }

  // The users that commands of mongo_replay's record came from ("user@db").
  std::vector<std::string> RecordedUsers() const {
    std::vector<std::string> users;
    for (const std::string& line : mongo_->LogLines()) {
      const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("user", "") != "") users.push_back(j.value("user", ""));
    }
    return users;
  }

  // The lines of mongo_replay's record for `command`, parsed.
  std::vector<nlohmann::json> Recorded(const std::string& command) const {
    std::vector<nlohmann::json> out;
    for (const std::string& line : mongo_->LogLines()) {
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("command", "") == command) out.push_back(std::move(j));
    }
    return out;
  }

  // Stops `agent` with SIGTERM; it must end with status 0.
  static void Stop(AgentProcess& agent) {
    agent.Signal(SIGTERM);
    const std::optional<int> rc = agent.WaitExit(15s);
    ASSERT_TRUE(rc.has_value()) << agent.Log();
    EXPECT_EQ(*rc, 0) << agent.Log();
  }

  std::unique_ptr<AgentProcess> mongo_;
  std::string port_;
};

TEST_F(CredentialsFileTest, PasswordsWithBlanksLogInAsWrittenAndAFixedFileIsTakenUp) {
  // The password is everything after the second colon: blanks and colons included.
  ASSERT_TRUE(
      StartMongoReplay({"--user", "admin:monitor: pass: word ", "--user", "admin:blanks:   "}))
      << mongo_->Log();

  // A password with blanks around it, and a colon in it.
  const std::string first = WriteCredentials(
      "first.json",
      {{"host", "127.0.0.1"}, {"port", port_}, {"user", "monitor"}, {"pass", " pass: word "}});
  AgentProcess& with_blanks = Run(ArgsFor(5201, first), Env());

  // No file at first; then one whose password is only blanks and whose port is a JSON number.
  const std::string second = dir_ + "/second.json";
  AgentProcess& fixed = Run(ArgsFor(5202, second), Env());
  ASSERT_TRUE(fixed.WaitForLog("[WARN] pid[" + std::to_string(fixed.pid()) +
                                   "] ConnectToDB: credentials file not used: open " + second +
                                   ": no such file or directory",
                               30s))
      << fixed.Log();
  WriteCredentials(
      "second.json",
      {{"host", "127.0.0.1"}, {"port", std::stoi(port_)}, {"user", "blanks"}, {"pass", "   "}});

  EXPECT_TRUE(with_blanks.WaitForLog(
      "authenticated with creds monitor:****@127.0.0.1:" + port_ + "/admin", 30s))
      << with_blanks.Log();
  EXPECT_TRUE(fixed.WaitForLog("[INFO] pid[" + std::to_string(fixed.pid()) +
                                   "] ConnectToDB: credentials file " + second +
                                   " can be used again",
                               30s))
      << fixed.Log();
  EXPECT_TRUE(
      fixed.WaitForLog("authenticated with creds blanks:****@127.0.0.1:" + port_ + "/admin", 30s))
      << fixed.Log();
  // The server saw both users log in.
  const std::vector<std::string> users = RecordedUsers();
  EXPECT_NE(std::find(users.begin(), users.end(), "monitor@admin"), users.end());
  EXPECT_NE(std::find(users.begin(), users.end(), "blanks@admin"), users.end());

  // The missing file was logged once, at once (the next read found it).
  size_t not_used = 0;
  for (const std::string& line : fixed.LogLines()) {
    not_used += line.find("credentials file not used") != std::string::npos;
  }
  EXPECT_EQ(not_used, 1u) << fixed.Log();

  for (AgentProcess* agent : {&with_blanks, &fixed}) {
    EXPECT_EQ(agent->Log().find("pass: word"), std::string::npos);
    Stop(*agent);
  }
}

// The agent's own monitoring user lives in admin, as every user it is given does, whatever
// database its credentials name.
TEST_F(CredentialsFileTest, TheMonitoringUserInAdminLogsInWhateverDatabaseItsFileNames) {
  ASSERT_TRUE(StartMongoReplay({"--user", "admin:tessaloquin:Secret1"})) << mongo_->Log();
  const std::string file = WriteCredentials("creds.json", {{"host", "127.0.0.1"},
                                                           {"port", port_},
                                                           {"user", "tessaloquin"},
                                                           {"pass", "Secret1"},
                                                           {"db", "app"}});
  AgentProcess& agent = Run(ArgsFor(5221, file), Env());
  EXPECT_TRUE(WaitForPoint("mongo.status.uptime", 30s, 5221)) << agent.Log();
  const std::vector<std::string> users = RecordedUsers();
  EXPECT_NE(std::find(users.begin(), users.end(), "tessaloquin@admin"), users.end());
  Stop(agent);
}

// Administrator credentials that name a database make the monitoring user in admin, with roles
// of admin; the agent then reports as that user.
TEST_F(CredentialsFileTest, AdministratorCredentialsMakeTheMonitoringUserInAdmin) {
  ASSERT_TRUE(StartMongoReplay({"--user", "admin:boss:adm1n"})) << mongo_->Log();
  const std::string file = WriteCredentials("admin.json", {{"host", "127.0.0.1"},
                                                           {"port", port_},
                                                           {"user", "boss"},
                                                           {"pass", "adm1n"},
                                                           {"root", "true"},
                                                           {"db", "app"}});
  AgentProcess& agent = Run(ArgsFor(5222, file), Env());
  ASSERT_TRUE(WaitForPoint("mongo.status.uptime", 30s, 5222)) << agent.Log();

  const std::vector<nlohmann::json> creates = Recorded("createUser");
  ASSERT_EQ(creates.size(), 1u) << mongo_->Log();
  EXPECT_EQ(creates[0]["db"], "admin");
  EXPECT_EQ(creates[0]["user"], "boss@admin");
  EXPECT_EQ(creates[0]["body"]["roles"], nlohmann::json::parse(R"([
      {"role": "clusterMonitor", "db": "admin"}, {"role": "readAnyDatabase", "db": "admin"}])"));
  const std::vector<nlohmann::json> status = Recorded("serverStatus");
  ASSERT_FALSE(status.empty()) << mongo_->Log();
  EXPECT_EQ(status.back()["user"], "tessaloquin@admin");
  Stop(agent);
}

// Without fetch-config, nothing but the file could give credentials: the agent ends with status
// 2, and the fatal line names the file's cause (no password marker: it had no password).
TEST_F(CredentialsFileTest, WithoutFetchConfigNoUsableCredentialsEndTheAgentNamingTheCause) {
  struct Case {
    uint64_t host;
    std::optional<std::string> content;  // none: no file
    std::string cause;                   // "<path>" for the file's path
    bool named = true;                   // false: no credentials file is named at all
  };
  const std::vector<Case> cases = {
      {5211, std::nullopt, "open <path>: no such file or directory"},
      {5212, R"({"host": "127.0.0.1", "port": "27017",)",
       "credentials file <path>: invalid json: parse error at line 1, column 39: syntax error "
       "while parsing object key - unexpected end of input; expected string literal"},
      {5213, R"({"host": "127.0.0.1", "port": true})",
       "credentials file <path>: json: member \"port\" of the file is a boolean, expected a text "
       "or an integer"},
      {5214, std::nullopt,
       "nothing to connect to: neither the credentials nor the binding name a server", false},
  };
  std::vector<AgentProcess*> agents;
  std::vector<std::string> causes;
  for (const Case& c : cases) {
    const std::string name = "creds-" + std::to_string(c.host) + ".json";
    const std::string path = dir_ + "/" + name;
    if (c.content) WriteCredentialsFile(name, *c.content);
    std::string cause = c.cause;
    if (c.named) cause.replace(cause.find("<path>"), 6, path);
    causes.push_back(cause);
    agents.push_back(&Run(ArgsFor(c.host, c.named ? path : "", {"--fetch-config=false"}), Env()));
  }
  for (size_t i = 0; i < agents.size(); ++i) {
    AgentProcess& agent = *agents[i];
    SCOPED_TRACE(causes[i]);
    const std::optional<int> rc = agent.WaitExit(30s);
    ASSERT_TRUE(rc.has_value()) << agent.Log();
    EXPECT_EQ(*rc, 2) << agent.Log();
    const std::string pid = "pid[" + std::to_string(agent.pid()) + "] ";
    // The one fatal line (other tasks may still log a line while the process ends).
    std::vector<std::string> fatal;
    for (const std::string& line : agent.LogLines()) {
      if (line.find("[FATAL]") != std::string::npos) fatal.push_back(line);
    }
    ASSERT_EQ(fatal.size(), 1u) << agent.Log();
    EXPECT_TRUE(
        EndsWith(fatal[0], "[FATAL] " + pid + "cannot connect to db @ {} + {} : " + causes[i]))
        << agent.Log();
    if (!cases[i].named) continue;
    EXPECT_NE(agent.Log().find("[WARN] " + pid +
                               "ConnectToDB: credentials file not used: " + causes[i] + "\n"),
              std::string::npos)
        << agent.Log();
  }
}

}  // namespace tq::e2e::credentials_file
