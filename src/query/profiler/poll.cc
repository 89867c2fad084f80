/*
 * Reads the new rows of one database's profile collection and turns them into query events for two
 * channels. pollProfile checks that the collection exists, builds a time window from the
 * process-wide map of last read times, runs the find and hands each row to its sink. EventSink
 * builds such a sink: it parses the row, sends the event to the aggregation and then offers it to
 * the samples. The map is read and written under its mutex, and the new time is stored after the
 * find has ended.
 */
#include "query/profiler/poll.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/log/log.h"
#include "kit/gotext.h"
#include "kit/select.h"
#include "query/bsonv/bson.h"

namespace tq::profiler {

namespace {

struct LastPolls {
  std::mutex mu;
  std::map<std::string, kit::WallTime, std::less<>> at;
};

LastPolls& lastPolls() {
  // Allocated once and not freed, so a poll still running while static objects are destroyed at
  // exit finds the lock and the map intact.
  static LastPolls* polls = new LastPolls();
  return *polls;
}

void SetLastPollTime(std::string_view db, kit::WallTime t) {
  LastPolls& p = lastPolls();
  std::lock_guard<std::mutex> l(p.mu);
  p.at.insert_or_assign(std::string(db), t);
}

}  // namespace

const cmd::Document& profileProjection() {
  static const cmd::Document* projection = [] {
    auto* d = new cmd::Document();
    for (const char* key :
         {"op", "ns", "command", "query", "client", "user", "appName", "ts", "millis",
          "docsExamined", "execStats", "nreturned", "ninserted", "ndeleted", "nModified",
          "cursorid", "responseLength", "planSummary", "locks"}) {
      d->Append(key, int32_t{1});
    }
    return d;
  }();
  return *projection;
}

RowSink EventSink(EventChan& aggregation, EventChan& samples, RowParser parse, kit::Signal* stop) {
  return [&aggregation, &samples, parse = std::move(parse), stop](profilerRow& row) {
    if (stop != nullptr && stop->Closed()) return false;
    query::QueryEventPtr event = parse(row);
    if (event == nullptr) return true;
    // The pointer is copied here because the samples still need it. If the event cannot be sent at
    // once the sink waits, where result 0 means it was sent and another result that the stop came
    // first.
    if (!aggregation.TrySend(event)) {
      if (stop == nullptr) {
        aggregation.Send(event);
      } else if (kit::Select().Send(aggregation, event).Recv(*stop, [] {}).Wait() != 0) {
        return false;
      }
    }
    samples.TrySend(std::move(event));
    return true;
  };
}

std::optional<kit::WallTime> lastPollTime(std::string_view db) {
  LastPolls& p = lastPolls();
  std::lock_guard<std::mutex> l(p.mu);
  auto it = p.at.find(db);
  if (it == p.at.end()) return std::nullopt;
  return it->second;
}

void ResetLastPollTimesForTesting() {
  LastPolls& p = lastPolls();
  std::lock_guard<std::mutex> l(p.mu);
  p.at.clear();
}

bool pollProfile(std::string_view db, const cmd::Client& client, kit::Clock& clock,
                 const RowSink& sink) {
  const std::string quoted = kit::Quote(db);
  log::Debugf("monitoring {}", quoted);
  kit::Result<std::vector<std::string>> names = client.ListCollectionNames(db, cmd::Document());
  if (!names.ok()) {
    log::Debugf("LisCollections failed: {}\n", names.error().text());
    return false;
  }
  if (std::find(names->begin(), names->end(), "system.profile") == names->end()) {
    log::Debugf("{} profile failed: collection does not exist", quoted);
    return false;
  }

  // Taken before the find, so a row written while the cursor runs has a later ts and belongs to
  // the next window.
  const kit::WallTime now = clock.Now();
  const kit::WallTime last = lastPollTime(db).value_or(now - kFirstWindow);
  cmd::Document filter;
  filter.Append("op", cmd::Document().Append("$ne", "getmore"));
  filter.Append("ts", cmd::Document().AppendDate("$gt", last).AppendDate("$lte", now));
  cmd::FindOptions opts;
  opts.projection = profileProjection();

  size_t rows = 0;
  kit::Status st = client.Find(db, "system.profile", filter, opts, [&](const cmd::DocView& doc) {
    ++rows;
    auto source = std::make_shared<bsonv::Document>();
    kit::Status read = bsonv::FromBsonBytes(doc.data(), doc.size(), *source);
    profilerRow row;
    // Set before decoding so that a row whose bytes cannot be read still reaches the sink with its
    // source, its other members at their defaults.
    row.source = source;
    kit::Status decoded = read.ok() ? decodeProfilerRow(std::move(source), &row) : read;
    if (!decoded.ok()) {
      log::Debugf("Error during decode of profiler row: {}\n", decoded.error().text());
    }
    return sink(row);
  });
  // Rows read move the window on; a find that read nothing and failed is tried again.
  if (st.ok() || rows > 0) SetLastPollTime(db, now);

  if (!st.ok()) {
    const std::string text = st.error().text();
    // Tested before the row count: a dropped database rests even when some rows were read before
    // the error.
    if (text.find("database dropped") != std::string::npos) {
      log::Debugf("{} database dropped", quoted);
      return false;
    }
    if (rows == 0) {
      log::Warnf("{} profile : {}\n", quoted, text);
      return false;
    }
    log::Debugf("{} profile iteration failed: {}", quoted, text);
    return true;
  }
  if (rows == 0) {
    log::Debugf("{} profile iteration for 0 records", quoted);
    return false;
  }
  return true;
}

}  // namespace tq::profiler
