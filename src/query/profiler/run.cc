#include "query/profiler/run.h"

#include <exception>
#include <string>
#include <utility>

#include "foundation/log/log.h"
#include "kit/signal.h"
#include "kit/task.h"
#include "query/aggregate/minute.h"
#include "query/profiler/parse.h"
#include "query/profiler/schedule.h"
#include "query/slowlog/source/source.h"
#include "transport/hostvars/hostvars.h"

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

  checkProfilerConfig(
      ticks, run.wait_for_config ? run.wait_for_config : ConfigWait([](polytick::TickChan& t) {
        slowlog::waitForConfigVars(t);
      }),
      run.lookup ? run.lookup : HostVarLookup(sendstuff::GetHostVar));

  // A consumer left out still has its channel drained, and so has one that ended before its
  // channel closed (the aggregation ends when the ticker stops): the reads never stall.
  const auto drain = [](EventChan& ch) {
    while (ch.Recv()) {
    }
  };
  wind_down.aggregate = kit::Go("SampleMetrics", [&] {
    if (run.aggregate) {
      run.aggregate(aggregation);
    } else if (run.metric_out != nullptr) {
      aggregate::SampleMetricsWithMinuteTimer(
          aggregation, *run.metric_out, run.ticker->Subscribe(run.state->Name() + "_m"), run.minute,
          clock, run.tags, run.api, run.state, run.aggregation);
    }
    drain(aggregation);
  });
  wind_down.sample_stage = kit::Go("SampleStats", [&] {
    if (run.sample_stage) run.sample_stage(samples);
    drain(samples);
  });

  DatabaseNamesSettings names_settings = run.names;
  if (names_settings.clock == nullptr) names_settings.clock = run.clock;
  GateKeeper gate = run.gate ? run.gate : GateKeeper([](std::string_view) { return true; });
  std::shared_ptr<NamesChan> names = getDatabaseNames(ticks, std::move(gate), names_settings);
  // Once the ticker stops, no read starts and those running end at their next row.
  kit::Signal* stop = &run.ticker->StopCh();
  const RowSink sink = EventSink(aggregation, samples, parseRow, stop);
  pollDatabases(
      *names, [&](const std::string& db) { return pollProfile(db, *run.client, clock, sink); },
      clock, stop);
}

}  // namespace tq::profiler
