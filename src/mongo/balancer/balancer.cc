/*
 * Asks a cluster about its balancer on each tick and turns the answers into gauge samples and
 * events. The config loop reads the settings document and reports when the balancer is switched on
 * or off. The status loop runs its command while the last replica state is PRIMARY and passes each
 * reply to a balancerTracker, which works out when rounds start and end. Both loops are
 * coroutines; the Track functions block on them, and the Tracker functions connect either form to
 * a ticker. What a loop remembers lives in its locals and ends with it.
 */
#include "mongo/balancer/balancer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "foundation/log/log.h"
#include "foundation/telemetry/sample.h"
#include "foundation/uuid/uuid.h"
#include "kit/select.h"
#include "mongo/cmd/errcodes.h"

namespace tq::balancer {
namespace {

constexpr char kEnabled[] = "mongo.balancer.enabled";
constexpr char kRunning[] = "mongo.balancer.running";
constexpr char kCurrentRound[] = "mongo.balancer.current_round.time_s";
constexpr char kPreviousRound[] = "mongo.balancer.previous_round.time_s";

std::string Lower(std::string s) {
  // The parameter is an unsigned char because tolower is undefined for the negative values that
  // bytes above 127 have where char is signed.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The seconds from `started` to `now`; 0 when the clock has stepped back past the start (time
// stamps are unsigned: the plain difference would wrap to some 136 years).
ts::Ts Span(ts::Ts now, ts::Ts started) {
  return now.value() < started.value() ? ts::Ts() : now.Sub(started);
}

api::Event InfoEvent(uint64_t host_id, ts::Ts start, std::string uuid) {
  api::Event e;
  e.Start = start;
  e.UUID = std::move(uuid);
  e.Host = host_id;
  e.Level = "info";
  return e;
}

}  // namespace

// Returns Ok whatever the document holds, so the config loop can drop the status.
kit::Status DecodeBson(const cmd::DocView& doc, ConfigSettingsResponse* out) {
  out->Id = doc.String("_id");
  out->Stopped = doc.Bool("stopped");
  out->Mode = doc.String("mode");
  return kit::Ok();
}

kit::Status DecodeBson(const cmd::DocView& reply, BalancerStatusResponse* out) {
  out->Ok = reply.Int64("ok");
  out->Mode = reply.String("mode");
  out->InBalancerRound = reply.Bool("inBalancerRound");
  out->NumBalancerRounds = reply.Int64("numBalancerRounds");
  return kit::Ok();
}

balancerTracker newBalancerTracker(SampleChan* samples, eventreporter::EventChan* events,
                                   uint64_t host_id) {
  balancerTracker t;
  t.getUuid = [] { return uuid::Rand(16); };
  t.samples = samples;
  t.events = events;
  t.host_id = host_id;
  return t;
}

// After this the previous round's length is left out of samples until another round has ended. The
// field started may keep its old value, since advance sets it on entering a round.
void balancerTracker::Reset() {
  state = start;
  round = 0;
  previousDuration = ts::Ts();
}

// Reports the fields as they stand, so advance must set previousDuration before this call and
// change round after it.
void balancerTracker::sendFinishedEvent(kit::WallTime tick) {
  api::Event e = InfoEvent(host_id, ts::FromTime(tick), getUuid ? getUuid() : uuid::Rand(16));
  e.Type = "Balancer Round Complete";
  e.Metric = kRunning;
  e.Duration = previousDuration.value();
  e.Message =
      fmt::format("Balancer round {} finished after {} seconds", round, previousDuration.value());
  eventreporter::SendEvent(events, std::move(e));
}

// current state | reply          | actions                                       | next state
// any           | in round       | running = 1, then by state below              | in round
// start, idle   | in round       | round = numRounds, started = T                | in round
// in round      | same round     | current_round.time_s = T - started            | in round
// in round      | other round    | if round != 0: previousDuration = T - started |
//               |                |   and the event; started = T, round = numRounds | in round
// in round      | no round       | previousDuration = T - started, the event;    |
//               |                |   round = 0                                   | idle
// start, idle   | no round       | round = 0                                     | idle
// Then previous_round.time_s = previousDuration when not 0, and the sample. A span over a
// clock that stepped back is 0.
void balancerTracker::advance(kit::WallTime tick, const BalancerStatusResponse& reply) {
  const ts::Ts now = ts::FromTime(tick);
  telemetry::Sample sample = telemetry::NewSample(host_id, now);
  // For example, replies at 100 s and 130 s in round 7, at 160 s in round 8 and at 190 s in no
  // round. The second gives a current time of 30. The third ends round 7 with 60 and restarts at
  // 160, and the fourth ends round 8 with 30.
  if (reply.InBalancerRound) {
    sample.Add(kRunning, 1, telemetry::kGauge);
    if (state != inRound) {
      round = reply.NumBalancerRounds;
      // This is the tick that first saw the round, not its true start, so lengths are as coarse as
      // the tick interval.
      started = now;
    } else if (round == reply.NumBalancerRounds) {
      sample.Add(kCurrentRound, Span(now, started).value(), telemetry::kGauge);
    } else {
      // A change from number 0 to another one restarts the time without a finished event.
      if (round != 0) {
        previousDuration = Span(now, started);
        sendFinishedEvent(tick);
      }
      started = now;
      round = reply.NumBalancerRounds;
    }
    state = inRound;
  } else {
    if (state == inRound) {
      previousDuration = Span(now, started);
      sendFinishedEvent(tick);
    }
    // Cleared after the event, whose message prints the number.
    round = 0;
    state = idle;
  }
  // The last length is repeated in every sample until a later round ends or Reset clears it.
  if (previousDuration.value() != 0) {
    sample.Add(kPreviousRound, previousDuration.value(), telemetry::kGauge);
  }
  // A sample goes out for each reply, even when no metric was added to it.
  samples->Send(std::move(sample));
}

void sendBalancerConfigChangedEvent(eventreporter::EventChan* events, bool stopped,
                                    uint64_t host_id, ts::Ts now) {
  api::Event e = InfoEvent(host_id, now, uuid::Rand(16));
  e.Type = "Balancer Config Change";
  e.Metric = kEnabled;
  e.Message = std::string("Balancer config changed to ") + (stopped ? "disabled" : "enabled");
  eventreporter::SendEvent(events, std::move(e));
}

void TrackBalancerConfig(SampleChan& samples, eventreporter::EventChan& events,
                         polytick::TickChan& ticks, const BalancerEnv& env) {
  // Runs the coroutine to its end on the calling thread, which is when ticks closes.
  kit::BlockOn(TrackBalancerConfigTask(samples, events, ticks, env));
}

// The environment is taken by value, so the coroutine has its own copy; the channels are
// references and must outlive it.
kit::Coro<> TrackBalancerConfigTask(SampleChan& samples, eventreporter::EventChan& events,
                                    polytick::TickChan& ticks, BalancerEnv env) {
  // With kUnknown the first reading sets the state without an event, as there is nothing to
  // compare it with. The enum is scoped, so the plain kEnabled below is still the metric name.
  enum class Setting { kUnknown, kDisabled, kEnabled } last = Setting::kUnknown;
  // A cluster whose balancer was never configured has no settings document; say so once.
  bool missing_logged = false;
  const cmd::Document filter = cmd::Document().Append("_id", "balancer");
  while (std::optional<kit::WallTime> tick = co_await kit::Recv(ticks)) {
    // A missing client becomes an ordinary error and takes the same path as a failed query: log
    // and wait for the next tick.
    kit::Result<cmd::Document> doc =
        env.connector != nullptr && env.connector->client() != nullptr
            ? env.connector->client()->FindOne("config", "settings", filter)
            : kit::Result<cmd::Document>(kit::Error("no command connector"));
    if (!doc.ok()) {
      if (doc.error().code() != cmd::kCodeNoDocuments) {
        log::Warnln("TrackBalancerConfig:", doc.error());
      } else if (!missing_logged) {
        log::Warnln("TrackBalancerConfig:", doc.error());
        missing_logged = true;
      } else {
        log::Debugln("TrackBalancerConfig:", doc.error());
      }
      // A failed read leaves last alone, so enabled, then an error, then disabled still gives one
      // event.
      continue;
    }
    // Found again: if the document later disappears, that is worth a new warning.
    missing_logged = false;
    ConfigSettingsResponse settings;
    (void)DecodeBson(doc->view(), &settings);
    if (settings.Stopped) {
      if (last == Setting::kEnabled) {
        log::Println("Balancer state changed to disabled");
        sendBalancerConfigChangedEvent(&events, true, env.host_id, ts::Now(*env.clock));
      }
      last = Setting::kDisabled;
      // No sample is sent for a stopped balancer: the gauge is either 1 or absent, never 0.
      continue;
    }
    if (last == Setting::kDisabled) {
      log::Println("Balancer state changed to enabled");
      sendBalancerConfigChangedEvent(&events, false, env.host_id, ts::Now(*env.clock));
    }
    // The sample carries the time of the tick, while the events above take the current time of
    // env.clock.
    telemetry::Sample sample = telemetry::NewSample(env.host_id, ts::FromTime(*tick));
    sample.Add(kEnabled, 1, telemetry::kGauge);
    samples.Send(std::move(sample));
    last = Setting::kEnabled;
  }
}

void TrackBalancerStatus(SampleChan& samples, eventreporter::EventChan& events,
                         polytick::TickChan& ticks, repl::ReplicaStateChan& replica_state,
                         const BalancerEnv& env) {
  kit::BlockOn(TrackBalancerStatusTask(samples, events, ticks, replica_state, env));
}

kit::Coro<> TrackBalancerStatusTask(SampleChan& samples, eventreporter::EventChan& events,
                                    polytick::TickChan& ticks,
                                    repl::ReplicaStateChan& replica_state, BalancerEnv env) {
  balancerTracker tracker = newBalancerTracker(&samples, &events, env.host_id);
  std::string last_state;
  bool states_open = true;
  const cmd::Document command = cmd::Document().Append("_configsvrBalancerStatus", 1);
  while (true) {
    std::optional<kit::WallTime> tick;
    bool ticks_closed = false;
    kit::Select select;
    // A closed channel is always ready to receive, so keeping its case would make the loop spin
    // between ticks.
    if (states_open) {
      select.Recv(replica_state, [&](std::optional<std::string> state) {
        if (!state) {
          states_open = false;  // nothing more will come; ticks still do
          return;
        }
        last_state = std::move(*state);
        // Each state message resets the tracker, also one that repeats PRIMARY, so a round under
        // way is then timed afresh.
        tracker.Reset();
      });
    }
    select.Recv(ticks, [&](std::optional<kit::WallTime> t) {
      ticks_closed = !t.has_value();
      tick = t;
    });
    co_await kit::Await(select);
    if (ticks_closed) co_return;
    // There is no tick when the state case ran. Ticks that arrive in a state other than PRIMARY
    // are dropped without sending the command.
    if (!tick || last_state != "PRIMARY") continue;

    BalancerStatusResponse reply;
    kit::Status st = env.connector != nullptr ? env.connector->RunCommandDefaultDB(command, &reply)
                                              : kit::Status(kit::Error("no command connector"));
    if (!st.ok()) {
      // Lack of rights ends the loop without a log line, and an unknown command ends it with one.
      // The text is lowered first so that its letter case does not matter.
      if (cmd::IsMgoErrUnauthorized(st)) co_return;
      if (Lower(st.error().text()).find("no such command") != std::string::npos) {
        log::Warnln("TrackBalancerStatus: _configsvrBalancerStatus unsupported; exiting");
        co_return;
      }
      log::Warnln("TrackBalancerStatus:", st.error());
      // After other errors the tracker keeps its state, so a round that goes on across the gap
      // keeps its start time.
      continue;
    }
    tracker.advance(*tick, reply);
  }
}

kit::Coro<> BalancerConfigTrackerTask(polytick::Ticker& ticker, SampleChan& samples,
                                      eventreporter::EventChan& events, BalancerEnv env) {
  // The lambda refers to parameters held in this coroutine's frame, which lives until the co_await
  // below has finished.
  std::function<kit::Coro<>(polytick::TickChan&)> body = [&](polytick::TickChan& ticks) {
    return TrackBalancerConfigTask(samples, events, ticks, env);
  };
  co_await repl::TickTask(ticker, std::string(kTrackBalancerConfig), body);
}

kit::Coro<> BalancerStatusTrackerTask(polytick::Ticker& ticker, SampleChan& samples,
                                      eventreporter::EventChan& events,
                                      repl::ReplicaStateChan& replica_state, BalancerEnv env) {
  std::function<kit::Coro<>(polytick::TickChan&)> body = [&](polytick::TickChan& ticks) {
    return TrackBalancerStatusTask(samples, events, ticks, replica_state, env);
  };
  co_await repl::TickTask(ticker, std::string(kTrackBalancerStatus), body);
}

void RunBalancerConfigTracker(polytick::Ticker& ticker, SampleChan& samples,
                              eventreporter::EventChan& events, const BalancerEnv& env) {
  // Blocking counterpart of BalancerConfigTrackerTask: the body runs the loop through BlockOn, so
  // the calling thread is occupied until the ticks end.
  repl::RunTickTask(ticker, kTrackBalancerConfig, [&](polytick::TickChan& ticks) {
    TrackBalancerConfig(samples, events, ticks, env);
  });
}

void RunBalancerStatusTracker(polytick::Ticker& ticker, SampleChan& samples,
                              eventreporter::EventChan& events,
                              repl::ReplicaStateChan& replica_state, const BalancerEnv& env) {
  // The loop may also return while ticks are still open, when the command is refused or unknown.
  repl::RunTickTask(ticker, kTrackBalancerStatus, [&](polytick::TickChan& ticks) {
    TrackBalancerStatus(samples, events, ticks, replica_state, env);
  });
}

}  // namespace tq::balancer
