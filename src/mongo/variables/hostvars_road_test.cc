// The host variables' road end to end: the poller reads the replay server, hands its maps to
// the host-variable sender, and the service stand-in receives the variables, then only the
// ones that changed on the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/polytick/ticker.h"
#include "kit/clock.h"
#include "kit/task.h"
#include "mongo/cmd/replay_test_util.h"
#include "mongo/variables/poller.h"
#include "mongo/variables/readers.h"
#include "mongo/variables/test_util.h"
#include "support/api_standin.h"
#include "support/mongo/replay_server.h"
#include "transport/api/api_testing.h"
#include "transport/checkin/checkin.h"
#include "transport/hostvars/hostvars.h"

namespace tq::variables {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint64_t kHost = 42;
constexpr char kVarsRoute[] = "/api/v2/hosts/{host}/variables";
constexpr auto kWait = seconds(10);

TEST(HostVarsRoadTest, ServiceReceivesTheHostVariablesThenOnlyTheChange) {
  ResetProfilerErrorForTesting();
  sendstuff::ResetForTesting();
  checkin::ResetForTesting();
  kit::FakeClock clock;
  checkin::SetClock(&clock);
  sendstuff::SetRandomSource([] { return 0; });
  api::testing::StandinScope standin(false);
  ASSERT_TRUE(standin.ok());
  api::SetBaseURL(standin->api_uri());
  std::shared_ptr<api::Client> client = api::NewClient(api::testing::kToken);
  api::SetBaseURL(std::string(api::kDefaultBaseURL));
  checkin::Setup("agent", "1", "1 x", client);

  // The sender on the shared 1-second ticker of a fake clock; a probe subscription tells when
  // a tick has been handed out.
  auto ticker = polytick::New(seconds(1), seconds(1), clock);
  ASSERT_TRUE(ticker.ok());
  polytick::Subscriber probe = (*ticker)->Subscribe("probe");
  probe.C();
  auto tick = [&] {
    ASSERT_TRUE(clock.AwaitWaiters(1));
    ASSERT_TRUE(clock.AdvanceToNextDeadline());
    kit::WallTime t;
    ASSERT_EQ(probe.C().RecvFor(kWait, &t), kit::RecvStatus::kValue);
    (*ticker)->Stopped();
  };
  sendstuff::VarsChan vars(0);
  kit::Task sender = kit::Go(sendstuff::kSenderName, [&] {
    sendstuff::SendVarsToAPI(vars, *client, kHost, **ticker, true);
  });
  vars.Send(sendstuff::Vars());  // taken once the sender is subscribed

  // The poller on a tick channel of its own, against a standalone server.
  auto server = testing::StartServer(mongoreplay::Role::kStandalone, "4.2.8");
  cmd::MongoDBConnector conn = cmd::testing::Connector(server->port());
  testing::TableResolver dns;
  PollerSettings settings;
  settings.runner = &conn;
  settings.resolver = &dns;
  settings.update_variables = 2;  // the odd seconds only mark the end of a run
  polytick::TickChan poll_ticks(0);
  kit::Task poller =
      kit::Go("getVariables", [&] { getVariables(vars, poll_ticks, kRoleMongod, settings); });
  // One run of the poller; the empty map after it returns once the sender has merged the run's.
  int64_t now = 1000;
  auto poll = [&] {
    poll_ticks.Send(kit::WallTime(seconds(now++)));
    poll_ticks.Send(kit::WallTime(seconds(now++)));
    vars.Send(sendstuff::Vars());
  };

  poll();
  for (int i = 0; i < 5; ++i) tick();
  std::vector<support::ApiStandin::Request> puts =
      standin->WaitForRequests("PUT", kVarsRoute, 1, kWait);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].path, "/api/v2/hosts/42/variables");
  // Every non-empty host variable (the sender skips empty values it has never seen).
  sendstuff::Vars want;
  for (const auto& [k, v] : testing::LoadGolden("primary-4.0.4.host.json")) {
    if (!v.empty() && k != "self_name" && k != "can_resolve_hostname") want[k] = v;
  }
  EXPECT_EQ(puts[0].Json().get<sendstuff::Vars>(), want);
  EXPECT_EQ(sendstuff::GetHostVar("profiler_slow_query_ms"),
            std::make_pair(std::string("100"), true));

  // The same server again: nothing new to send.
  poll();
  for (int i = 0; i < 6; ++i) tick();
  EXPECT_EQ(standin->RequestsTo("PUT", kVarsRoute).size(), 1u);

  // The slow-operation threshold changes on the server.
  server->SetReply("profile", mongoreplay::Doc::Json(R"({"was": 1, "slowms": 250,
      "sampleRate": 0.5, "ok": 1})"));
  poll();
  for (int i = 0; i < 5; ++i) tick();
  puts = standin->WaitForRequests("PUT", kVarsRoute, 2, kWait);
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[1].Json().get<sendstuff::Vars>(),
            (sendstuff::Vars{{"profiler_level", "1"},
                             {"profiler_sample_rate", "0.500"},
                             {"profiler_slow_query_ms", "250"}}));

  poll_ticks.Close();
  poller.Join();
  (*ticker)->Stop();
  sender.Join();
  sendstuff::SetRandomSource(nullptr);
  checkin::SetClock(nullptr);
  checkin::ResetForTesting();
  sendstuff::ResetForTesting();
}

}  // namespace
}  // namespace tq::variables
