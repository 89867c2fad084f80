/*
 * Decodes profiler rows and the commands inside them from BSON into plain structs, and renders a
 * plan as JSON text. Decoding is tolerant: a member of the wrong type is skipped and keeps its
 * earlier value, a note of it goes to a Problems object, and the walk goes on, so the other
 * members are filled in even when the returned status is an error. Nested lock counts are read by
 * three levels of helpers that pass the dotted path down for these notes. LockTime later adds up
 * the waiting times with saturating arithmetic.
 */
#include "query/profiler/row.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <utility>

#include "query/bsonv/write.h"

namespace tq::profiler {

namespace {

// Collects the members skipped for their type; one text for the whole row.
class Problems {
 public:
  // Two bad members give one text, such as "nModified: integer expected, found string; ts: date
  // expected, found string".
  void Add(std::string_view path, std::string_view want, const bsonv::Value& got) {
    if (!text_.empty()) text_ += "; ";
    fmt::format_to(std::back_inserter(text_), "{}: {} expected, found {}", path, want,
                   bsonv::TypeName(got.type()));
  }
  kit::Status status() const { return text_.empty() ? kit::Ok() : kit::Status(kit::Error(text_)); }

 private:
  std::string text_;
};

// An integer from any BSON number that holds one.
std::optional<int64_t> IntegerOf(const bsonv::Value& v) {
  switch (v.type()) {
    case bsonv::Type::kInt32:
      return v.AsInt32();
    case bsonv::Type::kInt64:
      return v.AsInt64();
    case bsonv::Type::kDouble: {
      // 4.0 gives 4, while 4.5 fails the trunc test. Infinity passes that test but fails the
      // range. The lower bound is included because -2^63 is itself an int64; the cast would be
      // undefined for a value outside the range.
      const double d = v.AsDouble();
      // 2^63 is the first double out of range; NaN fails both comparisons.
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return static_cast<int64_t>(d);
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// Leaves *out untouched on a mismatch, so the caller's default, or the value of an earlier
// duplicate key, stays.
void ReadInt(const bsonv::Value& v, std::string_view path, int64_t* out, Problems& p) {
  if (std::optional<int64_t> i = IntegerOf(v)) {
    *out = *i;
  } else {
    p.Add(path, "integer", v);
  }
}

void ReadString(const bsonv::Value& v, std::string_view path, std::string* out, Problems& p) {
  if (v.Is(bsonv::Type::kString)) {
    *out = std::string(v.AsString());
  } else {
    p.Add(path, "string", v);
  }
}

void ReadDocument(const bsonv::Value& v, std::string_view path, std::optional<bsonv::Elements>* out,
                  Problems& p) {
  if (v.Is(bsonv::Type::kDocument)) {
    *out = v.AsElements();
  } else {
    p.Add(path, "document", v);
  }
}

// Calls fn(key, value) for each member of a document value; a value of another type is a
// problem.
template <class Fn>
void ForMembers(const bsonv::Value& v, std::string_view path, Problems& p, Fn fn) {
  if (!v.Is(bsonv::Type::kDocument)) {
    p.Add(path, "document", v);
    return;
  }
  for (const bsonv::Element& e : v.AsElements()) fn(e.key, e.value);
}

void ReadLockCount(const bsonv::Value& v, const std::string& path, LockCountData* out,
                   Problems& p) {
  ForMembers(v, path, p, [&](std::string_view key, const bsonv::Value& value) {
    // Case matters: r and R are different fields. An unknown key gives nullptr and is passed over
    // without a note, so extra members do not turn the status into an error.
    int64_t* field = key == "r"   ? &out->SmallR
                     : key == "R" ? &out->BigR
                     : key == "w" ? &out->SmallW
                     : key == "W" ? &out->BigW
                                  : nullptr;
    if (field != nullptr) ReadInt(value, path + "." + std::string(key), field, p);
  });
}

void ReadLockMetrics(const bsonv::Value& v, const std::string& path, LockDataMetrics* out,
                     Problems& p) {
  ForMembers(v, path, p, [&](std::string_view key, const bsonv::Value& value) {
    LockCountData* field = key == "acquireCount"          ? &out->AcquireCount
                           : key == "acquireWaitCount"    ? &out->AcquireWaitCount
                           : key == "deadlockCount"       ? &out->DeadlockCount
                           : key == "timeAcquiringMicros" ? &out->TimeAcquiringMicros
                                                          : nullptr;
    // The path grows at each level, so a bad count is reported as, for example,
    // "locks.Global.acquireCount.r: integer expected, found string".
    if (field != nullptr) ReadLockCount(value, path + "." + std::string(key), field, p);
  });
}

void ReadLocks(const bsonv::Value& v, ProfilerLocksData* out, Problems& p) {
  ForMembers(v, "locks", p, [&](std::string_view key, const bsonv::Value& value) {
    LockDataMetrics* field = key == "ParallelBatchWriterMode" ? &out->ParallelBatchWriterMode
                             : key == "ReplicationStateTransition"
                                 ? &out->ReplicationStateTransition
                             : key == "Global"     ? &out->Global
                             : key == "Database"   ? &out->Database
                             : key == "Collection" ? &out->Collection
                             : key == "Mutex"      ? &out->Mutex
                             : key == "Metadata"   ? &out->Metadata
                             : key == "oplog"      ? &out->OpLog
                                                   : nullptr;
    if (field != nullptr) ReadLockMetrics(value, "locks." + std::string(key), field, p);
  });
}

}  // namespace

namespace {

int64_t SaturatingAdd(int64_t a, int64_t b) {
  // Addition overflows only when both operands have the same sign, so the sign of b tells which
  // end to return. The maximum plus 1 gives the maximum.
  int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

int64_t LockCountData::Sum() const {
  return SaturatingAdd(SaturatingAdd(SmallR, BigR), SaturatingAdd(SmallW, BigW));
}

kit::Duration ProfilerLocksData::LockTime() const {
  int64_t micros = 0;
  for (const LockDataMetrics* m : {&ParallelBatchWriterMode, &ReplicationStateTransition, &Global,
                                   &Database, &Collection, &Mutex, &Metadata, &OpLog}) {
    micros = SaturatingAdd(micros, m->TimeAcquiringMicros.Sum());
  }
  // In nanoseconds without overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000;
  // The limit is 9223372036854775 µs; times 1000 it still fits in int64, and one microsecond more
  // would not.
  return std::chrono::microseconds(std::clamp(micros, -kMax, kMax));
}

// Resets *row first, so nothing of an earlier row remains. With a repeated scalar member the last
// value of an accepted type wins, and a member with an unlisted name is ignored. doc must not be
// null, as its root is walked at once.
kit::Status decodeProfilerRow(std::shared_ptr<const bsonv::Document> doc, profilerRow* row) {
  *row = profilerRow();
  row->source = std::move(doc);
  Problems p;
  // Goes through row->source because doc has been moved from.
  for (const bsonv::Element& e : row->source->root()) {
    const std::string_view k = e.key;
    const bsonv::Value& v = e.value;
    if (k == "op") {
      ReadString(v, k, &row->Op, p);
    } else if (k == "ns") {
      ReadString(v, k, &row->Ns, p);
    } else if (k == "command") {
      ReadDocument(v, k, &row->Command, p);
    } else if (k == "query") {
      ReadDocument(v, k, &row->Query, p);
    } else if (k == "cursorid") {
      ReadInt(v, k, &row->CursorID, p);
    } else if (k == "docsExamined") {
      ReadInt(v, k, &row->DocsExamined, p);
    } else if (k == "execStats") {
      ReadDocument(v, k, &row->ExecStats, p);
    } else if (k == "ndeleted") {
      ReadInt(v, k, &row->Ndeleted, p);
    } else if (k == "ninserted") {
      ReadInt(v, k, &row->Ninserted, p);
    } else if (k == "nModified") {
      ReadInt(v, k, &row->Nmodified, p);
    } else if (k == "locks") {
      ReadLocks(v, &row->Locks, p);
    } else if (k == "nreturned") {
      ReadInt(v, k, &row->Nreturned, p);
    } else if (k == "responseLength") {
      std::optional<int64_t> n = IntegerOf(v);
      // Negative numbers are refused before the cast, which would turn -1 into
      // 18446744073709551615.
      if (n && *n >= 0) {
        row->ResponseLength = static_cast<uint64_t>(*n);
      } else {
        p.Add(k, "unsigned integer", v);
      }
    } else if (k == "millis") {
      ReadInt(v, k, &row->Millis, p);
    } else if (k == "planSummary") {
      ReadString(v, k, &row->PlanSummary, p);
    } else if (k == "ts") {
      if (v.Is(bsonv::Type::kDateTime)) {
        // A BSON date counts milliseconds since the Unix epoch, so Ts has no finer part.
        row->Ts = kit::WallTime(std::chrono::milliseconds(v.AsDateTime()));
      } else {
        p.Add(k, "date", v);
      }
    } else if (k == "client") {
      ReadString(v, k, &row->Client, p);
    } else if (k == "appName") {
      ReadString(v, k, &row->AppName, p);
    } else if (k == "user") {
      ReadString(v, k, &row->User, p);
    }
  }
  return p.status();
}

// Clears *out and picks three members from a command document. A filter that is no document is
// noted in the status, but Db and Find are still filled in.
kit::Status decodeCmdQuery(const bsonv::Elements& doc, profilerCmdQuery* out) {
  *out = profilerCmdQuery();
  Problems p;
  for (const bsonv::Element& e : doc) {
    if (e.key == "$db") {
      ReadString(e.value, e.key, &out->Db, p);
    } else if (e.key == "find") {
      ReadString(e.value, e.key, &out->Find, p);
    } else if (e.key == "filter") {
      ReadDocument(e.value, e.key, &out->Filter, p);
    }
  }
  return p.status();
}

// A limit stored as the double 1.0 is accepted as 1, through IntegerOf.
kit::Status decodeCmdRemove(const bsonv::Elements& doc, profilerCmdRemove* out) {
  *out = profilerCmdRemove();
  Problems p;
  for (const bsonv::Element& e : doc) {
    if (e.key == "limit") ReadInt(e.value, e.key, &out->Limit, p);
  }
  return p.status();
}

std::string PlanStringer::String() {
  if (!Data) return "";
  std::string out = R"({"Explain":)";
  // The plan is written straight after the prefix, so on failure out may hold half a document; it
  // is dropped as a whole for an empty text.
  if (!bsonv::AppendCompactJson(out, *Data).ok()) return "";
  out += R"(,"ExplainType":"mongo/json/1","ExplainWarnings":[]})";
  return out;
}

}  // namespace tq::profiler
