// The database-agent table of the options every database agent of the family shares, and the
// metric-name component of database object names.
//
// Registered by metricagent::RegisterOptions right after the metric-agent table; see
// runtime/metricagent/options.h for how the option values live.
#ifndef TQ_RUNTIME_DBAGENT_OPTIONS_H_
#define TQ_RUNTIME_DBAGENT_OPTIONS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/config/config.h"
#include "foundation/config/value.h"
#include "kit/error.h"

namespace tq::dbagent {

// Option log-level's value: any whole number, as a 64-bit integer option reads it (log::SetLevel
// clamps it); a text that is not one is refused naming the levels the option takes. Starts at
// 4 (INFO).
class LogLevelValue final : public config::Value {
 public:
  LogLevelValue();

  kit::Status Set(std::string_view text) override;
  std::string String() const override { return std::to_string(level_); }
  std::function<void()> Snapshot() override;

  int64_t Level() const { return level_; }
  // The levels the option takes: "0=DISABLED, 1=FATAL, ..., 6=DEBUG".
  const std::string& Levels() const { return levels_; }

 private:
  int64_t level_ = 4;  // INFO
  std::string levels_;
};

// The database-agent table's process-wide options, each field holding its option's default.
// `tag-delimiters` is bound to digest::TagDelimiters().
struct Options {
  bool license = false;
  bool help_secret = false;
  LogLevelValue log_level;
  bool disable_tagging = false;
  bool disable_db_metrics = false;
  bool disable_user_metrics = false;
  bool disable_caller_metrics = false;
  uint64_t host_id = 0;
  bool digest_metrics = true;
  bool digest_hex_in_object_names = true;  // no effect
  config::StringSlice digest_stopwords;
  int64_t max_sample_slots = 7500;
  int64_t max_tag_slots = 1000000;
  config::StringSlice tag_denylist{{"uuid"}};  // also option tag-blacklist
  config::StringSlice tag_allowlist;
  bool enable_query_tags = true;
  bool dry_run = false;
  double max_avg_digest_rate = 10;
  double sample_interval = 360;       // seconds
  double sample_min_family_time = 1;  // seconds
  int64_t sample_rate_limit = 120;
  int64_t max_sample_length = 4096;
  int64_t max_important_sample_length = 16384;
  std::string query_log;
};

extern Options options;

// The database type name ("mongo" for this agent), set by the entry point before the start-up,
// which puts it in place of "%t" in option credentials-file.
extern std::string DatabaseType;

// Registers the hidden names and the options of the database-agent table on `cfg`, every option
// at its default (`tag-delimiters` at "= ").
// REQUIRES: cfg.Init() was called; runs once per registry, after the metric-agent table.
void RegisterOptions(config::Config& cfg);

// Keeps the sizing options of this table usable (config::ClampOption): `max-sample-slots` 0
// to config::kMaxCapacity (0 leaves the probability sample filter out) and `max-tag-slots` 1
// to kMaxCapacity. Each value changed is one WARN line.
void ClampOptions();

// The metric-name component of a database object name (database, collection, index): blanks
// around the name trimmed, scrubbed (telemetry::ScrubMetricNameComponent), numbers digested
// when `digest-metrics` is on (telemetry::DigestNumbers), and "_" when nothing is left.
std::string ObjectNameToMetricComponent(std::string_view name);

}  // namespace tq::dbagent

#endif  // TQ_RUNTIME_DBAGENT_OPTIONS_H_
