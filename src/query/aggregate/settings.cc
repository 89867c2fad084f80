/*
 * Fills Settings from the process options and gives atomic access to the shared tagging switch,
 * which copies of a Settings reach through the same pointer.
 */
#include "query/aggregate/settings.h"

#include <atomic>

namespace tq::aggregate {

Misfires& ProcessMisfires() {
  static Misfires misfires;
  return misfires;
}

Settings SettingsFromOptions() {
  const dbagent::Options& o = dbagent::options;
  // Fields not assigned below, such as the clock and the misfire record, keep their defaults.
  Settings s;
  s.disable_db_metrics = o.disable_db_metrics;
  s.disable_user_metrics = o.disable_user_metrics;
  s.disable_caller_metrics = o.disable_caller_metrics;
  s.digest_metrics = o.digest_metrics;
  s.max_sample_slots = o.max_sample_slots;
  s.max_avg_digest_rate = o.max_avg_digest_rate;
  s.dry_run = o.dry_run;
  s.host_id = o.host_id;
  return s;
}

bool TaggingDisabled(const Settings& s) { return std::atomic_ref<bool>(*s.disable_tagging).load(); }

void DisableTagging(const Settings& s) { std::atomic_ref<bool>(*s.disable_tagging).store(true); }

}  // namespace tq::aggregate
