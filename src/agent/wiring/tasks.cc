/*
 * Runs the agent's long-lived tasks as coroutines and connects the query capture modes to the code
 * that polls the server. Several tasks share one frame: start a check-in state, subscribe to a
 * ticker, run a body on the ticks, then unsubscribe. The capture functions turn one CaptureArgs
 * into the arguments of the process list, slow log, top or profiler. Samples go from capture
 * through a raw channel to a handler and on to the sender, and each stage signals its end by
 * closing a channel or an exit token. Blocking wrappers run some of the same tasks on the calling
 * thread.
 */
#include "agent/wiring/tasks.h"

#include <optional>
#include <utility>

#include "foundation/log/log.h"
#include "kit/coro.h"
#include "kit/select.h"
#include "kit/task.h"
#include "mongo/cmd/connector.h"
#include "mongo/repl/tracker.h"
#include "query/connection/tracker.h"
#include "query/processlist/processlist.h"
#include "query/profiler/run.h"
#include "query/querytags/querytags.h"
#include "query/samplestats/samplestats.h"
#include "query/slowlog/source/source.h"
#include "query/top/top.h"
#include "runtime/dbagent/options.h"
#include "runtime/metricagent/startup.h"
#include "runtime/prof/selfmetrics.h"
#include "transport/eventreporter/eventreporter.h"

namespace tq::wiring {

// The name and both functions are taken by value, because a coroutine can outlive its caller's
// temporaries. The ticker is only referenced and must live until the task ends.
kit::Coro<> StateTask(polytick::Ticker& ticker, std::string name, StateBody body,
                      std::function<void(const std::shared_ptr<checkin::State>&)> on_state) {
  std::shared_ptr<checkin::State> state = checkin::StartWithTimeout(name, kit::Duration::zero());
  checkin::ExitGuard exit(state);
  // Called before the subscription and the body, so a feature that follows the state has it from
  // the start. An empty function is allowed.
  if (on_state) on_state(state);
  polytick::Subscriber sub = ticker.Subscribe(name);
  // The state belongs to this coroutine, so the body must not keep the reference after it returns.
  co_await body(sub.C(), *state);
  sub.Unsubscribe();
}

// For bodies that block instead of awaiting. Capturing the body by reference works because BlockOn
// returns only when the task is done; until then the calling thread is taken.
void RunStateTask(polytick::Ticker& ticker, std::string_view name,
                  const std::function<void(polytick::TickChan&, checkin::State&)>& body,
                  const std::function<void(const std::shared_ptr<checkin::State>&)>& on_state) {
  kit::BlockOn(StateTask(
      ticker, std::string(name),
      [&body](polytick::TickChan& ticks, checkin::State& state) -> kit::Coro<> {
        body(ticks, state);
        co_return;
      },
      on_state));
}

// Subscribes directly instead of using StateTask, so this function starts no check-in state for
// the loop.
kit::Coro<> CheckinSendLoopTask(polytick::Ticker& ticker, std::string token, uint64_t host) {
  polytick::Subscriber sub = ticker.Subscribe(std::string(kSendLoopName));
  co_await checkin::SendLoopTask(token, host, sub.C());
  sub.Unsubscribe();
}

kit::Coro<> MissedTickReporterTask(polytick::Ticker& ticker, SampleChan& metrics, uint64_t host,
                                   std::string agent,
                                   std::vector<std::shared_ptr<polytick::Ticker>> tickers) {
  // The destructor reports the exit on every way out, an exception included.
  struct Exited {
    ~Exited() { checkin::Update(kMissedTicksCheckin, "Exited", ""); }
  } exited;
  checkin::Update(kMissedTicksCheckin, "Started", "");
  // The ticks of this subscription aren't read here; the reporter is handed the real clock instead
  // of the channel.
  polytick::Subscriber sub = ticker.DrySubscribe(std::string(kMissedTicksSubscription));
  // Its seconds fall with the ticks of the agent's ticker (whole seconds), which runs on the same
  // executor: one wake of the executor's timer thread fires both, and the reporter runs before
  // the tasks of the tick that wait for the server. So its sample reaches the aggregator sender
  // ahead of the status sample, and the sender's first pacing tick of the second usually takes
  // the small samples and the status sample at once; one queued behind the status sample would
  // need a pacing tick of its own.
  co_await prof::GetMissedMultiticksTask(metrics, host, agent, tickers, kit::RealClock());
  sub.Unsubscribe();
}

kit::Coro<> ApiTrafficReporterTask(polytick::Ticker& ticker, SampleChan& metrics, uint64_t host,
                                   std::string agent) {
  // Capturing by reference holds because this coroutine stays suspended, with its parameters
  // alive, until the awaited task ends.
  co_await StateTask(ticker, std::string(kApiTrafficName),
                     [&](polytick::TickChan& ticks, checkin::State& state) {
                       return prof::GetApiTrafficTask(metrics, host, agent, ticks, state);
                     });
}

kit::Coro<> EventReporterTask(polytick::Ticker& ticker, std::shared_ptr<api::Client> client,
                              EventChan& events, kit::Duration resend_period) {
  // Entered before the reporter starts, so the type is already in place when the first event
  // arrives.
  eventreporter::ResendableEventTypes.emplace(kResendableEventType);
  // Lives in this coroutine's frame because the reporting task works with it by reference.
  eventreporter::APIEventClient poster(client);
  co_await repl::TickTask(ticker, std::string(kEventsName), [&](polytick::TickChan& ticks) {
    return eventreporter::ReportEventsTask(poster, &events, ticks, resend_period, nullptr);
  });
}

void FaultSender(polytick::TickChan& ticks, EventChan& faults, kit::Duration fault_duration,
                 checkin::State& state, kit::Clock& clock) {
  kit::BlockOn(FaultSenderTask(ticks, faults, fault_duration, state, clock));
}

// Keeps an alert up for a while after each fault and logs its end. The content of a fault isn't
// looked at, only when it came. Each fault moves the mark to the latest tick, so repeated faults
// prolong one alert instead of starting several.
kit::Coro<> FaultSenderTask(polytick::TickChan& ticks, EventChan& faults,
                            kit::Duration fault_duration, checkin::State& state,
                            kit::Clock& clock) {
  // Stands in for the last tick until there is one, so an early fault is marked with the start
  // time.
  kit::WallTime last_tick = clock.Now();
  std::optional<kit::WallTime> mark;  // the last tick before the latest fault
  bool alert = false;
  // Only the close of the tick channel ends the loop.
  for (bool open = true; open;) {
    kit::Select select;
    select
        .Recv(faults,
              [&](std::optional<api::Event> fault) {
                if (fault.has_value()) mark = last_tick;
              })
        .Recv(ticks, [&](std::optional<kit::WallTime> tick) {
          if (!tick.has_value()) {
            open = false;
            return;
          }
          // The limit itself still counts as within. With a duration of 5 s and a fault between
          // ticks 11 and 12, the mark is 11: tick 16 gives 5 and keeps the alert, tick 17 gives 6
          // and ends it.
          const bool within = mark.has_value() && *tick - *mark <= fault_duration;
          // Needs the alert value of the previous tick, so it comes before the assignment below.
          // The line is logged once for each alert that ends.
          if (!within && alert) log::Println(kFaultAlertEnded);
          state.Ok();
          alert = within;
          last_tick = *tick;
        });
    co_await kit::Await(select);
  }
}

kit::Coro<> FaultSenderTask(polytick::Ticker& ticker, EventChan& faults,
                            kit::Duration fault_duration) {
  co_await StateTask(ticker, std::string(kFaultSenderName),
                     [&](polytick::TickChan& ticks, checkin::State& state) {
                       return FaultSenderTask(ticks, faults, fault_duration, state);
                     });
}

kit::Coro<> SampleSenderTask(polytick::Ticker& ticker, QuerySampleChan& samples,
                             samples::Settings settings, std::shared_ptr<features::Feature> feature,
                             ExitToken* token) {
  co_await StateTask(
      ticker, std::string(kSampleSenderName),
      [&](polytick::TickChan& ticks, checkin::State& state) {
        return samples::SendQuerySamplesToAPITask(samples, ticks, state, settings);
      },
      [&](const std::shared_ptr<checkin::State>& state) {
        // The feature is optional; when given, it follows the check-in state from before the first
        // tick.
        if (feature) feature->MirrorCheckin(state);
      });
  // Closed only after the sending loop has returned, so whoever waits on the token knows that no
  // more samples will be taken.
  if (token != nullptr) token->Close();
}

void RunSampleSender(polytick::Ticker& ticker, QuerySampleChan& samples,
                     const samples::Settings& settings,
                     const std::shared_ptr<features::Feature>& feature, ExitToken* token) {
  kit::BlockOn(SampleSenderTask(ticker, samples, settings, feature, token));
}

void PassSamplesThrough(const SampleHandlerArgs& args) {
  // Never waits for room: the sender of the explained samples ends with the ticker, before the
  // raw channel closes, so a blocking hand-over could hold the shutdown.
  bool dropping = false;
  // Ends when the raw channel is closed and yields no further sample.
  while (std::optional<api::QuerySample> sample = args.raw->Recv()) {
    const bool queued = args.explained->TrySend(std::move(*sample));
    // Warns only at the first drop of a run. The sequence queued, dropped, dropped, queued,
    // dropped gives two warnings.
    if (!queued && !dropping) log::Warnln("handleSamples: cannot queue sample");
    dropping = !queued;
  }
}

namespace {

// The process's connection tracker as the process list sees it.
class ProcessOrigins final : public processlist::OriginTracker {
 public:
  void AddConnectionMetaFromProcesslist(int64_t id, const std::string& origin,
                                        const std::string& user) override {
    connection::ProcessTracker().AddConnectionMetaFromProcesslist(id, origin, user);
  }
};

}  // namespace

// Takes its arguments by value so they live as long as the coroutine. The queue adapter, tracker
// and options are kept in the same frame, because the polling task gets pointers or references to
// them. The metrics and ticks pointers must be set; the digest queue may be null.
kit::Coro<> PollProcesslist(CaptureArgs a) {
  std::optional<processlist::DigestQueueOf> queue;
  if (a.digests != nullptr) queue.emplace(a.digests);
  ProcessOrigins origins;
  processlist::Options o;
  // Connection origins are passed on only in slow-log mode; otherwise the tracker option keeps its
  // default.
  if (a.slowlog) o.tracker = &origins;
  co_await processlist::GetProcesslistTask(*a.metrics, *a.ticks, queue ? &*queue : nullptr,
                                           a.events, a.state, a.slowlog,
                                           a.long_running_event_threshold, o);
}

void SlowlogQueryMetrics(const CaptureArgs& a) {
  slowlog::Source src;
  src.connector = cmd::commandConnector();
  if (src.connector == nullptr) return;
  std::shared_ptr<digestqueue::DigestQueue> queue = a.digests;
  QuerySampleChan* raw = a.raw;
  // The stage shares ownership of the digest queue but holds only a plain pointer to the raw
  // channel, which must therefore outlive it.
  src.sample_stage = [queue, raw](aggregate::EventChan& events) {
    samplestats::SampleStats(events, queue.get(), raw, nullptr, /*truncated_digest=*/true);
  };
  src.api = metricagent::apiClient.get();
  src.host_id = dbagent::options.host_id;
  // Gets the ticker itself, unlike the process list and top, which read the tick channel in the
  // arguments.
  slowlog::GetSlowlogQueryMetrics(*a.metrics, *a.agent_ticker, a.tags, *a.state, src);
}

kit::Coro<> TopQueryMetrics(CaptureArgs a) {
  top::TopEnv env;
  env.host_id = dbagent::options.host_id;
  env.runner = cmd::commandConnector();
  // Without a connector or ticks there is nothing to poll, and the tick channel is dereferenced on
  // the next line.
  if (env.runner == nullptr || a.ticks == nullptr) co_return;
  co_await top::GetTopQueryMetricsTask(*a.metrics, *a.ticks, *a.state, env);
}

void ProfilerQueryMetrics(const CaptureArgs& a) {
  const cmd::MongoDBConnector* db = cmd::commandConnector();
  if (db == nullptr) return;
  profiler::ProfilerRun run;
  run.ticker = a.agent_ticker;
  run.state = a.state;
  // Built from both database lists; by the option's help text, an allow list disables the block
  // list.
  run.gate = profiler::NewAllowBlockProfilerGateKeeper(a.profiler_allow_dbs, a.profiler_block_dbs);
  run.client = db->client();
  // Databases are listed through the same client that the run uses.
  run.names.list = profiler::ListThrough(db->client());
  run.names.size_polling = a.size_polling;
  std::shared_ptr<digestqueue::DigestQueue> queue = a.digests;
  QuerySampleChan* raw = a.raw;
  run.sample_stage = [queue, raw](aggregate::EventChan& events) {
    samplestats::SampleStats(events, queue.get(), raw, nullptr, /*truncated_digest=*/true);
  };
  run.metric_out = a.metrics;
  run.tags = a.tags;
  run.api = metricagent::apiClient.get();
  profiler::GetProfilerQueryMetrics(run);
}

kit::Coro<> QueryTagProcessorTask(polytick::Ticker& ticker, aggregate::QueryTagChan& tags,
                                  std::shared_ptr<api::Client> client, std::string agent,
                                  SampleChan* metrics) {
  // Kept in this frame because the processing task uses it until the end.
  querytags::ResultLogger logger;
  co_await StateTask(ticker, std::string(kQueryTagsName),
                     [&](polytick::TickChan& ticks, checkin::State&) {
                       // The settings are read when the body starts, so the options must be parsed
                       // before this task runs.
                       return querytags::ProcessTagsTask(tags, ticks, client, logger, agent,
                                                         metrics, querytags::SettingsFromOptions());
                     });
}

void RunQueryTagProcessor(polytick::Ticker& ticker, aggregate::QueryTagChan& tags,
                          std::shared_ptr<api::Client> client, std::string_view agent,
                          SampleChan* metrics) {
  kit::BlockOn(QueryTagProcessorTask(ticker, tags, std::move(client), std::string(agent), metrics));
}

// The returned handler shares ownership of the explainer and so keeps it alive. It dereferences
// the explain switch, metrics and events as well as both sample channels, so all of these must be
// set, while PassSamplesThrough needs only the two channels.
SampleHandler ExplainSamples(std::shared_ptr<explain::Explainer> explainer) {
  return [explainer](const SampleHandlerArgs& a) {
    explainer->Handle(*a.explain_switch, *a.raw, *a.explained, *a.metrics, *a.events,
                      a.feature.get());
  };
}

namespace {

// Moves the handler's output on to `out` until `stop` closes; from then on (and for what it
// held when it saw the stop) it drops what comes, counting it. Returns when `in` is closed.
void RelaySamples(QuerySampleChan& in, QuerySampleChan& out, kit::Signal* stop) {
  size_t dropped = 0;
  bool stopped = false;
  while (std::optional<api::QuerySample> s = in.Recv()) {
    if (stopped) {
      // Receiving goes on after the stop so that the handler doesn't block on a full relay channel
      // while it finishes.
      ++dropped;
      continue;
    }
    // With no stop signal the relay waits for room in the output, however long that takes.
    if (stop == nullptr) {
      out.Send(std::move(*s));
      continue;
    }
    bool sent = false;
    // Waits for room in the output or for the stop, whichever comes first. If the stop wins, the
    // sample in hand is lost and counts as the first one dropped.
    kit::Select().Send(out, std::move(*s), [&] { sent = true; }).Recv(*stop, [] {}).Wait();
    if (!sent) {
      stopped = true;
      ++dropped;
    }
  }
  if (dropped > 0) {
    log::Debugf("{}: dropped {} query samples in flight at shutdown", kSampleHandlerName, dropped);
  }
}

}  // namespace

void RunSampleHandler(const SampleHandler& handler, const SampleHandlerArgs& args,
                      ExitToken& token) {
  // Declared first and so destroyed last: "Exited" is reported after the channel and the token are
  // closed.
  struct Exited {
    ~Exited() { checkin::Update(kSampleHandlerName, "Exited", ""); }
  } exited;
  checkin::Update(kSampleHandlerName, "Started", "");
  if (handler) {
    // The handler writes into this channel instead of the real output, so a stalled sender can't
    // hold it up once the stop is given.
    QuerySampleChan relayed(kQuerySampleChannelCapacity);
    kit::Task relay = kit::Go(std::string(kSampleHandlerName) + ".relay",
                              [&] { RelaySamples(relayed, *args.explained, args.stop); });
    // However the handler ends (a panic included), the relay gets its end and is waited for.
    struct EndRelay {
      QuerySampleChan& c;
      kit::Task& t;
      ~EndRelay() {
        // Must come before the join: the relay's loop ends only when this channel is closed, so
        // the reverse order would wait forever.
        c.Close();
        t.Join();
      }
    } end{relayed, relay};
    // Only the copy points at the relay channel. The relay still needs the real output from args.
    SampleHandlerArgs inner = args;
    inner.explained = &relayed;
    handler(inner);
  } else {
    PassSamplesThrough(args);
  }
  // By now the relay has been joined at the end of the block above, so it can no longer send on
  // this channel. The close tells the reader that no more samples follow, and the token then
  // reports the handler as finished.
  args.explained->Close();
  token.Close();
}

}  // namespace tq::wiring
