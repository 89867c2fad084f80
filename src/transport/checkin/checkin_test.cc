#include "transport/checkin/checkin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ident/ident.h"
#include "foundation/log/capture.h"
#include "foundation/ts/ts.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/executor.h"
#include "kit/panic.h"
#include "kit/signal.h"
#include "kit/task.h"
#include "support/api_standin.h"
#include "transport/api/api_testing.h"
#include "transport/api/client.h"

namespace tq::checkin {
namespace {

using std::chrono::seconds;
using support::ApiStandin;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Json = nlohmann::json;

constexpr uint32_t kStart = 1609459200;  // the fake clock's start, 2021-01-01T00:00:00Z
constexpr char kCheckinRoute[] = "/api/v2/hosts/{host}/agents/{agent}/checkin";
constexpr auto kWait = std::chrono::milliseconds(10000);  // only bounds waits for other tasks

// Every test starts from an empty registry on a fake clock.
class CheckinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTesting();
    SetClock(&clock_);
  }
  void TearDown() override {
    SetClock(nullptr);
    ResetForTesting();
  }

  kit::FakeClock clock_;
};

// Records what a subscriber is told.
class Recorder {
 public:
  std::function<void(const std::string&)> Fn() {
    return [this](const std::string& s) {
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back(s);
      ch_.TrySend(s);
    };
  }
  std::vector<std::string> seen() const {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  // Waits (in real time) for the next status.
  std::string Next() {
    std::string s;
    EXPECT_EQ(ch_.RecvFor(kWait, &s), kit::RecvStatus::kValue);
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
  kit::Chan<std::string> ch_{64};
};

TEST_F(CheckinTest, ExitedMergesWithTheStatusBefore) {
  struct Case {
    std::vector<std::string> before;
    std::string stored;
  } cases[] = {
      {{}, "ExitedOK"},          {{""}, "ExitedOK"},
      {{"OK"}, "ExitedOK"},      {{"Started"}, "ExitedOK"},
      {{"Exited"}, "ExitedOK"},  // "ExitedOK" before
      {{"Warn"}, "ExitedWarn"},  {{"Warn", "Exited"}, "ExitedWarn"},
      {{"Error"}, "Exited"},     {{"Unfinished"}, "Exited"},
      {{"Timeout"}, "Exited"},   {{"Error", "Exited"}, "Exited"},
      {{"Something"}, "Exited"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "task" + std::to_string(n++);
    for (const std::string& s : c.before) Update(name, s, "");
    EXPECT_EQ(Update(name, "Exited", "bye"), c.stored) << name;
  }
  // Other statuses are stored as they are, with the event text.
  EXPECT_EQ(Update("x", "Whatever", "why"), "Whatever");
}

TEST_F(CheckinTest, StateOperationsAndTheirStatuses) {
  std::shared_ptr<State> st = StartWithTimeout("getStatus", {});
  EXPECT_EQ(st->Name(), "getStatus");
  EXPECT_EQ(st->Get(), "Started");
  Recorder rec;
  st->Subscribe(rec.Fn());
  st->Ok();
  st->Warn("slow");
  st->Error("broken");
  st->Unfinished("creds");
  st->CondOk(true);
  st->CondOk(false);
  st->Warn("again");
  EXPECT_EQ(st->Get(), "Warn");
  st->Exit();
  EXPECT_EQ(st->Get(), "ExitedWarn");
  EXPECT_THAT(rec.seen(), ElementsAre("OK", "Warn", "Error", "Unfinished", "OK", "Error", "Warn",
                                      "ExitedWarn"));

  // Nothing after "Exited", a second Exit included; the stored status stays.
  for (auto [status, call] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"OK", [&] { st->Ok(); }},
           {"Exited", [&] { st->Exit(); }},
           {"Error", [&] { st->CondOk(false); }},
       }) {
    try {
      call();
      ADD_FAILURE() << "no panic for " << status;
    } catch (const kit::Panic& p) {
      EXPECT_EQ(p.text(), "checkin " + status + " for exited getStatus");
    }
  }
  EXPECT_EQ(st->Get(), "ExitedWarn");
  EXPECT_EQ(rec.seen().size(), 8u);

  // A name nobody updated reads empty; a new State for an exited name starts afresh.
  EXPECT_EQ(StartWithTimeout("getStatus", {})->Get(), "Started");
}

TEST_F(CheckinTest, SubscribeReplacesTheSubscriber) {
  std::shared_ptr<State> st = StartWithTimeout("s", {});
  Recorder first;
  Recorder second;
  st->Subscribe(first.Fn());
  st->Ok();
  st->Subscribe(second.Fn());
  st->Error("e");
  st->Subscribe(nullptr);
  st->Exit();
  EXPECT_THAT(first.seen(), ElementsAre("OK"));
  EXPECT_THAT(second.seen(), ElementsAre("Error"));
  EXPECT_EQ(st->Get(), "Exited");
}

TEST_F(CheckinTest, ExitGuardOnNormalReturnAndOnPanic) {
  {
    std::shared_ptr<State> st = StartWithTimeout("normal", {});
    { ExitGuard guard(st); }
    EXPECT_EQ(st->Get(), "ExitedOK");
  }
  {
    std::shared_ptr<State> st = StartWithTimeout("failing", {});
    Recorder rec;
    st->Subscribe(rec.Fn());
    try {
      ExitGuard guard(st);
      st->Ok();
      throw kit::Panic("boom");
    } catch (const kit::Panic& p) {
      EXPECT_EQ(p.text(), "boom");  // the failure carries on unchanged
    }
    EXPECT_THAT(rec.seen(), ElementsAre("OK", "Error", "Exited"));
    EXPECT_EQ(st->Get(), "Exited");
  }
  {
    // Already exited while a panic passes: logged, not thrown (which would end the process).
    log::ScopedCapture capture;
    std::shared_ptr<State> st = StartWithTimeout("twice", {});
    try {
      ExitGuard guard(st);
      st->Exit();
      throw std::runtime_error("boom");
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "boom");
    }
    EXPECT_THAT(capture.LinesWithoutPid(), Contains("[WARN] checkin Error for exited twice"));
    EXPECT_EQ(st->Get(), "ExitedOK");
  }
  {
    // On a normal way out a second Exit is the usual programming error.
    std::shared_ptr<State> st = StartWithTimeout("normal-twice", {});
    try {
      ExitGuard guard(st);
      st->Exit();
    } catch (const kit::Panic& p) {
      EXPECT_EQ(p.text(), "checkin Exited for exited normal-twice");
    }
  }
}

// A task run again after each panic, as the panic-tolerant runner does: each run takes a new
// State and leaves "Error" then "Exited" when it panics, "ExitedOK" when it returns.
TEST_F(CheckinTest, PanicsInARestartedTask) {
  Recorder rec;
  int runs = 0;
  auto body = [&] {
    std::shared_ptr<State> st = StartWithTimeout("restarted", {});
    st->Subscribe(rec.Fn());
    ExitGuard guard(st);
    st->Ok();
    if (++runs < 3) throw kit::Panic("run " + std::to_string(runs));
  };
  kit::Task task = kit::Go("restarted", [&] {
    for (;;) {
      try {
        body();
        return;
      } catch (const kit::Panic&) {
      }
    }
  });
  task.Join();
  EXPECT_EQ(runs, 3);
  EXPECT_THAT(rec.seen(),
              ElementsAre("OK", "Error", "Exited", "OK", "Error", "Exited", "OK", "ExitedOK"));
}

// Many tasks change states while check-ins read the registry.
TEST_F(CheckinTest, ConcurrentUpdatesAndSends) {
  std::vector<kit::Task> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(kit::Go("worker", [i] {
      std::shared_ptr<State> st = StartWithTimeout("worker" + std::to_string(i), {});
      st->Subscribe([](const std::string& s) { EXPECT_FALSE(s.empty()); });
      ExitGuard guard(st);
      for (int k = 0; k < 200; ++k) {
        st->CondOk(k % 2 == 0);
        Update("shared", "OK", "");
        (void)st->Get();
      }
    }));
  }
  log::ScopedCapture capture;
  for (int k = 0; k < 20; ++k) Send(1);  // no client: each logs and returns
  for (kit::Task& t : tasks) t.Join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Update("worker" + std::to_string(i), "Exited", ""), "Exited");  // after "Exited"
  }
  EXPECT_THAT(capture.LinesWithoutPid(),
              Contains("[WARN] checkin failed: no API client (check-in not set up)"));
}

TEST_F(CheckinTest, TimeoutWatcher) {
  log::ScopedCapture capture;
  std::shared_ptr<State> st = StartWithTimeout("slow", seconds(10));
  Recorder rec;
  st->Subscribe(rec.Fn());
  auto warnings = [&] {
    int n = 0;
    for (const std::string& l : capture.LinesWithoutPid())
      n += l == "[WARN] checkin timeout for slow";
    return n;
  };

  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(seconds(10));  // t=10: overdue
  EXPECT_EQ(rec.Next(), "Timeout");
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_EQ(warnings(), 1);

  clock_.Advance(seconds(5));  // t=15: a status change refreshes the watch
  st->Ok();
  EXPECT_EQ(rec.Next(), "OK");
  clock_.Advance(seconds(5));  // t=20: only 5 s since the change
  clock_.Advance(seconds(5));  // t=25: overdue again
  EXPECT_EQ(rec.Next(), "Timeout");
  EXPECT_EQ(st->Get(), "Timeout");

  // One "Timeout" per overdue period; the warning at most once a minute (again at t=75).
  for (int t = 35; t <= 75; t += 10) {
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    clock_.Advance(seconds(10));
    EXPECT_EQ(rec.Next(), "Timeout") << t;
  }
  ASSERT_TRUE(clock_.AwaitWaiters(1));  // asleep again, so done logging
  EXPECT_EQ(warnings(), 2);

  ASSERT_TRUE(clock_.AwaitWaiters(1));
  st->Exit();
  EXPECT_EQ(rec.Next(), "Exited");
  for (int i = 0; i < 1000 && clock_.Waiters() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(clock_.Waiters(), 0u);  // the watcher ended
}

// Check-ins and events against the service stand-in.
class CheckinApiTest : public CheckinTest {
 protected:
  void SetUp() override {
    CheckinTest::SetUp();
    ASSERT_TRUE(standin_.ok());
    api::SetBaseURL(standin_->api_uri());
    client_ = api::NewClient(api::testing::kToken);
  }
  void TearDown() override {
    api::SetBaseURL(std::string(api::kDefaultBaseURL));
    CheckinTest::TearDown();
  }

  api::testing::StandinScope standin_{false};
  std::shared_ptr<api::Client> client_;
};

TEST_F(CheckinApiTest, SendPostsTheAgentStatusWithEveryTask) {
  checkin::Setup("tq-mongo-metrics", "1.2.3", "1.2.3 abc123", client_);
  clock_.Advance(seconds(5));
  std::shared_ptr<State> st = StartWithTimeout("getStatus", {});
  st->Warn("slow server");
  Update("sendEvents", "Started", "");
  clock_.Advance(seconds(3));

  log::ScopedCapture capture;
  Send(42);
  std::vector<ApiStandin::Request> reqs = standin_->RequestsTo("POST", kCheckinRoute);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/v2/hosts/42/agents/tq-mongo-metrics/checkin");
  EXPECT_EQ(reqs[0].Json(), Json::parse(R"({
      "pid": )" + std::to_string(getpid()) +
                                        R"(, "version": "1.2.3",
      "started": 1609459200, "sha": "abc123", "ts": 1609459208,
      "tasks": [
        {"name": "getStatus", "status": "Warn", "event": "slow server", "ts": 1609459205},
        {"name": "sendEvents", "status": "Started", "event": "", "ts": 1609459205}]})"));
  EXPECT_THAT(capture.LinesWithoutPid(), ElementsAre("[INFO] checkin OK"));
}

TEST_F(CheckinApiTest, BuildIdIsTheLastWordOfTheBuildVersion) {
  struct Case {
    std::string build_version, sha;
  } cases[] = {
      {"1.2.3 abc", "abc"}, {"abc", ""}, {" abc", ""}, {"a b c", "c"}, {"", ""}, {"v1 ", ""},
  };
  for (const Case& c : cases) {
    standin_->ClearRequests();
    checkin::Setup("agent", "1", c.build_version, client_);
    Send(1);
    std::vector<ApiStandin::Request> reqs = standin_->RequestsTo("POST", kCheckinRoute);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Json()["sha"], c.sha) << c.build_version;
  }
}

TEST_F(CheckinApiTest, SendReportsFailuresAndAnyTwoHundredAsSuccess) {
  checkin::Setup("agent", "1", "1 x", client_);
  log::ScopedCapture capture;
  standin_->QueueReply("POST", kCheckinRoute, ApiStandin::Reply::Json(202, ""));
  Send(1);
  standin_->QueueReply("POST", kCheckinRoute, ApiStandin::Reply::Json(500, "oops"));
  Send(1);
  standin_->QueueReply("POST", kCheckinRoute, ApiStandin::Reply::Close());
  Send(1);
  const std::vector<std::string> lines = capture.LinesWithoutPid();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[INFO] checkin OK");
  EXPECT_THAT(lines[1],
              StartsWith("[WARN] checkin failed: HTTP Status Code: 500 Internal Server Error"));
  EXPECT_THAT(lines[2], StartsWith("[WARN] checkin failed: "));
}

// The loop on one tick a second for an hour: a check-in on the first tick, then exactly one
// in each following minute, at the second RandomlyWithinNext picks for the minute and seed.
TEST_F(CheckinApiTest, SendLoopChecksInOnceAMinuteAtItsOwnSecond) {
  checkin::Setup("agent", "1", "1 x", client_);
  // The schedule's seed: the low 32 bits of the ID of "token-1:42", 2639004015.
  EXPECT_EQ(static_cast<uint32_t>(ident::IDFromString("token-1:42")), 2639004015u);
  polytick::TickChan ticks(0);
  log::ScopedCapture capture;
  kit::Task loop = kit::Go("SendLoop", [&] { SendLoop("token-1", 42, ticks); });
  for (uint32_t s = 0; s < 3600; ++s) {
    const kit::WallTime t = kit::WallTime(seconds(kStart + s));
    clock_.SetWall(t);
    ticks.Send(t);
    ticks.Send(t);  // a repeat is always skipped; it returns once the first is dealt with
  }
  ticks.Close();
  loop.Join();

  std::vector<uint32_t> sent;
  for (const ApiStandin::Request& r : standin_->RequestsTo("POST", kCheckinRoute)) {
    sent.push_back(r.Json()["ts"].get<uint32_t>());
  }
  // The first tick sends; each later check-in falls on the second picked for the minute that
  // begins at or after the one before (the start is a whole minute, so the second check-in
  // falls in the first minute too). The seconds were worked out apart from the agent: for the
  // minute m (Unix seconds) and the seed, the first four bytes of MD5 of the big-endian 32-bit
  // m + seed, read big-endian, modulo 60.
  constexpr uint32_t kSecondOfMinute[60] = {
      38, 54, 25, 34, 57, 9,  22, 14, 54, 28, 53, 10, 13, 56, 58, 15, 32, 24, 53, 12,
      2,  34, 28, 56, 1,  28, 24, 37, 17, 10, 28, 47, 3,  8,  37, 13, 22, 15, 56, 22,
      44, 49, 49, 59, 18, 48, 33, 14, 12, 17, 47, 15, 50, 32, 8,  31, 1,  6,  43, 5};
  std::vector<uint32_t> want{kStart};
  for (uint32_t m = 0; m < 60; ++m) want.push_back(kStart + 60 * m + kSecondOfMinute[m]);
  EXPECT_EQ(sent, want);
  ASSERT_GE(sent.size(), 60u);
  for (size_t i = 2; i < sent.size(); ++i) EXPECT_EQ(sent[i] / 60, sent[i - 1] / 60 + 1) << i;
  // Seconds differ from minute to minute.
  std::set<uint32_t> seconds_of_minute;
  for (uint32_t s : sent) seconds_of_minute.insert(s % 60);
  EXPECT_GT(seconds_of_minute.size(), 10u);

  EXPECT_THAT(capture.LinesWithoutPid(),
              Contains(fmt::format("[DEBUG] \tCheckin done! Go again at "
                                   "2021-01-01 00:{:02d}:{:02d} +0000 UTC",
                                   (sent[1] / 60) % 60, sent[1] % 60)));
  // The token seeds the schedule but is never logged.
  EXPECT_THAT(capture.Text(), Not(HasSubstr("token-1")));
}

// The loop as a coroutine task on an executor keeps the same schedule: the first tick, then the
// second picked for each minute (38 in the first, 54 in the second, 25 in the third).
TEST_F(CheckinApiTest, SendLoopTaskOnAnExecutorChecksInOnTheSameSeconds) {
  checkin::Setup("agent", "1", "1 x", client_);
  polytick::TickChan ticks(0);
  kit::Signal ended;
  std::exception_ptr error;
  kit::Executor executor({});
  executor.Spawn("SendLoop", SendLoopTask("token-1", 42, ticks), [&](std::exception_ptr e) {
    error = e;
    ended.Close();
  });
  for (uint32_t s = 0; s < 180; ++s) {
    const kit::WallTime t = kit::WallTime(seconds(kStart + s));
    clock_.SetWall(t);
    ticks.Send(t);
    ticks.Send(t);
  }
  ticks.Close();
  ASSERT_TRUE(ended.WaitFor(kWait));
  EXPECT_EQ(error, nullptr);
  std::vector<uint32_t> sent;
  for (const ApiStandin::Request& r : standin_->RequestsTo("POST", kCheckinRoute)) {
    sent.push_back(r.Json()["ts"].get<uint32_t>());
  }
  EXPECT_THAT(sent, ElementsAre(kStart, kStart + 38, kStart + 60 + 54, kStart + 120 + 25));
}

TEST_F(CheckinApiTest, SendLoopEndsWithoutALastCheckin) {
  checkin::Setup("agent", "1", "1 x", client_);
  polytick::TickChan ticks(1);
  kit::Task loop = kit::Go("SendLoop", [&] { SendLoop("t", 1, ticks); });
  ticks.Send(clock_.Now());
  ticks.Send(clock_.Now() + seconds(1));  // before the next check-in's second
  ticks.Close();
  loop.Join();
  EXPECT_EQ(standin_->RequestsTo("POST", kCheckinRoute).size(), 1u);
}

TEST_F(CheckinApiTest, StartupAndShutdownEvents) {
  log::ScopedCapture capture;
  clock_.Advance(seconds(7));
  SendStartupEvent(*client_, 42, "tq-mongo-metrics", "1.2.3");
  EXPECT_TRUE(SendShutdownEvent(*client_, 42, "received signal terminated"));
  std::vector<ApiStandin::Request> reqs = standin_->RequestsTo("POST", "/api/v2/events");
  ASSERT_EQ(reqs.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    Json body = reqs[i].Json();
    EXPECT_THAT(body["uuid"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{32}"));
    body.erase("uuid");
    EXPECT_EQ(body, Json::parse(std::string(R"({"start": 1609459207, "host": 42, "type": )") +
                                (i == 0 ? R"("Agent Startup", "message": "tq-mongo-metrics )"
                                          R"(starting version 1.2.3")"
                                        : R"("Agent Shutdown", "message": "received signal )"
                                          R"(terminated")") +
                                R"(, "group": "system", "metric": "", "duration": 0,
                                "level": "info", "score": 0, "digest": "0", "meta": ""})"))
        << i;
  }
  EXPECT_THAT(capture.LinesWithoutPid(), ElementsAre("[INFO] sent agent startup event to API",
                                                     "[INFO] sending shutdown event"));

  capture.Clear();
  standin_->SetReply("POST", "/api/v2/events", ApiStandin::Reply::Json(500, "no"));
  SendStartupEvent(*client_, 42, "a", "1");
  EXPECT_FALSE(SendShutdownEvent(*client_, 42, "m"));
  EXPECT_THAT(capture.LinesWithoutPid(),
              ElementsAre("[INFO] could not send agent startup event to API",
                          "[INFO] sending shutdown event",
                          StartsWith("[INFO] could not send shutdown event: HTTP Status Code: 500 "
                                     "Internal Server Error")));
}

}  // namespace
}  // namespace tq::checkin
