#include "mongo/faults/faults.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/log/capture.h"
#include "kit/panic.h"
#include "kit/task.h"

namespace tq::faults {

void PrintTo(const Observation& o, std::ostream* os) {
  *os << "{" << o.throughput << ", " << o.concurrency << ", " << o.timestamp.value() << "}";
}

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

constexpr uint32_t kT0 = 1700000000;
constexpr uint64_t kHost = 42;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const std::string kOps(kThroughputMetric);
const std::string kInflight(kInflightOpsMetric);
const std::string kInUse(kConnPoolInUseMetric);

using Points = std::vector<std::pair<std::string, double>>;

telemetry::Sample MakeSample(uint32_t second, const Points& points) {
  telemetry::Sample s = telemetry::NewSample(kHost, ts::Ts(second));
  for (const auto& [name, value] : points) {
    s.Add(name, value, name == kOps ? telemetry::kCumulative : telemetry::kGauge);
  }
  s.Add("mongo.status.uptime", second - kT0, telemetry::kGauge);
  return s;
}

// A sample's points as comparable tuples, sorted by name.
std::vector<std::tuple<std::string, double, char>> PointsOf(const telemetry::Sample& s) {
  std::vector<std::tuple<std::string, double, char>> out;
  for (const auto& p : s.Points) out.emplace_back(p.Name.str(), p.Value, static_cast<char>(p.Type));
  std::sort(out.begin(), out.end());
  return out;
}

std::function<int32_t()> Uptime(int32_t seconds) {
  return [seconds] { return seconds; };
}

// ---- pairing

std::vector<Observation> Pair(const std::vector<telemetry::Sample>& samples, int32_t uptime = 0) {
  SeriesPairing pairing(kOps, {kInflight, kInUse}, Uptime(uptime));
  std::vector<Observation> got;
  for (const auto& s : samples) {
    if (auto obs = pairing.Add(s)) got.push_back(*obs);
  }
  return got;
}

TEST(SeriesPairingTest, ObservationsAndRates) {
  struct Case {
    const char* name;
    std::vector<telemetry::Sample> samples;
    std::vector<Observation> want;
  };
  const ts::Ts t0(kT0), t1(kT0 + 1), t2(kT0 + 2), t3(kT0 + 3);
  const Case cases[] = {
      {"one sample with both series: rate 0",
       {MakeSample(kT0, {{kOps, 1000}, {kInflight, 5}})},
       {{0, 5, t0}}},
      {"one second apart",
       {MakeSample(kT0, {{kOps, 1000}, {kInflight, 5}}),
        MakeSample(kT0 + 1, {{kOps, 1600}, {kInflight, 7}})},
       {{0, 5, t0}, {600, 7, t1}}},
      {"two seconds apart",
       {MakeSample(kT0, {{kOps, 1000}, {kInflight, 5}}),
        MakeSample(kT0 + 2, {{kOps, 1600}, {kInflight, 7}})},
       {{0, 5, t0}, {300, 7, t2}}},
      {"counter reset: rate 0 and a new baseline",
       {MakeSample(kT0, {{kOps, 1000}, {kInflight, 1}}),
        MakeSample(kT0 + 1, {{kOps, 1600}, {kInflight, 1}}),
        MakeSample(kT0 + 2, {{kOps, 100}, {kInflight, 1}}),
        MakeSample(kT0 + 3, {{kOps, 400}, {kInflight, 1}})},
       {{0, 1, t0}, {600, 1, t1}, {0, 1, t2}, {300, 1, t3}}},
      {"the two series from different samples of the same second",
       {MakeSample(kT0, {{kInflight, 3}}), MakeSample(kT0, {{"other", 1}}),
        MakeSample(kT0, {{kOps, 10}})},
       {{0, 3, t0}}},
      {"different seconds wait for a fresh pair",
       {MakeSample(kT0, {{kOps, 10}}), MakeSample(kT0 + 1, {{kInflight, 3}}),
        MakeSample(kT0 + 1, {{kOps, 20}})},
       {{0, 3, t1}}},
      {"a pair is used once",
       {MakeSample(kT0, {{kOps, 10}, {kInflight, 3}}), MakeSample(kT0, {{"other", 1}}),
        MakeSample(kT0 + 1, {{kInflight, 4}})},
       {{0, 3, t0}}},
      {"samples without the series change nothing",
       {MakeSample(kT0, {{kOps, 10}, {kInflight, 3}}), MakeSample(kT0 + 1, {{"other", 1}}),
        MakeSample(kT0 + 2, {{kOps, 30}, {kInflight, 3}})},
       {{0, 3, t0}, {10, 3, t2}}},
      // Non-finite points count as absent: the pairing waits for finite ones.
      {"NaN and infinite throughput",
       {MakeSample(kT0, {{kOps, 1000}, {kInflight, 1}}),
        MakeSample(kT0 + 1, {{kOps, kNaN}, {kInflight, 1}}),
        MakeSample(kT0 + 2, {{kOps, kInf}, {kInflight, 1}}),
        MakeSample(kT0 + 3, {{kOps, 1600}, {kInflight, 1}})},
       {{0, 1, t0}, {200, 1, t3}}},
      {"NaN and infinite concurrency",
       {MakeSample(kT0, {{kOps, 1000}, {kInflight, kNaN}}),
        MakeSample(kT0 + 1, {{kOps, 1100}, {kInflight, -kInf}}),
        MakeSample(kT0 + 2, {{kOps, 1300}, {kInflight, 2}})},
       {{0, 2, t2}}},
      // Finite readings whose difference overflows: no observation, the reading is the new
      // baseline.
      {"a rate that overflows",
       {MakeSample(kT0, {{kOps, -1.7e308}, {kInflight, 1}}),
        MakeSample(kT0 + 1, {{kOps, 1.7e308}, {kInflight, 1}}),
        MakeSample(kT0 + 2, {{kOps, 1.7e308}, {kInflight, 1}})},
       {{0, 1, t0}, {0, 1, t2}}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Pair(c.samples), ElementsAreArray(c.want)) << c.name;
  }
}

TEST(SeriesPairingTest, ConcurrencyMetricIsChosenOnceByUptime) {
  struct Case {
    int32_t uptime;
    Points first;  // the points of the first sample, besides the throughput
    std::string chosen;
  };
  const Case cases[] = {
      {0, {{kInUse, 3}}, ""},  // only candidate 0 counts before 30 s
      {29, {{kInflight, 2}, {kInUse, 3}}, kInflight},
      {30, {{kInflight, 2}, {kInUse, 3}}, kInUse},  // the last present of candidates 0..1
      {30, {{kInflight, 2}}, kInflight},
      {1 << 30, {{kInflight, 2}, {kInUse, 3}}, kInUse},  // never past the last candidate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uptime);
    log::ScopedCapture capture(log::kInfo);
    SeriesPairing pairing(kOps, {kInflight, kInUse}, Uptime(c.uptime));
    Points first = c.first;
    first.emplace_back(kOps, 1000);
    const auto obs = pairing.Add(MakeSample(kT0, first));
    EXPECT_EQ(pairing.concurrency_metric(), c.chosen);
    EXPECT_EQ(obs.has_value(), !c.chosen.empty());
    if (c.chosen.empty()) {
      EXPECT_THAT(capture.LinesWithoutPid(), IsEmpty());
      continue;
    }
    // Later samples neither change the choice nor log again.
    pairing.Add(MakeSample(kT0 + 1, {{kOps, 1600}, {kInflight, 4}, {kInUse, 5}}));
    EXPECT_EQ(pairing.concurrency_metric(), c.chosen);
    EXPECT_THAT(capture.LinesWithoutPid(),
                ElementsAre("[INFO] DetectFaults: using " + c.chosen + " for concurrency"));
  }
}

// A sample seen before the choice leaves no throughput behind to pair or rate against.
TEST(SeriesPairingTest, SamplesBeforeTheChoiceAreIgnored) {
  EXPECT_THAT(Pair({MakeSample(kT0, {{kOps, 1000}, {kInUse, 3}}),
                    MakeSample(kT0 + 1, {{kInflight, 2}}), MakeSample(kT0 + 1, {{kOps, 1600}})}),
              ElementsAre(Observation{0, 2, ts::Ts(kT0 + 1)}));
}

// ---- the task

// Polls `done` in real time for up to 10 s.
bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

struct Feed {
  DetectFaultsOptions options;
  SampleChan output{1000};
  EventChan events{16};
  EventChan faults_out{16};
  ExitToken token{1};

  Feed() {
    options.output = &output;
    options.events = &events;
    options.faults_out = &faults_out;
    options.exit_token = &token;
    options.uptime = Uptime(0);
    token.Send(1);
    token.Recv();  // taken out before the start, as the wiring does
  }

  // Runs DetectFaults on `samples` on this task; returns when they are all handled.
  void Run(const std::vector<telemetry::Sample>& samples) {
    SampleChan input(samples.size() + 1);
    for (const auto& s : samples) input.Send(s);
    input.Close();
    options.input = &input;
    DetectFaults(options);
    options.input = nullptr;
  }

  template <class T>
  static std::vector<T> Drain(kit::Chan<T>& ch) {
    std::vector<T> out;
    T v;
    while (ch.TryRecv(&v) == kit::RecvStatus::kValue) out.push_back(std::move(v));
    return out;
  }
};

// Steady load (alternating throughput 100/110 per second and concurrency 10/11), a stall
// (throughput 10, concurrency 40) that the stall detector reports on its first three
// observations, then steady load again. Each sample also carries an unrelated point.
constexpr int kSteady = 300;
constexpr int kStallSamples = 4;
constexpr int kAfter = 5;
constexpr size_t kFinishIndex = kSteady + 3;  // the fourth stall sample closes the fault

std::vector<telemetry::Sample> StallSeries() {
  std::vector<telemetry::Sample> out;
  double ops = 5000;
  uint32_t t = kT0;
  auto add = [&](double step, double concurrency) {
    ops += step;
    out.push_back(MakeSample(t++, {{kOps, ops}, {kInflight, concurrency}, {"mongo.status.x", 1}}));
  };
  for (int i = 0; i < kSteady; ++i) add(i % 2 ? 110 : 100, i % 2 ? 11 : 10);
  for (int i = 0; i < kStallSamples; ++i) add(10, 40);
  for (int i = 0; i < kAfter; ++i) add(i % 2 ? 110 : 100, i % 2 ? 11 : 10);
  return out;
}

void ExpectPrepared(const api::Event& e, double duration) {
  EXPECT_EQ(e.Start, ts::Ts(kT0 + kSteady));
  EXPECT_THAT(e.UUID, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(e.Host, kHost);
  EXPECT_EQ(e.Type, "MongoDB Server Stall");
  EXPECT_EQ(e.Category, "stall");
  EXPECT_EQ(e.Metric, "mongo.status.opcounters.total");
  EXPECT_EQ(e.Level, "warn");
  EXPECT_EQ(e.Duration, duration);
  EXPECT_GT(e.Score, 6);
  EXPECT_EQ(e.Message, fmt::format("MongoDB Server Stall - Duration {:.2f}s, Severity {:.2f}",
                                   duration, e.Score));
}

TEST(DetectFaultsTest, StallGoesToTheTrackerAtItsStartAndToTheServiceAtItsEnd) {
  struct Case {
    const char* name;
    bool send_faults;
    std::string count_metric;
  };
  const Case cases[] = {
      {"defaults", true, std::string(kFaultCountMetric)},
      {"send-faults off: counted, not sent", false, std::string(kFaultCountMetric)},
      {"no fault-count metric", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture(log::kInfo);
    Feed f;
    f.options.send_faults = c.send_faults;
    f.options.fault_count_metric = c.count_metric;
    const std::vector<telemetry::Sample> in = StallSeries();
    f.Run(in);

    const std::vector<api::Event> started = Feed::Drain(f.faults_out);
    ASSERT_EQ(started.size(), 1u);
    ExpectPrepared(started[0], 1);

    const std::vector<api::Event> finished = Feed::Drain(f.events);
    if (c.send_faults) {
      ASSERT_EQ(finished.size(), 1u);
      ExpectPrepared(finished[0], 3);
      EXPECT_EQ(finished[0].UUID, started[0].UUID);
    } else {
      EXPECT_THAT(finished, IsEmpty());
    }

    // Every sample forwarded in order, unchanged but for the fault-count point.
    const std::vector<telemetry::Sample> out = Feed::Drain(f.output);
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      telemetry::Sample want = in[i];
      if (i == kFinishIndex && !c.count_metric.empty()) {
        want.Add(c.count_metric, 1, telemetry::kCount);
      }
      ASSERT_EQ(out[i].Timestamp, want.Timestamp) << i;
      EXPECT_EQ(out[i].Host, want.Host) << i;
      EXPECT_EQ(PointsOf(out[i]), PointsOf(want)) << i;
    }
    const auto lines = capture.LinesWithoutPid();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[INFO] fault in progress"), 3);
    EXPECT_TRUE(f.token.Closed());
    EXPECT_FALSE(f.output.Closed());
  }
}

// A NaN fed to the stall detector would blind it for the rest of the run; non-finite points
// among the samples must leave the stall visible.
TEST(DetectFaultsTest, NonFinitePointsDoNotBlindTheStallDetector) {
  std::vector<telemetry::Sample> in = StallSeries();
  const double bad[] = {kNaN, kInf, -kInf};
  for (int i = 0; i < 30; ++i) {
    telemetry::Sample& s = in[static_cast<size_t>(100 + 5 * i)];
    s.Add(i % 2 ? kOps : kInflight, bad[i % 3], telemetry::kGauge);
  }
  Feed f;
  f.Run(in);
  const std::vector<api::Event> started = Feed::Drain(f.faults_out);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].Start, ts::Ts(kT0 + kSteady));
  EXPECT_EQ(Feed::Drain(f.events).size(), 1u);
  EXPECT_EQ(Feed::Drain(f.output).size(), in.size());
}

// Concurrency at 150 for 61 observations: a pile-up on the last two, reported under the same
// event type as a stall, and only when the pile-up detector is enabled.
TEST(DetectFaultsTest, PileUpOnlyWhenEnabled) {
  std::vector<telemetry::Sample> in;
  for (uint32_t i = 0; i < 61; ++i) {
    in.push_back(MakeSample(kT0 + i, {{kOps, 1000.0 * i}, {kInflight, 150}}));
  }
  in.push_back(MakeSample(kT0 + 61, {{kOps, 61000}, {kInflight, 10}}));
  for (bool disabled : {true, false}) {
    SCOPED_TRACE(disabled);
    Feed f;
    f.options.disable_pileup_detector = disabled;
    f.Run(in);
    const std::vector<api::Event> started = Feed::Drain(f.faults_out);
    const std::vector<api::Event> finished = Feed::Drain(f.events);
    const std::vector<telemetry::Sample> out = Feed::Drain(f.output);
    if (disabled) {
      EXPECT_THAT(started, IsEmpty());
      EXPECT_THAT(finished, IsEmpty());
      EXPECT_EQ(out.back().Get(std::string(kFaultCountMetric)), nullptr);
      continue;
    }
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].Category, "pile-up");
    EXPECT_EQ(finished[0].Type, "MongoDB Server Stall");
    EXPECT_EQ(finished[0].Start, ts::Ts(kT0 + 59));
    EXPECT_EQ(finished[0].Duration, 2);
    EXPECT_EQ(finished[0].Message, "MongoDB Server Stall - Duration 2.00s, Severity 15.00");
    ASSERT_NE(out.back().Get(std::string(kFaultCountMetric)), nullptr);
    EXPECT_EQ(out.back().Get(std::string(kFaultCountMetric))->Value, 1);
  }
}

// Event channels that take nothing hold each list back for at most 500 ms (on the feed's
// clock); the events are logged as lost and the samples go on.
TEST(DetectFaultsTest, FullEventChannelsDelayTheSamplesAtMostTheBudget) {
  log::ScopedCapture capture(log::kWarn);
  kit::FakeClock clock;
  Feed f;
  EventChan none(0);  // a rendezvous nobody receives from
  f.options.events = &none;
  f.options.faults_out = &none;
  f.options.clock = &clock;
  const std::vector<telemetry::Sample> in = StallSeries();
  SampleChan input(in.size() + 1);
  for (const auto& s : in) input.Send(s);
  input.Close();
  f.options.input = &input;
  kit::Task task = kit::Go("detectFaults", [&] { DetectFaults(f.options); });
  // The started list blocks the first stall sample, the finished list the fourth.
  for (size_t stuck_at : {size_t{kSteady}, kFinishIndex}) {
    ASSERT_TRUE(WaitUntil([&] { return f.output.Len() == stuck_at; })) << stuck_at;
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(std::chrono::milliseconds(499));
    EXPECT_EQ(f.output.Len(), stuck_at);
    clock.Advance(std::chrono::milliseconds(1));
  }
  task.Join();
  EXPECT_EQ(Feed::Drain(f.output).size(), in.size());
  const auto lines = capture.LinesWithoutPid();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0],
              MatchesRegex(R"(\[WARN\] unable to send fault event [0-9a-f]{32} to tracker)"));
  EXPECT_THAT(lines[1], MatchesRegex(R"(\[WARN\] unable to send fault event [0-9a-f]{32} to API)"));
}

TEST(DetectFaultsTest, EndClosesTheExitTokenAndLeavesTheOutputOpen) {
  Feed f;
  f.Run({MakeSample(kT0, {{kOps, 1}, {kInflight, 1}})});
  EXPECT_TRUE(f.token.Closed());
  int v = 0;
  EXPECT_EQ(f.token.TryRecv(&v), kit::RecvStatus::kClosed);
  EXPECT_FALSE(f.output.Closed());
  EXPECT_EQ(Feed::Drain(f.output).size(), 1u);
}

// A panic on the way (here: an output channel closed too early) still closes the token.
TEST(DetectFaultsTest, PanicClosesTheExitToken) {
  Feed f;
  f.output.Close();
  EXPECT_THROW(f.Run({MakeSample(kT0, {{kOps, 1}})}), kit::Panic);
  EXPECT_TRUE(f.token.Closed());
}

}  // namespace
}  // namespace tq::faults
