#include "runtime/metricagent/startup.h"

#include <fmt/format.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "foundation/common/fatal.h"
#include "foundation/common/paths.h"
#include "foundation/digest/digest.h"
#include "foundation/log/log.h"
#include "foundation/log/syserror.h"
#include "kit/exit.h"
#include "kit/gotext.h"
#include "kit/panic.h"
#include "kit/redact.h"
#include "kit/saturate.h"
#include "kit/task.h"
#include "runtime/action/action.h"
#include "runtime/dbagent/options.h"
#include "runtime/dbconn/bindings.h"
#include "runtime/metricagent/options.h"
#include "runtime/metricagent/shutdown_hook.h"
#include "runtime/prof/profile.h"
#include "runtime/robust/robust.h"
#include "runtime/signals/lock.h"
#include "runtime/signals/signals.h"
#include "transport/awsps/ssm.h"
#include "transport/checkin/checkin.h"
#include "transport/xnet/netsetup.h"

namespace tq::metricagent {

const std::string_view kLicenseNotice =
    "This program is part of the Tessaloquin database-monitoring service and may be used only\n"
    "to monitor databases for an account of that service, under the terms of service that\n"
    "govern the account. Copying, changing or passing on the program requires the written\n"
    "permission of Tessaloquin.\n";

const std::shared_ptr<samples::sampleTextWhitelist> sampleTextWhitelist =
    std::make_shared<samples::sampleTextWhitelist>();
const std::shared_ptr<common::AtomicBool> sampleTextFlag = common::NewAtomicBool();

std::shared_ptr<api::Client> apiClient;
bool commentMode = false;
std::shared_ptr<const RE2> commentRegexp;
std::shared_ptr<gateway::Client> securityGateway;
pattern::PatternFilter patternFilter;
std::set<std::string> queryTagDenySet;
std::set<std::string> queryTagAllowSet;
std::shared_ptr<polytick::Ticker> agentTicker;
kit::Executor* agentExecutor = nullptr;
std::shared_ptr<tags::Syncer> tagSyncer;

namespace {

constexpr std::string_view kApiSource = "api";

// The program name and host id as the log file, the syslog tag and the lock name use them.
std::string InstanceName(const config::Config& cfg) {
  return fmt::format("{}_{}", cfg.Name, dbagent::options.host_id);
}

// The items of list option `name` in brackets, one space apart: "[a b]"; each shown as the
// option's value is.
std::string ListText(std::string_view name, const std::vector<std::string>& items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ' ';
    text += config::MaskOptionValue(name, items[i]);
  }
  return text + "]";
}

int LogLevelOf(int64_t level) {
  return static_cast<int>(std::clamp<int64_t>(level, INT_MIN, INT_MAX));
}

bool IsPlainHttp(std::string_view uri) {
  constexpr std::string_view kHttp = "http://";
  if (uri.size() < kHttp.size()) return false;
  return std::equal(kHttp.begin(), kHttp.end(), uri.begin(),
                    [](char a, char b) { return a == (b | 0x20); });
}

void LogLoaderWarning(std::string_view text) { log::Warnln(text); }

// The loader keeps its warnings about refused values until logging is set up; a start that ends
// before that writes them first, as they may well be why it ends.
void LoaderWarningsToLog(config::Config& cfg) { cfg.SetWarningSink(LogLoaderWarning); }

// The options registered and parsed, help-secret and license answered, the level set, host-id
// and api-token required. A parameter-store prefix is read with the AWS settings of the
// environment and the shared AWS files, through the transport of the environment's proxies and
// the system's roots: the store may hold the options that set up the service's own transport.
StartupOptions ParseOptions(config::Config& cfg) {
  const StartupOptions startup = RegisterOptions(cfg);
  awsps::InstallParameterStore(cfg);
  if (kit::Status parsed = cfg.Parse(); !parsed.ok()) {
    LoaderWarningsToLog(cfg);
    log::Fatal(parsed.error());
  }

  if (dbagent::options.help_secret) {
    cfg.Usage(/*show_hidden=*/true);
    kit::Exit(0);
  }
  if (dbagent::options.license) {
    std::fwrite(kLicenseNotice.data(), 1, kLicenseNotice.size(), stdout);
    kit::Exit(0);
  }

  log::SetLevel(LogLevelOf(dbagent::options.log_level.Level()));
  if (dbagent::options.host_id == 0) {
    LoaderWarningsToLog(cfg);
    log::Fatal("host-id flag required.");
  }
  if (options.api_token.empty()) {
    LoaderWarningsToLog(cfg);
    common::Fatalln(kNoTokenExitCode, "api-token flag required.");
  }
  return startup;
}

// Address option `name`, a URL, refused when a URL parser would read its user information
// otherwise than the masker does (a password holding '/', '?' or '#' read as a port, a path, a
// query or a fragment, one a parser cannot read, or a login behind a scheme the option does not
// take): the agent must never dial a host read out of a password, nor show a password that a
// parser took for something else.
kit::Status CheckUrlOption(std::string_view name, std::string_view value) {
  return xnet::CheckNamedAddress(name, value, *config::AddressSchemes(name));
}

// The security gateway's address, refused as CheckUrlOption says.
void CheckGatewayOption(config::Config& cfg, const std::string& gateway_uri) {
  if (kit::Status checked = CheckUrlOption("security-gateway", gateway_uri); !checked.ok()) {
    LoaderWarningsToLog(cfg);
    log::Fatal(checked.error());
  }
}

// The address options that are URLs, checked before anything is dialled.
void CheckUrlOptions(config::Config& cfg, const StartupOptions& startup) {
  if (kit::Status checked = CheckUrlOption("proxy-uri", options.proxy_uri); !checked.ok()) {
    LoaderWarningsToLog(cfg);
    common::Fatalln(kBadProxyExitCode, "bad proxy:", checked.error().text());
  }
  if (kit::Status checked = CheckUrlOption("api-uri", options.api_uri); !checked.ok()) {
    LoaderWarningsToLog(cfg);
    log::Fatal(checked.error());
  }
  CheckGatewayOption(cfg, *startup.security_gateway);
}

// The binding as a comma-separated list of addresses; one with a namespace ends the start-up. A
// binding written with a login ("mongodb://mon:pw@h1:27017,h2/"), which the connector never uses,
// is said once at WARN (masked) and read from the hosts after its last '@', so that no piece of
// the login becomes a host, a candidate or a line. A binding that does not parse is left as it is.
void NormaliseBinding() {
  std::string& binding = options.binding;
  if (binding.empty()) return;
  std::optional<dbconn::ps::Bindings> parsed =
      dbconn::ps::ParseBindings(binding, /*resolve=*/false);
  if (parsed && !parsed->namespace_.empty()) {
    log::Fatalln("invalid binding namespace", config::MaskOptionValue("binding", binding));
  }
  if (!parsed && binding.find('@') != std::string::npos) {
    const std::string hosts(dbconn::ps::HostsAfterLogin(binding));
    log::Warnf(
        "binding {} holds a login, which is not used (the login comes from the credentials): "
        "only its hosts {} count",
        kit::Quote(config::MaskOptionValue("binding", binding)), kit::Quote(hosts));
    binding = hosts;
    parsed = dbconn::ps::ParseBindings(binding, /*resolve=*/false);
  }
  if (parsed) binding = fmt::format("{}", fmt::join(parsed->bind, ","));
}

std::string ConfigJson(const std::map<std::string, std::string>& values) {
  return nlohmann::json(values).dump();
}

// One processor, the API client, the transport, the service's configuration (the one handed
// over, when there is one), the sample lengths.
void SetUpService(config::Config& cfg,
                  std::optional<std::map<std::string, std::string>> handed_over) {
  agentExecutor = NewAgentExecutor();

  api::SetBaseURL(options.api_uri);
  apiClient = api::NewClient(options.api_token);

  if (kit::Status net =
          xnet::NetSetup(options.proxy_uri, options.override_os_certs, options.skip_certs);
      !net.ok()) {
    LoaderWarningsToLog(cfg);
    common::Fatalln(kBadProxyExitCode, "bad proxy:", kit::MaskText(net.error().text()));
  }

  if (options.fetch_config) {
    std::optional<std::map<std::string, std::string>> values = std::move(handed_over);
    if (!values) {
      api::OutcomeOf<std::map<std::string, std::string>> fetched =
          apiClient->Agents.GetConfig(dbagent::options.host_id, cfg.Name);
      if (!fetched.ok()) {
        LoaderWarningsToLog(cfg);
        common::Fatalln(kFetchConfigExitCode,
                        "failed to get config from the API:", kit::MaskText(fetched.ErrorText()));
      }
      values = std::move(fetched.value);
    }
    // dyn-sample-text is never taken from the service.
    values->erase("dyn-sample-text");
    cfg.SetMultipleWithSource(kApiSource, *values);
    // Heap profiles asked for by the service alone: started anew now, with the configuration
    // handed over so that the service is asked once.
    prof::RestartForHeapProfiles(options.profiling,
                                 {{std::string(kHandedOverConfigVar), ConfigJson(*values)}});
  }

  ClampSampleLengths(dbagent::options.max_sample_length,
                     dbagent::options.max_important_sample_length);
  apiClient->SetReadOnly(dbagent::options.dry_run);
  action::Setup(apiClient, dbagent::options.host_id);
}

// The log destination and level, the API client's warnings; and the loader's warnings about
// refused values, kept until now, into the log.
void SetUpLogging(config::Config& cfg) {
  const std::string& type = options.log_type;
  if (type == "file") {
    const std::string name = InstanceName(cfg) + ".log";
    const std::string path =
        options.log_dir.empty() ? name : common::CleanPath(options.log_dir + "/" + name);
    logfile::Options file = LogFileLimits(options.log_max_size, options.log_max_backups);
    file.CaptureStderr = true;
    file.CaptureStdout = true;
    if (kit::Status opened = log::UseLogfile(path, file); !opened.ok()) log::Fatal(opened.error());
  } else if (type == "syslog") {
    if (kit::Status opened = log::UseSyslog(InstanceName(cfg)); !opened.ok()) {
      log::Fatal(opened.error());
    }
  } else if (type != "stderr") {
    log::Fatal("illegal value for --log-type:", type);
  }
  log::SetLevel(LogLevelOf(dbagent::options.log_level.Level()));
  apiClient->Log = api::PackageLogger();
  LoaderWarningsToLog(cfg);
}

// The digester's settings, the query-tag sets, comment mode.
void SetUpDigester(const StartupOptions& startup) {
  *startup.max_digest_length = ClampDigestLength(*startup.max_digest_length);
  digest::SetMaxDigestLen(*startup.max_digest_length);
  digest::SetStopwords(dbagent::options.digest_stopwords.Items());
  digest::SetDenylistedTags(dbagent::options.tag_denylist.Items());
  digest::SetAllowlistedTags(dbagent::options.tag_allowlist.Items());

  const std::vector<std::string>& denied = dbagent::options.tag_denylist.Items();
  const std::vector<std::string>& allowed = dbagent::options.tag_allowlist.Items();
  queryTagDenySet.insert(denied.begin(), denied.end());
  queryTagAllowSet.insert(allowed.begin(), allowed.end());
  if (queryTagDenySet.contains("db")) {
    log::Println("Disabling 'db' query tag metrics");
    dbagent::options.disable_db_metrics = true;
  }
  if (queryTagDenySet.contains("user")) {
    log::Println("Disabling 'user' query tag metrics");
    dbagent::options.disable_user_metrics = true;
  }
  if (queryTagDenySet.contains("origin")) {
    log::Println("Disabling 'origin' query tags metrics");
    dbagent::options.disable_caller_metrics = true;
  }

  const std::string& strip = *startup.strip_columns_regexp;
  if (kit::Status set = digest::SetColumnStripRegexp(strip, {}); !set.ok()) {
    log::Fatalf("Invalid strip-columns-regexp regexp {} : {}", kit::Quote(strip), set.error());
  }
  const struct {
    const std::string* expr;
    const char* verb;
  } verbs[] = {{startup.strip_columns_regexp_insert, "insert"},
               {startup.strip_columns_regexp_select, "select"},
               {startup.strip_columns_regexp_update, "update"}};
  for (const auto& v : verbs) {
    if (v.expr->empty()) continue;
    if (kit::Status set = digest::SetColumnStripRegexp(*v.expr, {v.verb}); !set.ok()) {
      log::Fatalf("Invalid strip-columns-regexp-{} regexp {} : {}", v.verb, kit::Quote(*v.expr),
                  set.error());
    }
  }

  const std::string& protect = *startup.digest_protect_regexp;
  if (!protect.empty()) {
    if (kit::Status set = digest::SetPreserveLiteralRegexp(protect); !set.ok()) {
      log::Fatalf("Invalid digest-protect-regexp regexp {} : {}", kit::Quote(protect), set.error());
    }
  }

  const std::string& comment = *startup.query_comment_pattern;
  commentMode = !comment.empty();
  if (commentMode && comment != "*") {
    RE2::Options re_options;
    re_options.set_log_errors(false);
    auto re =
        std::make_shared<const RE2>(re2::StringPiece(comment.data(), comment.size()), re_options);
    if (!re->ok()) {
      log::Fatalf("Invalid query-comment-pattern regexp {} : {}", kit::Quote(comment), re->error());
    }
    commentRegexp = std::move(re);
  }
}

// What happens to sample texts: dropped, stripped, or sent to the security gateway.
void SetUpSampling(config::Config& cfg, const StartupOptions& startup) {
  const std::string& gateway_uri = *startup.security_gateway;
  if (options.disable_sampling) {
    log::Println("Sampling is disabled: Samples will not be sent to the API");
  } else if (options.disable_sampling_text) {
    log::Println(
        "Sample text is disabled: Samples will have text stripped before they are sent to the "
        "API");
  } else if (!gateway_uri.empty()) {
    CheckGatewayOption(cfg, gateway_uri);  // the service's configuration may have set it
    log::Println("Sample text will be sent to Security Gateway at",
                 config::MaskOptionValue("security-gateway", gateway_uri));
    gateway::SetBaseURL(gateway_uri);
    securityGateway = gateway::NewClient("");
  }
}

}  // namespace

void ConfigInit(config::Config& cfg) {
  // The process-wide pseudo-random numbers.
  std::srand(static_cast<unsigned>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count()));
  if (cfg.Name.empty()) throw kit::Panic("Config not set");

  // Before anything reads or passes on the environment: what a heap-profile restart handed over
  // leaves it, and counts only in the program the restart started.
  std::optional<std::map<std::string, std::string>> handed_over =
      TakeHandedOverConfig(prof::StartedAnewForHeapProfiles());

  const StartupOptions startup = ParseOptions(cfg);
  const uint64_t host = dbagent::options.host_id;
  CheckUrlOptions(cfg, startup);

  // Heap profiles need another malloc, from the start: the program starts anew before it asks
  // the service for anything.
  prof::RestartForHeapProfiles(options.profiling);

  SetUpService(cfg, std::move(handed_over));
  SetUpLogging(cfg);
  ClampOptions();
  if (IsPlainHttp(options.api_uri)) {
    log::Warnf("api-uri {} is plain http: the API token travels unencrypted",
               kit::Quote(config::MaskOptionValue("api-uri", options.api_uri)));
  }

  signals::LockInstance(options.lock_dir, cfg.Name, host);

  const std::string& sync_mode = *startup.tags_sync_mode;
  if (sync_mode != tags::kMergeMode && sync_mode != tags::kMirrorMode) {
    log::Fatalf("Illegal value for --tags-sync-mode: {}", kit::Quote(sync_mode));
  }

  log::Printf("{} version {} on host {} starting (binding {}), sending to {} and {}", cfg.Name,
              cfg.Version, host, config::MaskOptionValue("binding", options.binding),
              ListText("aggr-uri", options.aggr_uri.Items()),
              config::MaskOptionValue("api-uri", options.api_uri));

  // Switching sample text by real-time signal is not supported here.
  if (options.dyn_sample_text) {
    options.dyn_sample_text = false;
    log::Println("RT signals unsupported; ignoring dyn-sample-text");
  }

  // The termination handler, in place before the start-up goes on.
  kit::Go("HandleStandardSignals",
          [client = apiClient, host, name = cfg.Name, version = cfg.Version, hook = ShutdownHook] {
            signals::HandleStandardSignals(client, host, name, version, hook);
          });
  while (!signals::Subscribed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // The configuration in force, as the service should show it.
  if (options.fetch_config) {
    api::Outcome reported = apiClient->Agents.ReportConfig(
        host, cfg.Name, api::ConfigDataFromOptions(cfg.CurrentConfig()));
    if (!reported.ok()) {
      log::Warnf("can't report config to API: {}", kit::MaskText(reported.ErrorText()));
    }
  }

  if (!options.profiling.empty()) {
    kit::Go("profiling", [client = apiClient, host, name = cfg.Name, kinds = options.profiling] {
      log::Println(prof::Profile(*client, host, name, kinds));
    });
  }

  // The first check-in and the start-up event.
  checkin::Setup(cfg.Name, cfg.Version, cfg.BuildVersion, apiClient);
  checkin::Send(host);
  checkin::SendStartupEvent(*apiClient, host, cfg.Name, cfg.Version);

  // "{RUNDIR}" in the aggregator addresses names the run directory.
  options.aggr_uri = config::StringSlice(
      common::ReplacePathPartSlice(options.aggr_uri.Items(), "{RUNDIR}", options.run_dir));

  robust::agentRunOptions = robust::AgentRunOptions(options.robust_rate, options.robust_timeout);

  if (!startup.sample_text_whitelist->empty()) {
    samples::FillSampleTextWhitelist(*startup.sample_text_whitelist, *sampleTextWhitelist);
  }

  NormaliseBinding();

  SetUpDigester(startup);
  SetUpSampling(cfg, startup);

  kit::Result<pattern::PatternFilter> filter =
      pattern::New(options.query_whitelist_pattern, options.query_blacklist_pattern);
  if (!filter.ok()) log::Fatalln(filter.error());
  patternFilter = std::move(*filter);

  if (!options.credentials_file.empty()) {
    options.credentials_file =
        CredentialsFilePath(options.credentials_file, host, dbagent::DatabaseType);
  }

  // The shared ticker and the host tag syncer on it.
  kit::Result<std::shared_ptr<polytick::Ticker>> ticker =
      NewAgentTicker(kit::RealClock(), agentExecutor);
  if (!ticker.ok()) log::Fatal(ticker.error());
  agentTicker = std::move(*ticker);
  tagSyncer = tags::NewSyncer(host, agentTicker->Subscribe("TagSyncer"), apiClient, sync_mode,
                              *agentExecutor);

  // The host's own tags, sent once for the life of the process.
  if (!options.host_tags.Items().empty()) {
    api::TagsPayload payload = HostTagsPayload(options.host_tags.Items());
    log::Println("Host tagged as:", tags::TagsText(*payload.Additions));
    std::shared_ptr<tags::PayloadChan> source = tagSyncer->AddSource("HostTags");
    source->Send(std::move(payload));
    source->Close();
  }
}

samples::Settings SampleSettings() {
  samples::Settings s;
  s.disable_sampling = options.disable_sampling;
  s.disable_sampling_text = options.disable_sampling_text;
  s.comment_mode = commentMode;
  s.comment_regexp = commentRegexp;
  s.filter = patternFilter;
  s.text_whitelist = sampleTextWhitelist;
  s.sample_text = sampleTextFlag;
  s.gateway = securityGateway;
  s.api = apiClient;
  return s;
}

kit::Result<std::shared_ptr<polytick::Ticker>> NewAgentTicker(kit::Clock& clock,
                                                              kit::Executor* executor) {
  return polytick::New(kAgentTickerPeriod, kAgentTickerOffset, clock, executor);
}

kit::Executor* NewAgentExecutor() {
  kit::Executor::Options o;
  o.processors = 1;
  o.name = "tasks";
  return new kit::Executor(o);
}

void ClampSampleLengths(int64_t& sample_length, int64_t& important_length) {
  if (sample_length < 1 || sample_length > kMaxSampleLength) sample_length = kMaxSampleLength;
  if (important_length < 1 || important_length > kMaxSampleLength) {
    important_length = kMaxSampleLength;
  }
  important_length = std::max(important_length, sample_length);
}

int64_t ClampDigestLength(int64_t length) {
  return length < 1 || length > kMaxDigestLength ? kMaxDigestLength : length;
}

logfile::Options LogFileLimits(int64_t max_size_mb, int64_t max_backups) {
  constexpr int64_t kMegabyte = 1'000'000;
  logfile::Options file;
  file.MaxSize = kit::SaturatingMul(max_size_mb, kMegabyte);
  file.MaxBackups = static_cast<int>(std::clamp<int64_t>(max_backups, INT_MIN, INT_MAX));
  return file;
}

std::optional<std::map<std::string, std::string>> TakeHandedOverConfig(bool started_anew) {
  const char* text = std::getenv(kHandedOverConfigVar);
  std::optional<std::map<std::string, std::string>> values;
  if (text != nullptr && started_anew) {
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
      values.emplace();
      for (const auto& [key, value] : parsed.items()) {
        if (!value.is_string()) {
          values.reset();
          break;
        }
        values->emplace(key, value.get<std::string>());
      }
    }
  }
  unsetenv(kHandedOverConfigVar);
  return values;
}

std::string CredentialsFilePath(std::string_view path, uint64_t host, std::string_view db_type) {
  const auto replace_all = [](std::string text, std::string_view what, std::string_view with) {
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
      text.replace(at, what.size(), with);
    }
    return text;
  };
  return replace_all(replace_all(std::string(path), "%h", std::to_string(host)), "%t", db_type);
}

api::TagsPayload HostTagsPayload(const std::vector<std::string>& host_tags) {
  api::TagsPayload payload;
  payload.Additions.emplace();
  for (const std::string& key : host_tags) payload.Additions->push_back(api::Tag{key, ""});
  return payload;
}

}  // namespace tq::metricagent
