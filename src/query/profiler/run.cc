#include "query/profiler/run.h"

#include <exception>
#include <string>
#include <utility>

#include "foundation/log/log.h"
#include "kit/task.h"
#include "query/profiler/parse.h"
#include "query/profiler/schedule.h"

namespace tq::profiler {

namespace {

// Winds the run down on every way out: closes the event channels, waits for the consumers (the
// aggregation first) and removes the subscription.
class WindDown {
 public:
  WindDown(EventChan& aggregation, EventChan& samples, polytick::Subscriber& sub)
      : aggregation_(aggregation), samples_(samples), sub_(sub) {}
  WindDown(const WindDown&) = delete;
  WindDown& operator=(const WindDown&) = delete;
  ~WindDown() {
    aggregation_.Close();
    samples_.Close();
    if (aggregate.Joinable()) aggregate.Join();
    if (sample_stage.Joinable()) sample_stage.Join();
    if (!std::uncaught_exceptions()) log::Print("GetProfilerQueryMetrics exiting");
    sub_.Unsubscribe();
  }

  kit::Task aggregate;
  kit::Task sample_stage;

 private:
  EventChan& aggregation_;
  EventChan& samples_;
  polytick::Subscriber& sub_;
};

}  // namespace

void GetProfilerQueryMetrics(const ProfilerRun& run) {
  kit::Clock& clock = run.clock != nullptr ? *run.clock : kit::RealClock();
  log::Print("GetProfilerQueryMetrics started");
  polytick::Subscriber sub = run.ticker->Subscribe(run.state->Name() + "_d");
  polytick::TickChan& ticks = sub.C();
  EventChan aggregation(kEventChanCapacity);
  EventChan samples(kEventChanCapacity);
  WindDown wind_down(aggregation, samples, sub);

  checkProfilerConfig(ticks, run.wait_for_config, run.lookup);

  // A consumer left out still has its channel drained, so that the reads never stall.
  const auto drain = [](EventChan& ch) {
    while (ch.Recv()) {
    }
  };
  wind_down.aggregate = kit::Go(
      "SampleMetrics", [&] { run.aggregate ? run.aggregate(aggregation) : drain(aggregation); });
  wind_down.sample_stage = kit::Go(
      "SampleStats", [&] { run.sample_stage ? run.sample_stage(samples) : drain(samples); });

  DatabaseNamesSettings names_settings = run.names;
  if (names_settings.clock == nullptr) names_settings.clock = run.clock;
  GateKeeper gate = run.gate ? run.gate : GateKeeper([](std::string_view) { return true; });
  std::shared_ptr<NamesChan> names = getDatabaseNames(ticks, std::move(gate), names_settings);
  const RowSink sink = EventSink(aggregation, samples, parseRow);
  pollDatabases(
      *names, [&](const std::string& db) { return pollProfile(db, *run.client, clock, sink); },
      clock);
}

}  // namespace tq::profiler
