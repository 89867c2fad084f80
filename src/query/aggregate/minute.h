// SampleMetrics as a query source runs it: flushed on a ticker subscription of its own and
// pruned by a timer of its own.
//
//   aggregate::SampleMetricsWithMinuteTimer(events, metric_out, ticker.Subscribe(name + "_m"),
//                                           std::chrono::seconds(60), clock, tags, api, &state);
//
// Thread-safety: the call runs the aggregation on the caller's task and the timer on a task of
// its own, which never outlives the call.
#ifndef TQ_QUERY_AGGREGATE_MINUTE_H_
#define TQ_QUERY_AGGREGATE_MINUTE_H_

#include "foundation/polytick/ticker.h"
#include "kit/clock.h"
#include "query/aggregate/aggregate.h"
#include "query/aggregate/settings.h"
#include "transport/api/client.h"
#include "transport/checkin/checkin.h"

namespace tq::aggregate {

// Runs SampleMetrics over `events` into `out`, flushing on the ticks of `flush` and pruning every
// `minute` by `clock` (a prune tick is dropped while the last one has not been taken), until
// SampleMetrics returns: when the ticks of `flush` close, or `events` does (see SampleMetrics).
// On every way out, an exception of the aggregation included, the timer ends before the call
// returns and `flush` is unsubscribed. `tags`, `api` and `state` may be null.
void SampleMetricsWithMinuteTimer(EventChan& events, SampleChan& out, polytick::Subscriber flush,
                                  kit::Duration minute, kit::Clock& clock, QueryTagChan* tags,
                                  api::Client* api, checkin::State* state,
                                  Settings settings = SettingsFromOptions());

}  // namespace tq::aggregate

#endif  // TQ_QUERY_AGGREGATE_MINUTE_H_
