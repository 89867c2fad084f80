// The status poller: samples and server events over scripted replies, against the MongoDB
// replay server (with the event reporter and the API stand-in for the connection-error event),
// and the restart exit in a child process.
#include "mongo/status/poller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/log/capture.h"
#include "kit/exit.h"
#include "kit/task.h"
#include "mongo/cmd/driver_counters.h"
#include "mongo/cmd/replay_test_util.h"
#include "mongo/status/points.h"
#include "mongo/status/status_test_util.h"
#include "runtime/dbagent/options.h"
#include "support/api_standin.h"
#include "support/mongo/replay_server.h"
#include "transport/api/api_testing.h"

namespace tq::status {
namespace {

using mongoreplay::Doc;
using mongoreplay::Role;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint64_t kHost = 42;
constexpr int64_t kT0 = 1700000000;  // the second of the first tick

std::string StatusJson(int64_t uptime, int64_t current, int64_t available) {
  return fmt::format(
      R"({{"ok": 1, "version": "4.2.8", "uptime": {}, "connections": {{"current": {},
          "available": {}}}}})",
      uptime, current, available);
}

// Answers serverStatus with the next scripted outcome (the last one repeats).
class ScriptedRunner : public cmd::CommandRunner {
 public:
  void Add(const std::string& json) { script_.push_back(*cmd::Document::FromJson(json)); }
  void AddError(kit::Error e) { script_.push_back(std::move(e)); }

  kit::Result<cmd::Document> RunCommandReply(std::string_view, const cmd::Document& command,
                                             const cmd::Document*) const override {
    return RunCommandDefaultDBReply(command, nullptr);
  }
  kit::Result<cmd::Document> RunCommandDefaultDBReply(const cmd::Document& command,
                                                      const cmd::Document*) const override {
    std::lock_guard<std::mutex> l(mu_);
    EXPECT_EQ(command.view().FirstKey(), "serverStatus");
    if (script_.empty()) return kit::Error("nothing scripted");
    kit::Result<cmd::Document> r = script_.front();
    if (script_.size() > 1) script_.pop_front();
    return r;
  }

 private:
  mutable std::mutex mu_;
  mutable std::deque<kit::Result<cmd::Document>> script_;
};

// getStatus on its own task with channels the test reads; ticks are handed over one by one,
// so that when Tick returns the poller has finished every earlier tick.
class Poller {
 public:
  explicit Poller(PollerOptions options, size_t event_capacity = 40,
                  eventreporter::EventChan* events = nullptr)
      : own_events_(event_capacity),
        events_(events != nullptr ? *events : own_events_),
        options_(options) {
    task_ =
        kit::Go("getStatus", [this] { getStatus(samples_, nullptr, &events_, ticks_, options_); });
  }
  ~Poller() { Stop(); }

  void Tick(int64_t n) { ticks_.Send(kit::WallTime(seconds(kT0 + n))); }
  // Ticks and waits for the tick's sample (the poll succeeded and its events are sent).
  void Poll(int64_t n) {
    Tick(n);
    telemetry::Sample s;
    ASSERT_EQ(samples_.RecvFor(seconds(10), &s), kit::RecvStatus::kValue);
    received_.push_back(std::move(s));
  }
  void Stop() {
    if (!task_.Joinable()) return;
    ticks_.Close();
    task_.Join();
  }
  std::vector<telemetry::Sample> Samples() {
    std::vector<telemetry::Sample> out = std::move(received_);
    for (auto& s : Drain(samples_)) out.push_back(std::move(s));
    return out;
  }
  std::vector<api::Event> Events() { return Drain(events_); }
  eventreporter::EventChan& events() { return events_; }

 private:
  template <class T>
  static std::vector<T> Drain(kit::Chan<T>& ch) {
    std::vector<T> out;
    T v;
    while (ch.TryRecv(&v) == kit::RecvStatus::kValue) out.push_back(std::move(v));
    return out;
  }

  SampleChan samples_{64};
  std::vector<telemetry::Sample> received_;
  eventreporter::EventChan own_events_;
  eventreporter::EventChan& events_;
  polytick::TickChan ticks_{0};
  PollerOptions options_;
  kit::Task task_;
};

class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_options_ = dbagent::options;
    dbagent::options.host_id = kHost;
    saved_hook_ = exitHook;
    exitHook = [this](int code, const std::string& text) {
      std::lock_guard<std::mutex> l(mu_);
      exits_.emplace_back(code, text);
      cv_.notify_all();
    };
  }
  void TearDown() override {
    exitHook = saved_hook_;
    dbagent::options = saved_options_;
  }
  std::vector<std::pair<int, std::string>> Exits() {
    std::lock_guard<std::mutex> l(mu_);
    return exits_;
  }
  bool WaitForExit() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, seconds(10), [this] { return !exits_.empty(); });
  }
  PollerOptions Options(const cmd::CommandRunner& db, int64_t threshold = 95) {
    PollerOptions o;
    o.db = &db;
    o.clock = &clock_;
    o.max_db_conns_threshold = threshold;
    return o;
  }

  kit::FakeClock clock_;
  dbagent::Options saved_options_;
  ExitHook saved_hook_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<int, std::string>> exits_;
};

void ExpectEvent(const api::Event& e, std::string_view type, std::string_view metric, int64_t start,
                 const std::string& message) {
  EXPECT_EQ(e.Type, type);
  EXPECT_EQ(e.Metric, metric);
  EXPECT_EQ(e.Level, "warn");
  EXPECT_EQ(e.Host, kHost);
  EXPECT_EQ(e.Start.value(), static_cast<uint32_t>(start));
  EXPECT_EQ(e.Message, message);
  EXPECT_EQ(e.UUID.size(), 32u);
  EXPECT_EQ(e.UUID.find_first_not_of("0123456789abcdef"), std::string::npos) << e.UUID;
}

TEST_F(PollerTest, FirstReplyGivesASampleAndNoEvent) {
  ScriptedRunner db;
  db.Add(StatusJson(5, 100, 0));  // at the limit, and any uptime
  Poller p(Options(db));
  p.Tick(0);
  p.Stop();
  auto samples = p.Samples();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].Host, kHost);
  EXPECT_EQ(samples[0].Timestamp.value(), static_cast<uint32_t>(kT0));
  const telemetry::Specimen* up = samples[0].Get("mongo.status.uptime");
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->Value, 5);
  EXPECT_EQ(up->Type, 'g');
  ASSERT_NE(samples[0].Get("mongo.status.connections.current"), nullptr);
  EXPECT_EQ(samples[0].Get("mongo.status.connections.current")->Value, 100);
  EXPECT_TRUE(p.Events().empty());
}

// The option at 0 or below, and replies without connection counts, raise no connection-limit
// event, whatever the counts: each case would cross the threshold computed from them without
// its guard. At 0 the threshold itself is always 0, so the option and the threshold guards
// stop the same replies; below 0 counts that add up to less than nothing make a positive
// threshold, which only the option guard stops.
TEST_F(PollerTest, NoConnectionEventWithoutAThreshold) {
  struct Case {
    const char* name;
    int64_t threshold;
    int64_t current, available;
  } cases[] = {
      {"option 0", 0, 1000, 0}, {"option below 0", -5, 1000, -3000}, {"no counts", 95, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner db;
    db.Add(StatusJson(5, c.current, c.available));
    Poller p(Options(db, c.threshold));
    for (int i = 0; i < 3; ++i) p.Tick(i);
    p.Stop();
    EXPECT_EQ(p.Samples().size(), 3u);
    EXPECT_TRUE(p.Events().empty());
  }
}

// A full event channel leaves the alert down, so the next tick tries again.
TEST_F(PollerTest, ConnectionEventRetriedWhenTheChannelIsFull) {
  ScriptedRunner db;
  db.Add(StatusJson(5, 10, 90));
  db.Add(StatusJson(6, 96, 4));
  Poller p(Options(db), 1);
  api::Event filler;
  filler.Type = "filler";
  ASSERT_TRUE(p.events().TrySend(filler));
  log::ScopedCapture logs;
  p.Poll(0);
  p.Poll(1);  // crossing, channel full
  p.Poll(2);  // still full
  auto lines = logs.LinesWithoutPid();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[WARN] Unable to queue event for max db connections threshold"),
            2);
  ASSERT_EQ(p.Events().size(), 1u);  // the filler
  p.Poll(3);
  p.Stop();
  auto events = p.Events();
  ASSERT_EQ(events.size(), 1u);
  ExpectEvent(events[0], kMaxConnectionsEvent, "mongo.status.connections.current", kT0 + 3,
              "Current connections of 96 crossed threshold limit of 95");
}

// A failed poll sends nothing but the connection-error event and keeps the last uptime, so a
// restart during an outage is seen on the next reply; the exit follows 5 s later.
TEST_F(PollerTest, RestartAfterAnOutage) {
  ScriptedRunner db;
  db.Add(StatusJson(100, 1, 99));
  db.Add(StatusJson(100, 1, 99));  // equal: no restart
  db.AddError(kit::Error("server selection timeout: no reachable servers", -1));
  db.AddError(kit::Error("connection closed: no reachable servers (retrying)", -2));
  db.Add(StatusJson(99, 1, 99));
  Poller p(Options(db));
  for (int i = 0; i < 5; ++i) p.Tick(i);
  p.Stop();
  EXPECT_EQ(p.Samples().size(), 3u);
  auto events = p.Events();
  ASSERT_EQ(events.size(), 2u);
  // Only an error text that ends with the words is a connection error.
  ExpectEvent(events[0], kConnectionErrorEvent, "", kT0 + 2,
              "server selection timeout: no reachable servers");
  ExpectEvent(events[1], kRestartEvent, "mongo.status.uptime", ts::Now(clock_).value(),
              "uptime 100 -> 99");

  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(milliseconds(4900));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(Exits().empty());
  clock_.Advance(milliseconds(100));
  ASSERT_TRUE(WaitForExit());
  EXPECT_EQ(Exits(), (std::vector<std::pair<int, std::string>>{
                         {31, "database server restart/failover detected; exiting"}}));
}

// The same error is logged once, also across a success between (the logger is sticky), and
// again after 300 s; another error at once, and the first one again when it comes back.
TEST_F(PollerTest, ErrorsAreLoggedOncePerInterval) {
  ScriptedRunner db;
  const kit::Error a("(Unauthorized) not authorized on admin to execute command", 13);
  const kit::Error b("socket timeout", -2);
  db.AddError(a);
  db.Add(StatusJson(5, 1, 99));
  db.AddError(a);
  db.Add(StatusJson(6, 1, 99));
  db.AddError(a);
  db.AddError(b);
  db.AddError(a);
  Poller p(Options(db));
  log::ScopedCapture logs;
  p.Tick(0);
  p.Poll(1);
  p.Tick(2);
  p.Poll(3);
  clock_.Advance(seconds(300));
  p.Tick(4);
  p.Tick(5);
  p.Tick(6);
  p.Stop();
  const std::string la = "[WARN] getStatus: " + a.text();
  const std::string lb = "[WARN] getStatus: " + b.text();
  EXPECT_EQ(logs.LinesWithoutPid(), (std::vector<std::string>{la, la, lb, la}));
  EXPECT_EQ(p.Samples().size(), 2u);
  EXPECT_TRUE(p.Events().empty());
}

// ---- against the replay server

TEST_F(PollerTest, ConnectionsNearTheLimitOnTheReplayServer) {
  auto server = cmd::testing::StartReplay(Role::kStandalone, "4.0.4");
  auto base = mongoreplay::LoadServerStatus(testing::FixturesDir(), "4.0.4");
  ASSERT_TRUE(base.ok());
  const Doc ok = mongoreplay::Edit(*base, Doc::Json(R"({"ok": 1.0})"));
  struct Step {
    int64_t current, available;
  } steps[] = {{950, 50},  // first reply: no detection
               {900, 100}, {950, 50}, {990, 10}, {950, 50}, {949, 51}, {980, 20}};
  std::vector<Doc> replies;
  int64_t uptime = 100;
  for (const Step& s : steps) {
    replies.push_back(
        mongoreplay::Edit(ok, Doc::Json(fmt::format(R"({{"uptime": {}, "connections.current": {},
                                      "connections.available": {}}})",
                                                    uptime++, s.current, s.available))));
  }
  server->SetSequence("serverStatus", replies);
  cmd::MongoDBConnector conn = cmd::testing::Connector(server->port());
  Poller p(Options(conn));
  for (size_t i = 0; i < std::size(steps); ++i) p.Tick(static_cast<int64_t>(i));
  p.Stop();
  EXPECT_EQ(p.Samples().size(), std::size(steps));
  auto events = p.Events();
  ASSERT_EQ(events.size(), 2u);
  ExpectEvent(events[0], kMaxConnectionsEvent, "mongo.status.connections.current", kT0 + 2,
              "Current connections of 950 crossed threshold limit of 950");
  ExpectEvent(events[1], kMaxConnectionsEvent, "mongo.status.connections.current", kT0 + 6,
              "Current connections of 980 crossed threshold limit of 950");
  EXPECT_EQ(server->Count("serverStatus"), std::size(steps));
}

// The poller's first sample of each recorded server is the golden list of that version.
TEST_F(PollerTest, SamplesFromTheWireMatchTheGoldenFiles) {
  for (const std::string& v : mongoreplay::RecordedServerVersions()) {
    SCOPED_TRACE(v);
    auto server = cmd::testing::StartReplay(Role::kStandalone, v);
    cmd::MongoDBConnector conn = cmd::testing::Connector(server->port());
    Poller p(Options(conn));
    p.Tick(0);
    p.Stop();
    auto samples = p.Samples();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(FormatPoints(samples[0]),
              testing::ReadFile(testing::TestdataDir() + "/points_" + v + ".tsv"));
  }
}

bool WaitUntilEmpty(eventreporter::EventChan& ch) {
  for (int i = 0; i < 1000 && ch.Len() > 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  return ch.Len() == 0;
}

// The server goes away: the poller sends a connection-error event on every failed tick, and
// the event reporter posts one per resend period.
TEST_F(PollerTest, ServerGoingAwayOnTheReplayServer) {
  api::testing::StandinScope standin(false);
  ASSERT_TRUE(standin.ok());
  api::SetBaseURL(standin->api_uri());
  auto api_client = api::NewClient(api::testing::kToken);
  auto saved_types = eventreporter::ResendableEventTypes;
  eventreporter::ResendableEventTypes.insert(std::string(kConnectionErrorEvent));

  auto server = cmd::testing::StartReplay(Role::kStandalone, "4.0.4");
  cmd::MongoDBConnector conn = cmd::testing::Connector(server->port(), "admin", milliseconds(300));
  eventreporter::EventChan events(40);
  int64_t tick = 0;
  // One poller run of `n` ticks; returns the events it sent.
  auto poll = [&](int n) {
    Poller p(Options(conn), 0, &events);
    for (int i = 0; i < n; ++i) p.Tick(tick++);
    p.Stop();
    return p.Samples().size();
  };

  EXPECT_EQ(poll(1), 1u);
  server->Stop();
  EXPECT_EQ(poll(4), 0u);
  // Every failed tick whose error says so sent an event (the first one after the server went
  // away may fail on the dropped connection instead).
  ASSERT_GE(events.Len(), 3u);
  for (size_t n = events.Len(); n > 0; --n) {
    api::Event e;
    ASSERT_EQ(events.TryRecv(&e), kit::RecvStatus::kValue);
    EXPECT_EQ(e.Type, kConnectionErrorEvent);
    EXPECT_TRUE(e.Message.ends_with("no reachable servers")) << e.Message;
    ASSERT_TRUE(events.TrySend(e));
  }

  polytick::TickChan reporter_ticks(0);
  eventreporter::APIEventClient poster(api_client);
  kit::Task reporter = kit::Go("ReportEvents", [&] {
    eventreporter::ReportEvents(poster, &events, reporter_ticks, std::chrono::hours(1), nullptr);
  });
  auto report = [&](int64_t n) { reporter_ticks.Send(kit::WallTime(seconds(kT0 + n))); };
  const std::string route = "/api/v2/events";
  auto posts = [&](size_t n) {
    return standin->WaitForRequests("POST", route, n, milliseconds(10000)).size();
  };

  ASSERT_TRUE(WaitUntilEmpty(events));
  report(10);  // the burst: one post
  EXPECT_EQ(posts(1), 1u);
  poll(2);
  ASSERT_TRUE(WaitUntilEmpty(events));
  report(20);  // within the period: dropped
  poll(2);
  ASSERT_TRUE(WaitUntilEmpty(events));
  report(10 + 3600 + 1);  // the period has passed: posted again
  EXPECT_EQ(posts(2), 2u);
  reporter_ticks.Close();
  reporter.Join();
  EXPECT_EQ(standin->RequestsTo("POST", route).size(), 2u);

  for (const auto& r : standin->RequestsTo("POST", route)) {
    nlohmann::json e = r.Json();
    EXPECT_EQ(e["type"], kConnectionErrorEvent);
    EXPECT_EQ(e["level"], "warn");
    EXPECT_EQ(e["host"], kHost);
    const std::string message = e["message"];
    EXPECT_TRUE(message.ends_with("no reachable servers")) << message;
  }
  eventreporter::ResendableEventTypes = saved_types;
  api::SetBaseURL(std::string(api::kDefaultBaseURL));
}

// ---- the exit, in a child process

void RestartThenExit() {
  cmd::UnlinkDriverCounters();  // this process ends through kit::Exit, as the agent does
  dbagent::options.host_id = kHost;
  kit::FakeClock clock;
  auto server = cmd::testing::StartReplay(Role::kStandalone, "4.0.4");
  auto base = mongoreplay::LoadServerStatus(testing::FixturesDir(), "4.0.4");
  const Doc ok = mongoreplay::Edit(*base, Doc::Json(R"({"ok": 1.0})"));
  server->SetSequence("serverStatus", {mongoreplay::Edit(ok, Doc::Json(R"({"uptime": 3600})")),
                                       mongoreplay::Edit(ok, Doc::Json(R"({"uptime": 2})"))});
  cmd::MongoDBConnector conn = cmd::testing::Connector(server->port());
  PollerOptions o;
  o.db = &conn;
  o.clock = &clock;
  Poller p(o);
  p.Tick(0);
  p.Tick(1);
  api::Event e;
  if (p.events().RecvFor(seconds(10), &e) == kit::RecvStatus::kValue) {
    std::fprintf(stderr, "event: %s / %s / %s\n", e.Type.c_str(), e.Metric.c_str(),
                 e.Message.c_str());
  }
  clock.AwaitWaiters(1);
  clock.Advance(milliseconds(4900));
  std::this_thread::sleep_for(milliseconds(100));
  std::fprintf(stderr, "still running\n");
  clock.Advance(milliseconds(100));
  std::this_thread::sleep_for(seconds(20));
  kit::Exit(99);  // the exit did not come
}

class PollerExitTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(PollerExitTest, ServerRestartEndsTheProcessWith31) {
  EXPECT_EXIT(RestartThenExit(), ::testing::ExitedWithCode(31),
              "event: Database Server Restart / mongo.status.uptime / uptime 3600 -> 2\n"
              "still running\n"
              ".*\\[FATAL\\] pid\\[[0-9]+\\] database server restart/failover detected; exiting");
}

}  // namespace
}  // namespace tq::status
