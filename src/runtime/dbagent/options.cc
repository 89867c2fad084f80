/*
 * Keeps the agent's settings in one process-wide object and connects them to named configuration
 * options. RegisterOptions resets that object and hands the config the addresses of its fields, so
 * loaded values land straight in the global. ClampOptions then bounds two of the slot counts,
 * which only makes sense once the values have been loaded. ObjectNameToMetricComponent reads the
 * same global on each call, so its output depends on the settings in force at that moment.
 */
#include "runtime/dbagent/options.h"

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/config/clamp.h"
#include "foundation/config/strconv.h"
#include "foundation/digest/digest.h"
#include "foundation/log/log.h"
#include "foundation/telemetry/sample.h"
#include "kit/gotext.h"

namespace tq::dbagent {

// RegisterOptions gives out pointers into this object, so it has to stay at one address for as
// long as the config may write through them.
Options options;
std::string DatabaseType;

// Builds the "number=name" list once, for use in both the help text and parse errors. The loop
// includes both ends and steps by one, so it relies on the level constants being consecutive
// integers, with kDisabled the lowest and kDebug the highest.
LogLevelValue::LogLevelValue() {
  std::vector<std::string> levels;
  for (int level = log::kDisabled; level <= log::kDebug; ++level) {
    levels.push_back(fmt::format("{}={}", level, log::LevelName(level)));
  }
  levels_ = fmt::format("{}", fmt::join(levels, ", "));
}

// Assigns level_ only after the whole parse has succeeded, so bad text such as "debug" returns an
// error listing the accepted numbers and leaves the previous level in place.
kit::Status LogLevelValue::Set(std::string_view text) {
  const kit::Result<int64_t> level = config::ParseInt(text);
  if (!level.ok()) {
    return kit::Error(
        fmt::format("{}: log-level takes a number ({})", level.error().text(), levels_));
  }
  level_ = *level;
  return kit::Ok();
}

std::function<void()> LogLevelValue::Snapshot() {
  // The level is captured by value but the object by pointer: calling the closure puts back the
  // level held at snapshot time, and it must not outlive this LogLevelValue.
  return [this, saved = level_] { level_ = saved; };
}

void RegisterOptions(config::Config& cfg) {
  // Assigning in place drops values left from an earlier registration while keeping the field
  // addresses unchanged. It has to come before loading, or it would wipe what was loaded.
  options = Options();
  Options& o = options;
  // The delimiters live in the digest module rather than in Options, so the reset above does not
  // reach them and they need their own.
  digest::TagDelimiters() = digest::delimitersFlag();

  // These strings must match the names registered below, so renaming a hidden option means
  // changing it in both places.
  cfg.Hide({"license", "help-secret", "disable-tagging", "disable-db-metrics",
            "disable-user-metrics", "disable-caller-metrics", "digest-stopwords",
            "enable-cardinality-metrics", "max-cardinality-slots", "dry-run", "tag-blacklist"});

  cfg.Add(&o.license, "license", "Print the usage terms of this program");
  cfg.Add(&o.help_secret, "help-secret", "Print all configuration options");
  cfg.Var(&o.log_level, "log-level", fmt::format("Logging level ({})", o.log_level.Levels()));
  cfg.Add(&o.disable_tagging, "disable-tagging", "Disable query comment tagging feature");
  cfg.Add(&o.disable_db_metrics, "disable-db-metrics", "Disable per-DB metrics for queries");
  cfg.Add(&o.disable_user_metrics, "disable-user-metrics", "Disable per-user metrics for queries");
  cfg.Add(&o.disable_caller_metrics, "disable-caller-metrics",
          "Disable per-host metrics for queries");
  cfg.Add(&o.host_id, "host-id", "Perform work related to this host ID");
  cfg.Add(&o.digest_metrics, "digest-metrics",
          "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  cfg.Add(&o.digest_hex_in_object_names, "digest-hex-in-object-names",
          "Digest hex values in object names (disabling only supported in SQL dbs)");
  cfg.Add(&o.digest_stopwords, "digest-stopwords",
          "List of comma separated words that trigger digest truncation");
  cfg.Add(&o.max_sample_slots, "max-sample-slots",
          "Max number of families to simultaneously keep sample data for");
  cfg.Add(&digest::TagDelimiters(), "tag-delimiters",
          "A 2-character string representing the delimiters between name-value pairs and tags, "
          "respectively");
  cfg.Add(&o.max_tag_slots, "max-tag-slots",
          "Max number of query tags to remember in order to avoid sending duplicates");
  cfg.Add(&o.tag_denylist, "tag-denylist", "List of comma separated tags to be ignored");
  // Shares its field with tag-denylist, so a value given under the older name still fills
  // tag_denylist.
  cfg.Add(&o.tag_denylist, "tag-blacklist", "DEPRECATED");
  cfg.Add(&o.tag_allowlist, "tag-allowlist", "List of comma separated tags to be allowed");
  cfg.Add(&o.enable_query_tags, "enable-query-tags",
          "Enable collecting and sending query tags to the API");
  cfg.Add(&o.dry_run, "dry-run", "If enabled, writes to the API are muted");
  cfg.Add(&o.max_avg_digest_rate, "max-avg-digest-rate",
          "Maximum number of digests to send on average");
  // This option and the next have no field in Options and their results are dropped; registering
  // them just keeps the names known to the config.
  cfg.Bool("enable-cardinality-metrics", false, "DEPRECATED");
  cfg.Int64("max-cardinality-slots", 0, "DEPRECATED");
  cfg.Add(&o.sample_interval, "sample-interval",
          "Number of seconds between mandatory sampling (per family)");
  cfg.Add(&o.sample_min_family_time, "sample-min-family-time",
          "Minimum total family time in seconds to consider for sampling");
  cfg.Add(&o.sample_rate_limit, "sample-rate-limit", "Minimum seconds between samples");
  cfg.Add(&o.max_sample_length, "max-sample-length",
          "Max length [truncation] for queries to be sampled");
  cfg.Add(&o.max_important_sample_length, "max-important-sample-length",
          "Max length [truncation] for important queries to be sampled");
  cfg.Add(&o.query_log, "query-log",
          "CSV file to log queries as they are first seen. Logging is disabled if this parameter "
          "is empty.");
}

// The lower bounds differ: 0 is within range for max-sample-slots, but max-tag-slots starts at 1,
// so a 0 there is out of range.
void ClampOptions() {
  config::ClampOption("max-sample-slots", options.max_sample_slots, int64_t{0},
                      config::kMaxCapacity);
  config::ClampOption("max-tag-slots", options.max_tag_slots, int64_t{1}, config::kMaxCapacity);
}

// Trims, scrubs, then optionally digests numbers, so digesting sees the already scrubbed text. The
// empty check comes last because an earlier step may leave nothing; "_" then stands in, and
// callers never get an empty component.
std::string ObjectNameToMetricComponent(std::string_view name) {
  std::string component = telemetry::ScrubMetricNameComponent(kit::TrimSpace(name));
  if (options.digest_metrics) component = telemetry::DigestNumbers(component);
  if (component.empty()) return "_";
  return component;
}

}  // namespace tq::dbagent
