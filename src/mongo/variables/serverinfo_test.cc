// The server-information producer against the replay server, and its records reaching a Go
// program that plays the sniffer agent on the real link.
#include "mongo/variables/serverinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/capture.h"
#include "kit/signal.h"
#include "kit/task.h"
#include "mongo/cmd/replay_test_util.h"
#include "mongo/variables/test_util.h"
#include "peers/gobpeer/gobpeer.h"
#include "runtime/sniffer/link.h"
#include "support/daemon_peer.h"
#include "support/mongo/replay_server.h"
#include "transport/checkin/checkin.h"

namespace tq::variables {
namespace {

using mongoreplay::Doc;
using sniffer::MetricAgentData;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using InfoChan = kit::Chan<MetricAgentData>;

MetricAgentData Threshold(const std::string& ms) {
  return {sniffer::MetricAgentDataServerInfo, "slowOpThresholdMs", ms};
}

class ServerInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }
  void TearDown() override {
    Stop();
    checkin::ResetForTesting();
  }

  // A new server, connection and check-in state.
  void Fresh() {
    checkin::ResetForTesting();
    server_ = testing::StartServer();
    conn_.emplace(cmd::testing::Connector(server_->port()));
    state_ = checkin::StartWithTimeout("sendServerInfo", {});
  }

  // Starts the task on a tick channel of its own; the draws of the spacing come from `draws`
  // (0 once they run out).
  void StartTask(InfoChan* info, std::vector<int> draws = {}) {
    draws_ = std::move(draws);
    ServerInfoSettings s;
    s.runner = &*conn_;
    s.random = [this] {
      if (draws_.empty()) return 0;
      int r = draws_.front();
      draws_.erase(draws_.begin());
      return r;
    };
    ticks_ = std::make_unique<polytick::TickChan>(0);
    ended_ = std::make_unique<kit::Signal>();
    task_ = kit::Go("sendServerInfo", [this, info, s] {
      sendServerInfo(info, *ticks_, *state_, s);
      ended_->Close();
    });
  }
  // Hands over `n` ticks; each returns once the task took it, so the run of the tick before is
  // complete.
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) ticks_->Send(kit::WallTime{});
  }
  bool Ended() { return ended_->WaitFor(seconds(10)); }
  void Stop() {
    if (ticks_ && !ticks_->Closed()) ticks_->Close();
    if (task_.Joinable()) task_.Join();
  }

  std::unique_ptr<mongoreplay::Server> server_;
  std::optional<cmd::MongoDBConnector> conn_;
  std::shared_ptr<checkin::State> state_;
  std::unique_ptr<polytick::TickChan> ticks_;
  std::unique_ptr<kit::Signal> ended_;
  std::vector<int> draws_;
  kit::Task task_;
};

TEST_F(ServerInfoTest, OutcomesOfTheProfileCommand) {
  struct Case {
    const char* name;
    std::function<void(mongoreplay::Server&)> arrange;
    std::optional<std::string> sent;  // the threshold offered
    const char* status;
    bool ends;
    const char* line;  // the log line, "" when none
  } cases[] = {
      {"threshold",
       [](auto& s) { s.SetReply("profile", Doc::Json(R"({"slowms": 100, "ok": 1})")); }, "100",
       "OK", false, ""},
      {"zero threshold",
       [](auto& s) { s.SetReply("profile", Doc::Json(R"({"slowms": 0, "ok": 1})")); }, "0", "OK",
       false, ""},
      {"unknown command",
       [](auto& s) { s.InjectError("profile", 59, "no such command: 'profile'"); }, std::nullopt,
       "OK", true, "[INFO] sendServerInfo: profile unsupported; exiting"},
      {"not ok", [](auto& s) { s.SetReply("profile", Doc::Json(R"({"ok": 0})")); }, std::nullopt,
       "OK", true, "[INFO] sendServerInfo: SlowOpThresholdMs is zero; exiting"},
      {"refused", [](auto& s) { s.InjectError("profile", 13, "not authorized"); }, std::nullopt,
       "OK", true, "[INFO] sendServerInfo: SlowOpThresholdMs is zero; exiting"},
      {"negative threshold",
       [](auto& s) { s.SetReply("profile", Doc::Json(R"({"slowms": -5, "ok": 1})")); },
       std::nullopt, "Error", false, "[WARN] sendServerInfo: profile failed: <nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stop();
    Fresh();
    c.arrange(*server_);
    log::ScopedCapture capture(log::kInfo);
    InfoChan info(512);
    StartTask(&info);
    Ticks(1);
    if (c.ends) {
      EXPECT_TRUE(Ended());
    } else {
      Ticks(1);  // taken: the task is still running
    }
    MetricAgentData got;
    if (c.sent) {
      ASSERT_EQ(info.TryRecv(&got), kit::RecvStatus::kValue);
      EXPECT_EQ(got, Threshold(*c.sent));
    }
    EXPECT_EQ(info.Len(), 0u);
    EXPECT_EQ(state_->Get(), c.status);
    std::vector<std::string> want;
    if (*c.line != '\0') want.push_back(c.line);
    EXPECT_EQ(capture.LinesWithoutPid(), want);
  }
}

TEST_F(ServerInfoTest, KeepsRunningAfterTheServerCannotBeReached) {
  log::ScopedCapture capture(log::kWarn);
  server_->CloseConnection("profile");
  InfoChan info(512);
  StartTask(&info);
  Ticks(2);
  EXPECT_EQ(state_->Get(), "Error");
  EXPECT_EQ(info.Len(), 0u);
  std::vector<std::string> lines;
  for (const std::string& l : capture.LinesWithoutPid()) {
    if (l.find("sendServerInfo") != std::string::npos) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("[WARN] sendServerInfo: profile failed: "));
  Ticks(30);  // the next run, on the 31st tick, reaches the server
  EXPECT_EQ(state_->Get(), "OK");
  MetricAgentData got;
  ASSERT_EQ(info.TryRecv(&got), kit::RecvStatus::kValue);
  EXPECT_EQ(got, Threshold("100"));
}

TEST_F(ServerInfoTest, RunsOnTheFirstTickThenEveryThirtyToNinetyTicks) {
  InfoChan info(512);
  StartTask(&info, {0, 60, 75});  // 75 counts as 60: runs on ticks 1, 31, 121 and 211
  // Once tick k is taken, the runs of the ticks before it are complete; k is never a run tick
  // here, so the count is exact.
  int taken = 0;
  auto count_at = [&](int k) {
    Ticks(k - taken);
    taken = k;
    return server_->Count("profile");
  };
  EXPECT_EQ(count_at(30), 1u);
  EXPECT_EQ(count_at(32), 2u);
  EXPECT_EQ(count_at(120), 2u);
  EXPECT_EQ(count_at(122), 3u);
  EXPECT_EQ(count_at(210), 3u);
  EXPECT_EQ(count_at(212), 4u);
  EXPECT_EQ(info.Len(), 4u);
}

TEST_F(ServerInfoTest, AFullChannelDropsTheRecordWithoutWaiting) {
  InfoChan info(1);
  ASSERT_TRUE(info.TrySend(Threshold("1")));
  StartTask(&info);
  Ticks(2);
  EXPECT_EQ(state_->Get(), "OK");
  MetricAgentData got;
  ASSERT_EQ(info.TryRecv(&got), kit::RecvStatus::kValue);
  EXPECT_EQ(got, Threshold("1"));
  EXPECT_EQ(info.Len(), 0u);
}

TEST_F(ServerInfoTest, WithoutAChannelReturnsAtOnce) {
  polytick::TickChan ticks(0);
  sendServerInfo(nullptr, ticks, *state_, {.runner = &*conn_, .random = nullptr});
  EXPECT_EQ(state_->Get(), "Started");
  EXPECT_EQ(server_->Count("profile"), 0u);
}

// The records travel the link as the entry point wires it: the data sender of the server
// information channel is the link's first communication function, and a Go program speaking
// the sniffer's side of the link reads them with Go's own decoder.
class SnifferPeerTest : public ServerInfoTest {
 protected:
  static void SetUpTestSuite() { peer_ = new peers::GobPeerBuild(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  static inline peers::GobPeerBuild* peer_ = nullptr;
};

TEST_F(SnifferPeerTest, ThresholdsReachTheSniffer) {
  if (!peers::GoOnPath()) GTEST_SKIP() << "go is not on PATH";
  ASSERT_TRUE(peer_->ok()) << peer_->error();
  kit::Result<std::string> dir = support::MakeTempDir("serverinfo");
  ASSERT_TRUE(dir.ok());
  const std::string path = sniffer::SnifferSocketPath(*dir, "tq-mongo-metrics", 7);

  auto info = std::make_shared<InfoChan>(512);
  std::vector<kit::Task> link_tasks;
  sniffer::LinkChannels link = sniffer::ConnectAgents(
      path, "connectToSniffer", false,
      [&](std::function<void()> body) { link_tasks.push_back(kit::Go("link", std::move(body))); },
      {sniffer::GetMetricAgentDataSenderFunc(info)});

  std::string output;
  int status = -1;
  std::thread sniffer_agent([&] {
    status = support::RunCommand({peer_->binary(), "sniffer", path, "sniffer", "2"}, &output);
  });
  StartTask(info.get());
  Ticks(2);  // the run of the first tick is done
  server_->SetReply("profile", Doc::Json(R"({"was": 1, "slowms": 250, "ok": 1})"));
  Ticks(29);  // the 31st tick runs again
  sniffer_agent.join();
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output,
            "info 1 \"slowOpThresholdMs\" \"100\"\n"
            "info 1 \"slowOpThresholdMs\" \"250\"\n"
            "sent 5\n");

  link.stop->Close();
  bool v;
  EXPECT_EQ(link.done->RecvFor(seconds(10), &v), kit::RecvStatus::kClosed);
  for (kit::Task& t : link_tasks) t.Join();
  support::RemoveTree(*dir);
}

}  // namespace
}  // namespace tq::variables
