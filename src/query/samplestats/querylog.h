// The query log: a CSV file with one row per query digest the agent sees for the first time
// (time, query id in decimal, digest text, query text), named by option `query-log`.
//
// Query texts may hold personal data, so the file is opened for appending, created with mode
// 0600, never through a symbolic link and only when it is a regular file. Fields holding a
// comma, a double quote, CR or LF, starting with white space, or equal to `\.` are quoted with
// inner quotes doubled, so no text can forge a row. Each row is written to the file at once.
//
// Thread-safety: logQuery may be called from any task; the process-wide writer keeps a lock.
#ifndef TQ_QUERY_SAMPLESTATS_QUERYLOG_H_
#define TQ_QUERY_SAMPLESTATS_QUERYLOG_H_

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kit/clock.h"
#include "kit/error.h"
#include "query/queryevent/event.h"

namespace tq::samplestats {

// The zone a time is written in: the offset east of UTC and its name (empty: none).
struct Zone {
  int offset_seconds = 0;
  std::string name;
};

// An event that knows the zone its time stamp was written in (a server log line's offset and,
// for a text log, the zone's written name). The query log writes the times of other events in
// UTC.
class EventWithZone {
 public:
  virtual ~EventWithZone() = default;
  virtual Zone TimestampZone() const = 0;
};

// "2019-03-18 11:21:08.613 +0000 UTC": date, time of day with the fraction of the second
// without trailing zeros (none when it is zero), the offset as a sign and four digits, and the
// zone's name; a zone without a name is "UTC" at offset 0 and its offset (-0400) otherwise.
std::string FormatTime(kit::WallTime t, const Zone& zone = {});

// True when a CSV field must be quoted (see the top of this file); an empty field never is.
bool CsvFieldNeedsQuotes(std::string_view field);
// Appends one record of `fields`, ending in "\n", to `out`.
void AppendCsvRecord(std::string& out, std::span<const std::string_view> fields);

// A CSV file opened for appending records.
class CsvFile {
 public:
  // Opens `path` (created with mode 0600 when missing). A symbolic link at `path`, or anything
  // but a regular file, is refused.
  static kit::Result<std::unique_ptr<CsvFile>> Open(const std::string& path);
  ~CsvFile();
  CsvFile(const CsvFile&) = delete;
  CsvFile& operator=(const CsvFile&) = delete;

  // Writes one record to the file.
  kit::Status Write(std::span<const std::string_view> fields);

 private:
  explicit CsvFile(int fd) : fd_(fd) {}
  int fd_;
  std::string buf_;
};

// Appends the event's row to the query log at `path`, opening it on first use: the event's time
// (in its own zone when it offers one, see EventWithZone), the query id in decimal, the digest
// and the query text. A file that
// cannot be opened gives one WARN line and no rows (until the path changes); a failed write
// logs at DEBUG "Couldn't log query <id>".
void logQuery(const query::QueryEvent& event, const std::string& path);

}  // namespace tq::samplestats

#endif  // TQ_QUERY_SAMPLESTATS_QUERYLOG_H_
