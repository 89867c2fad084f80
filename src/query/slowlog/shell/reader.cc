/*
 * Turns shell-style JSON text into a BSON document in one left-to-right pass. Read repairs the
 * text's UTF-8 and hands it to Parser, which appends straight into the output as it descends:
 * Members and Items loop over entries, and ValueInto picks a reader by the first byte of a value.
 * The readers share the index pos_, start at it and leave it just past what they took; error
 * messages quote it. A finished nested document goes through ReadExtended, so typed forms such as
 * {$oid: "..."} become single values from the inside out. On failure the output is emptied.
 */
#include "query/slowlog/shell/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "kit/json_writer.h"
#include "query/iso8601/iso8601.h"

namespace tq::shell {
namespace {

using bsonv::Element;
using bsonv::Elements;
using bsonv::Type;
using bsonv::Value;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsIdentStart(char c) { return IsAlpha(c) || c == '_' || c == '$'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || IsDigit(c); }
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Bytes that end an unquoted key.
bool EndsKey(char c) {
  // Other bytes belong to the key, so dotted and dollar names such as a.b or $gt are read whole
  // without quotes.
  return IsSpace(c) || c == ':' || c == ',' || c == '{' || c == '}' || c == '[' || c == ']' ||
         c == '"' || c == '\'';
}

// Hex digits to bytes; nothing for an odd count or a non-hex digit.
std::optional<std::string> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::optional<bsonv::ObjectId> ObjectIdFromHex(std::string_view hex) {
  // The length test also guards the loop below: 24 digits decode to exactly 12 bytes, so no index
  // runs past them.
  if (hex.size() != 24) return std::nullopt;
  std::optional<std::string> bytes = FromHex(hex);
  if (!bytes) return std::nullopt;
  bsonv::ObjectId id;
  for (size_t i = 0; i < 12; ++i) id.bytes[i] = static_cast<uint8_t>((*bytes)[i]);
  return id;
}

// A decimal integer with an optional sign that fits in T.
template <class T>
std::optional<T> Integer(std::string_view text) {
  // std::from_chars takes a minus but no plus, so a plus is removed here. It stays in "+-5", which
  // then fails instead of being read as -5.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  T v{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Stopping before the end is a failure, so "12a" is rejected rather than read as 12; a value
  // outside the range of T arrives as an error code.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// A finite double, or nothing (malformed, or beyond the range of a double).
std::optional<double> Double(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// inf, Infinity, nan, NaN (any case), with the sign already taken off.
std::optional<double> NonFinite(std::string_view word) {
  if (EqualFold(word, "inf") || EqualFold(word, "infinity")) {
    return std::numeric_limits<double>::infinity();
  }
  if (EqualFold(word, "nan")) return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

__extension__ using Uint128 = unsigned __int128;  // 34 decimal digits need 113 bits

// The decimal128 of a decimal text ("1.5", "-0.00", "1E+3", "NaN", "-Infinity"), or nothing
// when it is malformed or not exactly representable.
std::optional<bsonv::Decimal128> ParseDecimal128(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is the top bit of the high word. It is merged into infinities and numbers, while a
  // NaN drops it.
  const uint64_t sign = negative ? uint64_t{1} << 63 : 0;
  if (EqualFold(s, "inf") || EqualFold(s, "infinity")) {
    return bsonv::Decimal128{0, sign | 0x7800000000000000ULL};
  }
  if (EqualFold(s, "nan")) return bsonv::Decimal128{0, 0x7C00000000000000ULL};

  std::string digits;  // significant digits, leading zeros dropped
  int64_t exponent = 0;
  bool any_digit = false, point = false;
  size_t i = 0;
  // Reads digits and one point into a whole coefficient and a power of ten: "1.5" gives digits 15
  // and exponent -1. A dropped leading zero still counts after the point, so "0.05" gives 5 and
  // -2.
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (IsDigit(c)) {
      any_digit = true;
      if (!(digits.empty() && c == '0')) digits.push_back(c);
      if (point) --exponent;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // A lone point or an empty text has no digit and is malformed; "0" passes although `digits`
  // stays empty.
  if (!any_digit) return std::nullopt;
  if (i < s.size()) {
    if (s[i] != 'e' && s[i] != 'E') return std::nullopt;
    std::optional<int64_t> e = Integer<int64_t>(s.substr(i + 1));
    if (!e) return std::nullopt;
    if (__builtin_add_overflow(exponent, *e, &exponent)) return std::nullopt;
  }
  constexpr int64_t kMinExponent = -6176, kMaxExponent = 6111;
  constexpr size_t kMaxDigits = 34;
  // Trailing zeros beyond what the coefficient holds move into the exponent, which may already
  // stand at the end of its range.
  while (digits.size() > kMaxDigits && digits.back() == '0') {
    digits.pop_back();
    if (__builtin_add_overflow(exponent, 1, &exponent)) return std::nullopt;
  }
  // The last digit left here is not zero, so cutting it would change the value; the number is
  // refused instead of rounded.
  if (digits.size() > kMaxDigits) return std::nullopt;
  Uint128 coefficient = 0;
  for (char c : digits) coefficient = coefficient * 10 + static_cast<unsigned>(c - '0');
  if (coefficient == 0) {
    // Zero has the same value at any exponent, so one out of range is moved to the nearest limit:
    // 0E+9999 is stored as 0E+6111.
    exponent = std::clamp(exponent, kMinExponent, kMaxExponent);
  } else {
    size_t n = digits.size();
    // Too large an exponent is traded for zeros in the coefficient while there is room: 1E+6112
    // becomes 10E+6111, the same value.
    while (exponent > kMaxExponent && n < kMaxDigits) {
      coefficient *= 10;
      ++n;
      --exponent;
    }
    // The reverse at the low end: 10E-6177 becomes 1E-6176. Only zeros are taken off, so 1E-6177
    // fails the check below instead of being rounded.
    while (exponent < kMinExponent && coefficient % 10 == 0) {
      coefficient /= 10;
      ++exponent;
    }
    if (exponent < kMinExponent || exponent > kMaxExponent) return std::nullopt;
  }
  // The biased exponent lies in 0 to 12287 and takes 14 bits, 49 to 62. The coefficient is below
  // 10^34, hence below 2^113, so its upper part fits in the 49 bits beneath and the fields do not
  // overlap.
  const auto biased = static_cast<uint64_t>(exponent - kMinExponent);
  return bsonv::Decimal128{static_cast<uint64_t>(coefficient),
                           sign | (biased << 49) | static_cast<uint64_t>(coefficient >> 64)};
}

// Milliseconds since the epoch of an ISO-8601 text (UTC when it names no zone), or an error
// text: "malformed date", or "date out of range" when a BSON date cannot hold the instant (a
// zone offset is not range-checked, so any year may come out).
kit::Result<int64_t> DateMillis(std::string_view text) {
  kit::Result<iso8601::Time> t = iso8601::Parse(text, iso8601::Location::UTC());
  if (!t.ok()) return kit::Error("malformed date");
  __extension__ using Int128 = __int128;
  // Widened to 128 bits because seconds * 1000 can leave the int64 range before the check below
  // sees it. The part finer than a millisecond is dropped.
  const Int128 ms = Int128{t->UnixSeconds()} * 1000 + t->Nanos() / 1000000;
  if (ms < std::numeric_limits<int64_t>::min() || ms > std::numeric_limits<int64_t>::max()) {
    return kit::Error("date out of range");
  }
  return static_cast<int64_t>(ms);
}

// Doubles are not taken, so 5.0 yields nothing. Bare integers from Number arrive as Int64; Int32
// comes from NumberInt and $numberInt.
std::optional<int64_t> AsInteger(const Value& v) {
  if (v.Is(Type::kInt32)) return v.AsInt32();
  if (v.Is(Type::kInt64)) return v.AsInt64();
  return std::nullopt;
}

std::optional<uint32_t> AsUint32(const Value& v) {
  std::optional<int64_t> n = AsInteger(v);
  if (!n || *n < 0 || *n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

// A binary subtype written as hex text ("00", "0x4", "80") or as a number.
std::optional<uint8_t> Subtype(const Value& v) {
  if (v.Is(Type::kString)) {
    std::string_view s = v.AsString();
    // The size test leaves a bare "0x" alone, which then fails on the x. Text is hex but a number
    // is taken as it is: "80" gives 128, while the number 80 gives 80.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    if (s.empty() || s.size() > 2) return std::nullopt;
    int n = 0;
    for (char c : s) {
      if (HexValue(c) < 0) return std::nullopt;
      n = n * 16 + HexValue(c);
    }
    return static_cast<uint8_t>(n);
  }
  std::optional<int64_t> n = AsInteger(v);
  if (!n || *n < 0 || *n > 255) return std::nullopt;
  return static_cast<uint8_t>(*n);
}

// The members of a two-member document by key, in either order.
bool Pair(const Elements& d, std::string_view a, std::string_view b, const Value*& va,
          const Value*& vb) {
  // Both keys must be present, so a repeated key fails. On failure va and vb are untouched; on
  // success they point into `d` and last only as long as its elements.
  if (d.size() != 2) return false;
  if (d[0].key == a && d[1].key == b) {
    va = &d[0].value;
    vb = &d[1].value;
    return true;
  }
  if (d[0].key == b && d[1].key == a) {
    va = &d[1].value;
    vb = &d[0].value;
    return true;
  }
  return false;
}

// When the last element of `into` is a document in one of the keyed extended-JSON forms,
// replaces it with the value the form stands for.
void ReadExtended(Elements into) {
  // Runs after the nested document is complete, so inner forms are already values: in {$date:
  // {$numberLong: "5"}} the inner document has become the Int64 5 when $date is examined.
  Element& e = into[into.size() - 1];
  const Elements d = e.value.AsElements();
  if (d.empty() || d.size() > 2 || d[0].key.empty() || d[0].key[0] != '$') return;
  const std::string_view key = d[0].key;
  const Value& v = d[0].value;
  const Value *a = nullptr, *b = nullptr;

  // Binary has two spellings, {$binary: "...", $type: "00"} and {$binary: {base64: "...", subType:
  // "00"}}. Either way `a` is the base64 text and `b` the subtype.
  if (Pair(d, "$binary", "$type", a, b) ||
      (d.size() == 1 && key == "$binary" && v.Is(Type::kDocument) &&
       Pair(v.AsElements(), "base64", "subType", a, b))) {
    if (!a->Is(Type::kString)) return;
    std::optional<uint8_t> subtype = Subtype(*b);
    kit::Result<std::string> data = kit::DecodeBase64(a->AsString());
    if (!subtype || !data.ok()) return;
    // The view of the key is copied first because `e` refers to the element that Truncate removes;
    // the subtype and the bytes are already in locals.
    const std::string_view element_key = e.key;
    into.Truncate(into.size() - 1);
    into.AppendBinary(element_key, *subtype, *data);
    return;
  }
  if (d.size() != 1) return;

  // Stays empty when the content has the wrong type or does not parse; the element then remains a
  // plain document.
  std::optional<Value> typed;
  if (key == "$oid") {
    if (v.Is(Type::kString)) {
      if (auto id = ObjectIdFromHex(v.AsString())) typed = Value::ObjectId(*id);
    }
  } else if (key == "$date") {
    if (auto n = AsInteger(v)) {
      typed = Value::DateTime(*n);
    } else if (v.Is(Type::kString)) {
      if (kit::Result<int64_t> ms = DateMillis(v.AsString()); ms.ok()) {
        typed = Value::DateTime(*ms);
      }
    }
  } else if (key == "$numberLong") {
    if (auto n = AsInteger(v)) {
      typed = Value::Int64(*n);
    } else if (v.Is(Type::kString)) {
      if (auto m = Integer<int64_t>(v.AsString())) typed = Value::Int64(*m);
    }
  } else if (key == "$numberInt") {
    // Text is parsed as 64 bits and then range-checked, so "3000000000" is refused rather than
    // wrapped.
    std::optional<int64_t> n = v.Is(Type::kString) ? Integer<int64_t>(v.AsString()) : AsInteger(v);
    if (n && *n >= INT32_MIN && *n <= INT32_MAX) typed = Value::Int32(static_cast<int32_t>(*n));
  } else if (key == "$numberDouble") {
    if (v.Is(Type::kString)) {
      std::string_view s = v.AsString();
      // NonFinite expects no sign, so a minus is taken off for it and put back on the result; a
      // finite number goes to Double with its sign still on.
      const bool negative = !s.empty() && s[0] == '-';
      std::optional<double> x = NonFinite(negative ? s.substr(1) : s);
      if (x) {
        typed = Value::Double(negative ? -*x : *x);
      } else if (auto y = Double(s)) {
        typed = Value::Double(*y);
      }
    } else if (v.Is(Type::kDouble)) {
      typed = v;
    } else if (auto n = AsInteger(v)) {
      typed = Value::Double(static_cast<double>(*n));
    }
  } else if (key == "$numberDecimal") {
    if (v.Is(Type::kString)) {
      if (auto dec = ParseDecimal128(v.AsString())) typed = Value::Decimal128(*dec);
    }
  } else if (key == "$timestamp") {
    if (v.Is(Type::kDocument) && Pair(v.AsElements(), "t", "i", a, b)) {
      std::optional<uint32_t> t = AsUint32(*a), i = AsUint32(*b);
      if (t && i) typed = Value::Timestamp(*t, *i);
    }
  } else if (key == "$minKey" || key == "$maxKey") {
    if (AsInteger(v) == 1) typed = key == "$minKey" ? Value::MinKey() : Value::MaxKey();
  } else if (key == "$undefined") {
    if (v.Is(Type::kBool) && v.AsBool()) typed = Value::Undefined();
  }
  if (typed) e.value = *typed;
}

// Recursive-descent parser for a single text; pos_ is not reset, so each text needs a new object.
// It returns at the first error and leaves what was appended so far in the output, for Read to
// clear.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  kit::Status Top(bsonv::Document& out) {
    SkipSpace();
    if (!Eat('{')) return Expected("'{'");
    if (kit::Status st = Members(out.root(), 1); !st.ok()) return st;
    SkipSpace();
    if (pos_ != s_.size()) return Fail("text after the document");
    return kit::Ok();
  }

 private:
  // The offset is pos_ as it stands, which is why several callers move pos_ back to the start of a
  // bad token before calling this.
  kit::Error Fail(std::string_view what) const {
    return kit::Error(fmt::format("{} at offset {}", what, pos_));
  }
  kit::Error Expected(std::string_view what) const {
    if (pos_ >= s_.size()) return Fail(fmt::format("unexpected end of text, expected {}", what));
    return Fail(fmt::format("expected {}", what));
  }

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  bool At(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool Eat(char c) {
    if (!At(c)) return false;
    ++pos_;
    return true;
  }
  // Returns an empty view and moves nothing when no identifier starts here; Word relies on that
  // after `new`.
  std::string_view Ident() {
    const size_t start = pos_;
    if (pos_ < s_.size() && IsIdentStart(s_[pos_])) {
      ++pos_;
      while (pos_ < s_.size() && IsIdentChar(s_[pos_])) ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

  // "...", the server's stand-in for the contents of a document too large to log, which then
  // reads as empty.
  bool Elided() {
    // Near the end compare sees fewer than three bytes and reports a difference, so nothing is
    // skipped. pos_ must not be past the end of the text, or compare throws.
    if (s_.compare(pos_, 3, "...") != 0) return false;
    pos_ += 3;
    return true;
  }

  // After '{': members up to and including '}'.
  kit::Status Members(Elements into, int depth) {
    SkipSpace();
    if (Elided()) SkipSpace();
    if (Eat('}')) return kit::Ok();
    // One buffer serves the keys of this level: a key with escapes is a view into it and is good
    // only until the next Key call. Nested levels have their own.
    std::string buf;
    for (;;) {
      SkipSpace();
      kit::Result<std::string_view> key = Key(buf);
      if (!key.ok()) return key.error();
      SkipSpace();
      if (!Eat(':')) return Expected("':' after a key");
      if (kit::Status st = ValueInto(into, *key, depth); !st.ok()) return st;
      SkipSpace();
      // Another member must follow a comma, so {a: 1,} fails in Key with "expected a key".
      if (Eat(',')) continue;
      if (Eat('}')) return kit::Ok();
      return Expected("',' or '}'");
    }
  }

  // After '[': items up to and including ']'.
  kit::Status Items(Elements into, int depth) {
    SkipSpace();
    if (Elided()) SkipSpace();
    if (Eat(']')) return kit::Ok();
    for (;;) {
      if (kit::Status st = ValueInto(into, {}, depth); !st.ok()) return st;
      SkipSpace();
      if (Eat(',')) continue;
      if (Eat(']')) return kit::Ok();
      return Expected("',' or ']'");
    }
  }

  kit::Result<std::string_view> Key(std::string& buf) {
    if (At('"') || At('\'')) return Quoted(buf);
    const size_t start = pos_;
    while (pos_ < s_.size() && !EndsKey(s_[pos_])) ++pos_;
    if (pos_ == start) return Expected("a key");
    return s_.substr(start, pos_ - start);
  }

  // At a quote: the text up to the matching quote, unescaped (in `buf` when it had escapes).
  kit::Result<std::string_view> Quoted(std::string& buf) {
    const char quote = s_[pos_];
    const size_t open = pos_++;
    const size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] != quote && s_[pos_] != '\\') ++pos_;
    // Without escapes the result is a view straight into the text and nothing is copied. The first
    // backslash leads to the slower path, which copies the part already scanned into `buf` and
    // goes on from there.
    if (pos_ < s_.size() && s_[pos_] == quote) return s_.substr(start, pos_++ - start);
    buf.assign(s_.substr(start, pos_ - start));
    while (pos_ < s_.size() && s_[pos_] != quote) {
      if (s_[pos_] != '\\') {
        buf.push_back(s_[pos_++]);
        continue;
      }
      if (++pos_ >= s_.size()) break;
      const char c = s_[pos_++];
      switch (c) {
        case 'b':
          buf.push_back('\b');
          break;
        case 'f':
          buf.push_back('\f');
          break;
        case 'n':
          buf.push_back('\n');
          break;
        case 'r':
          buf.push_back('\r');
          break;
        case 't':
          buf.push_back('\t');
          break;
        case 'u':
          AppendUtf8(buf, Unicode());
          break;
        default:
          buf.push_back(c);  // \" \' \\ \/ and any other character as itself
          break;
      }
    }
    if (pos_ >= s_.size()) {
      pos_ = open;
      return Fail("unterminated text");
    }
    ++pos_;
    return std::string_view(buf);
  }

  // After "\u": the code point of 4 hex digits, joined with a following low surrogate; U+FFFD
  // for a lone surrogate or missing digits.
  uint32_t Unicode() {
    auto hex4 = [&](size_t at) -> int32_t {
      if (at + 4 > s_.size()) return -1;
      int32_t v = 0;
      for (size_t i = at; i < at + 4; ++i) {
        const int h = HexValue(s_[i]);
        if (h < 0) return -1;
        v = v * 16 + h;
      }
      return v;
    };
    const int32_t u = hex4(pos_);
    if (u < 0) return 0xFFFD;
    pos_ += 4;
    if (u >= 0xDC00 && u <= 0xDFFF) return 0xFFFD;
    if (u < 0xD800 || u > 0xDBFF) return static_cast<uint32_t>(u);
    if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
      // Looks ahead without consuming: when the next escape is not a low surrogate, it is left to
      // be read on its own. For D83D and DE00 the sum is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      const int32_t lo = hex4(pos_ + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        pos_ += 6;
        return 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) +
               (static_cast<uint32_t>(lo) - 0xDC00);
      }
    }
    return 0xFFFD;
  }

  // Each continuation byte holds six bits and the lead byte holds the rest: 0xE9 is 3 * 64 + 0x29,
  // giving C3 A9. Unicode never returns a surrogate, so the three-byte branch encodes none.
  static void AppendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }

  // Appends one value under `key` to `into`, a document or array at nesting level `depth`.
  kit::Status ValueInto(Elements into, std::string_view key, int depth) {
    SkipSpace();
    if (pos_ >= s_.size()) return Expected("a value");
    const char c = s_[pos_];
    if (c == '{' || c == '[') {
      // Checked before the nested document or array is created and before recursing, which bounds
      // both the depth of the output and the call stack. pos_ still points at the opening bracket
      // for the message.
      if (depth >= bsonv::kMaxDepth) return Fail(bsonv::DepthError().text());
      ++pos_;
      if (c == '[') return Items(into.AppendArray(key), depth + 1);
      if (kit::Status st = Members(into.AppendDocument(key), depth + 1); !st.ok()) return st;
      // The document just read is still the last element of `into`, which is what ReadExtended
      // inspects and may replace. Arrays have no such forms and return above.
      ReadExtended(into);
      return kit::Ok();
    }
    if (c == '"' || c == '\'') {
      std::string buf;
      kit::Result<std::string_view> text = Quoted(buf);
      if (!text.ok()) return text.error();
      into.AppendString(key, *text);
      return kit::Ok();
    }
    if (c == '/') return Regex(into, key);
    if (IsDigit(c) || c == '-' || c == '+' || c == '.') return Number(into, key);
    if (IsIdentStart(c)) return Word(into, key, depth);
    return Fail("unexpected character");
  }

  // A number token: [+-] then digits with an optional fraction and exponent, or a word such as
  // inf. Returns the token; `word` tells which kind it is.
  kit::Result<std::string_view> NumberToken(bool& word) {
    const size_t start = pos_;
    if (At('-') || At('+')) ++pos_;
    // A letter right after the optional sign makes it a word, as in -Infinity; whether the word
    // means anything is left to the caller.
    word = pos_ < s_.size() && IsAlpha(s_[pos_]);
    if (word) {
      Ident();
      return s_.substr(start, pos_ - start);
    }
    const size_t digits_start = pos_;
    while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    // Counted over both sides of the point, so "5." and ".5" pass while a lone point or a bare
    // sign fails.
    size_t digits = pos_ - digits_start;
    if (Eat('.')) {
      const size_t frac = pos_;
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
      digits += pos_ - frac;
    }
    if (digits == 0) {
      pos_ = start;
      return Fail("malformed number");
    }
    if (At('e') || At('E')) {
      ++pos_;
      if (At('-') || At('+')) ++pos_;
      const size_t exp = pos_;
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
      if (pos_ == exp) return Fail("malformed number");
    }
    return s_.substr(start, pos_ - start);
  }

  kit::Status Number(Elements into, std::string_view key) {
    const size_t start = pos_;
    bool word = false;
    kit::Result<std::string_view> token = NumberToken(word);
    if (!token.ok()) return token.error();
    std::string_view t = *token;
    if (word) {
      const bool negative = t[0] == '-';
      std::optional<double> x = NonFinite(t[0] == '-' || t[0] == '+' ? t.substr(1) : t);
      if (!x) {
        pos_ = start;
        return Fail("malformed number");
      }
      into.AppendDouble(key, negative ? -*x : *x);
      return kit::Ok();
    }
    // Without a point or exponent the number becomes an Int64. One that does not fit falls through
    // to a double: 9223372036854775808 is stored as about 9.22e18.
    if (t.find_first_of(".eE") == std::string_view::npos) {
      if (auto n = Integer<int64_t>(t)) {
        into.AppendInt64(key, *n);
        return kit::Ok();
      }
    }
    std::optional<double> d = Double(t);
    if (!d) {
      pos_ = start;
      return Fail("number out of range");
    }
    into.AppendDouble(key, *d);
    return kit::Ok();
  }

  // At '/': /pattern/flags; a backslash keeps the next character in the pattern.
  kit::Status Regex(Elements into, std::string_view key) {
    const size_t open = pos_++;
    const size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] != '/') pos_ += s_[pos_] == '\\' ? 2 : 1;
    // Skipping an escaped pair can step one past the end when the text stops on a backslash; this
    // test catches that too, and pos_ is moved back inside.
    if (pos_ >= s_.size()) {
      pos_ = open;
      return Fail("unterminated regular expression");
    }
    // The pattern is kept as written, so /a\/b/i gives the pattern a\/b with its backslash and the
    // flags i. Any letters are taken as flags.
    const std::string_view pattern = s_.substr(start, pos_ - start);
    ++pos_;
    const size_t flags = pos_;
    while (pos_ < s_.size() && IsAlpha(s_[pos_])) ++pos_;
    into.AppendRegex(key, pattern, s_.substr(flags, pos_ - flags));
    return kit::Ok();
  }

  // Constructor arguments.
  kit::Status Open(std::string_view name) {
    SkipSpace();
    if (!Eat('(')) return Expected(fmt::format("'(' after {}", name));
    SkipSpace();
    return kit::Ok();
  }
  kit::Status Next() {
    SkipSpace();
    if (!Eat(',')) return Expected("','");
    SkipSpace();
    return kit::Ok();
  }
  kit::Status Close() {
    SkipSpace();
    if (!Eat(')')) return Expected("')'");
    return kit::Ok();
  }
  // A quoted text, or the token of a bare number.
  kit::Result<std::string_view> Scalar(std::string& buf) {
    if (At('"') || At('\'')) return Quoted(buf);
    bool word = false;
    return NumberToken(word);
  }
  kit::Result<std::string_view> Text(std::string& buf) {
    if (!At('"') && !At('\'')) return Expected("a quoted text");
    return Quoted(buf);
  }
  template <class T>
  kit::Result<T> IntegerArg(std::string_view what) {
    const size_t start = pos_;
    std::string buf;
    kit::Result<std::string_view> s = Scalar(buf);
    if (!s.ok()) return s.error();
    // Quoted and bare arguments come out alike, as in NumberLong("5") and NumberLong(5). T sets
    // the range: 256 is refused for uint8_t, -1 for an unsigned type, and 1.5 for any.
    std::optional<T> n = Integer<T>(*s);
    if (!n) {
      pos_ = start;
      return Fail(fmt::format("{} out of range or not an integer", what));
    }
    return *n;
  }

  // An identifier: a literal, or a constructor with its arguments.
  kit::Status Word(Elements into, std::string_view key, int depth) {
    const size_t start = pos_;
    std::string_view name = Ident();
    bool is_new = false;
    // `new` is optional before a constructor, but after it the literals below are skipped, so `new
    // null` ends as an unknown word.
    if (name == "new") {
      is_new = true;
      SkipSpace();
      name = Ident();
    }
    if (!is_new) {
      if (name == "true" || name == "false") {
        into.AppendBool(key, name == "true");
        return kit::Ok();
      }
      if (name == "null") {
        into.AppendNull(key);
        return kit::Ok();
      }
      if (name == "undefined") {
        into.Append(key, Value::Undefined());
        return kit::Ok();
      }
      if (name == "MinKey" || name == "MaxKey") {
        into.Append(key, name == "MinKey" ? Value::MinKey() : Value::MaxKey());
        return kit::Ok();
      }
      if (auto x = NonFinite(name)) {
        into.AppendDouble(key, *x);
        return kit::Ok();
      }
    }
    std::string buf;
    if (name == "ObjectId") {
      if (kit::Status st = Open(name); !st.ok()) return st;
      // The argument's offset, restored on a bad value so that the message points at it; several
      // constructors below do the same.
      const size_t at = pos_;
      kit::Result<std::string_view> hex = Text(buf);
      if (!hex.ok()) return hex.error();
      std::optional<bsonv::ObjectId> id = ObjectIdFromHex(*hex);
      if (!id) {
        pos_ = at;
        return Fail("ObjectId needs 24 hex digits");
      }
      if (kit::Status st = Close(); !st.ok()) return st;
      into.Append(key, Value::ObjectId(*id));
      return kit::Ok();
    }
    if (name == "Date" || name == "ISODate") {
      if (kit::Status st = Open(name); !st.ok()) return st;
      const size_t at = pos_;
      int64_t ms;
      if (At('"') || At('\'')) {
        kit::Result<std::string_view> text = Quoted(buf);
        if (!text.ok()) return text.error();
        kit::Result<int64_t> parsed = DateMillis(*text);
        if (!parsed.ok()) {
          pos_ = at;
          return Fail(parsed.error().text());
        }
        ms = *parsed;
      } else if (name == "Date") {
        // A bare number is milliseconds since the epoch and may be negative. ISODate takes only
        // quoted text.
        kit::Result<int64_t> n = IntegerArg<int64_t>("date");
        if (!n.ok()) return n.error();
        ms = *n;
      } else {
        return Expected("a quoted text");
      }
      if (kit::Status st = Close(); !st.ok()) return st;
      into.Append(key, Value::DateTime(ms));
      return kit::Ok();
    }
    if (name == "Timestamp") {
      SkipSpace();
      uint32_t t, i;
      if (At('(')) {
        if (kit::Status st = Open(name); !st.ok()) return st;
        kit::Result<uint32_t> rt = IntegerArg<uint32_t>("timestamp");
        if (!rt.ok()) return rt.error();
        if (kit::Status st = Next(); !st.ok()) return st;
        kit::Result<uint32_t> ri = IntegerArg<uint32_t>("timestamp increment");
        if (!ri.ok()) return ri.error();
        if (kit::Status st = Close(); !st.ok()) return st;
        t = *rt;
        i = *ri;
      } else {
        // The older form: milliseconds, '|', increment.
        const size_t at = pos_;
        const size_t ms_start = pos_;
        while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
        std::optional<uint64_t> ms = Integer<uint64_t>(s_.substr(ms_start, pos_ - ms_start));
        if (!Eat('|')) return Expected("'(' or milliseconds and '|' after Timestamp");
        const size_t inc_start = pos_;
        while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
        std::optional<uint32_t> inc = Integer<uint32_t>(s_.substr(inc_start, pos_ - inc_start));
        // Only whole seconds are kept, so 1500000000999|3 gives t = 1500000000 and i = 3. The
        // limit is tested on the seconds, because the milliseconds may well need more than 32
        // bits.
        if (!ms || !inc || *ms / 1000 > std::numeric_limits<uint32_t>::max()) {
          pos_ = at;
          return Fail("timestamp out of range");
        }
        t = static_cast<uint32_t>(*ms / 1000);
        i = *inc;
      }
      into.Append(key, Value::Timestamp(t, i));
      return kit::Ok();
    }
    if (name == "NumberLong" || name == "NumberInt") {
      if (kit::Status st = Open(name); !st.ok()) return st;
      if (name == "NumberLong") {
        kit::Result<int64_t> n = IntegerArg<int64_t>(name);
        if (!n.ok()) return n.error();
        into.AppendInt64(key, *n);
      } else {
        kit::Result<int32_t> n = IntegerArg<int32_t>(name);
        if (!n.ok()) return n.error();
        into.AppendInt32(key, *n);
      }
      // The value is already appended when the parenthesis turns out to be missing; Read empties
      // the document on an error, so it does not remain.
      return Close();
    }
    if (name == "NumberDecimal") {
      if (kit::Status st = Open(name); !st.ok()) return st;
      const size_t at = pos_;
      // Taking the token itself instead of a double keeps the decimal digits exact:
      // NumberDecimal(0.1) and NumberDecimal("0.1") give the same value.
      kit::Result<std::string_view> text = Scalar(buf);
      if (!text.ok()) return text.error();
      std::optional<bsonv::Decimal128> dec = ParseDecimal128(*text);
      if (!dec) {
        pos_ = at;
        return Fail("NumberDecimal out of range or malformed");
      }
      into.Append(key, Value::Decimal128(*dec));
      return Close();
    }
    if (name == "BinData") {
      if (kit::Status st = Open(name); !st.ok()) return st;
      kit::Result<uint8_t> subtype = IntegerArg<uint8_t>("binary subtype");
      if (!subtype.ok()) return subtype.error();
      SkipSpace();
      std::string data;
      // The data may be left out, as in BinData(0), which gives empty binary. Quoted data is
      // base64 and bare data is hex: BinData(0, "AQI=") and BinData(0, 0102) both give the bytes 1
      // and 2.
      if (Eat(',')) {
        SkipSpace();
        const size_t at = pos_;
        if (At('"') || At('\'')) {
          kit::Result<std::string_view> b64 = Quoted(buf);
          if (!b64.ok()) return b64.error();
          kit::Result<std::string> bytes = kit::DecodeBase64(*b64);
          if (!bytes.ok()) {
            pos_ = at;
            return Fail("malformed base64 in BinData");
          }
          data = std::move(*bytes);
        } else {
          while (pos_ < s_.size() && HexValue(s_[pos_]) >= 0) ++pos_;
          std::optional<std::string> bytes = FromHex(s_.substr(at, pos_ - at));
          // FromHex turns no digits into an empty string, so that case needs its own test.
          if (!bytes || pos_ == at) {
            pos_ = at;
            return Fail("malformed hex digits in BinData");
          }
          data = std::move(*bytes);
        }
      }
      if (kit::Status st = Close(); !st.ok()) return st;
      into.AppendBinary(key, *subtype, data);
      return kit::Ok();
    }
    if (name == "UUID") {
      if (kit::Status st = Open(name); !st.ok()) return st;
      const size_t at = pos_;
      kit::Result<std::string_view> text = Text(buf);
      if (!text.ok()) return text.error();
      std::string hex;
      // Dashes are dropped wherever they stand; only the count of the remaining characters is
      // checked, and FromHex rejects those that are not hex.
      for (char ch : *text) {
        if (ch != '-') hex.push_back(ch);
      }
      std::optional<std::string> bytes = hex.size() == 32 ? FromHex(hex) : std::nullopt;
      if (!bytes) {
        pos_ = at;
        return Fail("UUID needs 32 hex digits");
      }
      if (kit::Status st = Close(); !st.ok()) return st;
      // Stored as binary subtype 4, the BSON subtype for UUIDs, with the 16 bytes in written
      // order.
      into.AppendBinary(key, 4, *bytes);
      return kit::Ok();
    }
    if (name == "DBRef") {
      if (kit::Status st = Open(name); !st.ok()) return st;
      // This constructor opens a nested document itself, so it must apply the same depth limit as
      // ValueInto. The $id value is read one level further down and may itself be a document.
      if (depth >= bsonv::kMaxDepth) return Fail(bsonv::DepthError().text());
      kit::Result<std::string_view> collection = Text(buf);
      if (!collection.ok()) return collection.error();
      Elements ref = into.AppendDocument(key);
      ref.AppendString("$ref", *collection);
      if (kit::Status st = Next(); !st.ok()) return st;
      if (kit::Status st = ValueInto(ref, "$id", depth + 1); !st.ok()) return st;
      SkipSpace();
      if (Eat(',')) {
        SkipSpace();
        kit::Result<std::string_view> db = Text(buf);
        if (!db.ok()) return db.error();
        ref.AppendString("$db", *db);
      }
      return Close();
    }
    pos_ = start;
    return Fail(name.empty() ? "expected a constructor after new"
                             : fmt::format("unknown word {}", name));
  }

  // Not owned: the text must outlive the parser and the views its readers return.
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

kit::Status Read(std::string_view text, bsonv::Document& out) {
  // Cleared first and again on an error, so a failed call leaves `out` empty even if it held a
  // document before.
  out.Clear();
  // Declared outside the `if` because `text` points into it while the parser runs. Error offsets
  // then count bytes of the repaired text, which may differ from those of the input.
  std::string valid;
  if (!kit::IsValidUtf8(text)) {
    valid = kit::ReplaceInvalidUtf8(text);
    text = valid;
  }
  kit::Status st = Parser(text).Top(out);
  if (!st.ok()) out.Clear();
  return st;
}

kit::Result<bsonv::Document> Read(std::string_view text) {
  bsonv::Document doc;
  if (kit::Status st = Read(text, doc); !st.ok()) return st.error();
  return doc;
}

}  // namespace tq::shell
