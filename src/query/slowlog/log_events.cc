/*
 * Turns server log files into JSON lines on one stream and open or read errors on another. Each
 * file is loaded whole and cut into lines, which one parser then takes in file order. The tracker,
 * counters and last-seen record behind that parser are built anew per file, so nothing read from
 * one file affects how the next is judged; only the exit status carries over.
 */
#include "query/slowlog/log_events.h"

#include <fmt/format.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "kit/json_writer.h"
#include "query/connection/tracker.h"
#include "query/parsebson/digestlevel.h"
#include "query/slowlog/logline.h"

namespace tq::slowlog {
namespace {

// Division truncates toward zero, so a time before 1970 leaves a negative remainder; borrowing one
// second keeps the nanoseconds in 0 to 999999999. For example, -1 ns becomes second -1 with
// 999999999 ns.
iso8601::Time FromWall(kit::WallTime w) {
  const int64_t ns = w.time_since_epoch().count();
  int64_t s = ns / 1000000000;
  int64_t n = ns % 1000000000;
  if (n < 0) {
    n += 1000000000;
    s -= 1;
  }
  return iso8601::Time(s, static_cast<int32_t>(n), iso8601::Location::UTC());
}

}  // namespace

kit::Result<std::vector<std::string>> ReadLogLines(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");  // reads plain files as they are
  if (f == nullptr) {
    return kit::Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  std::vector<std::string> lines;
  std::string data;
  char chunk[1 << 16];
  int n = 0;
  while ((n = gzread(f, chunk, sizeof chunk)) > 0) data.append(chunk, static_cast<size_t>(n));
  if (n < 0) {
    int code = 0;
    // Copied into a string before gzclose, which frees the state that holds zlib's message.
    std::string message = gzerror(f, &code);
    gzclose(f);
    return kit::Error(fmt::format("read {}: {}", path, message));
  }
  gzclose(f);
  size_t start = 0;
  // Blank lines are kept and a final line needs no newline: "a\n\nb\n" gives "a", "" and "b", with
  // no empty line after the last newline.
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    std::string_view line(data.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Room after the text, so that the parser reads the line where it stands.
    std::string& kept = lines.emplace_back();
    kept.reserve(line.size() + kLineSlack);
    kept.assign(line);
    start = end + 1;
  }
  return lines;
}

int RunLogEvents(const std::vector<std::string>& files, std::ostream& out, std::ostream& err) {
  digestlevel::SetLevels(digestlevel::kSortEverything, digestlevel::kStripAggressive);
  int status = 0;
  for (const std::string& path : files) {
    kit::Result<std::vector<std::string>> lines = ReadLogLines(path);
    if (!lines.ok()) {
      err << "log_events: " << lines.error().text() << "\n";
      // Stays 2 even if later files read well; the failed file gets no counts line.
      status = 2;
      continue;
    }
    connection::Tracker tracker;
    Counters counters;
    // The parser keeps references to the tracker and counters, so both must outlive it.
    LineParser parser(tracker, counters);
    LastSeen last_seen;
    last_seen.BeginBatch();
    uint64_t events = 0, unreadable = 0;
    std::unordered_set<uint64_t> ids;
    for (const std::string& line : *lines) {
      LineResult r = parser.ParseLogLine(line, last_seen, line.capacity());
      // Counted before the event check, since a line can be new and still yield no event.
      if (!r.is_new) ++unreadable;
      if (r.event == nullptr) continue;
      const queryevent::QueryEvent& ev = *r.event;
      ++events;
      // Repeated ids collapse: three events with ids 7, 7 and 9 report 3 events but 2 query ids.
      ids.insert(ev.Qid);
      kit::JsonWriter w;
      w.BeginObject()
          .Key("time")
          .String(FormatRfc3339(FromWall(ev.Qtimestamp)))
          .Key("verb")
          .String(ev.Qverb)
          .Key("db")
          .String(ev.Qdatabase)
          .Key("user")
          .String(ev.Quser)
          .Key("origin")
          .String(ev.Qorigin)
          .Key("duration_ns")
          .Int(ev.Qduration.count())
          .Key("digest")
          .String(ev.Qdigest)
          .Key("query_id")
          .String(fmt::format("{:016x}", ev.Qid))
          .EndObject();
      out << w.text() << "\n";
    }
    kit::JsonWriter w;
    w.BeginObject()
        .Key("file")
        .String(std::filesystem::path(path).filename().string())
        .Key("lines")
        .Uint(lines->size())
        .Key("events")
        .Uint(events)
        .Key("query_ids")
        .Uint(ids.size())
        .Key("unreadable")
        .Uint(unreadable)
        .EndObject();
    out << w.text() << "\n";
  }
  return status;
}

}  // namespace tq::slowlog
