/*
 * Turns the agent's configuration into the settings that start-up works from. One process-wide
 * Options object holds the values: registration resets it and gives the registry pointers to its
 * fields, parsing writes through those pointers, and the clamps and mode rules adjust the same
 * object in place. The mode rules need parsed values, and the first feature states need the
 * outcome of the mode rules, so the steps can't be swapped. Besides changing options, the mode
 * rules return the derived digest levels, channel capacity and log line.
 */
#include "agent/wiring/options.h"

#include <limits>
#include <map>
#include <string>
#include <utility>

#include "foundation/config/clamp.h"

namespace tq::wiring {

// The registry holds the addresses of this object's fields after RegisterOptions, and parsing
// writes to them, so the object must stay in place.
Options options;

namespace {

// Allocated on first use and never freed, so the reference stays valid even while static objects
// are destroyed at exit. The numbers are what digest_sort.Int() returns, for example 1 for
// "polite".
const std::map<std::string, int64_t, std::less<>>& DigestSortLevels() {
  static const auto* levels = new std::map<std::string, int64_t, std::less<>>{
      {"none", 0}, {"polite", 1}, {"aggressive", 2}, {"everything", 3}};
  return *levels;
}

// Has no "everything" entry, so digest-strip refuses that text although digest-sort takes it.
const std::map<std::string, int64_t, std::less<>>& DigestStripLevels() {
  static const auto* levels = new std::map<std::string, int64_t, std::less<>>{
      {"none", 0}, {"polite", 1}, {"aggressive", 2}};
  return *levels;
}

}  // namespace

void FillIdentity(config::Config& cfg) {
  cfg.Name = std::string(kProgramName);
  cfg.Version = std::string(kVersion);
  // Gives "tq-mongo-metrics 1.8.438", name and version joined by one space.
  cfg.BuildVersion = std::string(kProgramName) + " " + std::string(kVersion);
  // The usage text reads "<name> is <synopsis>".
  cfg.Synopsis =
      "a long-running agent that watches one MongoDB server (mongod, config server or mongos) "
      "and reports its metrics, query activity and events to Tessaloquin. Run with --license "
      "for the license notice.";
  cfg.ConfigFile = std::string(kConfigFiles);
  cfg.EnvPrefix = std::string(kEnvPrefix);
  cfg.ParameterStorePrefix.clear();
}

void RegisterOptions(config::Config& cfg) {
  // Drops whatever an earlier registry parsed into the object. Assigning keeps its address, which
  // the registrations below depend on.
  options = Options();
  Options& o = options;
  // Both digest choices are replaced before they are registered, because the struct's own defaults
  // carry an empty level set. "aggressive" is level 2 in both maps.
  o.digest_sort = config::NewStringChooseMap(DigestSortLevels(), "aggressive");
  o.digest_strip = config::NewStringChooseMap(DigestStripLevels(), "aggressive");

  // Hidden names can still be parsed; they are only left out of the usage text that doesn't ask
  // for them.
  cfg.Hide({"enable-cluster", "disable-pileup-detector", "send-faults", "enable-processlist",
            "max-tables-per-ranking", "digest-tags", "enable-offhost-top"});

  cfg.Add(&o.enable_cluster, "enable-cluster",
          "Aggregate metrics from Replica Set nodes to a virtual host");
  cfg.Add(&o.enable_processlist, "enable-processlist",
          "Enable polling for currently running queries");
  cfg.Add(&o.enable_tablesize, "enable-tablesize", "Enable polling for table and index sizes");
  cfg.Add(&o.enable_replset, "enable-replset",
          "Enable tracking of replica set status, including state and delay");
  cfg.Add(&o.disable_pileup_detector, "disable-pileup-detector", "Disable pile-up fault detector");
  cfg.Add(&o.send_faults, "send-faults", "Send events to the API when we detect a new fault.");
  cfg.Add(&o.digest_sort, "digest-sort",
          "What to sort; polite sorts highly variable fields of insert/update, and aggresive all "
          "field of find/insert/update");
  cfg.Add(&o.digest_strip, "digest-strip",
          "What to digest down to '?'; polite strips 2nd level of highly variable fields of "
          "insert/update, and aggressive all levels");
  cfg.Add(&o.digest_tags, "digest-tags", "UNUSED");
  cfg.Add(&o.enable_explains, "enable-explains", "Enable explain() of sample queries");
  cfg.Add(&o.enable_offhost, "enable-offhost",
          "Fetch query metrics by polling `top`, `profiler` or `slow-log`");
  // Still read by ApplyModeRules, where it can turn the sniffer mode into "top", so dropping the
  // option would change the capture mode of setups that set it.
  cfg.Add(&o.enable_offhost_top, "enable-offhost-top", "DEPRECATED, will be removed Aug 2019");
  cfg.Add(&o.profiler_block_dbs, "profiler-block-dbs",
          "List of comma separated database names to ignore when polling profile");
  cfg.Add(&o.profiler_allow_dbs, "profiler-allow-dbs",
          "List of comma separated database names to monitor when polling profile, excluding all "
          "others. Disables `profiler-block-dbs`");
  cfg.Add(&o.get_databases_int, "get-databases-int",
          "Time to wait between updates to the list of tracked databases");
  cfg.Add(&o.get_tables_int, "get-tables-int",
          "Time to wait between updates to the list of tracked tables");
  cfg.Add(&o.max_tables_per_ranking, "max-tables-per-ranking", "DEPRECATED");
  cfg.Add(&o.get_tables_per_int, "get-tables-per-int",
          "Max number of database table list updates per interval.");
  cfg.Add(&o.get_table_data_per_int, "get-table-data-per-int",
          "Max number of table data updates per interval.");
  cfg.Add(&o.time_size_abort, "time-size-abort",
          "Max execution time for an individual query before aborting polling for size metrics");
  cfg.Add(&o.max_db_conns_threshold, "max-db-conns-threshold",
          "Percent threshold for db connections event detector. Defaults to 95");
  cfg.Add(&o.update_variables, "update-variables",
          "How frequently to capture update variables in seconds.");
  cfg.Add(&o.long_running_event_threshold, "long-running-event-threshold",
          "The threshold time for triggering events on long running queries. Defaults to 0 which "
          "means disabled");
}

void ClampOptions(Options& o) {
  // Values are in nanoseconds here: 0 and -1 both become 1,000,000,000, which is one second.
  config::ClampOption("get-databases-int", o.get_databases_int,
                      std::chrono::nanoseconds(std::chrono::seconds(1)), config::kMaxPeriod);
  config::ClampOption("get-tables-int", o.get_tables_int,
                      std::chrono::nanoseconds(std::chrono::seconds(1)), config::kMaxPeriod);
  config::ClampOption("get-tables-per-int", o.get_tables_per_int, int64_t{1}, config::kMaxCapacity);
  config::ClampOption("get-table-data-per-int", o.get_table_data_per_int, int64_t{1},
                      config::kMaxCapacity);
  // The upper bound is the type's own maximum, so only values below 1 can change.
  config::ClampOption("update-variables", o.update_variables, int64_t{1},
                      std::numeric_limits<int64_t>::max());
}

// Each rule sees the options as the rules before it left them. With only enable-offhost-top set,
// the mode goes from "false" to "top", which cuts the capacity to 40 and then turns explains off.
// The results of Set are ignored because the texts set here belong to the allowed sets.
ModeResult ApplyModeRules(Options& o, RuntimeModeView& runtime) {
  ModeResult r;
  // Commands read from the server log are digested at the sort level "everything".
  if (o.enable_offhost.Is(kModeSlowLog)) (void)o.digest_sort.Set("everything");
  // Taken after the slow-log rule, so slow-log with digest-sort=none gives 3, not 0. The strip
  // level has no such rule and stays as given.
  r.digest_sort_level = o.digest_sort.Int();
  r.digest_strip_level = o.digest_strip.Int();
  // With enable-offhost-top, the sniffer mode captures from top instead.
  if (o.enable_offhost.Is(kModeSniffer) && o.enable_offhost_top) {
    (void)o.enable_offhost.Set(kModeTop);
  }
  // Top capture keeps the sample channels short.
  if (o.enable_offhost.Is(kModeTop)) r.sample_channel_capacity = kTopSampleChannelCapacity;
  // Explain needs the sniffer's samples; every other capture mode turns it off.
  if (!o.enable_offhost.Is(kModeSniffer)) (void)o.enable_explains.Set("false");
  // Comment mode sends no sample texts.
  if (runtime.comment_mode) runtime.disable_sampling_text = true;
  // Without sampling there is nothing to explain, unless texts are sampled dynamically.
  if (runtime.disable_sampling && !runtime.dyn_sample_text) (void)o.enable_explains.Set("false");
  // Built last so that it names the final mode. The option text "false" is written as "sniffer".
  r.capture_mode_line = o.enable_offhost.Is(kModeSniffer)
                            ? "Query capture mode: sniffer"
                            : "Query capture mode: " + o.enable_offhost.String();
  return r;
}

AgentFeatures InitFeatures(const features::InitOptions& runtime, polytick::Ticker* ticker,
                           const Options& o, kit::Executor* executor) {
  using features::ServiceState;
  AgentFeatures f;
  // The runtime's own features are registered before the three of this agent.
  f.runtime = features::InitFeatures(runtime, ticker, executor);
  f.query_metrics = features::Register("Query Metrics", "Off-host query metrics");
  // The sniffer mode does no off-host polling, so this feature starts disabled there and as
  // initializing in the other modes.
  f.query_metrics->SetState(o.enable_offhost.Is(kModeSniffer) ? ServiceState::kDisabled
                                                              : ServiceState::kInitializing);
  f.explain = features::Register("Explain Query Samples", "Explain query samples");
  // Compared with "false" rather than "true", so the default "auto" counts as enabled too.
  f.explain->SetState(o.enable_explains.Is("false") ? ServiceState::kDisabled
                                                    : ServiceState::kInitializing);
  f.processlist = features::Register("DB Processlist", "Processlist");
  f.processlist->SetState(o.enable_processlist ? ServiceState::kInitializing
                                               : ServiceState::kDisabled);
  return f;
}

}  // namespace tq::wiring
