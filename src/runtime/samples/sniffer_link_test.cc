// The sample road end to end: a Go program speaking the sniffer's side of the link (encoding/gob
// over the unix socket) receives the server information and hands over query samples, which the
// intake queues and the upload task filters and posts to the service stand-in, with texts kept,
// reduced to their comments or stored by the security gateway.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/json_writer.h"
#include "kit/task.h"
#include "peers/gobpeer/gobpeer.h"
#include "runtime/samples/samples.h"
#include "runtime/sniffer/link.h"
#include "support/api_standin.h"
#include "support/daemon_peer.h"
#include "transport/api/api_testing.h"
#include "transport/awsps/sigv4.h"

namespace tq::samples {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
// The stand-in's gateway gives each stored sample the SHA-256 of its text as its id.
using awsps::Sha256Hex;

// The texts of the peer's "sniffer" set (tests/peers/gobpeer/records.go).
const std::string kOrders = R"(db.orders.find({"status": "A"}) /* app:checkout */ /* team:core */)";
const std::string kUsers = R"(db.users.find({"age": {"$gt": 30}}))";

// What the API should receive of one sample.
struct Want {
  uint64_t query;
  std::string text;
  std::string reason;
  bool truncated;
  bool plan;           // a plan is posted
  bool explain_error;  // an explain error is posted
};

class SnifferLinkTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() { peer_ = new peers::GobPeerBuild(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override {
    if (!peers::GoOnPath()) GTEST_SKIP() << "go is not on PATH";
    ASSERT_TRUE(peer_->ok()) << peer_->error();
    ASSERT_TRUE(standin_.ok());
    kit::Result<std::string> dir = support::MakeTempDir("sniffer");
    ASSERT_TRUE(dir.ok());
    root_ = *dir;
    api::SetBaseURL(standin_->api_uri());
    gateway::SetBaseURL(standin_->base_url());
  }
  void TearDown() override {
    api::SetBaseURL(std::string(api::kDefaultBaseURL));
    gateway::SetBaseURL(std::string(gateway::kDefaultBaseURL));
    if (!root_.empty()) support::RemoveTree(root_);
  }

  static inline peers::GobPeerBuild* peer_ = nullptr;
  api::testing::StandinScope standin_{false};
  std::string root_;
};

TEST_P(SnifferLinkTest, SamplesFromTheSnifferReachTheServiceAndServerInfoReachesTheSniffer) {
  Settings settings;
  settings.api = api::NewClient(api::testing::kToken);
  settings.filter = *pattern::New("", "secrets");
  std::vector<Want> want;
  if (GetParam() == "kept") {
    want = {{101, kOrders, "", false, true, true},
            {102, "", "text-empty", false, false, false},
            {104, "", "sniffer-skipped", false, false, false},
            {105, kUsers, "", true, true, false}};
  } else if (GetParam() == "comments") {
    settings.comment_mode = true;
    settings.comment_regexp = std::make_shared<const RE2>("team:\\w+");
    want = {{101, "/* team:core */", "", false, true, true},
            {102, "", "text-empty", false, false, false},
            {104, "", "sniffer-skipped", false, false, false},
            {105, "", "comments-empty", false, true, false}};
  } else {
    settings.gateway = gateway::NewClient("");
    want = {{101, "TQSG:" + Sha256Hex(kOrders), "", false, false, false},
            {102, "", "text-empty", false, false, false},
            {104, "", "sniffer-skipped", false, false, false},
            {105, "TQSG:" + Sha256Hex(kUsers), "", true, false, false}};
  }

  // The link as the entry point wires it: the server-information sender first, the sample
  // collector second.
  auto records = std::make_shared<kit::Chan<sniffer::MetricAgentData>>(512);
  SampleChan raw(256);
  sniffer::CommFunc collector = [&](const std::shared_ptr<sniffer::Conn>& conn, kit::Signal&) {
    CollectQuerySamples(*conn, raw, false, nullptr, settings);
    return sniffer::CommFuncRestart;
  };
  const std::string path = sniffer::SnifferSocketPath(root_, "tq-mongo-metrics", 5);
  std::vector<kit::Task> tasks;
  sniffer::LinkChannels link = sniffer::ConnectAgents(
      path, "connectToSniffer", false,
      [&](std::function<void()> body) { tasks.push_back(kit::Go("link", std::move(body))); },
      {sniffer::GetMetricAgentDataSenderFunc(records), collector});

  // The server-information producer: offers a record on each of its ticks, never blocking.
  polytick::TickChan info_ticks(0);
  tasks.push_back(kit::Go("serverinfo", [&] {
    while (info_ticks.Recv()) {
      records->TrySend({sniffer::MetricAgentDataServerInfo, "slowOpThresholdMs", "100"});
    }
  }));
  polytick::TickChan ticks(0);
  std::shared_ptr<checkin::State> state = checkin::StartWithTimeout("sendQuerySamplesToAPI", {});
  tasks.push_back(kit::Go("upload", [&] { SendQuerySamplesToAPI(raw, ticks, *state, settings); }));

  std::string output;
  int status = -1;
  std::thread sniffer_agent([&] {
    status = support::RunCommand({peer_->binary(), "sniffer", path, "sniffer", "1"}, &output);
  });
  info_ticks.Send(kit::WallTime{});
  sniffer_agent.join();
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "info 1 \"slowOpThresholdMs\" \"100\"\nsent 5\n");

  // Every sample is queued (the rules apply at upload); then one tick posts them in one batch.
  for (int i = 0; i < 1000 && raw.Len() < 5; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(raw.Len(), 5u);
  ticks.Send(kit::WallTime{});
  std::vector<support::ApiStandin::Request> posted =
      standin_->WaitForRequests("POST", "/api/v2/queries/samples", 1, 10s);
  ASSERT_EQ(posted.size(), 1u);
  const Json batch = posted[0].Json();
  ASSERT_TRUE(batch.is_array());
  ASSERT_EQ(batch.size(), want.size()) << batch.dump();
  for (size_t i = 0; i < want.size(); ++i) {
    const Json& got = batch[i];
    SCOPED_TRACE(got.dump());
    EXPECT_EQ(got["query"], std::to_string(want[i].query));
    kit::Result<std::string> text = kit::DecodeBase64(got["text"].get<std::string>());
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, want[i].text);
    EXPECT_EQ(got.value("textEmptyReason", ""), want[i].reason);
    EXPECT_EQ(got["truncated"], want[i].truncated);
    EXPECT_EQ(got.contains("plan"), want[i].plan);
    EXPECT_EQ(got.contains("explainError"), want[i].explain_error);
    EXPECT_EQ(got["db"], i == 0 || i == 1 || i == 2 ? "shop" : "crm");
  }
  if (GetParam() == "kept") {
    EXPECT_EQ(batch[0]["plan"], R"({"stage": "COLLSCAN"})");
    EXPECT_EQ(batch[0]["explainError"]["message"], "partial plan");
  }
  std::vector<support::ApiStandin::Request> stored =
      standin_->RequestsTo("POST", "/v1/queries/samples");
  if (GetParam() == "gateway") {
    ASSERT_EQ(stored.size(), 1u);
    const Json want_stored = Json::array({
        {{"text", kOrders}, {"plan", {{"stage", "COLLSCAN"}}}, {"planErrMsg", "partial plan"}},
        {{"text", kUsers}, {"plan", "not json {"}, {"planErrMsg", ""}},
    });
    EXPECT_EQ(stored[0].Json(), want_stored);
  } else {
    EXPECT_TRUE(stored.empty());
  }

  link.stop->Close();
  bool v;
  EXPECT_EQ(link.done->RecvFor(10s, &v), kit::RecvStatus::kClosed);
  info_ticks.Close();
  ticks.Close();
  for (kit::Task& t : tasks) t.Join();
}

INSTANTIATE_TEST_SUITE_P(Texts, SnifferLinkTest, ::testing::Values("kept", "comments", "gateway"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tq::samples
