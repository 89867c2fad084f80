/*
 * Takes query events off a channel and feeds two outlets: digests go to the queue and, when newly
 * queued, to the query log if one is named; sampled events go to the sample channel. SampleStats
 * runs the loop and Stage::Handle decides for each event. It registers the digest before asking
 * the filter chain, so sampling and rate limits do not hold a digest back. Offer builds the sample
 * for events that pass. The queue, the sample channel and the counters may each be null, which
 * switches that part off.
 */
#include "query/samplestats/samplestats.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/config/clamp.h"
#include "foundation/log/log.h"
#include "foundation/sketch/lastseen32.h"
#include "kit/gotext.h"
#include "query/filter/filters.h"
#include "query/samplestats/querylog.h"
#include "runtime/dbagent/options.h"

namespace tq::samplestats {

// Copies the values once, so later changes to the options do not reach the result. `seed` is not
// set here and keeps its default.
Settings Settings::FromOptions() {
  const dbagent::Options& o = dbagent::options;
  Settings s;
  s.sample_min_family_time = o.sample_min_family_time;
  s.sample_interval = o.sample_interval;
  s.max_sample_slots = o.max_sample_slots;
  s.sample_rate_limit = o.sample_rate_limit;
  s.max_sample_length = o.max_sample_length;
  s.max_important_sample_length = o.max_important_sample_length;
  s.dry_run = o.dry_run;
  s.query_log = o.query_log;
  s.host_id = o.host_id;
  return s;
}

// Two filters depend on the settings: a sample_min_family_time of 0 or less leaves out the
// long-running one, and an interval below 1 or no slots leaves out the probability one.
filter::FilterChain NewSampleFilterChain(const Settings& settings) {
  std::vector<std::unique_ptr<filter::Filter>> fs;
  fs.push_back(std::make_unique<eligible::EligibleFilter>());
  if (settings.sample_min_family_time > 0) {
    fs.push_back(
        std::make_unique<long_running::LongRunningFilter>(settings.sample_min_family_time));
  }
  if (settings.sample_interval >= 1 && settings.max_sample_slots > 0) {
    // The options are clamped at start-up; a larger count here would not fit the sketch.
    const int64_t slots = std::min(settings.max_sample_slots, config::kMaxCapacity);
    // The test asks whether a seed is set, not for its value, so a seed of 0 still gives the
    // seeded draw.
    fs.push_back(std::make_unique<probability::ProbabilityFilter>(
        settings.sample_interval, lastseen32::NewSketch(static_cast<uint64_t>(slots)),
        settings.seed ? probability::ProbabilityFilter::SeededDraw(*settings.seed)
                      : probability::ProbabilityFilter::RandomDraw()));
  }
  fs.push_back(std::make_unique<query_error::ErrorFilter>());
  fs.push_back(limit::New(settings.sample_rate_limit));
  fs.push_back(std::make_unique<drop_unsampled::DropUnsampledFilter>());
  fs.push_back(std::make_unique<drop_tessaloquin_queries::DropTessaloquinQueriesFilter>());
  return filter::NewFilterChain(std::move(fs));
}

// chain_ is built from the member settings_, since the parameter has been moved from. settings_
// must therefore stay declared before chain_.
Stage::Stage(digestqueue::DigestQueue* queue, SampleChan* samples, CountChan* counters,
             bool truncated_digest, Settings settings, kit::Clock& clock)
    : queue_(queue),
      samples_(samples),
      counters_(counters),
      truncated_digest_(truncated_digest),
      settings_(std::move(settings)),
      clock_(clock),
      chain_(NewSampleFilterChain(settings_)) {}

void Stage::Counted(Count code) {
  if (counters_ != nullptr) counters_->Send(code);
}

void Stage::RegisterDigest(const query::QueryEvent& event) {
  api::Query q;
  q.Id = event.QueryID();
  q.Digest = std::string(event.Digest());
  const digestqueue::QueueStatus status = queue_->QueueQueryDigest(std::move(q));
  switch (status) {
    case digestqueue::kQueued:
      Counted(kNewDigest);
      // Reads from `event` because `q` was moved into the queue. A known digest or a full queue
      // gives no row.
      if (!settings_.query_log.empty()) logQuery(event, settings_.query_log);
      break;
    case digestqueue::kKnown:
      break;
    case digestqueue::kFull:
      Counted(kDigestQueueFull);
      break;
    default:
      log::Debugln("Unknown status queueing digest:", static_cast<int>(status));
  }
}

void Stage::Handle(const query::QueryEvent& event) {
  if (event.IsBlacklisted()) return;
  if (!event.Digest().empty() && queue_ != nullptr && !settings_.dry_run) RegisterDigest(event);
  if (samples_ == nullptr) return;

  // For this application name the chain is not run at all, so its filters do not see the event.
  const filter::Result r =
      event.ApplicationName() == "ZMT" ? filter::kDrop : chain_.Check(clock_.Now(), event);
  // These verdicts are counted independently and before the drop, so a rate-limited event that is
  // also dropped counts in both.
  if (r.Important()) Counted(kImportantSample);
  if (r.Audit()) Counted(kAuditedSample);
  if (r.RateLimited()) Counted(kRateLimitedSample);
  if (r.Drop()) {
    Counted(kDroppedEvent);
    return;
  }
  // Events that end here are not counted as dropped.
  if (!r.Sample() || event.QueryID() == 0) return;
  Offer(event, r);
}

void Stage::Offer(const query::QueryEvent& event, filter::Result r) {
  const uint64_t id = event.QueryID();
  const std::string_view text = event.Text();
  const bool digest_cut = truncated_digest_ && event.DigestIsTruncated();
  const int64_t limit =
      r.Important() ? settings_.max_important_sample_length : settings_.max_sample_length;
  const std::string_view kind = r.Important() ? "important query" : "query";
  size_t keep = text.size();
  // A negative limit means no limit, and testing for it first keeps the cast from turning it into
  // a huge number. With a limit of 10, a text of 25 bytes keeps 10 and is marked truncated, while
  // one of exactly 10 is kept whole.
  if (limit >= 0 && text.size() > static_cast<uint64_t>(limit)) {
    keep = static_cast<size_t>(limit);
    log::Debugf("Sample text for {} {:016x}/{} is too long, truncating sample.", kind, id,
                event.Action());
  } else if (digest_cut) {
    log::Debugf("Sample text for {} {:016x}/{} was truncated.", kind, id, event.Action());
  } else if (log::Level() >= log::kDebug) {  // spares the quoting when not logged
    log::Debugf("capturing sample for {:016x}/{} db={} len={} warn={} error={} tags={}", id,
                event.Action(), kit::Quote(event.Database()), text.size(), event.Warnings() > 0,
                !event.Error().empty(), event.Tags().size());
  }

  api::QuerySample s;
  s.Query = id;
  s.Database = event.Database();
  s.User = event.User();
  s.Origin = event.Origin();
  s.ApplicationName = event.ApplicationName();
  s.Host = settings_.host_id;
  s.Ts = ts::Ts(filter::UnixSeconds(event.Timestamp()));
  s.Latency = filter::Seconds(event.Duration());
  s.Text = std::string(text.substr(0, keep));
  s.Truncated = keep < text.size() || digest_cut;
  s.SampleError = event.Error();
  s.SampleWarnings = event.Warnings();
  if (const auto* with_plan = dynamic_cast<const query::QueryEventWithPlan*>(&event)) {
    const std::string_view plan = with_plan->Plan();
    // An empty plan leaves s.Plan at its default.
    if (!plan.empty()) s.Plan = std::string(plan);
  }
  s.ConnectionId = event.ConnectionId();
  s.TextEmptyReason = event.TextEmptyReason();

  // A sample the channel does not take is counted as lost and not retried.
  if (samples_->TrySend(std::move(s))) {
    Counted(kSampleSent);
  } else {
    log::Debugf("unable to send sample for {:016x}/{}", id, event.Action());
    Counted(kSampleLost);
  }
}

void SampleStats(EventChan& events, digestqueue::DigestQueue* queue, SampleChan* samples,
                 CountChan* counters, bool truncated_digest, const Settings& settings,
                 kit::Clock& clock) {
  Stage stage(queue, samples, counters, truncated_digest, settings, clock);
  // Runs until Recv returns no value; a null event pointer is skipped and does not end the loop.
  while (std::optional<query::QueryEventPtr> event = events.Recv()) {
    if (*event != nullptr) stage.Handle(**event);
  }
}

}  // namespace tq::samplestats
