// What the query aggregation and the tag-rate reaction read of the process: option values, the
// database type and self-metric prefix, the clock, and the run-time switch `disable-tagging`.
//
// `SettingsFromOptions()` takes the values of the process-wide options (dbagent::options) once
// the start-up has written them; a default Settings holds the options' defaults. Only
// `disable-tagging` changes while tasks run: it is reached through a pointer to its storage (by
// default the option's own field) and read and written only with atomic loads and stores, so
// any task may read it while the aggregation switches it on.
#ifndef TQ_QUERY_AGGREGATE_SETTINGS_H_
#define TQ_QUERY_AGGREGATE_SETTINGS_H_

#include <cstdint>
#include <string>

#include "kit/clock.h"
#include "runtime/dbagent/options.h"

namespace tq::aggregate {

// The database type and the self-metric prefix of this agent.
inline constexpr char kDatabaseType[] = "mongo";
inline constexpr char kSelfMetricPrefix[] = "tq_mongo_metrics";

// The misfire line of the tag-rate reaction: misfires so far and when the last one was written
// at INFO (the zero time before the first).
struct Misfires {
  uint64_t count = 0;
  kit::WallTime last_info{};
};

// The process-wide record (touched only by the one aggregation task that runs at a time).
Misfires& ProcessMisfires();

struct Settings {
  bool disable_db_metrics = false;      // disable-db-metrics
  bool disable_user_metrics = false;    // disable-user-metrics
  bool disable_caller_metrics = false;  // disable-caller-metrics
  bool digest_metrics = true;           // digest-metrics
  int64_t max_sample_slots = 7500;      // max-sample-slots: size of the tag-rate sketch
  double max_avg_digest_rate = 10;      // max-avg-digest-rate
  bool dry_run = false;                 // dry-run
  uint64_t host_id = 0;                 // host-id
  std::string db_type = kDatabaseType;
  std::string self_prefix = kSelfMetricPrefix;
  // disable-tagging, read and written through TaggingDisabled and DisableTagging only.
  bool* disable_tagging = &dbagent::options.disable_tagging;
  kit::Clock* clock = &kit::RealClock();
  Misfires* misfires = &ProcessMisfires();
};

// The current option values (dbagent::options), with the process-wide flag, clock and misfires.
Settings SettingsFromOptions();

// Atomic load of `disable-tagging`.
bool TaggingDisabled(const Settings& s);
// Atomic store of true into `disable-tagging`: tag metrics stay off for the rest of the process.
void DisableTagging(const Settings& s);

}  // namespace tq::aggregate

#endif  // TQ_QUERY_AGGREGATE_SETTINGS_H_
