/*
 * Drives the fault detector with synthetic series whose faults can be worked out by hand, then
 * checks the events it opens, scores and closes. An event appears in started() and active() at its
 * first fault, and moves from active() to finished() at the first observation without one, so the
 * tests feed observations in time order and look at the lists between them. The forwarding tests
 * hand ready-made events to a channel. Where the channel is too small, a fake clock moved from the
 * test's thread makes the time spent waiting exact.
 */
#include "runtime/afd/fault_detector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/capture.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "runtime/afd/pile_up.h"
#include "runtime/afd/stall.h"
#include "transport/api/json.h"

namespace tq::afd {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// An arbitrary start; the tests advance it by one for each observation, so timestamps can be
// computed by counting observations.
constexpr uint32_t kT0 = 1700000000;

TEST(FaultDetectorTest, RegisterMakesOneDetectorPerName) {
  FaultDetector fd;
  ASSERT_TRUE(fd.Register({"stall", "stall:disk", "pile-up", "stall:foo", "pile-up:x"}).ok());
  ASSERT_EQ(fd.detectors().size(), 5u);
  auto stall_min = [&](const char* name) {
    // The cast to a reference throws on a detector of another type, so a wrong mapping fails the
    // test rather than reading a foreign config.
    return dynamic_cast<const stall::Detector&>(*fd.detectors().find(name)->second)
        .config()
        .MultFactorMin;
  };
  EXPECT_EQ(stall_min("stall"), 2.1);
  EXPECT_EQ(stall_min("stall:disk"), 3.0);
  // A suffix without a set of its own falls back to the default set, whereas "disk" selects a
  // minimum multiplier of 3.0.
  EXPECT_EQ(stall_min("stall:foo"), 2.1);
  EXPECT_NE(dynamic_cast<const pile_up::Detector*>(fd.detectors().find("pile-up")->second.get()),
            nullptr);
  EXPECT_NE(dynamic_cast<const pile_up::Detector*>(fd.detectors().find("pile-up:x")->second.get()),
            nullptr);
}

TEST(FaultDetectorTest, UnknownDetectorFailsAndKeepsTheRegisteredOnes) {
  FaultDetector fd;
  ASSERT_TRUE(fd.Register({"stall"}).ok());
  struct Case {
    const char* name;
    const char* error;
  };
  const Case cases[] = {
      {"x", R"(afd: unknown detector "x")"},
      {"stall:disk:x", R"(afd: unknown detector "stall:disk:x")"},  // taken whole
      {"Stall", R"(afd: unknown detector "Stall")"},
  };
  for (const Case& c : cases) {
    // The valid "pile-up" comes before the bad name, yet must not be registered: a failing call
    // adds nothing, and the earlier "stall" stays.
    kit::Status s = fd.Register({"pile-up", c.name});
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().text(), c.error);
    ASSERT_EQ(fd.detectors().size(), 1u);
    EXPECT_TRUE(fd.detectors().contains("stall"));
  }
}

// The two series alternate so that the models have a non-zero square error and the severity stays
// finite. Concurrency averages about 10.5, above the 4 x 2.1 = 8.4 that the stall detector asks
// for before it reports.
double SteadyThroughput(int i) { return i % 2 == 0 ? 1000 : 1010; }
double SteadyConcurrency(int i) { return i % 2 == 0 ? 10 : 11; }

// The series a database agent feeds: steady load, a stall that the detector follows for three
// observations, steady load again, then a pile-up of concurrency at 150 for 61 observations.
TEST(FaultDetectorTest, SeriesWithAStallAndAPileUpOpensAndClosesOneEventEach) {
  FaultDetector fd;
  ASSERT_TRUE(fd.Register({"stall", "pile-up"}).ok());
  uint32_t ts = kT0;
  // Long enough to get past the 31 observations of warm-up and to bring some models above the
  // coverage threshold of 0.8.
  for (int i = 0; i < 100; ++i, ++ts) {
    ASSERT_FALSE(fd.AddObservation(SteadyThroughput(i), SteadyConcurrency(i), ts::Ts(ts))) << i;
  }
  EXPECT_TRUE(fd.started().empty());

  const uint32_t stall_start = ts;
  // The same values are fed six times. Each is added to the models after it was judged, so the
  // series that was a stall at first stops being one from the fourth observation on.
  const bool faulted[] = {true, true, true, false, false, false};
  for (bool expected : faulted) {
    EXPECT_EQ(fd.AddObservation(100, 40, ts::Ts(ts++)), expected);
    EXPECT_EQ(fd.active().size(), expected ? 1u : 0u);
  }
  ASSERT_EQ(fd.started().size(), 1u);
  const EventPtr stall = fd.started()[0];
  EXPECT_EQ(stall->Start, ts::Ts(stall_start));
  EXPECT_THAT(stall->UUID, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(stall->Category, "stall");
  EXPECT_EQ(stall->Duration, 3);
  // The severity of a single observation, the highest of the three, and not their sum.
  EXPECT_EQ(stall->Score, 135.02500294563643);
  ASSERT_EQ(fd.finished().size(), 1u);
  EXPECT_EQ(fd.finished()[0], stall);  // the same event
  // Taking empties the lists, so the checks after the pile-up see its event alone.
  EXPECT_EQ(fd.TakeStarted().size(), 1u);
  EXPECT_EQ(fd.TakeFinished().size(), 1u);
  EXPECT_TRUE(fd.started().empty());
  EXPECT_TRUE(fd.finished().empty());

  for (int i = 0; i < 50; ++i, ++ts) {
    ASSERT_FALSE(fd.AddObservation(SteadyThroughput(i), SteadyConcurrency(i), ts::Ts(ts))) << i;
  }
  // The 60th observation at 150 is the first fault. The first one is made at ts, hence the 60th at
  // ts + 59.
  const uint32_t pile_start = ts + 59;
  for (int i = 1; i <= 61; ++i, ++ts) {
    // Throughput stays in its usual range, so the stall detector keeps silent although concurrency
    // is far above its own.
    ASSERT_EQ(fd.AddObservation(SteadyThroughput(i), 150, ts::Ts(ts)), i >= 60) << i;
  }
  ASSERT_FALSE(fd.AddObservation(1000, 10, ts::Ts(ts)));
  ASSERT_EQ(fd.started().size(), 1u);
  const EventPtr pile = fd.started()[0];
  EXPECT_EQ(pile->Category, "pile-up");
  EXPECT_EQ(pile->Start, ts::Ts(pile_start));
  // Observations 60 and 61; the 59 that led up to the fault are not counted.
  EXPECT_EQ(pile->Duration, 2);
  EXPECT_EQ(pile->Score, 15);
  EXPECT_NE(pile->UUID, stall->UUID);
  EXPECT_THAT(fd.finished(), ElementsAre(pile));
}

// Feeds a pile-up detector 59 observations at 100, then `peaks` as concurrency (each a fault).
void PileUp(FaultDetector& fd, uint32_t& ts, std::initializer_list<double> peaks) {
  // Leaves the count one short of the 60 needed, so the first peak is already a fault. The count
  // must be zero on entry: between two calls the caller has to feed a concurrency below 100.
  for (int i = 0; i < 59; ++i) ASSERT_FALSE(fd.AddObservation(0, 100, ts::Ts(ts++)));
  for (double c : peaks) ASSERT_TRUE(fd.AddObservation(0, c, ts::Ts(ts++)));
}

TEST(FaultDetectorTest, OpenEventCountsFaultingObservationsAndKeepsThePeakScore) {
  FaultDetector fd;
  ASSERT_TRUE(fd.Register({"pile-up"}).ok());
  uint32_t ts = kT0;
  // The severities are 10, 30 and 20. The peak is in the middle, so neither the first nor the last
  // value could pass for the maximum.
  PileUp(fd, ts, {100, 300, 200});
  ASSERT_EQ(fd.started().size(), 1u);
  const EventPtr e = fd.started()[0];
  EXPECT_TRUE(fd.finished().empty());
  EXPECT_EQ(fd.active().at("pile-up"), e);
  EXPECT_EQ(e->Duration, 3);
  EXPECT_EQ(e->Score, 30);
  EXPECT_EQ(e->Start, ts::Ts(kT0 + 59));

  // Just under the threshold of 100, which ends the event. The closing observation is no fault and
  // leaves the duration at 3.
  ASSERT_FALSE(fd.AddObservation(0, 99, ts::Ts(ts++)));
  EXPECT_TRUE(fd.active().empty());
  EXPECT_THAT(fd.finished(), ElementsAre(e));
  EXPECT_EQ(e->Duration, 3);
}

TEST(FaultDetectorTest, ListsKeepTheFifteenMostRecentEvents) {
  FaultDetector fd;
  ASSERT_TRUE(fd.Register({"pile-up"}).ok());
  uint32_t ts = kT0;
  std::vector<ts::Ts> starts;
  for (int i = 0; i < 20; ++i) {
    PileUp(fd, ts, {100});
    // PileUp has already moved ts past the single faulting observation.
    starts.push_back(ts::Ts(ts - 1));
    // Closes the event and resets the detector's count for the next round.
    ASSERT_FALSE(fd.AddObservation(0, 0, ts::Ts(ts++)));
  }
  ASSERT_EQ(fd.started().size(), 15u);
  ASSERT_EQ(fd.finished().size(), 15u);
  for (size_t i = 0; i < 15; ++i) {
    // Of 20 events the five oldest were dropped, so entry 0 is the event of round 5.
    EXPECT_EQ(fd.started()[i]->Start, starts[i + 5]) << i;
    EXPECT_EQ(fd.finished()[i], fd.started()[i]) << i;
  }
}

// Infinite severities (a concurrency of +Inf here, a series that never varied for the stall
// detector) are kept finite in the event, so that it can be written as JSON.
TEST(FaultDetectorTest, NonFiniteSeverityBecomesAFiniteScore) {
  EXPECT_EQ(ClampSeverity(std::numeric_limits<double>::infinity()),
            std::numeric_limits<double>::max());
  EXPECT_EQ(ClampSeverity(-std::numeric_limits<double>::infinity()),
            std::numeric_limits<double>::lowest());
  EXPECT_EQ(ClampSeverity(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(ClampSeverity(12.5), 12.5);

  FaultDetector fd;
  ASSERT_TRUE(fd.Register({"stall", "pile-up"}).ok());
  uint32_t ts = kT0;
  // Constant series leave both square errors at zero.
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(fd.AddObservation(1000, 10, ts::Ts(ts++)));
  // Throughput falls below 1000 and concurrency rises above 10, so both deviations are divided by
  // zero. For the pile-up detector this is only the first observation over 100, so one event
  // starts.
  ASSERT_TRUE(fd.AddObservation(0, 1000, ts::Ts(ts++)));  // stall: 0/0-free, x/0 = +Inf
  ASSERT_EQ(fd.started().size(), 1u);
  const EventPtr e = fd.started()[0];
  EXPECT_EQ(e->Category, "stall");
  EXPECT_EQ(e->Score, std::numeric_limits<double>::max());

  log::ScopedCapture logs;
  kit::Result<std::string> json = api::EncodeJson(*e);
  ASSERT_TRUE(json.ok());
  EXPECT_THAT(*json, ::testing::HasSubstr(R"("score":1.7976931348623157e+308)"));
  // Encoding must not log a complaint about the score either.
  EXPECT_TRUE(logs.Lines().empty());
}

std::vector<EventPtr> Events(int n) {
  std::vector<EventPtr> events;
  for (int i = 0; i < n; ++i) {
    auto e = std::make_shared<api::Event>();
    e->UUID = "uuid" + std::to_string(i);
    e->Category = "stall";
    events.push_back(e);
  }
  return events;
}

// Runs `fn` on another thread while moving `clock` to each deadline it waits for; returns the
// fake time that passed.
kit::Duration RunOnFakeTime(kit::FakeClock& clock, const std::function<void()>& fn) {
  const kit::Instant begin = clock.Monotonic();
  std::atomic<bool> done{false};
  std::thread t([&] {
    fn();
    done = true;
  });
  // The clock moves only while someone waits on it, so the difference returned is exactly the time
  // `fn` waited. `fn` must not block on anything but this clock, or the loop would not end.
  while (!done) {
    if (clock.Waiters() > 0) {
      clock.AdvanceToNextDeadline();
    } else {
      std::this_thread::yield();
    }
  }
  // After the join the caller can read what `fn` wrote, such as its result, without a race.
  t.join();
  return clock.Monotonic() - begin;
}

TEST(ForwardFaultsTest, PreparesAndDeliversCopiesOfEveryEvent) {
  FaultDetector fd;
  // Room for all three events, so no send has to wait and the default clock will do.
  kit::Chan<api::Event> ch(5);
  std::vector<EventPtr> events = Events(3);
  int prepared = 0;
  EXPECT_TRUE(fd.ForwardFaults(events, ch, "tracker", [&](api::Event& e) {
    e.Host = 42;
    e.Type = "mongo Stall";
    ++prepared;
  }));
  EXPECT_EQ(prepared, 3);
  for (int i = 0; i < 3; ++i) {
    api::Event got;
    ASSERT_EQ(ch.TryRecv(&got), kit::RecvStatus::kValue);
    EXPECT_EQ(got.UUID, "uuid" + std::to_string(i));
    EXPECT_EQ(got.Host, 42u);
    EXPECT_EQ(events[i]->Type, "mongo Stall");  // prepared in place, where it is shared
  }
  // With nothing to send the call succeeds, and an empty prepare function is accepted.
  EXPECT_TRUE(fd.ForwardFaults({}, ch, "tracker", {}));
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(ForwardFaultsTest, ChannelThatNeverTakesCostsTheWholeBudgetAndWarnsPerEvent) {
  kit::FakeClock clock;
  FaultDetector fd(clock);
  kit::Chan<api::Event> ch(1);
  ASSERT_TRUE(ch.TrySend(api::Event{}));  // full, and nobody receives
  std::vector<EventPtr> events = Events(4);
  log::ScopedCapture logs;
  bool ok = true;
  const kit::Duration spent =
      RunOnFakeTime(clock, [&] { ok = fd.ForwardFaults(events, ch, "tracker", {}); });
  EXPECT_FALSE(ok);
  // The budget is split evenly: 500 ms / 4 = 125 ms for each event, all of it spent.
  EXPECT_EQ(spent, std::chrono::milliseconds(500));
  EXPECT_THAT(logs.LinesWithoutPid(),
              ElementsAre("[WARN] unable to send fault event uuid0 to tracker",
                          "[WARN] unable to send fault event uuid1 to tracker",
                          "[WARN] unable to send fault event uuid2 to tracker",
                          "[WARN] unable to send fault event uuid3 to tracker"));
}

TEST(ForwardFaultsTest, EventsThatFitAreDeliveredAndTheRestTimeOutOnTheirShare) {
  kit::FakeClock clock;
  FaultDetector fd(clock);
  // The first two sends succeed without waiting. The time they leave unused is not passed on to
  // the third, which waits for its own third of the budget.
  kit::Chan<api::Event> ch(2);
  std::vector<EventPtr> events = Events(3);
  log::ScopedCapture logs;
  bool ok = true;
  const kit::Duration spent =
      RunOnFakeTime(clock, [&] { ok = fd.ForwardFaults(events, ch, "API", {}); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(spent, kit::Duration(166666666));  // 500 ms / 3 in whole nanoseconds
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_THAT(logs.LinesWithoutPid(),
              ElementsAre("[WARN] unable to send fault event uuid2 to API"));
}

}  // namespace
}  // namespace tq::afd
