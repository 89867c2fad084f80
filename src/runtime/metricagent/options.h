// The options that every database agent of the family shares: the metric-agent table (this
// package) and the database-agent table (package dbagent, registered right after it).
//
// Each option is bound to one field of the process-wide `options`, or, for the options that
// only the start-up reads, to storage of the registry handed back by `RegisterOptions`.
// Registration puts every option at its default; parsing, the configuration from the service,
// the clamps and the entry point's mode rules write the values on the start-up path, and every
// task reads them afterwards without locks.
//
// Secrets: `api-token` is sensitive (never shown), and the registry shows every URI option
// (`proxy-uri`, `api-uri`, `aggr-uri`, `security-gateway`) with its password as "****".
#ifndef TQ_RUNTIME_METRICAGENT_OPTIONS_H_
#define TQ_RUNTIME_METRICAGENT_OPTIONS_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "foundation/config/config.h"
#include "foundation/config/value.h"

namespace tq::metricagent {

// Values of `query-obfuscation`.
inline constexpr int64_t kObfuscateRaw = 0;
inline constexpr int64_t kObfuscateDigest = 1;
inline constexpr int64_t kObfuscateChecksum = 2;

// The metric-agent table's process-wide options, each field holding its option's default.
struct Options {
  std::string credentials_file;  // placeholders %h and %t, replaced by the start-up
  bool aggr_bin_proto = true;
  std::chrono::nanoseconds fault_duration = std::chrono::seconds(15);
  std::chrono::nanoseconds fault_interlude = std::chrono::minutes(2);
  double robust_rate = 1;
  std::chrono::nanoseconds robust_timeout = std::chrono::seconds(5);
  config::StringSlice aggr_uri{{"{RUNDIR}/tq-aggregator/ipc.gob", "127.0.0.1:8034"}};
  std::string binding;
  std::string proxy_uri;
  std::string api_uri;  // the API client's default base URL
  bool override_os_certs = false;
  bool skip_certs = false;
  std::string api_token;
  int64_t query_obfuscation = kObfuscateRaw;
  std::string log_dir = "/var/log/tessaloquin/";
  std::string log_type = "file";
  int64_t log_max_size = 50;  // MB
  int64_t log_max_backups = 5;
  std::string profiling;
  bool fetch_config = true;
  std::string lock_dir = "/var/lock/tessaloquin";
  std::string pid_dir = "/var/run";  // no effect
  std::string run_dir = "/var/run/tessaloquin";
  std::chrono::nanoseconds event_resend_period = std::chrono::hours(1);
  int64_t max_query_slots = 20000;
  int64_t top_table_limit = 50;
  int64_t top_schema_limit = 50;
  bool disable_sampling = false;
  bool dyn_sample_text = false;
  std::string query_whitelist_pattern;
  std::string query_blacklist_pattern;
  bool disable_sampling_text = false;
  config::StringSlice host_tags;

  Options();
};

extern Options options;

// The metric-agent options that only the start-up reads and passes on, bound to storage of the
// registry (which owns it and outlives every use).
struct StartupOptions {
  int64_t* sample_batch_size;  // no effect
  int64_t* max_digest_length;
  std::string* strip_columns_regexp;
  std::string* strip_columns_regexp_insert;
  std::string* strip_columns_regexp_select;
  std::string* strip_columns_regexp_update;
  std::string* digest_protect_regexp;
  std::string* security_gateway;
  std::string* query_comment_pattern;
  std::string* sample_text_whitelist;
  std::string* tags_sync_mode;
};

// Registers the hidden names and the options of the metric-agent table on `cfg`, marks
// `api-token` sensitive, then registers the database-agent table (dbagent::RegisterOptions).
// Every option starts at its default. Usage texts that name the program are built from
// `cfg.Name`.
// REQUIRES: cfg.Init() was called; runs once per registry, before cfg.Parse().
StartupOptions RegisterOptions(config::Config& cfg);

// Keeps the sizing options of both tables usable (config::ClampOption): `max-query-slots`
// 1 to config::kMaxCapacity; `top-table-limit` and `top-schema-limit` 0 to kMaxCapacity (0
// chooses no object); `robust-rate` not below 0 and `robust-timeout` 0 to config::kMaxPeriod
// (0 the runner reads as its defaults); `fault-interlude` within kMaxPeriod either way; and
// those of dbagent::ClampOptions. Each value changed is one WARN line.
// Runs on the start-up path once every configuration source is applied.
void ClampOptions();

}  // namespace tq::metricagent

#endif  // TQ_RUNTIME_METRICAGENT_OPTIONS_H_
