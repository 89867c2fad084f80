// The server-information producer for the companion sniffer agent: the server's slow-operation
// threshold, read with {profile: -1} and offered on the server-information channel, which the
// sniffer link's data sender writes to the sniffer (runtime/sniffer/link.h).
//
//   auto info = std::make_shared<kit::Chan<sniffer::MetricAgentData>>(512);
//   sendServerInfo(info.get(), subscriber.C(), *state, {});
//
// Thread-safety: the task body runs alone on its subscription; the random source of the
// default settings may be shared by any number of tasks.
#ifndef TQ_MONGO_VARIABLES_SERVERINFO_H_
#define TQ_MONGO_VARIABLES_SERVERINFO_H_

#include <functional>

#include "foundation/polytick/ticker.h"
#include "kit/chan.h"
#include "kit/coro.h"
#include "mongo/cmd/connector.h"
#include "runtime/sniffer/gob_records.h"
#include "transport/checkin/checkin.h"

namespace tq::variables {

struct ServerInfoSettings {
  // Runs the profile command; none: the process-wide command connector.
  const cmd::CommandRunner* runner = nullptr;
  // A whole number from 0 to 60 (values outside are clamped) for the spacing of the runs; none:
  // the process-wide pseudo-random generator.
  std::function<int()> random;
};

// The task body. With no channel it returns at once. It runs on the first tick and then every
// N-th tick, N = 30 + random() drawn anew at each run.
//
// A run reads {profile: -1}. A reply with ok 1 and a slowms of 0 or more sets the check-in
// state OK and offers {Type 1, "slowOpThresholdMs", slowms in decimal} to `serverInfoChannel`
// without waiting (dropped when the channel is full). Otherwise:
//   - the server does not know the command (isNoCmd): "sendServerInfo: profile unsupported;
//     exiting" at INFO, state OK, return;
//   - the server answered, not with ok 1 or without a threshold, and the threshold read is 0
//     (also when the server refused the command): "sendServerInfo: SlowOpThresholdMs is zero;
//     exiting" at INFO, state OK, return;
//   - anything else, failures to reach the server among them: "sendServerInfo: profile failed:
//     <error>" at WARN, state Error, and the next run comes as scheduled.
// Returns when `ticks` is closed. The check-in state's exit is the caller's.
void sendServerInfo(kit::Chan<sniffer::MetricAgentData>* serverInfoChannel,
                    polytick::TickChan& ticks, checkin::State& state,
                    const ServerInfoSettings& settings = {});
// The same task on an executor (kit/coro.h); sendServerInfo runs it on the calling thread. The
// channel and the state must outlive the task.
kit::Coro<> sendServerInfoTask(kit::Chan<sniffer::MetricAgentData>* serverInfoChannel,
                               polytick::TickChan& ticks, checkin::State& state,
                               ServerInfoSettings settings);

}  // namespace tq::variables

#endif  // TQ_MONGO_VARIABLES_SERVERINFO_H_
