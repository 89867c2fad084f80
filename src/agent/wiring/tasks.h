// The background tasks of the agent: thin wrappers that register a task's state with check-in,
// subscribe to the shared 1-second ticker, run the body of the package that does the work with
// the right channels, and clean up when the body returns (which it does when its tick channel
// closes at shutdown). The start-up (agent.h) runs most of them under the panic-tolerant runner.
//
// Two check-in patterns:
//   by name   "Started" with checkin::Update when the wrapper begins, "Exited" however it ends
//             (repl::TickTask);
//   by state  a checkin::State from StartWithTimeout, exited however the wrapper ends
//             (StateTask).
// A wrapper unsubscribes when its body returns normally; one run again after a panic subscribes
// again under the same name, which replaces the old subscription.
//
// The query-capture components (the explain stage, the process list, the off-host query
// sources and the query-tag processor) plug in through QueryCapture; the wrappers here hand
// them their channels.
//
// The periodic tasks are coroutine tasks (kit/coro.h) of the agent's executor; the tasks driven
// by their input alone (the sample stage, the query sources) keep a thread each.
//
// Thread-safety: each wrapper runs on its own task; they share only the channels and the
// process-wide objects they are given, all safe for concurrent use.
#ifndef TQ_AGENT_WIRING_TASKS_H_
#define TQ_AGENT_WIRING_TASKS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/wiring/channels.h"
#include "foundation/polytick/ticker.h"
#include "kit/clock.h"
#include "kit/coro.h"
#include "kit/signal.h"
#include "query/aggregate/aggregate.h"
#include "query/digestqueue/digestqueue.h"
#include "query/explain/explain.h"
#include "runtime/features/features.h"
#include "runtime/samples/samples.h"
#include "transport/api/client.h"
#include "transport/checkin/checkin.h"

namespace tq::wiring {

// Check-in and subscription names.
inline constexpr std::string_view kSendLoopName = "SendLoop";
inline constexpr std::string_view kMissedTicksCheckin = "sys.GetMissedMultiticks";
inline constexpr std::string_view kMissedTicksSubscription = "GetMissedMultiticks";
inline constexpr std::string_view kApiTrafficName = "GetApiTraffic";
inline constexpr std::string_view kEventsName = "sendEvents";
inline constexpr std::string_view kFaultSenderName = "sendFaults";
inline constexpr std::string_view kFaultDetectorName = "detectFaults";
inline constexpr std::string_view kSampleHandlerName = "handleSamples";
inline constexpr std::string_view kSampleSenderName = "sendQuerySamplesToAPI";
inline constexpr std::string_view kVariablesPollerName = "getVariables";
inline constexpr std::string_view kStatusPollerName = "getStatus";
inline constexpr std::string_view kProcesslistName = "getProcesslist";
inline constexpr std::string_view kServerInfoName = "sendServerInfo";
inline constexpr std::string_view kQueryTagsName = "ProcessTags";
inline constexpr std::string_view kDigestQueueSubscription = "DigestQueue";
inline constexpr std::string_view kFaultTrackerStart = "faultTracker.Start";
inline constexpr std::string_view kFaultTrackerRecord = "faultTracker1";
inline constexpr std::string_view kFaultTrackerDetect = "faultTracker2";
// The event type the event reporter sends at most once per resend period.
inline constexpr std::string_view kResendableEventType = "Database Connection Error";
inline constexpr std::string_view kFaultAlertEnded = "fault high-alert period ended";

// A task's body given the tick channel and the check-in state of its wrapper.
using StateBody = std::function<kit::Coro<>(polytick::TickChan&, checkin::State&)>;

// Runs `body` with the tick channel of a subscription named `name` and a check-in state of the
// same name (StartWithTimeout, no time-out), which `on_state` (may be empty) sees first; the
// state exits however the wrapper ends, the subscription is removed when the body returns.
kit::Coro<> StateTask(polytick::Ticker& ticker, std::string name, StateBody body,
                      std::function<void(const std::shared_ptr<checkin::State>&)> on_state = {});
// The same on the calling thread, around a body that blocks.
void RunStateTask(polytick::Ticker& ticker, std::string_view name,
                  const std::function<void(polytick::TickChan&, checkin::State&)>& body,
                  const std::function<void(const std::shared_ptr<checkin::State>&)>& on_state = {});

// ---- Tasks that need no database, run on the agent's executor. The ticker and the channels
// must outlive them.

// The check-in loop on subscription "SendLoop" (no check-in of its own); its send second
// derives from `token` and `host`.
kit::Coro<> CheckinSendLoopTask(polytick::Ticker& ticker, std::string token, uint64_t host);

// The dropped-tick reporter: check-in "sys.GetMissedMultiticks" by name and a dry subscription
// "GetMissedMultiticks" (it takes no ticks; it times itself), for the three tickers.
kit::Coro<> MissedTickReporterTask(polytick::Ticker& ticker, SampleChan& metrics, uint64_t host,
                                   std::string agent,
                                   std::vector<std::shared_ptr<polytick::Ticker>> tickers);

// The API-traffic reporter: state and subscription "GetApiTraffic".
kit::Coro<> ApiTrafficReporterTask(polytick::Ticker& ticker, SampleChan& metrics, uint64_t host,
                                   std::string agent);

// The event reporter: check-in "sendEvents" by name and its subscription. Registers
// "Database Connection Error" as resendable first, then posts the events of `events` through
// `client` with the resend period `resend_period`.
kit::Coro<> EventReporterTask(polytick::Ticker& ticker, std::shared_ptr<api::Client> client,
                              EventChan& events, kit::Duration resend_period);

// The fault sender: watches the faults other agents of the family reported (`faults`, fed by
// the fault-file tracker) and keeps a high-alert period of `fault_duration` after each: a fault
// marks the last tick before it; a tick more than `fault_duration` after the mark ends the
// period ("fault high-alert period ended", once). Every tick records OK. Returns when `ticks`
// closes; the fault records themselves are dropped. `clock` gives the time before the first
// tick.
kit::Coro<> FaultSenderTask(polytick::TickChan& ticks, EventChan& faults,
                            kit::Duration fault_duration, checkin::State& state,
                            kit::Clock& clock = kit::RealClock());
void FaultSender(polytick::TickChan& ticks, EventChan& faults, kit::Duration fault_duration,
                 checkin::State& state, kit::Clock& clock = kit::RealClock());
// The fault sender with state and subscription "sendFaults".
kit::Coro<> FaultSenderTask(polytick::Ticker& ticker, EventChan& faults,
                            kit::Duration fault_duration);

// The sample sender over `samples` (the raw channel when explains are off, the explained one
// otherwise): state and subscription "sendQuerySamplesToAPI", mirrored by `feature` (the
// runtime's "Query Samples"; may be null). When it returns, `token` (may be null) is closed.
kit::Coro<> SampleSenderTask(polytick::Ticker& ticker, QuerySampleChan& samples,
                             samples::Settings settings, std::shared_ptr<features::Feature> feature,
                             ExitToken* token);
void RunSampleSender(polytick::Ticker& ticker, QuerySampleChan& samples,
                     const samples::Settings& settings,
                     const std::shared_ptr<features::Feature>& feature, ExitToken* token);

// ---- Query capture: the explain stage, the process list and the query sources, handed in
// through QueryCapture

// What the explain stage is handed.
struct SampleHandlerArgs {
  ExplainSwitch* explain_switch = nullptr;  // latched on, off, or unset for now
  QuerySampleChan* raw = nullptr;           // input; closed by the shutdown
  QuerySampleChan* explained = nullptr;     // output; closed by the wrapper afterwards
  SampleChan* metrics = nullptr;            // closed by the shutdown before `raw`
  EventChan* events = nullptr;
  std::shared_ptr<features::Feature> feature;  // "Explain Query Samples"
  kit::Signal* stop = nullptr;                 // closed when the shutdown begins; null: never
};
// The explain stage's body: takes samples from `raw` until it is closed and drained, passing
// each on to `explained` (it may block there: the wrapper relays its output, see below).
using SampleHandler = std::function<void(const SampleHandlerArgs&)>;
// The stage without an explainer: every sample passes on unexplained, as the explain stage does
// while its switch is off.
void PassSamplesThrough(const SampleHandlerArgs& args);

// What a periodic query-capture task is handed.
struct CaptureArgs {
  SampleChan* metrics = nullptr;
  EventChan* events = nullptr;
  QuerySampleChan* raw = nullptr;
  std::shared_ptr<digestqueue::DigestQueue> digests;
  polytick::Ticker* agent_ticker = nullptr;
  polytick::TickChan* ticks = nullptr;  // the task's own subscription ("top" and the process
                                        // list; null for sources that subscribe themselves)
  checkin::State* state = nullptr;
  // The process list: whether the capture mode is "slow-log", and long-running-event-threshold.
  bool slowlog = false;
  kit::Duration long_running_event_threshold{0};
  // The off-host sources: whether query tags are collected (enable-query-tags, not in mode
  // "top"), and the profiler's database lists.
  bool query_tags = false;
  std::vector<std::string> profiler_allow_dbs;
  std::vector<std::string> profiler_block_dbs;
  bool size_polling = true;  // enable-tablesize is not "false"
  // Where the profiler and server-log sources put query tags; null: none are collected.
  aggregate::QueryTagChan* tags = nullptr;
};
// A query-capture task that blocks its thread (the profiler and server-log sources), and one
// that runs as a task of the agent's executor (the process list and top).
using CaptureTask = std::function<void(const CaptureArgs&)>;
using CaptureCoro = std::function<kit::Coro<>(CaptureArgs)>;

// The query-capture components. The start-up fills every empty one with this build's own
// (ExplainSamples, PollProcesslist, TopQueryMetrics, ProfilerQueryMetrics, SlowlogQueryMetrics);
// RunSampleHandler given none passes samples through.
struct QueryCapture {
  SampleHandler handle_samples;
  CaptureCoro processlist;  // the body of "getProcesslist", on its own subscription's ticks
  CaptureCoro top;          // "GetTopQueryMetrics"
  CaptureTask profiler;     // "GetProfilerQueryMetrics"
  CaptureTask slowlog;      // "GetSlowlogQueryMetrics"
};

// The process list over the published command connector (none: returns at once). In mode
// "slow-log" it tells the process's connection tracker which client and user own each
// connection.
kit::Coro<> PollProcesslist(CaptureArgs args);

// The server-log source over the published command connector: its sample stage queues the
// digests on `args.digests` and offers the samples to `args.raw`, a digest cut short counting
// as a sample with a cut text. Returns when the ticker stops.
void SlowlogQueryMetrics(const CaptureArgs& args);

// The top source over the published command connector, on the wrapper's subscription.
kit::Coro<> TopQueryMetrics(CaptureArgs args);

// The profiler source over the published command connector's client: the databases of
// `args.profiler_allow_dbs` / `args.profiler_block_dbs`, the size polling's database list when
// `args.size_polling`, its sample stage as the server-log source's. Returns when the ticker
// stops.
void ProfilerQueryMetrics(const CaptureArgs& args);

// The query-tag processor: check-in "ProcessTags" by state and its subscription; uploads the
// tags of `tags` through `client`, its self-metrics on `metrics`. Returns when the ticker stops.
kit::Coro<> QueryTagProcessorTask(polytick::Ticker& ticker, aggregate::QueryTagChan& tags,
                                  std::shared_ptr<api::Client> client, std::string agent,
                                  SampleChan* metrics);
// The same on the calling thread.
void RunQueryTagProcessor(polytick::Ticker& ticker, aggregate::QueryTagChan& tags,
                          std::shared_ptr<api::Client> client, std::string_view agent,
                          SampleChan* metrics);

// The explain stage over the explainer `explainer` (one per process: it keeps the databases that
// refused explains).
SampleHandler ExplainSamples(std::shared_ptr<explain::Explainer> explainer);

// The explain stage's wrapper: check-in "handleSamples" by name, no subscription. Runs the
// handler (PassSamplesThrough when empty); when it returns, closes `explained` and then
// `token`. A handler's output goes through a relay: its hand-overs to `explained` end with
// `stop`, because the reader of `explained` ends with the ticker, before `raw` closes. Samples
// still in flight then are dropped, with one DEBUG line giving their count, so the shutdown
// never waits on this stage.
void RunSampleHandler(const SampleHandler& handler, const SampleHandlerArgs& args,
                      ExitToken& token);

}  // namespace tq::wiring

#endif  // TQ_AGENT_WIRING_TASKS_H_
