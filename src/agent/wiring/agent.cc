#include "agent/wiring/agent.h"

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "agent/wiring/channels.h"
#include "agent/wiring/hostdesc.h"
#include "agent/wiring/options.h"
#include "agent/wiring/wiring.h"
#include "foundation/common/fatal.h"
#include "foundation/config/config.h"
#include "foundation/log/log.h"
#include "kit/coro.h"
#include "kit/executor.h"
#include "kit/select.h"
#include "kit/task.h"
#include "mongo/balancer/balancer.h"
#include "mongo/connector/connector.h"
#include "mongo/connector/verify.h"
#include "mongo/faults/faults.h"
#include "mongo/repl/tracker.h"
#include "mongo/role/cluster.h"
#include "mongo/role/role.h"
#include "mongo/router/connpool.h"
#include "mongo/size/size.h"
#include "mongo/status/poller.h"
#include "mongo/status/status_types.h"
#include "mongo/variables/poller.h"
#include "mongo/variables/readers.h"
#include "mongo/variables/serverinfo.h"
#include "query/parsebson/digestlevel.h"
#include "runtime/afd/tracker/tracker.h"
#include "runtime/dbagent/options.h"
#include "runtime/dbconn/connect.h"
#include "runtime/metricagent/options.h"
#include "runtime/metricagent/shutdown_hook.h"
#include "runtime/metricagent/startup.h"
#include "runtime/robust/robust.h"
#include "runtime/samples/samples.h"
#include "runtime/sniffer/link.h"
#include "transport/aggregator/sendtask.h"
#include "transport/checkin/checkin.h"
#include "transport/hostvars/hostvars.h"

namespace tq::wiring {

version::Version getMongoVersion(const cmd::CommandRunner& runner) {
  status::ServerStatus status;
  std::string text;
  if (runner.RunCommandDefaultDB(role::Command("serverStatus"), &status).ok()) {
    const size_t first = status.Version.find_first_not_of(" \t\n\r\v\f");
    if (first != std::string::npos) {
      text =
          status.Version.substr(first, status.Version.find_last_not_of(" \t\n\r\v\f") - first + 1);
    }
  }
  kit::Result<version::Version> v = version::NewGeneric(text);
  if (!v.ok()) {
    log::Warnf("can't parse MongoDB version [{}]: {}", text, v.error().text());
    return *version::NewGeneric("0.0.0");
  }
  return *v;
}

std::optional<std::string> ExplainUnsupported(std::string_view choice,
                                              const version::Version& server,
                                              int64_t wire_version) {
  if (choice != "auto") return std::nullopt;
  const version::Version& least = status::locksLayoutVersion();
  if (version::Compare(server, least) >= 0 && wire_version >= kMinExplainWireVersion) {
    return std::nullopt;
  }
  return fmt::format(
      "explain() not supported: MongoDB version {} < {} or wire protocol version {} < {}",
      server.String(), least.String(), wire_version, kMinExplainWireVersion);
}

namespace {

// Waits for the process to end (the termination handler, a coded exit, or the restart exit).
[[noreturn]] void BlockForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// The start-up's state, made once and never freed: the tasks hold references into it for the
// life of the process.
struct Agent {
  Wiring w;
  config::Config cfg;
  QueryCapture capture;
  ModeResult mode;
  AgentFeatures features;
  tracker::Tracker faultTracker;
  std::shared_ptr<ReplicaStateChan> replicaStateChannel =
      std::make_shared<ReplicaStateChan>(kReplicaStateChannelCapacity);
  std::shared_ptr<size::Pipeline> sizePipeline;
  // The cells' values for the tasks, set before the tasks that read them start.
  std::shared_ptr<SampleChan> status;
  std::shared_ptr<SampleChan> metrics;
  std::shared_ptr<QuerySampleChan> explained;
  std::shared_ptr<polytick::Ticker> ticker;
  std::shared_ptr<polytick::Ticker> databaseListTicker;
  std::shared_ptr<polytick::Ticker> tableListTicker;
  std::shared_ptr<digestqueue::DigestQueue> digests;
  // Made in mode "profiler" or "slow-log" with enable-query-tags; never closed.
  std::shared_ptr<aggregate::QueryTagChan> queryTagChannel;
  uint64_t host = 0;

  // Runs `step` unless the shutdown has begun; once it has, the start-up starts nothing more
  // and waits for the process to end.
  void Do(const std::function<void(Cells&)>& step) {
    if (!w.Step(step)) BlockForever();
  }

  static kit::Executor& exec() { return *metricagent::agentExecutor; }
  // The aggregator sender; its exit token closes when it ends.
  static kit::Coro<> AggregatorSenderTask(Agent* a);
  // "top" on a subscription of its own under `name`; `state` exits when it returns.
  static kit::Coro<> TopTask(Agent* a, std::shared_ptr<checkin::State> state, std::string name,
                             CaptureArgs args);
  // The fault detector over the status samples, with its check-in state.
  static kit::Coro<> FaultDetectorTask(Agent* a);

  void ReadOptions();
  void StartLocalTasks();
  void StartSniffer();
  void StartSampleStage();
  [[noreturn]] void ConnectAndRun();
  void StartRoleTasks(role::ClusterRole role, int64_t wire_version,
                      const cmd::MongoDBConnector& db);
  void StartQueryCapture(role::ClusterRole role);
};

kit::Coro<> Agent::AggregatorSenderTask(Agent* a) {
  co_await aggregator::SendToAggregatorTask(metricagent::options.aggr_uri.Items(),
                                            metricagent::options.aggr_bin_proto,
                                            std::string(kProgramName), *a->metrics, nullptr);
  a->w.ch.aggregatorExitToken->Close();
}

kit::Coro<> Agent::TopTask(Agent* a, std::shared_ptr<checkin::State> state, std::string name,
                           CaptureArgs args) {
  polytick::Subscriber sub = a->ticker->Subscribe(name);
  args.ticks = &sub.C();
  co_await a->capture.top(std::move(args));
  sub.Unsubscribe();
  state->Exit();
}

kit::Coro<> Agent::FaultDetectorTask(Agent* a) {
  std::shared_ptr<checkin::State> state =
      checkin::StartWithTimeout(kFaultDetectorName, kit::Duration::zero());
  checkin::ExitGuard exit(state);
  faults::DetectFaultsOptions o;
  o.input = a->status.get();
  o.output = a->metrics.get();
  o.events = a->w.ch.eventChannel.get();
  o.faults_out = a->w.ch.faultOutChannel.get();
  o.exit_token = a->w.ch.faultDetectorExitToken.get();
  o.disable_pileup_detector = options.disable_pileup_detector;
  o.send_faults = options.send_faults;
  co_await faults::DetectFaultsTask(o);
}

void Agent::ReadOptions() {
  FillIdentity(cfg);
  cfg.Init();
  RegisterOptions(cfg);
  metricagent::ConfigInit(cfg);
  ClampOptions(options);
  RuntimeModeView view;
  view.comment_mode = metricagent::commentMode;
  view.disable_sampling = metricagent::options.disable_sampling;
  view.dyn_sample_text = metricagent::options.dyn_sample_text;
  view.disable_sampling_text = metricagent::options.disable_sampling_text;
  mode = ApplyModeRules(options, view);
  metricagent::options.disable_sampling_text = view.disable_sampling_text;
  digestlevel::SetLevels(static_cast<digestlevel::Level>(mode.digest_sort_level),
                         static_cast<digestlevel::Level>(mode.digest_strip_level));
  log::Println(mode.capture_mode_line);
  host = dbagent::options.host_id;
  // This build's own components stand in for any not handed in.
  if (!capture.processlist) capture.processlist = PollProcesslist;
  if (!capture.slowlog) capture.slowlog = SlowlogQueryMetrics;
  if (!capture.top) capture.top = TopQueryMetrics;
  if (!capture.profiler) capture.profiler = ProfilerQueryMetrics;
}

void Agent::StartLocalTasks() {
  const std::string name(kProgramName);
  // The sample channels, and the size tickers with the periods the options give.
  kit::Result<size::SizeTickers> size_tickers =
      size::NewSizeTickers(std::chrono::duration_cast<kit::Duration>(options.get_databases_int),
                           std::chrono::duration_cast<kit::Duration>(options.get_tables_int));
  if (!size_tickers.ok()) log::Fatalln(size_tickers.error().text());
  Do([&](Cells& c) {
    c.statusSampleChannel = std::make_shared<SampleChan>(mode.sample_channel_capacity);
    c.metricSampleChannel = std::make_shared<SampleChan>(mode.sample_channel_capacity);
    c.agentTicker = metricagent::agentTicker;
    c.databaseListTicker = size_tickers->databaseListTicker;
    c.tableListTicker = size_tickers->tableListTicker;
    status = c.statusSampleChannel;
    metrics = c.metricSampleChannel;
    ticker = c.agentTicker;
    databaseListTicker = c.databaseListTicker;
    tableListTicker = c.tableListTicker;
  });
  // Feature states.
  features::InitOptions fo;
  fo.disable_sampling = metricagent::options.disable_sampling;
  fo.dyn_sample_text = metricagent::options.dyn_sample_text;
  fo.disable_sampling_text = metricagent::options.disable_sampling_text;
  fo.comment_mode = metricagent::commentMode;
  fo.security_gateway = metricagent::securityGateway != nullptr;
  fo.program_name = name;
  fo.host_id = host;
  fo.client = metricagent::apiClient;
  features = InitFeatures(fo, ticker.get(), options, &exec());
  // The fault tracker follows the fault files in the log folder the family's agents share.
  faultTracker.NotifyDir = metricagent::options.log_dir;
  faultTracker.Interlude =
      std::chrono::duration_cast<kit::Duration>(metricagent::options.fault_interlude);
  faultTracker.FaultFileName = name + "-%s.fault";
  faultTracker.Host = host;
  faultTracker.AgentName = name;

  const Channels& ch = w.ch;
  auto client = metricagent::apiClient;
  // Self-monitoring: check-ins, missed ticks, API traffic.
  Do([&](Cells&) {
    robust::SpawnRobust(exec(), "runCheckinSendLoop", [this] {
      return CheckinSendLoopTask(*ticker, metricagent::options.api_token, host);
    });
    robust::SpawnRobust(exec(), "runMissedTickReporter", [this] {
      return MissedTickReporterTask(*ticker, *metrics, host, std::string(kProgramName),
                                    {ticker, databaseListTicker, tableListTicker});
    });
    robust::SpawnRobust(exec(), "runApiTrafficReporter", [this] {
      return ApiTrafficReporterTask(*ticker, *metrics, host, std::string(kProgramName));
    });
  });
  // The aggregator sender.
  Do([&](Cells&) {
    TakeToken(*ch.aggregatorExitToken);
    robust::SpawnRobust(exec(), std::string(aggregator::kSendTaskName),
                        [this] { return AggregatorSenderTask(this); });
  });
  // The event reporter.
  Do([&](Cells&) {
    robust::SpawnRobust(exec(), "runEventReporter", [this, client] {
      return EventReporterTask(
          *ticker, client, *w.ch.eventChannel,
          std::chrono::duration_cast<kit::Duration>(metricagent::options.event_resend_period));
    });
  });
  // The digest queue.
  Do([&](Cells& c) {
    polytick::Subscriber sub = ticker->Subscribe(std::string(kDigestQueueSubscription));
    c.digestQueueSubscription = sub;
    auto ticks = std::make_shared<polytick::Subscriber>(sub);
    c.digestQueue = digestqueue::DigestQueue::NewDigestQueue(
        kDigestQueueSize, static_cast<int>(metricagent::options.max_query_slots),
        static_cast<int>(metricagent::options.query_obfuscation),
        std::make_shared<digestqueue::QueriesClient>(client), ticks->C(),
        [ticks] { ticks->Unsubscribe(); }, &exec());
    digests = c.digestQueue;
  });
  // The fault sender and the fault tracker's two loops.
  Do([&](Cells&) {
    exec().Spawn("runFaultSender", FaultSenderTask(*ticker, *w.ch.faultInChannel,
                                                   std::chrono::duration_cast<kit::Duration>(
                                                       metricagent::options.fault_duration)));
    checkin::Update(kFaultTrackerStart, "Started", "");
    faultTracker.Start(exec(), ticker->Subscribe(std::string(kFaultTrackerRecord)),
                       ticker->Subscribe(std::string(kFaultTrackerDetect)), *ch.faultOutChannel,
                       *ch.faultInChannel);
  });
  // The fault detector.
  Do([&](Cells&) {
    TakeToken(*ch.faultDetectorExitToken);
    exec().Spawn("runFaultDetector", FaultDetectorTask(this));
  });
  if (options.enable_offhost.Is(kModeSniffer)) StartSniffer();
  StartSampleStage();
  // The variables sender.
  Do([&](Cells&) {
    robust::SpawnRobust(exec(), "runVariablesSender", [this, client] {
      return sendstuff::SendVarsToAPITask(*w.ch.variablesChannel, *client, host, *ticker, true);
    });
  });
}

void Agent::StartSniffer() {
  Do([&](Cells& c) {
    std::shared_ptr<QuerySampleChan> raw = w.ch.rawQuerySampleChannel;
    sniffer::CommFunc collector = [raw](const std::shared_ptr<sniffer::Conn>& conn,
                                        kit::Signal&) -> sniffer::CommFuncExitcode {
      samples::CollectQuerySamples(*conn, *raw, false, nullptr, metricagent::SampleSettings());
      return sniffer::CommFuncRestart;
    };
    c.snifferLink = sniffer::ConnectToSniffer(
        {sniffer::GetMetricAgentDataSenderFunc(w.ch.serverInfoChannel), collector},
        metricagent::options.run_dir, kProgramName, host);
  });
}

void Agent::StartSampleStage() {
  const samples::Settings settings = metricagent::SampleSettings();
  std::shared_ptr<features::Feature> query_samples = features.runtime.query_samples;
  Do([&](Cells& c) {
    TakeToken(*w.ch.sampleStageExitToken);
    if (options.enable_explains.Is("false")) {
      robust::SpawnRobust(exec(), "runRawSampleSender", [this, settings, query_samples] {
        return SampleSenderTask(*ticker, *w.ch.rawQuerySampleChannel, settings, query_samples,
                                w.ch.sampleStageExitToken.get());
      });
      return;
    }
    if (!capture.handle_samples) {
      explain::Settings es;
      es.host_id = host;
      es.max_sample_slots = static_cast<uint64_t>(dbagent::options.max_sample_slots);
      es.disable_sampling_text = metricagent::options.disable_sampling_text;
      es.comment_mode = metricagent::commentMode;
      es.sample_text = metricagent::sampleTextFlag;
      capture.handle_samples = ExplainSamples(std::make_shared<explain::Explainer>(es));
    }
    c.explainedSampleChannel = std::make_shared<QuerySampleChan>(kQuerySampleChannelCapacity);
    explained = c.explainedSampleChannel;
    robust::GoRobust("runSampleHandler", [this] {
      SampleHandlerArgs args;
      args.explain_switch = w.ch.explainSwitch.get();
      args.stop = w.ch.connectStopChannel.get();
      args.raw = w.ch.rawQuerySampleChannel.get();
      args.explained = explained.get();
      args.metrics = metrics.get();
      args.events = w.ch.eventChannel.get();
      args.feature = features.explain;
      RunSampleHandler(capture.handle_samples, args, *w.ch.sampleStageExitToken);
    });
    robust::SpawnRobust(exec(), "runExplainedSampleSender", [this, settings, query_samples] {
      return SampleSenderTask(*ticker, *explained, settings, query_samples, nullptr);
    });
  });
}

void Agent::ConnectAndRun() {
  // The connection loop's settings.
  dbconn::ConnectSettings cs;
  cs.credentials_file = metricagent::options.credentials_file;
  cs.binding = metricagent::options.binding;
  cs.fetch_config = metricagent::options.fetch_config;
  cs.host_id = host;
  cs.client = metricagent::apiClient;
  if (std::shared_ptr<features::Feature> f = features.runtime.db_connection) {
    cs.db_connection_feature = [f](int state, int severity, std::string_view extra) {
      f->SetStateExtra(static_cast<features::ServiceState>(state),
                       static_cast<features::ServiceStateSeverity>(severity), extra);
    };
  }
  // The loop runs on a task of its own: it notices the stop only between attempts, and an
  // attempt against a server that does not answer lasts longer than the shutdown may take. So
  // the start-up leaves its connection step as soon as the shutdown begins.
  Do([](Cells& c) { c.connecting = true; });
  auto result = std::make_shared<kit::Chan<dbconn::ConnectResult>>(1);
  kit::Go("ConnectToDB", [this, cs, result] {
    static connector::Driver driver;
    result->Send(dbconn::ConnectToDB(driver, {}, *w.ch.connectStopChannel, cs));
  });
  dbconn::ConnectResult connected;
  kit::Select()
      .Recv(*result,
            [&](std::optional<dbconn::ConnectResult> r) {
              if (r.has_value()) connected = std::move(*r);
            })
      .Recv(*w.ch.connectStopChannel, [] {})
      .Wait();
  // A connection made as the shutdown began is not used: the checks below talk to the server.
  if (!connected.conn.has_value() || w.Stopping()) {
    w.ch.connectedChannel->Close();
    BlockForever();
  }
  // The command connector every collector uses.
  const auto& database = std::any_cast<const cmd::Database&>(connected.conn);
  std::optional<cmd::MongoDBConnector> made =
      cmd::NewMongoDBConnector(database.client, database.name);
  if (!made.has_value()) {
    log::Warnln("Connection err: no database to run commands on\n");
    w.ch.connectedChannel->Close();
    BlockForever();
  }
  cmd::PublishCommandConnector(std::move(*made));
  const cmd::MongoDBConnector& db = *cmd::commandConnector();
  // The server's options must be readable, or the agent idles.
  kit::Status verified = connector::VerifyConnection(db, [&db]() -> kit::Status {
    kit::Result<variables::CmdLineOpts> read = variables::ReadOptions(db);
    if (!read.ok()) return read.error();
    return {};
  });
  if (!verified.ok()) {
    log::Warnf("Connection err: {}\n", verified.error().text());
    w.ch.connectedChannel->Close();
    BlockForever();
  }
  w.ch.connectedChannel->Close();
  connector::LogPrivileges(db);
  const role::DetectedRole detected = role::GetClusterRole(db);
  StartRoleTasks(detected.role, detected.max_wire_version, db);
  BlockForever();
}

void Agent::StartRoleTasks(role::ClusterRole role, int64_t wire_version,
                           const cmd::MongoDBConnector& db) {
  auto client = metricagent::apiClient;
  const Channels& ch = w.ch;
  // The variables poller.
  Do([&](Cells&) {
    variables::PollerSettings s;
    s.update_variables = options.update_variables;
    s.enable_replset = options.enable_replset;
    s.api = client.get();
    s.cluster_id = [](const std::string& n) { return role::clusterIDCache().GetID(n); };
    robust::SpawnRobust(exec(), "runVariablesPoller", [this, role, s] {
      return repl::TickTask(
          *ticker, std::string(kVariablesPollerName), [this, role, s](polytick::TickChan& ticks) {
            return variables::getVariablesTask(*w.ch.variablesChannel, ticks, role.value(), s);
          });
    });
  });
  log::Println("Mongo Role", role.String());
  // The role's own trackers: the balancer on a config server, the pools on mongos.
  Do([&](Cells&) {
    if (role == role::kRoleConfigServer) {
      balancer::BalancerEnv env;
      env.host_id = host;
      env.connector = &db;
      robust::SpawnRobust(exec(), "runBalancerConfigTracker", [this, env] {
        return balancer::BalancerConfigTrackerTask(*ticker, *status, *w.ch.eventChannel, env);
      });
      robust::SpawnRobust(exec(), "runBalancerStatusTracker", [this, env] {
        return balancer::BalancerStatusTrackerTask(*ticker, *status, *w.ch.eventChannel,
                                                   *replicaStateChannel, env);
      });
    } else if (role == role::kRoleMongos) {
      router::RouterEnv env;
      env.host_id = host;
      env.runner = &db;
      robust::SpawnRobust(exec(), "runConnPoolStatsPoller", [this, env] {
        return router::ConnPoolStatsPollerTask(*ticker, *status, env);
      });
    }
  });
  role::RegisterOrClearCluster(role, options.enable_cluster, db, client);
  // The status poller.
  Do([&](Cells&) {
    robust::SpawnRobust(exec(), "runStatusPoller", [this] {
      return repl::TickTask(*ticker, std::string(kStatusPollerName),
                            [this](polytick::TickChan& ticks) {
                              status::PollerOptions po;
                              po.max_db_conns_threshold = options.max_db_conns_threshold;
                              return status::getStatusTask(*status, w.ch.variablesChannel.get(),
                                                           w.ch.eventChannel.get(), ticks, po);
                            });
    });
  });
  // The process list.
  if (options.enable_processlist) {
    Do([&](Cells&) {
      robust::SpawnRobust(exec(), "runProcesslistPoller", [this] {
        return StateTask(
            *ticker, std::string(kProcesslistName),
            [this](polytick::TickChan& ticks, checkin::State& state) {
              CaptureArgs a;
              a.metrics = metrics.get();
              a.events = w.ch.eventChannel.get();
              a.digests = digests;
              a.agent_ticker = ticker.get();
              a.ticks = &ticks;
              a.state = &state;
              a.slowlog = options.enable_offhost.Is(kModeSlowLog);
              a.long_running_event_threshold =
                  std::chrono::duration_cast<kit::Duration>(options.long_running_event_threshold);
              return capture.processlist(std::move(a));
            },
            [this](const std::shared_ptr<checkin::State>& state) {
              features.processlist->MirrorCheckin(state);
            });
      });
    });
  }
  // Database and collection sizes.
  if (!options.enable_tablesize.Is("false")) {
    Do([&](Cells&) {
      size::Settings s;
      s.get_tables_per_int = options.get_tables_per_int;
      s.get_table_data_per_int = options.get_table_data_per_int;
      s.time_size_abort = std::chrono::duration_cast<kit::Duration>(options.time_size_abort);
      s.host_id = host;
      sizePipeline = size::GetTableData(metrics, options.enable_tablesize.Is("true"),
                                        *databaseListTicker, *tableListTicker, *ticker, s, &exec());
    });
  }
  // The replica set.
  if (options.enable_replset) {
    if (role.Known()) {
      (void)client->Hosts.PutConfig(host, {{"role", role.String()}});
      if (role == role::kRoleMongos) {
        log::Println("Cannot track replica set status for role", role.NameForHostDescription());
      } else {
        Do([&](Cells&) {
          robust::SpawnRobust(
              exec(), "runReplSetTracker", [this, env = repl::NewReplSetEnv(db, client, host)] {
                return repl::ReplSetTrackerTask(*ticker, *status, *w.ch.eventChannel,
                                                *replicaStateChannel, "mongo", env);
              });
        });
      }
    } else {
      log::Println("Cannot track replica set status, unknown role");
    }
  } else {
    log::Println("Tracking replica set status is disabled");
  }
  // Whether this server can explain samples.
  const version::Version server = getMongoVersion(db);
  if (std::optional<std::string> no =
          ExplainUnsupported(options.enable_explains.String(), server, wire_version)) {
    log::Println(*no);
    features.explain->SetStateExtra(features::ServiceState::kUnsupported,
                                    features::ServiceStateSeverity::kInfo, *no);
    ch.explainSwitch->Set(false);
  } else {
    log::Println("MongoDB version", server.String());
  }
  if (explained && ch.explainSwitch->Set(true)) log::Warnln("Enable Explains");
  // Server information for the sniffer agent.
  if ((role == role::kRoleMongod || role == role::kRoleConfigServer) &&
      options.enable_offhost.Is(kModeSniffer)) {
    Do([&](Cells&) {
      robust::SpawnRobust(exec(), "runServerInfoSender", [this] {
        return StateTask(*ticker, std::string(kServerInfoName),
                         [this](polytick::TickChan& ticks, checkin::State& state) {
                           return variables::sendServerInfoTask(w.ch.serverInfoChannel.get(), ticks,
                                                                state, {});
                         });
      });
    });
  }
  if (role.Known()) {
    HostDescriptionEnv env;
    env.client = client.get();
    env.runner = &db;
    env.host_id = host;
    env.dry_run = dbagent::options.dry_run;
    env.binding = metricagent::options.binding;
    updateHostDescription(role, env);
  }
  if (!options.enable_offhost.Is(kModeSniffer)) StartQueryCapture(role);
}

void Agent::StartQueryCapture(role::ClusterRole role) {
  if (role != role::kRoleMongod) {
    log::Warnf("MongoDB role is [{}], [{}] required for off-host query metrics", role.value(),
               role::kRoleMongod.value());
    features.query_metrics->SetState(features::ServiceState::kUnsupported);
    return;
  }
  const bool top = options.enable_offhost.Is(kModeTop);
  const bool tags = dbagent::options.enable_query_tags && !top;
  std::string_view name = "GetTopQueryMetrics";
  const CaptureTask* task = nullptr;
  if (options.enable_offhost.Is(kModeProfiler)) {
    name = "GetProfilerQueryMetrics";
    task = &capture.profiler;
  } else if (options.enable_offhost.Is(kModeSlowLog)) {
    name = "GetSlowlogQueryMetrics";
    task = &capture.slowlog;
  }
  if (tags) {
    Do([&](Cells&) {
      queryTagChannel = std::make_shared<aggregate::QueryTagChan>(kQueryTagChannelCapacity);
      exec().Spawn("runQueryTagProcessor",
                   QueryTagProcessorTask(*ticker, *queryTagChannel, metricagent::apiClient,
                                         std::string(kProgramName), metrics.get()));
    });
    log::Println("Query Tags enabled");
  }
  std::shared_ptr<checkin::State> state = checkin::StartWithTimeout(name, kit::Duration::zero());
  features.query_metrics->MirrorCheckin(state);
  CaptureArgs a;
  a.metrics = metrics.get();
  a.events = w.ch.eventChannel.get();
  a.raw = w.ch.rawQuerySampleChannel.get();
  a.digests = digests;
  a.agent_ticker = ticker.get();
  a.state = state.get();
  a.query_tags = tags;
  a.profiler_allow_dbs = options.profiler_allow_dbs.Items();
  a.profiler_block_dbs = options.profiler_block_dbs.Items();
  a.size_polling = !options.enable_tablesize.Is("false");
  a.tags = queryTagChannel.get();
  Do([&](Cells&) {
    if (task == nullptr) {
      robust::SpawnRobust(exec(), std::string(name), [this, state, name, a] {
        return TopTask(this, state, std::string(name), a);
      });
      return;
    }
    // The profiler and server-log sources block while they read: a thread each. They are handed
    // the ticker and subscribe under the state's name themselves.
    robust::GoRobust(std::string(name), [state, task, a] {
      (*task)(a);
      state->Exit();
    });
  });
}

}  // namespace

[[noreturn]] void Main(QueryCapture capture) {
  // A write to a pipe or socket whose reader has gone (a closed stderr, a peer that hung up)
  // fails with EPIPE, which every writer handles; the signal would end the process instead.
  std::signal(SIGPIPE, SIG_IGN);
  common::CatchPanic([&] {
    static Agent* agent = new Agent();  // never freed: the tasks use it until the process ends
    agent->capture = std::move(capture);
    dbagent::DatabaseType = std::string(kDatabaseType);
    // The channels and exit tokens are made with the wiring. The size tickers follow the
    // options (get-databases-int, get-tables-int), so they are made once those are read.
    metricagent::ShutdownHook = [](int signal, signals::Progress& progress) {
      return agent->w.Shutdown(signal, progress);
    };
    agent->ReadOptions();
    // The tasks that need no database, then the connection and the role's collectors.
    agent->StartLocalTasks();
    agent->ConnectAndRun();
  });
  BlockForever();
}

}  // namespace tq::wiring
