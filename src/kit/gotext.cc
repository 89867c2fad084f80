#include "kit/gotext.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "kit/panic.h"

namespace tq::kit {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char32_t kRuneError = 0xFFFD;

// ---------------------------------------------------------------------------------------------
// Quote

struct RuneRange {
  char32_t first;
  char32_t last;
};

constexpr RuneRange kPrintRanges[] = {
#include "kit/goprint_table.inc"
};

bool IsPrint(char32_t r) {
  // The last range whose first rune is <= r.
  const auto* it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                                    [](char32_t v, const RuneRange& rg) { return v < rg.first; });
  return it != std::begin(kPrintRanges) && r <= (it - 1)->last;
}

struct Decoded {
  char32_t rune;
  size_t width;
};

// utf8.DecodeRuneInString: the first rune of `s` (not empty) and its length, or (U+FFFD, 1) when
// `s` does not start with a valid UTF-8 sequence (overlong forms, surrogates, runes beyond
// U+10FFFF, cut sequences).
Decoded DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < len) return {kRuneError, 1};
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return {kRuneError, 1};
  char32_t r = b0 & (0xFF >> (len + 1));
  r = (r << 6) | (b1 & 0x3F);
  for (size_t i = 2; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || b > 0xBF) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, len};
}

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

// The escape of a rune that is not printed as it is: \a \b \f \n \r \t \v, \xNN for the other
// ASCII controls, \uNNNN or \UNNNNNNNN beyond.
void AppendEscape(std::string& out, char32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    AppendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  const int digits = r < 0x10000 ? 4 : 8;
  out += digits == 4 ? "\\u" : "\\U";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kLowerHex[(r >> shift) & 0xF];
  }
}

// Runes that end or break a line somewhere: the C0 and C1 controls, DEL, and the line and
// paragraph separators.
bool IsControl(char32_t r) {
  return r < ' ' || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    Decoded d{static_cast<unsigned char>(s[i]), 1};
    if (d.rune >= 0x80) d = DecodeRune(s.substr(i));
    const std::string_view bytes = s.substr(i, d.width);
    i += d.width;
    const char32_t r = d.rune;
    if (d.width == 1 && r == kRuneError) {
      AppendHexByte(out, static_cast<unsigned char>(bytes[0]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out += bytes;
    } else {
      // Decoded runes are always valid, so no replacement is needed here.
      AppendEscape(out, r);
    }
  }
  out += '"';
  return out;
}

namespace {

// The length of the longest prefix of `s` that EscapeControls leaves as it is. Printable ASCII
// costs one comparison a byte; only bytes from 0x80 up are decoded.
size_t CleanPrefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= ' ' && b < 0x7F) {
      ++i;
      continue;
    }
    if (b < 0x80) return i;
    const Decoded d = DecodeRune(s.substr(i));
    if ((d.width == 1 && d.rune == kRuneError) || IsControl(d.rune)) return i;
    i += d.width;
  }
  return i;
}

}  // namespace

void AppendEscapedControls(std::string& out, std::string_view s) {
  for (;;) {
    const size_t clean = CleanPrefix(s);
    out.append(s.substr(0, clean));
    s.remove_prefix(clean);
    if (s.empty()) return;
    // `s` starts with a control character or a byte of invalid UTF-8.
    const auto b = static_cast<unsigned char>(s[0]);
    const Decoded d = b < 0x80 ? Decoded{b, 1} : DecodeRune(s);
    if (d.width == 1 && d.rune == kRuneError) {
      AppendHexByte(out, b);
    } else {
      AppendEscape(out, d.rune);
    }
    s.remove_prefix(d.width);
  }
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  AppendEscapedControls(out, s);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Durations

namespace {

// Writes the fraction of v / 10^prec (".12345") to the end of buf[0, w), without trailing zeros
// and without the point when the fraction is zero. Returns the new start and v / 10^prec.
int FormatFraction(char* buf, int w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int FormatInteger(char* buf, int w, uint64_t v) {
  do {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest text is "-2562047h47m16.854775808s".
  char buf[32];
  int w = sizeof buf;
  const bool neg = d.count() < 0;
  uint64_t u = static_cast<uint64_t>(d.count());
  if (neg) u = 0 - u;  // also right for the smallest int64

  constexpr uint64_t kMicro = 1000;
  constexpr uint64_t kMilli = 1000 * kMicro;
  constexpr uint64_t kSecond = 1000 * kMilli;
  if (u < kSecond) {
    // Below a second, use the smallest unit that keeps the integer part non-zero: "1.2ms".
    if (u == 0) return "0s";
    int prec = 0;
    buf[--w] = 's';
    if (u < kMicro) {
      buf[--w] = 'n';
    } else if (u < kMilli) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN, as UTF-8 C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf, w, u, prec);
    w = FormatInteger(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf, w, u, 9);
    // u is now whole seconds.
    w = FormatInteger(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInteger(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days vary in length.
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInteger(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

namespace {

// time's own quoting for duration errors: ASCII below U+0080 kept (with \" and \\), every byte
// of a control or non-ASCII rune as \xNN. A lone invalid byte is one \xNN; a real U+FFFD is
// three.
std::string DurationQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < ' ') {
      const size_t width = c < 0x80 ? 1 : DecodeRune(s.substr(i)).width;
      for (size_t j = 0; j < width; ++j) AppendHexByte(out, static_cast<unsigned char>(s[i + j]));
      i += width;
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++i;
    }
  }
  out += '"';
  return out;
}

Error InvalidDuration(std::string_view orig) {
  return Error("time: invalid duration " + DurationQuote(orig));
}

constexpr uint64_t kOneShl63 = uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading [0-9]* from s into x; false when the number goes beyond 1<<63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kOneShl63 / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kOneShl63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading [0-9]* from s as a fraction x / scale. Digits past the precision of x are
// consumed and ignored.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kOneShl63 - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kOneShl63) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

bool UnitNanos(std::string_view u, uint64_t& unit) {
  static constexpr struct {
    std::string_view name;
    uint64_t nanos;
  } kUnits[] = {
      {"ns", 1},           {"us", 1000},      {"\xC2\xB5s", 1000},  // U+00B5 MICRO SIGN
      {"\xCE\xBCs", 1000},                                          // U+03BC GREEK SMALL LETTER MU
      {"ms", 1000000},     {"s", 1000000000}, {"m", 60000000000},  {"h", 3600000000000},
  };
  for (const auto& k : kUnits) {
    if (k.name == u) {
      unit = k.nanos;
      return true;
    }
  }
  return false;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  // [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+
  const std::string_view orig = s;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return InvalidDuration(orig);
  while (!s.empty()) {
    // The next byte must be [0-9.].
    if (!(s[0] == '.' || IsDigit(s[0]))) return InvalidDuration(orig);
    uint64_t v = 0;
    const size_t before_int = s.size();
    if (!LeadingInt(s, v)) return InvalidDuration(orig);
    const bool pre = before_int != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t before_frac = s.size();
      LeadingFraction(s, f, scale);
      post = before_frac != s.size();
    }
    if (!pre && !post) return InvalidDuration(orig);  // no digits, as in ".s"

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return Error("time: missing unit in duration " + DurationQuote(orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!UnitNanos(u, unit)) {
      return Error("time: unknown unit " + DurationQuote(u) + " in duration " +
                   DurationQuote(orig));
    }
    if (v > kOneShl63 / unit) return InvalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond; the term is below `unit`.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kOneShl63) return InvalidDuration(orig);
    }
    d += v;
    if (d > kOneShl63) return InvalidDuration(orig);
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  if (d > kOneShl63 - 1) return InvalidDuration(orig);
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

// ---------------------------------------------------------------------------------------------
// Floats

namespace {

// A decimal digit string: the value is 0.d[0]d[1]...d[nd-1] * 10^dp, without trailing zeros.
// Zero has no digits and dp 0.
struct Decimal {
  std::string d;
  int dp = 0;
  int nd() const { return static_cast<int>(d.size()); }
};

void TrimZeros(Decimal& dec) {
  while (!dec.d.empty() && dec.d.back() == '0') dec.d.pop_back();
  if (dec.d.empty()) dec.dp = 0;
}

// Digits of to_chars' scientific form "d.ddde±XX" of a positive or zero value.
Decimal FromScientific(std::string_view text) {
  Decimal dec;
  const size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') dec.d += c;
  }
  int exp = 0;
  std::string_view exp_text = text.substr(e + 1);
  if (exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  dec.dp = exp + 1;
  if (dec.d.find_first_not_of('0') == std::string::npos) dec.d.clear();
  TrimZeros(dec);
  return dec;
}

// Digits of to_chars' fixed form "iii.fff" of a positive or zero value.
Decimal FromFixed(std::string_view text) {
  Decimal dec;
  const size_t point = text.find('.');
  const std::string_view int_part = text.substr(0, point);
  dec.dp = static_cast<int>(int_part.size());
  dec.d = int_part;
  if (point != std::string_view::npos) dec.d += text.substr(point + 1);
  const size_t first = dec.d.find_first_not_of('0');
  if (first == std::string::npos) {
    dec.d.clear();
  } else {
    dec.d.erase(0, first);
    dec.dp -= static_cast<int>(first);
  }
  TrimZeros(dec);
  return dec;
}

template <class F>
Decimal ShortestDigits(F v) {
  if (v == 0) return {};
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return FromScientific(std::string_view(buf, res.ptr - buf));
}

// `digits` significant digits, correctly rounded (ties to even on the exact binary value).
Decimal SignificantDigits(double v, int digits) {
  if (v == 0) return {};
  std::string buf(static_cast<size_t>(digits) + 16, '\0');
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v,
                                 std::chars_format::scientific, digits - 1);
  return FromScientific(std::string_view(buf.data(), res.ptr - buf.data()));
}

// Rounded to `prec` digits after the point.
Decimal FixedDigits(double v, int prec) {
  if (v == 0) return {};
  // Up to 309 integer digits, the point and `prec` fraction digits.
  std::string buf(static_cast<size_t>(prec) + 330, '\0');
  const auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, prec);
  return FromFixed(std::string_view(buf.data(), res.ptr - buf.data()));
}

void AppendE(std::string& out, bool neg, const Decimal& dec, int prec, char fmt) {
  if (neg) out += '-';
  out += dec.nd() != 0 ? dec.d[0] : '0';
  if (prec > 0) {
    out += '.';
    int i = 1;
    const int m = std::min(dec.nd(), prec + 1);
    if (i < m) {
      out.append(dec.d, static_cast<size_t>(i), static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += fmt;
  int exp = dec.nd() == 0 ? 0 : dec.dp - 1;
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  if (exp >= 100) out += static_cast<char>('0' + exp / 100);
  out += static_cast<char>('0' + exp / 10 % 10);
  out += static_cast<char>('0' + exp % 10);
}

void AppendF(std::string& out, bool neg, const Decimal& dec, int prec) {
  if (neg) out += '-';
  if (dec.dp > 0) {
    const int m = std::min(dec.nd(), dec.dp);
    out.append(dec.d, 0, static_cast<size_t>(m));
    out.append(static_cast<size_t>(dec.dp - m), '0');
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i) {
      const int j = dec.dp + i;
      out += j >= 0 && j < dec.nd() ? dec.d[static_cast<size_t>(j)] : '0';
    }
  }
}

}  // namespace

std::string FormatFloat(double f, char fmt, int prec, int bit_size) {
  if (bit_size != 32 && bit_size != 64) {
    throw Panic("strconv: illegal AppendFloat/FormatFloat bitSize");
  }
  if (bit_size == 32) f = static_cast<float>(f);  // rounds to nearest, even on ties
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-Inf" : "+Inf";
  if (fmt == 'b' || fmt == 'x' || fmt == 'X') {
    throw Panic(std::string("FormatFloat: format '") + fmt + "' is not supported");
  }
  const bool neg = std::signbit(f);
  const double a = std::fabs(f);

  // The digits to print, as strconv chooses them.
  const bool shortest = prec < 0;
  Decimal dec;
  if (shortest) {
    dec = bit_size == 32 ? ShortestDigits(static_cast<float>(a)) : ShortestDigits(a);
    switch (fmt) {
      case 'e':
      case 'E':
        prec = std::max(dec.nd() - 1, 0);
        break;
      case 'f':
        prec = std::max(dec.nd() - dec.dp, 0);
        break;
      case 'g':
      case 'G':
        prec = dec.nd();
        break;
      default:
        break;
    }
  } else {
    switch (fmt) {
      case 'e':
      case 'E':
        dec = SignificantDigits(a, prec + 1);
        break;
      case 'f':
        dec = FixedDigits(a, prec);
        break;
      case 'g':
      case 'G':
        if (prec == 0) prec = 1;
        dec = SignificantDigits(a, prec);
        break;
      default:
        break;
    }
  }

  std::string out;
  switch (fmt) {
    case 'e':
    case 'E':
      AppendE(out, neg, dec, prec, fmt);
      return out;
    case 'f':
      AppendF(out, neg, dec, prec);
      return out;
    case 'g':
    case 'G': {
      // The exponent form when the exponent is below -4 or at least the precision (6 for the
      // shortest form); trailing zeros are not kept.
      int eprec = prec;
      if (eprec > dec.nd() && dec.nd() >= dec.dp) eprec = dec.nd();
      if (shortest) eprec = 6;
      const int exp = dec.dp - 1;
      if (exp < -4 || exp >= eprec) {
        if (prec > dec.nd()) prec = dec.nd();
        AppendE(out, neg, dec, prec - 1, fmt == 'g' ? 'e' : 'E');
        return out;
      }
      if (prec > dec.dp) prec = dec.nd();
      AppendF(out, neg, dec, std::max(prec - dec.dp, 0));
      return out;
    }
    default:
      return std::string("%") + fmt;
  }
}

std::string FormatFloatV(double f) { return FormatFloat(f, 'g', -1, 64); }

namespace {

// White space as Unicode defines it, in UTF-8.
constexpr std::array<std::string_view, 25> kSpaces = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// The length of the white-space character that `s` starts with (or, with `at_end`, ends with);
// 0 when there is none.
size_t SpaceLength(std::string_view s, bool at_end) {
  for (const std::string_view sp : kSpaces) {
    if (at_end ? s.ends_with(sp) : s.starts_with(sp)) return sp.size();
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (const size_t n = SpaceLength(s, false)) s.remove_prefix(n);
  while (const size_t n = SpaceLength(s, true)) s.remove_suffix(n);
  return s;
}

}  // namespace tq::kit
