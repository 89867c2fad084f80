#include "query/aggregate/minute.h"

#include <utility>

#include "kit/signal.h"
#include "kit/task.h"

namespace tq::aggregate {

namespace {

// Ticks every `period` into `out` (never waiting for room) until `stop` closes; then closes
// `out`.
void MinuteTicks(polytick::TickChan& out, kit::Signal& stop, kit::Duration period,
                 kit::Clock& clock) {
  kit::Instant next = clock.After(period);
  while (!stop.WaitUntil(next, clock)) {
    out.TrySend(clock.Now());
    next += period;
  }
  out.Close();
}

}  // namespace

void SampleMetricsWithMinuteTimer(EventChan& events, SampleChan& out, polytick::Subscriber flush,
                                  kit::Duration minute, kit::Clock& clock, QueryTagChan* tags,
                                  api::Client* api, checkin::State* state, Settings settings) {
  polytick::TickChan minute_ticks(1);
  kit::Signal stop;
  kit::Task timer =
      kit::Go(flush.Name() + "_prune", [&] { MinuteTicks(minute_ticks, stop, minute, clock); });
  // Declared after what the timer uses, so that it runs before they go.
  struct End {
    kit::Signal& stop;
    kit::Task& timer;
    polytick::Subscriber& flush;
    ~End() {
      stop.Close();
      timer.Join();
      flush.Unsubscribe();
    }
  } end{stop, timer, flush};
  SampleMetrics(events, out, flush.C(), minute_ticks, nullptr, tags, api, state,
                std::move(settings));
}

}  // namespace tq::aggregate
