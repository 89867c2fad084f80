// This agent's own share of the option set: the registry's identity, the 23 MongoDB-specific
// options, the mode rules that turn the parsed options into one query capture mode, and the
// three feature states that report those choices.
//
//   config::Config& cfg = ...;
//   wiring::FillIdentity(cfg);                 // name, version, files, environment prefix
//   cfg.Init();
//   wiring::RegisterOptions(cfg);              // this table, hidden names included
//   metricagent::ConfigInit(cfg);              // the runtime: shared options, parse, ...
//   wiring::ModeResult mode = wiring::ApplyModeRules(wiring::options, runtime_view);
//
// Capture modes (option enable-offhost): "false" (the sniffer agent hands samples over),
// "top", "profiler" and "slow-log" (the agent polls the server itself).
//
// Thread-safety: the option values are written on the start-up path only (registration,
// parsing, clamps, the mode rules) and read without locks afterwards.
#ifndef TQ_AGENT_WIRING_OPTIONS_H_
#define TQ_AGENT_WIRING_OPTIONS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/config/config.h"
#include "foundation/config/value.h"
#include "foundation/polytick/ticker.h"
#include "runtime/features/features.h"

namespace tq::wiring {

// The program's identity.
inline constexpr std::string_view kProgramName = "tq-mongo-metrics";
inline constexpr std::string_view kVersion = "1.8.438";
inline constexpr std::string_view kConfigFiles =
    "/etc/tessaloquin/tq-mongo-metrics.conf,/etc/tessaloquin/global.conf";
inline constexpr std::string_view kEnvPrefix = "TQ";
// The database type of the credential look-ups.
inline constexpr std::string_view kDatabaseType = "mongo";

// Capture modes, the texts of enable-offhost.
inline constexpr std::string_view kModeSniffer = "false";
inline constexpr std::string_view kModeTop = "top";
inline constexpr std::string_view kModeProfiler = "profiler";
inline constexpr std::string_view kModeSlowLog = "slow-log";

// Capacity of both sample channels, and in capture mode "top".
inline constexpr size_t kSampleChannelCapacity = 400;
inline constexpr size_t kTopSampleChannelCapacity = 40;

// The options of this agent, each field at its default. The three choices of fixed texts are
// made with the process; the two digest choices get their levels from RegisterOptions.
struct Options {
  bool enable_cluster = true;
  bool enable_processlist = true;
  config::StringChoose enable_tablesize = config::NewStringChoose("auto", {"false", "true"});
  bool enable_replset = true;
  bool disable_pileup_detector = true;
  bool send_faults = true;
  config::StringChoose digest_sort = config::NewStringChoose("aggressive", {});
  config::StringChoose digest_strip = config::NewStringChoose("aggressive", {});
  std::string digest_tags;  // never read
  config::StringChoose enable_explains = config::NewStringChoose("auto", {"true", "false"});
  config::StringChoose enable_offhost =
      config::NewStringChoose("false", {"top", "profiler", "slow-log"});
  bool enable_offhost_top = false;
  config::StringSlice profiler_block_dbs;
  config::StringSlice profiler_allow_dbs;
  std::chrono::nanoseconds get_databases_int = std::chrono::seconds(47);
  std::chrono::nanoseconds get_tables_int = std::chrono::seconds(53);
  int64_t max_tables_per_ranking = 0;  // never read
  int64_t get_tables_per_int = 20;
  int64_t get_table_data_per_int = 1;
  std::chrono::nanoseconds time_size_abort = std::chrono::seconds(2);
  int64_t max_db_conns_threshold = 95;
  int64_t update_variables = 15;
  std::chrono::nanoseconds long_running_event_threshold{0};
};

extern Options options;

// Sets the registry's name, version, synopsis, configuration files and environment prefix
// (parameter-store prefix empty). REQUIRES: before cfg.Init().
void FillIdentity(config::Config& cfg);

// Resets `options` to the defaults, builds the two digest choices ("Invalid StringChoose map
// default option [...]" panics for a default outside its set), hides the seven hidden names
// and registers the table's options on `cfg` in their order.
// REQUIRES: cfg.Init() was called, before cfg.Parse(); once per registry.
void RegisterOptions(config::Config& cfg);

// Keeps the periods and per-tick counts usable (config::ClampOption, one WARN line per value
// changed): get-databases-int and get-tables-int 1 s to config::kMaxPeriod; get-tables-per-int
// and get-table-data-per-int 1 to config::kMaxCapacity; update-variables at least 1.
void ClampOptions(Options& o);

// The runtime options the mode rules read, and the one they may switch on.
struct RuntimeModeView {
  bool comment_mode = false;           // query-comment-pattern is not empty
  bool disable_sampling = false;       // option disable-sampling
  bool dyn_sample_text = false;        // option dyn-sample-text
  bool disable_sampling_text = false;  // option disable-sampling-text; rule 6 may set it
};

// What the mode rules decide besides the option values.
struct ModeResult {
  int64_t digest_sort_level = 2;   // the value of the digest-sort choice
  int64_t digest_strip_level = 2;  // the value of the digest-strip choice
  size_t sample_channel_capacity = kSampleChannelCapacity;
  std::string capture_mode_line;  // "Query capture mode: sniffer", "Query capture mode: top"
};

// The mode rules, in order: slow-log sorts everything; the digest levels are taken;
// enable-offhost-top turns "false" into "top"; "top" shrinks the sample channels; off-host
// modes never explain; comment mode carries no sample text; sampling off without
// dyn-sample-text never explains. Writes the options it changes.
ModeResult ApplyModeRules(Options& o, RuntimeModeView& runtime);

// The three features of this agent.
struct AgentFeatures {
  features::RuntimeFeatures runtime;                 // "DB Connection", "Query Samples"
  std::shared_ptr<features::Feature> query_metrics;  // "Query Metrics"
  std::shared_ptr<features::Feature> explain;        // "Explain Query Samples"
  std::shared_ptr<features::Feature> processlist;    // "DB Processlist"
};

// Runs the runtime's features::InitFeatures with `ticker` (none: no report loop) and
// `executor` (none: the loop on a thread of its own), then
// registers this agent's three features with their first states from `o` (read after the mode
// rules).
AgentFeatures InitFeatures(const features::InitOptions& runtime, polytick::Ticker* ticker,
                           const Options& o, kit::Executor* executor = nullptr);

}  // namespace tq::wiring

#endif  // TQ_AGENT_WIRING_OPTIONS_H_
