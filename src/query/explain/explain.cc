/*
 * Samples pass through this stage, and some leave it with an execution plan attached. Handle
 * offers those that canExplain accepts to a bounded work queue; the others go straight to the
 * output, so they can overtake queued ones. A worker runs explainSamples, where ExplainOne has
 * explainQuery rebuild the raw command, send it to the server and turn the reply into JSON and
 * metrics. Both threads use the query blacklist, which has its own lock, while the set of ids that
 * passed canExplain belongs to Handle. When the input closes, Handle stops the worker and joins
 * it.
 */
#include "query/explain/explain.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "foundation/ident/ident.h"
#include "foundation/log/log.h"
#include "foundation/pretty/bson.h"
#include "foundation/ts/ts.h"
#include "kit/gotext.h"
#include "kit/json_writer.h"
#include "kit/panic.h"
#include "kit/select.h"
#include "kit/task.h"
#include "query/bsonv/bson.h"
#include "query/bsonv/driver.h"
#include "query/bsonv/write.h"

namespace tq::explain {

namespace {

using bsonv::Element;
using bsonv::Elements;
using bsonv::Type;
using bsonv::Value;

// ExplainOne compares a failure with the errors built from these two texts to choose between
// blacklisting the query, blacklisting the database and just logging.
constexpr std::string_view kBlacklistedText = "blacklisted database or query";
constexpr std::string_view kUnauthorizedText = "unauthorized (db)";

std::string_view Trim(std::string_view s) {
  // std::isspace is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes, hence the cast.
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of a number of any BSON numeric type.
std::optional<double> Number(const Element* e) {
  // Accepting null lets callers pass the result of Find directly; a missing member and a
  // non-numeric one then look the same.
  if (e == nullptr) return std::nullopt;
  switch (e->value.type()) {
    case Type::kDouble:
      return e->value.AsDouble();
    case Type::kInt32:
      return e->value.AsInt32();
    case Type::kInt64:
      return static_cast<double>(e->value.AsInt64());
    default:
      return std::nullopt;
  }
}

// The elements of a non-empty document member, or none.
std::optional<Elements> NonEmptyDoc(const Elements& doc, std::string_view key) {
  const Element* e = doc.Find(key);
  // An empty document counts as missing, so callers handle both with one test.
  if (e == nullptr || !e->value.Is(Type::kDocument) || e->value.AsElements().empty()) {
    return std::nullopt;
  }
  return e->value.AsElements();
}

// A one-line text of any value.
std::string ValueText(const Value& v) {
  // DebugString prints elements, not a bare value, so the value is wrapped under a one-letter key
  // and the wrapping is cut off again. For {"v":12}, 8 characters long, substr(5, 2) leaves 12.
  bsonv::Document holder;
  if (!holder.AppendCopy("v", v).ok()) return "<too deep>";
  std::string text = bsonv::DebugString(holder.root());
  // {"v":X} -> X
  if (text.size() > 6 && text.rfind("{\"v\":", 0) == 0) return text.substr(5, text.size() - 6);
  return text;
}

bool UnauthorizedError(const kit::Error& err) {
  // The text is searched as well as the code, so an error without the code is still recognised by
  // wording such as "not authorized" or "Authorization failed".
  return err.code() == cmd::kCodeUnauthorized ||
         Lower(err.text()).find("authoriz") != std::string::npos;
}

// Database names a sample must not hold to be explained.
bool SafeDatabaseName(std::string_view db) {
  // An empty name passes this test; ExplainOne turns it away later.
  return db.find_first_of("`'\"\\.; ") == std::string_view::npos;
}

// Sends a sample of metrics, waiting for room; a channel closed by the shutdown drops it.
void SendMetrics(MetricChan& metrics, telemetry::Sample sample) {
  if (!metrics.SendUnlessClosed(std::move(sample))) {
    log::Debug("metric channel closed, no-index metrics dropped");
  }
}

uint32_t UnixSeconds(const kit::Clock& clock) {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  // A clock before the epoch gives 0, where a plain cast would wrap to a huge unsigned time.
  return s <= 0 ? 0 : static_cast<uint32_t>(s);
}

// Runs on scope exit.
template <class F>
class Finally {
 public:
  explicit Finally(F f) : f_(std::move(f)) {}
  // A copy would run the function a second time when it is destroyed.
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;
  ~Finally() { f_(); }

 private:
  F f_;
};

}  // namespace

kit::Error errBlacklisted() { return kit::Error(std::string(kBlacklistedText)); }
kit::Error errUnauthorizedDb() { return kit::Error(std::string(kUnauthorizedText)); }

// ---- switch and blacklist

bool ExplainSwitch::Set(bool on) {
  State expected = State::kUnknown;
  // The exchange succeeds only from kUnknown, so the first call decides for good and later ones
  // return false, whatever they ask for.
  if (!state_.compare_exchange_strong(expected, on ? State::kOn : State::kOff)) return false;
  // Closed after the state is stored, so a waiter woken by the signal reads the decision and not
  // kUnknown.
  set_.Close("explain switch");
  return true;
}

ExplainSwitch::State ExplainSwitch::Get() const { return state_.load(); }

ExplainSwitch::State ExplainSwitch::Wait(kit::Signal& stop) {
  if (Get() != State::kUnknown) return Get();
  kit::Select().Recv(set_, [] {}).Recv(stop, [] {}).Wait();
  // The state is read again whichever signal fired: kUnknown means that the stop came first, and a
  // decision made at the same moment as the stop still counts.
  return Get();
}

bool QueryBlacklist::Record(uint64_t qid) {
  // Handle's thread refreshes entries while the worker records new ones, so each access to the
  // sketch takes the lock.
  std::lock_guard<std::mutex> l(mu_);
  return sketch_.Update(qid) == set::kSeen;
}

bool QueryBlacklist::Seen(uint64_t qid) const {
  std::lock_guard<std::mutex> l(mu_);
  return sketch_.Lookup(qid) == set::kSeen;
}

bool QueryBlacklist::RefreshIfSeen(uint64_t qid) {
  std::lock_guard<std::mutex> l(mu_);
  // The update is made only for an id already present, so asking about an unlisted query does not
  // blacklist it. Both steps share one lock and act on the same state.
  if (sketch_.Lookup(qid) != set::kSeen) return false;
  sketch_.Update(qid);
  return true;
}

// ---- indexes

bool cmpIndexes(const std::vector<std::string>& suggested,
                const std::vector<std::string>& index_fields) {
  // The suggestion has to be a leading part of the index: {a, b} is covered by an index on {a, b,
  // c}, but not by one on {b, a} or on {a} alone. An empty suggestion is covered by nothing.
  if (suggested.empty() || suggested.size() > index_fields.size()) return false;
  // Sort direction and hashing are ignored in the comparison: "-a", "$hashed:a" and "a" all become
  // "a". The hash prefix goes first because a minus sign may follow it.
  const auto strip = [](std::string_view f) {
    if (f.rfind("$hashed:", 0) == 0) f.remove_prefix(8);
    if (!f.empty() && f.front() == '-') f.remove_prefix(1);
    return f;
  };
  for (size_t i = 0; i < suggested.size(); ++i) {
    if (strip(suggested[i]) != strip(index_fields[i])) return false;
  }
  return true;
}

IndexReport getIndexes(const Value& parsed_query, const IndexLister& listIndexes) {
  IndexReport r;
  if (auto s = getPlanIndex(parsed_query)) r.suggested = std::move(*s);
  // MongoDB indexes _id by default, so this suggestion counts as covered before any index is
  // listed.
  r.covered = r.suggested.size() == 1 && r.suggested[0] == "_id";
  std::vector<bsonv::Document> docs = listIndexes ? listIndexes() : std::vector<bsonv::Document>{};
  // Tells an empty or failed listing from one that shows no fitting index; explainQuery gives a
  // hint only in the second case.
  r.listed = !docs.empty();
  for (bsonv::Document& d : docs) {
    std::vector<std::string> fields;
    if (const Element* key = d.Find("key"); key != nullptr && key->value.Is(Type::kDocument)) {
      for (const Element& f : key->value.AsElements()) fields.emplace_back(f.key);
    }
    // One index without key fields ends the scan and empties the list, while `listed` stays true
    // and `covered` keeps what the earlier indexes gave.
    if (fields.empty()) {
      r.indexes.clear();
      return r;
    }
    if (!r.covered && cmpIndexes(r.suggested, fields)) r.covered = true;
    r.indexes.push_back(std::move(d));
  }
  return r;
}

// ---- the index hint

namespace {

bool IsIdentifier(std::string_view s) {
  // Spelled out for ASCII so that the result does not depend on the locale.
  const auto letter = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  };
  if (s.empty() || !letter(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

bool IsDottedIdentifier(std::string_view s) {
  for (;;) {
    const size_t dot = s.find('.');
    // Without a dot, find gives npos and substr returns the whole rest. "app.users" passes as two
    // parts, while "a..b" and "a." fail on an empty part.
    if (!IsIdentifier(s.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

std::string IndexHint(std::string_view collection, const std::vector<std::string>& fields) {
  std::string hint;
  // Collection orders with fields user_id and addr.city gives db.orders.createIndex({user_id:1,
  // "addr.city":1}). A collection such as my-coll is not valid after a dot in shell syntax and
  // becomes db.getCollection("my-coll").
  if (IsDottedIdentifier(collection)) {
    hint = "db.";
    hint += collection;
  } else {
    hint = "db.getCollection(";
    kit::AppendJsonString(hint, collection);
    hint += ')';
  }
  hint += ".createIndex({";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) hint += ", ";
    if (IsIdentifier(fields[i])) {
      hint += fields[i];
    } else {
      kit::AppendJsonString(hint, fields[i]);
    }
    hint += ":1";
  }
  hint += "})";
  return hint;
}

// ---- the stage

Explainer::Explainer(Settings settings)
    : settings_(std::move(settings)),
      clock_(settings_.clock != nullptr ? *settings_.clock : kit::RealClock()),
      db_blacklist_(kDbBlacklistSlots) {}

const cmd::MongoDBConnector* Explainer::connector() const {
  // The fallback is looked up at each call, and the result may be null, which explainQuery reports
  // as an error.
  return settings_.connector != nullptr ? settings_.connector : cmd::commandConnector();
}

bool Explainer::TextWithheld() const {
  const bool flag = settings_.sample_text && settings_.sample_text->Get();
  // The sample_text flag, when present and set, overrides disable_sampling_text but not
  // comment_mode, which withholds the text regardless.
  return (settings_.disable_sampling_text && !flag) || settings_.comment_mode;
}

bool Explainer::DbRejected(std::string_view db) const {
  const uint32_t now = UnixSeconds(clock_);
  std::lock_guard<std::mutex> l(db_mu_);
  const lastseen32p::Seen seen = db_blacklist_.Lookup(ident::IDFromString(db));
  // The 64-bit casts let the subtraction go below zero when the clock reads less than the window,
  // instead of wrapping. An entry exactly kDbBlacklistSeconds old no longer rejects.
  return seen.answer == set::kSeen &&
         static_cast<int64_t>(seen.time) > static_cast<int64_t>(now) - kDbBlacklistSeconds;
}

void Explainer::RejectDb(std::string_view db) {
  const uint32_t now = UnixSeconds(clock_);
  std::lock_guard<std::mutex> l(db_mu_);
  db_blacklist_.Update(ident::IDFromString(db), now);
}

bool Explainer::canExplain(std::string_view text, uint64_t qid, set::Sketch& explained,
                           QueryBlacklist& blacklist) {
  if (qid == 0) return false;
  // The refresh marks a blacklisted query as recently used each time it turns up, not just when it
  // was first rejected.
  if (blacklist.RefreshIfSeen(qid)) return false;
  // The text is searched only for ids not found in `explained`, which saves the scan for repeated
  // queries. The match is case-sensitive and may be anywhere in the text, so a collection called
  // explain_jobs is enough to blacklist the query.
  if (explained.Lookup(qid) != set::kSeen && text.find("explain") != std::string_view::npos) {
    blacklist.Record(qid);
    return false;
  }
  // Marks the id as having passed these checks; it does not mean that a plan was obtained.
  explained.Update(qid);
  return true;
}

namespace {

struct WorkerState {
  explicit WorkerState(uint64_t slots) : blacklist(slots) {}
  QueryBlacklist blacklist;
  SampleChan work{kWorkerQueue};
  kit::Signal stop;  // Handle's input is closed
  kit::Signal done;  // the worker ended
};

}  // namespace

void Explainer::Handle(ExplainSwitch& sw, SampleChan& in, SampleChan& out, MetricChan& metrics,
                       EventChan& events, features::Feature* feature) {
  (void)events;
  // Shared by Handle and the worker's closure, so the channel and signals exist until both have
  // let go of them.
  auto state = std::make_shared<WorkerState>(settings_.max_sample_slots);
  set::Sketch explained(settings_.max_sample_slots);
  kit::Task worker = kit::Go("explainSamples", [this, &sw, &in, &out, &metrics, feature, state] {
    explainSamples(sw, state->stop, in, state->work, out, metrics, state->done, feature,
                   state->blacklist);
  });
  // However the loop ends, the worker gets its end and is waited for.
  Finally end([&] {
    // The order matters: stop wakes a worker still waiting for the switch and makes it skip
    // further explains, then closing the work channel ends its receive loop. The join must come
    // before Handle returns, because the closure refers to Handle's parameters.
    state->stop.Close();
    if (!state->work.Closed()) state->work.Close();
    state->done.Wait();
    worker.Join();
  });

  while (std::optional<api::QuerySample> s = in.Recv()) {
    // canExplain comes last because it changes the sketches; a sample that fails a cheaper test
    // leaves no trace in them.
    const bool candidate = SafeDatabaseName(s->Database) && !s->Truncated &&
                           s->SampleError.empty() && s->Text.has_value() && !s->Text->empty() &&
                           canExplain(*s->Text, s->Query, explained, state->blacklist);
    // While the switch is still undecided, samples are queued and wait for the worker. TrySend
    // does not block, so a full queue sends the sample on without a plan instead of holding up the
    // stage.
    if (candidate && sw.Get() != ExplainSwitch::State::kOff && state->work.TrySend(std::move(*s))) {
      continue;
    }
    // Relies on a refused TrySend leaving the sample intact.
    out.Send(std::move(*s));
  }
}

void Explainer::explainSamples(ExplainSwitch& sw, kit::Signal& stop, const SampleChan& stage_in,
                               SampleChan& in, SampleChan& out, MetricChan& metrics,
                               kit::Signal& done, features::Feature* feature,
                               QueryBlacklist& blacklist) {
  // Handle waits for this signal, so it has to close on the early return as well as at the end.
  Finally closing([&] { done.Close(); });
  // A stop that arrives before any decision leaves kUnknown, which is treated like kOff.
  if (sw.Wait(stop) != ExplainSwitch::State::kOn) {
    log::Print("Explains disabled, exit explainSamples");
    // What was already offered goes on unchanged.
    while (std::optional<api::QuerySample> s = in.Recv()) out.Send(std::move(*s));
    return;
  }
  while (std::optional<api::QuerySample> s = in.Recv()) {
    // Once the stage's input is closed (the shutdown) or the stage has ended, what is still
    // queued goes on unexplained: its explains must not hold the shutdown up.
    if (!stage_in.Closed() && !stop.Closed()) ExplainOne(*s, metrics, feature, blacklist);
    // The sample goes on whether or not it got a plan; a failed explain never loses it.
    out.Send(std::move(*s));
  }
}

void Explainer::ExplainOne(api::QuerySample& s, MetricChan& metrics, features::Feature* feature,
                           QueryBlacklist& blacklist) {
  const std::string& db = s.Database;
  if (db.empty() || db == "unknown_database" || db == "null_database") {
    log::Debug("Can't EXPLAIN query for unknown database");
    return;
  }
  // A database that refused an explain is skipped until its entry ages out, which spares the
  // server a request per sample.
  if (DbRejected(db)) return;

  // A missing key reads as empty. The views point into s.Internal, which must stay unchanged while
  // explainQuery reads the raw command through one of them.
  const auto internal = [&](const char* key) -> std::string_view {
    auto it = s.Internal.find(key);
    return it == s.Internal.end() ? std::string_view() : std::string_view(it->second);
  };
  const std::string collection(Trim(internal("collection")));
  const bool find = !internal("find").empty();
  const std::string_view text = s.Text ? std::string_view(*s.Text) : std::string_view();

  kit::Result<Explained> r = explainQuery(s.Query, text, internal("bson"), db, collection, find,
                                          TextWithheld(), blacklist);
  if (r.ok()) {
    // The plan is empty when the text is withheld, but metrics from the insights can still be sent
    // below.
    s.Plan = r->plan;
    const std::vector<telemetry::Specimen> points = r->insights.getMetrics(s.Query);
    if (!points.empty()) {
      telemetry::Sample sample = telemetry::NewSample(settings_.host_id, ts::Now(clock_));
      for (const telemetry::Specimen& p : points) sample.Add(p.Name, p.Value, p.Type);
      SendMetrics(metrics, std::move(sample));
    }
    if (feature != nullptr) feature->SetState(features::ServiceState::kOk);
  } else if (r.error() == errUnauthorizedDb()) {
    log::Debugf("Rejected by Db blacklist {}", db);
    RejectDb(db);
  } else if (r.error() == errBlacklisted()) {
    log::Debugf("Rejected by Query blacklist {} / {:016x}", db, s.Query);
    // Most rejections are already recorded inside explainQuery; this also catches the system
    // databases and unrecognised replies, which it returns without recording.
    blacklist.Record(s.Query);
  } else {
    // Other failures, such as a lost connection, blacklist nothing, so a later sample of the query
    // is tried again. The message gives the length of the query text, not the text itself.
    log::Printf("Can't EXPLAIN query {} / {:016x} ({} bytes): {}", db, s.Query, text.size(),
                r.error().text());
  }
}

kit::Result<Explained> Explainer::explainQuery(uint64_t qid, std::string_view text,
                                               std::string_view raw_bson, const std::string& db,
                                               const std::string& collection, bool find,
                                               bool withheld, QueryBlacklist& blacklist) const {
  static constexpr std::array<std::string_view, 4> kSystemDbs = {"admin", "config", "local",
                                                                 "system"};
  const std::string lower_db = Lower(db);
  if (std::find(kSystemDbs.begin(), kSystemDbs.end(), lower_db) != kSystemDbs.end()) {
    log::Debug("admin/config query\n");
    return errBlacklisted();
  }
  // Records the query before returning, so canExplain turns later samples of it away in Handle,
  // before they take a place in the work queue.
  const auto reject = [&](const std::string& warning) {
    blacklist.Record(qid);
    log::Warn(warning);
    return errBlacklisted();
  };
  if (collection.empty())
    return reject(fmt::format("errBlacklisted: no collection for {:016x}\n", qid));
  if (collection == "system.profile") {
    return reject(fmt::format("errBlacklisted: query {:016x} on collection {}\n", qid, collection));
  }
  if (raw_bson.empty()) {
    return reject(fmt::format("errBlacklisted: empty rawBson for {:016x}\n", qid));
  }

  bsonv::Document doc;
  // The size is checked before decoding, so an oversized command costs no parsing. Both failures
  // then share one path.
  kit::Status decoded =
      raw_bson.size() > kMaxRawCommandBytes
          ? kit::Status(kit::Error(fmt::format("document of {} bytes exceeds the limit of {} bytes",
                                               raw_bson.size(), kMaxRawCommandBytes)))
          : bsonv::FromBsonBytes(reinterpret_cast<const uint8_t*>(raw_bson.data()), raw_bson.size(),
                                 doc);
  if (!decoded.ok()) {
    blacklist.Record(qid);
    log::Warnln("Unmarshal ERR:", decoded.error().text());
    return errBlacklisted();
  }
  log::Debugf("Explain Unmarshalled bson: {{{}}}\n", bsonv::DebugString(doc.root()));
  // Past this check source[0] exists, which the choice of command form below depends on.
  if (doc.empty()) return reject(fmt::format("errBlacklisted: empty bdoc for {:016x}\n", qid));
  if (doc.Find("explain") != nullptr) {
    return reject(fmt::format("errBlacklisted: explain {:016x} queryString has explain\n", qid));
  }

  // The command, from the first element.
  Elements source = doc.root();
  // Every form but the aggregate one is wrapped: {"explain": command}.
  const bool aggregate = source[0].key == "aggregate" && source[0].value.Is(Type::kString);
  bsonv::Document command;
  // `body` is where the command is written, either the root or the nested document, so the
  // branches below need not know which.
  Elements body = aggregate ? command.root() : command.root().AppendDocument("explain");
  std::string command_collection = collection;
  // Keeps a copy failure from any branch until the single check after them.
  kit::Status copied = kit::Ok();
  const auto copy_or_null = [&](std::string_view key, const Element* e) {
    if (e == nullptr) {
      // A missing member is sent as an explicit null rather than left out.
      body.AppendNull(key);
    } else if (kit::Status st = body.AppendCopy(key, e->value); !st.ok()) {
      copied = st;
    }
  };
  const Element& first = source[0];
  if (first.key == "$query") {
    // The wrapped filter of a legacy query: explained as a find on the sample's collection.
    if (!first.value.Is(Type::kDocument)) {
      return reject(fmt::format("errBlacklisted: {:016x} not a valid $query {}\n", qid,
                                ValueText(first.value)));
    }
    body.AppendString("find", collection);
    copy_or_null("filter", &first);
  } else if (first.key == "find") {
    if (!first.value.Is(Type::kString)) {
      return reject(fmt::format("errBlacklisted: invalid find {:016x}\n", qid));
    }
    // The name in the command itself replaces the sample's and is also used later for listing
    // indexes and for the hint. Of the other members only the filter is carried over, not a sort
    // or projection.
    command_collection = std::string(Trim(first.value.AsString()));
    body.AppendString("find", command_collection);
    copy_or_null("filter", source.Find("filter"));
  } else if (first.key == "aggregate") {
    if (!first.value.Is(Type::kString)) {
      return reject(fmt::format("errBlacklisted: invalid aggregate {:016x}\n", qid));
    }
    command_collection = std::string(Trim(first.value.AsString()));
    body.AppendString("aggregate", command_collection);
    copy_or_null("pipeline", source.Find("pipeline"));
    copy_or_null("cursor", source.Find("cursor"));
    body.AppendBool("explain", true);
  } else if (find) {
    // Here the raw document is the filter itself: {"age": 5} on users becomes {"explain": {"find":
    // "users", "filter": {"age": 5}}}.
    body.AppendString("find", collection);
    Elements filter = body.AppendDocument("filter");
    for (const Element& e : source) {
      if (kit::Status st = filter.AppendCopy(e.key, e.value); !st.ok()) copied = st;
    }
  } else {
    return reject(fmt::format("errBlacklisted: explain unsupported query  {:016x} ({})\n", qid,
                              kit::Quote(first.key)));
  }
  if (!copied.ok()) {
    blacklist.Record(qid);
    log::Warnln("Unmarshal ERR:", copied.error().text());
    return errBlacklisted();
  }
  log::Debugf("Command to Explain: {{{}}}\n", bsonv::DebugString(body));

  kit::Result<cmd::Document> bson = bsonv::ToBson(command.root());
  if (!bson.ok()) return bson.error();

  const cmd::MongoDBConnector* conn = connector();
  if (conn == nullptr) return kit::Error("no connection to the server");
  kit::Result<cmd::Document> reply_bson = conn->RunCommandReply(db, *bson);
  if (!reply_bson.ok()) {
    log::Debugf("Explain failed: {}\n", reply_bson.error().text());
    // Reported apart from other errors, because it makes ExplainOne skip the whole database and
    // not just this query.
    if (UnauthorizedError(reply_bson.error())) return errUnauthorizedDb();
    return reply_bson.error();
  }
  bsonv::Document reply;
  if (kit::Status st = bsonv::FromBson(reply_bson->bson(), reply); !st.ok()) return st.error();
  log::Debugf("Explain result: {}\n", bsonv::DebugString(reply.root()));

  // A failure can also come as a normal reply with ok set to 0, so the reply is checked for the
  // same authorization signs as the error above.
  const Element* ok = reply.Find("ok");
  if (ok == nullptr) return kit::Error("invalid response from explain(): no 'ok'");
  const std::optional<double> ok_value = Number(ok);
  if (!ok_value) return kit::Error("invalid response from explain(): 'ok' NaN");
  if (*ok_value == 0) {
    const Element* errmsg = reply.Find("errmsg");
    const bool text_msg = errmsg != nullptr && errmsg->value.Is(Type::kString);
    // A missing or non-numeric code gives an empty optional, which never equals 13.0, so the
    // message text then decides.
    if (Number(reply.Find("code")) == 13.0 ||
        (text_msg && Lower(errmsg->value.AsString()).find("authoriz") != std::string::npos)) {
      return errUnauthorizedDb();
    }
    if (text_msg) return kit::Error("explain() failed: " + std::string(errmsg->value.AsString()));
    return kit::Error("invalid response from explain(): 'ok'=0");
  }

  Explained result;
  bsonv::Document plan;
  // Writes the members common to both reply shapes; planner version 1 gives the type
  // "mongo/json/1". Until it runs, `plan` stays empty, which the end of the method takes as no
  // plan found.
  const auto head = [&](const Value& explain, int64_t planner_version) -> kit::Status {
    if (kit::Status st = plan.AppendCopy("Explain", explain); !st.ok()) return st;
    plan.AppendString("ExplainType", fmt::format("mongo/json/{}", planner_version));
    plan.AppendArray("ExplainWarnings");
    return kit::Ok();
  };

  if (std::optional<Elements> qp = NonEmptyDoc(reply.root(), "queryPlanner")) {
    // A missing or non-numeric version becomes 0.
    const auto version = static_cast<int64_t>(Number(qp->Find("plannerVersion")).value_or(0));
    if (std::optional<Elements> wp = NonEmptyDoc(*qp, "winningPlan")) {
      // Analysed before the check for withheld text, so the metrics survive when the plan itself
      // must not be kept.
      result.insights = analyzePlan(*wp);
      if (withheld) return result;
      if (kit::Status st = head(qp->Find("winningPlan")->value, version); !st.ok()) {
        return st.error();
      }
      if (!aggregate) {
        const Element* parsed = qp->Find("parsedQuery");
        const std::string lister_db = db;
        const std::string lister_coll = command_collection;
        const IndexLister lister = [conn, lister_db, lister_coll] {
          std::vector<bsonv::Document> out;
          // Tells an error before the first index from one partway through, for the log only.
          // Indexes read before an error are returned either way.
          size_t seen = 0;
          kit::Status st = conn->client()->ListIndexes(
              lister_db, lister_coll, kListIndexesTimeLimit, [&](const cmd::DocView& v) {
                ++seen;
                const bson_t b = v.AsBson();
                bsonv::Document d;
                // An index that cannot be decoded is left out, and the listing goes on.
                if (bsonv::FromBson(&b, d).ok()) out.push_back(std::move(d));
                return true;
              });
          if (!st.ok()) {
            if (seen == 0) {
              log::Warnf("Error {} while listing indexes on collection {}\n", st.error().text(),
                         lister_coll);
            } else {
              log::Warnf("Error {} while getting indexes on collection {}\n", st.error().text(),
                         lister_coll);
            }
          }
          return out;
        };
        const IndexReport rep = getIndexes(parsed != nullptr ? parsed->value : Value(), lister);

        Elements in = plan.AppendDocument("Internal");
        if (!rep.indexes.empty()) {
          Elements list = in.AppendArray("Indexes");
          for (const bsonv::Document& d : rep.indexes) {
            Elements item = list.AppendDocument("");
            for (const Element& e : d) {
              if (kit::Status st = item.AppendCopy(e.key, e.value); !st.ok()) return st.error();
            }
          }
        }
        for (const char* key : {"namespace", "indexFilterSet", "plannerVersion", "parsedQuery"}) {
          if (const Element* e = qp->Find(key); e != nullptr) {
            if (kit::Status st = in.AppendCopy(key, e->value); !st.ok()) return st.error();
          }
        }
        if (!rep.suggested.empty()) {
          Elements fields = in.AppendArray("suggestedIndex");
          for (const std::string& f : rep.suggested) fields.AppendString("", f);
          in.AppendBool("suggestedIndexExists", rep.covered);
        }
        // Internal is still the last member at this point, so erasing the last position removes it
        // when nothing was added.
        if (in.empty()) plan.Erase(plan.size() - 1);
        // A hint needs a plan without an index and a suggestion that no listed index covers. If
        // nothing could be listed, the index might already exist, so no hint is given.
        if (!rep.covered && rep.listed && result.insights.noIndex && !rep.suggested.empty()) {
          Elements hints = plan.AppendDocument("ExplainHints");
          hints.AppendInt32("Version", 1);
          hints.AppendArray("Hints").AppendString("", IndexHint(command_collection, rep.suggested));
        }
      }
    }
  } else if (const Element* stages = reply.Find("stages"); stages != nullptr &&
                                                           stages->value.Is(Type::kArray) &&
                                                           !stages->value.AsElements().empty()) {
    // Unlike the branch above, this one has no insights to return, so a withheld aggregation gives
    // an empty result.
    if (withheld) return result;
    // The loop only looks for a planner version, in the first stage whose $cursor has a query
    // planner. The plan then stores the whole stages array, not just that stage.
    for (const Element& st : stages->value.AsElements()) {
      if (!st.value.Is(Type::kDocument)) continue;
      std::optional<Elements> cursor = NonEmptyDoc(st.value.AsElements(), "$cursor");
      if (!cursor) continue;
      std::optional<Elements> cqp = NonEmptyDoc(*cursor, "queryPlanner");
      if (!cqp) continue;
      const auto version = static_cast<int64_t>(Number(cqp->Find("plannerVersion")).value_or(0));
      if (kit::Status s = head(stages->value, version); !s.ok()) return s.error();
      break;
    }
  }

  // Reached for example when queryPlanner has no winning plan, or when no stage has a usable
  // $cursor. The error makes ExplainOne blacklist the query, so the same reply is not requested
  // again for each sample.
  if (plan.empty()) {
    // The printer's one-line form: the reply is the server's text.
    log::Debugf("unexpected explain() result: database={} collection={} query={} result={}", db,
                command_collection, text,
                pretty::prettyPrint(false, false, "", pretty::DescribeBson(reply_bson->bson())));
    return errBlacklisted();
  }
  // Sorted keys make the text independent of the order in which the server or the code above added
  // the members.
  kit::Result<std::string> json = bsonv::CompactJson(plan.root(), bsonv::KeyOrder::kSorted);
  if (!json.ok()) return json.error();
  result.plan = std::move(json).value();
  return result;
}

}  // namespace tq::explain
