/*
 * Polls the replica-set status on each tick and turns a good reply into one sample, plus events
 * and notifications when the member's state text changes. TrackReplSetStatusTask owns the tracker
 * and the error back-off, runs the command and hands the decoded reply to processStatus. That
 * compares the member's state with last_state_, calls StateChanged if they differ, and only then
 * overwrites last_state_, because StateChanged reads the old value. The oplog figures come through
 * a callback in ReplSetEnv, so the logic runs without a server. The tick wrappers tie check-in and
 * subscription to the lifetime of the loop.
 */
#include "mongo/repl/tracker.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include "foundation/log/log.h"
#include "foundation/ts/ts.h"
#include "foundation/uuid/uuid.h"
#include "kit/gotext.h"
#include "kit/task.h"
#include "runtime/prof/explogger.h"
#include "transport/checkin/checkin.h"

namespace tq::repl {
namespace {

constexpr char kStartup2[] = "STARTUP2";
constexpr char kSecondary[] = "SECONDARY";
constexpr char kWindowNotAvailable[] = "oplog window not available";

// Seconds of the oldest (direction 1) or newest (-1) entry of local.<coll>; 0 when unreadable.
uint32_t OplogSeconds(const cmd::Client& client, const std::string& coll, int direction) {
  cmd::FindOptions opts;
  // Natural order in an oplog is insertion order, so the first hit is one end of the log and no
  // index on ts is needed.
  opts.sort.Append("$natural", direction);
  opts.projection.Append("ts", 1);
  kit::Result<cmd::Document> entry = client.FindOne("local", coll, cmd::Document(), opts);
  if (!entry.ok()) return 0;
  ReplicaInfo info;
  (void)DecodeBson(entry->view(), &info);
  // An entry without "ts" decodes to a zero time stamp and so ends up as the same 0 as a failed
  // read.
  return info.Ts.t;
}

}  // namespace

std::function<void(const std::string&)> ReplicaStateUpdater(std::shared_ptr<api::Client> client,
                                                            uint64_t host_id) {
  // The closure shares ownership of the client, so it can still run on a detached task after the
  // tracker is gone.
  return [client = std::move(client), host_id](const std::string& state) {
    api::Outcome out = client->Hosts.PutConfig(host_id, {{"replica-state", state}});
    if (!out.ok()) log::Warnln("TrackReplSetStatus: error updating replica-state:", *out.error);
  };
}

std::optional<std::string> getReplSetCollection(const cmd::Client& client) {
  kit::Result<std::vector<std::string>> names = client.ListCollectionNames("local", {});
  if (!names.ok()) {
    log::Debugln("TrackReplSetStatus: error fetching collections for local DB:", names.error());
    return std::nullopt;
  }
  bool has_main = false;
  for (const std::string& name : *names) {
    // This name wins at once while the other is only remembered, so the choice does not depend on
    // the order of the listing.
    if (name == "oplog.rs") return name;
    has_main = has_main || name == "oplog.$main";
  }
  if (has_main) return std::string("oplog.$main");
  log::Debugln("TrackReplSetStatus: no replication collection detected");
  return std::nullopt;
}

kit::Result<int64_t> getOplogWindow(const cmd::Client& client) {
  std::optional<std::string> coll = getReplSetCollection(client);
  if (!coll) return kit::Error(kWindowNotAvailable);
  uint32_t oldest = OplogSeconds(client, *coll, 1);
  uint32_t newest = OplogSeconds(client, *coll, -1);
  if (oldest == 0 || newest == 0) return kit::Error(kWindowNotAvailable);
  // Widening comes before the subtraction because uint32_t would wrap: newest 90 and oldest 100
  // give -10, not 4294967286.
  return int64_t{newest} - int64_t{oldest};
}

ReplSetEnv NewReplSetEnv(const cmd::MongoDBConnector& connector,
                         std::shared_ptr<api::Client> client, uint64_t host_id) {
  ReplSetEnv env;
  env.host_id = host_id;
  env.runner = &connector;
  env.updateReplicaState = ReplicaStateUpdater(std::move(client), host_id);
  env.getOplogWindow = [db = connector.client()]() { return getOplogWindow(*db); };
  return env;
}

replSetStatusTracker::replSetStatusTracker(SampleChan* samples, eventreporter::EventChan* events,
                                           ReplicaStateChan* replica_state, std::string prefix,
                                           ReplSetEnv env)
    : samples_(samples),
      events_(events),
      replica_state_(replica_state),
      prefix_(std::move(prefix)),
      env_(std::move(env)) {}

void replSetStatusTracker::Send(kit::WallTime tick, std::string type, std::string metric,
                                std::string message) {
  api::Event e;
  // The start is the poll's tick, not the current time, so events and the sample of one poll carry
  // the same second.
  e.Start = ts::FromTime(tick);
  e.UUID = uuid::Rand(16);
  e.Host = env_.host_id;
  e.Type = std::move(type);
  e.Metric = std::move(metric);
  e.Level = "info";
  e.Message = std::move(message);
  eventreporter::SendEvent(events_, std::move(e));
}

// Writes *sync_seconds only when an initial sync completes, so the caller must set it beforehand.
void replSetStatusTracker::StateChanged(kit::WallTime tick, const std::string& state,
                                        double* sync_seconds) {
  // A state that does not fit is not offered again: last_state_ moves on regardless, and the next
  // offer comes with the next change.
  if (replica_state_ != nullptr && replica_state_->TrySend(std::string(state))) {
    log::Debugf("Notified replica state change ({} to {})", last_state_, state);
  } else {
    log::Debugf("Failed to notify replica state change ({} to {})", last_state_, state);
  }
  if (state == kStartup2) {
    initial_sync_start_ = tick;
    Send(tick, "Replica Sync Started", "", "Replica is syncing with the primary");
  }
  // Completion needs STARTUP2 as the state of the last processed reply. Going from STARTUP2
  // through RECOVERING to SECONDARY sends no completion event.
  if (last_state_ == kStartup2 && state == kSecondary && initial_sync_start_) {
    *sync_seconds = std::chrono::duration<double>(tick - *initial_sync_start_).count();
    // The text drops the fraction while the sample keeps it: a sync of 60.5 s reads "60 seconds"
    // and is measured as 60.5.
    Send(tick, "Replica Sync Completed", prefix_ + ".repl.sync_s",
         fmt::format("Replica has finished its initial sync in {} seconds",
                     static_cast<int64_t>(*sync_seconds)));
    initial_sync_start_.reset();
  }
  // An empty last state, as before the first processed reply, leaves nothing to change from, so no
  // event is sent.
  if (!last_state_.empty()) {
    Send(tick, "Replica Set State Change", "",
         fmt::format("State changed from {} to {}", last_state_, state));
  }
  if (env_.updateReplicaState) {
    // A slow service call never holds up polling; the task ends on its own.
    kit::Go("updateReplicaState", [update = env_.updateReplicaState, state] { update(state); });
  }
}

kit::Status replSetStatusTracker::processStatus(kit::WallTime tick,
                                                const ReplSetStatusResponse& reply) {
  // Looked up before anything is changed: a reply without self leaves last_state_ as it was, and
  // the next good reply is compared with that older state.
  const ReplSetMemberStatus* self = filter(reply.Members, selectSelf);
  if (self == nullptr) {
    return kit::Error("processStatus: no self returned among replication members");
  }
  telemetry::Sample sample = telemetry::NewSample(env_.host_id, ts::FromTime(tick));
  double sync_seconds = 0;
  if (self->StateStr != last_state_) StateChanged(tick, self->StateStr, &sync_seconds);
  last_state_ = self->StateStr;

  if (self->StateStr == kSecondary && self->OptimeDate) {
    const ReplSetMemberStatus* primary = filter(reply.Members, selectPrimary);
    // An unlisted primary and one without an optime are treated alike. The poll still succeeds and
    // sends its sample, just without the lag and oplog points.
    if (primary == nullptr || !primary->OptimeDate) {
      log::Debugln("TrackReplSetStatus: no primary found among replication members");
    } else {
      // Both dates come from the same reply, so the agent's own clock does not enter the lag. The
      // sign is dropped next, so being 1.5 s ahead counts like being 1.5 s behind.
      kit::Duration lag = *self->OptimeDate - *primary->OptimeDate;
      if (lag < kit::Duration::zero()) lag = -lag;
      log::Debugf("SELF: {} ||| PRIMARY: {} ||| replDelay={}", self->String(), primary->String(),
                  kit::FormatDuration(lag));
      // The duration counts nanoseconds, so 1.5 s is 1500000000 and becomes 1500000 microseconds.
      sample.Add(prefix_ + ".repl.delay_us", static_cast<double>(lag.count() / 1000),
                 telemetry::kGauge);
      // With the usual environment this costs a collection listing and two oplog reads, so it is
      // asked only once a lag is known. An error omits the window and headroom but keeps the
      // delay.
      kit::Result<int64_t> window =
          env_.getOplogWindow ? env_.getOplogWindow() : kit::Error(kWindowNotAvailable);
      if (window.ok()) {
        sample.Add(prefix_ + ".repl.oplog_window_s", static_cast<double>(*window),
                   telemetry::kGauge);
        // Truncated to whole seconds: a lag of 1.5 s counts as 1, so a window of 3600 leaves a
        // headroom of 3599.
        int64_t lag_seconds = std::chrono::duration_cast<std::chrono::seconds>(lag).count();
        // A lag equal to or beyond the window gives no headroom point at all, rather than 0 or a
        // negative value.
        if (*window > lag_seconds) {
          sample.Add(prefix_ + ".repl.headroom_s", static_cast<double>(*window - lag_seconds),
                     telemetry::kGauge);
        }
      }
    }
  }

  int64_t in_error = 0;
  // Adds 0 for health 1 and 1 for health 0, so the sum is a count only while health is one of the
  // two. A member without the field decodes to 0 and counts as unhealthy.
  for (const ReplSetMemberStatus& m : reply.Members) in_error += 1 - m.Health;
  sample.Add(prefix_ + ".repl.in_error", static_cast<double>(in_error), telemetry::kGauge);
  sample.Add(prefix_ + ".repl.sync_s", sync_seconds, telemetry::kGauge);
  samples_->Send(std::move(sample));
  return kit::Ok();
}

void TrackReplSetStatus(SampleChan& samples, eventreporter::EventChan& events,
                        polytick::TickChan& ticks, ReplicaStateChan& replica_state,
                        std::string prefix, const ReplSetEnv& env) {
  // Holds the calling thread until the tick channel is closed and the coroutine ends.
  kit::BlockOn(
      TrackReplSetStatusTask(samples, events, ticks, replica_state, std::move(prefix), env));
}

kit::Coro<> TrackReplSetStatusTask(SampleChan& samples, eventreporter::EventChan& events,
                                   polytick::TickChan& ticks, ReplicaStateChan& replica_state,
                                   std::string prefix, ReplSetEnv env) {
  replSetStatusTracker tracker(&samples, &events, &replica_state, std::move(prefix), env);
  // Lives outside the loop because it carries the back-off from one poll to the next.
  prof::expLoggerState errors(10, prof::WarnlnLog(), std::string(kTrackReplSetStatus) + ":");
  const cmd::Document command = cmd::Document().Append("replSetGetStatus", 1);
  while (std::optional<kit::WallTime> tick = co_await kit::Recv(ticks)) {
    // One verdict per poll: only a poll that got through to its sample restarts the back-off,
    // so a reply that keeps failing (ok 0, no self) is not logged every second.
    kit::Status st = [&]() -> kit::Status {
      if (env.runner == nullptr) return kit::Error("no command connector");
      // A fresh record for each tick keeps fields of an earlier reply out of this one.
      ReplSetStatusResponse reply;
      if (kit::Status run = env.runner->RunCommandDefaultDB(command, &reply); !run.ok()) return run;
      if (reply.Ok == 0) return kit::Error("replSetGetStatus response not Ok");
      return tracker.processStatus(*tick, reply);
    }();
    // Called after successes too, since a success is what resets the back-off.
    errors.VerifyNoError(*tick, st);
  }
}

void RunTickTask(polytick::Ticker& ticker, std::string_view name,
                 const std::function<void(polytick::TickChan&)>& body) {
  // The destructor records the exit, which also covers an exception leaving the body. The guard
  // therefore has to exist before the subscription is made and the body runs.
  struct Exited {
    std::string name;
    ~Exited() { checkin::Update(name, "Exited", ""); }
  } exited{std::string(name)};
  checkin::Update(name, "Started", "");
  polytick::Subscriber sub = ticker.Subscribe(std::string(name));
  body(sub.C());
  sub.Unsubscribe();
}

// The name is taken by value so that it lives in the coroutine frame; a view could dangle once the
// task suspends and the caller's string is gone.
kit::Coro<> TickTask(polytick::Ticker& ticker, std::string name,
                     std::function<kit::Coro<>(polytick::TickChan&)> body) {
  struct Exited {
    std::string name;
    ~Exited() { checkin::Update(name, "Exited", ""); }
  } exited{name};
  checkin::Update(name, "Started", "");
  polytick::Subscriber sub = ticker.Subscribe(name);
  co_await body(sub.C());
  sub.Unsubscribe();
}

kit::Coro<> ReplSetTrackerTask(polytick::Ticker& ticker, SampleChan& samples,
                               eventreporter::EventChan& events, ReplicaStateChan& replica_state,
                               std::string prefix, ReplSetEnv env) {
  // The lambda refers to parameters in this coroutine's frame. They stay valid because the
  // co_await below keeps the frame alive until the body has finished.
  std::function<kit::Coro<>(polytick::TickChan&)> body = [&](polytick::TickChan& ticks) {
    return TrackReplSetStatusTask(samples, events, ticks, replica_state, prefix, env);
  };
  co_await TickTask(ticker, std::string(kTrackReplSetStatus), body);
}

void RunReplSetTracker(polytick::Ticker& ticker, SampleChan& samples,
                       eventreporter::EventChan& events, ReplicaStateChan& replica_state,
                       std::string prefix, const ReplSetEnv& env) {
  RunTickTask(ticker, kTrackReplSetStatus, [&](polytick::TickChan& ticks) {
    TrackReplSetStatus(samples, events, ticks, replica_state, prefix, env);
  });
}

}  // namespace tq::repl
