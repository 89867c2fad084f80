// The text form of server log lines, the helpers both forms share and LastSeen.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>

#include "foundation/ident/ident.h"
#include "kit/civil.h"
#include "query/bsonv/document.h"
#include "query/parsebson/mongodigest.h"
#include "query/parsebson/parsebson.h"
#include "query/slowlog/cleanup.h"
#include "query/slowlog/duration.h"
#include "query/slowlog/logging.h"
#include "query/slowlog/logline.h"
#include "query/slowlog/shell/reader.h"

namespace tq::slowlog {
namespace {

using queryevent::QueryEvent;

// Each terminator starts with the command's closing brace, so a match position is the position of
// that brace; SplitOp relies on this to keep the brace with the command.
constexpr std::array<std::string_view, 6> kJsonTerminators = {
    "} originatingCommand:", "} keysExamined:", "} numYields:",
    "} ninserted:",          "} planSummary:",  "} ntoreturn:"};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Database and collection of a namespace, split at its first '.', which must not be its first
// byte; both empty otherwise.
std::pair<std::string_view, std::string_view> SplitNamespace(std::string_view ns) {
  const size_t dot = ns.find('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return {ns.substr(0, dot), ns.substr(dot + 1)};
}

// Qid is derived from the digest text, so it has to be taken before the digest is moved into
// Qdigest. It also means the digest must be final, prefix included, when it is passed in.
std::unique_ptr<QueryEvent> NewEvent(std::string digest, std::string_view action,
                                     std::string_view verb) {
  auto ev = std::make_unique<QueryEvent>();
  ev->Qid = ident::IDFromString(digest);
  ev->Qdigest = std::move(digest);
  ev->Qaction = action;
  ev->Qverb = verb;
  return ev;
}

// On failure ok is false and the returned time is a default one that must not be used.
iso8601::Time ReadTextTime(std::string_view text, bool& ok) {
  kit::Result<iso8601::Time> t = iso8601::Parse(text, iso8601::Location::UTC());
  ok = t.ok();
  return ok ? *t : iso8601::Time();
}

// A result without an event. is_new still tells the caller whether the line was admitted, and the
// time stamp may be empty.
LineResult None(std::string time_stamp, bool is_new) {
  return LineResult{nullptr, std::move(time_stamp), is_new, {}};
}

}  // namespace

// ---- LastSeen

namespace {

uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint64_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

__extension__ typedef unsigned __int128 Uint128;

// The 128-bit product of a and b folded to 64 bits.
uint64_t Fold(uint64_t a, uint64_t b) {
  const Uint128 r = static_cast<Uint128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// Each constant seeds one chain and is crossed into the second operand of another, so the chains
// treat equal bytes differently.
constexpr uint64_t kK0 = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kK1 = 0xBF58476D1CE4E5B9ull;
constexpr uint64_t kK2 = 0x94D049BB133111EBull;
constexpr uint64_t kK3 = 0xD6E8FEB86659FD93ull;

// A 64-bit fingerprint of a line's text. Every new line is fingerprinted, so it reads 64 bytes
// a step in four independent chains of multiply-folds; the last bytes are read by loads that end
// at the text's end (overlapping what came before), and the length goes into the result.
uint64_t Fingerprint(std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  uint64_t a = kK0, b = kK1, c = kK2, d = kK3;
  // Strictly more than 64 bytes means last lies after p and the loop takes at least two steps. For
  // 100 bytes, last is offset 36: the steps read from 0 and then, as 64 is past 36, from 36. For
  // 128 bytes they read from 0 and 64 with no overlap.
  if (n > 64) {
    const char* const last = p + n - 64;
    for (const char* q = p;; q += 64) {
      if (q >= last) q = last;  // the last step may overlap the one before
      a = Fold(Load64(q) ^ a, Load64(q + 8) ^ kK2);
      b = Fold(Load64(q + 16) ^ b, Load64(q + 24) ^ kK3);
      c = Fold(Load64(q + 32) ^ c, Load64(q + 40) ^ kK0);
      d = Fold(Load64(q + 48) ^ d, Load64(q + 56) ^ kK1);
      if (q == last) break;
    }
  } else if (n > 32) {
    // For 33 to 64 bytes, a and b take the first 32 and c and d the last 32, which together cover
    // the text. The chains not used by the shorter cases keep their seeds.
    a = Fold(Load64(p) ^ a, Load64(p + 8) ^ kK2);
    b = Fold(Load64(p + 16) ^ b, Load64(p + 24) ^ kK3);
    c = Fold(Load64(p + n - 32) ^ c, Load64(p + n - 24) ^ kK0);
    d = Fold(Load64(p + n - 16) ^ d, Load64(p + n - 8) ^ kK1);
  } else if (n > 16) {
    a = Fold(Load64(p) ^ a, Load64(p + 8) ^ kK2);
    b = Fold(Load64(p + n - 16) ^ b, Load64(p + n - 8) ^ kK3);
  } else if (n >= 8) {
    // For 8 to 16 bytes the two loads meet or overlap; at exactly 8 they read the same bytes.
    a ^= Load64(p);
    b ^= Load64(p + n - 8);
  } else if (n >= 4) {
    a ^= Load32(p);
    b ^= Load32(p + n - 4);
  } else if (n > 0) {
    const auto byte = [p](size_t i) { return static_cast<uint64_t>(static_cast<uint8_t>(p[i])); };
    // First, middle and last byte cover 1 to 3 bytes. "a" and "aa" give the same value here, and
    // only the length mixed in at the end tells them apart. Empty text reads nothing, so a null
    // data pointer is fine.
    a ^= byte(0) << 16 | byte(n / 2) << 8 | byte(n - 1);
  }
  return Fold(Fold(a ^ kK3, b ^ kK2) ^ Fold(c ^ kK1, d ^ kK0) ^ static_cast<uint64_t>(n), kK1);
}

}  // namespace

// Tells whether a line is new and records it. A line before floor_ is old; one up to newest_ is
// looked up among the remembered lines; a later one is new at once. Copies within one batch are
// not compared with each other, so each counts as new, and EndBatch adds them up. Every call
// counts a copy, so call it once per line read.
bool LastSeen::Admit(const iso8601::Time& t, std::string_view line) {
  const Instant at = At(t);
  if (has_newest_ && at < floor_) return false;
  const uint64_t fingerprint = Fingerprint(line);
  if (has_newest_ && t <= newest_) {
    // Within the second before the newest line read: new when the batch holds more copies of
    // the line than were read.
    const Line key{at, fingerprint, 0, 0};
    // The binary search needs window_ sorted by Before, which EndBatch keeps true.
    auto it = std::lower_bound(window_.begin(), window_.end(), key, Before);
    if (it != window_.end() && it->at == at && it->fingerprint == fingerprint) {
      // met counts the copies seen in this batch, read those ever admitted. With read at 2, a
      // batch that holds three copies gets false, false, then true, and read becomes 3.
      if (++it->met <= it->read) return false;
      it->read = it->met;
      return true;
    }
  }
  Remember(t, at, fingerprint);
  return true;
}

// Collects an admitted line in pending_. newest_ and window_ stay as they are until EndBatch, so
// the order of lines inside a batch does not make any of them old.
void LastSeen::Remember(const iso8601::Time& t, Instant at, uint64_t fingerprint) {
  if (!has_newest_ || t > newest_) {
    if (!has_batch_newest_ || t > batch_newest_) {
      has_batch_newest_ = true;
      batch_newest_ = t;
    }
  }
  // A batch of many new lines: those that can no longer be within the second before the
  // batch's newest line are dropped as the batch goes, and past the bound the oldest.
  if (pending_.size() >= 2 * kMaxRemembered) {
    const Instant floor = NextFloor();
    SortAndCount(pending_, floor);
    // The raised floor is kept so that EndBatch takes it in through NextFloor. Otherwise the
    // instants dropped here would count as remembered, and their lines would be admitted again
    // when the next batch repeats them.
    batch_floor_ = KeepNewest(pending_, floor);
  }
  pending_.push_back(Line{at, fingerprint, 1, 0});
}

// The floor is the highest of the floors so far and one second before the newest time known, so it
// never moves back. With a newest line at 10:00:05.2 it is at least 10:00:04.2.
LastSeen::Instant LastSeen::NextFloor() const {
  Instant floor = std::max(floor_, batch_floor_);
  if (has_newest_) floor = std::max(floor, At(newest_) - kSecond);
  if (has_batch_newest_) floor = std::max(floor, At(batch_newest_) - kSecond);
  return floor;
}

// Drops lines before the floor, sorts the rest and folds equal ones into one entry that sums their
// read counts: three pending copies with read 1 become one with read 3. The folding works in
// place, as out never overtakes it.
void LastSeen::SortAndCount(std::vector<Line>& lines, Instant floor) {
  std::erase_if(lines, [floor](const Line& l) { return l.at < floor; });
  std::sort(lines.begin(), lines.end(), Before);
  auto out = lines.begin();
  for (auto it = lines.begin(); it != lines.end(); ++it) {
    if (out != lines.begin() && !Before(*(out - 1), *it)) {
      (out - 1)->read += it->read;
    } else {
      *out++ = *it;
    }
  }
  lines.erase(out, lines.end());
}

// Lines must be sorted, oldest first. Returns the floor that goes with what is kept, which is
// unchanged when nothing had to go.
LastSeen::Instant LastSeen::KeepNewest(std::vector<Line>& lines, Instant floor) {
  if (lines.size() <= kMaxRemembered) return floor;
  // Lines of one instant go together: the instant of the last line dropped is dropped whole, so
  // that every line remembered lies after the returned floor.
  size_t cut = lines.size() - kMaxRemembered;
  // With a bound of 3 and instants 5, 6, 6, 7, 8, cut starts at 2 and the last line dropped has
  // instant 6. The other 6 goes too, leaving 7 and 8 with a floor of 7. If the whole remainder
  // shares the dropped instant, nothing is kept.
  const Instant dropped = lines[cut - 1].at;
  while (cut < lines.size() && lines[cut].at == dropped) ++cut;
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(cut));
  return dropped + 1;
}

// Closes a batch: its newest time becomes newest_, and its pending lines join window_. Until this
// runs, a repeat of a pending line is admitted again.
void LastSeen::EndBatch() {
  // Reset even when the batch brought nothing new, since the next batch counts its copies from
  // zero.
  for (Line& l : window_) l.met = 0;
  if (!has_batch_newest_ && pending_.empty()) return;
  // Must come before the batch fields are reset below, because NextFloor reads batch_newest_ and
  // batch_floor_.
  Instant floor = NextFloor();
  if (has_batch_newest_) {
    has_newest_ = true;
    newest_ = batch_newest_;
    has_batch_newest_ = false;
  }
  batch_floor_ = kLongAgo;
  SortAndCount(pending_, floor);
  // The lines read before and those of this batch are told apart by instant or text, so the
  // merge meets no line twice.
  merged_.clear();
  // A key with the floor's instant and fingerprint 0 sorts before any other line of that instant,
  // so the window is kept from the first line at the floor onwards.
  const auto kept = std::lower_bound(window_.begin(), window_.end(), Line{floor, 0, 0, 0}, Before);
  std::merge(kept, window_.end(), pending_.begin(), pending_.end(), std::back_inserter(merged_),
             Before);
  pending_.clear();
  // The merged list can exceed the bound although each part was within it, so it is cut again, and
  // floor_ rises with the cut.
  floor_ = KeepNewest(merged_, floor);
  // Swapping leaves the old buffer in merged_ for reuse by the next batch.
  window_.swap(merged_);
}

// Gives the newest time as of the last ended batch; out is left untouched when there is none.
bool LastSeen::Newest(iso8601::Time& out) const {
  if (has_newest_) out = newest_;
  return has_newest_;
}

// ---- Shared helpers

TimeStampText::TimeStampText(std::string_view text) {
  if (text.size() <= kShort) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty()) std::memcpy(short_, text.data(), text.size());
    short_size_ = static_cast<uint8_t>(text.size());
  } else {
    long_.assign(text);
  }
}

TimeStampText::TimeStampText(std::string&& text) {
  if (text.size() <= kShort) {
    *this = TimeStampText(std::string_view(text));
  } else {
    // Only text too long for the inline buffer gains from a move; shorter text is copied into that
    // buffer.
    long_ = std::move(text);
  }
}

std::ostream& operator<<(std::ostream& os, const TimeStampText& t) { return os << t.view(); }

// Puts the collection's normal form and a dot in front of the digest unless they are there
// already: "find(x)" for collection "orders" becomes "orders.find(x)". The event's id is hashed
// from the digest, so this has to run before NewEvent.
void ApplyDigestPrefix(std::string& digest, std::string_view collection) {
  // A name of lower-case letters only is its own normal form, and the digest mostly begins with
  // it already.
  if (!collection.empty() && digest.size() > collection.size() &&
      digest[collection.size()] == '.' && digest.starts_with(collection) &&
      std::all_of(collection.begin(), collection.end(),
                  [](char c) { return c >= 'a' && c <= 'z'; })) {
    return;
  }
  // The normal form of the collection named last: commands of one collection come in runs.
  thread_local std::string name, d;
  // The cached pair is per thread and needs no lock. d is cleared first because AppendDigestString
  // appends.
  if (collection != name) {
    name.assign(collection);
    d.clear();
    mongodigest::AppendDigestString(d, collection);
  }
  // No prefix is added for an empty normal form or for "$cmd", which stands for commands and not
  // for a real collection.
  if (d.empty() || d.starts_with("$cmd")) return;
  if (digest.size() > d.size() && digest.starts_with(d) && digest[d.size()] == '.') return;
  digest.insert(0, 1, '.');
  digest.insert(0, d);
}

// Returns the number of bytes written; no terminating null is added. The longest output is 51
// bytes: 20 for the year, 15 up to the seconds, 10 for the fraction and 6 for the offset.
size_t WriteRfc3339(const iso8601::Time& t, char (&buf)[64]) {
  const int64_t offset = t.Loc().offset_seconds;
  const int64_t local = t.UnixSeconds() + offset;
  int64_t days = local / 86400;
  int64_t secs = local % 86400;
  // Division truncates toward zero, so times before 1970 need a correction: local -1 gives day 0
  // and -1 seconds, turned into day -1 and 86399, that is 1969-12-31T23:59:59.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  const auto [year, month, day] = kit::CivilFromDays(days);

  // Written by hand: this runs for every new log line.
  char* p = buf;
  // Fills width digits from the right with leading zeros. v must not be negative, and digits
  // beyond the width are lost.
  const auto put = [&p](int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
    p += width;
  };
  // put can write neither a sign nor a fifth digit, so such years are formatted apart and capped
  // at 20 bytes to stay within buf.
  if (year < 0 || year > 9999) {
    const std::string y = fmt::format("{:04d}", year);
    std::memcpy(p, y.data(), std::min<size_t>(y.size(), 20));
    p += std::min<size_t>(y.size(), 20);
  } else {
    put(year, 4);
  }
  *p++ = '-';
  put(month, 2);
  *p++ = '-';
  put(day, 2);
  *p++ = 'T';
  put(secs / 3600, 2);
  *p++ = ':';
  put(secs / 60 % 60, 2);
  *p++ = ':';
  put(secs % 60, 2);
  if (t.Nanos() != 0) {
    *p++ = '.';
    int64_t nanos = t.Nanos();
    int digits = 9;
    // Trailing zeros are trimmed while the width keeps the leading ones: 120000000 becomes .12 and
    // 1000000 becomes .001. The check for nonzero above is what lets this loop end.
    while (nanos % 10 == 0) {
      nanos /= 10;
      --digits;
    }
    put(nanos, digits);
  }
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    // The sign is written apart from the magnitude: -12600 seconds is 210 minutes, written -03:30.
    // Seconds of an offset are dropped.
    const int64_t minutes = (offset < 0 ? -offset : offset) / 60;
    *p++ = offset < 0 ? '-' : '+';
    put(std::min<int64_t>(minutes / 60, 99), 2);
    *p++ = ':';
    put(minutes % 60, 2);
  }
  return static_cast<size_t>(p - buf);
}

std::string FormatRfc3339(const iso8601::Time& t) {
  char buf[64];
  // The length argument is evaluated before the constructor reads buf, so the buffer is filled by
  // then.
  return std::string(buf, WriteRfc3339(t, buf));
}

// ---- Text-form pieces

std::vector<std::string> FieldsN(std::string_view text, int n) {
  std::vector<std::string> out;
  // Below 1 there is no limit and any whitespace separates. From 1 up, only the space character
  // does, and the last field takes the rest of the text.
  if (n < 1) {
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      const size_t start = i;
      while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      if (i > start) out.emplace_back(text.substr(start, i - start));
    }
    return out;
  }
  size_t i = 0;
  while (i < text.size()) {
    const size_t blank = text.find(' ', i);
    const size_t end = blank == std::string_view::npos ? text.size() : blank;
    if (end > i) {
      const std::string_view piece = text.substr(i, end - i);
      // Pieces past the limit are joined to the last field with one space, so runs of spaces
      // shrink: with n = 2, "find  {a:   1}" gives "find" and "{a: 1}". Text with too few pieces
      // gives fewer than n fields, which callers check for.
      if (static_cast<int>(out.size()) < n) {
        out.emplace_back(piece);
      } else {
        out.back() += ' ';
        out.back() += piece;
      }
    }
    i = end + 1;
  }
  return out;
}

// Cuts the text at the earliest terminator. Both parts are views into text, which must outlive
// them; an empty command means no terminator was found.
SplitOpResult SplitOp(std::string_view text) {
  size_t best = std::string_view::npos;
  for (std::string_view t : kJsonTerminators) {
    const size_t at = text.find(t);
    if (at != std::string_view::npos && at >= 1 && at < best) best = at;
  }
  if (best == std::string_view::npos) {
    internal::LogDebug("json terminator not found");
    return {};
  }
  std::string_view metadata = best + 2 <= text.size() ? text.substr(best + 2) : std::string_view();
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!metadata.empty() && space(metadata.front())) metadata.remove_prefix(1);
  while (!metadata.empty() && space(metadata.back())) metadata.remove_suffix(1);
  // In "{ a: 1 } numYields:0 5ms" the brace is at 7: the command is the first 8 bytes, and the
  // metadata starts at 9, past the blank.
  return {text.substr(0, best + 1), metadata};
}

// Reads the number in " name:number " with a blank on both sides. The leading blank keeps a name
// from matching the tail of a longer one. Absent and unreadable fields give 0, the same as a
// logged zero.
uint64_t GetUintFromMetadataField(std::string_view metadata, std::string_view name) {
  std::string needle;
  needle.reserve(name.size() + 2);
  needle += ' ';
  needle += name;
  needle += ':';
  const size_t at = metadata.find(needle);
  if (at == std::string_view::npos) return 0;
  const size_t start = at + needle.size();
  const size_t end = metadata.find(' ', start);
  if (end == std::string_view::npos) return 0;
  const std::string_view digits = metadata.substr(start, end - start);
  uint64_t v = 0;
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole token has to be a number in range: "12x" or an overflow gives 0, not a partial
  // value.
  if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty()) return 0;
  return v;
}

// Builds the event of a command by reading its shell-style text into a document and digesting
// that. Returns null when the text does not read or yields no digest.
std::unique_ptr<QueryEvent> ParseLogLineCommand(std::string_view /*database*/,
                                                std::string_view collection,
                                                std::string_view payload,
                                                std::string_view /*line*/) {
  const std::vector<std::string> fields = FieldsN(payload, 2);
  if (fields.size() != 2) return nullptr;
  const std::string verb = Lower(fields[0]);
  const std::string& rest = fields[1];
  const SplitOpResult op = SplitOp(rest);
  // Without a terminator the end of the command is unknown, so it is not parsed. The digest is
  // made from names alone, such as "orders.find(truncated)", and the text keeps all that was
  // logged.
  if (op.command.empty()) {
    std::string digest = verb + "(truncated)";
    const std::string d = mongodigest::DigestString(collection);
    if (!d.empty() && !d.starts_with("$cmd")) digest.insert(0, d + ".");
    auto ev = NewEvent(std::move(digest), "query", verb);
    ev->Qtext = rest;
    ev->QdigestTrunc = true;
    return ev;
  }
  try {
    bsonv::Document doc;
    if (kit::Status st = shell::Read(CleanLogText(op.command), doc); !st.ok()) {
      internal::LogDebug("UnmarshalJSON failed: " + st.error().text());
      return nullptr;
    }
    parsebson::MoveVerbToFront(doc, verb);
    std::string buf;
    const parsebson::ParseResult parsed = parsebson::ParseBSON(doc, buf, false);
    if (buf.empty()) return nullptr;
    ApplyDigestPrefix(buf, collection);
    auto ev = NewEvent(std::move(buf), "query", verb);
    ev->Qtext = op.command;
    ev->QdigestTrunc = parsed.truncated;
    ev->QrowsExamined = GetUintFromMetadataField(op.metadata, "docsExamined");
    ev->QrowsSent = GetUintFromMetadataField(op.metadata, "nreturned");
    return ev;
  } catch (const std::exception& e) {
    // An exception from reading or digesting costs only this line's event; the caller gets null as
    // for any unreadable command.
    internal::LogDebug(std::string("Recovered from panic: ") + e.what());
  }
  return nullptr;
}

// The digest holds only the collection, so all updates of one collection share a digest and an id,
// whatever their filter. The command text is kept but not parsed.
std::unique_ptr<QueryEvent> ParseLogLineUpdate(std::string_view /*database*/,
                                               std::string_view collection,
                                               std::string_view payload,
                                               std::string_view /*line*/) {
  const SplitOpResult op = SplitOp(payload);
  if (op.command.empty()) return nullptr;
  auto ev = NewEvent("update " + mongodigest::DigestString(collection), "query", "update");
  ev->Qtext = op.command;
  ev->QrowsAffected = GetUintFromMetadataField(op.metadata, "nModified");
  ev->QrowsExamined = GetUintFromMetadataField(op.metadata, "docsExamined");
  return ev;
}

// The original query's arguments are not taken from the line, so the digest uses a fixed
// placeholder. Without a terminator the event is still made, with both counts 0.
std::unique_ptr<QueryEvent> ParseLogLineGetmore(std::string_view database,
                                                std::string_view collection,
                                                std::string_view payload,
                                                std::string_view /*line*/) {
  const SplitOpResult op = SplitOp(payload);
  auto ev = NewEvent(mongodigest::DigestString(database) + "." +
                         mongodigest::DigestString(collection) + ".find(unknown args)",
                     "fetch", "find");
  ev->QrowsExamined = GetUintFromMetadataField(op.metadata, "docsExamined");
  ev->QrowsSent = GetUintFromMetadataField(op.metadata, "nreturned");
  return ev;
}

// ---- The text form

LineResult LineParser::ParseTextLine(std::string_view line, LastSeen& last_seen) {
  if (line.size() > kMaxLineBytes) return None({}, false);
  // The fields are time stamp, severity, component and the rest. Lines rejected here never reach
  // last_seen.
  std::vector<std::string> f = FieldsN(line, 4);
  if (f.size() != 4 || f[1] != "I") return None({}, false);
  // Newness needs the instant: a time stamp that does not read is judged old.
  bool time_ok = false;
  const iso8601::Time t = ReadTextTime(f[0], time_ok);
  // Admit gets the line as read, not the fields, whose spacing may have changed. It runs before
  // the component filter so that lines without an event also advance the newest time.
  if (!time_ok || !last_seen.Admit(t, line)) {
    return None({}, false);
  }
  const std::string& component = f[2];
  if (component != "COMMAND" && component != "WRITE" && component != "NETWORK" &&
      component != "ACCESS") {
    return None({}, true);
  }
  const std::string_view rest = f[3];
  const size_t close = rest.find(']');
  if (close == std::string_view::npos) return None({}, true);
  const std::string_view head = rest.substr(0, close);
  const std::string_view message = rest.substr(close + 1);
  // The context is the innermost bracket before the first ']'. For "[conn12] command shop.orders
  // command: find {...}" it is "conn12", the id is "12", and the message starts with a blank.
  const size_t open = head.rfind('[');
  if (open == std::string_view::npos) return None({}, true);
  const std::string_view context = head.substr(open + 1);
  std::string& time_stamp = f[0];

  // Connection lines yield no event but feed tracker_, from which later lines of the same
  // connection take origin and user. They must therefore be handled in log order.
  if (context == "listener") {
    tracker_.AddConnectionOrigin(message);
    return None(std::move(time_stamp), true);
  }
  if (!context.starts_with("conn")) return None({}, true);
  const std::string_view id = context.substr(4);
  if (component == "ACCESS") {
    tracker_.AddConnectionUser(id, message);
    return None(std::move(time_stamp), true);
  }
  if (component == "NETWORK" && message.starts_with(" end connection ")) {
    // Dropping the data at the end keeps it from being applied to a later connection with the same
    // id.
    tracker_.RemoveConnectionData(id);
    return None(std::move(time_stamp), true);
  }
  const connection::OriginAndUser who = tracker_.GetConnData(id);
  // The three pieces are operation, namespace and the rest. They are copies that database,
  // collection and payload point into, so m has to live until the event is filled.
  const std::vector<std::string> m = FieldsN(message, 3);
  if (m.size() != 3) return None({}, true);
  const std::string& op = m[0];
  if (op != "command" && op != "update" && op != "getmore")
    return None(std::move(time_stamp), true);
  const auto [database, collection] = SplitNamespace(m[1]);
  const size_t at = m[2].find("command: ");
  if (at == std::string::npos) return None(std::move(time_stamp), true);
  // 9 is the length of "command: ", so the payload starts at the verb.
  const std::string_view payload = std::string_view(m[2]).substr(at + 9);

  std::unique_ptr<QueryEvent> ev;
  if (op == "command") {
    ev = ParseLogLineCommand(database, collection, payload, line);
  } else if (op == "update") {
    ev = ParseLogLineUpdate(database, collection, payload, line);
  } else {
    ev = ParseLogLineGetmore(database, collection, payload, line);
  }
  if (ev == nullptr) return None(std::move(time_stamp), true);

  ev->Qtimestamp = t.Wall().value_or(kit::WallTime{});
  ev->Qdatabase = database;
  ev->Qorigin = who.origin;
  ev->Quser = who.user;
  ev->QconnID = id;
  ev->QisCursorOp = false;

  kit::Duration d{0};
  const std::optional<std::string_view> token = DurationToken(payload);
  kit::Result<kit::Duration> parsed =
      token ? ParseLogDuration(*token) : kit::Result<kit::Duration>(kit::Error("no duration"));
  if (parsed.ok()) {
    d = *parsed;
  } else {
    // A missing or unreadable duration leaves d at 0, so such a line is counted here and again in
    // token_durations below.
    counters_.truncated_durations.fetch_add(1, std::memory_order_relaxed);
  }
  // Durations under a microsecond, a logged 0ms among them, are raised to 1 microsecond, so no
  // event carries a zero duration.
  if (d < std::chrono::microseconds(1)) {
    d = std::chrono::microseconds(1);
    counters_.token_durations.fetch_add(1, std::memory_order_relaxed);
  }
  ev->Qduration = d;
  if (ev->QdigestTrunc) counters_.truncated_digests.fetch_add(1, std::memory_order_relaxed);
  return LineResult{std::move(ev), std::move(time_stamp), true, t.Loc()};
}

}  // namespace tq::slowlog
