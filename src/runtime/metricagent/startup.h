// The runtime's start-up: ConfigInit turns the registry the entry point prepared into a running
// agent core, or ends the process.
//
//   config::Config cfg;                      // Name, Version, BuildVersion, ... then Init()
//   ...                                      // the agent's own options
//   dbagent::DatabaseType = "mongo";
//   metricagent::ShutdownHook = shutdownAgent;
//   metricagent::ConfigInit(cfg);            // returns only when everything is in place
//   ...                                      // mode rules, features, tasks on agentTicker
//
// ConfigInit registers the shared options, parses every source, checks the options, starts the
// program anew with the heap profiler's malloc when heap profiles are asked for (before it asks
// the service for anything; when only the service's configuration asks for them, right after
// fetching it, which it hands to the new start), limits the process to one processor, makes the
// API client and the HTTP transport, fetches the service's configuration (the new start takes
// the one handed over instead), sets up logging and the instance lock, starts the termination
// handler, reports the configuration, checks in and sends the start-up event, turns the options
// into the settings of the digester, the sample intake and the tag syncer, and makes
// `agentTicker`. Every failure ends the process with a message and its exit code:
//
//   1  the parse error; "host-id flag required."; "illegal value for --log-type:<value>" or the
//      log's open error; "Illegal value for --tags-sync-mode: <quoted>"; "invalid binding
//      namespace <binding>"; an expression that does not compile (strip-columns-regexp and its
//      three verb variants, digest-protect-regexp, query-comment-pattern, the sample patterns)
//   3  "api-token flag required."
//   4  "bad proxy: <error>"
//   5  "another instance appears to be running" (standard error, no log line)
//   7  "failed to get config from the API: <error>"
//   0  help, help-json, version, help-secret (every option), license (the licence notice)
//
// Two start-up warnings besides those of the packages it calls: an "http://" API address (the
// API token then travels unencrypted), and any sizing option kept in range by ClampOptions.
// `skip-certs` is warned about by the transport set-up itself.
//
// Thread-safety: ConfigInit runs once, on the entry point's task, before the agent's tasks
// start. The state below is written only by it and read without locks afterwards, except that
// the termination handler runs (and may call ShutdownHook) from the middle of the start-up on.
#ifndef TQ_RUNTIME_METRICAGENT_STARTUP_H_
#define TQ_RUNTIME_METRICAGENT_STARTUP_H_

#include <re2/re2.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/common/atomicbool.h"
#include "foundation/config/config.h"
#include "foundation/log/logfile.h"
#include "foundation/polytick/ticker.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "kit/executor.h"
#include "runtime/pattern/pattern.h"
#include "runtime/samples/samples.h"
#include "runtime/samples/whitelist.h"
#include "runtime/tags/tags.h"
#include "transport/api/client.h"
#include "transport/api/records.h"
#include "transport/gateway/client.h"

namespace tq::metricagent {

// Exit codes of the coded start-up failures.
inline constexpr int kNoTokenExitCode = 3;
inline constexpr int kBadProxyExitCode = 4;
inline constexpr int kFetchConfigExitCode = 7;

// The ranges of the clamped lengths: a value outside 1..max becomes max.
inline constexpr int64_t kMaxSampleLength = 63488;
inline constexpr int64_t kMaxDigestLength = 65000;

// What option `license` prints.
extern const std::string_view kLicenseNotice;

// ---- Process-wide state made by the start-up

// Made at process start, empty; filled from sample-text-whitelist by ConfigInit.
extern const std::shared_ptr<samples::sampleTextWhitelist> sampleTextWhitelist;
// The runtime sample-text flag; nothing in this program sets it.
extern const std::shared_ptr<common::AtomicBool> sampleTextFlag;

// The process's API client.
extern std::shared_ptr<api::Client> apiClient;
// Comment mode (query-comment-pattern not empty) and its expression (none for "*").
extern bool commentMode;
extern std::shared_ptr<const RE2> commentRegexp;
// The security-gateway client, made only when sample text goes to a gateway.
extern std::shared_ptr<gateway::Client> securityGateway;
// The allow/deny filter of sample texts.
extern pattern::PatternFilter patternFilter;
// The query-tag names of tag-denylist and tag-allowlist.
extern std::set<std::string> queryTagDenySet;
extern std::set<std::string> queryTagAllowSet;
// The executor the periodic tasks run on (one processor), made before the API client and never
// freed.
extern kit::Executor* agentExecutor;
// The shared 1-second ticker (offset 1 s) and the host tag syncer subscribed to it.
extern std::shared_ptr<polytick::Ticker> agentTicker;
extern std::shared_ptr<tags::Syncer> tagSyncer;

// ---- The sequence

// The start-up (see the top of this file). Panics with "Config not set" when `cfg.Name` is
// empty. Parses the process arguments unless `cfg.SetProcessArgs` gave others.
// REQUIRES: cfg.Init() was called and the agent's own options are registered; runs once.
void ConfigInit(config::Config& cfg);

// The settings of the sample intake and upload from the options and the state above, read when
// called (after the entry point's mode rules).
samples::Settings SampleSettings();

// The shared ticker: period 1 s, offset 1 s, so it ticks on whole seconds.
inline constexpr kit::Duration kAgentTickerPeriod = std::chrono::seconds(1);
inline constexpr kit::Duration kAgentTickerOffset = std::chrono::seconds(1);
// Makes `agentTicker`'s ticker on `clock`; with `executor` (the agent's) its clock task runs there.
kit::Result<std::shared_ptr<polytick::Ticker>> NewAgentTicker(kit::Clock& clock = kit::RealClock(),
                                                              kit::Executor* executor = nullptr);

// ---- Steps, for the sequence and its tests

// The executor of the agent's periodic tasks with one processor: at most one task runs its code
// at a time, tasks blocked in a call not counted; no thread is tied to a CPU.
kit::Executor* NewAgentExecutor();

// max-sample-length and max-important-sample-length outside 1..kMaxSampleLength become
// kMaxSampleLength; then the important length is raised to the other one when below it.
void ClampSampleLengths(int64_t& sample_length, int64_t& important_length);

// max-digest-length outside 1..kMaxDigestLength becomes kMaxDigestLength.
int64_t ClampDigestLength(int64_t length);

// The log file's size and backup limits from log-max-size (megabytes; a product beyond the
// int64_t range saturates, and 0 or less means no rotation) and log-max-backups (beyond the
// range of int clamped to it); the capture settings are left to the caller.
logfile::Options LogFileLimits(int64_t max_size_mb, int64_t max_backups);

// The variable in which a start that fetched the service's configuration and then had to start
// anew for heap profiles hands that configuration to the new program (a JSON object of texts), so
// that the service is asked once (outside the TQ_ prefix, which names options).
inline constexpr char kHandedOverConfigVar[] = "TQMONGOMETRICS_API_CONFIG";

// The configuration handed over in kHandedOverConfigVar, when `started_anew` (this process is
// the program the heap-profile restart started, prof::StartedAnewForHeapProfiles) and the text
// is a JSON object of texts; otherwise none, and the service is asked as usual. Either way the
// variable leaves the environment, so that no program this one starts sees it.
std::optional<std::map<std::string, std::string>> TakeHandedOverConfig(bool started_anew);

// Every "%h" of a credentials-file path replaced by the host id, then every "%t" by the database
// type name.
std::string CredentialsFilePath(std::string_view path, uint64_t host, std::string_view db_type);

// The tags of host-tags: each entry a key with an empty value, in option order, as additions.
api::TagsPayload HostTagsPayload(const std::vector<std::string>& host_tags);

}  // namespace tq::metricagent

#endif  // TQ_RUNTIME_METRICAGENT_STARTUP_H_
