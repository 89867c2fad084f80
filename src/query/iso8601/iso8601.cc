/*
 * Turns a log time stamp into seconds, nanoseconds and a zone. The Scanner cuts the text into
 * tokens, the Parser adds one token of push-back, and Parse walks date, time and zone in that
 * order, filling a Fields as it goes. Build then range-checks the fields and computes the instant,
 * so a syntax error anywhere is reported ahead of a bad month or hour. Token texts are views, so
 * the input must stay alive until Parse returns.
 */
#include "query/iso8601/iso8601.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <optional>

#include "kit/civil.h"

namespace tq::iso8601 {
namespace {

// A character without a kind of its own, lower-case t and z included, becomes kIllegal. No rule in
// Parse accepts that kind, so it ends in an error that shows the character.
enum class Kind { kEnd, kNumber, kPlus, kMinus, kDot, kColon, kTime, kZone, kIllegal };

struct Token {
  Kind kind;
  std::string_view text;  // into the input, or a literal for the replacement character
};

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The byte length of the UTF-8 character that starts s, or 0 when s does not start with a
// well-formed one (overlong forms, surrogates and values above U+10FFFF are not).
size_t CharLength(std::string_view s) {
  // Plain char may be signed; the comparisons with 0x80 and above need unsigned bytes.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  // Bounds for the second byte, narrowed after four lead bytes: E0 and F0 to shut out overlong
  // forms, ED to shut out surrogates, F4 to stay within U+10FFFF. ED A0 80, for example, would be
  // U+D800; its A0 exceeds 9F, so the result is 0.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The size test comes first so that b(1), and the loop after it, cannot read past the end.
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

// Consumes rest_ from the front. Once it is empty, every further Scan gives kEnd again, so callers
// may keep asking after the end.
class Scanner {
 public:
  // A NUL ends the text.
  explicit Scanner(std::string_view text) : rest_(text.substr(0, text.find('\0'))) {}

  Token Scan() {
    if (rest_.empty()) return {Kind::kEnd, {}};
    const char c = rest_[0];
    if (c >= '0' && c <= '9') {
      // A whole digit run is one token. Its length, leading zeros included, stays visible in the
      // text, and Parse tells forms such as yyyy and yyyymmdd apart by it.
      size_t n = 1;
      while (n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9') ++n;
      return Take(Kind::kNumber, n);
    }
    switch (c) {
      case '+':
        return Take(Kind::kPlus, 1);
      case '-':
        return Take(Kind::kMinus, 1);
      case '.':
        return Take(Kind::kDot, 1);
      case ':':
        return Take(Kind::kColon, 1);
      case 'T':
        return Take(Kind::kTime, 1);
      case 'Z':
        return Take(Kind::kZone, 1);
      default:
        break;
    }
    const size_t n = CharLength(rest_);
    if (n == 0) {
      // Skips just the one bad byte and hands out a literal in its place, which keeps the error
      // text valid UTF-8.
      rest_.remove_prefix(1);
      return {Kind::kIllegal, kReplacement};
    }
    return Take(Kind::kIllegal, n);
  }

 private:
  Token Take(Kind kind, size_t n) {
    Token t{kind, rest_.substr(0, n)};
    rest_.remove_prefix(n);
    return t;
  }

  std::string_view rest_;
};

// The scanner with one token of push-back.
class Parser {
 public:
  explicit Parser(std::string_view text) : scanner_(text) {}

  Token Next() {
    if (has_back_) {
      has_back_ = false;
      return back_;
    }
    return scanner_.Scan();
  }
  // There is room for one token: a second Unread before the next Next would overwrite the first.
  void Unread(Token t) {
    back_ = t;
    has_back_ = true;
  }

 private:
  Scanner scanner_;
  Token back_{Kind::kEnd, {}};
  bool has_back_ = false;
};

kit::Error Found(const Token& t, std::string_view expected) {
  return kit::Error(fmt::format("found {}, expected {}", t.text, expected));
}

kit::Error Got(std::string_view message, const Token& t) {
  return kit::Error(fmt::format("{} got {}", message, t.text));
}

// The value of a digit run; runs too long for a signed 64-bit number are an error.
kit::Result<int64_t> Number(std::string_view digits) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return kit::Error(fmt::format("number {} is out of range", digits));
  }
  return v;
}

constexpr std::array<std::string_view, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<int64_t, 12> kMaxDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

struct Fields {
  int64_t year = 0, month = 1, day = 1;
  int64_t hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;  // may reach 1e9 after rounding; carried into the seconds
};

kit::Result<Time> Build(const Fields& f, Location location) {
  // Must come before the day check, which uses the month as an index into kMaxDays and
  // kMonthNames.
  if (f.month < 1 || f.month > 12) {
    return kit::Error(fmt::format("{:02d} is not a valid month", f.month));
  }
  if (f.day < 1 || f.day > kMaxDays[f.month - 1]) {
    return kit::Error(
        fmt::format("{:02d} is not a valid day in {}", f.day, kMonthNames[f.month - 1]));
  }
  // Upper bounds suffice here, since the values come from digit runs, which carry no sign.
  if (f.hour > 23) return kit::Error(fmt::format("{:02d} is not a valid hour", f.hour));
  if (f.minute > 59) return kit::Error(fmt::format("{:02d} is not a valid minute", f.minute));
  if (f.second > 59) return kit::Error(fmt::format("{:02d} is not a valid second", f.second));
  // Every part is range-checked now (the year has four digits), so only the offset, which is
  // not, can overflow.
  int64_t secs = kit::DaysFromCivil(f.year, f.month, f.day) * 86400 + f.hour * 3600 +
                 f.minute * 60 + f.second + f.nanos / 1000000000;
  // Offsets count east of UTC, hence the subtraction: 11:21:08 at +0100 is 10:21:08 UTC.
  if (__builtin_sub_overflow(secs, location.offset_seconds, &secs)) {
    return kit::Error(fmt::format("timezone offset {} is out of range", location.name));
  }
  // A fraction rounded up to 1e9 leaves 0 here, its full second being in secs already. That keeps
  // nanos below 1e9, as Time requires.
  return Time(secs, static_cast<int32_t>(f.nanos % 1000000000), std::move(location));
}

// value / 10^digits seconds in nanoseconds, rounded half away from zero.
int64_t FractionNanos(int64_t value, size_t digits) {
  // The digit count restores the leading zeros that the number lost: ".613" is 613 / 10^3, or
  // 613000000 ns, while ".0613" is 613 / 10^4, or 61300000 ns.
  const double ns = static_cast<double>(value) / std::pow(10.0, static_cast<double>(digits)) * 1e9;
  return std::llround(ns);
}

// Has no overflow check because callers pass at most four digits; runs of free length go through
// Number instead.
int64_t Digits(std::string_view s) {
  int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

std::optional<kit::WallTime> Time::Wall() const {
  int64_t ns;
  // Before 1970 the seconds are negative and the nanoseconds still count forward: second -1 with
  // 500000000 ns gives -500000000.
  if (__builtin_mul_overflow(unix_seconds_, int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, int64_t{nanos_}, &ns)) {
    return std::nullopt;
  }
  return kit::WallTime(kit::Duration(ns));
}

kit::Result<Time> Parse(std::string_view text, const Location& default_location) {
  Parser p(text);
  Fields f;
  // Reads a digit token into `out`; on overflow keeps the error for the caller to return.
  std::optional<kit::Error> overflow;
  const auto number = [&overflow](const Token& t, int64_t& out) {
    kit::Result<int64_t> n = Number(t.text);
    if (!n.ok()) {
      overflow = n.error();
      return false;
    }
    out = *n;
    return true;
  };

  // Date.
  Token t = p.Next();
  if (t.kind != Kind::kNumber) return Found(t, "number");
  if (t.text.size() == 4) {
    f.year = Digits(t.text);
    Token n = p.Next();
    if (n.kind == Kind::kMinus) {
      Token m = p.Next();
      if (m.kind != Kind::kNumber) return Found(m, "number");
      if (!number(m, f.month)) return *overflow;
      n = p.Next();
      if (n.kind == Kind::kMinus) {
        Token d = p.Next();
        if (d.kind != Kind::kNumber) return Found(d, "number");
        if (!number(d, f.day)) return *overflow;
        n = p.Next();
        if (n.kind != Kind::kEnd && n.kind != Kind::kTime) return Found(n, "T or EOF");
      } else if (n.kind != Kind::kEnd && n.kind != Kind::kTime) {
        return Found(n, "dash, T, or EOF");
      }
    } else if (n.kind != Kind::kEnd && n.kind != Kind::kTime) {
      return Found(n, "dash, T, or EOF");
    }
    // Just kEnd or kTime gets this far, so both date forms continue at the same read below.
    p.Unread(n);
  } else if (t.text.size() == 8) {
    f.year = Digits(t.text.substr(0, 4));
    f.month = Digits(t.text.substr(4, 2));
    f.day = Digits(t.text.substr(6, 2));
  } else {
    return Found(t, "yyyy-mm-dd or yyyymmdd");
  }

  t = p.Next();
  // A date alone means midnight in the default zone, not in UTC.
  if (t.kind == Kind::kEnd) return Build(f, default_location);
  // Only an eight-digit date gets here with something else: it takes no zone of its own.
  if (t.kind != Kind::kTime) return Found(t, "T or EOF");

  // Time.
  t = p.Next();
  if (t.kind != Kind::kNumber) return Got("expected number.", t);
  bool have_minute = false, have_second = false;
  // The length of the run decides how many fields it fills, and the two flags tell the loop below
  // which field a colon would fill next.
  switch (t.text.size()) {
    case 2:
      f.hour = Digits(t.text);
      break;
    case 4:
      f.hour = Digits(t.text.substr(0, 2));
      f.minute = Digits(t.text.substr(2, 2));
      have_minute = true;
      break;
    case 6:
      f.hour = Digits(t.text.substr(0, 2));
      f.minute = Digits(t.text.substr(2, 2));
      f.second = Digits(t.text.substr(4, 2));
      have_minute = have_second = true;
      break;
    default:
      return Got("expected time.", t);
  }
  // The hour alone takes ":m", then the minutes take ":s"; the end or a zone finishes the time
  // before that.
  bool finished = false;
  // For "T1121:08" the minutes are already set, so ":08" goes to the seconds; "T112108" skips the
  // loop altogether.
  while (!finished && !have_second) {
    Token n = p.Next();
    if (n.kind == Kind::kColon) {
      Token v = p.Next();
      if (v.kind != Kind::kNumber) return Found(v, "number");
      if (have_minute) {
        if (!number(v, f.second)) return *overflow;
        have_second = true;
      } else {
        if (!number(v, f.minute)) return *overflow;
        have_minute = true;
      }
    } else if (n.kind == Kind::kEnd || n.kind == Kind::kPlus || n.kind == Kind::kMinus ||
               n.kind == Kind::kZone) {
      p.Unread(n);
      finished = true;
    } else {
      return Got("expected colon, EOF, or timezone offset.", n);
    }
  }
  // An unfinished time has its seconds by now. A dot after bare minutes, as in "T11:21.5", has
  // already failed inside the loop.
  if (!finished) {
    Token n = p.Next();
    if (n.kind == Kind::kDot) {
      Token v = p.Next();
      if (v.kind != Kind::kNumber) return Got("expected fraction of seconds. ", v);
      int64_t value;
      if (!number(v, value)) return *overflow;
      f.nanos = FractionNanos(value, v.text.size());
    } else {
      p.Unread(n);
    }
  }

  // Zone.
  Location location = default_location;
  // If this is the end token, none of the branches applies and the default location stays.
  t = p.Next();
  if (t.kind == Kind::kZone) {
    location = Location::UTC();
  } else if (t.kind == Kind::kPlus || t.kind == Kind::kMinus) {
    const int64_t sign = t.kind == Kind::kMinus ? -1 : 1;
    std::string name(t.text);
    Token h = p.Next();
    if (h.kind != Kind::kNumber) return Got("expected number.", h);
    int64_t hours, minutes = 0;
    if (h.text.size() == 2) {
      hours = Digits(h.text);
    } else if (h.text.size() == 4) {
      hours = Digits(h.text.substr(0, 2));
      minutes = Digits(h.text.substr(2, 2));
    } else {
      return Got("expected \xC2\xB1hh:mm, \xC2\xB1hhmm, or \xC2\xB1hh timezone offset format.", h);
    }
    name += h.text;
    Token c = p.Next();
    if (c.kind == Kind::kColon) {
      Token m = p.Next();
      if (m.kind != Kind::kNumber) return Got("expected number.", m);
      int64_t more;
      if (!number(m, more)) return *overflow;
      name += ':';
      name += m.text;
      // Colon minutes add to those of the four-digit form: "+0130:15" is 30 + 15 minutes past one
      // hour, 6300 seconds in all.
      if (__builtin_add_overflow(minutes, more, &minutes)) {
        return kit::Error(fmt::format("timezone offset {} is out of range", name));
      }
    } else if (c.kind != Kind::kEnd) {
      return Got("expected colon or EOF.", c);
    }
    int64_t offset;
    // hours is at most 99, so its product is harmless; the minutes may be nearly as large as 64
    // bits allow, so both steps that involve them are checked.
    if (__builtin_mul_overflow(minutes, int64_t{60}, &offset) ||
        __builtin_add_overflow(offset, hours * 3600, &offset)) {
      return kit::Error(fmt::format("timezone offset {} is out of range", name));
    }
    // The offset is not negative before the sign is applied, so negating it cannot overflow.
    location = Location{std::move(name), sign * offset};
  } else if (t.kind != Kind::kEnd) {
    return Got("expected Z, timezone offset, or EOF.", t);
  }

  // Catches what follows a 'Z' or the colon minutes, such as "Z+01". Where the end was read
  // already, the scanner simply reports it again.
  t = p.Next();
  if (t.kind != Kind::kEnd) return Got("expected EOF.", t);
  return Build(f, std::move(location));
}

}  // namespace tq::iso8601
