/*
 * Detects a flood of tag pairs and reacts to it. AddTag passes each pair through the sketch and
 * counts the new ones in the rate detector. When the aggregation finds that rate high,
 * handleHighTagRate weighs the tag families of the interval: too few is a misfire, otherwise it
 * blocks the names with too many values or turns tagging off. The blocker may itself turn tagging
 * off, so the shared switch is read again after blocking.
 */
#include "query/aggregate/tagrate.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>

#include "foundation/config/clamp.h"
#include "foundation/log/log.h"
#include "foundation/sketch/setbyte.h"
#include "foundation/uuid/uuid.h"
#include "kit/gotext.h"

namespace tq::aggregate {
namespace {

// The integer part of x, held within [0, max]; NaN gives 0.
int64_t TruncWithin(double x, int64_t max) {
  // Written as a negation so that NaN, for which every comparison is false, also ends here.
  if (!(x > 0)) return 0;
  // The largest int64 rounds up to 2^63 as a double, so `>=` is needed to keep the cast below in
  // range.
  if (x >= static_cast<double>(max)) return max;
  return static_cast<int64_t>(x);
}

constexpr auto kMisfireLineEvery = std::chrono::seconds(300);

}  // namespace

namespace tagrate {

namespace {

uint64_t SketchSize(int64_t size, ts::Ts time_threshold, double rate) {
  // With a rate of 10 and a threshold of 60 s this is 1200, so a size of 7500 wins.
  const double wanted = 2 * rate * static_cast<double>(time_threshold.value());
  // The product is held within int64 before it is truncated (it may be huge, or NaN).
  const int64_t from_rate = TruncWithin(wanted, std::numeric_limits<int64_t>::max());
  const int64_t n = std::max<int64_t>({size, from_rate, 0});
  if (n > config::kMaxCapacity) {
    log::Warnf(
        "tag-rate sketch: {} entries (max-sample-slots {}, max-avg-digest-rate {}) is beyond "
        "the largest capacity, using {}",
        n, size, kit::FormatFloatV(rate), config::kMaxCapacity);
    return config::kMaxCapacity;
  }
  return static_cast<uint64_t>(n);
}

}  // namespace

Detector::Detector(int64_t size, ts::Ts time_threshold, double rate, kit::Clock& clock)
    : sketchSize_(SketchSize(size, time_threshold, rate)),
      sketch_(sketchSize_),
      rate_(ratedetector::New(rate, clock)),
      timeThreshold_(time_threshold) {}

std::unique_ptr<Detector> NewDetector(int64_t size, ts::Ts time_threshold, double rate,
                                      kit::Clock& clock) {
  return std::make_unique<Detector>(size, time_threshold, rate, clock);
}

void Detector::AddTag(std::string_view key, std::string_view value, ts::Ts t) {
  pair_.assign(key);
  pair_.push_back('=');
  pair_.append(value);
  const uint64_t fingerprint = setbyte::Checksum(pair_);
  const lastseen32p::Seen seen = sketch_.LookupAndUpdate(fingerprint, t.value());
  // With a threshold of 60 and t = 100, a pair last seen at 40 counts as new again, one last seen
  // at 41 does not.
  if (seen.answer != set::kSeen || seen.time <= t.value() - timeThreshold_.value()) {
    rate_.Inc(1, t.Time());
  }
}

}  // namespace tagrate

TagBlocker DefaultTagBlocker(const Settings& settings) {
  // Captures the pointer to the flag rather than the settings, so the Settings object itself may
  // go away.
  return [flag = settings.disable_tagging](const std::string& name) {
    log::Warnf("cannot blacklist individual tags [{}]; disabling tag metrics", kit::Quote(name));
    std::atomic_ref<bool>(*flag).store(true);
  };
}

namespace {

void PostEvent(api::Client* api, uint64_t host_id, const Settings& settings, const char* level,
               std::string message) {
  if (api == nullptr) return;
  api::Event ev;
  ev.Start = ts::Now(*settings.clock);
  ev.UUID = uuid::Rand();
  ev.Host = host_id;
  ev.Type = kHighTagRateEventType;
  ev.Metric = "agents." + settings.self_prefix + ".tags.avg_tput";
  ev.Level = level;
  ev.Message = std::move(message);
  api::Outcome out = api->Events.Create(ev);
  if (!out.ok()) {
    log::Warnf("Failed to send high distinct tag rate event [{}]: {}", ev.Message,
               out.error->text());
  }
}

}  // namespace

bool handleHighTagRate(const TagFamilies* families, const TagBlocker& blocker, uint64_t host_id,
                       api::Client* api, const Settings& settings) {
  const int64_t total = families == nullptr ? 0 : static_cast<int64_t>(families->size());
  // A max-avg-digest-rate of 10 gives a limit of 100: 99 families are a misfire, 100 are acted on.
  const int64_t limit =
      TruncWithin(settings.max_avg_digest_rate * 10, std::numeric_limits<int64_t>::max());
  if (total < limit) {
    Misfires& m = *settings.misfires;
    ++m.count;
    const kit::WallTime now = settings.clock->Now();
    if (now - m.last_info < kMisfireLineEvery) {
      log::Debugf("tagrate detector misfire: {} < {} tags; misfire number {}", total, limit,
                  m.count);
    } else {
      log::Printf("tagrate detector misfire: {} < {} tags; misfire number {}", total, limit,
                  m.count);
      // Moves only with an INFO line; moving it at each misfire would let a steady stream silence
      // that line for good.
      m.last_info = now;
    }
    return false;
  }

  // Values per tag name, in name order so that the lines come out the same every time.
  std::map<std::string_view, int64_t> per_name;
  for (const auto& [tag, family] : *families) ++per_name[tag.Name];
  // The root is cut to an integer: 120 families allow 10 values per name, so a name with 11 is
  // blocked.
  const auto allowed = static_cast<int64_t>(std::sqrt(static_cast<double>(total)));

  bool blocked = false;
  for (const auto& [name, count] : per_name) {
    if (count <= allowed) continue;
    log::Printf("tag {} triggered the Tag Rate detector [{} in {}; {} tag names], blocking", name,
                count, total, per_name.size());
    blocker(std::string(name));
    blocked = true;
    // Checked after the blocker ran: if it turned tagging off altogether, as the default one does,
    // the message about one particular tag would be wrong.
    if (api != nullptr && !TaggingDisabled(settings)) {
      PostEvent(api, host_id, settings, "info",
                "High distinct tag rate detected for " + kit::Quote(name) +
                    ". Tag metrics disabled for that particular tag.");
    }
  }
  if (blocked && !TaggingDisabled(settings)) return true;
  // Many names with few values each, such as 20 names with 5 values, leave none above the allowed
  // 10, so there is no single name to block.
  if (!blocked) {
    log::Warnf("too many tag names [{} names for {} tags], disabling tag metrics", per_name.size(),
               total);
    DisableTagging(settings);
  }
  // Reached when the blocker turned tagging off or when the branch above did, so one closing event
  // covers both.
  PostEvent(api, host_id, settings, "warn", kTagsDisabledMessage);
  return true;
}

}  // namespace tq::aggregate
