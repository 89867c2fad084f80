// The channels, tickers, exit tokens and cells through which the agent's background tasks talk
// to each other, made once by the start-up and closed or waited on in order by the shutdown.
//
//   name                     element              capacity  producers -> consumers
//   eventChannel             api::Event           40        collectors -> event reporter
//   statusSampleChannel      telemetry::Sample    400 (40)  status, balancer, pool, replica-set
//                                                           pollers -> fault detector
//   metricSampleChannel      telemetry::Sample    400 (40)  fault detector and every other
//                                                           metric producer -> aggregator sender
//   variablesChannel         host variables       10        variables poller -> variables sender
//   rawQuerySampleChannel    api::QuerySample     256       sniffer link or query source ->
//                                                           sample stage
//   explainedSampleChannel   api::QuerySample     256       sample handler -> sample sender
//   serverInfoChannel        MetricAgentData      512       server-info sender -> sniffer link
//   faultOutChannel          api::Event           5         fault detector -> fault-file tracker
//   faultInChannel           api::Event           5         fault-file tracker -> fault sender
//   replicaStateChannel      text                 1         replica-set tracker -> balancer
//   queryTagChannel          query tag            4096      profiler or server-log source ->
//                                                           query-tag processor (agent.cc)
//
// Exit tokens: each is made with room for one value and loaded at once. Just before the stage a
// token guards starts, the start-up takes the token out; the stage closes the channel (or puts
// a value back) when it ends. Waiting on a token therefore returns at once when the stage never
// started, and otherwise when it has ended.
//
// The explain switch is latched: the start-up sets it on or off once and every reader, a
// restarted one too, sees that value; the shutdown latches it off when it was never set, so a
// stage waiting for it is not held.
//
// Thread-safety: the channels and the switch are safe for any task. The cells that are filled
// after the start-up began (sample channels, tickers, the sniffer link, the digest queue) live
// in Wiring (wiring.h) behind its lock.
#ifndef TQ_AGENT_WIRING_CHANNELS_H_
#define TQ_AGENT_WIRING_CHANNELS_H_

#include <cstddef>
#include <memory>
#include <string>

#include "foundation/telemetry/sample.h"
#include "kit/chan.h"
#include "kit/signal.h"
#include "query/explain/explain.h"
#include "runtime/samples/samples.h"
#include "runtime/sniffer/gob_records.h"
#include "transport/api/records.h"
#include "transport/eventreporter/eventreporter.h"
#include "transport/hostvars/hostvars.h"

namespace tq::wiring {

using SampleChan = kit::Chan<telemetry::Sample>;
using EventChan = eventreporter::EventChan;
using QuerySampleChan = samples::SampleChan;
using ServerInfoChan = kit::Chan<sniffer::MetricAgentData>;
using ReplicaStateChan = kit::Chan<std::string>;
using ExitToken = kit::Chan<int>;

inline constexpr size_t kEventChannelCapacity = 40;
inline constexpr size_t kVariablesChannelCapacity = 10;
inline constexpr size_t kQuerySampleChannelCapacity = 256;
inline constexpr size_t kServerInfoChannelCapacity = 512;
inline constexpr size_t kFaultChannelCapacity = 5;
inline constexpr size_t kReplicaStateChannelCapacity = 1;
inline constexpr size_t kQueryTagChannelCapacity = 4096;

// A one-slot channel holding its token.
std::shared_ptr<ExitToken> NewExitToken();
// Takes the token out before its stage starts. False when it was taken already.
bool TakeToken(ExitToken& token);
// Blocks until the token is back or its channel closed (or returns at once when it was never
// taken).
void WaitToken(ExitToken& token);

// The explain decision, latched once (on or off) for every reader.
using ExplainSwitch = explain::ExplainSwitch;

// What the start-up makes before the options are read; nothing here is ever replaced.
struct Channels {
  std::shared_ptr<EventChan> eventChannel = std::make_shared<EventChan>(kEventChannelCapacity);
  std::shared_ptr<sendstuff::VarsChan> variablesChannel =
      std::make_shared<sendstuff::VarsChan>(kVariablesChannelCapacity);
  std::shared_ptr<QuerySampleChan> rawQuerySampleChannel =
      std::make_shared<QuerySampleChan>(kQuerySampleChannelCapacity);
  std::shared_ptr<ServerInfoChan> serverInfoChannel =
      std::make_shared<ServerInfoChan>(kServerInfoChannelCapacity);
  std::shared_ptr<EventChan> faultOutChannel = std::make_shared<EventChan>(kFaultChannelCapacity);
  std::shared_ptr<EventChan> faultInChannel = std::make_shared<EventChan>(kFaultChannelCapacity);
  std::shared_ptr<ExitToken> aggregatorExitToken = NewExitToken();
  std::shared_ptr<ExitToken> sampleStageExitToken = NewExitToken();
  std::shared_ptr<ExitToken> faultDetectorExitToken = NewExitToken();
  // Closed by the shutdown: a connection loop waiting between attempts returns.
  std::shared_ptr<kit::Signal> connectStopChannel = std::make_shared<kit::Signal>();
  // Closed by the start-up when its connection step is over, however it ended.
  std::shared_ptr<kit::Signal> connectedChannel = std::make_shared<kit::Signal>();
  std::shared_ptr<ExplainSwitch> explainSwitch = std::make_shared<ExplainSwitch>();
};

}  // namespace tq::wiring

#endif  // TQ_AGENT_WIRING_CHANNELS_H_
