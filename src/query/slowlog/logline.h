// Server log lines turned into query events: the slow-operation lines of a server's log (as the
// `getLog` command returns them) in both of the forms servers write.
//
//   JSON form (servers from 4.4 on), one object per line:
//     {"t":{"$date":"2023-09-23T16:25:13.475-04:00"},"s":"I","c":"COMMAND","ctx":"conn225",
//      "msg":"Slow query","attr":{"ns":"testdb.vehicles","command":{"find":"vehicles",...},
//      "docsExamined":0,"nreturned":101,"durationMillis":90}}
//   text form (older servers):
//     2019-04-01T10:00:00.123+0000 I COMMAND [conn12] command test.users command: find
//     { find: "users", filter: { a: 1 } } planSummary: COLLSCAN docsExamined:9 nreturned:1 12ms
//
// Each line yields at most one event, the line's time-stamp text and whether the line is new.
// Newness is judged by instants (not by text) against a `LastSeen` that the caller keeps for one
// server, one batch (one `getLog` reply) at a time: a line older than the newest line read
// before the batch is old; a line at that newest instant is new unless the same line was read
// there before, so lines that share a time stamp are never lost, in one batch or across
// batches; lines of one batch written out of order are all read.
//
// The lines also feed the connection-origin tracker (client address from "connection accepted",
// user from authentication lines, forgetting at "end connection") and read it back for the
// origin and user of each event.
//
// The returned time-stamp text is empty when the line gives none the caller may use: the JSON
// form writes the line's time in RFC 3339 form (up to nine fraction digits, trailing zeros
// dropped, 'Z' or a ±hh:mm offset); the text form returns the time-stamp field as written.
//
// Bad input yields no event and never an exception; lines over 1 MiB are not parsed.
//
// Thread-safety: a LineParser and a LastSeen belong to one task (the server-log source); the
// counters are atomics read by other tasks; the tracker does its own locking.
#ifndef TQ_QUERY_SLOWLOG_LOGLINE_H_
#define TQ_QUERY_SLOWLOG_LOGLINE_H_

#include <atomic>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/connection/tracker.h"
#include "query/iso8601/iso8601.h"
#include "query/queryevent/queryevent.h"

namespace tq::slowlog {

// Lines longer than this are not parsed.
inline constexpr size_t kMaxLineBytes = 1 << 20;

// How many readable bytes past its end a JSON line needs to be read where it stands rather than
// from a copy: the parser's wide loads may run that far past the text (their content does not
// matter).
inline constexpr size_t kLineSlack = 64;

// Counters of the server-log source that the parsers add to.
struct Counters {
  std::atomic<uint64_t> truncated_digests{0};    // events whose digest was cut at the limit
  std::atomic<uint64_t> truncated_durations{0};  // text-form durations that could not be read
  std::atomic<uint64_t> token_durations{0};      // durations raised to 1 µs
};

// What has been read of one server's log: the newest instant read and, per line fingerprint,
// how many lines were read at that instant.
//
// Lines come in batches: the server's reply to one request, which repeats the lines of earlier
// replies that are still in its buffer. Every line of a batch is judged against what was read
// before the batch, whatever its place in the batch: a line older than the newest line read
// before is old; a line at that instant is new unless as many copies of it were read there
// before; a later line is new. Lines that concurrent server threads wrote a little out of order
// within one batch are thus all read. The newest instant moves once, when the batch ends, to
// the newest line of the batch.
class LastSeen {
 public:
  // Starts a batch; a batch not yet ended is ended first.
  void BeginBatch() { EndBatch(); }
  // Ends a batch: its newest line becomes the newest read.
  void EndBatch();
  // Whether the line is strictly older than the newest line read before this batch.
  bool Older(const iso8601::Time& t) const { return has_newest_ && t < newest_; }
  // Judges a line of instant `t`, recording it as read when it is new. Lines are told apart by
  // a 64-bit fingerprint of their text.
  bool Admit(const iso8601::Time& t, std::string_view line);
  // The newest instant read before this batch; false when nothing was read yet.
  bool Newest(iso8601::Time& out) const;

 private:
  struct Count {
    uint64_t fingerprint;
    uint32_t n;
  };
  // The count of `fingerprint` in `counts`, added as 0 when missing. Few lines share one
  // instant, so a list searched from the end is the cheapest map.
  static uint32_t& CountOf(std::vector<Count>& counts, uint64_t fingerprint);

  bool has_newest_ = false;
  iso8601::Time newest_;
  std::vector<Count> read_;  // lines read at newest_, per fingerprint
  std::vector<Count> met_;   // lines met at newest_ in this batch
  // The newest line of this batch when it is later than newest_, and the lines met at its
  // instant.
  bool has_batch_newest_ = false;
  iso8601::Time batch_newest_;
  std::vector<Count> at_batch_newest_;
};

// The time-stamp text of a line, held in place when short (the RFC 3339 form of any time is), so
// that a line costs no heap allocation for it; on the heap when longer.
class TimeStampText {
 public:
  // Only the first short_size_ bytes of short_ are ever read, so none is cleared: results are
  // made and moved for every line.
  TimeStampText() {}  // NOLINT(modernize-use-equals-default): leaves short_ unset
  TimeStampText(std::string_view text);  // NOLINT: converts like the text it holds
  TimeStampText(std::string&& text);     // NOLINT
  TimeStampText(const TimeStampText& other) : short_size_(other.short_size_), long_(other.long_) {
    std::memcpy(short_, other.short_, other.short_size_);
  }
  TimeStampText(TimeStampText&& other) noexcept
      : short_size_(other.short_size_), long_(std::move(other.long_)) {
    std::memcpy(short_, other.short_, other.short_size_);
  }
  TimeStampText& operator=(const TimeStampText& other) {
    if (this == &other) return *this;
    std::memcpy(short_, other.short_, other.short_size_);
    short_size_ = other.short_size_;
    long_ = other.long_;
    return *this;
  }
  TimeStampText& operator=(TimeStampText&& other) noexcept {
    if (this == &other) return *this;
    std::memcpy(short_, other.short_, other.short_size_);
    short_size_ = other.short_size_;
    long_ = std::move(other.long_);
    return *this;
  }

  std::string_view view() const {
    return long_.empty() ? std::string_view(short_, short_size_) : std::string_view(long_);
  }
  operator std::string_view() const { return view(); }  // NOLINT
  bool empty() const { return view().empty(); }

  friend bool operator==(const TimeStampText& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const TimeStampText& t);

 private:
  static constexpr size_t kShort = 40;  // "yyyy-mm-ddThh:mm:ss.nnnnnnnnn+hh:mm" is 35
  char short_[kShort];
  uint8_t short_size_ = 0;
  std::string long_;
};

struct LineResult {
  // The constructors set what they are given, so that a result (made for every line) is not
  // cleared whole first.
  LineResult() {}  // NOLINT(modernize-use-equals-default)
  LineResult(std::shared_ptr<queryevent::QueryEvent> event, TimeStampText time_stamp, bool is_new,
             iso8601::Location zone)
      : event(std::move(event)),
        time_stamp(std::move(time_stamp)),
        is_new(is_new),
        zone(std::move(zone)) {}

  // None when the line records no query. Made shared (one allocation with its count), as the
  // aggregation and the sample stage receive it.
  std::shared_ptr<queryevent::QueryEvent> event;
  TimeStampText time_stamp;
  bool is_new = false;
  // With an event: the zone of the line's time as read (its offset; for the text form also the
  // zone's name as the time-stamp text gives it), so no one has to read the text again.
  iso8601::Location zone;
};

// Reads lines of both forms. Keeps its JSON parser and buffers from line to line.
class LineParser {
 public:
  LineParser(connection::Tracker& tracker, Counters& counters);
  ~LineParser();
  LineParser(const LineParser&) = delete;
  LineParser& operator=(const LineParser&) = delete;

  // A line whose first byte is '{' is read in the JSON form, any other in the text form.
  // `readable` is how many bytes from line.data() on the caller lets the parser read (the
  // line's own bytes and what follows it in the same buffer, such as a string's spare
  // capacity): a JSON line followed by kLineSlack of them is read where it stands; one with
  // fewer is copied first. The bytes after the line are never written and never change a
  // result.
  LineResult ParseLogLine(std::string_view line, LastSeen& last_seen) {
    return ParseLogLine(line, last_seen, line.size());
  }
  LineResult ParseLogLine(std::string_view line, LastSeen& last_seen, size_t readable);
  LineResult ParseJsonLine(std::string_view line, LastSeen& last_seen) {
    return ParseJsonLine(line, last_seen, line.size());
  }
  LineResult ParseJsonLine(std::string_view line, LastSeen& last_seen, size_t readable);
  LineResult ParseTextLine(std::string_view line, LastSeen& last_seen);

 private:
  struct Json;
  connection::Tracker& tracker_;
  Counters& counters_;
  std::unique_ptr<Json> json_;
};

// ---- Pieces of the text form.

// Splits `text` at single blanks, skipping empty pieces, into at most `n` fields; the last of n
// fields holds the remaining pieces joined by single blanks. With `n` below 1, splits at every
// run of white space.
std::vector<std::string> FieldsN(std::string_view text, int n);

// The command document of a logged operation and the metadata after it, cut at the earliest
// of the texts that follow a logged command ("} planSummary:", "} keysExamined:", ...) found at
// an index of 1 or more: the command is the text up to and including that '}', the metadata
// what follows the '}' and a blank, trimmed. Both are empty when none is found.
struct SplitOpResult {
  std::string_view command;
  std::string_view metadata;
};
SplitOpResult SplitOp(std::string_view text);

// The number after " <name>:" in `metadata`, up to the next blank; 0 when the name (with the
// blank before it) or the blank after the number is missing, or the text is not a number.
uint64_t GetUintFromMetadataField(std::string_view metadata, std::string_view name);

// The event builders of the text form's operations, from the database and collection of the
// line's namespace, the payload (the text after "command: ") and the whole line. They fill the
// digest, query id, action, verb, sample text and row counts; none when the payload cannot be
// read.
std::unique_ptr<queryevent::QueryEvent> ParseLogLineCommand(std::string_view database,
                                                            std::string_view collection,
                                                            std::string_view payload,
                                                            std::string_view line);
std::unique_ptr<queryevent::QueryEvent> ParseLogLineUpdate(std::string_view database,
                                                           std::string_view collection,
                                                           std::string_view payload,
                                                           std::string_view line);
std::unique_ptr<queryevent::QueryEvent> ParseLogLineGetmore(std::string_view database,
                                                            std::string_view collection,
                                                            std::string_view payload,
                                                            std::string_view line);

// ---- Shared by both forms.

// Puts the normal form of `collection` and '.' in front of `digest`, unless that normal form
// is empty, starts with "$cmd", or already begins the digest followed by '.'.
void ApplyDigestPrefix(std::string& digest, std::string_view collection);

// The time in RFC 3339 form with up to nine fraction digits (trailing zeros dropped) and 'Z'
// for a zero offset, else the offset of its zone as ±hh:mm.
std::string FormatRfc3339(const iso8601::Time& t);
// Writes FormatRfc3339(t) into `buf` and returns its length.
size_t WriteRfc3339(const iso8601::Time& t, char (&buf)[64]);

}  // namespace tq::slowlog

#endif  // TQ_QUERY_SLOWLOG_LOGLINE_H_
