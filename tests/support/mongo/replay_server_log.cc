// The replay server's query load from a recorded server log: the getLog ring, the profiler
// (profile command and system.profile rows) and the top counters.
#include <algorithm>
#include <chrono>
#include <utility>

#include "support/mongo/replay_server.h"

namespace tq::mongoreplay {
namespace {

// The server's in-memory log keeps its last 1024 lines, at most 1 MB of them.
constexpr size_t kRingLines = 1024;
// Newlines are not counted, since the lines are stored without them. AddLogLineLocked evicts from
// the front when either of the two ring limits is passed.
constexpr size_t kRingBytes = 1024 * 1024;
// system.profile is a capped collection of 1 MB.
constexpr size_t kProfileBytes = 1024 * 1024;

// top's operation kinds of one namespace, in the server's order.
constexpr const char* kTopKinds[] = {"total",  "readLock", "writeLock", "queries", "getmore",
                                     "insert", "update",   "remove",    "commands"};

// Errors travel as ordinary reply documents, so a handler returns this in place of its success
// reply and no separate error path exists.
Doc Failure(int32_t code, const char* code_name, const std::string& errmsg) {
  Doc d;
  bson_t* b = d.mutable_get();
  BSON_APPEND_DOUBLE(b, "ok", 0.0);
  BSON_APPEND_UTF8(b, "errmsg", errmsg.c_str());
  BSON_APPEND_INT32(b, "code", code);
  BSON_APPEND_UTF8(b, "codeName", code_name);
  return d;
}

Doc AdminOnly(const std::string& command) {
  return Failure(13, "Unauthorized", command + " may only be run against the admin database.");
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             kit::RealClock().Now().time_since_epoch())
      .count();
}

}  // namespace

// Takes no lock itself, though the other methods read log_lines_ under mu_, so the caller has to
// hold it. The flag is set only after a successful read: a failed load can be tried again, while a
// second call after success changes nothing.
kit::Status Server::LoadServerLogLocked() {
  if (opts_.server_log.empty() || log_loaded_) return kit::Ok();
  auto lines = ReadServerLog(opts_.server_log);
  if (!lines.ok()) return lines.error();
  log_lines_ = std::move(*lines);
  log_loaded_ = true;
  return kit::Ok();
}

// Claims lines under mu_, parses them without it, then takes mu_ again to add them. The order is
// feed_mu_ before mu_, so a caller must hold neither. Near the end fewer than n are fed: with 100
// lines, log_next_ at 90 and n = 64, end is 100 and the result is 10.
size_t Server::FeedServerLog(size_t n) {
  std::lock_guard<std::mutex> feed(feed_mu_);
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(mu_);
    size_t end = std::min(log_lines_.size(), log_next_ + n);
    // The lines are copied out, so log_lines_ stays whole and log_next_ alone marks the progress.
    lines.assign(log_lines_.begin() + static_cast<std::ptrdiff_t>(log_next_),
                 log_lines_.begin() + static_cast<std::ptrdiff_t>(end));
    log_next_ = end;
  }
  // Lines are read outside the server's lock; feed_mu_ keeps them in order.
  std::vector<std::optional<LoggedOperation>> ops;
  ops.reserve(lines.size());
  for (const auto& line : lines) ops.push_back(OperationOfLogLine(line));
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < lines.size(); ++i) AddLogLineLocked(std::move(lines[i]), ops[i]);
  return lines.size();
}

// Locks mu_ itself, so it must not be called with that lock held. FeedServerLog caps log_next_ at
// the number of lines, which keeps the subtraction from wrapping.
size_t Server::ServerLogRemaining() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_lines_.size() - log_next_;
}

void Server::FeedLoop() {
  // A steady rate from the start (or restart) of the server: each pass adds the lines due, at
  // most a batch of them, so that a loop fallen behind on a loaded machine still sees a stop
  // between batches instead of reading thousands of lines first.
  constexpr size_t kBatch = 64;
  const auto start = kit::RealClock().Monotonic();
  size_t fed = 0;
  // Two things end the loop: no lines left, or SleepFor returning false.
  while (ServerLogRemaining() > 0 && SleepFor(std::chrono::milliseconds(10))) {
    double elapsed = std::chrono::duration<double>(kit::RealClock().Monotonic() - start).count();
    // The total due since the start, not the share of one pass, so fractions are not lost. At 250
    // lines a second, 10 ms gives 2.5, cut to 2, and 20 ms gives 5, so the second pass feeds 3.
    auto due = static_cast<size_t>(elapsed * opts_.server_log_rate);
    // With a 10 ms sleep before each batch of 64, the feed tops out near 6400 lines a second,
    // however high the rate is set.
    if (due > fed) fed += FeedServerLog(std::min(due - fed, kBatch));
  }
}

// Needs mu_ held. Every line enters the ring, but one without an operation goes no further.
void Server::AddLogLineLocked(std::string line, const std::optional<LoggedOperation>& op) {
  ++log_written_;
  ring_bytes_ += line.size();
  ring_.push_back(std::move(line));
  // The size condition on the byte limit keeps the newest line even when it alone is larger than 1
  // MB.
  while (ring_.size() > kRingLines || (ring_bytes_ > kRingBytes && ring_.size() > 1)) {
    ring_bytes_ -= ring_.front().size();
    ring_.pop_front();
  }
  // A router neither profiles nor keeps top counters.
  if (!op || opts_.role == Role::kMongos) return;

  // A level set for this database by the profile command wins over the server-wide default.
  auto level = profile_levels_.find(op->db);
  int lvl = level == profile_levels_.end() ? opts_.profile_level : level->second;
  // Level 2 takes operations of any duration; level 1 includes the threshold itself, so with
  // slowms at 100 an operation of 100 ms is kept and one of 99 ms is not.
  if (lvl == 2 || (lvl == 1 && op->millis >= opts_.profile_slowms)) {
    Collection& c = collections_[{op->db, "system.profile"}];
    // The row is stamped with the time of feeding, not with the time written in the log line.
    c.docs.push_back(ProfileRow(*op, NowMillis()));
    size_t& bytes = profile_bytes_[op->db];
    bytes += c.docs.back().get()->len;
    // Rows to drop are counted first and erased in one call, so the remaining rows shift once. The
    // newest row stays, whatever its size.
    size_t drop = 0;
    while (bytes > kProfileBytes && drop + 1 < c.docs.size()) bytes -= c.docs[drop++].get()->len;
    c.docs.erase(c.docs.begin(), c.docs.begin() + static_cast<std::ptrdiff_t>(drop));
  }

  if (op->coll.empty()) return;  // top counts collections only
  auto& kinds = top_[op->db + "." + op->coll];
  const int64_t micros = op->millis * 1000;
  // One operation counts under three kinds. An insert of 5 ms adds 5000 microseconds and a count
  // of 1 to total, writeLock and insert alike.
  for (const std::string& kind :
       {std::string("total"), std::string(op->write ? "writeLock" : "readLock"), op->top_kind}) {
    kinds[kind].time += micros;
    kinds[kind].count += 1;
  }
}

Doc Server::GetLog(const Request& req) {
  if (req.db != "admin") return AdminOnly("getLog");
  bson_iter_t it;
  // The first element of a command is the command itself, so its value is the name of the log
  // asked for.
  if (!bson_iter_init(&it, req.body.get()) || !bson_iter_next(&it) || !BSON_ITER_HOLDS_UTF8(&it)) {
    return Failure(14, "TypeMismatch", "Argument to getLog must be of type String");
  }
  const std::string name = bson_iter_utf8(&it, nullptr);
  Doc reply;
  bson_t* b = reply.mutable_get();
  bson_t arr;
  if (name == "*") {
    BSON_APPEND_ARRAY_BEGIN(b, "names", &arr);
    BSON_APPEND_UTF8(&arr, "0", "global");
    BSON_APPEND_UTF8(&arr, "1", "startupWarnings");
    bson_append_array_end(b, &arr);
  } else if (name == "global" || name == "startupWarnings") {
    const bool global = name == "global";
    // log_written_ also counts lines the ring has since dropped, so it can exceed the length of
    // the array below. The startupWarnings log is served as empty.
    BSON_APPEND_INT32(b, "totalLinesWritten", global ? static_cast<int32_t>(log_written_) : 0);
    BSON_APPEND_ARRAY_BEGIN(b, "log", &arr);
    size_t i = 0;
    for (const auto& line : global ? ring_ : std::deque<std::string>()) {
      std::string k = std::to_string(i++);
      bson_append_utf8(&arr, k.c_str(), static_cast<int>(k.size()), line.data(),
                       static_cast<int>(line.size()));
    }
    bson_append_array_end(b, &arr);
  } else {
    return Failure(96, "OperationFailed", "No log named '" + name + "'");
  }
  BSON_APPEND_DOUBLE(b, "ok", 1.0);
  return reply;
}

// Level -1 only asks for the settings; 0 to 2 set the level of the request's database. The slowms
// and sampleRate values are shared by all databases.
Doc Server::Profile(const Request& req) {
  bson_iter_t it;
  if (!bson_iter_init(&it, req.body.get()) || !bson_iter_next(&it) ||
      !BSON_ITER_HOLDS_NUMBER(&it)) {
    return Failure(2, "BadValue", "profile: the level must be a number");
  }
  const int64_t level = bson_iter_as_int64(&it);
  if (level < -1 || level > 2) return Failure(2, "BadValue", "Invalid profiling level");
  auto found = profile_levels_.find(req.db);
  // The reply gives the settings before the command.
  Doc reply;
  bson_t* b = reply.mutable_get();
  BSON_APPEND_INT32(b, "was", found == profile_levels_.end() ? opts_.profile_level : found->second);
  BSON_APPEND_INT32(b, "slowms", opts_.profile_slowms);
  BSON_APPEND_DOUBLE(b, "sampleRate", profile_sample_rate_);
  BSON_APPEND_DOUBLE(b, "ok", 1.0);
  // The old values are already in the reply, so the settings can change from here on. With -1,
  // slowms and sampleRate in the request are ignored too.
  if (level >= 0) {
    profile_levels_[req.db] = static_cast<int>(level);
    bson_iter_t v;
    if (req.body.Find("slowms", &v) && BSON_ITER_HOLDS_NUMBER(&v)) {
      opts_.profile_slowms = static_cast<int>(bson_iter_as_int64(&v));
    }
    if (req.body.Find("sampleRate", &v) && BSON_ITER_HOLDS_NUMBER(&v)) {
      profile_sample_rate_ = bson_iter_as_double(&v);
    }
  }
  return reply;
}

// Merges the recorded totals in top_base_ with the counts gathered in top_ from fed lines.
// Recorded namespaces come first in their recorded order, then those known only from the log.
Doc Server::Top(const Request& req) {
  if (req.db != "admin") return AdminOnly("top");
  std::lock_guard<std::mutex> lock(mu_);
  // Writes the kinds in kTopKinds order with zeros for absent ones, so each namespace written here
  // has the same shape; a kind outside that list is left out.
  auto write_entry = [](bson_t* totals, const std::string& ns,
                        const std::map<std::string, TopCount>& kinds) {
    bson_t entry;
    bson_append_document_begin(totals, ns.c_str(), static_cast<int>(ns.size()), &entry);
    for (const char* kind : kTopKinds) {
      auto k = kinds.find(kind);
      bson_t pair;
      BSON_APPEND_DOCUMENT_BEGIN(&entry, kind, &pair);
      BSON_APPEND_INT64(&pair, "time", k == kinds.end() ? 0 : k->second.time);
      BSON_APPEND_INT64(&pair, "count", k == kinds.end() ? 0 : k->second.count);
      bson_append_document_end(&entry, &pair);
    }
    bson_append_document_end(totals, &entry);
  };

  Doc reply;
  bson_t totals;
  BSON_APPEND_DOCUMENT_BEGIN(reply.mutable_get(), "totals", &totals);
  Doc base = top_base_.Sub("totals");
  bool noted = false;
  std::map<std::string, bool> written;
  bson_iter_t it;
  if (bson_iter_init(&it, base.get())) {
    while (bson_iter_next(&it)) {
      std::string ns = bson_iter_key(&it);
      noted = noted || ns == "note";
      auto ours = top_.find(ns);
      // Without log counts to add, or when the value is no document (the note is a string), the
      // recorded element passes through unchanged.
      if (ours == top_.end() || !BSON_ITER_HOLDS_DOCUMENT(&it)) {
        bson_append_iter(&totals, ns.c_str(), static_cast<int>(ns.size()), &it);
        continue;
      }
      // A recorded namespace the log also touches: the counts of both.
      std::map<std::string, TopCount> kinds = ours->second;
      bson_iter_t kind;
      bson_iter_recurse(&it, &kind);
      while (bson_iter_next(&kind)) {
        bson_iter_t v;
        // kinds is a copy of the live counts, so adding the recorded ones leaves top_ alone and
        // repeated calls do not add up. A recorded 1000 microseconds in 2 operations and a logged
        // 5000 in 1 give 6000 in 3.
        TopCount& c = kinds[bson_iter_key(&kind)];
        if (bson_iter_recurse(&kind, &v) && bson_iter_find(&v, "time"))
          c.time += bson_iter_as_int64(&v);
        // Recursing again restarts the iterator, so count is found even where it stands before
        // time.
        if (bson_iter_recurse(&kind, &v) && bson_iter_find(&v, "count"))
          c.count += bson_iter_as_int64(&v);
      }
      write_entry(&totals, ns, kinds);
      written[ns] = true;
    }
  }
  if (!noted) BSON_APPEND_UTF8(&totals, "note", "all times in microseconds");
  for (const auto& [ns, kinds] : top_) {
    // Namespaces merged above are skipped here, as a second entry would repeat their key.
    if (!written.count(ns)) write_entry(&totals, ns, kinds);
  }
  bson_append_document_end(reply.mutable_get(), &totals);
  BSON_APPEND_DOUBLE(reply.mutable_get(), "ok", 1.0);
  return reply;
}

}  // namespace tq::mongoreplay
