// Query aggregation: running statistics of every query event per family, flushed as one metric
// sample per second, and the query tags (database, user, client host) seen with each query.
//
// Each event counts into its family list: the totals family; its query family (query id within
// the family letter, the first letter of its action: 'q', 'f', 'e', 'p' or 'c'); its database,
// user, caller (client host) and verb families as far as each dimension is on and the event
// carries a usable value; one tag family per usable comment tag and then the tagged-totals
// family. An event is counted (count, durations, latency bands, quantiles) when its duration is
// above 0 and it does not continue a cursor; a 'c' event always is. Row counts are added for
// every event.
//
//   aggregate::Aggregation agg(aggregate::SettingsFromOptions(), nullptr, &tag_chan, api.get());
//   agg.Add(event);                                  // per event
//   if (auto sample = agg.Flush(tick)) out.Send(std::move(*sample));   // per flush tick
//   agg.Prune(minute_tick);                          // per minute tick
//
// `SampleMetrics` is the task that drives an Aggregation from its channels. With query tags off
// (`disable-tagging` on, or no tag channel) an event of families already known allocates
// nothing: names are scrubbed into reused buffers and families looked up by string view. A small
// table by query id keeps the families of each query's last event, so an event that repeats its
// query's values (query tags not sent) finds them without scrubbing or hashing. A flush visits
// only the families that saw an event since the flush before: after a burst of new query ids,
// the flushes that follow cost what they write, not what the maps still hold until the minute.
//
// Thread-safety: an Aggregation belongs to one task. `disable-tagging` is read and written
// atomically (settings.h); query tags leave the task only through the tag channel.
#ifndef TQ_QUERY_AGGREGATE_AGGREGATE_H_
#define TQ_QUERY_AGGREGATE_AGGREGATE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/polytick/ticker.h"
#include "foundation/telemetry/sample.h"
#include "foundation/ts/ts.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "query/aggregate/names.h"
#include "query/aggregate/settings.h"
#include "query/aggregate/tagrate.h"
#include "query/queryevent/event.h"
#include "transport/api/client.h"
#include "transport/checkin/checkin.h"

namespace tq::aggregate {

// One tag of a query family, for the query-tag sender.
struct QueryTag {
  uint64_t Query = 0;
  std::string Key;    // "db", "user", "origin", or the scrubbed name of a comment tag
  std::string Value;  // scrubbed

  friend bool operator==(const QueryTag&, const QueryTag&) = default;
};

using EventChan = kit::Chan<query::QueryEventPtr>;
using SampleChan = kit::Chan<telemetry::Sample>;
using QueryTagChan = kit::Chan<QueryTag>;

// Capacities of the channels around the aggregation (made by the source and the wiring).
inline constexpr size_t kEventChanCapacity = 1024;
inline constexpr size_t kQueryTagChanCapacity = 4096;

// The family key of a database name that is empty or scrubs to nothing.
inline constexpr std::string_view kUnknownDatabase = "unknown_database";
// A user of this name has a family but yields no "user" tag.
inline constexpr std::string_view kUnknownUser = "unknown_user";
// Counted events at most one per this interval feed the quantile streams.
inline constexpr kit::Duration kQuantileGate{333'333};

// The state of one run of the aggregation.
class Aggregation {
 public:
  // An empty `blocker` means DefaultTagBlocker(settings). `tags` (offered without waiting) and
  // `api` (for the tag-rate events) may be null; both must outlive the aggregation. The run
  // starts now by settings.clock: the last flush time and the quantile gate start there, and a
  // tag-rate detector is made unless `disable-tagging` is on.
  Aggregation(Settings settings, TagBlocker blocker, QueryTagChan* tags, api::Client* api);

  // Aggregates one event; an event marked blacklisted, or whose action has no family letter
  // (an unknown letter, or an empty action), is ignored completely.
  void Add(const query::QueryEvent& ev);

  // The flush at tick time `t`: every family written out and reset, the latency bands, the
  // self counters and the tag-rate points. Nothing (nullopt) when no query family exists and
  // `dry-run` is off; the last flush time moves to `t` either way.
  std::optional<telemetry::Sample> Flush(kit::WallTime t);

  // The minute tick: drops every family without a counted event since the last flush (the
  // totals and tagged-totals families stay).
  void Prune(kit::WallTime t);

  // Families in all maps (not the totals and tagged-totals families).
  size_t NumFamilies() const;
  const familyStats& totals() const { return totals_; }
  const familyStats& taggedTotals() const { return tagged_totals_; }
  const TagFamilies& tagFamilies() const { return tag_families_.map; }
  uint64_t events() const { return events_; }
  ts::Ts lastFlush() const { return last_flush_; }
  // The tag-rate detector, or nullptr while tag metrics are off.
  const tagrate::Detector* detector() const { return detector_.get(); }

 private:
  using QueryFamilies = std::unordered_map<uint64_t, familyStats>;
  // A family map and its families that saw an event since the last flush, each listed once: a
  // flush writes those and no other, so its cost follows the families written, not the
  // families held.
  template <class Map>
  struct Listed {
    using Entry = typename Map::value_type;
    Map map;
    std::vector<Entry*> active;

    // The family of `e`, listed for the next flush.
    familyStats& Touch(Entry& e) {
      if (!e.second.listed) {
        e.second.listed = true;
        active.push_back(&e);
      }
      return e.second;
    }
    // Writes every listed family (`write(entry)`, which resets it) and empties the list.
    template <class Write>
    void Flush(Write write) {
      for (Entry* e : active) {
        e->second.listed = false;
        write(*e);
      }
      active.clear();
    }
    // Drops every family without a counted event since the last flush.
    void Prune() {
      std::erase_if(active, [](const Entry* e) { return e->second.Count == 0; });
      std::erase_if(map, [](const Entry& e) { return e.second.Count == 0; });
    }
    // Drops every family.
    void Clear() {
      if (!map.empty()) map = Map();
      active.clear();
    }
  };
  using QueryEntry = QueryFamilies::value_type;
  using TextEntry = TextFamilies::value_type;
  // The query family of one event and its database, user, caller and verb families, with the
  // values as the event gave them, so that a later event with the same values finds them
  // without scrubbing or hashing. Each part is valid while its generation is the aggregation's
  // (pruning erases families).
  struct TextMemo {
    uint64_t query_generation = 0;
    uint64_t id = 0;
    size_t letter = 0;
    QueryEntry* query = nullptr;
    uint64_t generation = 0;
    std::string database;
    std::string user;
    std::string host;  // of the origin
    std::string verb;
    TextEntry* db = nullptr;  // nullptr: the event went to no family of the dimension
    TextEntry* user_family = nullptr;
    TextEntry* caller = nullptr;
    TextEntry* verb_family = nullptr;
  };
  // Memos by query id: events of one query mostly carry the same values.
  static constexpr int kMemoBits = 9;
  static constexpr std::string_view kLetters = "qfepc";

  // Looks the database, user, caller and verb families of `ev` up (made when new), puts them on
  // the family list and, when `remember`, into `memo`. Query tags of the dimensions go to the
  // pending list when `tagging`.
  void AddTextFamilies(const query::QueryEvent& ev, uint64_t id, bool tagging, bool remember,
                       TextMemo& memo);
  // Puts the families of the dimensions (those not null) on the family list.
  void AddDimensions(TextEntry* db, TextEntry* user, TextEntry* caller, TextEntry* verb);
  void NewTagRateDetector();
  void AddQueryTag(uint64_t id, std::string_view key, std::string_view value);
  void FlushTags(telemetry::Sample& s);

  Settings settings_;
  kit::Clock& clock_;
  TagBlocker blocker_;
  QueryTagChan* tags_;
  api::Client* api_;

  std::array<Listed<QueryFamilies>, kLetters.size()> query_;
  Listed<TextFamilies> dbs_;
  Listed<TextFamilies> users_;
  Listed<TextFamilies> verbs_;
  Listed<TextFamilies> callers_;
  Listed<TagFamilies> tag_families_;
  familyStats totals_;
  familyStats tagged_totals_;
  histogram histogram_ = NewLatencyHistogram();
  std::unique_ptr<tagrate::Detector> detector_;
  ts::Ts last_flush_;
  kit::Instant gate_;
  uint64_t events_ = 0;
  uint64_t truncated_ = 0;
  uint64_t generation_ = 1;  // moves on each prune
  std::vector<TextMemo> memos_;
  std::string tput_name_;  // "agents." + self prefix + ".queries.tput"

  // Reused for every event.
  std::vector<familyStats*> list_;
  std::vector<QueryTag> pending_tags_;
  std::string db_;
  std::string db_key_;
  std::string user_;
  std::string caller_;
  std::string verb_;
  std::string error_;
  std::string tag_name_;
  std::string tag_value_;
  std::string prefix_;
};

// Runs one aggregation until `flush_ticks` closes, or `events` closes (unless `dry-run` is on:
// then it stops reading events and goes on flushing until a flush tick carries the zero time).
// Each flush sample is sent on `out`, waiting until it is taken, then the database checkpoint is
// set and `state` (when given) reports OK. `minute_ticks` prune (closing it ends the pruning,
// not the run). `blocker`, `tags`, `api`: as for Aggregation; `state` may be null.
void SampleMetrics(EventChan& events, SampleChan& out, polytick::TickChan& flush_ticks,
                   polytick::TickChan& minute_ticks, TagBlocker blocker, QueryTagChan* tags,
                   api::Client* api, checkin::State* state,
                   Settings settings = SettingsFromOptions());

}  // namespace tq::aggregate

#endif  // TQ_QUERY_AGGREGATE_AGGREGATE_H_
