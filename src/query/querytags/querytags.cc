/*
 * Filters and deduplicates tag records, gathers the remaining ones per query id and uploads them
 * in batches from a background task. Records enter through OnTag; OnTick decides when Flush turns
 * the pending ones into a payload, then sends the metric points gathered so far. The select loop
 * of ProcessTagsTask runs these handlers one after the other, so the Processor needs no lock. A
 * single token travels from Flush to the upload task and back, which keeps uploads from
 * overlapping.
 */
#include "query/querytags/querytags.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <random>
#include <utility>

#include "foundation/log/log.h"
#include "foundation/ts/ts.h"
#include "kit/select.h"
#include "kit/task.h"
#include "runtime/dbagent/options.h"
#include "transport/api/request.h"

namespace tq::querytags {

void ResultLogger::Report(const std::vector<api::Query>& payload) {
  log::Debugf("Sent tags for {} queries", payload.size());
}

std::vector<api::Query> buildPayload(const PendingMap& pending) {
  std::vector<api::Query> payload;
  payload.reserve(pending.size());
  for (const auto& [id, records] : pending) {
    api::Query q;
    q.Id = id;
    auto& tags = q.Tags.emplace();
    for (const QueryTag& t : records) {
      // The first record of a key creates an empty optional, which must be filled before the
      // append. Records db=shop, user=app, db=archive give db [shop, archive] and user [app].
      std::optional<std::vector<std::string>>& values = tags[t.Key];
      if (!values) values.emplace();
      values->push_back(t.Value);
    }
    payload.push_back(std::move(q));
  }
  return payload;
}

// Both kinds of failure end in a log line and a normal return, so the upload task goes on to give
// its token back.
void sendTags(const std::vector<api::Query>& payload, api::Client& client) {
  api::Outcome out =
      client.makeRequest("PUT", "/queries", nullptr, api::Body::Json(payload), api::Target());
  if (out.error) {
    log::Warnln("can't update tags:", *out.error);
  } else if (!api::IsSuccessStatus(out.StatusCode())) {
    log::Warnln("can't update tags: HTTP", out.StatusCode());
  }
}

// Clock, random source and upload group keep their defaults. The deny list is replaced, so the
// built-in "uuid" entry stays only if the options name it.
Settings SettingsFromOptions() {
  const dbagent::Options& o = dbagent::options;
  Settings s;
  s.host_id = o.host_id;
  s.allowlist = o.tag_allowlist.Items();
  s.denylist = o.tag_denylist.Items();
  s.max_tag_slots = o.max_tag_slots;
  s.dry_run = o.dry_run;
  return s;
}

// The initialisers read settings_, since the parameter has been moved from by then. settings_ must
// stay declared before clock_, and clock_ before deadline_.
Processor::Processor(std::shared_ptr<api::Client> client, ResultReporter& reporter,
                     std::string_view program_name, SampleChan* metrics, Settings settings)
    : client_(std::move(client)),
      reporter_(reporter),
      metrics_(metrics),
      settings_(std::move(settings)),
      clock_(settings_.clock != nullptr ? *settings_.clock : kit::RealClock()),
      allow_(settings_.allowlist.begin(), settings_.allowlist.end()),
      deny_(settings_.denylist.begin(), settings_.denylist.end()),
      prefix_("agents." + telemetry::ScrubMetricNameComponent(program_name) + ".querytag."),
      sketch_(static_cast<uint64_t>(settings_.max_tag_slots)),
      deadline_(clock_.After(kFlushInterval)),
      send_slot_(std::make_shared<kit::Chan<bool>>(1)) {
  // The channel starts empty; without this token the first Flush would take an upload to be
  // running.
  send_slot_->Send(true);
  if (!settings_.random) {
    own_random_ = [gen = std::mt19937_64(std::random_device()()),
                   dist = std::uniform_real_distribution<double>(0, 1)]() mutable {
      return dist(gen);
    };
  }
}

double Processor::Random() { return settings_.random ? settings_.random() : own_random_(); }

void Processor::OnTag(const QueryTag& tag) {
  if (!allow_.empty()) {
    if (!allow_.contains(tag.Key)) return;
  } else if (deny_.contains(tag.Key)) {
    return;
  }
  // Must stay ahead of Update, which would mark the dropped key as seen and so lose the tag for
  // good.
  if (pending_count_ >= capacity_) {
    ++discarded_;
    return;
  }
  // The buffer is reused for each record. Query 7 with db=shop gives "7:db:shop", so the same
  // value under another query is a different key.
  key_.clear();
  fmt::format_to(std::back_inserter(key_), "{}:{}:{}", tag.Query, tag.Key, tag.Value);
  switch (sketch_.Update(key_)) {
    case set::kSeen:
      ++definitely_seen_;
      return;
    // Kept like a new key: a repeated upload is accepted rather than a lost tag.
    case set::kUncertain:
      ++perhaps_seen_;
      break;
    case set::kNew:
      ++never_seen_;
      break;
  }
  pending_[tag.Query].push_back(tag);
  ++pending_count_;
}

void Processor::Flush() {
  bool token = false;
  // Does not wait. On failure the deadline stays in the past, so the next tick tries again.
  if (send_slot_->TryRecv(&token) != kit::RecvStatus::kValue) {
    SetPoint("send_wait.tput", 1);  // the previous upload still runs
    return;
  }
  // Counted from now, not from the old deadline. With r = 0.999 the factor is 1.0998, which gives
  // 65.988 s.
  deadline_ = clock_.Monotonic() +
              std::chrono::duration_cast<kit::Duration>(kFlushInterval * (0.9 + Random() / 5));
  if (capacity_ < kMaxCapacity) capacity_ = std::min(capacity_ + kCapacityStep, kMaxCapacity);
  std::vector<api::Query> payload = buildPayload(pending_);
  pending_ = PendingMap();
  reporter_.Report(payload);
  SetPoint("new.tput", pending_count_);
  if (client_ != nullptr && !settings_.dry_run && !payload.empty()) {
    // Counted before the task starts, so a waiter can't find the group empty while the upload is
    // about to begin.
    if (settings_.uploads != nullptr) settings_.uploads->Add(1);
    kit::Go("sendTags", [payload = std::move(payload), client = client_, slot = send_slot_,
                         uploads = settings_.uploads] {
      sendTags(payload, *client);
      // The token goes back before Done, so whoever has waited for the uploads finds the slot free
      // for the next flush.
      slot->Send(true);
      if (uploads != nullptr) uploads->Done();
    });
  } else {
    // No task will return the token on this path; keeping it would block all later flushes.
    send_slot_->Send(true);
  }
  pending_count_ = 0;
}

void Processor::SetPoint(std::string_view suffix, double value) {
  if (metrics_ == nullptr) return;
  points_.Add(prefix_ + std::string(suffix), value, telemetry::kGauge);
}

// Zeroes the caller's counter, so each report covers only what came since the previous one.
void Processor::SetCounterPoint(std::string_view suffix, uint64_t& counter) {
  if (counter != 0) SetPoint(suffix, static_cast<double>(counter));
  counter = 0;
}

void Processor::OnTick(kit::WallTime tick) {
  // Strictly later than the deadline: a tick at exactly 60 s does not flush. Flushing first puts
  // its points into this tick's sample.
  if (clock_.Monotonic() > deadline_ && pending_count_ > 0) Flush();
  if (metrics_ == nullptr) return;
  SetCounterPoint("sketch.definitely_seen.tput", definitely_seen_);
  SetCounterPoint("sketch.perhaps_seen.tput", perhaps_seen_);
  SetCounterPoint("sketch.never_seen.tput", never_seen_);
  SetCounterPoint("discarded.tput", discarded_);
  if (points_.empty()) return;
  telemetry::Sample sample = telemetry::NewSample(settings_.host_id, ts::FromTime(tick));
  sample.Points = std::move(points_);
  // A moved-from map has no guaranteed content, so a new one starts the next sample.
  points_ = telemetry::PointMap();
  metrics_->Send(std::move(sample));
}

void ProcessTags(TagChan& tags, polytick::TickChan& ticks, std::shared_ptr<api::Client> client,
                 ResultReporter& reporter, std::string_view program_name, SampleChan* metrics,
                 Settings settings) {
  // The name is copied because the coroutine keeps its own string.
  kit::BlockOn(ProcessTagsTask(tags, ticks, std::move(client), reporter, std::string(program_name),
                               metrics, std::move(settings)));
}

kit::Coro<> ProcessTagsTask(TagChan& tags, polytick::TickChan& ticks,
                            std::shared_ptr<api::Client> client, ResultReporter& reporter,
                            std::string program_name, SampleChan* metrics, Settings settings) {
  Processor p(std::move(client), reporter, program_name, metrics, std::move(settings));
  bool done = false;
  while (!done) {
    kit::Select select;
    select
        .Recv(tags,
              [&](std::optional<QueryTag> tag) {
                if (tag) {
                  p.OnTag(*tag);
                } else {
                  done = true;
                }
              })
        .Recv(ticks, [&](std::optional<kit::WallTime> tick) {
          if (tick) {
            p.OnTick(*tick);
          } else {
            done = true;
          }
        });
    // A closed channel hands its handler an empty optional, which only sets done; the loop then
    // ends without a last Flush.
    co_await kit::Await(select);
  }
}

}  // namespace tq::querytags
