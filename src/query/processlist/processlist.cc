/*
 * Polls the server's currentOp once per tick and turns the reply into metrics, query digests and
 * long-running query events. The polling task runs the command, decodes the reply into operations,
 * lets the classifier sort them into families and sends one sample stamped with the tick.
 * Aggregates and counts start empty on each tick, while one classifier serves the whole run,
 * because it remembers which connections have already raised an event. A failed or empty reply
 * sends no sample, and a server that refuses or does not know the command ends the task.
 */
#include "query/processlist/processlist.h"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <utility>

#include "foundation/ident/ident.h"
#include "foundation/log/log.h"
#include "foundation/ts/ts.h"
#include "foundation/uuid/uuid.h"
#include "mongo/cmd/errcodes.h"
#include "query/bsonv/driver.h"
#include "query/parsebson/mongodigest.h"
#include "query/parsebson/parsebson.h"
#include "runtime/dbagent/options.h"

namespace tq::processlist {

namespace {

constexpr int64_t kCodeCommandNotFound = 59;

using query::SaturatingAdd;

// a * m + b, saturating at the int64 limits.
int64_t ScaleAddSat(int64_t a, int64_t m, int64_t b) {
  // A product that overflows takes its limit from the sign of a alone, so m must be positive, as
  // it is for the callers here; b then has no say. In range, a = 3, m = 1000 and b = 5 give 3005.
  int64_t r;
  if (__builtin_mul_overflow(a, m, &r)) {
    return a > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return SaturatingAdd(r, b);
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void DecodeCounts(const cmd::DocView& d, LockCountData* out) {
  out->SmallR = d.Int64("r");
  out->BigR = d.Int64("R");
  out->SmallW = d.Int64("w");
  out->BigW = d.Int64("W");
}

void DecodeLockStats(const cmd::DocView& d, LockStatsMetrics* out) {
  DecodeCounts(d.Doc("acquireCount"), &out->AcquireCount);
  DecodeCounts(d.Doc("acquireWaitCount"), &out->AcquireWaitCount);
  DecodeCounts(d.Doc("deadlockCount"), &out->DeadlockCount);
  DecodeCounts(d.Doc("timeAcquiringMicros"), &out->TimeAcquiringMicros);
}

// The value of the first of `keys` present.
std::optional<cmd::Value> GetAny(const cmd::DocView& d, std::string_view a, std::string_view b) {
  if (auto v = d.Get(a)) return v;
  return d.Get(b);
}

std::string LockMode(const std::optional<cmd::Value>& v) {
  return v && v->type() == BSON_TYPE_UTF8 ? v->String() : std::string();
}

// A copy of the sub-document under `key`; empty when absent or not a document.
cmd::Document SubDocument(const cmd::DocView& d, std::string_view key) {
  std::optional<cmd::Value> v = d.Get(key);
  if (!v || !v->IsDocument()) return cmd::Document();
  return v->Doc().Copy();
}

std::string HexID(uint64_t id) { return fmt::format("{:016x}", id); }

// The part of an event channel of capacity `cap` that long-running events may fill: half
// (rounded up). The rest stays for the events that other collectors offer without waiting.
size_t OwnEventShare(size_t cap) { return cap - cap / 2; }

}  // namespace

// The values come from the server unchecked, so the sum saturates instead of overflowing.
int64_t PlLockStatsData::LockTimeSum() const {
  int64_t sum = 0;
  for (const LockStatsMetrics* m :
       {&Global, &MMAPV1Journal, &Database, &Collection, &Metadata, &OpLog, &Mutex,
        &ParallelBatchWriterMode, &ReplicationStateTransition}) {
    sum = SaturatingAdd(sum, m->TimeAcquiringMicros.Sum());
  }
  return sum;
}

// Needs a fresh out, as DecodeBson passes: the users are appended to what is there, and the OpLog
// statistics stay untouched when the reply has neither spelling of their key.
void DecodeInProgress(const cmd::DocView& e, InProgressData* out) {
  out->Active = e.Bool("active");
  out->ConnectionID = e.Int64("connectionId");
  out->SecsRunning = e.Int64("secs_running");
  out->MicroSecsRunning = e.Int64("microsecs_running");
  out->Op = e.String("op");
  out->Ns = e.String("ns");
  out->Query = SubDocument(e, "query");
  out->Command = SubDocument(e, "command");
  out->PlanSummary = e.String("planSummary");
  const cmd::DocView locks = e.Doc("locks");
  out->Locks.Global = LockMode(locks.Get("Global"));
  out->Locks.MMAPV1Journal = LockMode(locks.Get("MMAPV1Journal"));
  out->Locks.Database = LockMode(locks.Get("Database"));
  out->Locks.Collection = LockMode(locks.Get("Collection"));
  out->Locks.Metadata = LockMode(locks.Get("Metadata"));
  out->Locks.OpLog = LockMode(GetAny(locks, "oplog", "OpLog"));
  out->WaitingForLock = e.Bool("waitingForLock");
  out->Client = e.String("client");
  if (std::optional<cmd::Value> users = e.Get("effectiveUsers"); users && users->IsArray()) {
    for (const cmd::Value& u : users->Doc().Elements()) {
      const cmd::DocView d = u.Doc();
      out->EffectiveUsers.push_back({d.String("user"), d.String("db")});
    }
  }
  const cmd::DocView progress = e.Doc("progress");
  out->Progress = {progress.Int64("done"), progress.Int64("total")};
  out->KillPending = e.Bool("killPending");
  out->NumYields = e.Int64("numYields");
  out->FsyncLock = e.Bool("fsyncLock");
  const cmd::DocView stats = e.Doc("lockStats");
  DecodeLockStats(stats.Doc("Global"), &out->LockStats.Global);
  DecodeLockStats(stats.Doc("MMAPV1Journal"), &out->LockStats.MMAPV1Journal);
  DecodeLockStats(stats.Doc("Database"), &out->LockStats.Database);
  DecodeLockStats(stats.Doc("Collection"), &out->LockStats.Collection);
  DecodeLockStats(stats.Doc("Metadata"), &out->LockStats.Metadata);
  if (std::optional<cmd::Value> oplog = GetAny(stats, "oplog", "OpLog")) {
    DecodeLockStats(oplog->Doc(), &out->LockStats.OpLog);
  }
  DecodeLockStats(stats.Doc("Mutex"), &out->LockStats.Mutex);
  DecodeLockStats(stats.Doc("ParallelBatchWriterMode"), &out->LockStats.ParallelBatchWriterMode);
  DecodeLockStats(stats.Doc("ReplicationStateTransition"),
                  &out->LockStats.ReplicationStateTransition);
}

// Returns Ok for each reply. One without an inprog array leaves the list empty, and the polling
// task then sends no sample for that tick.
kit::Status DecodeBson(const cmd::DocView& reply, ProcessList* out) {
  out->Ok = reply.Int64("ok");
  out->InProg.clear();
  std::optional<cmd::Value> inprog = reply.Get("inprog");
  if (!inprog || !inprog->IsArray()) return kit::Ok();
  for (const cmd::Value& item : inprog->Doc().Elements()) {
    auto op = std::make_shared<InProgressData>();
    if (item.IsDocument()) {
      DecodeInProgress(item.Doc(), op.get());
    } else {
      // Kept in the list rather than skipped, so that it still counts towards total_inprog and is
      // tallied as unknown.
      op->Unreadable = true;
    }
    out->InProg.push_back(std::move(op));
  }
  return kit::Ok();
}

cmd::Document CurrentOpCommand() {
  std::vector<std::string> types(kCurrentOpTypes.begin(), kCurrentOpTypes.end());
  cmd::Document in;
  in.AppendArray("$in", types);
  cmd::Document command;
  // The command name has to come first, as MongoDB takes the first key of a command document as
  // the command.
  command.Append("currentOp", int32_t{1});
  command.Append("op", in);
  return command;
}

// Case decides between the full and the intent mode: R is shared and r is intent_shared. Any other
// text, such as the empty mode of an absent lock, gives an empty name, which makes addProcess skip
// the lock.
std::string_view lockAlias(std::string_view mode) {
  if (mode == "R") return "shared";
  if (mode == "W") return "exclusive";
  if (mode == "r") return "intent_shared";
  if (mode == "w") return "intent_exclusive";
  return {};
}

// Drops the port: app1:5123 gives app1, and a text without a colon is returned whole. Brackets
// protect the colons inside them, so [a:b]:5123 gives a:b, while an unclosed [a:b is cut at its
// first colon to [a. The result is a view into client, which must outlive it.
std::string_view ClientHost(std::string_view client) {
  if (client.starts_with('[')) {
    const size_t close = client.find(']');
    if (close != std::string_view::npos) return client.substr(1, close - 1);
  }
  return client.substr(0, client.find(':'));
}

// Adds one operation to the entry of key within family, creating both on first use. An operation
// passed as unknown counts as unknown even if it is active, and adds no time. An inactive one
// raises only count and, where they apply, blocked and collscan.
void aggregationsData::addProcess(std::string_view family, bool unknown, std::string_view key,
                                  const InProgressData& op) {
  if (key.empty()) return;
  // Keys that scrub to the same name share one entry. Checking the scrubbed name as well keeps
  // empty components out of metric names.
  std::string scrubbed = telemetry::ScrubMetricNameComponent(key);
  if (scrubbed.empty()) return;
  auto fam = families.find(family);
  if (fam == families.end()) fam = families.try_emplace(std::string(family)).first;
  familyData& d = fam->second[std::move(scrubbed)];
  ++d.count;
  if (unknown) {
    ++d.unknown;
  } else if (op.Active) {
    ++d.active;
    d.timeUs = SaturatingAdd(d.timeUs, ScaleAddSat(op.SecsRunning, 1'000'000, op.MicroSecsRunning));
    d.lockTimeUs = SaturatingAdd(d.lockTimeUs, op.LockStats.LockTimeSum());
  }
  if (op.WaitingForLock) ++d.blocked;
  if (op.PlanSummary == "COLLSCAN") ++d.collscan;
}

// Reports the error and returns whether polling should go on: false for missing privileges or an
// unsupported command, true for other errors. Both cases are recognised by the error code or by
// the text in any letter case. Missing privileges are tested first, so an error matching both is
// logged as such.
bool processCurrentOpErr(const kit::Error& err, checkin::State* state) {
  if (state != nullptr) state->Error("");
  const std::string text = Lower(err.text());
  const bool unauthorized = text.find("unauthorized") != std::string::npos ||
                            err.code() == int64_t{cmd::kCodeUnauthorized};
  if (unauthorized) {
    log::Warn("getProcesslist: no privileges for currentOp; exiting : ", err.text());
  } else if (text.find("no such command") != std::string::npos ||
             err.code() == kCodeCommandNotFound) {
    if (state != nullptr) state->Warn("");
    log::Warn("getProcesslist: currentOp unsupported; exiting : ", err.text());
    return false;
  }
  log::Warn("getProcesslist(...): ", err.text());
  return !unauthorized;
}

// Writes one gauge per key and suffix, plus one total per family. With the prefix
// mongo.processlist. a getmore operation gives mongo.processlist.op.getmore.count, and the sum
// over the op family's keys goes to mongo.totals.processlist.op.count. A family is created
// together with its first key, so one without operations gets no totals either.
void addCurrentOpMetrics(telemetry::Sample& sample, const aggregationsData& aggs,
                         std::string_view prefix) {
  struct Suffix {
    std::string_view name;
    int64_t familyData::*field;
    bool callers_only;
  };
  static constexpr Suffix kSuffixes[] = {
      {".count", &familyData::count, false},
      {".time_us", &familyData::timeUs, false},
      {".lock_time_us", &familyData::lockTimeUs, false},
      {".blocked", &familyData::blocked, false},
      {".no_index.tput", &familyData::collscan, false},
      {".active", &familyData::active, true},
      {".unknown", &familyData::unknown, true},
  };
  for (const auto& [family, keys] : aggs.families) {
    const bool callers = family == "callers";
    double totals[std::size(kSuffixes)] = {};
    for (const auto& [key, data] : keys) {
      const std::string base = fmt::format("{}{}.{}", prefix, family, key);
      for (size_t i = 0; i < std::size(kSuffixes); ++i) {
        // The classifier passes unknown as true for callers only, so the split into active and
        // unknown is written for that family alone.
        if (kSuffixes[i].callers_only && !callers) continue;
        const double v = static_cast<double>(data.*kSuffixes[i].field);
        sample.Add(base + std::string(kSuffixes[i].name), v, telemetry::kGauge);
        totals[i] += v;
      }
    }
    for (size_t i = 0; i < std::size(kSuffixes); ++i) {
      if (kSuffixes[i].callers_only && !callers) continue;
      sample.Add(fmt::format("mongo.totals.processlist.{}{}", family, kSuffixes[i].name), totals[i],
                 telemetry::kGauge);
    }
  }
}

telemetry::Sample TickSample(uint64_t host, ts::Ts at, const aggregationsData& aggs,
                             const TickCounts& counts) {
  telemetry::Sample s = telemetry::NewSample(host, at);
  addCurrentOpMetrics(s, aggs, "mongo.processlist.");
  // Written even at zero, unlike the gauges above, which exist only for keys seen in this tick.
  const std::pair<const char*, int64_t> totals[] = {
      {"mongo.processlist.total_inprog", counts.inprog},
      {"mongo.processlist.total_active", counts.active},
      {"mongo.processlist.total_inactive", counts.inactive},
      {"mongo.processlist.total_unknown", counts.unknown},
      {"mongo.processlist.total_internal", counts.internal},
      {"mongo.processlist.total_blocked", counts.blocked},
      {"mongo.processlist.total_collscan", counts.collscan},
  };
  for (const auto& [name, v] : totals) s.Add(name, static_cast<double>(v), telemetry::kGauge);
  return s;
}

// Null is accepted for queue and events: no digest is queued then, and long runners are marked as
// reported without an event. The pointers are kept, so what they point to must outlive the
// classifier.
Classifier::Classifier(DigestQueue* queue, eventreporter::EventChan* events, bool slow_log,
                       kit::Duration long_running_threshold, const Options& options)
    : queue_(queue),
      events_(events),
      slow_log_(slow_log),
      threshold_ns_(
          std::chrono::duration_cast<std::chrono::nanoseconds>(long_running_threshold).count()),
      options_(options) {}

// Takes a whole tick's operations in one call, since a connection missing from ops is forgotten at
// the end. If connection 7 is over the threshold in ticks 1 and 2, under it in 3 and over it in 4,
// events are raised in 1 and 4 only, given room in the channel. The tallies are added to, so
// per-tick figures need empty aggs and counts.
void Classifier::Classify(const std::vector<std::shared_ptr<InProgressData>>& ops,
                          aggregationsData& aggs, TickCounts& counts) {
  seen_long_running_.clear();
  held_back_ = 0;
  counts.inprog += static_cast<int64_t>(ops.size());
  for (const auto& op : ops) ClassifyOne(*op, aggs, counts);
  // Connections no longer over the threshold may raise a new event later.
  std::erase_if(reported_long_running_,
                [this](int64_t id) { return !seen_long_running_.contains(id); });
  if (held_back_ > 0) {
    log::Warn(
        "getProcesslist: event channel busy; long-running query events held back for a "
        "later tick: ",
        held_back_);
  }
}

// Each operation raises exactly one of internal, inactive, unknown and active; blocked and
// collscan are counted on top. The users family is filled before the activity test, so it also
// covers inactive operations, while the query, op and lock families see only those with a digest.
void Classifier::ClassifyOne(const InProgressData& op, aggregationsData& aggs, TickCounts& counts) {
  if (op.Unreadable) {
    ++counts.unknown;
    return;
  }
  if (op.Client.empty()) {
    ++counts.internal;
    return;
  }
  std::string user;
  // With no user or several, the operation is credited to none, and the tracker below is told an
  // empty name.
  if (op.EffectiveUsers.size() == 1) {
    user = op.EffectiveUsers.front().User;
    aggs.addProcess("users", false, user, op);
  }
  if (slow_log_ && op.ConnectionID > 0 && options_.tracker != nullptr) {
    options_.tracker->AddConnectionMetaFromProcesslist(op.ConnectionID, op.Client, user);
  }
  if (op.WaitingForLock) ++counts.blocked;
  const std::string_view host = ClientHost(op.Client);
  if (!op.Active) {
    ++counts.inactive;
    aggs.addProcess("callers", false, host, op);
    return;
  }
  auto unknown = [&] {
    ++counts.unknown;
    aggs.addProcess("callers", true, host, op);
  };
  // A collection name may itself contain dots, so the split is at the first one: shop.orders.eu
  // gives orders.eu.
  const size_t dot = op.Ns.find('.');
  if (dot == std::string::npos) return unknown();
  const std::string collection(TrimSpace(std::string_view(op.Ns).substr(dot + 1)));
  // Without a command document, and outside $cmd, the query field is taken as a bare filter that
  // names no collection; it is digested as a legacy find with the collection from the namespace in
  // front.
  const bool legacy = collection != "$cmd" && op.Command.empty();

  digest_.clear();
  if (legacy && !collection.empty()) {
    digest_ = mongodigest::DigestString(collection);
    digest_ += '.';
  }
  bool legacy_find = false;
  kit::Status converted = kit::Ok();
  if (!op.Command.empty() && op.Op == "remove") {
    std::optional<cmd::Value> q = op.Command.view().Get("q");
    if (!q) return unknown();
    cmd::Document remove;
    // The remove is rebuilt as a command with the filter's fields beside the name: on shop.users,
    // a q of {"age":5} becomes {"delete":"users","age":5}. A q of another type is logged and
    // leaves the delete element alone to be digested.
    remove.Append("delete", collection);
    if (q->IsDocument()) {
      for (const cmd::Value& e : q->Doc().Elements()) remove.AppendValue(e.key(), e);
    } else {
      log::Warn("getProcesslist: the q of a remove is not a document: ",
                bsonv::TypeName(static_cast<bsonv::Type>(q->type())));
    }
    converted = bsonv::FromBson(remove.bson(), doc_);
  } else {
    const cmd::Document& source = op.Command.empty() ? op.Query : op.Command;
    legacy_find = legacy;
    converted = bsonv::FromBson(source.bson(), doc_);
  }
  if (!converted.ok()) {
    log::Debug("getProcesslist: cannot read the command of connection ", op.ConnectionID, ": ",
               converted.error().text());
    return unknown();
  }
  // Remembered so that a digest with nothing behind the collection prefix is told apart from a
  // real one: if ParseBSON adds no text to users., the operation is unknown.
  const size_t prefix = digest_.size();
  const parsebson::ParseResult parsed = parsebson::ParseBSON(doc_, digest_, legacy_find);
  if (parsed.command.empty() || digest_.size() == prefix) return unknown();
  const uint64_t id = ident::IDFromString(digest_);
  static const uint64_t kEmptyID = ident::IDFromString("");
  if (id == kEmptyID) return unknown();

  // One digest goes out per operation, so a query running on two connections is queued twice in
  // the same tick.
  if (queue_ != nullptr) {
    api::Query q;
    q.Id = id;
    q.Digest = digest_;
    queue_->QueueQueryDigest(std::move(q));
  }
  if (op.PlanSummary == "COLLSCAN") ++counts.collscan;
  aggs.addProcess("callers", false, host, op);
  aggs.addProcess("query", false, HexID(id), op);
  aggs.addProcess("op", false, op.Op, op);
  aggs.addProcess("lock.collection", false, lockAlias(op.Locks.Collection), op);
  aggs.addProcess("lock.database", false, lockAlias(op.Locks.Database), op);
  aggs.addProcess("lock.global", false, lockAlias(op.Locks.Global), op);
  aggs.addProcess("lock.mmapv1journal", false, lockAlias(op.Locks.MMAPV1Journal), op);
  aggs.addProcess("lock.metadata", false, lockAlias(op.Locks.Metadata), op);
  aggs.addProcess("lock.oplog", false, lockAlias(op.Locks.OpLog), op);
  CheckLongRunning(op, id);
  ++counts.active;
}

// Raises at most one event for a connection while it stays over the threshold from tick to tick. A
// threshold of zero or less turns the check off, and an operation without a positive connection id
// is skipped, since the id is the key of both sets.
void Classifier::CheckLongRunning(const InProgressData& op, uint64_t query_id) {
  if (threshold_ns_ <= 0 || op.ConnectionID <= 0) return;
  const int64_t running_ns =
      ScaleAddSat(op.SecsRunning, 1'000'000'000, ScaleAddSat(op.MicroSecsRunning, 1000, 0));
  if (running_ns <= threshold_ns_) return;
  // Marked before the test for an earlier report, because Classify forgets reported connections
  // missing from this set; otherwise a long runner would raise an event again on every second
  // tick.
  seen_long_running_.insert(op.ConnectionID);
  if (reported_long_running_.contains(op.ConnectionID)) return;
  // The other collectors offer their events without waiting, so this one never waits and
  // fills the channel up to its share only. An event held back is not marked as raised: the
  // connection raises it on a later tick if it is still over the threshold then.
  if (events_ != nullptr && (events_->Len() >= OwnEventShare(events_->Cap()) ||
                             !events_->TrySend(LongRunningEvent(op, query_id, running_ns)))) {
    // With a capacity of 5 the share is 5 - 2 = 3, so a channel already holding 3 events takes no
    // more from here. A capacity of 0 gives a share of 0 and holds back each event.
    ++held_back_;
    return;
  }
  reported_long_running_.insert(op.ConnectionID);
}

// Duration keeps the fraction of a second while the message rounds to whole seconds: 12.7 is
// written as 13.
api::Event Classifier::LongRunningEvent(const InProgressData& op, uint64_t query_id,
                                        int64_t running_ns) const {
  const double seconds = static_cast<double>(running_ns) / 1e9;
  const std::string hex = HexID(query_id);
  api::Event e;
  e.Type = std::string(kLongRunningEvent);
  e.Level = "info";
  e.Start = ts::Now(options_.clock != nullptr ? *options_.clock : kit::RealClock());
  e.UUID = uuid::Rand();
  e.Host = options_.host_id;
  e.Metric = "host.queries.q." + hex + ".time_us";
  e.Duration = seconds;
  e.Digest = query_id;
  e.Message = "Query " + hex + " ";
  if (!op.Ns.empty()) e.Message += "on namespace '" + op.Ns + "' ";
  e.Message += fmt::format("has been running for {:.0f} seconds.", seconds);
  return e;
}

// Blocks the calling thread until the task ends, which happens when ticks closes or
// processCurrentOpErr gives up.
void getProcesslistMockable(kit::Chan<telemetry::Sample>& samples, polytick::TickChan& ticks,
                            DigestQueue* queue, eventreporter::EventChan* events,
                            checkin::State* state, bool slow_log,
                            kit::Duration long_running_threshold, const mongoConn& conn,
                            const Options& options) {
  kit::BlockOn(getProcesslistTask(samples, ticks, queue, events, state, slow_log,
                                  long_running_threshold, conn, options));
}

// samples, ticks and conn are held by reference across suspensions, so they must outlive the
// coroutine; options is a copy, so the caller's object may be gone by the time the task resumes.
kit::Coro<> getProcesslistTask(kit::Chan<telemetry::Sample>& samples, polytick::TickChan& ticks,
                               DigestQueue* queue, eventreporter::EventChan* events,
                               checkin::State* state, bool slow_log,
                               kit::Duration long_running_threshold, const mongoConn& conn,
                               Options options) {
  Options opts = options;
  if (opts.host_id == 0) opts.host_id = dbagent::options.host_id;
  Classifier classifier(queue, events, slow_log, long_running_threshold, opts);
  const cmd::Document command = CurrentOpCommand();
  while (std::optional<kit::WallTime> tick = co_await kit::Recv(ticks)) {
    ProcessList list;
    if (kit::Status st = conn.RunCommandDefaultDB(command, &list); !st.ok()) {
      if (!processCurrentOpErr(st.error(), state)) co_return;
      // Sends a failed poll down the empty-list path below, whatever the list holds by now.
      list.InProg.clear();
    }
    if (list.InProg.empty()) {
      if (state != nullptr) state->Error("");
      continue;
    }
    aggregationsData aggs;
    TickCounts counts;
    classifier.Classify(list.InProg, aggs, counts);
    samples.Send(TickSample(opts.host_id, ts::FromTime(*tick), aggs, counts));
    if (state != nullptr) state->Ok();
  }
}

// Without a command connector it logs a warning and returns without touching state or reading a
// tick.
void GetProcesslist(kit::Chan<telemetry::Sample>& samples, polytick::TickChan& ticks,
                    DigestQueue* queue, eventreporter::EventChan* events, checkin::State* state,
                    bool slow_log, kit::Duration long_running_threshold, const Options& options) {
  const cmd::MongoDBConnector* conn = cmd::commandConnector();
  if (conn == nullptr) {
    log::Warn("getProcesslist: no command connector");
    return;
  }
  getProcesslistMockable(samples, ticks, queue, events, state, slow_log, long_running_threshold,
                         *conn, options);
}

// The awaitable form of GetProcesslist. The references are passed on to the inner task, so they
// must stay valid until it finishes.
kit::Coro<> GetProcesslistTask(kit::Chan<telemetry::Sample>& samples, polytick::TickChan& ticks,
                               DigestQueue* queue, eventreporter::EventChan* events,
                               checkin::State* state, bool slow_log,
                               kit::Duration long_running_threshold, Options options) {
  const cmd::MongoDBConnector* conn = cmd::commandConnector();
  if (conn == nullptr) {
    log::Warn("getProcesslist: no command connector");
    co_return;
  }
  co_await getProcesslistTask(samples, ticks, queue, events, state, slow_log,
                              long_running_threshold, *conn, options);
}

}  // namespace tq::processlist
