/*
 * Turns query events into rows of a CSV file. logQuery formats the time and id, takes the lock of
 * one process-wide writer, opens the file when the path differs from the last one tried, and hands
 * four fields to CsvFile::Write, which builds the record in a buffer and writes it out. The lock
 * covers both the choice of file and the write, so rows from different tasks do not mix. Failures
 * to open or write are logged, not returned to the caller.
 */
#include "query/samplestats/querylog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "fmt/format.h"
#include "foundation/log/log.h"
#include "foundation/log/syserror.h"

namespace tq::samplestats {

std::string FormatTime(kit::WallTime t, const Zone& zone) {
  using namespace std::chrono;
  const auto local = t.time_since_epoch() + seconds(zone.offset_seconds);
  // floor rounds toward the past, so in_day is never negative: one second before the epoch gives
  // day -1 and 86399 s, printed as 1969-12-31 23:59:59.
  const auto day = floor<days>(local);
  const year_month_day ymd{sys_days(day)};
  const auto in_day = local - day;
  const auto secs = floor<seconds>(in_day);
  const int64_t frac = duration_cast<nanoseconds>(in_day - secs).count();
  const hh_mm_ss<seconds> hms(secs);

  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 120000000 ns becomes "12", while 1 ns stays
    // "000000001".
    std::string digits = fmt::format("{:09d}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  // The sign is printed apart, so the split works on the absolute value: 19800 s is 330 minutes,
  // printed as 0530.
  const int off_min = std::abs(zone.offset_seconds) / 60;
  const std::string offset = fmt::format("{}{:02d}{:02d}", zone.offset_seconds < 0 ? '-' : '+',
                                         off_min / 60, off_min % 60);
  out += ' ';
  out += offset;
  out += ' ';
  if (!zone.name.empty()) {
    out += zone.name;
  } else if (zone.offset_seconds == 0) {
    out += "UTC";
  } else {
    out += offset;
  }
  return out;
}

namespace {

// The first character of `s` (UTF-8) is white space in Unicode's sense.
bool StartsWithSpace(std::string_view s) {
  // `s` must not be empty. The cast keeps bytes from 0x80 up positive where char is signed.
  const auto b = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  if (c < 0x80) return false;
  uint32_t r = 0;
  if ((c & 0xE0) == 0xC0 && s.size() >= 2) {
    r = (uint32_t{c} & 0x1F) << 6 | (b(1) & 0x3F);
  } else if ((c & 0xF0) == 0xE0 && s.size() >= 3) {
    r = (uint32_t{c} & 0x0F) << 12 | (uint32_t{b(1)} & 0x3F) << 6 | (b(2) & 0x3F);
  } else {
    return false;  // no white space lies beyond the three-byte forms
  }
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
         r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

}  // namespace

bool CsvFieldNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return StartsWithSpace(field);
}

void AppendCsvRecord(std::string& out, std::span<const std::string_view> fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const std::string_view f = fields[i];
    if (!CsvFieldNeedsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
}

kit::Result<std::unique_ptr<CsvFile>> CsvFile::Open(const std::string& path) {
  // O_NONBLOCK: a FIFO at the path must not block the opening; it is refused below.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return log::SysError("open", path, errno);
  struct stat st;
  // Asks about the open descriptor, not the path, so the file checked is the one written even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return log::SysError("stat", path, err);
  }
  // A directory, or a FIFO without a reader, already fails in open; this catches what open
  // accepts, such as a FIFO that has a reader.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return kit::Error(fmt::format("open {}: not a regular file", path));
  }
  // The flags are read first so that clearing O_NONBLOCK leaves O_APPEND set.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return log::SysError("fcntl", path, err);
  }
  return std::unique_ptr<CsvFile>(new CsvFile(fd));
}

CsvFile::~CsvFile() { ::close(fd_); }

kit::Status CsvFile::Write(std::span<const std::string_view> fields) {
  buf_.clear();
  AppendCsvRecord(buf_, fields);
  size_t done = 0;
  // write may take only part of the record: after 12 of 30 bytes, the next call sends the 18 from
  // offset 12.
  while (done < buf_.size()) {
    const ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return log::SysError("write", "query log", errno);
    }
    done += static_cast<size_t>(n);
  }
  return kit::Ok();
}

namespace {

// The process-wide writer over the query log.
struct QueryLog {
  std::mutex mu;
  // Tells the first call from a repeat when the path given equals the initial value of `path`.
  bool tried = false;
  std::string path;               // the path last tried
  std::unique_ptr<CsvFile> file;  // none when it could not be opened
};

QueryLog& TheQueryLog() {
  static QueryLog* q = new QueryLog();  // never destroyed: tasks may log at exit
  return *q;
}

}  // namespace

void logQuery(const query::QueryEvent& event, const std::string& path) {
  QueryLog& q = TheQueryLog();
  const auto* with_zone = dynamic_cast<const EventWithZone*>(&event);
  const std::string time =
      FormatTime(event.Timestamp(), with_zone != nullptr ? with_zone->TimestampZone() : Zone{});
  const std::string id = std::to_string(event.QueryID());
  // The views into `time` and `id` need both strings to live until the write is done.
  const std::string_view fields[] = {time, id, event.Digest(), event.Text()};
  std::lock_guard<std::mutex> lock(q.mu);
  if (!q.tried || q.path != path) {
    // Noted before the opening, so a path that fails is not tried again for each event.
    q.tried = true;
    q.path = path;
    q.file.reset();
    auto opened = CsvFile::Open(path);
    if (!opened.ok()) {
      log::Warnf("query log disabled: {}", opened.error());
    } else {
      q.file = std::move(*opened);
    }
  }
  if (q.file == nullptr) return;
  if (!q.file->Write(fields).ok()) log::Debugf("Couldn't log query {}", event.QueryID());
}

}  // namespace tq::samplestats
