// The replica-set tracker: follows the monitored member of a replica set once a second.
//
// Each tick runs {replSetGetStatus: 1} and looks at the member itself ("self"):
//   - a new state text (also the first one seen) is offered to the balancer status tracker on
//     the replica-state channel without waiting, and sent to the service as the host's
//     "replica-state" on a task of its own; a change from an earlier state gives the event
//     "Replica Set State Change", entering STARTUP2 gives "Replica Sync Started", and STARTUP2
//     followed by SECONDARY gives "Replica Sync Completed" with the sync's length;
//   - as SECONDARY, the lag behind the listed primary (<prefix>.repl.delay_us), the span of the
//     oplog (<prefix>.repl.oplog_window_s) and what is left of it after the lag
//     (<prefix>.repl.headroom_s);
//   - always, the count of unhealthy members (<prefix>.repl.in_error) and the length of an
//     initial sync that ended on this poll (<prefix>.repl.sync_s, else 0).
// One sample per successful poll goes to the sample channel (waiting while it is full); events
// are offered without waiting (a full channel loses them). Failures of the command, an ok of 0
// and a reply without the member itself are logged with back-off ("TrackReplSetStatus:" and the
// error: at once, then after 2, 4, ... up to 1024 s while they last); the task keeps polling.
//
// Thread-safety: one task runs the tracker; the only shared things are the channels and the
// state-update tasks it starts, which use nothing of the tracker.
#ifndef TQ_MONGO_REPL_TRACKER_H_
#define TQ_MONGO_REPL_TRACKER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/polytick/ticker.h"
#include "foundation/telemetry/sample.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/coro.h"
#include "kit/error.h"
#include "mongo/cmd/client.h"
#include "mongo/cmd/connector.h"
#include "mongo/repl/status.h"
#include "transport/api/client.h"
#include "transport/eventreporter/eventreporter.h"

namespace tq::repl {

// The check-in and subscription name of the task.
inline constexpr std::string_view kTrackReplSetStatus = "TrackReplSetStatus";

using SampleChan = kit::Chan<telemetry::Sample>;
// Each new state text of the member, read by the balancer status tracker (capacity 1).
using ReplicaStateChan = kit::Chan<std::string>;

// What the tracker reaches beyond its channels.
struct ReplSetEnv {
  uint64_t host_id = 0;                        // option host-id
  const cmd::CommandRunner* runner = nullptr;  // runs replSetGetStatus; must outlive the task
  // Reports the member's new state to the service; runs on a task of its own per change.
  std::function<void(const std::string& state)> updateReplicaState;
  // The seconds between the oldest and the newest oplog entry, or an error.
  std::function<kit::Result<int64_t>()> getOplogWindow;
};

// The tracker's usual environment: commands and oplog reads through `connector` (which must
// outlive the task), state updates through the service's API.
ReplSetEnv NewReplSetEnv(const cmd::MongoDBConnector& connector,
                         std::shared_ptr<api::Client> client, uint64_t host_id);

// Sends {"replica-state": state} as the host's configuration (PUT /hosts/<id>/config); a
// failure is logged at WARN ("TrackReplSetStatus: error updating replica-state:" and the
// error) and not retried.
std::function<void(const std::string& state)> ReplicaStateUpdater(
    std::shared_ptr<api::Client> client, uint64_t host_id);

// The oplog collection of database "local": "oplog.rs" when listed, else "oplog.$main" when
// listed, else none (a DEBUG line says why).
std::optional<std::string> getReplSetCollection(const cmd::Client& client);
// Newest minus oldest oplog entry's seconds; the error "oplog window not available" when there
// is no oplog collection, a read fails or an entry's seconds are 0.
kit::Result<int64_t> getOplogWindow(const cmd::Client& client);

// The state kept across polls.
class replSetStatusTracker {
 public:
  replSetStatusTracker(SampleChan* samples, eventreporter::EventChan* events,
                       ReplicaStateChan* replica_state, std::string prefix, ReplSetEnv env);

  // Handles one decoded reply polled at `tick`: events, notifications and one sample. The
  // error "processStatus: no self returned among replication members" when no member is
  // marked self (nothing is sent then).
  kit::Status processStatus(kit::WallTime tick, const ReplSetStatusResponse& reply);

  const std::string& last_state() const { return last_state_; }
  // The tick at which the running initial sync was first seen; none when none runs.
  const std::optional<kit::WallTime>& initial_sync_start() const { return initial_sync_start_; }

 private:
  void Send(kit::WallTime tick, std::string type, std::string metric, std::string message);
  void StateChanged(kit::WallTime tick, const std::string& state, double* sync_seconds);

  SampleChan* samples_;
  eventreporter::EventChan* events_;
  ReplicaStateChan* replica_state_;
  std::string prefix_;
  ReplSetEnv env_;
  std::string last_state_;
  std::optional<kit::WallTime> initial_sync_start_;
};

// The task body: polls on every tick until `ticks` is closed. `prefix` is the metric prefix
// ("mongo" in this agent).
void TrackReplSetStatus(SampleChan& samples, eventreporter::EventChan& events,
                        polytick::TickChan& ticks, ReplicaStateChan& replica_state,
                        std::string prefix, const ReplSetEnv& env);
// The same body as a task of an executor (kit/coro.h); the channels must outlive it.
kit::Coro<> TrackReplSetStatusTask(SampleChan& samples, eventreporter::EventChan& events,
                                   polytick::TickChan& ticks, ReplicaStateChan& replica_state,
                                   std::string prefix, ReplSetEnv env);

// The background task around the body: records "TrackReplSetStatus" as "Started" with
// check-in, subscribes to `ticker` under that name, runs the body and unsubscribes, and records
// "Exited" however it ends. Meant to run under the panic-tolerant runner.
void RunReplSetTracker(polytick::Ticker& ticker, SampleChan& samples,
                       eventreporter::EventChan& events, ReplicaStateChan& replica_state,
                       std::string prefix, const ReplSetEnv& env);

// Runs `body` with the tick channel of a subscription named `name` to `ticker`, as the
// background tasks that check in by name do: "Started" first, the subscription removed when
// the body returns, "Exited" on every way out (a panic passes on).
void RunTickTask(polytick::Ticker& ticker, std::string_view name,
                 const std::function<void(polytick::TickChan&)>& body);
// The same around a body that is a task of an executor: `ticker` must outlive the task.
kit::Coro<> TickTask(polytick::Ticker& ticker, std::string name,
                     std::function<kit::Coro<>(polytick::TickChan&)> body);
// RunReplSetTracker as a task of an executor.
kit::Coro<> ReplSetTrackerTask(polytick::Ticker& ticker, SampleChan& samples,
                               eventreporter::EventChan& events, ReplicaStateChan& replica_state,
                               std::string prefix, ReplSetEnv env);

}  // namespace tq::repl

#endif  // TQ_MONGO_REPL_TRACKER_H_
