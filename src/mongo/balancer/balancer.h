// The balancer trackers of a config server.
//
// TrackBalancerConfig reads the balancer's settings document (config.settings, _id
// "balancer") once a second: while the balancer is not stopped it sends a sample with
// "mongo.balancer.enabled" = 1, and each change between enabled and disabled after the first
// poll gives the event "Balancer Config Change". A disabled balancer sends no sample. A cluster
// whose balancer was never configured has no settings document: that is logged once, not every
// second, until the document appears; other failures are logged on every tick.
//
// TrackBalancerStatus follows the balancer's rounds while the member is the replica set's
// PRIMARY (as the replica-set tracker reports on the replica-state channel): it runs
// {_configsvrBalancerStatus: 1} once a second and sends "mongo.balancer.running" while a round
// runs, the length of the round running ("mongo.balancer.current_round.time_s") and of the
// last finished one ("mongo.balancer.previous_round.time_s"), with the event "Balancer Round
// Complete" when a round ends. Every new replica state starts the round tracking afresh. The
// task ends for good when the server refuses the command as unauthorised (silently) or does
// not know it (one WARN line).
//
// Samples wait while the sample channel is full; events are offered without waiting (a full
// channel loses them).
//
// Thread-safety: each tracker is one task and keeps its state to itself; they share only the
// channels.
#ifndef TQ_MONGO_BALANCER_BALANCER_H_
#define TQ_MONGO_BALANCER_BALANCER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/polytick/ticker.h"
#include "foundation/ts/ts.h"
#include "kit/clock.h"
#include "kit/coro.h"
#include "kit/error.h"
#include "mongo/cmd/connector.h"
#include "mongo/cmd/document.h"
#include "mongo/repl/tracker.h"
#include "transport/eventreporter/eventreporter.h"

namespace tq::balancer {

// The check-in and subscription names of the two tasks.
inline constexpr std::string_view kTrackBalancerConfig = "TrackBalancerConfig";
inline constexpr std::string_view kTrackBalancerStatus = "TrackBalancerStatus";

using SampleChan = repl::SampleChan;

// The balancer document of config.settings.
struct ConfigSettingsResponse {
  std::string Id;        // "_id"
  bool Stopped = false;  // "stopped"
  std::string Mode;      // "mode" (not used)
};

kit::Status DecodeBson(const cmd::DocView& doc, ConfigSettingsResponse* out);

// The {_configsvrBalancerStatus: 1} reply.
struct BalancerStatusResponse {
  int64_t Ok = 0;                 // "ok"
  std::string Mode;               // "mode"
  bool InBalancerRound = false;   // "inBalancerRound"
  int64_t NumBalancerRounds = 0;  // "numBalancerRounds"
};

kit::Status DecodeBson(const cmd::DocView& reply, BalancerStatusResponse* out);

// What the trackers reach beyond their channels.
struct BalancerEnv {
  uint64_t host_id = 0;                              // option host-id
  const cmd::MongoDBConnector* connector = nullptr;  // must outlive the tasks
  const kit::Clock* clock = &kit::RealClock();       // the time of config-change events
};

enum balancerState : int { start = 0, idle = 1, inRound = 2 };

// The round timing of TrackBalancerStatus.
class balancerTracker {
 public:
  // Handles one status reply polled at `tick` and sends the poll's sample (see the table in
  // the .cc). Times are whole seconds; a span across a clock that stepped back is 0.
  void advance(kit::WallTime tick, const BalancerStatusResponse& reply);
  // Offers "Balancer Round Complete" for `round` lasting `previousDuration`.
  void sendFinishedEvent(kit::WallTime tick);
  // Back to the start: no round timed, no previous round.
  void Reset();

  balancerState state = start;
  int64_t round = 0;                     // the round being timed; 0 when none
  ts::Ts started;                        // when that round was first seen
  ts::Ts previousDuration;               // seconds of the last finished round; 0 when none
  std::function<std::string()> getUuid;  // event ids
  SampleChan* samples = nullptr;
  eventreporter::EventChan* events = nullptr;
  uint64_t host_id = 0;
};

// A tracker at the start, with random event ids.
balancerTracker newBalancerTracker(SampleChan* samples, eventreporter::EventChan* events,
                                   uint64_t host_id);

// Offers "Balancer Config Change" ("Balancer config changed to disabled" or "... enabled")
// stamped `now`.
void sendBalancerConfigChangedEvent(eventreporter::EventChan* events, bool stopped,
                                    uint64_t host_id, ts::Ts now);

// The task bodies: they return when `ticks` is closed (TrackBalancerStatus also when the
// server refuses the command for good).
void TrackBalancerConfig(SampleChan& samples, eventreporter::EventChan& events,
                         polytick::TickChan& ticks, const BalancerEnv& env);
void TrackBalancerStatus(SampleChan& samples, eventreporter::EventChan& events,
                         polytick::TickChan& ticks, repl::ReplicaStateChan& replica_state,
                         const BalancerEnv& env);

// The background tasks around the bodies: check-in by name ("Started", then "Exited" however
// they end) and a subscription to `ticker` under the task's name. Meant to run under the
// panic-tolerant runner.
void RunBalancerConfigTracker(polytick::Ticker& ticker, SampleChan& samples,
                              eventreporter::EventChan& events, const BalancerEnv& env);
void RunBalancerStatusTracker(polytick::Ticker& ticker, SampleChan& samples,
                              eventreporter::EventChan& events,
                              repl::ReplicaStateChan& replica_state, const BalancerEnv& env);

// The same trackers as tasks of an executor (kit/coro.h); the ticker and the channels must
// outlive them.
kit::Coro<> TrackBalancerConfigTask(SampleChan& samples, eventreporter::EventChan& events,
                                    polytick::TickChan& ticks, BalancerEnv env);
kit::Coro<> TrackBalancerStatusTask(SampleChan& samples, eventreporter::EventChan& events,
                                    polytick::TickChan& ticks,
                                    repl::ReplicaStateChan& replica_state, BalancerEnv env);
kit::Coro<> BalancerConfigTrackerTask(polytick::Ticker& ticker, SampleChan& samples,
                                      eventreporter::EventChan& events, BalancerEnv env);
kit::Coro<> BalancerStatusTrackerTask(polytick::Ticker& ticker, SampleChan& samples,
                                      eventreporter::EventChan& events,
                                      repl::ReplicaStateChan& replica_state, BalancerEnv env);

}  // namespace tq::balancer

#endif  // TQ_MONGO_BALANCER_BALANCER_H_
