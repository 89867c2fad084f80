// The status poller: once per tick it runs serverStatus, hands one sample of every status
// metric to the fault-detector feed, and watches successive replies for two server events,
// a connection count near the server's limit and a server restart. A restart ends the process
// with status 31 five seconds later.
//
//   polytick::Subscriber sub = ticker->Subscribe("getStatus");
//   status::getStatus(statusSampleChannel, &variablesChannel, &eventChannel, sub.C(),
//                     {.max_db_conns_threshold = max_db_conns_threshold});
//
// Events (host: option host-id; UUID: 32 random hexadecimal digits; level "warn"):
//   "Database Connection Error"           when serverStatus fails with an error whose text ends
//                                         with "no reachable servers"; sent on every such tick,
//                                         waiting while the channel is full (the event reporter
//                                         passes one per resend period);
//   "Approaching Max MongoDB Connections" once per crossing of the threshold, offered without
//                                         waiting (a full channel: a WARN line, tried again on
//                                         the next tick);
//   "Database Server Restart"             when the uptime goes back, offered without waiting;
//                                         the exit follows whether it was queued or not.
// The first reply of a run only records the uptime. A failed poll changes nothing but the
// error log ("getStatus: <error>", each distinct error at once, a repeat every 300 s).
//
// Thread-safety: one task runs getStatus; its detector belongs to it. exitHook is set before
// any poller starts.
#ifndef TQ_MONGO_STATUS_POLLER_H_
#define TQ_MONGO_STATUS_POLLER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/polytick/ticker.h"
#include "foundation/telemetry/sample.h"
#include "foundation/ts/ts.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/coro.h"
#include "mongo/cmd/connector.h"
#include "mongo/status/status_types.h"
#include "transport/eventreporter/eventreporter.h"
#include "transport/hostvars/hostvars.h"

namespace tq::status {

// The status samples on their way to the fault-detector feed.
using SampleChan = kit::Chan<telemetry::Sample>;

inline constexpr int kRestartExitCode = 31;
inline constexpr std::string_view kRestartExitText =
    "database server restart/failover detected; exiting";
inline constexpr std::chrono::seconds kRestartExitDelay{5};
inline constexpr std::string_view kConnectionErrorEvent = "Database Connection Error";
inline constexpr std::string_view kMaxConnectionsEvent = "Approaching Max MongoDB Connections";
inline constexpr std::string_view kRestartEvent = "Database Server Restart";

// Called with (31, kRestartExitText) once the restart delay has passed. By default the coded
// fatal exit (common::Fatalln: a FATAL line, then the process ends with the code); an empty
// hook disables the exit.
using ExitHook = std::function<void(int code, const std::string& text)>;
extern ExitHook exitHook;

struct PollerOptions {
  // Option max-db-conns-threshold: the connection-limit event fires when the current
  // connections reach this percentage of current + available. 0 or below: no such event.
  int64_t max_db_conns_threshold = 95;
  // Where serverStatus runs; null: the published command connector.
  const cmd::CommandRunner* db = nullptr;
  // The time of the error log's interval, of restart events and of the restart delay; null:
  // the real clock.
  kit::Clock* clock = nullptr;
};

// The event detector of one run of the poller. The events of the connection-limit and restart
// detectors go to `events` (may be null: none are sent).
class StatusEventDetector {
 public:
  StatusEventDetector(eventreporter::EventChan* events, sendstuff::VarsChan* variables,
                      const PollerOptions& options);

  // Runs both detectors on a reply that arrived at `tick`; the first reply only records.
  void DetectEvents(ts::Ts tick, const ServerStatus& status);

 private:
  void detectMaxConnsEvent(ts::Ts tick, const ServerStatus& status);
  void detectRestart(ts::Ts tick, const ServerStatus& status);

  eventreporter::EventChan* events_;
  sendstuff::VarsChan* variables_;
  PollerOptions options_;
  bool initialised_ = false;
  int64_t last_uptime_ = 0;
  bool conn_alert_raised_ = false;
};

// Offers the restart event (Start: now) with `message` and, when there is an event channel,
// starts a task that waits `delay` on `clock` (null: the real clock) and then calls exitHook.
// `variables` is not used.
void serverRestarted(sendstuff::VarsChan* variables, eventreporter::EventChan* events,
                     const std::string& message, kit::Duration delay, kit::Clock* clock = nullptr);

// The task body: polls on every tick of `ticks` until it is closed. Samples carry option
// host-id and the tick's second. `variables` and `events` may be null.
void getStatus(SampleChan& samples, sendstuff::VarsChan* variables,
               eventreporter::EventChan* events, polytick::TickChan& ticks,
               const PollerOptions& options = {});
// The same poller as a task of an executor (kit/coro.h); getStatus runs it on the calling
// thread. The channels must outlive the task.
kit::Coro<> getStatusTask(SampleChan& samples, sendstuff::VarsChan* variables,
                          eventreporter::EventChan* events, polytick::TickChan& ticks,
                          PollerOptions options);

}  // namespace tq::status

#endif  // TQ_MONGO_STATUS_POLLER_H_
