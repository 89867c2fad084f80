// The process-list poller: once per tick it asks the server for the operations it runs right
// now, classifies each one, tallies them per family (client host, user, query id, operation
// type, lock mode per lock resource) and sends one sample under "mongo.processlist." and
// "mongo.totals.processlist." to the metric channel.
//
//   polytick::Subscriber sub = ticker->Subscribe("getProcesslist");
//   processlist::GetProcesslist(metricSampleChannel, sub.C(), &queue, &eventChannel, state,
//                               slow_log, long_running_threshold);
//
// One command per tick: {"currentOp": 1, "op": {"$in": [...]}} with every operation type the
// poller classifies (kCurrentOpTypes); the reply's "inprog" entries are classified here. A
// failed command leaves the tick without operations: the check-in state says "Error" and no
// sample is sent. A refusal for lack of privileges (text "unauthorized" or code 13) or an
// unknown command (text "no such command" or code 59) stops the poller for good.
//
// Classification of one entry, in order: no client: internal (no family). Exactly one effective
// user: family "users". In slow-log mode the connection's client and user go to the origin
// tracker. Waiting for a lock: blocked. The host is the client's text before the first ':'
// (inside the brackets for "[v6-address]:port"). Inactive: "callers" only. Active: the
// namespace splits at the first '.' into database and collection (no '.': unknown); the
// command (a "remove" rebuilt as {"delete": collection, <elements of q>}), or the legacy query
// when there is no command, is normalised by ParseBSON; no digest: unknown. Otherwise the
// digest is queued, and the entry is added to "callers", "query" (%016x), "op" and the six lock
// families (R shared, W exclusive, r intent_shared, w intent_exclusive), and checked against the
// long-running threshold. An entry the poller cannot read counts as unknown.
//
// Long-running operations (threshold > 0): an active entry of a connection running longer than
// the threshold raises one "Long Running Query" event per connection while it stays over the
// threshold; a tick on which that connection is not over it forgets it. The events are offered
// without waiting, and only while the event channel is less than half full, so that the events
// other collectors offer without waiting (replica-set state, server restart, connection limit)
// find room even during a pile-up of long operations. An event that finds no room is held back
// (the connection raises it on a later tick if still over the threshold); one WARN per tick
// counts them.
//
// Thread-safety: one task runs the poller and owns its structures; the digest queue and the
// origin tracker it calls do their own locking.
#ifndef TQ_QUERY_PROCESSLIST_PROCESSLIST_H_
#define TQ_QUERY_PROCESSLIST_PROCESSLIST_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/polytick/ticker.h"
#include "foundation/telemetry/sample.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/coro.h"
#include "kit/error.h"
#include "mongo/cmd/connector.h"
#include "mongo/cmd/document.h"
#include "query/bsonv/document.h"
#include "query/digestqueue/digestqueue.h"
#include "query/queryevent/locks.h"
#include "transport/api/records.h"
#include "transport/checkin/checkin.h"
#include "transport/eventreporter/eventreporter.h"

namespace tq::processlist {

// ---- the currentOp reply

using LockCountData = query::LockCountData;
using LockStatsMetrics = query::LockMetrics;

struct PlLockStatsData {
  LockStatsMetrics Global;
  LockStatsMetrics MMAPV1Journal;
  LockStatsMetrics Database;
  LockStatsMetrics Collection;
  LockStatsMetrics Metadata;
  LockStatsMetrics OpLog;  // "oplog" (or "OpLog")
  LockStatsMetrics Mutex;
  LockStatsMetrics ParallelBatchWriterMode;
  LockStatsMetrics ReplicationStateTransition;
  // TimeAcquiringMicros.Sum() over the nine resources (saturating).
  int64_t LockTimeSum() const;
};

// The lock mode held per resource, one letter each.
struct PlLocksData {
  std::string Global;
  std::string MMAPV1Journal;
  std::string Database;
  std::string Collection;
  std::string Metadata;
  std::string OpLog;  // "oplog" (or "OpLog")
};

struct PlUsers {
  std::string User;
  std::string Db;
};

struct ProgressData {
  int64_t Done = 0;
  int64_t Total = 0;
};

// One current operation. Integers are read from any numeric type.
struct InProgressData {
  bool Active = false;
  int64_t ConnectionID = 0;
  int64_t SecsRunning = 0;
  int64_t MicroSecsRunning = 0;
  std::string Op;
  std::string Ns;
  cmd::Document Query;
  cmd::Document Command;
  std::string PlanSummary;
  PlLocksData Locks;
  bool WaitingForLock = false;
  std::string Client;
  std::vector<PlUsers> EffectiveUsers;
  ProgressData Progress;
  bool KillPending = false;
  int64_t NumYields = 0;
  bool FsyncLock = false;
  PlLockStatsData LockStats;
  // The "inprog" item was not a document: it counts as unknown and adds to no family.
  bool Unreadable = false;
};

struct ProcessList {
  int64_t Ok = 0;
  std::vector<std::shared_ptr<InProgressData>> InProg;
};

// Decodes a currentOp reply (the connector's result record). Never fails: fields of another
// type read as zero values.
kit::Status DecodeBson(const cmd::DocView& reply, ProcessList* out);
void DecodeInProgress(const cmd::DocView& entry, InProgressData* out);

// ---- what the poller talks to

// The command connector (MongoDBConnector, or a double).
using mongoConn = cmd::CommandRunner;

// Where digests go (the process-wide digest queue). The status is not looked at.
class DigestQueue {
 public:
  virtual ~DigestQueue() = default;
  virtual int QueueQueryDigest(api::Query q) = 0;
};

// The digest queue of the query package as a DigestQueue.
class DigestQueueOf final : public DigestQueue {
 public:
  explicit DigestQueueOf(std::shared_ptr<digestqueue::DigestQueue> q) : q_(std::move(q)) {}
  int QueueQueryDigest(api::Query q) override { return q_->QueueQueryDigest(std::move(q)); }

 private:
  std::shared_ptr<digestqueue::DigestQueue> q_;
};

// The connection-origin tracker, told in slow-log mode which client and user own a connection.
class OriginTracker {
 public:
  virtual ~OriginTracker() = default;
  virtual void AddConnectionMetaFromProcesslist(int64_t id, const std::string& origin,
                                                const std::string& user) = 0;
};

// ---- tallies

struct familyData {
  int64_t count = 0;
  int64_t active = 0;
  int64_t unknown = 0;
  int64_t blocked = 0;
  int64_t collscan = 0;
  int64_t timeUs = 0;
  int64_t lockTimeUs = 0;
  friend bool operator==(const familyData&, const familyData&) = default;
};

struct aggregationsData {
  std::map<std::string, std::map<std::string, familyData>, std::less<>> families;

  // Adds one operation to `key` (scrubbed to a metric name component) of `family`; an empty
  // key, before or after scrubbing, adds nothing.
  void addProcess(std::string_view family, bool unknown, std::string_view key,
                  const InProgressData& op);
};

// The per-tick counters.
struct TickCounts {
  int64_t inprog = 0;
  int64_t active = 0;
  int64_t inactive = 0;
  int64_t unknown = 0;
  int64_t internal = 0;
  int64_t blocked = 0;
  int64_t collscan = 0;
};

// The command's operation types: every type the poller classifies, with the names servers use
// for removes and getMores.
inline constexpr std::array<std::string_view, 25> kCurrentOpTypes = {
    "command",    "query",      "insert",  "insertOne", "insertMany",
    "find",       "findMany",   "findOne", "update",    "updateOne",
    "updateMany", "replaceOne", "delete",  "deleteOne", "deleteMany",
    "bulkWrite",  "aggregate",  "count",   "distinct",  "findAndModify",
    "getMore",    "mapReduce",  "none",    "remove",    "getmore"};

inline constexpr std::string_view kLongRunningEvent = "Long Running Query";

// {"currentOp": 1, "op": {"$in": kCurrentOpTypes}}.
cmd::Document CurrentOpCommand();

// "R" shared, "W" exclusive, "r" intent_shared, "w" intent_exclusive; anything else "".
std::string_view lockAlias(std::string_view mode);

// The host of a client "host:port" ("[v6]:port" gives v6; no ':' gives the whole text).
std::string_view ClientHost(std::string_view client);

// Judges a failed currentOp: sets `state` (may be null) and logs; whether polling goes on.
bool processCurrentOpErr(const kit::Error& err, checkin::State* state);

// Level points prefix + F + "." + K + suffix per family F and key K, and the totals
// "mongo.totals.processlist." + F + suffix.
void addCurrentOpMetrics(telemetry::Sample& sample, const aggregationsData& aggs,
                         std::string_view prefix);

// What a poller needs besides its channels, queue, state and threshold.
struct Options {
  uint64_t host_id = 0;              // option host-id; 0: the runtime option's value
  OriginTracker* tracker = nullptr;  // slow-log mode only; null: none
  kit::Clock* clock = nullptr;       // event start times; null: the real clock
};

// The state of one poller run that outlives a tick.
class Classifier {
 public:
  Classifier(DigestQueue* queue, eventreporter::EventChan* events, bool slow_log,
             kit::Duration long_running_threshold, const Options& options);

  // Classifies the operations of one tick into `aggs` and `counts`, queueing digests, feeding
  // the tracker and raising long-running events on the way.
  void Classify(const std::vector<std::shared_ptr<InProgressData>>& ops, aggregationsData& aggs,
                TickCounts& counts);

 private:
  void ClassifyOne(const InProgressData& op, aggregationsData& aggs, TickCounts& counts);
  void CheckLongRunning(const InProgressData& op, uint64_t query_id);
  api::Event LongRunningEvent(const InProgressData& op, uint64_t query_id,
                              int64_t running_ns) const;

  DigestQueue* queue_;
  eventreporter::EventChan* events_;
  bool slow_log_;
  int64_t threshold_ns_;
  Options options_;
  std::set<int64_t> reported_long_running_;
  std::set<int64_t> seen_long_running_;
  int64_t held_back_ = 0;  // long-running events of this tick that found no room
  std::string digest_;
  bsonv::Document doc_;  // the document being normalised, its arena reused
};

// The sample of one tick: family points and the seven totals.
telemetry::Sample TickSample(uint64_t host, ts::Ts at, const aggregationsData& aggs,
                             const TickCounts& counts);

// The task body: polls on every tick until `ticks` is closed or an error stops it. `queue`,
// `events`, `state` may be null; a threshold of 0 or less raises no events.
void getProcesslistMockable(kit::Chan<telemetry::Sample>& samples, polytick::TickChan& ticks,
                            DigestQueue* queue, eventreporter::EventChan* events,
                            checkin::State* state, bool slow_log,
                            kit::Duration long_running_threshold, const mongoConn& conn,
                            const Options& options = {});

// The same over the published command connector (no connector: returns at once).
void GetProcesslist(kit::Chan<telemetry::Sample>& samples, polytick::TickChan& ticks,
                    DigestQueue* queue, eventreporter::EventChan* events, checkin::State* state,
                    bool slow_log, kit::Duration long_running_threshold,
                    const Options& options = {});

// The same pollers as tasks of an executor (kit/coro.h); the channels, the queue, the state
// and `conn` must outlive them.
kit::Coro<> getProcesslistTask(kit::Chan<telemetry::Sample>& samples, polytick::TickChan& ticks,
                               DigestQueue* queue, eventreporter::EventChan* events,
                               checkin::State* state, bool slow_log,
                               kit::Duration long_running_threshold, const mongoConn& conn,
                               Options options);
kit::Coro<> GetProcesslistTask(kit::Chan<telemetry::Sample>& samples, polytick::TickChan& ticks,
                               DigestQueue* queue, eventreporter::EventChan* events,
                               checkin::State* state, bool slow_log,
                               kit::Duration long_running_threshold, Options options);

}  // namespace tq::processlist

#endif  // TQ_QUERY_PROCESSLIST_PROCESSLIST_H_
