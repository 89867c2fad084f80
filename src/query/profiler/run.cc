#include "query/profiler/run.h"

#include <exception>
#include <string>
#include <utility>

#include "foundation/log/log.h"
#include "kit/signal.h"
#include "kit/task.h"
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

// Ticks every `period` into `out` (never waiting for room) until `stop` closes; then closes
// `out`.
void Timer(polytick::TickChan& out, kit::Signal& stop, kit::Duration period, kit::Clock& clock) {
  kit::Instant next = clock.Monotonic() + period;
  while (!stop.WaitUntil(next, clock)) {
    out.TrySend(clock.Now());
    next += period;
  }
  out.Close();
}

// SampleMetrics with its flush subscription and prune timer, until `events` closes.
void Aggregate(const ProfilerRun& run, EventChan& events, kit::Clock& clock) {
  polytick::Subscriber flush = run.ticker->Subscribe(run.state->Name() + "_m");
  polytick::TickChan minute_ticks(1);
  kit::Signal minute_stop;
  kit::Task minute = kit::Go(run.state->Name() + "_minute",
                             [&] { Timer(minute_ticks, minute_stop, run.minute, clock); });
  aggregate::SampleMetrics(events, *run.metric_out, flush.C(), minute_ticks, nullptr, run.tags,
                           run.api, run.state, run.aggregation);
  minute_stop.Close();
  minute.Join();
  flush.Unsubscribe();
}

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

  // A consumer left out still has its channel drained, so that the reads never stall.
  const auto drain = [](EventChan& ch) {
    while (ch.Recv()) {
    }
  };
  wind_down.aggregate = kit::Go("SampleMetrics", [&] {
    if (run.aggregate) {
      run.aggregate(aggregation);
    } else if (run.metric_out != nullptr) {
      Aggregate(run, aggregation, clock);
    } else {
      drain(aggregation);
    }
  });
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
