/*
 * Builds one query event from one profile row. parseRow picks a builder by the exact operation
 * text; the builder sets the digest, the query id derived from it, the database, action and verb,
 * and parseRow then adds the measurements common to all operations. A null from a builder means no
 * event and ends the work there. Insert, update, remove and getmore form their digest around the
 * collection in the namespace, while find and command rows have a document copied and normalised.
 */
#include "query/profiler/parse.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/ident/ident.h"
#include "foundation/log/log.h"
#include "query/bsonv/write.h"
#include "query/parsebson/mongodigest.h"
#include "query/parsebson/parsebson.h"
#include "query/parsebson/stringer.h"
#include "query/profiler/unknown.h"

namespace tq::profiler {

namespace {

// Database and collection of a namespace; none when it has no '.' or starts with one.
struct Namespace {
  // Both are views into the text given to SplitNs, which must outlive them.
  std::string_view db;
  std::string_view coll;
};

// Splits at the first dot only, so a collection name keeps its own dots: "shop.a.b" gives "shop"
// and "a.b". A trailing dot is accepted and gives an empty collection.
std::optional<Namespace> SplitNs(std::string_view ns) {
  const size_t dot = ns.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return Namespace{ns.substr(0, dot), ns.substr(dot + 1)};
}

// A new event with the digest, its query id and the digested database.
EventRecord NewEvent(std::string digest, std::string_view db, std::string_view action,
                     std::string verb) {
  auto e = std::make_shared<queryevent::QueryEvent>();
  // The id is taken from the digest before the next line moves the text away.
  e->Qid = ident::IDFromString(digest);
  e->Qdigest = std::move(digest);
  e->Qdatabase = mongodigest::DigestString(db);
  e->Qaction = std::string(action);
  e->Qverb = std::move(verb);
  return e;
}

// An owned copy of a document of the row, which the normaliser may change and the sample text
// keeps.
kit::Result<bsonv::Document> Copy(const bsonv::Elements& doc) {
  bsonv::Document out;
  for (const bsonv::Element& e : doc) {
    if (kit::Status s = out.AppendCopy(e.key, e.value); !s.ok()) return s.error();
  }
  return out;
}

std::string Text(const std::optional<bsonv::Elements>& doc) {
  return doc ? bsonv::DebugString(*doc) : "";
}

std::string Text(const profilerCmdQuery& q) {
  return fmt::format("{{{} {} {}}}", q.Db, q.Find, Text(q.Filter));
}

// Only the collection name is digested; prefix and suffix go in as given. An unusable namespace
// gives null, which the callers pass on as "no event".
EventRecord CollectionEvent(const profilerRow& row, std::string_view prefix,
                            std::string_view suffix, std::string_view action, std::string verb) {
  std::optional<Namespace> ns = SplitNs(row.Ns);
  if (!ns) return nullptr;
  std::string digest(prefix);
  mongodigest::AppendDigestString(digest, ns->coll);
  digest += suffix;
  return NewEvent(std::move(digest), ns->db, action, std::move(verb));
}

// A count of the row as the event keeps it; a negative one (never written by a server) is 0.
uint64_t Count(int64_t n) { return n > 0 ? static_cast<uint64_t>(n) : 0; }

}  // namespace

EventRecord parseInsert(profilerRow& row) {
  return CollectionEvent(row, "insert into ", "", "query", "insert");
}

EventRecord parseUpdate(profilerRow& row) {
  return CollectionEvent(row, "update ", "", "query", "update");
}

EventRecord parseGetmore(profilerRow& row) {
  return CollectionEvent(row, "", ".getMore()", "fetch", "getmore");
}

EventRecord parseRemove(profilerRow& row) {
  // Servers before 3.6 record a delete without its command: no limit to show then.
  profilerCmdRemove cmd;
  // A missing command is accepted, but one that does not decode, such as a limit given as the text
  // "1", drops the row instead of yielding a digest without its limit.
  if (row.Command && !decodeCmdRemove(*row.Command, &cmd).ok()) return nullptr;
  return CollectionEvent(row, "delete from ", cmd.Limit > 0 ? " limit ?" : "", "query", "delete");
}

EventRecord parseQuery(profilerRow& row) {
  // The query document wins whenever the row has one, even if a command is there too.
  const std::optional<bsonv::Elements>& source = row.Query ? row.Query : row.Command;
  profilerCmdQuery q;
  kit::Status decoded =
      source ? decodeCmdQuery(*source, &q) : kit::Status(kit::Error("no query document"));
  log::Debugf("Parsed Query: {{{}}} {{{}}} {{{}}}", Text(row.Query), Text(row.Command), Text(q));
  // Decoding can succeed and still give no collection: a bare filter such as {age: {$gt: 30}} has
  // no "find". The warning then shows no error text, but the row is dropped all the same.
  if (!decoded.ok() || q.Find.empty()) {
    log::Warnf("Parse Query ERR: {{{}}} cmd: {{{}}}\n", decoded, Text(q));
    return nullptr;
  }
  std::string_view db = q.Db;
  if (db.empty()) {
    std::optional<Namespace> ns = SplitNs(row.Ns);
    if (ns) db = ns->db;
  }
  kit::Result<bsonv::Document> filter =
      q.Filter ? Copy(*q.Filter) : kit::Result<bsonv::Document>(bsonv::Document());
  if (!filter.ok()) {
    log::Debug(filter.error());
    return nullptr;
  }
  std::string buf;
  parsebson::ParseBSON(filter->root(), buf, true);
  if (buf.empty()) return nullptr;
  // ParseBSON leaves the part after the collection in buf: for the filter {color: "Red"} on
  // vehicles it is "find(color:?)", which makes "vehicles.find(color:?)".
  std::string digest = mongodigest::DigestString(q.Find) + "." + buf;
  EventRecord e = NewEvent(digest, db, "query", "find");
  e->QisCursorOp = row.CursorID > 0;
  e->QuncookedPlan = std::make_unique<PlanStringer>(row.source, row.ExecStats);
  // Without a filter there is no document to show, so the digest, "orders.find()" for example,
  // serves as the sample text. That later use is why NewEvent above gets a copy of it.
  if (!filter->empty()) {
    e->QuncookedText = std::make_unique<parsebson::BsonStringer>(std::move(*filter), q.Find, true);
  } else {
    e->Qtext = std::move(digest);
  }
  return e;
}

EventRecord parseCommand(profilerRow& row) {
  if (!row.Command) {
    log::Debugf("ParseCommand unmarshal err: {}\n", "no command document");
    return nullptr;
  }
  kit::Result<bsonv::Document> doc = Copy(*row.Command);
  if (!doc.ok()) {
    log::Debug(doc.error());
    return nullptr;
  }
  std::string buf;
  const parsebson::ParseResult parsed = parsebson::ParseBSON(doc->root(), buf, false);
  log::Debugf("ParseCommand digest: {{{}}} bson: {{{}}}\n", buf, bsonv::DebugString(*doc));
  if (buf.empty()) return nullptr;
  // Unlike the builders that need a collection, a command survives a namespace without a dot:
  // "admin" gives an event with an empty database.
  const std::optional<Namespace> ns = SplitNs(row.Ns);
  const std::string_view db = ns ? ns->db : std::string_view();
  const std::string_view coll = ns ? ns->coll : std::string_view();
  // A cursor left open, such as id 12, makes the action "fetch"; 0 means "query". parseQuery
  // instead keeps "query" and sets QisCursorOp. The digest is moved here, so it has to be logged
  // and tested for emptiness before.
  EventRecord e =
      NewEvent(std::move(buf), db, row.CursorID < 1 ? "query" : "fetch", parsed.command);
  e->QdigestTrunc = parsed.truncated;
  e->QuncookedText =
      std::make_unique<parsebson::BsonStringer>(std::move(*doc), std::string(coll), false);
  return e;
}

query::QueryEventPtr parseRow(profilerRow& row) {
  EventRecord e;
  if (row.Op == "query") {
    e = parseQuery(row);
  } else if (row.Op == "insert") {
    e = parseInsert(row);
  } else if (row.Op == "remove") {
    e = parseRemove(row);
  } else if (row.Op == "update") {
    e = parseUpdate(row);
  } else if (row.Op == "command") {
    e = parseCommand(row);
  } else if (row.Op == "getmore") {
    e = parseGetmore(row);
  } else {
    // Returns straight away, so the common fields below are not filled for an unknown operation.
    return parseUnknown(row);
  }
  if (e == nullptr) return nullptr;
  // At least 1 µs; a count of milliseconds beyond what nanoseconds hold saturates.
  constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max() / 1'000'000;
  // The clamp must come before the conversion to nanoseconds, which would otherwise overflow.
  // Negative values become 0 and then 1 µs; 119 stays 119 ms.
  e->Qduration = std::max<kit::Duration>(
      std::chrono::milliseconds(std::clamp<int64_t>(row.Millis, 0, kMaxMillis)),
      std::chrono::microseconds(1));
  e->Qorigin = row.Client;
  e->Quser = row.User;
  // Each count is floored at 0 before the sum, so a negative one cannot cancel the others or wrap
  // round.
  e->QrowsAffected = Count(row.Ninserted) + Count(row.Nmodified) + Count(row.Ndeleted);
  e->QrowsExamined = Count(row.DocsExamined);
  e->QrowsSent = Count(row.Nreturned);
  e->QbytesSent = row.ResponseLength;
  e->QlockTime = row.Locks.LockTime();
  e->Qtimestamp = row.Ts;
  e->QnoIndex = row.PlanSummary == "COLLSCAN";
  e->QappName = row.AppName;
  return e;
}

}  // namespace tq::profiler
