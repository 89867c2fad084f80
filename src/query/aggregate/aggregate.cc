/*
 * Sums query events into families of counters (per query, database, user, caller, verb and comment
 * tag) and turns them into one telemetry sample per flush tick. For each event, Add first gathers
 * the affected families in list_ and then adds the event's numbers to all of them in a single
 * loop. Flush writes the families touched since the last flush, and Prune thins out the maps on
 * minute ticks. SampleMetrics owns the Aggregation and makes these calls from one loop, which is
 * why the scratch strings, list_ and the memo table need no lock.
 */
#include "query/aggregate/aggregate.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <iterator>
#include <utility>

#include "foundation/common/dbstatus.h"
#include "foundation/log/log.h"
#include "kit/select.h"
#include "query/aggregate/scrub.h"

namespace tq::aggregate {
namespace {

// An event whose comment carries this pair still adds its count, times and rows, but its warnings,
// flags, error and tags are left out.
constexpr std::string_view kExplainTagName = "tqopts";
constexpr std::string_view kExplainTagValue = "sampleexplain";

// A duration in seconds as a 64-bit float: whole seconds plus the rest, so that 100 µs gives
// exactly the double nearest 0.0001.
double Seconds(kit::Duration d) {
  const int64_t ns = d.count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// The family of `key`, made when new.
TextFamilies::value_type& Family(TextFamilies& m, std::string_view key) {
  // The lookup by view comes first so that a string is built only for a new key. Memos keep the
  // address of the returned entry, so the map must not move its entries when it grows.
  auto it = m.find(key);
  if (it == m.end()) it = m.try_emplace(std::string(key)).first;
  return *it;
}

// "2021-01-01 00:00:00 +0000 UTC".
std::string TimeText(kit::WallTime t) {
  // Without the floor, a clock finer than a second would print fractional seconds.
  return fmt::format("{:%Y-%m-%d %H:%M:%S} +0000 UTC", std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace

// The later initializers read settings_, not the moved-from parameter, so settings_ must stay
// declared ahead of them in the class. settings.clock must not be null.
Aggregation::Aggregation(Settings settings, TagBlocker blocker, QueryTagChan* tags,
                         api::Client* api)
    : settings_(std::move(settings)),
      clock_(*settings_.clock),
      blocker_(blocker ? std::move(blocker) : DefaultTagBlocker(settings_)),
      tags_(tags),
      api_(api),
      last_flush_(ts::Now(clock_)),
      gate_(clock_.Monotonic()),
      tput_name_("agents." + settings_.self_prefix + ".queries.tput") {
  totals_.Quantiles.SetEpsilon(0.001);
  if (!TaggingDisabled(settings_)) NewTagRateDetector();
  list_.reserve(16);
  // The table size must match the shift in Add, which yields an index of kMemoBits bits.
  memos_.resize(size_t{1} << kMemoBits);
}

void Aggregation::NewTagRateDetector() {
  detector_ = tagrate::NewDetector(settings_.max_sample_slots, tagrate::kTimeThreshold,
                                   settings_.max_avg_digest_rate, clock_);
}

void Aggregation::AddQueryTag(uint64_t id, std::string_view key, std::string_view value) {
  // Without a tag channel the tags would be made only to be dropped.
  if (tags_ == nullptr) return;
  // The texts are copied because the views point into scratch strings that later events overwrite.
  // Add decides afterwards whether the queued tags are sent.
  pending_tags_.push_back(QueryTag{id, std::string(key), std::string(value)});
}

// Finds or makes the family of each text dimension and leaves a null pointer where the dimension
// is disabled or its text is empty. With `remember`, the result is stored in the memo next to the
// raw texts it came from, so that a later event with the same texts can skip the scrubbing.
void Aggregation::AddTextFamilies(const query::QueryEvent& ev, uint64_t id, bool tagging,
                                  bool remember, TextMemo& memo) {
  TextEntry* db = nullptr;
  if (!settings_.disable_db_metrics) {
    const std::string_view name = ev.Database();
    // Unlike the other dimensions, a missing database name, or one that scrubs to nothing, still
    // gets a family, but no query tag.
    std::string_view key = kUnknownDatabase;
    if (!name.empty() && name != kUnknownDatabase) {
      ScrubInto(db_, TrimSpace(name));
      if (!db_.empty()) key = db_;
    }
    if (key != kUnknownDatabase) {
      if (tagging) AddQueryTag(id, "db", key);
      // The tag above was queued with the full scrubbed name; only the family key has its numbers
      // digested.
      if (settings_.digest_metrics) {
        DigestNumbersInto(db_key_, key);
        key = db_key_;
      }
    }
    db = &Family(dbs_.map, key);
  }

  TextEntry* user = nullptr;
  if (!settings_.disable_user_metrics) {
    if (const std::string_view name = ev.User(); !name.empty()) {
      ScrubInto(user_, TrimSpace(name));
      if (!user_.empty()) {
        if (tagging && user_ != kUnknownUser) AddQueryTag(id, "user", user_);
        user = &Family(users_.map, user_);
      }
    }
  }

  TextEntry* caller = nullptr;
  if (!settings_.disable_caller_metrics) {
    if (const std::string_view origin = ev.Origin(); !origin.empty()) {
      ScrubOriginInto(caller_, origin);
      if (!caller_.empty()) {
        if (tagging) AddQueryTag(id, "origin", caller_);
        caller = &Family(callers_.map, caller_);
      }
    }
  }

  TextEntry* verb = nullptr;
  if (const std::string_view name = ev.Verb(); !name.empty()) {
    // The raw verb is tried first, so a verb that is already in scrubbed form costs one lookup. If
    // it scrubs to nothing, `it` stays at the end and the event gets no verb family.
    auto it = verbs_.map.find(name);
    if (it == verbs_.map.end()) {
      ScrubInto(verb_, name);
      if (!verb_.empty()) it = verbs_.map.try_emplace(verb_).first;
    }
    if (it != verbs_.map.end()) verb = &*it;
  }

  AddDimensions(db, user, caller, verb);
  if (!remember) return;
  // This number covers only the text half of the memo; query_generation covers the query half. The
  // text half is compared by its texts and not by the query id, since the families depend on the
  // texts alone.
  memo.generation = generation_;
  if (!settings_.disable_db_metrics) memo.database.assign(ev.Database());
  if (!settings_.disable_user_metrics) memo.user.assign(ev.User());
  // Only the host is kept and compared, so ScrubOriginInto must give the same result for any two
  // origins with equal hosts.
  if (!settings_.disable_caller_metrics) memo.host.assign(OriginHost(ev.Origin()));
  memo.verb.assign(ev.Verb());
  memo.db = db;
  memo.user_family = user;
  memo.caller = caller;
  memo.verb_family = verb;
}

void Aggregation::AddDimensions(TextEntry* db, TextEntry* user, TextEntry* caller,
                                TextEntry* verb) {
  const std::pair<Listed<TextFamilies>*, TextEntry*> families[] = {
      {&dbs_, db},
      {&users_, user},
      {&callers_, caller},
      {&verbs_, verb},
  };
  for (const auto& [m, e] : families) {
    // Remembered entries pass through Touch as well, so a memo hit is marked for the next flush
    // just like a fresh lookup.
    if (e != nullptr) list_.push_back(&m->Touch(*e));
  }
}

void Aggregation::Add(const query::QueryEvent& ev) {
  if (ev.IsBlacklisted()) return;
  const std::string_view action = ev.Action();
  if (action.empty()) return;
  // Only the first letter of the action matters, and its position in kLetters is also the index
  // into query_. Events dropped up to here do not reach events_ either.
  const size_t letter = kLetters.find(action[0]);
  if (letter == std::string_view::npos) return;

  const uint64_t id = ev.QueryID();
  const kit::Duration duration = ev.Duration();
  // An event of letter 'c' counts even with a zero duration; others need a positive duration and
  // must not be cursor operations. An uncounted event still adds its rows, warnings, flags and
  // error, but no count, time, histogram entry or quantile.
  const bool counted =
      kLetters[letter] == 'c' || (duration > kit::Duration::zero() && !ev.IsCursorOp());
  const bool tagging = !TaggingDisabled(settings_);

  list_.clear();
  list_.push_back(&totals_);
  // The multiplication wraps at 64 bits and the top kMemoBits bits pick the slot. Different ids
  // can share a slot, so id and letter are checked below and the newcomer takes the slot over.
  TextMemo& memo = memos_[(id * 0x9E3779B97F4A7C15) >> (64 - kMemoBits)];
  if (memo.query_generation != generation_ || memo.id != id || memo.letter != letter) {
    memo.query_generation = generation_;
    memo.id = id;
    memo.letter = letter;
    memo.query = &*query_[letter].map.try_emplace(id).first;
  }
  list_.push_back(&query_[letter].Touch(*memo.query));
  // Must come before AddTextFamilies, which queues tags. It also drops those left by an event that
  // had the explain tag.
  pending_tags_.clear();
  if (ev.DigestIsTruncated()) ++truncated_;

  // Query tags of the dimensions leave only through the tag channel; without one the families
  // of a query's values can be remembered.
  const bool dimension_tags = tagging && tags_ != nullptr;
  // Raw texts are compared, before any scrubbing. A disabled dimension is not compared because its
  // memo text is never filled in.
  if (!dimension_tags && memo.generation == generation_ &&
      (settings_.disable_db_metrics || ev.Database() == memo.database) &&
      (settings_.disable_user_metrics || ev.User() == memo.user) &&
      (settings_.disable_caller_metrics || OriginHost(ev.Origin()) == memo.host) &&
      ev.Verb() == memo.verb) {
    AddDimensions(memo.db, memo.user_family, memo.caller, memo.verb_family);
  } else {
    AddTextFamilies(ev, id, tagging, !dimension_tags, memo);
  }

  const std::vector<digest::Tag>& comment_tags = ev.Tags();
  bool explain = false;
  // The whole list is searched before any tag is used, as the explain pair may follow other tags.
  for (const digest::Tag& t : comment_tags) {
    if (t.Name == kExplainTagName && t.Value == kExplainTagValue) {
      explain = true;
      break;
    }
  }
  if (!explain && tagging) {
    bool tagged = false;
    for (const digest::Tag& t : comment_tags) {
      ScrubInto(tag_name_, t.Name);
      ScrubInto(tag_value_, t.Value);
      if (tag_name_.empty() || tag_value_.empty()) continue;
      auto it = tag_families_.map.find(TagRef{tag_name_, tag_value_});
      if (it == tag_families_.map.end()) {
        it = tag_families_.map.try_emplace(digest::Tag{tag_name_, tag_value_}).first;
      }
      list_.push_back(&tag_families_.Touch(*it));
      tagged = true;
      // The time passed is that of the last flush, so all tags between two flushes carry the same
      // time.
      if (detector_) detector_->AddTag(tag_name_, tag_value_, last_flush_);
      AddQueryTag(id, tag_name_, tag_value_);
    }
    // Added once per event: an event with three usable tags feeds three tag families but raises
    // the tagged totals by one.
    if (tagged) list_.push_back(&tagged_totals_);
    // With a null tags_ the queue is empty, because AddQueryTag adds nothing then, so the pointer
    // is not followed. TrySend does not wait for a slow reader.
    for (QueryTag& t : pending_tags_) tags_->TrySend(std::move(t));
  }

  bool feed = false;
  if (counted) {
    const kit::Instant now = clock_.Monotonic();
    // At most one counted event per kQuantileGate feeds the quantiles, and it does so for every
    // family in its list. The gate starts at construction, so events within the first such span
    // feed none.
    if (now - gate_ >= kQuantileGate) {
      feed = true;
      gate_ = now;
    }
    histogram_.Inc(Seconds(duration));
  }

  const int64_t ns = duration.count();
  const int64_t lock_ns = ev.LockTime().count();
  const uint64_t affected = ev.AffectedRows();
  const uint64_t examined = ev.ExaminedRows();
  const uint64_t sent = ev.SentRows();
  uint64_t warnings = 0;
  bool slow = false, bad_index = false, no_index = false;
  error_.clear();
  if (!explain) {
    warnings = ev.Warnings();
    slow = ev.SlowQueryFlag();
    bad_index = ev.BadIndexFlag();
    no_index = ev.NoIndexFlag();
    if (const std::string_view err = ev.Error(); !err.empty()) ScrubInto(error_, err);
  }
  for (familyStats* f : list_) {
    // The flags below are bools and add 0 or 1. An error that scrubs to nothing is not counted as
    // an error.
    if (counted) {
      ++f->Count;
      f->Duration += ns;
      f->LockTime += lock_ns;
    }
    f->AffectedRows += affected;
    f->ExaminedRows += examined;
    f->SentRows += sent;
    f->Warnings += warnings;
    f->SlowFlag += slow;
    f->NoGoodIndexFlag += bad_index;
    f->NoIndexFlag += no_index;
    if (!error_.empty()) {
      ++f->TotalErrors;
      f->AddError(error_);
    }
    if (feed) f->Quantiles.Insert(static_cast<double>(ns));
  }
  ++events_;
}

std::optional<telemetry::Sample> Aggregation::Flush(kit::WallTime t) {
  // Set even when no sample follows, since Add stamps tags with it.
  last_flush_ = ts::FromTime(t);
  bool any = false;
  // The maps are checked, not the active lists: a family that stays in its map through a quiet
  // interval still lets a sample go out. A dry run gets one in any case.
  for (const Listed<QueryFamilies>& m : query_) any = any || !m.map.empty();
  if (!any && !settings_.dry_run) return std::nullopt;

  // Only the listed families can have points: the others were reset by an earlier flush and
  // have seen no event since.
  const std::pair<std::string_view, Listed<TextFamilies>*> text_maps[] = {
      {"host.dbs.", &dbs_},
      {"host.users.", &users_},
      {"host.verbs.", &verbs_},
      {"host.callers.", &callers_},
  };
  size_t listed = tag_families_.active.size();
  for (const Listed<QueryFamilies>& m : query_) listed += m.active.size();
  for (const auto& [head, m] : text_maps) listed += m->active.size();

  telemetry::Sample s = telemetry::NewSample(settings_.host_id, last_flush_);
  // A busy family writes about six points; buckets made up front spare the rehashes of a
  // sample that grows to hundreds of thousands of points.
  s.Points.reserve(6 * (listed + 2) + histogram_.bands().size() + 8);
  for (size_t l = 0; l < query_.size(); ++l) {
    query_[l].Flush([&](QueryEntry& e) {
      prefix_.assign("host.queries.");
      // The id is padded to 16 hex digits: id 255 under letter 'c' gives
      // host.queries.c.00000000000000ff.
      fmt::format_to(std::back_inserter(prefix_), "{}.{:016x}", kLetters[l], e.first);
      addSpecimens(prefix_, true, e.second, s, settings_.db_type);
    });
  }
  if (totals_.Count > 0) addSpecimens("host.totals.queries", true, totals_, s, settings_.db_type);
  for (const auto& [head, m] : text_maps) {
    m->Flush([&, head = head](TextEntry& e) {
      prefix_.assign(head);
      prefix_.append(e.first);
      addSpecimens(prefix_, false, e.second, s, settings_.db_type);
    });
  }
  FlushTags(s);
  histogram_.AddSpecimen(s);
  histogram_.Reset();
  // events_ and truncated_ are running totals, so unlike the histogram they are not reset here.
  s.Add(tput_name_, static_cast<double>(events_), telemetry::kCumulative);
  s.Add("host.totals.queries.digest_truncated.tput", static_cast<double>(truncated_),
        telemetry::kCumulative);
  return s;
}

// Writes the tag rate gauges and then either emits the tag families or throws their numbers away.
// They are emitted only if a counted event had tags, tagging is enabled, no high rate was handled
// in this flush, and the detector is primed or the count is below the limit.
void Aggregation::FlushTags(telemetry::Sample& s) {
  bool emit = false;
  if (tagged_totals_.Count > 0 && !TaggingDisabled(settings_)) {
    const std::string head = "agents." + settings_.self_prefix + ".tags.";
    const ratedetector::Detector* rd = detector_ ? &detector_->rateDetector() : nullptr;
    // high and primed are copied out here because rd points into detector_, which may be replaced
    // below.
    const bool high = rd != nullptr && rd->iterationsOverThreshold() >= 3 && rd->decay() > -0.5;
    const bool primed = rd != nullptr && rd->Primed();
    s.Add(head + "avg_tput", rd != nullptr ? rd->previousAvgRate() : 0, telemetry::kGauge);
    s.Add(head + "per_tag_totals", static_cast<double>(tagged_totals_.Count), telemetry::kGauge);
    if (high) s.Add(head + "high_rate", 1, telemetry::kGauge);
    if (primed) s.Add(head + "primed", 1, telemetry::kGauge);

    if (high &&
        handleHighTagRate(&tag_families_.map, blocker_, settings_.host_id, api_, settings_)) {
      // Asked again because handling the high rate may have changed the settings. If tagging is
      // still on, a new detector starts without the old rate history.
      if (TaggingDisabled(settings_)) {
        detector_.reset();
      } else {
        NewTagRateDetector();
      }
    } else {
      const double rate = settings_.max_avg_digest_rate;
      // Before the detector is primed, the plain count decides: with a limit of 500.9, a count of
      // 499 is emitted and 500 is not. A limit of 0 or less emits nothing until then.
      emit = primed || (rate > 0 && static_cast<double>(tagged_totals_.Count) < std::trunc(rate));
    }
  }
  if (emit) {
    tag_families_.Flush([&](TagFamilies::value_type& e) {
      prefix_.assign("host.queries.tagged.");
      prefix_.append(e.first.Name);
      prefix_.push_back('.');
      prefix_.append(e.first.Value);
      addSpecimens(prefix_, false, e.second, s, settings_.db_type);
    });
    addSpecimens("host.totals.queries.tagged", false, tagged_totals_, s, settings_.db_type);
  } else {
    // Discarded so that the next flush does not mix two intervals. Memos hold no pointers to tag
    // families, so generation_ need not change.
    tag_families_.Clear();
    tagged_totals_.reset();
  }
}

void Aggregation::Prune(kit::WallTime t) {
  log::Debugln("minute ticker", TimeText(t));
  // Remembered families may be erased below.
  ++generation_;
  for (Listed<QueryFamilies>& m : query_) m.Prune();
  for (Listed<TextFamilies>* m : {&verbs_, &dbs_, &users_, &callers_}) m->Prune();
  tag_families_.Prune();
}

// Counts the families held, active or not, without the two totals.
size_t Aggregation::NumFamilies() const {
  size_t n = dbs_.map.size() + users_.map.size() + verbs_.map.size() + callers_.map.size() +
             tag_families_.map.size();
  for (const Listed<QueryFamilies>& m : query_) n += m.map.size();
  return n;
}

// Runs until flush_ticks closes, until events closes outside a dry run, or until a dry run gets a
// flush tick with the zero time. No flush is made on the way out when a channel closes.
void SampleMetrics(EventChan& events, SampleChan& out, polytick::TickChan& flush_ticks,
                   polytick::TickChan& minute_ticks, TagBlocker blocker, QueryTagChan* tags,
                   api::Client* api, checkin::State* state, Settings settings) {
  // Read before settings is moved into the Aggregation.
  const bool dry_run = settings.dry_run;
  Aggregation agg(std::move(settings), std::move(blocker), tags, api);

  // Returns false when the run ends with this flush.
  const auto flush = [&](kit::WallTime t) {
    if (std::optional<telemetry::Sample> s = agg.Flush(t)) {
      // Send waits for room, unlike the TrySend used for tags. The checkpoint and the OK state are
      // set only after a sample has been handed over.
      out.Send(std::move(*s));
      dbstatus::SetCheckPoint();
      if (state != nullptr) state->Ok();
    }
    return !(dry_run && t == kit::WallTime{});
  };

  bool events_open = true;
  bool minute_open = true;
  kit::WallTime tick;
  query::QueryEventPtr ev;
  while (true) {
    // Whatever is ready already is taken without building a Select (which allocates); ticks go
    // before events, so a busy event channel never holds a flush back.
    switch (flush_ticks.TryRecv(&tick)) {
      case kit::RecvStatus::kValue:
        if (!flush(tick)) return;
        continue;
      case kit::RecvStatus::kClosed:
        return;
      default:
        break;
    }
    if (minute_open) {
      const kit::RecvStatus st = minute_ticks.TryRecv(&tick);
      if (st == kit::RecvStatus::kValue) {
        agg.Prune(tick);
        continue;
      }
      // A closed channel is always ready, so leaving it in the Select would make the loop spin.
      // The run goes on without pruning.
      if (st == kit::RecvStatus::kClosed) minute_open = false;
    }
    if (events_open) {
      const kit::RecvStatus st = events.TryRecv(&ev);
      if (st == kit::RecvStatus::kValue) {
        if (ev) agg.Add(*ev);
        // Releases the event now; ev outlives the iteration and would otherwise hold it through
        // the wait.
        ev.reset();
        continue;
      }
      if (st == kit::RecvStatus::kClosed) {
        // A dry run outlives its events so that a later flush tick can still report them.
        if (!dry_run) return;
        events_open = false;
      }
    }

    // Nothing ready: wait for whichever comes first.
    enum { kFlush, kMinute, kEvent } got = kFlush;
    std::optional<kit::WallTime> t;
    std::optional<query::QueryEventPtr> e;
    kit::Select select;
    // An empty optional means that the channel was closed.
    select.Recv(flush_ticks, [&](std::optional<kit::WallTime> v) {
      got = kFlush;
      t = v;
    });
    if (minute_open) {
      select.Recv(minute_ticks, [&](std::optional<kit::WallTime> v) {
        got = kMinute;
        t = v;
      });
    }
    if (events_open) {
      select.Recv(events, [&](std::optional<query::QueryEventPtr> v) {
        got = kEvent;
        e = std::move(v);
      });
    }
    select.Wait();
    switch (got) {
      case kFlush:
        if (!t || !flush(*t)) return;
        break;
      case kMinute:
        if (t) {
          agg.Prune(*t);
        } else {
          minute_open = false;
        }
        break;
      case kEvent:
        // There are two levels here: an empty e is a closed channel, while a null pointer inside
        // it is an event to skip.
        if (!e) {
          if (!dry_run) return;
          events_open = false;
        } else if (*e) {
          agg.Add(**e);
        }
        break;
    }
  }
}

}  // namespace tq::aggregate
