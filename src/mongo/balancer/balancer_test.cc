// The balancer trackers: the round timing table, and both trackers against a config server of
// the MongoDB replay server (scripted settings documents and balancer status replies).
#include "mongo/balancer/balancer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/log/capture.h"
#include "mongo/cmd/replay_test_util.h"
#include "mongo/repl/tracker_test_util.h"
#include "support/api_standin.h"  // linked for the shared test helpers
#include "support/mongo/replay_server.h"

namespace tq::balancer {
namespace {

using mongoreplay::Doc;
using mongoreplay::Role;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Differs from 0, the default of host_id, so a sample or event whose host was never filled in
// fails the host checks.
constexpr uint64_t kHost = 9;

using repl::testing::At;
using repl::testing::GaugePoints;

// Takes what is queued and returns at the first receive without a value, so it never waits. Each
// call empties the channel, which lets a test tie events to the steps taken since the previous
// Drain.
std::vector<api::Event> Drain(eventreporter::EventChan& events) {
  std::vector<api::Event> out;
  api::Event e;
  while (events.TryRecv(&e) == kit::RecvStatus::kValue) out.push_back(e);
  return out;
}

BalancerStatusResponse Status(bool in_round, int64_t rounds) {
  BalancerStatusResponse r;
  r.Ok = 1;
  r.Mode = "full";
  r.InBalancerRound = in_round;
  r.NumBalancerRounds = rounds;
  return r;
}

using Want = std::map<std::string, double>;

// Drives a balancerTracker directly with made-up replies and times; no server or task takes part.
// The tracker points into the two channels, so tracker_ is declared after them and destroyed
// before them.
class RoundTest : public ::testing::Test {
 protected:
  RoundTest() : tracker_(newBalancerTracker(&samples_, &events_, kHost)) {
    // Counting ids replace the random ones, so a test can name the id it expects: the first event
    // gets "id1".
    tracker_.getUuid = [this] { return "id" + std::to_string(++ids_); };
  }
  // Feeds one poll at second `t` and takes its sample out again. Removing it each time also keeps
  // the channel of 10 from filling, as a send to a full sample channel would wait with nobody
  // receiving.
  Want Advance(int64_t t, bool in_round, int64_t rounds) {
    tracker_.advance(At(t), Status(in_round, rounds));
    telemetry::Sample s;
    EXPECT_EQ(samples_.TryRecv(&s), kit::RecvStatus::kValue);
    EXPECT_EQ(s.Host, kHost);
    EXPECT_EQ(s.Timestamp.value(), t);
    return GaugePoints(s);
  }

  SampleChan samples_{10};
  eventreporter::EventChan events_{40};
  int ids_ = 0;
  balancerTracker tracker_;
};

// Round 7 is first seen at 100, where it has no length to report yet. At 101 it has run 101 - 100
// = 1 second, and the idle reply at 105 ends it with 105 - 100 = 5 seconds.
TEST_F(RoundTest, ARoundTimedToItsEnd) {
  EXPECT_EQ(Advance(100, true, 7), (Want{{"mongo.balancer.running", 1}}));
  EXPECT_EQ(Advance(101, true, 7),
            (Want{{"mongo.balancer.running", 1}, {"mongo.balancer.current_round.time_s", 1}}));
  EXPECT_THAT(Drain(events_), IsEmpty());
  EXPECT_EQ(Advance(105, false, 7), (Want{{"mongo.balancer.previous_round.time_s", 5}}));
  std::vector<api::Event> ev = Drain(events_);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Type, "Balancer Round Complete");
  EXPECT_EQ(ev[0].Metric, "mongo.balancer.running");
  EXPECT_EQ(ev[0].Message, "Balancer round 7 finished after 5 seconds");
  EXPECT_EQ(ev[0].Duration, 5);
  // The event is stamped with the poll that noticed the end (105), not with the start of the round
  // (100).
  EXPECT_EQ(ev[0].Start.value(), 105u);
  EXPECT_EQ(ev[0].Level, "info");
  EXPECT_EQ(ev[0].Host, kHost);
  EXPECT_EQ(ev[0].UUID, "id1");
  EXPECT_EQ(tracker_.state, idle);
  // Idle polls keep reporting the last round.
  EXPECT_EQ(Advance(106, false, 7), (Want{{"mongo.balancer.previous_round.time_s", 5}}));
  EXPECT_THAT(Drain(events_), IsEmpty());
}

// The balancer may go from one round to the next between two polls, so no idle reply is seen. The
// changed round number then ends round 7 at 103 - 100 = 3 seconds, and the same poll starts the
// timing of round 8.
TEST_F(RoundTest, ANewRoundEndsTheOneBefore) {
  Advance(100, true, 7);
  EXPECT_EQ(Advance(103, true, 8),
            (Want{{"mongo.balancer.running", 1}, {"mongo.balancer.previous_round.time_s", 3}}));
  std::vector<api::Event> ev = Drain(events_);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Message, "Balancer round 7 finished after 3 seconds");
  // Round 8 is timed from 103.
  EXPECT_EQ(Advance(104, true, 8), (Want{{"mongo.balancer.running", 1},
                                         {"mongo.balancer.current_round.time_s", 1},
                                         {"mongo.balancer.previous_round.time_s", 3}}));
  EXPECT_EQ(tracker_.round, 8);
}

// A `round` of 0 also means that no round is being timed. When round 1 follows at 102, the two
// seconds since 100 therefore give neither an event nor a previous-round gauge, and timing starts
// at 102.
TEST_F(RoundTest, RoundZeroEndsSilentlyOnlyWhenANewRoundFollows) {
  Advance(100, true, 0);
  EXPECT_EQ(Advance(102, true, 1), (Want{{"mongo.balancer.running", 1}}));
  EXPECT_THAT(Drain(events_), IsEmpty());
  EXPECT_EQ(tracker_.started.value(), 102u);
}

// A clock that steps back during a round gives spans of 0, never the wrapped difference.
TEST_F(RoundTest, AClockSteppingBackGivesZeroSpans) {
  EXPECT_EQ(Advance(100, true, 7), (Want{{"mongo.balancer.running", 1}}));
  EXPECT_EQ(Advance(98, true, 7),
            (Want{{"mongo.balancer.running", 1}, {"mongo.balancer.current_round.time_s", 0}}));
  // The round's end and a new round's start both report a span of 0.
  EXPECT_EQ(Advance(97, true, 8), (Want{{"mongo.balancer.running", 1}}));
  // Round 8 was first seen at 97, so ending it at 90 gives a span of 0. A previous duration of 0
  // counts as none and its gauge is left out, which leaves this sample empty, while the event is
  // still sent.
  EXPECT_EQ(Advance(90, false, 8), (Want{}));
  std::vector<api::Event> ev = Drain(events_);
  ASSERT_EQ(ev.size(), 2u);
  for (const api::Event& e : ev) EXPECT_EQ(e.Duration, 0);
  EXPECT_EQ(ev[0].Message, "Balancer round 7 finished after 0 seconds");
  EXPECT_EQ(ev[1].Message, "Balancer round 8 finished after 0 seconds");
}

// Before the reset, round 7 has lasted 3 seconds and round 8 has been timed since 104. Afterwards
// the 3 is gone from the samples, and round 8 ends with 112 - 110 = 2 seconds instead of 112 - 104
// = 8.
TEST_F(RoundTest, ResetForgetsTheRoundAndThePreviousOne) {
  Advance(100, true, 7);
  Advance(103, false, 7);
  Advance(104, true, 8);
  // Throws away the event of round 7, so the count at the end of the test covers the end of round
  // 8 alone.
  Drain(events_);
  tracker_.Reset();
  // The running round 8 is timed afresh and its end is reported from the new start.
  EXPECT_EQ(Advance(110, true, 8), (Want{{"mongo.balancer.running", 1}}));
  EXPECT_EQ(Advance(112, false, 8), (Want{{"mongo.balancer.previous_round.time_s", 2}}));
  ASSERT_EQ(Drain(events_).size(), 1u);
}

// A cursor reply of config.settings holding `doc`, or nothing.
Doc SettingsReply(const std::optional<Doc>& doc) {
  // No document gives an empty firstBatch, which is how a server answers a find that matches
  // nothing. The cursor id 0 in the reply marks the cursor as exhausted, so the driver asks for no
  // further batch.
  std::string batch = doc ? doc->ToJson() : "";
  return Doc::Json(R"({"cursor": {"firstBatch": [)" + batch +
                   R"(], "id": {"$numberLong": "0"}, "ns": "config.settings"}, "ok": 1.0})");
}

// Returns an optional so that documents and std::nullopt, standing for a missing document, can be
// mixed in one list of replies.
std::optional<Doc> Balancer(bool stopped) {
  return Doc::Json(std::string(R"({"_id": "balancer", "mode": "full", "stopped": )") +
                   (stopped ? "true" : "false") + "}");
}

// Runs TrackBalancerConfig over one tick per settings reply, queued before it starts.
struct ConfigRun {
  std::vector<telemetry::Sample> samples;
  std::vector<api::Event> events;
};

// Runs the body on the calling thread. Ticks are stamped from 1000 upwards and each poll makes one
// find, so the reply at index i belongs to the tick 1000 + i.
ConfigRun RunConfig(mongoreplay::Server& server, std::vector<std::optional<Doc>> settings,
                    kit::FakeClock& clock) {
  std::vector<Doc> replies;
  for (const auto& s : settings) replies.push_back(SettingsReply(s));
  server.SetSequence(mongoreplay::Match("find", "settings", "config"), replies);
  cmd::MongoDBConnector conn = cmd::testing::Connector(server.port());
  BalancerEnv env{kHost, &conn, &clock};
  // One slot for each tick is enough, as a poll sends at most one sample. A smaller channel could
  // block the body for good, because nothing is received until it has returned.
  SampleChan samples(settings.size());
  eventreporter::EventChan events(40);
  polytick::TickChan ticks(settings.size());
  for (size_t i = 0; i < settings.size(); ++i) ticks.Send(At(1000 + static_cast<int64_t>(i)));
  // Closing after the last tick makes the body return once it has worked through the queue;
  // without it the call below would go on waiting for ticks.
  ticks.Close();
  TrackBalancerConfig(samples, events, ticks, env);
  ConfigRun run;
  telemetry::Sample s;
  while (samples.TryRecv(&s) == kit::RecvStatus::kValue) run.samples.push_back(s);
  run.events = Drain(events);
  return run;
}

// The replies at indexes 2, 3 and 5 are enabled, which gives the stamps 1002, 1003 and 1005. The
// state changes at indexes 2, 4 and 5, which gives three events and three log lines; repeated
// states at 1 and 3 add none.
TEST(BalancerConfigTest, ChangesOfTheSettingsDocument) {
  auto server = cmd::testing::StartReplay(Role::kConfigServer);
  kit::FakeClock clock;
  log::ScopedCapture capture(log::kInfo);
  ConfigRun run = RunConfig(*server,
                            {Balancer(true), Balancer(true), Balancer(false), Balancer(false),
                             Balancer(true), Balancer(false)},
                            clock);
  // Disabled polls send nothing; each enabled poll sends enabled = 1.
  std::vector<uint32_t> stamps;
  for (const auto& s : run.samples) {
    EXPECT_EQ(GaugePoints(s), (Want{{"mongo.balancer.enabled", 1}}));
    EXPECT_EQ(s.Host, kHost);
    stamps.push_back(s.Timestamp.value());
  }
  EXPECT_THAT(stamps, ElementsAre(1002, 1003, 1005));
  std::vector<std::string> messages;
  for (const auto& e : run.events) {
    EXPECT_EQ(e.Type, "Balancer Config Change");
    EXPECT_EQ(e.Metric, "mongo.balancer.enabled");
    EXPECT_EQ(e.Level, "info");
    // The event takes its time from the clock in the environment, whereas the samples above carry
    // the time of their tick.
    EXPECT_EQ(e.Start, ts::Now(clock));
    // These ids are random, so only their length can be checked.
    EXPECT_EQ(e.UUID.size(), 32u);
    messages.push_back(e.Message);
  }
  EXPECT_THAT(messages, ElementsAre("Balancer config changed to enabled",
                                    "Balancer config changed to disabled",
                                    "Balancer config changed to enabled"));
  EXPECT_THAT(capture.LinesWithoutPid(), ElementsAre("[INFO] Balancer state changed to enabled",
                                                     "[INFO] Balancer state changed to disabled",
                                                     "[INFO] Balancer state changed to enabled"));
}

// Each run of the body starts without a known state. The second pass therefore sends no event for
// "disabled", although the pass before it ended with "enabled".
TEST(BalancerConfigTest, TheFirstPollSendsNoEvent) {
  auto server = cmd::testing::StartReplay(Role::kConfigServer);
  kit::FakeClock clock;
  for (bool stopped : {false, true}) {
    ConfigRun run = RunConfig(*server, {Balancer(stopped)}, clock);
    EXPECT_EQ(run.samples.size(), stopped ? 0u : 1u);
    EXPECT_THAT(run.events, IsEmpty());
  }
}

// Polls 0 to 2 find nothing and share one line. The document at 1003 gives the sample and makes
// the next absence worth logging again, so polls 4 and 5 share the second line. No event follows,
// because "enabled" is the one state ever seen.
TEST(BalancerConfigTest, AMissingSettingsDocumentIsLoggedOnce) {
  auto server = cmd::testing::StartReplay(Role::kConfigServer);
  kit::FakeClock clock;
  log::ScopedCapture capture(log::kWarn);
  ConfigRun run = RunConfig(
      *server,
      {std::nullopt, std::nullopt, std::nullopt, Balancer(false), std::nullopt, std::nullopt},
      clock);
  const char* line = "[WARN] TrackBalancerConfig: no documents in result";
  // Once while missing, once more after it was seen and went missing again.
  EXPECT_THAT(capture.LinesWithoutPid(), ElementsAre(line, line));
  ASSERT_EQ(run.samples.size(), 1u);
  EXPECT_EQ(run.samples[0].Timestamp.value(), 1003u);
  EXPECT_THAT(run.events, IsEmpty());
}

// An unauthorised find does not end this tracker, unlike the refused command in
// TrackBalancerStatus: three ticks give three equal lines.
TEST(BalancerConfigTest, OtherFailuresAreLoggedEveryTick) {
  auto server = cmd::testing::StartReplay(Role::kConfigServer);
  server->InjectError(mongoreplay::Match("find", "settings", "config"), 13,
                      "not authorized on config to execute command");
  kit::FakeClock clock;
  cmd::MongoDBConnector conn = cmd::testing::Connector(server->port());
  BalancerEnv env{kHost, &conn, &clock};
  SampleChan samples(3);
  eventreporter::EventChan events(3);
  polytick::TickChan ticks(3);
  for (int i = 0; i < 3; ++i) ticks.Send(At(i));
  ticks.Close();
  log::ScopedCapture capture(log::kWarn);
  TrackBalancerConfig(samples, events, ticks, env);
  const char* line =
      "[WARN] TrackBalancerConfig: (Unauthorized) not authorized on config to execute command";
  EXPECT_THAT(capture.LinesWithoutPid(), ElementsAre(line, line, line));
  EXPECT_EQ(samples.Len(), 0u);
}

// TrackBalancerStatus on its own task.
class StatusRun : public repl::testing::BodyRun {
 public:
  // The environment is captured by value, since tests pass a temporary. The connector it points to
  // is not copied, so a test must declare the connector before the run. The lambda also puts the
  // channels into the order TrackBalancerStatus expects.
  explicit StatusRun(BalancerEnv env)
      : BodyRun([env](polytick::TickChan& ticks, repl::ReplicaStateChan& states,
                      SampleChan& samples, eventreporter::EventChan& events) {
          TrackBalancerStatus(samples, events, ticks, states, env);
        }) {}
};

// The round count is written as $numberLong so that it reaches the decoder as a 64-bit integer.
Doc RoundReply(bool in_round, int64_t rounds) {
  return Doc::Json(std::string(R"({"mode": "full", "inBalancerRound": )") +
                   (in_round ? "true" : "false") + R"(, "numBalancerRounds": {"$numberLong": ")" +
                   std::to_string(rounds) + R"("}, "ok": 1.0})");
}

// The five replies are used up by the polls at 100, 101, 105, 106 and 109, the ticks that fall in
// a PRIMARY period. A poll made at any other tick would shift the replies and break the expected
// gauges.
TEST(BalancerStatusTest, RoundsWhilePrimaryFromAConfigServerSequence) {
  auto server = cmd::testing::StartReplay(Role::kConfigServer);
  server->SetSequence("_configsvrBalancerStatus",
                      {RoundReply(true, 7), RoundReply(true, 7), RoundReply(false, 7),
                       RoundReply(true, 8), RoundReply(false, 9)});
  cmd::MongoDBConnector conn = cmd::testing::Connector(server->port());
  BalancerEnv env{kHost, &conn};
  StatusRun run(env);

  // Not yet known as PRIMARY: nothing is polled.
  run.Tick(99, false);
  run.State("PRIMARY");
  std::vector<Want> got;
  for (int64_t t : {100, 101, 105}) {
    std::optional<telemetry::Sample> s = run.Tick(t, true);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Timestamp.value(), t);
    got.push_back(GaugePoints(*s));
  }
  EXPECT_THAT(got, ElementsAre(Want{{"mongo.balancer.running", 1}},
                               Want{{"mongo.balancer.running", 1},
                                    {"mongo.balancer.current_round.time_s", 1}},
                               Want{{"mongo.balancer.previous_round.time_s", 5}}));
  std::vector<api::Event> ev = Drain(run.events);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Message, "Balancer round 7 finished after 5 seconds");
  EXPECT_EQ(ev[0].Start.value(), 105u);

  // Round 8 starts; the member steps down mid-round: no polls, no event for the round, and
  // the next PRIMARY period starts afresh (no previous round either).
  ASSERT_TRUE(run.Tick(106, true).has_value());
  run.State("SECONDARY");
  run.Tick(107, false);
  run.Tick(108, false);
  // The four are the polls at 100, 101, 105 and 106; the ticks at 99, 107 and 108 reached no
  // server.
  EXPECT_EQ(server->Count("_configsvrBalancerStatus"), 4u);
  run.State("PRIMARY");
  std::optional<telemetry::Sample> s = run.Tick(109, true);
  ASSERT_TRUE(s.has_value());
  // The fifth reply is idle. An empty sample shows that the 5 seconds of round 7 were forgotten,
  // and the missing event below shows that round 8 was too.
  EXPECT_EQ(GaugePoints(*s), Want{});
  EXPECT_THAT(Drain(run.events), IsEmpty());
  run.Stop();
  // Checked again after the stop, when no further poll can add to the count.
  EXPECT_EQ(server->Count("_configsvrBalancerStatus"), 5u);
}

// No reply is scripted here, so the test relies on the replay server's own answer being an idle
// balancer. Such a poll still sends a sample, which has a host but no metrics.
TEST(BalancerStatusTest, AnIdleBalancerSendsAnEmptySample) {
  auto server = cmd::testing::StartReplay(Role::kConfigServer);
  cmd::MongoDBConnector conn = cmd::testing::Connector(server->port());
  StatusRun run(BalancerEnv{kHost, &conn});
  run.State("PRIMARY");
  for (int64_t t : {1, 2}) {
    std::optional<telemetry::Sample> s = run.Tick(t);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Host, kHost);
    EXPECT_EQ(s->GetNumMetrics(), 0u);
  }
  EXPECT_THAT(Drain(run.events), IsEmpty());
}

TEST(BalancerStatusTest, RefusalsOfTheCommand) {
  struct Case {
    const char* name;
    int32_t code;
    const char* errmsg;
    // Whether the task must return by itself, while its tick channel is still open.
    bool ends;
    // The exact warnings expected: one for an unknown command, none for a missing right, and one
    // for each poll when the tracker carries on.
    std::vector<std::string> lines;
  } cases[] = {
      {"unknown command",
       59,
       "no such command: '_configsvrBalancerStatus'",
       true,
       {"[WARN] TrackBalancerStatus: _configsvrBalancerStatus unsupported; exiting"}},
      {"unauthorized", 13, "not authorized on admin to execute command", true, {}},
      {"other",
       96,
       "balancer status not available",
       false,
       {"[WARN] TrackBalancerStatus: (OperationFailed) balancer status not available",
        "[WARN] TrackBalancerStatus: (OperationFailed) balancer status not available"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts the command count at 0 and drops the error injected by the
    // case before.
    auto server = cmd::testing::StartReplay(Role::kConfigServer);
    server->InjectError("_configsvrBalancerStatus", c.code, c.errmsg, -1,
                        c.code == 96 ? "OperationFailed" : "");
    cmd::MongoDBConnector conn = cmd::testing::Connector(server->port());
    log::ScopedCapture capture(log::kWarn);
    StatusRun run(BalancerEnv{kHost, &conn});
    run.State("PRIMARY");
    run.Tick(1, false);
    if (c.ends) {
      EXPECT_TRUE(run.WaitEnded());
    } else {
      run.Tick(2, false);
      // Both refusals must have happened before the task is stopped, as the case expects one line
      // for each of them.
      ASSERT_TRUE(server->WaitForCount("_configsvrBalancerStatus", 2, seconds(10)));
      run.Stop();
      EXPECT_EQ(server->Count("_configsvrBalancerStatus"), 2u);
    }
    // By now the task has ended in either branch, so no line or sample can still be on its way.
    EXPECT_EQ(capture.LinesWithoutPid(), c.lines);
    EXPECT_EQ(run.samples.Len(), 0u);
  }
}

}  // namespace
}  // namespace tq::balancer
