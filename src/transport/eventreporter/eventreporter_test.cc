#include "transport/eventreporter/eventreporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/capture.h"
#include "foundation/ts/ts.h"
#include "kit/clock.h"
#include "kit/executor.h"
#include "kit/panic.h"
#include "kit/signal.h"
#include "kit/task.h"
#include "support/api_standin.h"
#include "transport/api/api_testing.h"
#include "transport/api/client.h"

namespace tq::eventreporter {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using support::ApiStandin;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr char kEventsRoute[] = "/api/v2/events";
constexpr char kDbError[] = "Database Connection Error";
constexpr auto kWait = milliseconds(10000);  // only bounds waits for the reporter's task

// ReportEvents in its own task, posting to the service stand-in through the API client, with
// "Database Connection Error" resendable every hour. Ticks are handed over one at a time.
class ReportEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.ok());
    api::SetBaseURL(standin_->api_uri());
    client_ = std::make_unique<APIEventClient>(api::NewClient(api::testing::kToken));
    ResendableEventTypes = {kDbError};
    DurableEventTypes.clear();
    SetClock(&clock_);
  }
  void TearDown() override {
    if (task_.Joinable()) {
      if (!ticks_.Closed()) ticks_.Close();
      task_.Join();
    }
    SetClock(nullptr);
    ResendableEventTypes.clear();
    DurableEventTypes.clear();
    api::SetBaseURL(std::string(api::kDefaultBaseURL));
  }

  void Start() {
    task_ = kit::Go("sendEvents",
                    [this] { ReportEvents(*client_, &events_, ticks_, hours(1), &done_); });
  }

  // An event made at `at` after the start of the fake clock.
  static api::Event Make(std::string type, std::string uuid, kit::Duration at = {}) {
    api::Event e;
    e.Start = ts::FromTime(kit::WallTime(seconds(1609459200)) + at);
    e.UUID = std::move(uuid);
    e.Type = std::move(type);
    e.Level = "warn";
    return e;
  }

  // Queues an event and waits until the reporter has taken it off the channel; it has dealt
  // with the event before it looks at the tick channel again.
  void Send(api::Event e) {
    ASSERT_TRUE(SendEvent(&events_, std::move(e)));
    for (auto end = std::chrono::steady_clock::now() + kWait; events_.Len() > 0;) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "event not taken";
      std::this_thread::sleep_for(milliseconds(1));
    }
  }

  // Hands over the tick at `at` after the start, and a second one at the same time that
  // returns once the first pass is over (a pass drops every held event, so the second does
  // nothing).
  void Tick(kit::Duration at) {
    ticks_.Send(t0_ + at);
    ticks_.Send(t0_ + at);
  }

  // The UUIDs of the events the service received, in order.
  std::vector<std::string> Posted() const {
    std::vector<std::string> uuids;
    for (const ApiStandin::Request& r : standin_->RequestsTo("POST", kEventsRoute)) {
      uuids.push_back(r.Json()["uuid"].get<std::string>());
    }
    return uuids;
  }

  void AwaitPosts(size_t n) {
    EXPECT_EQ(standin_->WaitForRequests("POST", kEventsRoute, n, kWait).size(), n);
  }

  kit::FakeClock clock_;
  const kit::WallTime t0_ = clock_.Now();
  api::testing::StandinScope standin_{false};
  std::unique_ptr<APIEventClient> client_;
  EventChan events_{40};
  polytick::TickChan ticks_{0};
  kit::Signal done_;
  kit::Task task_;
};

TEST_F(ReportEventsTest, ResendableTypePostedAtMostOncePerPeriod) {
  log::ScopedCapture capture;
  Start();
  // A burst within a second: only the latest is posted, at the next tick.
  for (int i = 1; i <= 5; ++i) Send(Make(kDbError, "dce-" + std::to_string(i), milliseconds(i)));
  EXPECT_THAT(Posted(), IsEmpty());
  Tick(seconds(1));
  EXPECT_THAT(Posted(), ElementsAre("dce-5"));
  EXPECT_THAT(capture.LinesWithoutPid(),
              ElementsAre("[INFO] created event dce-5/1609459200 (Database Connection Error)"));

  // Ten minutes later: dropped at the next tick.
  Send(Make(kDbError, "dce-6", minutes(10)));
  Tick(minutes(10) + seconds(1));
  // Exactly one period after the post: still not more than the period, dropped.
  Send(Make(kDbError, "dce-7", hours(1)));
  Tick(hours(1) + seconds(1));
  EXPECT_THAT(Posted(), ElementsAre("dce-5"));
  // More than an hour after the post: posted at the next tick.
  Send(Make(kDbError, "dce-8", hours(1) + seconds(1)));
  Tick(hours(1) + seconds(2));
  EXPECT_THAT(Posted(), ElementsAre("dce-5", "dce-8"));
  // The period now runs from that post.
  Send(Make(kDbError, "dce-9", hours(1) + minutes(30)));
  Tick(hours(1) + minutes(30));
  Send(Make(kDbError, "dce-10", hours(2) + seconds(3)));
  Tick(hours(2) + seconds(3));
  EXPECT_THAT(Posted(), ElementsAre("dce-5", "dce-8", "dce-10"));
  // A tick with nothing held posts nothing.
  Tick(hours(5));
  EXPECT_EQ(Posted().size(), 3u);
}

TEST_F(ReportEventsTest, OtherTypesArePostedOnArrivalWhileResendableOnesAreHeld) {
  Start();
  Send(Make(kDbError, "held"));
  Send(Make("Replica Set Change", "rs-1"));
  AwaitPosts(1);
  Send(Make("Replica Set Change", "rs-2"));
  AwaitPosts(2);
  EXPECT_THAT(Posted(), ElementsAre("rs-1", "rs-2"));
  Tick(seconds(1));
  EXPECT_THAT(Posted(), ElementsAre("rs-1", "rs-2", "held"));
  // The events endpoint filled in the empty group, and the record went out whole.
  const nlohmann::json body = standin_->RequestsTo("POST", kEventsRoute)[2].Json();
  EXPECT_EQ(body["group"], "system");
  EXPECT_EQ(body["type"], kDbError);
  EXPECT_EQ(body["level"], "warn");
}

// Closing the event channel alone does not end the reporter: held events are still dealt
// with at the ticks. Closing the tick channel ends it after a last pass, then closes done.
TEST_F(ReportEventsTest, ClosedEventChannelLeavesTheTicksServed) {
  Start();
  Send(Make(kDbError, "held"));
  events_.Close();
  Tick(seconds(1));
  EXPECT_THAT(Posted(), ElementsAre("held"));
  EXPECT_FALSE(done_.Closed());
  ticks_.Close();
  ASSERT_TRUE(done_.WaitFor(kWait));
  task_.Join();
  EXPECT_EQ(Posted().size(), 1u);
}

// The last pass posts every held event regardless of the period, even one whose type was
// posted a moment before.
TEST_F(ReportEventsTest, LastPassPostsHeldEventsRegardlessOfThePeriod) {
  Start();
  Send(Make(kDbError, "first"));
  Tick(seconds(1));
  Send(Make(kDbError, "second", seconds(1)));
  EXPECT_FALSE(done_.Closed());
  ticks_.Close();
  ASSERT_TRUE(done_.WaitFor(kWait));
  task_.Join();
  EXPECT_THAT(Posted(), ElementsAre("first", "second"));
}

// A failed post is logged and not retried, and it does not count as a post of its type: the
// next event of the type goes out at the next tick instead of an hour later.
TEST_F(ReportEventsTest, FailedPostDoesNotMarkTheTypeAsSent) {
  log::ScopedCapture capture;
  standin_->QueueReply("POST", kEventsRoute, ApiStandin::Reply::Json(500, "down"), 2);
  Start();
  Send(Make(kDbError, "lost"));
  Tick(seconds(1));
  Send(Make("Other", "other-lost"));
  AwaitPosts(2);
  Send(Make(kDbError, "retry", seconds(2)));
  Tick(seconds(3));
  EXPECT_THAT(Posted(), ElementsAre("lost", "other-lost", "retry"));
  // Now posted: the next one within the hour is dropped.
  Send(Make(kDbError, "dropped", seconds(4)));
  Tick(seconds(5));
  EXPECT_EQ(Posted().size(), 3u);

  const std::vector<std::string> lines = capture.LinesWithoutPid();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0],
              StartsWith("[WARN] error sending event to API: HTTP Status Code: 500 Internal "
                         "Server Error"));
  EXPECT_THAT(lines[1], StartsWith("[WARN] error sending event to API: HTTP Status Code: 500"));
  EXPECT_EQ(lines[2], "[INFO] created event retry/1609459202 (Database Connection Error)");
}

// The loop as a coroutine task on an executor: other types go out on arrival, the latest held
// event of a resendable type at the next tick, at most once an hour, and the last pass posts
// what is still held.
TEST_F(ReportEventsTest, ReportEventsTaskOnAnExecutorHoldsAndPostsAlike) {
  kit::Signal ended;
  std::exception_ptr error;
  kit::Executor executor({});
  executor.Spawn("sendEvents", ReportEventsTask(*client_, &events_, ticks_, hours(1), &done_),
                 [&](std::exception_ptr e) {
                   error = e;
                   ended.Close();
                 });
  Send(Make(kDbError, "dce-1"));
  Send(Make(kDbError, "dce-2", milliseconds(1)));
  Send(Make("Replica Set Change", "rs-1"));
  AwaitPosts(1);
  Tick(seconds(1));
  EXPECT_THAT(Posted(), ElementsAre("rs-1", "dce-2"));
  Send(Make(kDbError, "dce-3", minutes(10)));
  Tick(minutes(10));  // within the hour: dropped
  Send(Make(kDbError, "dce-4", minutes(11)));
  ticks_.Close();
  ASSERT_TRUE(ended.WaitFor(kWait));
  EXPECT_EQ(error, nullptr);
  EXPECT_TRUE(done_.Closed());
  EXPECT_THAT(Posted(), ElementsAre("rs-1", "dce-2", "dce-4"));
}

TEST(SendEventTest, NoChannelFullChannelAndQueued) {
  log::ScopedCapture capture;
  EXPECT_FALSE(SendEvent(nullptr, api::Event{}));
  EXPECT_THAT(capture.Lines(), IsEmpty());

  EventChan events(1);
  api::Event e;
  e.UUID = "a";
  EXPECT_TRUE(SendEvent(&events, e));
  e.UUID = "b";
  EXPECT_FALSE(SendEvent(&events, e));
  EXPECT_THAT(capture.LinesWithoutPid(),
              ElementsAre("[DEBUG] Unable to send event - events channel full."));
  api::Event got;
  ASSERT_EQ(events.TryRecv(&got), kit::RecvStatus::kValue);
  EXPECT_EQ(got.UUID, "a");
}

// Durable types: a failed post is kept (the latest per type) and posted again every 60 s.
TEST_F(ReportEventsTest, DurableTypesAreRetriedEveryMinute) {
  DurableEventTypes = {"Fault"};
  standin_->QueueReply("POST", kEventsRoute, ApiStandin::Reply::Json(500, "down"), 3);
  Start();
  Send(Make("Fault", "fault-1"));
  AwaitPosts(1);
  Send(Make("Fault", "fault-2"));  // replaces the first among the kept ones
  AwaitPosts(2);
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(seconds(60));  // the retry fails once more
  AwaitPosts(3);
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(seconds(60));  // and then goes through
  AwaitPosts(4);
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(seconds(60));  // nothing is kept any more
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  ticks_.Close();
  ASSERT_TRUE(done_.WaitFor(kWait));
  task_.Join();
  EXPECT_THAT(Posted(), ElementsAre("fault-1", "fault-2", "fault-2", "fault-2"));
}

// Posts through a function, to change the registered types from inside the reporter's task.
class HookClient : public EventClient {
 public:
  explicit HookClient(std::function<void(api::Event&)> hook) : hook_(std::move(hook)) {}
  api::Outcome Create(api::Event& event) override {
    hook_(event);
    api::Outcome out;
    out.response.emplace();
    out.response->status_code = 200;
    return out;
  }

 private:
  std::function<void(api::Event&)> hook_;
};

TEST(ReportEventsPanicTest, DurableTypeRegisteredAfterTheStartPanics) {
  ResendableEventTypes.clear();
  DurableEventTypes.clear();
  HookClient client([](api::Event&) { DurableEventTypes.insert("Late"); });
  EventChan events(2);
  api::Event first;
  first.Type = "Early";
  api::Event late;
  late.Type = "Late";
  ASSERT_TRUE(SendEvent(&events, first));
  ASSERT_TRUE(SendEvent(&events, late));
  polytick::TickChan ticks(0);
  kit::Signal done;
  try {
    ReportEvents(client, &events, ticks, hours(1), &done);
    ADD_FAILURE() << "no panic";
  } catch (const kit::Panic& p) {
    EXPECT_EQ(p.text(), "Event registered after ReportEvents");
  }
  EXPECT_TRUE(done.Closed());
  DurableEventTypes.clear();
}

}  // namespace
}  // namespace tq::eventreporter
