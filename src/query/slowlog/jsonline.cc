// The JSON form of server log lines, read with simdjson's on-demand parser in one pass: the
// members an event needs are read with their types checked (a wrong type makes the line
// unreadable), every other member is skipped unread.
// Members are used where the object iterator made them (value_unsafe after the error check):
// copying each into a field of its own cost a stalled reload of the copy on every member.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ident/ident.h"
#include "kit/civil.h"
#include "kit/json_writer.h"
#include "query/bsonv/document.h"
#include "query/bsonv/json_ondemand.h"
#include "query/bsonv/simdjson_include.h"
#include "query/parsebson/parsebson.h"
#include "query/slowlog/logging.h"
#include "query/slowlog/logline.h"

namespace tq::slowlog {
namespace {

namespace od = simdjson::ondemand;
using queryevent::QueryEvent;

// A number that is a whole number in the range of the target type: integers as written, and
// floating-point texts with no fraction (5.0, 1e3).
bool ReadUint(od::value& v, uint64_t& out) {
  od::number n;
  if (v.get_number().get(n) != simdjson::SUCCESS) return false;
  switch (n.get_number_type()) {
    case od::number_type::signed_integer:
      if (n.get_int64() < 0) return false;
      out = static_cast<uint64_t>(n.get_int64());
      return true;
    case od::number_type::unsigned_integer:
      out = n.get_uint64();
      return true;
    case od::number_type::floating_point_number: {
      const double d = n.get_double();
      if (!(d >= 0) || d >= 18446744073709551616.0 || std::trunc(d) != d) return false;
      out = static_cast<uint64_t>(d);
      return true;
    }
  }
  return false;
}

bool ReadInt(od::value& v, int64_t& out) {
  od::number n;
  if (v.get_number().get(n) != simdjson::SUCCESS) return false;
  switch (n.get_number_type()) {
    case od::number_type::signed_integer:
      out = n.get_int64();
      return true;
    case od::number_type::unsigned_integer:
      return false;
    case od::number_type::floating_point_number: {
      const double d = n.get_double();
      if (!(d >= -9223372036854775808.0) || d >= 9223372036854775808.0 || std::trunc(d) != d) {
        return false;
      }
      out = static_cast<int64_t>(d);
      return true;
    }
  }
  return false;
}

// The structural tokens of the parser's stage one tell where a nested value ends: skipping an
// object or an array the line does not use (the lock counts of every slow-operation line) walks
// them with a table rather than with the parser's branch for each token.
//
// The parser reaches a value's iterator, and the end of the tokens, only from inside; an
// explicit instantiation may name a protected member, and hands it out through a friend
// function. Written against this version.
static_assert(simdjson::SIMDJSON_VERSION_MAJOR == 3 && simdjson::SIMDJSON_VERSION_MINOR == 0 &&
              simdjson::SIMDJSON_VERSION_REVISION == 1);
struct ValueIteratorTag {
  using Type = od::value_iterator od::value::*;
  friend Type MemberOf(ValueIteratorTag);
};
template <class Tag, typename Tag::Type M>
struct Expose {
  friend typename Tag::Type MemberOf(Tag) { return M; }
};
template struct Expose<ValueIteratorTag, &od::value::iter>;
struct EndPositionTag {
  using Type = od::token_position (od::json_iterator::*)() const noexcept;
  friend Type MemberOf(EndPositionTag);
};
template struct Expose<EndPositionTag, &od::json_iterator::end_position>;

constexpr std::array<int8_t, 256> kDepthChange = [] {
  std::array<int8_t, 256> t{};
  t['{'] = t['['] = 1;
  t['}'] = t[']'] = -1;
  return t;
}();

// The position past the token that closes the value opened at `p`, from the tokens before
// `end`; null when it does not close there. Four tokens a step while four are left: one bound
// check for four tokens, and their loads do not wait for one another.
od::token_position PastClose(const uint8_t* buf, od::token_position p, od::token_position end) {
  int64_t depth = 0;
  for (; end - p >= 4; p += 4) {
    if ((depth += kDepthChange[buf[p[0]]]) == 0) return p + 1;
    if ((depth += kDepthChange[buf[p[1]]]) == 0) return p + 2;
    if ((depth += kDepthChange[buf[p[2]]]) == 0) return p + 3;
    if ((depth += kDepthChange[buf[p[3]]]) == 0) return p + 4;
  }
  for (; p < end; ++p) {
    if ((depth += kDepthChange[buf[*p]]) == 0) return p + 1;
  }
  return nullptr;
}

// Moves the parser from `start`, the opening token of a nested value at its depth, past the
// token that closes it, as its own skip does: it counts the same tokens the same way ('{' and
// '[' in, '}' and ']' out, nothing else checked) and leaves the parser at the depth of the
// object the value is a member of. False, with the parser left as it was, when the value does
// not close before the last token of the input: the parser then reports the error.
bool SkipFrom(od::json_iterator& it, od::token_position start) {
  const uint8_t* const buf = it.peek(start) - *start;
  const od::token_position p = PastClose(buf, start, (it.*MemberOf(EndPositionTag{}))());
  if (p == nullptr) return false;
  const od::depth_t d = it.depth();
#if SIMDJSON_DEVELOPMENT_CHECKS
  it.set_start_position(d, start);  // where the checks of a debug build look for it
#endif
  it.ascend_to(d - 1);
  it.reenter_child(p, d);
  it.ascend_to(d - 1);
  return true;
}

od::json_iterator& JsonIterator(od::value& v) {
  return (v.*MemberOf(ValueIteratorTag{})).json_iter();
}

// Skips `v`, an unread member value, when it is an object or an array (the parser's skip of a
// value that starts so only counts brackets).
void SkipNested(od::value& v) {
  od::json_iterator& it = JsonIterator(v);
  const od::token_position start = it.position();
  const uint8_t c = *it.peek(start);
  if (c == '{' || c == '[') SkipFrom(it, start);
}

// Skips `v`, an unread member value, as the parser does when the object is opened and then
// left: true when `v` is an object whose first member key is followed by its ':' (from there
// the parser's skip only counts brackets). False, with nothing read, for any other value: the
// caller opens and leaves it.
bool SkipOpenedObject(od::value& v, size_t json_size) {
  od::json_iterator& it = JsonIterator(v);
  const od::token_position start = it.position();
  const uint8_t* const buf = it.peek(start) - *start;
  if (buf[start[0]] != '{' || start[1] >= json_size || start[2] >= json_size ||
      buf[start[1]] != '"' || buf[start[2]] != ':') {
    return false;
  }
  return SkipFrom(it, start);
}

// The key of a member as written between its quotes, compared with `name` (the server writes
// no escapes in the keys the parsers look for; a key written with escapes is not one of them).
// Reads no more bytes from the key on than `name` has, which the parser's padding keeps
// inside the buffer.
class RawKey {
 public:
  explicit RawKey(od::field& field) : p_(field.key().raw()) {}
  // The first byte of the key ('"' for an empty key).
  char First() const { return p_[0]; }
  template <size_t N>
  bool operator==(const char (&name)[N]) const {
    for (size_t i = 0; i + 1 < N; ++i) {
      if (p_[i] != name[i]) return false;
    }
    return p_[N - 1] == '"';
  }

 private:
  const char* p_;
};

// Whether `s` is `lit`: lengths first, then the bytes, in place (the members compared here are
// read for every line): a text of four to eight bytes by two four-byte loads that overlap (the
// compiler calls memcmp for sizes such as 6 and 7), any other by a compare of known size.
template <size_t N>
bool Is(std::string_view s, const char (&lit)[N]) {
  constexpr size_t n = N - 1;
  if (s.size() != n) return false;
  if constexpr (n >= 4 && n <= 8) {
    uint32_t head, tail, lit_head, lit_tail;
    std::memcpy(&head, s.data(), 4);
    std::memcpy(&tail, s.data() + n - 4, 4);
    std::memcpy(&lit_head, lit, 4);
    std::memcpy(&lit_tail, lit + n - 4, 4);
    return head == lit_head && tail == lit_tail;
  } else {
    return std::memcmp(s.data(), lit, n) == 0;
  }
}

// The texts point into the line's parse buffer or the parser's string buffer.
bool ReadString(od::value& v, std::string_view& out) {
  return bsonv::GetJsonString(v, out) == simdjson::SUCCESS;
}

// The user of a D1 ACCESS line: "name@db", or a document {"user": name, "db": db} as newer
// servers write it. Empty when the form is not known.
std::string ReadUser(od::value& v) {
  od::json_type type;
  if (v.type().get(type) != simdjson::SUCCESS) return {};
  if (type == od::json_type::string) {
    std::string_view s;
    if (!ReadString(v, s)) return {};
    const size_t at = s.find('@');
    if (at == std::string_view::npos || at == 0 || s.find('@', at + 1) != std::string_view::npos) {
      return {};
    }
    return std::string(s.substr(0, at));
  }
  if (type != od::json_type::object) return {};
  od::object o;
  if (v.get_object().get(o) != simdjson::SUCCESS) return {};
  std::string user;
  bool has_db = false;
  for (auto field_result : o) {
    if (field_result.error() != simdjson::SUCCESS) return {};
    od::field& field = field_result.value_unsafe();
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return {};
    std::string_view s;
    if (key == "user") {
      if (!ReadString(field.value(), s)) return {};
      user = s;
    } else if (key == "db") {
      if (!ReadString(field.value(), s)) return {};
      has_db = true;
    }
  }
  return has_db ? user : std::string();
}

// The form the server writes its time stamps in, yyyy-mm-ddThh:mm:ss[.f] then 'Z' or ±hh:mm
// (one to nine fraction digits), read without the general parser: every line's time is read,
// most lines need nothing else. False for any other text and for a field out of range; the
// caller then asks iso8601::Parse, which reads these texts to the same time and zone.
// `as_written` tells whether FormatRfc3339 writes the time as `s` stands (a real date, no
// trailing zero in the fraction, 'Z' or a non-zero offset with minutes below 60).
// The minute a time text starts with ("yyyy-mm-ddThh:mm"), as read last: lines come in time
// order, and most share their minute with the line before.
struct MinuteRead {
  char text[16] = {};
  bool valid = false;
  int64_t secs = 0;        // of the minute's start, before the offset
  bool real_date = false;  // not the 29th of February of a common year
};

bool ReadServerTime(std::string_view s, iso8601::Time& out, bool& as_written) {
  if (s.size() < 20) return false;
  const auto digit = [&s](size_t i) { return static_cast<unsigned>(s[i] - '0') <= 9; };
  const auto two = [&s](size_t i) { return (s[i] - '0') * 10 + (s[i + 1] - '0'); };
  thread_local MinuteRead last;
  if (!last.valid || std::memcmp(last.text, s.data(), sizeof last.text) != 0) {
    last.valid = false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15}) {
      if (!digit(i)) return false;
    }
    if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':') return false;
    const int64_t year = two(0) * 100 + two(2), month = two(5), day = two(8);
    const int64_t hour = two(11), minute = two(14);
    static constexpr int64_t kMaxDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > kMaxDays[month - 1] || hour > 23 ||
        minute > 59) {
      return false;
    }
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    std::memcpy(last.text, s.data(), sizeof last.text);
    last.secs = kit::DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60;
    last.real_date = !(month == 2 && day == 29 && !leap);
    last.valid = true;
  }
  if (s[16] != ':' || !digit(17) || !digit(18)) return false;
  const int64_t second = two(17);
  if (second > 59) return false;
  as_written = last.real_date;
  size_t i = 19;
  int32_t nanos = 0;
  if (s[i] == '.') {
    const size_t from = ++i;
    for (; i < s.size() && digit(i); ++i) {
      if (i - from < 9) nanos = nanos * 10 + (s[i] - '0');
    }
    const size_t n = i - from;
    if (n == 0 || n > 9) return false;
    for (size_t k = n; k < 9; ++k) nanos *= 10;
    as_written = as_written && s[i - 1] != '0';
  }
  if (i >= s.size()) return false;
  const bool utc = s[i] == 'Z' && i + 1 == s.size();
  int64_t offset = 0;
  if (!utc) {
    if ((s[i] != '+' && s[i] != '-') || i + 6 != s.size() || !digit(i + 1) || !digit(i + 2) ||
        s[i + 3] != ':' || !digit(i + 4) || !digit(i + 5)) {
      return false;
    }
    offset = (s[i] == '-' ? -1 : 1) * (two(i + 1) * 3600 + two(i + 4) * 60);
    as_written = as_written && offset != 0 && two(i + 4) < 60;
  }
  const int64_t secs = last.secs + second - offset;
  if (utc) {
    out = iso8601::Time(secs, nanos, iso8601::Location::UTC());
  } else {
    out = iso8601::Time(secs, nanos, iso8601::Location{std::string(s.substr(i)), offset});
  }
  return true;
}

bool ReadTime(std::string_view s, iso8601::Time& out, bool& as_written) {
  if (ReadServerTime(s, out, as_written)) return true;
  as_written = false;
  kit::Result<iso8601::Time> parsed = iso8601::Parse(s, iso8601::Location::UTC());
  if (!parsed.ok()) return false;
  out = *std::move(parsed);
  return true;
}

// The time at the front of a line, when the line starts as the server writes its lines,
// {"t":{"$date":"<time>", with a time of the server's form.
struct FrontTime {
  bool read = false;
  std::string_view text;
  iso8601::Time t;
  bool as_written = false;
};

FrontTime ReadFrontTime(std::string_view line) {
  FrontTime f;
  constexpr std::string_view kFront = R"({"t":{"$date":")";
  if (!line.starts_with(kFront)) return f;
  // The closing quote within the longest form; an escape before it leaves the text to the full
  // read.
  const std::string_view rest = line.substr(kFront.size(), 40);
  size_t end = 0;
  // Eight bytes a step while they lie inside the line: a zero byte where a quote or a
  // backslash was, the lowest one found from its bit (bytes above it may be marked falsely).
  for (; end + 8 <= rest.size(); end += 8) {
    const uint64_t found =
        bsonv::MarkByte(rest.data() + end, '"') | bsonv::MarkByte(rest.data() + end, '\\');
    if (found != 0) {
      end += static_cast<size_t>(std::countr_zero(found)) / 8;
      break;
    }
  }
  while (end < rest.size() && rest[end] != '"' && rest[end] != '\\') ++end;
  if (end == rest.size() || rest[end] != '"') return f;
  f.text = rest.substr(0, end);
  f.read = ReadServerTime(f.text, f.t, f.as_written);
  return f;
}

static_assert(kLineSlack >= simdjson::SIMDJSON_PADDING);

}  // namespace

struct LineParser::Json {
  od::parser parser;
  // A copy of the line read last with simdjson's padding (zeros) after it, for lines the caller
  // gives without it. The line of an event moves into the event as its sample text, and the
  // next such line starts a new buffer.
  std::string padded;
  std::string repaired;     // the line with invalid UTF-8 replaced
  bsonv::Document command;  // attr.command, reused from line to line
  size_t json_size = 0;     // of the line being read
  std::string digest;

  // The query ids of the digests made last. Commands of one shape come in runs, and an id costs
  // a hash of the whole digest.
  struct Ids {
    static constexpr size_t kSize = 8;
    std::array<std::string, kSize> digests;
    std::array<uint64_t, kSize> ids{};
    size_t next = 0;

    uint64_t Of(const std::string& digest) {
      for (size_t i = 0; i < kSize; ++i) {
        if (digests[i] == digest) return ids[i];
      }
      const size_t i = next;
      next = (next + 1) % kSize;
      digests[i] = digest;
      ids[i] = ident::IDFromString(digest);
      return ids[i];
    }
  } ids;

  // The members of one line that the parsers use. The texts point into the line's parse buffer
  // (the line itself or `padded`) or the parser's string buffer, valid until the parser reads
  // the next line.
  struct Line {
    int t_members = 0;
    bool has_date = false;
    std::string_view date;         // the text of t.$date
    bool date_as_written = false;  // FormatRfc3339 writes the line's time as `date` stands
    std::string_view severity, component, context;
    int64_t size = 0;
    bool has_attr = false;
    std::string_view ns, app_name;
    bool has_command = false;
    uint64_t duration_ms = 0, docs_examined = 0, nreturned = 0;
    std::string user;
  };

  static bool InPlace(std::string_view json, size_t readable) {
    return readable >= json.size() + simdjson::SIMDJSON_PADDING;
  }

  bool Interesting(const Line& l) const {
    return (Is(l.severity, "I") && Is(l.component, "COMMAND")) ||
           (Is(l.severity, "D1") && Is(l.component, "ACCESS"));
  }

  // Converts attr.command into `command`. The session, cluster time, read preference and
  // database members that drivers add after the command's name are left out of every digest,
  // so they are skipped unread (their nesting is not checked either). False: the command is not
  // valid JSON or is nested too deep.
  bool ReadCommand(od::object o) {
    command.Clear();
    bool first = true;
    for (auto field_result : o) {
      if (field_result.error() != simdjson::SUCCESS) return false;
      od::field& field = field_result.value_unsafe();
      std::string_view key;
      if (bsonv::GetJsonKey(field, key) != simdjson::SUCCESS) return false;
      if (!first && (Is(key, "lsid") || Is(key, "$db") || Is(key, "$clusterTime") ||
                     Is(key, "$readPreference"))) {
        SkipNested(field.value());
        continue;
      }
      first = false;
      if (!bsonv::AppendJsonMember(field.value(), key, command).ok()) return false;
    }
    return true;
  }

  // Reads the members of attr that the event needs. False: a needed member has a wrong type.
  bool ReadAttr(od::object attr, Line& l) {
    for (auto field_result : attr) {
      if (field_result.error() != simdjson::SUCCESS) return false;
      od::field& field = field_result.value_unsafe();
      const RawKey key(field);
      std::string_view s;
      // Most members are none of the names below, which one test of the key's first byte tells
      // before any name is compared.
      const char first = key.First();
      if (first != 'n' && first != 'c' && first != 'd' && first != 'a' && first != 'u') {
        SkipNested(field.value());
        continue;
      }
      if (key == "ns") {
        if (!ReadString(field.value(), s)) return false;
        l.ns = s;
      } else if (key == "command") {
        od::object o;
        if (field.value().get_object().get(o) != simdjson::SUCCESS) return false;
        if (!ReadCommand(o)) return false;
        l.has_command = true;
      } else if (key == "durationMillis") {
        if (!ReadUint(field.value(), l.duration_ms)) return false;
      } else if (key == "docsExamined") {
        if (!ReadUint(field.value(), l.docs_examined)) return false;
      } else if (key == "nreturned") {
        if (!ReadUint(field.value(), l.nreturned)) return false;
      } else if (key == "appName") {
        if (!ReadString(field.value(), s)) return false;
        l.app_name = s;
      } else if (key == "user") {
        // Any form: one the parser does not know leaves the user unknown.
        l.user = ReadUser(field.value());
      } else {
        SkipNested(field.value());
      }
    }
    return true;
  }

  // Decodes the line. False: the line is not a JSON object or a needed member has a wrong
  // type. `old` is set (and true returned) when the time alone shows the line is old (more than
  // a second older than the newest read), before the rest is read.
  // `front` is the time read at the front of the line, which the member t.$date of the same
  // text takes without reading it again.
  // The line is read where it stands when `readable` bytes from its start may be read and they
  // reach simdjson's padding past it (simdjson reads the padding but never depends on what it
  // holds), else from a copy in `padded`.
  bool Decode(std::string_view json, size_t readable, const LastSeen& last_seen, FrontTime& front,
              Line& l, iso8601::Time& t, bool& old) {
    old = false;
    const char* buffer = json.data();
    if (!InPlace(json, readable)) {
      padded.reserve(json.size() + simdjson::SIMDJSON_PADDING);
      padded.assign(json);
      padded.resize(json.size() + simdjson::SIMDJSON_PADDING);
      buffer = padded.data();
      readable = padded.size();
    }
    json_size = json.size();
    od::document doc;
    if (parser.iterate(buffer, json.size(), readable).get(doc) != simdjson::SUCCESS) {
      return false;
    }
    od::object top;
    if (doc.get_object().get(top) != simdjson::SUCCESS) return false;
    for (auto field_result : top) {
      if (field_result.error() != simdjson::SUCCESS) return false;
      od::field& field = field_result.value_unsafe();
      const RawKey key(field);
      std::string_view s;
      if (key == "t") {
        od::object o;
        if (field.value().get_object().get(o) != simdjson::SUCCESS) return false;
        l.t_members = 0;
        l.has_date = false;
        for (auto member_result : o) {
          if (member_result.error() != simdjson::SUCCESS) return false;
          od::field& member = member_result.value_unsafe();
          const RawKey name(member);
          if (!ReadString(member.value(), s)) return false;
          if (name == "$date") {
            // The same text as the front time mostly stands at the same place.
            if (front.read && s.size() == front.text.size() &&
                (s.data() == front.text.data() || s == front.text)) {
              t = std::move(front.t);
              l.date_as_written = front.as_written;
              front.read = false;
            } else if (!ReadTime(s, t, l.date_as_written)) {
              return false;
            }
            l.date = s;
            l.has_date = true;
          } else {
            iso8601::Time ignored;
            bool unused;
            if (!ReadTime(s, ignored, unused)) return false;
          }
          ++l.t_members;
        }
        if (l.t_members != 1) return false;
        if (!l.has_date) t = iso8601::Time(-62135596800, 0, iso8601::Location::UTC());
        // Old lines are the most common by far: stop here.
        if (last_seen.Older(t)) {
          old = true;
          return true;
        }
      } else if (key == "s") {
        if (!ReadString(field.value(), s)) return false;
        l.severity = s;
      } else if (key == "c") {
        if (!ReadString(field.value(), s)) return false;
        l.component = s;
      } else if (key == "ctx") {
        if (!ReadString(field.value(), s)) return false;
        l.context = s;
      } else if (key == "size") {
        if (!ReadInt(field.value(), l.size)) return false;
      } else if (key == "attr") {
        // When severity and component are known and make the line one that records nothing,
        // its attributes are not needed.
        const bool needed = l.severity.empty() || l.component.empty() || Interesting(l);
        if (!needed && SkipOpenedObject(field.value(), json_size)) {
          l.has_attr = true;
          continue;
        }
        od::object o;
        if (field.value().get_object().get(o) != simdjson::SUCCESS) return false;
        l.has_attr = true;
        if (!needed) continue;
        if (!ReadAttr(o, l)) return false;
      }
    }
    // Past the object only the end of the input may follow.
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return false;
    if (l.t_members != 1) return false;
    return true;
  }
};

LineParser::LineParser(connection::Tracker& tracker, Counters& counters)
    : tracker_(tracker), counters_(counters), json_(std::make_unique<Json>()) {}

LineParser::~LineParser() = default;

LineResult LineParser::ParseLogLine(std::string_view line, LastSeen& last_seen, size_t readable) {
  if (!line.empty() && line[0] == '{') return ParseJsonLine(line, last_seen, readable);
  return ParseTextLine(line, last_seen);
}

LineResult LineParser::ParseJsonLine(std::string_view line, LastSeen& last_seen, size_t readable) {
  if (line.size() > kMaxLineBytes) return LineResult{};
  // Lines more than a second older than the newest read are the most common by far (every reply
  // repeats the server's buffer). Such a line gives no event whatever follows its time (the full
  // read stops there too, and a line that does not read gives none either), so it is judged on the
  // time at its front before it is copied and parsed.
  FrontTime front = ReadFrontTime(line);
  if (front.read && last_seen.Older(front.t)) return LineResult{};
  // Any other line is read whole: the rest of its first 4 KiB is asked for from memory at once,
  // rather than piece by piece as the parser reaches it.
  for (size_t at = 64; at < std::min<size_t>(line.size(), 4096); at += 64) {
    __builtin_prefetch(line.data() + at);
  }
  Json& j = *json_;
  Json::Line l;
  iso8601::Time t;
  bool old = false;
  bool ok = j.Decode(line, readable, last_seen, front, l, t, old);
  bool repaired = false;
  if (!ok && !old && !kit::IsValidUtf8(line)) {
    // Invalid UTF-8 reads as U+FFFD rather than losing the line.
    j.repaired = kit::ReplaceInvalidUtf8(line);
    l = Json::Line();
    repaired = true;
    ok = j.Decode(j.repaired, j.repaired.size(), last_seen, front, l, t, old);
  }
  if (!ok || old) return LineResult{};
  if (!last_seen.Admit(t, line)) return LineResult{};
  char written[64];
  TimeStampText time_stamp(l.has_date && l.date_as_written
                               ? l.date
                               : std::string_view(written, WriteRfc3339(t, written)));
  const auto none = [&time_stamp] { return LineResult{nullptr, std::move(time_stamp), true, {}}; };

  if (!((Is(l.severity, "I") || Is(l.severity, "D1")) && l.size == 0)) return none();
  if (!l.context.starts_with("conn")) return none();
  const std::string_view id = l.context.substr(4);
  if (id.empty()) return none();

  if (Is(l.severity, "D1") && Is(l.component, "ACCESS")) {
    if (!l.user.empty()) tracker_.AddConnectionUserCooked(id, l.user);
    return none();
  }
  if (!Is(l.severity, "I") || !Is(l.component, "COMMAND") || !l.has_command) return none();

  // The verb: the first key of the command, lower-cased.
  bsonv::Document& cmd = j.command;
  if (cmd.empty() || cmd[0].key.empty()) return none();
  const std::string_view verb = cmd[0].key;

  connection::OriginAndUser who = tracker_.GetConnData(id);
  std::string_view database, collection;
  if (const size_t dot = l.ns.find('.'); dot != std::string_view::npos && dot >= 1) {
    database = l.ns.substr(0, dot);
    collection = l.ns.substr(dot + 1);
  }

  std::string& digest = j.digest;
  digest.clear();
  parsebson::ParseResult parsed;
  try {
    parsed = parsebson::ParseBSON(cmd, digest, false);
  } catch (const std::exception& e) {
    internal::LogDebug(std::string("Recovered from panic: ") + e.what());
    return none();
  }
  if (digest.empty()) return none();
  ApplyDigestPrefix(digest, collection);

  // The texts go into the new record's empty strings by append, which copies a short text in
  // place; an assignment takes the general path of a replacement.
  auto ev = std::make_shared<QueryEvent>();
  ev->Qid = j.ids.Of(digest);
  ev->Qdigest.append(digest);
  ev->Qdatabase.append(database);
  ev->Qorigin = std::move(who.origin);
  ev->Quser = std::move(who.user);
  ev->QconnID.append(id);
  ev->Qaction.append(std::string_view("query"));
  ev->Qverb.append(verb);
  for (char& c : ev->Qverb) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  ev->QrowsExamined = l.docs_examined;
  ev->QrowsSent = l.nreturned;
  ev->QappName.append(l.app_name);
  ev->QdigestTrunc = parsed.truncated;
  ev->Qtimestamp = t.Wall().value_or(kit::WallTime{});
  // Durations are whole milliseconds; one of 0 counts as the smallest unit, as in the text form.
  constexpr uint64_t kMaxMillis = INT64_MAX / 1000000;
  if (l.duration_ms == 0) {
    ev->Qduration = std::chrono::microseconds(1);
    counters_.token_durations.fetch_add(1, std::memory_order_relaxed);
  } else {
    ev->Qduration = std::chrono::milliseconds(std::min(l.duration_ms, kMaxMillis));
  }
  if (ev->QdigestTrunc) counters_.truncated_digests.fetch_add(1, std::memory_order_relaxed);
  // The texts of the line point into its parse buffer until here.
  if (repaired || Json::InPlace(line, readable)) {
    ev->Qtext.append(line);
  } else {
    j.padded.resize(line.size());
    ev->Qtext = std::move(j.padded);
    j.padded.clear();
  }
  if (internal::DebugEnabled()) {
    internal::LogDebug("LogLineJson {" + std::string(line) + "} QueryEvent {" + ev->Qdigest + " " +
                       ev->Qverb + " " + ev->Qdatabase + " " + ev->QconnID + "}");
  }
  return LineResult{std::move(ev), std::move(time_stamp), true, t.Loc()};
}

}  // namespace tq::slowlog
