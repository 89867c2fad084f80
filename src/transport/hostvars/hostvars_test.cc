#include "transport/hostvars/hostvars.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "foundation/log/capture.h"
#include "foundation/polytick/ticker.h"
#include "kit/clock.h"
#include "kit/executor.h"
#include "kit/signal.h"
#include "kit/task.h"
#include "support/api_standin.h"
#include "transport/api/api_testing.h"
#include "transport/api/client.h"
#include "transport/checkin/checkin.h"

namespace tq::sendstuff {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using support::ApiStandin;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using ::testing::StartsWith;

constexpr uint64_t kHost = 42;
constexpr char kVarsRoute[] = "/api/v2/hosts/{host}/variables";
constexpr char kCheckinRoute[] = "/api/v2/hosts/{host}/agents/{agent}/checkin";
constexpr auto kWait = milliseconds(10000);  // only bounds waits for other tasks

// The sender on a 1-second ticker driven by a fake clock, posting to the service stand-in.
// The variables channel is a rendezvous, so a map handed over has been taken by the sender;
// an empty map after it (which changes nothing) returns once the sender has dealt with it.
class SendVarsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTesting();
    checkin::ResetForTesting();
    checkin::SetClock(&clock_);
    SetRandomSource([this] { return random_.load(); });
    ASSERT_TRUE(standin_.ok());
    api::SetBaseURL(standin_->api_uri());
    client_ = api::NewClient(api::testing::kToken);
    checkin::Setup("agent", "1", "1 x", client_);
    auto ticker = polytick::New(seconds(1), seconds(1), clock_);
    ASSERT_TRUE(ticker.ok());
    ticker_ = *ticker;
    probe_.emplace(ticker_->Subscribe("probe"));
    probe_->C();
  }
  void TearDown() override {
    if (ticker_) ticker_->Stop();
    if (task_.Joinable()) task_.Join();
    SetRandomSource(nullptr);
    checkin::SetClock(nullptr);
    checkin::ResetForTesting();
    ResetForTesting();
    api::SetBaseURL(std::string(api::kDefaultBaseURL));
  }

  void Start(bool only_changed = true) {
    vars_ = std::make_unique<VarsChan>(0);
    task_ = kit::Go(kSenderName, [this, only_changed] {
      SendVarsToAPI(*vars_, *client_, kHost, *ticker_, only_changed);
    });
    vars_->Send(Vars());  // taken once the sender is subscribed and waiting
  }

  // Hands a map to the sender and waits until it has dealt with it.
  void Feed(Vars vars) {
    vars_->Send(std::move(vars));
    vars_->Send(Vars());
  }

  // Moves the clock to the next tick and waits until every subscriber has been handed it.
  void Tick() {
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    ASSERT_TRUE(clock_.AdvanceToNextDeadline());
    kit::WallTime t;
    ASSERT_EQ(probe_->C().RecvFor(kWait, &t), kit::RecvStatus::kValue);
    ticker_->Stopped();  // the hand-out runs under the ticker's lock
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) Tick();
  }

  // The variables the service received, one map per call.
  std::vector<Vars> Sent() const {
    std::vector<Vars> sent;
    for (const ApiStandin::Request& r : standin_->RequestsTo("PUT", kVarsRoute)) {
      EXPECT_EQ(r.path, "/api/v2/hosts/42/variables");
      sent.push_back(r.Json().get<Vars>());
    }
    return sent;
  }

  // The variables of the i-th call (from 0); none when there was no such call.
  Vars SentAt(size_t i) const {
    std::vector<Vars> sent = Sent();
    EXPECT_LT(i, sent.size());
    return i < sent.size() ? sent[i] : Vars();
  }

  // Waits for the n-th call and until the sender has dealt with its reply.
  void AwaitSent(size_t n) {
    ASSERT_EQ(standin_->WaitForRequests("PUT", kVarsRoute, n, kWait).size(), n);
    vars_->Send(Vars());
  }

  // The sender's status as the next check-in reports it.
  std::string Status() {
    checkin::Send(kHost);
    std::vector<ApiStandin::Request> reqs = standin_->RequestsTo("POST", kCheckinRoute);
    if (reqs.empty()) return "no check-in";
    const nlohmann::json body = reqs.back().Json();
    for (const nlohmann::json& task : body["tasks"]) {
      if (task["name"] == kSenderName) return task["status"].get<std::string>();
    }
    return "not registered";
  }

  // The captured lines that contain `part`, without the process id.
  static std::vector<std::string> LinesWith(const log::ScopedCapture& capture,
                                            std::string_view part) {
    std::vector<std::string> lines;
    for (const std::string& l : capture.LinesWithoutPid()) {
      if (l.find(part) != std::string::npos) lines.push_back(l);
    }
    return lines;
  }

  kit::FakeClock clock_;
  std::atomic<int> random_{0};
  api::testing::StandinScope standin_{false};
  std::shared_ptr<api::Client> client_;
  std::shared_ptr<polytick::Ticker> ticker_;
  std::optional<polytick::Subscriber> probe_;
  std::unique_ptr<VarsChan> vars_;
  kit::Task task_;
};

TEST_F(SendVarsTest, ChangesGoOutFiveTicksLaterAndOnlyChangedOnes) {
  log::ScopedCapture capture;
  EXPECT_THAT(GetHostVar("version"), Pair("", false));
  Start();
  EXPECT_EQ(Status(), "Started");

  // A new variable with an empty value counts as unchanged.
  Feed({{"version", "6.0.4"}, {"empty", ""}});
  EXPECT_THAT(GetHostVar("version"), Pair("6.0.4", true));
  EXPECT_THAT(GetHostVar("empty"), Pair("", false));
  Ticks(4);
  EXPECT_THAT(Sent(), IsEmpty());
  Tick();
  AwaitSent(1);
  EXPECT_THAT(Sent(), ElementsAre(Vars{{"version", "6.0.4"}}));
  EXPECT_EQ(Status(), "OK");

  // Values equal to the cached ones change nothing: no re-arm, no send.
  Feed({{"version", "6.0.4"}});
  Ticks(10);
  // Of a map, only the changed variables go out.
  Feed({{"version", "6.0.4"}, {"port", "27017"}});
  Ticks(4);
  EXPECT_EQ(Sent().size(), 1u);
  Tick();
  AwaitSent(2);
  EXPECT_EQ(SentAt(1), (Vars{{"port", "27017"}}));
  EXPECT_THAT(GetHostVar("port"), Pair("27017", true));

  // Idle again: the subscription is paused.
  Ticks(20);
  EXPECT_EQ(Sent().size(), 2u);
  EXPECT_THAT(LinesWith(capture, "variables"), ElementsAre("[INFO] sending 1 variables to API",
                                                           "[INFO] sending 1 variables to API"));
}

TEST_F(SendVarsTest, WithoutOnlyChangedEveryMapIsSent) {
  Start(false);
  for (size_t n = 1; n <= 2; ++n) {
    Feed({{"version", "6.0.4"}, {"empty", ""}});
    Ticks(5);
    AwaitSent(n);
  }
  EXPECT_THAT(Sent(), ElementsAre(Vars{{"empty", ""}, {"version", "6.0.4"}},
                                  Vars{{"empty", ""}, {"version", "6.0.4"}}));
  EXPECT_THAT(GetHostVar("empty"), Pair("", true));
}

// Changes every 3 ticks: the first ten push the send back, the eleventh no longer does, so the
// send comes 5 ticks after the tenth. "hammered" is logged at the tenth, once per run, with
// the names of the pending variables and never their values.
TEST_F(SendVarsTest, TenRearmsAtMostAndHammeredOnceWithNamesOnly) {
  log::ScopedCapture capture;
  Start();
  auto change = [](int i) {
    const std::string n = fmt::format("{:02d}", i);
    return Vars{{"opt" + n, "--password=hunter" + n}};
  };
  for (int i = 1; i <= 11; ++i) {
    random_ = i * 50;  // a new period each time
    Feed(change(i));
    if (i == 10) {
      EXPECT_THAT(LinesWith(capture, "hammered"),
                  ElementsAre("[INFO] SendVarsToAPI hammered by [opt01 opt02 opt03 opt04 opt05 "
                              "opt06 opt07 opt08 opt09 opt10]"));
    }
    if (i < 11) Ticks(3);
  }
  Tick();  // 4 ticks after the tenth change
  EXPECT_THAT(Sent(), IsEmpty());
  Tick();
  AwaitSent(1);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(SentAt(0).size(), 11u);
  EXPECT_EQ(SentAt(0).at("opt11"), "--password=hunter11");

  // A second burst in the same run: no second "hammered" line.
  for (int i = 12; i <= 22; ++i) {
    Feed(change(i));
    if (i < 22) Ticks(3);
  }
  Ticks(2);
  AwaitSent(2);
  EXPECT_EQ(SentAt(1).size(), 11u);
  EXPECT_EQ(LinesWith(capture, "hammered").size(), 1u);
  EXPECT_THAT(capture.Text(), Not(HasSubstr("hunter")));
}

// The "hammered" line lists names below 50 pending variables, else gives their number; each
// run of the sender logs it once.
TEST_F(SendVarsTest, HammeredLineCountsFiftyOrMoreVariables) {
  struct Case {
    int first_map;  // variables in the first change; nine single changes follow
    std::string line;
  } cases[] = {
      {40,
       "[INFO] SendVarsToAPI hammered by [a00 a01 a02 a03 a04 a05 a06 a07 a08 a09 a10 a11 "
       "a12 a13 a14 a15 a16 a17 a18 a19 a20 a21 a22 a23 a24 a25 a26 a27 a28 a29 a30 a31 a32 "
       "a33 a34 a35 a36 a37 a38 a39 b1 b2 b3 b4 b5 b6 b7 b8 b9]"},
      {41, "[INFO] SendVarsToAPI hammered by 50 vars"},
  };
  for (const Case& c : cases) {
    ResetForTesting();
    log::ScopedCapture capture;
    Start();
    Vars first;
    for (int i = 0; i < c.first_map; ++i) first[fmt::format("a{:02d}", i)] = "secret";
    Feed(first);
    for (int i = 1; i <= 9; ++i) Feed({{fmt::format("b{}", i), "secret"}});
    EXPECT_THAT(LinesWith(capture, "hammered"), ElementsAre(c.line));
    EXPECT_THAT(capture.Text(), Not(HasSubstr("secret")));
    vars_->Close();
    Ticks(5);
    task_.Join();
    standin_->ClearRequests();
  }
}

// A failed send keeps every pending variable and the check-in state shows "Error"; the next
// change re-arms the short delay and one call then carries the kept variables with the new ones.
// Without a change, the retry comes r + 300 ticks after the failure. Any 2xx reply is success.
TEST_F(SendVarsTest, FailedSendKeepsPendingAndRetries) {
  log::ScopedCapture capture;
  random_ = 7;
  standin_->QueueReply("PUT", kVarsRoute, ApiStandin::Reply::Json(500, "down"));
  Start();
  Feed({{"a", "1"}, {"b", "1"}});
  Ticks(5);
  AwaitSent(1);
  EXPECT_EQ(Status(), "Error");
  std::vector<std::string> warnings = LinesWith(capture, "[WARN]");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], StartsWith("[WARN] error sending variables: HTTP Status Code: 500 "
                                      "Internal Server Error"));

  Feed({{"a", "2"}, {"c", "3"}});
  Ticks(4);
  EXPECT_EQ(Sent().size(), 1u);
  Tick();
  AwaitSent(2);
  EXPECT_EQ(SentAt(1), (Vars{{"a", "2"}, {"b", "1"}, {"c", "3"}}));
  EXPECT_EQ(Status(), "OK");

  // A failure with no later change: retried 307 ticks later.
  standin_->QueueReply("PUT", kVarsRoute, ApiStandin::Reply::Close());
  Feed({{"d", "4"}});
  Ticks(5);
  AwaitSent(3);
  EXPECT_EQ(Status(), "Error");
  Ticks(306);
  EXPECT_EQ(Sent().size(), 3u);
  Tick();
  AwaitSent(4);
  EXPECT_EQ(SentAt(3), (Vars{{"d", "4"}}));
  EXPECT_EQ(Status(), "OK");

  // 204 No Content is a success: nothing is sent again.
  standin_->QueueReply("PUT", kVarsRoute, ApiStandin::Reply::Json(204, ""));
  Feed({{"e", "5"}});
  Ticks(5);
  AwaitSent(5);
  EXPECT_EQ(Status(), "OK");
  Feed({{"f", "6"}});
  Ticks(5);
  AwaitSent(6);
  EXPECT_EQ(SentAt(5), (Vars{{"f", "6"}}));
  EXPECT_EQ(LinesWith(capture, "[WARN]").size(), 2u);
}

// The poller closing its channel: pending variables go out at the next delivered tick and the
// sender then returns; with nothing pending it returns at once. Either way it unsubscribes and
// exits its check-in state.
TEST_F(SendVarsTest, ClosedVariablesChannel) {
  Start();
  Feed({{"a", "1"}});
  vars_->Close();
  Ticks(4);
  EXPECT_THAT(Sent(), IsEmpty());
  Tick();
  ASSERT_EQ(standin_->WaitForRequests("PUT", kVarsRoute, 1, kWait).size(), 1u);
  task_.Join();
  EXPECT_THAT(Sent(), ElementsAre(Vars{{"a", "1"}}));
  EXPECT_EQ(Status(), "ExitedOK");
  EXPECT_FALSE(ticker_->IsSubscribed(kSenderName));

  Start();
  EXPECT_TRUE(ticker_->IsSubscribed(kSenderName));
  vars_->Close();
  task_.Join();
  EXPECT_EQ(Sent().size(), 1u);
  EXPECT_FALSE(ticker_->IsSubscribed(kSenderName));
}

// The sender as a coroutine task on an executor: a change goes out five ticks later, and the
// closed channel ends it, unsubscribed and exited.
TEST_F(SendVarsTest, SendVarsToAPITaskOnAnExecutorSendsAChangeFiveTicksLater) {
  kit::Signal ended;
  std::exception_ptr error;
  kit::Executor executor({});
  vars_ = std::make_unique<VarsChan>(0);
  executor.Spawn(kSenderName, SendVarsToAPITask(*vars_, *client_, kHost, *ticker_, true),
                 [&](std::exception_ptr e) {
                   error = e;
                   ended.Close();
                 });
  vars_->Send(Vars());
  Feed({{"version", "6.0.4"}});
  Ticks(4);
  EXPECT_THAT(Sent(), IsEmpty());
  Tick();
  AwaitSent(1);
  EXPECT_THAT(Sent(), ElementsAre(Vars{{"version", "6.0.4"}}));
  EXPECT_EQ(Status(), "OK");
  vars_->Close();
  ASSERT_TRUE(ended.WaitFor(kWait));
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(Status(), "ExitedOK");
  EXPECT_FALSE(ticker_->IsSubscribed(kSenderName));
}

// The ticker stopping (shutdown) ends the sender; pending variables are counted and lost.
TEST_F(SendVarsTest, TickerStopWithPendingVariables) {
  log::ScopedCapture capture;
  Start();
  Feed({{"a", "1"}, {"b", "2"}});
  ticker_->Stop();
  task_.Join();
  EXPECT_THAT(LinesWith(capture, "[WARN]"),
              ElementsAre("[WARN] exiting SendVarsToAPI with 2 unsent variables"));
  EXPECT_THAT(Sent(), IsEmpty());
  EXPECT_EQ(Status(), "ExitedOK");
  EXPECT_FALSE(ticker_->IsSubscribed(kSenderName));
}

}  // namespace
}  // namespace tq::sendstuff
