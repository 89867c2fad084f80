// What every end-to-end test starts from: a temporary folder with the agent's run, lock and log
// folders, the API stand-in and an aggregator listener on loopback, and the agent's usual
// command line and environment against them. A test adds the MongoDB replay servers it needs
// (ReplayServerTest: one of the fixtures).
#ifndef TQ_TESTS_E2E_STANDINS_H_
#define TQ_TESTS_E2E_STANDINS_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/agent_process.h"
#include "support/aggregator_listener.h"
#include "support/api_standin.h"
#include "support/mongo/replay_server.h"

namespace tq::e2e {

inline constexpr char kToken[] = "standin-token";

inline std::string Agent() { return std::string(TQ_BINARY_DIR) + "/tq-mongo-metrics"; }
inline std::string Fixtures() { return std::string(TQ_SOURCE_DIR) + "/tests/fixtures/mongo"; }

// The whole content of a file; empty when it cannot be read.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class StandinsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tq-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* d : {"run", "lock", "log"}) std::filesystem::create_directory(dir_ + "/" + d);
    auto api = support::ApiStandin::Start({});
    ASSERT_TRUE(api.ok()) << api.error().text();
    api_ = std::move(*api);
    auto aggr = support::AggregatorListener::Start();
    ASSERT_TRUE(aggr.ok()) << aggr.error().text();
    aggr_ = std::move(*aggr);
  }
  // A test with servers of its own stops its agents before them, then calls this.
  void TearDown() override {
    agents_.clear();
    std::filesystem::remove_all(dir_);
  }

  // The usual command line for host `host` (so its own instance lock and run folder) with the
  // credentials file `credentials`, logging to standard error.
  std::vector<std::string> ArgsFor(uint64_t host, const std::string& credentials,
                                   const std::vector<std::string>& more = {}) const {
    std::vector<std::string> a{"--host-id=" + std::to_string(host),
                               "--api-uri=" + api_->api_uri(),
                               "--aggr-uri=" + aggr_->addr(),
                               "--credentials-file=" + credentials,
                               "--config-file=",
                               "--run-dir=" + dir_ + "/run",
                               "--lock-dir=" + dir_ + "/lock",
                               "--log-dir=" + dir_ + "/log",
                               "--log-type=stderr"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // Writes the credentials file `name` in the test's folder, readable by its owner only, as the
  // agent wants it; its path.
  std::string WriteCredentialsFile(const std::string& name, std::string_view content) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return path;
  }
  std::map<std::string, std::string> Env(bool token = true) const {
    // The driver's shared-memory counters off: it makes them as the program loads, and warns on
    // standard error, before any line of the agent, when a segment another process left under
    // the same pid is in the way, which the thousands of test processes make likely.
    std::map<std::string, std::string> env{
        {"PATH", "/usr/bin:/bin"}, {"HOME", dir_}, {"MONGOC_DISABLE_SHM", "1"}};
    if (token) env["TQ_API_TOKEN"] = kToken;
    // A sanitizer build's settings reach the agent as they reach the test.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env[name] = value;
    }
    return env;
  }

  // Whether a point named `name` (of host `host`; 0: of any host) arrives within `timeout`.
  bool WaitForPoint(const std::string& name, std::chrono::milliseconds timeout,
                    uint64_t host = 0) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      for (const support::AggregatorPoint& p : aggr_->Points()) {
        if (p.name == name && (host == 0 || p.host == host)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  // Starts the agent; its standard output and error go to agent<N>.log in the test's folder (N
  // counts the agents started), or to a pipe with `output_pipe`.
  AgentProcess& Run(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                    bool output_pipe = false) {
    const std::string log = dir_ + "/agent" + std::to_string(agents_.size()) + ".log";
    agents_.push_back(std::make_unique<AgentProcess>(Agent(), args, env, log, output_pipe));
    EXPECT_GT(agents_.back()->pid(), 0) << "cannot start " << Agent();
    return *agents_.back();
  }

  std::string dir_;
  std::unique_ptr<support::ApiStandin> api_;
  std::unique_ptr<support::AggregatorListener> aggr_;
  std::vector<std::unique_ptr<AgentProcess>> agents_;
};

// The stand-ins with one MongoDB replay server of the fixtures on a free loopback port, stopped
// after the agents.
class ReplayServerTest : public StandinsTest {
 protected:
  void SetUp() override {
    StandinsTest::SetUp();
    mongoreplay::Server::Options o;
    o.fixtures_dir = Fixtures();
    mongo_ = std::make_unique<mongoreplay::Server>(o);
    ASSERT_TRUE(mongo_->Start().ok());
  }
  void TearDown() override {
    agents_.clear();
    if (mongo_) mongo_->Stop();
    StandinsTest::TearDown();
  }

  std::unique_ptr<mongoreplay::Server> mongo_;
};

}  // namespace tq::e2e

#endif  // TQ_TESTS_E2E_STANDINS_H_
