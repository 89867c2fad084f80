// Test helpers shared by the tracker tests of the MongoDB subsystem: tick times, the points of
// a sample, a task body fed one message at a time, one tick of a background task on a ticker
// driven by a fake clock, and the check-in it leaves.
#ifndef TQ_MONGO_REPL_TRACKER_TEST_UTIL_H_
#define TQ_MONGO_REPL_TRACKER_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/log/capture.h"
#include "foundation/polytick/ticker.h"
#include "foundation/telemetry/sample.h"
#include "foundation/ts/ts.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/task.h"
#include "mongo/repl/tracker.h"
#include "support/api_standin.h"
#include "transport/checkin/checkin.h"
#include "transport/eventreporter/eventreporter.h"

namespace tq::repl::testing {

// The tick at Unix second `secs`.
inline kit::WallTime At(int64_t secs) { return kit::WallTime(std::chrono::seconds(secs)); }

// The points of a sample by name; each must be a level ('g').
inline std::map<std::string, double> GaugePoints(const telemetry::Sample& s) {
  std::map<std::string, double> out;
  for (const auto& p : s.Points) {
    EXPECT_EQ(p.Type, telemetry::kGauge) << p.Name;
    out[p.Name.str()] = p.Value;
  }
  return out;
}

// Runs `run` on its own task with a one-second ticker on a fake clock, waits until it has
// subscribed as `name` and taken its tick channel (a tick before then would miss it), ticks
// once and takes the poll's sample from `samples`; then stops the ticker, waits for the task and
// checks that it left the ticker. The sample, or none.
inline std::optional<telemetry::Sample> OneTickOfTask(
    std::string_view name, kit::Chan<telemetry::Sample>& samples,
    const std::function<void(polytick::Ticker&)>& run) {
  kit::FakeClock clock;
  auto ticker = polytick::New(std::chrono::seconds(1), std::chrono::seconds(1), clock);
  EXPECT_TRUE(ticker.ok());
  if (!ticker.ok()) return std::nullopt;
  polytick::Ticker& t = **ticker;
  kit::Task task = kit::Go("tick-task", [&] { run(t); });
  for (int i = 0; i < 2000 && !t.IsStarted(name); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(t.IsStarted(name));
  std::optional<telemetry::Sample> out;
  if (clock.AwaitWaiters(1)) {
    clock.Advance(std::chrono::seconds(1));
    telemetry::Sample s;
    if (samples.RecvFor(std::chrono::seconds(10), &s) == kit::RecvStatus::kValue) {
      EXPECT_EQ(s.Timestamp, ts::Now(clock));
      out = std::move(s);
    }
  }
  t.Stop();
  task.Join();
  EXPECT_FALSE(t.IsSubscribed(name));
  EXPECT_TRUE(t.FinishCh().Closed());
  return out;
}

// A task body run on its own task and fed one message at a time. Each message is handed over
// only once the body has taken the one before, and a body handles its messages one after
// another, so the order of what the test sends is the order the body sees.
class BodyRun {
 public:
  using Body = std::function<void(polytick::TickChan& ticks, ReplicaStateChan& states,
                                  SampleChan& samples, eventreporter::EventChan& events)>;

  explicit BodyRun(Body body) {
    task_ = kit::Go("body-run", [this, body = std::move(body)] {
      body(ticks_, states, samples, events);
      ended_ = true;
    });
  }
  ~BodyRun() { Stop(); }

  // Hands the body the replica state `s`.
  void State(std::string s) { Deliver(states, std::move(s)); }
  // Ticks at second `t`; with `expect_sample`, the sample of that poll (none after 10 s).
  std::optional<telemetry::Sample> Tick(int64_t t, bool expect_sample = true) {
    Deliver(ticks_, At(t));
    if (!expect_sample) return std::nullopt;
    telemetry::Sample s;
    if (samples.RecvFor(std::chrono::seconds(10), &s) != kit::RecvStatus::kValue) {
      return std::nullopt;
    }
    return s;
  }
  // Waits for the body to return by itself; whether it did.
  bool WaitEnded() {
    if (task_.Joinable()) task_.Join();
    return ended_;
  }
  // Closes the ticks and waits for the body.
  void Stop() {
    if (!task_.Joinable()) return;
    ticks_.Close();
    task_.Join();
  }

  SampleChan samples{10};
  eventreporter::EventChan events{40};
  ReplicaStateChan states{1};

 private:
  template <class T>
  static void Deliver(kit::Chan<T>& ch, T v) {
    ch.Send(std::move(v));
    for (int i = 0; i < 5000 && ch.Len() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(ch.Len(), 0u);
  }

  polytick::TickChan ticks_{1};
  std::atomic<bool> ended_{false};
  kit::Task task_;
};

// Checks in for `host` (check-in must be set up against `standin`) and returns the posted
// tasks' statuses by name.
inline std::map<std::string, std::string> CheckedInTasks(support::ApiStandin& standin,
                                                         uint64_t host) {
  {
    log::ScopedCapture quiet;
    checkin::Send(host);
  }
  std::map<std::string, std::string> out;
  auto reqs = standin.RequestsTo("POST", "/api/v2/hosts/{host}/agents/{agent}/checkin");
  EXPECT_FALSE(reqs.empty());
  if (reqs.empty()) return out;
  const nlohmann::json body = reqs.back().Json();
  for (const auto& task : body["tasks"]) {
    out[task["name"].get<std::string>()] = task["status"].get<std::string>();
  }
  return out;
}

}  // namespace tq::repl::testing

#endif  // TQ_MONGO_REPL_TRACKER_TEST_UTIL_H_
