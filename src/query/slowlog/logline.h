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
// server, one batch (one `getLog` reply) at a time: a line more than a second older than the
// newest line read before the batch is old; a line within that second is new unless the same
// line was read at its instant before, so lines that share a time stamp, and lines written a
// little out of order, are never lost, in one batch or across batches, nor read twice.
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

// What has been read of one server's log: the newest instant read and the lines read in the
// second before it, each by its instant and a 64-bit fingerprint of its text, with how many
// copies of it were read.
//
// Lines come in batches: the server's reply to one request, which repeats the lines of earlier
// replies that are still in its buffer. Every line of a batch is judged against what was read
// before the batch, whatever its place in the batch:
//   - a line more than one second older than the newest line read before is old;
//   - a line within that second (the newest instant and exactly one second before it included)
//     is new unless as many copies of it, at its instant, were read before;
//   - a later line is new.
// Lines that concurrent server threads wrote a little out of order are thus all read, whether
// they come in one batch or on both sides of a batch's edge, and a line that later batches
// repeat is read once. Two copies of one line at one instant in one batch are two lines (the
// server wrote both). When the batch ends, the newest instant moves to the newest line of the
// batch, and the lines more than a second older than it are forgotten.
//
// Memory is bounded: at most kMaxRemembered lines are remembered. When more were read in one
// second (a burst), the oldest instants are forgotten whole and every line at or before them
// counts as old from then on, as a line more than a second old does: such a line is never read
// twice, and one written that late is lost. The server's buffer holds about a thousand lines, so
// a line behind that many later ones has mostly left it anyway. Steady state allocates nothing.
class LastSeen {
 public:
  static constexpr size_t kMaxRemembered = 4096;

  // Starts a batch; a batch not yet ended is ended first.
  void BeginBatch() { EndBatch(); }
  // Ends a batch: its newest line becomes the newest read, and what lies more than a second
  // before that is forgotten.
  void EndBatch();
  // Whether the line is old without a look at its text: before the lines remembered, or more
  // than a second older than the newest line read before this batch.
  bool Older(const iso8601::Time& t) const { return has_newest_ && At(t) < floor_; }
  // Judges a line of instant `t`, recording it as read when it is new. Lines are told apart by
  // a 64-bit fingerprint of their text.
  bool Admit(const iso8601::Time& t, std::string_view line);
  // The newest instant read before this batch; false when nothing was read yet.
  bool Newest(iso8601::Time& out) const;
  // How many lines (instant and text, copies counted once) are remembered.
  size_t Remembered() const { return window_.size(); }

 private:
  // Nanoseconds since 1970: wide enough for any Time, so that a second or a nanosecond can be
  // added or taken away without overflow.
  __extension__ typedef __int128 Instant;
  static Instant At(const iso8601::Time& t) {
    return static_cast<Instant>(t.UnixSeconds()) * 1000000000 + t.Nanos();
  }
  struct Line {
    Instant at;
    uint64_t fingerprint;
    uint32_t read;  // copies read
    uint32_t met;   // copies met in this batch
  };
  static bool Before(const Line& a, const Line& b) {
    return a.at < b.at || (a.at == b.at && a.fingerprint < b.fingerprint);
  }
  // Remembers a line of instant `t` not read before, to be merged into window_ when the batch
  // ends.
  void Remember(const iso8601::Time& t, Instant at, uint64_t fingerprint);
  // The lowest instant the window may keep once this batch ends.
  Instant NextFloor() const;
  // Drops the lines before `floor` from `lines`, sorts the rest and counts the copies of a line
  // in one entry.
  static void SortAndCount(std::vector<Line>& lines, Instant floor);
  // When sorted `lines` hold more than kMaxRemembered, drops the oldest instants whole and
  // returns the instant after the last one dropped; else returns `floor`.
  static Instant KeepNewest(std::vector<Line>& lines, Instant floor);

  bool has_newest_ = false;
  iso8601::Time newest_;
  Instant floor_ = kLongAgo;  // lines before this instant are old
  std::vector<Line> window_;  // lines read at floor_ or later, in Before order
  // Lines of this batch not in window_, one entry per copy until compacted.
  std::vector<Line> pending_;
  std::vector<Line> merged_;  // the next window_ while it is built
  // The newest line of this batch when it is later than newest_.
  bool has_batch_newest_ = false;
  iso8601::Time batch_newest_;
  static constexpr Instant kSecond = 1000000000;
  // Before every instant a Time can hold.
  static constexpr Instant kLongAgo = -(static_cast<Instant>(1) << 120);
  // Raised when this batch alone holds more new lines than can be remembered.
  Instant batch_floor_ = kLongAgo;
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
