#include "runtime/metricagent/options.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <string_view>

#include "foundation/config/clamp.h"
#include "runtime/dbagent/options.h"
#include "transport/api/client.h"

namespace tq::metricagent {

Options options;

Options::Options() : api_uri(api::kDefaultBaseURL) {}

namespace {

// The usage text of `binding`: the program name with its first "metrics" as "query".
std::string BindingUsage(std::string_view program) {
  std::string name(program);
  if (const size_t at = name.find("metrics"); at != std::string::npos) {
    name.replace(at, std::string_view("metrics").size(), "query");
  }
  return fmt::format("The bindings given to {} for this host", name);
}

}  // namespace

StartupOptions RegisterOptions(config::Config& cfg) {
  options = Options();
  Options& o = options;
  StartupOptions s{};

  cfg.Hide({"robust-rate", "robust-timeout", "fetch-config", "profiling", "pid-dir",
            "override-os-certs", "skip-certs", "sample-batch-size", "strip-columns-regexp",
            "strip-columns-regexp-insert", "strip-columns-regexp-select",
            "strip-columns-regexp-update", "security-gateway", "dry-run"});

  cfg.Add(&o.credentials_file, "credentials-file",
          "JSON DB credentials file. If present, agent will use it instead of API. Supported "
          "placeholders: %h host number, %t host type");
  cfg.Add(&o.aggr_bin_proto, "aggr-bin-proto",
          "Use the binary protocol when sending to tq-aggregator");
  s.sample_batch_size = cfg.Int64("sample-batch-size", 0, "DEPRECATED");
  cfg.Add(&o.fault_duration, "fault-duration",
          "How long to gather extra data when there is a fault");
  cfg.Add(&o.fault_interlude, "fault-interlude",
          "How long after a fault before triggering another");
  cfg.Add(&o.robust_rate, "robust-rate", "Maximum permitted panics per second");
  cfg.Add(&o.robust_timeout, "robust-timeout",
          "Maximum permitted time for exceeding --robust-rate");
  cfg.Add(&o.aggr_uri, "aggr-uri", "The URI of the Tessaloquin tq-aggregator agent");
  cfg.Add(&o.binding, "binding", BindingUsage(cfg.Name));
  cfg.Add(&o.proxy_uri, "proxy-uri", "The URI for a http, https or socks5 proxy");
  cfg.Add(&o.api_uri, "api-uri", "The URI of the Tessaloquin API");
  cfg.Add(&o.override_os_certs, "override-os-certs",
          "Use embedded CA certificates instead of the ones supplied by the OS");
  cfg.Add(&o.skip_certs, "skip-certs",
          "Make TLS accept any certificate presented by the server and any host name in that "
          "certificate");
  cfg.Add(&o.api_token, "api-token", "The token to use for API communications");
  cfg.Sensitive({"api-token"});
  cfg.Add(&o.query_obfuscation, "query-obfuscation",
          fmt::format("Obfuscate SQL: {}=raw, {}=digest, {}=checksum", kObfuscateRaw,
                      kObfuscateDigest, kObfuscateChecksum));
  s.max_digest_length =
      cfg.Int64("max-digest-length", 2048, "Max length of query text to be digested (-1=infinite)");
  cfg.Add(&o.log_dir, "log-dir",
          "Directory where this program will write its log (for --log-type=file)");
  cfg.Add(&o.log_type, "log-type", "Output type for logging (file|syslog|stderr)");
  cfg.Add(&o.log_max_size, "log-max-size",
          "Max. size (in MB) for the log; zero to disable rotation");
  cfg.Add(&o.log_max_backups, "log-max-backups", "Max. number of logs to keep (0=infinite)");
  cfg.Add(&o.profiling, "profiling", "runtime/pprof profiling: <type>/<interval>, e.g. cpu/30s");
  cfg.Add(&o.fetch_config, "fetch-config", "Fetch configuration from, and report it to, the API");
  cfg.Add(&o.lock_dir, "lock-dir", "Directory where this program will write its lock file");
  cfg.Add(&o.pid_dir, "pid-dir", "Directory where this program will write its PID file");
  cfg.Add(&o.run_dir, "run-dir", "Base run directory for Tessaloquin's agents");
  cfg.Add(&o.event_resend_period, "event-resend-period",
          "Duration to wait between resending common events");
  cfg.Add(&o.max_query_slots, "max-query-slots", "Max number of families to simultaneously track");
  s.strip_columns_regexp = cfg.String(
      "strip-columns-regexp", "",
      "When digesting, strip columns from INSERT/SELECT/UPDATE when query matches regexp");
  s.strip_columns_regexp_insert =
      cfg.String("strip-columns-regexp-insert", "",
                 "When digesting, strip columns from INSERT when query matches regexp");
  s.strip_columns_regexp_select =
      cfg.String("strip-columns-regexp-select", "",
                 "When digesting, strip columns from SELECT when query matches regexp");
  s.strip_columns_regexp_update =
      cfg.String("strip-columns-regexp-update", "",
                 "When digesting, strip columns from UPDATE when query matches regexp");
  s.digest_protect_regexp = cfg.String("digest-protect-regexp", "",
                                       "When digesting, protect literals that match the regexp");
  cfg.Add(&o.top_table_limit, "top-table-limit",
          "Top-N limit for table/collection/column/index size metrics");
  cfg.Add(&o.top_schema_limit, "top-schema-limit",
          "Top-N limit for database/schema/keyspace size metrics");
  cfg.Add(&o.disable_sampling, "disable-sampling",
          "Do not send samples of queries to Tessaloquin when sent");
  cfg.Add(&o.dyn_sample_text, "dyn-sample-text",
          "Allow dynamically enabling full query sampling when instructed by supervisor");
  cfg.Add(&o.query_whitelist_pattern, "query-whitelist-pattern",
          "Regular expression describing the queries that should be sampled. If not specified "
          "defaults to all queries. Operates independently of query-blacklist-pattern.");
  cfg.Add(&o.query_blacklist_pattern, "query-blacklist-pattern",
          "Regular expression describing the queries that should not be sampled. If not "
          "specified defaults to no queries. Operates independently of query-whitelist-pattern.");
  cfg.Add(&o.disable_sampling_text, "disable-sampling-text",
          "Disable sending query text with samples");
  s.security_gateway = cfg.String("security-gateway", "", "Security Gateway URI");
  s.query_comment_pattern =
      cfg.String("query-comment-pattern", "",
                 "Whether samples should be restricted to query comments: `` No, `*` Yes, `...` "
                 "regexp describing desired part of comment.");
  s.sample_text_whitelist =
      cfg.String("sample-text-whitelist", "",
                 "A comma-separated list of query IDs to allow sample text for. Only applied if "
                 "disable-sampling-text is set.");
  cfg.Add(&o.host_tags, "host-tags", "A comma-separated list of tags to be applied to the host.");
  s.tags_sync_mode = cfg.String("tags-sync-mode", "merge",
                                "Tags synchronization mode: 'merge' to apply tags additively, or "
                                "'mirror' to force the exact provided set.");

  dbagent::RegisterOptions(cfg);
  return s;
}

void ClampOptions() {
  config::ClampOption("max-query-slots", options.max_query_slots, int64_t{1}, config::kMaxCapacity);
  config::ClampOption("top-table-limit", options.top_table_limit, int64_t{0}, config::kMaxCapacity);
  config::ClampOption("top-schema-limit", options.top_schema_limit, int64_t{0},
                      config::kMaxCapacity);
  // The runner reads 0 as its defaults (1 per second, 1 s); below 0 neither can work.
  config::ClampOption("robust-rate", options.robust_rate, 0.0,
                      std::numeric_limits<double>::infinity());
  config::ClampOption("robust-timeout", options.robust_timeout, std::chrono::nanoseconds(0),
                      config::kMaxPeriod);
  // Both are added to or taken from a time.
  config::ClampOption("fault-interlude", options.fault_interlude, -config::kMaxPeriod,
                      config::kMaxPeriod);
  dbagent::ClampOptions();
}

}  // namespace tq::metricagent
