#include "runtime/action/action.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/capture.h"
#include "foundation/stats/ewma.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "support/api_standin.h"
#include "transport/api/api_testing.h"
#include "transport/api/client.h"

namespace tq::action {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using support::ApiStandin;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr uint64_t kHost = 42;
constexpr char kEventsRoute[] = "/api/v2/events";
constexpr auto kWait = milliseconds(10000);  // only bounds waits for other tasks

// Keeps every event it is handed; fails each post when `fail` is set.
class RecordingClient : public eventClient {
 public:
  // The event is recorded before the outcome is chosen, so a refused post still shows up in
  // `events` and tests can count attempts rather than successes.
  api::Outcome Create(api::Event& event) override {
    events.Send(event);
    api::Outcome out;
    if (fail) out.error = kit::Error("refused");
    return out;
  }
  kit::Chan<api::Event> events{16};
  bool fail = false;
};

// Timers on a fake clock posting to the service stand-in.
class TimerTest : public ::testing::Test {
 protected:
  // The fake clock is installed before a test body can start a timer, so start times and stale
  // waits are measured on it.
  void SetUp() override {
    ASSERT_TRUE(standin_.ok());
    api::SetBaseURL(standin_->api_uri());
    client_ = api::NewClient(api::testing::kToken);
    SetClock(&clock_);
  }
  void TearDown() override {
    // A run never Done leaves its watch to end on its own: it must be gone before the clock, the
    // log capture and at last the process (whose exit would cut it short) are.
    EXPECT_TRUE(WatchesEnded());
    SetClock(nullptr);
    // Contexts take their client and host from Setup, which outlives a single test; clearing it
    // keeps one test's client from reaching the next.
    action::Setup(nullptr, 0);
    api::SetBaseURL(std::string(api::kDefaultBaseURL));
  }

  // The events the service received, in order.
  std::vector<nlohmann::json> Events() const {
    std::vector<nlohmann::json> events;
    for (const ApiStandin::Request& r : standin_->RequestsTo("POST", kEventsRoute)) {
      events.push_back(r.Json());
    }
    return events;
  }

  std::vector<std::string> Lines() const { return capture_.LinesWithoutPid(); }

  // Waits until no stale watch thread is left in the process.
  static bool WatchesEnded() {
    // Real time is used on purpose: the fake clock moves only when a test advances it, so a
    // deadline on it would never arrive.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      int watches = 0;
      // On Linux this directory has one entry per thread of the process, and its `comm` file holds
      // the thread's name.
      for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(t.path() / "comm");
        std::string name;
        // A thread that exits between the listing and the read leaves nothing to read and is not
        // counted, which is right, as it has ended.
        if (std::getline(comm, name) && name == "action.stale") ++watches;
      }
      if (watches == 0) return true;
      // Checked after the count, so at least one scan is made and a scan that finds no watch
      // succeeds even past the deadline.
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
  }

  kit::FakeClock clock_;
  api::testing::StandinScope standin_{false};
  std::shared_ptr<api::Client> client_;
  log::ScopedCapture capture_;
};

// One run is followed through both reports: nothing at 59 s, the stale event at 60 s from the
// watch, then the completion event at 90 s from Done.
TEST_F(TimerTest, StaleRunReportsAtTheStaleTimeAndAgainAtDone) {
  TimerOptions opts;
  opts.Stale = std::chrono::minutes(1);
  std::unique_ptr<Timer> t = NewEWMATimer(client_, kHost, "collect sizes", opts, nullptr);
  EXPECT_EQ(t->StartTs(), clock_.Now());

  // The watch runs on its own thread. Advancing before it waits on the clock would let it begin
  // its wait at a later time and miss the expected moment.
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(seconds(59));
  // The watch must still be waiting one second short of the limit; this also rules out a report
  // that is merely late.
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_THAT(Events(), IsEmpty());

  clock_.Advance(seconds(1));
  // The post comes from the watch's thread, so it has to be waited for; Advance returning does not
  // mean that it has arrived.
  ASSERT_EQ(standin_->WaitForRequests("POST", kEventsRoute, 1, kWait).size(), 1u);
  const nlohmann::json stale = Events()[0];
  EXPECT_EQ(stale["type"], "Stale Action");
  EXPECT_EQ(stale["level"], "warn");
  EXPECT_EQ(stale["message"], "Action \"collect sizes\" stale after 1m0s");
  EXPECT_EQ(stale["host"], kHost);
  // The event starts when the action was found stale, 60 s into the run, not when the run began.
  EXPECT_EQ(stale["start"], 1609459200 + 60);
  EXPECT_THAT(stale["uuid"].get<std::string>(), MatchesRegex("[0-9a-f]{32}"));

  clock_.Advance(seconds(30));
  EXPECT_EQ(t->Done(), seconds(90));
  // MaxExpected is not set here, so it is passing the stale time that makes the run count as
  // exceeded.
  EXPECT_TRUE(t->Exceeded());
  EXPECT_EQ(t->FinishTs(), clock_.Now());
  // Later calls change nothing and post nothing.
  clock_.Advance(seconds(5));
  EXPECT_EQ(t->Done(), seconds(90));
  // The finish time stays at the first Done, 5 s behind the clock by now.
  EXPECT_EQ(t->FinishTs(), clock_.Now() - seconds(5));

  // No wait is needed: Done posts before it returns.
  const std::vector<nlohmann::json> events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["type"], "Stale Action");
  EXPECT_EQ(events[1]["message"], "Action \"collect sizes\" completed after 1m30s");
  EXPECT_NE(events[1]["uuid"], stale["uuid"]);
  // The two lines differ in their prefix: the stale report is logged under the action's name, the
  // completion under the event type.
  EXPECT_THAT(Lines(),
              ElementsAre("[WARN] collect sizes: Action \"collect sizes\" stale after 1m0s",
                          "[WARN] Stale Action: Action \"collect sizes\" completed after 1m30s"));
}

// The run ends 1 ms before the stale time and well below MaxExpected, so neither limit gives a
// reason to report.
TEST_F(TimerTest, RunDoneBeforeTheStaleTimeReportsNothing) {
  TimerOptions opts;
  opts.Stale = seconds(10);
  opts.MaxExpected = seconds(20);
  std::unique_ptr<Timer> t = NewEWMATimer(client_, kHost, "a", opts, nullptr);
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(milliseconds(9999));
  EXPECT_EQ(t->Done(), milliseconds(9999));
  EXPECT_FALSE(t->Exceeded());
  // The watch has ended: moving past the stale time reports nothing.
  EXPECT_EQ(clock_.Waiters(), 0u);
  clock_.Advance(seconds(60));
  EXPECT_THAT(Events(), IsEmpty());
  EXPECT_THAT(Lines(), IsEmpty());
}

// Each case runs one timer to completion and checks three results together: the Exceeded flag, the
// log lines and the posted event. The limit is strict: 10 s against 10 s is fine, 10.5 s is
// reported. LogCompletion alone gives a DEBUG line but no event.
TEST_F(TimerTest, JudgesTheRunAgainstMaxExpectedAndMapsLevels) {
  struct Case {
    const char* name;
    kit::Duration max_expected;
    kit::Duration run;
    bool log_completion;
    std::string level;
    std::string event_type;
    bool reported;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"no limit", kit::Duration(0), std::chrono::hours(1), false, "", "", false, {}},
      {"no limit, logged",
       kit::Duration(0),
       seconds(5),
       true,
       "",
       "",
       false,
       {"[DEBUG] Stale Action: Action \"a\" completed after 5s"}},
      {"at the limit", seconds(10), seconds(10), false, "", "", false, {}},
      {"over the limit",
       seconds(10),
       milliseconds(10500),
       false,
       "",
       "",
       true,
       {"[WARN] Stale Action: Action \"a\" completed after 10.5s"}},
      {"crit",
       seconds(1),
       seconds(2),
       false,
       "crit",
       "Size Metrics Aborted",
       true,
       {"[ERROR] Size Metrics Aborted: Action \"a\" completed after 2s"}},
      {"info",
       seconds(1),
       seconds(2),
       false,
       "info",
       "",
       true,
       {"[INFO] Stale Action: Action \"a\" completed after 2s"}},
      {"error logs at debug",
       seconds(1),
       seconds(2),
       true,
       "error",
       "",
       true,
       {"[DEBUG] Stale Action: Action \"a\" completed after 2s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests and log lines pile up across cases in the shared fixture, so both are cleared for
    // the exact comparisons below.
    standin_->ClearRequests();
    capture_.Clear();
    TimerOptions opts;
    opts.MaxExpected = c.max_expected;
    opts.LogCompletion = c.log_completion;
    opts.LevelDone = c.level;
    opts.EvtTypeDone = c.event_type;
    std::unique_ptr<Timer> t = NewEWMATimer(client_, kHost, "a", opts, nullptr);
    clock_.Advance(c.run);
    EXPECT_EQ(t->Done(), c.run);
    EXPECT_EQ(t->Exceeded(), c.reported);
    EXPECT_EQ(Lines(), c.lines);
    const std::vector<nlohmann::json> events = Events();
    ASSERT_EQ(events.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      // An empty type or level in the options falls back to "Stale Action" and "warn".
      EXPECT_EQ(events[0]["type"], c.event_type.empty() ? "Stale Action" : c.event_type);
      EXPECT_EQ(events[0]["level"], c.level.empty() ? "warn" : c.level);
    }
  }
}

// With a moving average, the average and not the single run is held against MaxExpected. The
// expected figures fit a weight of 2/31 for the newest run: from 1 s, three runs of 30 s give
// about 2.87 s, 4.62 s and 6.26 s, and only the last is over the 5 s limit.
TEST_F(TimerTest, MovingAverageJudgesAndNamesTheAverage) {
  action::Setup(client_, 7);
  TimerOptions opts;
  opts.MaxExpected = seconds(5);
  opts.LogCompletion = true;
  ewmaContext sizes(opts, ewma::NewMovingAverage());
  // Done still returns the run's own duration; only the judgement and the message use the average.
  auto run = [&](kit::Duration d) {
    std::unique_ptr<Timer> t = sizes.Start("sizes");
    clock_.Advance(d);
    EXPECT_EQ(t->Done(), d);
    return t->Exceeded();
  };
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(run(seconds(1)));
  // One slow run among fast ones moves the average only a little.
  EXPECT_FALSE(run(seconds(30)));
  EXPECT_FALSE(run(seconds(30)));
  EXPECT_THAT(Events(), IsEmpty());
  EXPECT_EQ(Lines().back(), "[DEBUG] Stale Action: Action \"sizes\" completed after 4.621227887s");
  // Once the average passes the limit, the run is reported with the average.
  EXPECT_TRUE(run(seconds(30)));
  const std::vector<nlohmann::json> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "Action \"sizes\" completed after 6.258568023s");
  EXPECT_EQ(events[0]["host"], 7);
}

TEST_F(TimerTest, FailedPostIsLoggedAndNotRetried) {
  standin_->SetReply("POST", kEventsRoute, ApiStandin::Reply::Json(500, "{}"));
  TimerOptions opts;
  opts.MaxExpected = seconds(1);
  stdContext ctx(opts);
  // Setup comes after the context is built, so the context must look up the client no earlier than
  // Start.
  action::Setup(client_, kHost);
  std::unique_ptr<Timer> t = ctx.Start("a");
  clock_.Advance(seconds(2));
  t->Done();
  // A second Done must not post again, even though the first post failed.
  t->Done();
  EXPECT_EQ(Events().size(), 1u);
  // The first line is the completion warning itself, the second the failure to send it.
  ASSERT_EQ(Lines().size(), 2u);
  EXPECT_THAT(Lines()[1], StartsWith("[WARN] failed to send 'Stale Action' event (Action \"a\" "
                                     "completed after 2s): HTTP Status Code: 500"));
}

// Three runs over the limit show the order of choice: the API client if given, else the client in
// the options, else nothing is sent.
TEST_F(TimerTest, EventsGoToTheApiElseTheOptionsClientElseNowhere) {
  auto recorder = std::make_shared<RecordingClient>();
  // Refusing each post makes an attempt on this client visible in the log as well as in its queue.
  recorder->fail = true;
  TimerOptions opts;
  opts.MaxExpected = seconds(1);
  SetEventClient(opts, recorder);
  auto overlong = [&](std::shared_ptr<api::Client> client, const TimerOptions& o) {
    std::unique_ptr<Timer> t = NewEWMATimer(std::move(client), kHost, "a", o, nullptr);
    clock_.Advance(seconds(2));
    t->Done();
  };

  overlong(client_, opts);
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_EQ(recorder->events.Len(), 0u);

  capture_.Clear();
  overlong(nullptr, opts);
  EXPECT_EQ(recorder->events.Len(), 1u);
  EXPECT_THAT(Lines(), ElementsAre("[WARN] Stale Action: Action \"a\" completed after 2s",
                                   "[WARN] failed to send 'Stale Action' event (Action \"a\" "
                                   "completed after 2s): refused"));

  // The no-op client: nothing posted, no failure logged.
  capture_.Clear();
  TimerOptions no_client;
  no_client.MaxExpected = seconds(1);
  overlong(nullptr, no_client);
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_THAT(Lines(), ElementsAre("[WARN] Stale Action: Action \"a\" completed after 2s"));
}

// Destroying the timer without Done does not cancel its watch, so work that is dropped midway
// still gets reported.
TEST_F(TimerTest, AbandonedRunIsStillReportedStale) {
  auto recorder = std::make_shared<RecordingClient>();
  TimerOptions opts;
  opts.Stale = seconds(10);
  opts.LevelStale = "crit";
  opts.EvtTypeDone = "Size Metrics Aborted";
  opts.MsgStale = [](kit::Duration d) { return "gave up after " + kit::FormatDuration(d); };
  SetEventClient(opts, recorder);
  NewEWMATimer(nullptr, kHost, "sizes", opts, nullptr).reset();

  ASSERT_TRUE(clock_.AwaitWaiters(1));
  // Jumping past the 10 s limit to 12 s shows that the message callback gets the time actually
  // elapsed, not the configured limit.
  clock_.Advance(seconds(12));
  api::Event event;
  ASSERT_EQ(recorder->events.RecvFor(kWait, &event), kit::RecvStatus::kValue);
  // The stale report takes its type from EvtTypeDone, though Done is never called.
  EXPECT_EQ(event.Type, "Size Metrics Aborted");
  EXPECT_EQ(event.Level, "crit");
  EXPECT_EQ(event.Message, "gave up after 12s");
  EXPECT_EQ(event.Host, kHost);
  // Read without waiting, which relies on the watch logging its line before it posts the event.
  EXPECT_THAT(Lines(), ElementsAre("[ERROR] sizes: gave up after 12s"));
}

}  // namespace
}  // namespace tq::action
