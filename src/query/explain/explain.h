// The explain stage of the query-sample road: between the sniffer intake and the sample
// uploader it asks the monitored server for the plan of each sampled command that qualifies,
// attaches the plan to the sample as JSON text, sends the no-index metrics of the plan and
// marks the feature "Explain Query Samples" working.
//
//   Explainer ex(settings);                       // once per process (keeps dbBlacklist)
//   ExplainSwitch sw;                             // the wiring calls sw.Set(on) once
//   ex.Handle(sw, in, out, metrics, events, feature);   // until `in` is closed
//
// Every sample that enters the stage leaves it, explained or not; the stage never waits for
// its worker (a candidate that finds the worker's queue of 5 full goes straight on). Once the
// stage's input is closed, the worker explains nothing more: at most the explain under way
// delays the shutdown, and the queued samples go on unexplained.
//
// Only two command forms are ever sent, built from the sample's raw command (peer data):
//   {"explain": {"find": <trimmed name>, "filter": <filter or null>}}   (other options dropped)
//   {"aggregate": <trimmed name>, "pipeline": ..., "cursor": ..., "explain": true}
// A command of another kind is explained as a find on the sample's collection with the whole
// document as filter when the sample is a find; a {"$query": {...}} document as a find with the
// inner document as filter. The raw command is limited to kMaxRawCommandBytes and to
// bsonv::kMaxDepth levels.
//
// The switch is a latched state (unknown, on, off) that outlives a stage: a stage started again
// after a failure reads it again, and a worker that never learnt it ends with its input
// without explaining anything.
//
// Thread-safety: Handle runs on one task and starts one worker task; queryBlacklist is shared
// by both under a lock, dbBlacklist is locked too. An Explainer's settings never change.
#ifndef TQ_QUERY_EXPLAIN_EXPLAIN_H_
#define TQ_QUERY_EXPLAIN_EXPLAIN_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/common/atomicbool.h"
#include "foundation/sketch/lastseen32p.h"
#include "foundation/sketch/set.h"
#include "foundation/telemetry/sample.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "kit/signal.h"
#include "mongo/cmd/connector.h"
#include "query/bsonv/document.h"
#include "query/explain/insights.h"
#include "runtime/features/features.h"
#include "transport/api/records.h"

namespace tq::explain {

using SampleChan = kit::Chan<api::QuerySample>;
using MetricChan = kit::Chan<telemetry::Sample>;
using EventChan = kit::Chan<api::Event>;

inline constexpr std::string_view kFeatureName = "Explain Query Samples";
inline constexpr size_t kWorkerQueue = 5;
inline constexpr uint64_t kDbBlacklistSlots = 2000;
inline constexpr uint32_t kDbBlacklistSeconds = 3600;
inline constexpr kit::Duration kListIndexesTimeLimit = std::chrono::seconds(1);
// The server's own limit on a document's size.
inline constexpr size_t kMaxRawCommandBytes = 16 * 1024 * 1024;

// "blacklisted database or query": the query or its database is not explainable.
kit::Error errBlacklisted();  // NOLINT(readability-identifier-naming)
// "unauthorized (db)": the monitoring user may not explain in that database.
kit::Error errUnauthorizedDb();  // NOLINT(readability-identifier-naming)

// The explain on/off switch: unknown until set; the first Set latches the state for good.
class ExplainSwitch {
 public:
  enum class State { kUnknown, kOn, kOff };

  // Latches on or off; later calls change nothing. Never blocks. Whether this call latched it.
  bool Set(bool on);
  State Get() const;
  // Waits until the switch is set or `stop` is closed; the state then.
  State Wait(kit::Signal& stop);

 private:
  std::atomic<State> state_{State::kUnknown};
  kit::Signal set_;  // closed once the state is latched
};

// The query ids not to be explained, shared by the stage and its worker.
class QueryBlacklist {
 public:
  explicit QueryBlacklist(uint64_t slots) : sketch_(slots) {}
  // Records the id; whether it was seen before.
  bool Record(uint64_t qid);
  bool Seen(uint64_t qid) const;
  // When the id is seen, records it again (keeping it fresh); whether it was seen.
  bool RefreshIfSeen(uint64_t qid);

 private:
  mutable std::mutex mu_;
  set::Sketch sketch_;
};

// The index documents of one collection.
using IndexLister = std::function<std::vector<bsonv::Document>()>;

struct IndexReport {
  std::vector<std::string> suggested;  // empty: no suggestion
  bool covered = false;                // an existing index (or _id) serves the suggestion
  bool listed = false;                 // the listing returned at least one index
  std::vector<bsonv::Document> indexes;
};

// The suggested fields of `parsed_query` and how the collection's indexes stand to them.
IndexReport getIndexes(const bsonv::Value& parsed_query, const IndexLister& listIndexes);

// Whether `suggested` is a leading part of `index_fields` (a leading "$hashed:" and then a
// leading '-' removed from each field before comparing); false for an empty suggestion.
bool cmpIndexes(const std::vector<std::string>& suggested,
                const std::vector<std::string>& index_fields);

// The create-index hint for `fields` on `collection`, a command to paste into a shell. Plain
// names keep the short form, db.orders.createIndex({status:1, customer:1}): a collection of
// dot-joined segments of [A-Za-z_][A-Za-z0-9_]* and fields of one such segment. Any other
// collection is written db.getCollection("...") and any other field (a dotted path too, which
// an object literal cannot hold bare) "...", both as JSON strings, so that no name can close
// the document or add a statement.
std::string IndexHint(std::string_view collection, const std::vector<std::string>& fields);

struct Settings {
  // The connection explains run on; null: the process-wide cmd::commandConnector() at the time
  // of each explain (none published: nothing is explained, the error is logged).
  const cmd::MongoDBConnector* connector = nullptr;
  kit::Clock* clock = nullptr;         // null: the real clock
  uint64_t host_id = 0;                // option host-id
  uint64_t max_sample_slots = 7500;    // option max-sample-slots (already clamped)
  bool disable_sampling_text = false;  // option disable-sampling-text
  bool comment_mode = false;           // option query-comment-pattern is not empty
  // The runtime sample-text switch; none reads as off.
  std::shared_ptr<const common::AtomicBool> sample_text;
};

// The outcome of one explain: the plan JSON text (empty when the text is withheld) and the
// no-index finding.
struct Explained {
  std::string plan;
  planInsights insights;
};

class Explainer {
 public:
  explicit Explainer(Settings settings);

  // The stage: runs until `in` is closed, then ends its worker and returns. The caller closes
  // `out` afterwards. `events` is not used. `feature` may be null.
  void Handle(ExplainSwitch& sw, SampleChan& in, SampleChan& out, MetricChan& metrics,
              EventChan& events, features::Feature* feature);

  // Whether a sample with this text and query id may be explained: never for id 0 or an id in
  // `blacklist` (recorded there again); a first-seen id whose text holds "explain" goes into
  // `blacklist`; any other id is recorded in `explained` and may be explained.
  static bool canExplain(std::string_view text, uint64_t qid, set::Sketch& explained,
                         QueryBlacklist& blacklist);

  // Explains one sampled command (see the top of this file) on database `db`. errBlacklisted
  // for a system database, a command that cannot be explained (its id then goes into
  // `blacklist`, with a warning) and a reply without a plan; errUnauthorizedDb for a refusal
  // of code 13 or whose message holds "authoriz" in any letter case; any other failure (the
  // server's, a malformed reply, a plan without JSON form) as an error of its own.
  kit::Result<Explained> explainQuery(uint64_t qid, std::string_view text,
                                      std::string_view raw_bson, const std::string& db,
                                      const std::string& collection, bool find, bool withheld,
                                      QueryBlacklist& blacklist) const;

  // Whether the sample text is withheld from the service (the plan is then not attached).
  bool TextWithheld() const;
  // Whether `db` is in dbBlacklist with a rejection less than an hour ago.
  bool DbRejected(std::string_view db) const;

 private:
  void explainSamples(ExplainSwitch& sw, kit::Signal& stop, const SampleChan& stage_in,
                      SampleChan& in, SampleChan& out, MetricChan& metrics, kit::Signal& done,
                      features::Feature* feature, QueryBlacklist& blacklist);
  void ExplainOne(api::QuerySample& s, MetricChan& metrics, features::Feature* feature,
                  QueryBlacklist& blacklist);
  void RejectDb(std::string_view db);
  const cmd::MongoDBConnector* connector() const;

  Settings settings_;
  kit::Clock& clock_;
  mutable std::mutex db_mu_;
  lastseen32p::Sketch db_blacklist_;
};

}  // namespace tq::explain

#endif  // TQ_QUERY_EXPLAIN_EXPLAIN_H_
