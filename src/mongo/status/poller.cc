/*
 * Polls serverStatus once per tick and feeds two consumers from each decoded reply: the event
 * detector first, then the sample channel. The detector compares each reply with state kept from
 * earlier ones, so replies must reach it in order and from one task. A restart is handled by a
 * detached task that sleeps and then calls exitHook, which leaves the polling loop running
 * meanwhile.
 */
#include "mongo/status/poller.h"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <utility>

#include "foundation/common/errlog.h"
#include "foundation/common/fatal.h"
#include "foundation/log/log.h"
#include "foundation/uuid/uuid.h"
#include "kit/task.h"
#include "mongo/cmd/errcodes.h"
#include "mongo/status/points.h"
#include "runtime/dbagent/options.h"

namespace tq::status {

ExitHook exitHook = [](int code, const std::string& text) { common::Fatalln(code, text); };

namespace {

constexpr std::chrono::seconds kErrorLogInterval{300};

kit::Clock& ClockOf(kit::Clock* clock) { return clock != nullptr ? *clock : kit::RealClock(); }

// The caller chooses the start: the tick for poll and connection events, the clock's present time
// for restarts.
api::Event NewEvent(ts::Ts start, std::string_view type, std::string_view metric,
                    std::string message) {
  api::Event e;
  e.Start = start;
  e.UUID = uuid::Rand();
  e.Host = dbagent::options.host_id;
  e.Type = std::string(type);
  e.Metric = std::string(metric);
  e.Level = "warn";
  e.Message = std::move(message);
  return e;
}

// (current + available) * percent / 100, truncated toward zero; computed in floating point, so
// that counts near the integer limits neither overflow nor wrap.
int64_t ConnectionThreshold(int64_t current, int64_t available, int64_t percent) {
  const double t = (static_cast<double>(current) + static_cast<double>(available)) *
                   static_cast<double>(percent) / 100;
  // As a double this literal rounds up to 2^63, one past the largest int64_t, so the test catches
  // every value whose cast would be undefined.
  if (t >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (t <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first: with a longer suffix the unsigned subtraction would wrap and
  // substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

StatusEventDetector::StatusEventDetector(eventreporter::EventChan* events,
                                         sendstuff::VarsChan* variables,
                                         const PollerOptions& options)
    : events_(events), variables_(variables), options_(options) {}

void StatusEventDetector::DetectEvents(ts::Ts tick, const ServerStatus& status) {
  // The first reply is only a baseline, so even a count already over the threshold is reported on
  // the second reply at the earliest.
  if (!initialised_) {
    initialised_ = true;
    last_uptime_ = status.Uptime;
    conn_alert_raised_ = false;
    return;
  }
  detectMaxConnsEvent(tick, status);
  detectRestart(tick, status);
  // Stored after the comparison, so one drop is reported once: 5000 then 12 is a restart, 12 then
  // 22 is not.
  last_uptime_ = status.Uptime;
}

// A threshold of 0 or below (the option off, or a reply without connection counts) raises no
// event: no count would ever be below it.
void StatusEventDetector::detectMaxConnsEvent(ts::Ts tick, const ServerStatus& status) {
  if (options_.max_db_conns_threshold <= 0) return;
  const int64_t current = status.Connections.Current;
  // Recomputed for each reply: 950 current and 50 available at 95 percent give 950, which the
  // current count has just reached.
  const int64_t threshold =
      ConnectionThreshold(current, status.Connections.Available, options_.max_db_conns_threshold);
  if (threshold <= 0) return;
  // While raised, the alert stays silent until the count falls below the threshold. With a
  // threshold of 950, counts of 950, 960, 949, 950 send an event on the first and the last.
  if (conn_alert_raised_) {
    if (current < threshold) conn_alert_raised_ = false;
    return;
  }
  if (current < threshold) return;
  api::Event e = NewEvent(
      tick, kMaxConnectionsEvent, "mongo.status.connections.current",
      fmt::format("Current connections of {} crossed threshold limit of {}", current, threshold));
  if (eventreporter::SendEvent(events_, std::move(e))) {
    conn_alert_raised_ = true;
  } else {
    log::Warnln("Unable to queue event for max db connections threshold");
  }
}

void StatusEventDetector::detectRestart(ts::Ts, const ServerStatus& status) {
  // An equal uptime is no restart, as two polls may see the same value.
  if (status.Uptime >= last_uptime_) return;
  serverRestarted(variables_, events_, fmt::format("uptime {} -> {}", last_uptime_, status.Uptime),
                  kRestartExitDelay, options_.clock);
}

void serverRestarted(sendstuff::VarsChan*, eventreporter::EventChan* events,
                     const std::string& message, kit::Duration delay, kit::Clock* clock) {
  kit::Clock& c = ClockOf(clock);
  eventreporter::SendEvent(events,
                           NewEvent(ts::Now(c), kRestartEvent, "mongo.status.uptime", message));
  // Without an event channel the exit is not armed either.
  if (events == nullptr) return;
  // Detached: once armed, the exit happens whatever else the process is doing.
  kit::Go("serverRestarted", [&c, delay] {
    c.Sleep(delay);
    // The hook is read after the sleep, so the one in place at that moment decides.
    if (ExitHook hook = exitHook) hook(kRestartExitCode, std::string(kRestartExitText));
  });
}

void getStatus(SampleChan& samples, sendstuff::VarsChan* variables,
               eventreporter::EventChan* events, polytick::TickChan& ticks,
               const PollerOptions& options) {
  kit::BlockOn(getStatusTask(samples, variables, events, ticks, options));
}

kit::Coro<> getStatusTask(SampleChan& samples, sendstuff::VarsChan* variables,
                          eventreporter::EventChan* events, polytick::TickChan& ticks,
                          PollerOptions options) {
  kit::Clock& clock = ClockOf(options.clock);
  common::currentError errors = common::ErrLogger("getStatus: ", kErrorLogInterval, true, clock);
  StatusEventDetector detector(events, variables, options);
  cmd::Document command;
  command.Append("serverStatus", int32_t{1});

  while (std::optional<kit::WallTime> tick = co_await kit::Recv(ticks)) {
    const ts::Ts at = ts::FromTime(*tick);
    // Looked up on each tick, so a connector published after the start is picked up; until then
    // the poll counts as failed.
    const cmd::CommandRunner* db = options.db != nullptr ? options.db : cmd::commandConnector();
    // A fresh object per tick, so no field of an earlier reply carries over into this one.
    ServerStatus status;
    kit::Status st = db != nullptr ? db->RunCommandDefaultDB(command, &status)
                                   : kit::Status(kit::Error("no command connector"));
    if (!st.ok()) {
      errors.Update(st.error());
      if (events != nullptr && EndsWith(st.error().text(), cmd::kNoReachableServers)) {
        events->Send(NewEvent(at, kConnectionErrorEvent, "", st.error().text()));
      }
      // Skipping the detector keeps the last good uptime, so a restart during an outage still
      // shows: 5000, failed polls, then 40.
      continue;
    }
    // Runs before the sample is sent, so a wait on the sample channel cannot hold back this
    // reply's events.
    detector.DetectEvents(at, status);
    samples.Send(StatusSample(status, dbagent::options.host_id, at));
  }
}

}  // namespace tq::status
