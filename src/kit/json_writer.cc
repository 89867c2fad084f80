#include "kit/json_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "kit/panic.h"

namespace tq::kit {
namespace {

using json_internal::EscapeAscii;
using json_internal::IsSafeAscii;

constexpr char kHex[] = "0123456789abcdef";

// IsSafeAscii as a table.
constexpr auto kSafeByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = IsSafeAscii(static_cast<unsigned char>(c));
  return t;
}();

// The escape of each ASCII byte that needs one, as eight bytes to copy and the length to keep.
struct AsciiEscape {
  char text[8];
  size_t size;
};
constexpr auto kAsciiEscapes = [] {
  std::array<AsciiEscape, 128> t{};
  for (int c = 0; c < 128; ++c) {
    if (!IsSafeAscii(static_cast<unsigned char>(c))) {
      t[c].size = EscapeAscii(static_cast<unsigned char>(c), t[c].text);
    }
  }
  return t;
}();

// Marks the bytes of `x` (eight bytes of text) that are not safe ASCII (see IsSafeAscii): the
// lowest set bit of the result is bit 7 of the first such byte in memory order on a
// little-endian machine; bits above it may be set too. Zero when all eight are safe.
inline uint64_t UnsafeBytes(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // Bit 7 of a byte below n (n <= 0x80) is set; a borrow may also set it in the bytes above.
  auto below = [](uint64_t v, uint64_t n) { return (v - kOnes * n) & ~v & kHigh; };
  auto equal = [&](unsigned char c) { return below(x ^ (kOnes * c), 1); };
  return (x & kHigh) | below(x, 0x20) | equal('"') | equal('\\') | equal('<') | equal('>') |
         equal('&');
}

// The length of the valid UTF-8 sequence of a rune at the start of `s` (at least one byte,
// starting with a byte >= 0x80), or 0 when it is not valid. Same acceptance as Go's
// utf8.DecodeRuneInString: no overlong forms, no surrogates, nothing above U+10FFFF.
size_t ValidRuneLength(const unsigned char* s, size_t n) {
  const unsigned char c = s[0];
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && s[i] >= lo && s[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Input bytes escaped per step of EscapeTo; the output of one step is at most 6 bytes per input
// byte, and a rune that starts in the step may end 3 bytes after it.
constexpr size_t kEscapeStep = 4096;
constexpr size_t EscapeRoom(size_t step) { return step * 6 + 24; }

// Escapes text[i, stop) (and the rest of a rune that starts before `stop`) to `p`, with room
// for EscapeRoom(stop - i) bytes. Returns where the input stopped; `p` is moved past the
// output.
size_t EscapeTo(std::string_view text, size_t i, size_t stop, char*& out) {
  constexpr bool kLittleEndian = std::endian::native == std::endian::little;
  constexpr uint64_t kSafeFill = 0x6161616161616161ULL;  // "aaaaaaaa"
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  char* p = out;
  while (i < stop) {
    // Safe ASCII eight bytes at a time, up to the first byte that needs care. The last few
    // bytes are read as the end of the eight before `stop`, with safe bytes after them; a text
    // shorter than eight bytes goes a byte at a time below.
    for (;;) {
      const size_t left = stop - i;
      uint64_t x;
      if (left >= 8) {
        std::memcpy(&x, s + i, 8);
      } else if (kLittleEndian && stop >= 8) {
        uint64_t last;
        std::memcpy(&last, s + stop - 8, 8);
        x = (last >> (8 * (8 - left))) | (kSafeFill << (8 * left));
      } else {
        break;
      }
      std::memcpy(p, &x, 8);  // the room is there; only the safe bytes are kept
      const uint64_t unsafe = UnsafeBytes(x);
      size_t safe = 8;
      if (unsafe != 0) {
        // On a big-endian machine the byte at a time path below finds the byte.
        safe = kLittleEndian ? static_cast<size_t>(std::countr_zero(unsafe)) / 8 : 0;
      }
      if (safe > left) safe = left;
      p += safe;
      i += safe;
      if (safe < 8 || i >= stop) break;
    }
    if (i >= stop) break;
    const unsigned char c = s[i];
    if (c < 0x80) {
      if (kSafeByte[c]) {
        *p++ = static_cast<char>(c);
      } else {
        std::memcpy(p, kAsciiEscapes[c].text, 8);
        p += kAsciiEscapes[c].size;
      }
      ++i;
      continue;
    }
    const size_t len = ValidRuneLength(s + i, n - i);
    if (len == 0) {
      std::memcpy(p, "\\ufffd", 6);
      p += 6;
      ++i;
      continue;
    }
    if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
      std::memcpy(p, "\\u202", 5);
      p[5] = kHex[s[i + 2] & 0xF];
      p += 6;
      i += 3;
      continue;
    }
    std::memcpy(p, s + i, len);
    p += len;
    i += len;
  }
  out = p;
  return i;
}

void AppendEscapedByte(std::string& out, unsigned char c) {
  char buf[6];
  out.append(buf, EscapeAscii(c, buf));
}

// The longest float text: a sign, 17 digits, a point or an exponent, and up to 20 zeros (for
// values just below 1e21, written without exponent).
constexpr size_t kMaxFloatText = 48;

// Go's float form of a finite `value` at `out` (room for kMaxFloatText bytes); returns its
// length.
size_t FormatJsonFloat(char* out, double value) {
  char* const start = out;
  if (value == 0) {
    if (std::signbit(value)) *out++ = '-';
    *out++ = '0';
    return static_cast<size_t>(out - start);
  }
  const double abs = std::fabs(value);
  if (abs >= 1e-6 && abs < 1e15) {
    // Below 2^53 the shortest plain decimal text that reads back is Go's form, the shortest
    // digits placed around the point; above, the library writes an integer's exact digits
    // where Go writes the shortest digits and zeros.
    return static_cast<size_t>(
        std::to_chars(out, out + kMaxFloatText, value, std::chars_format::fixed).ptr - out);
  }
  // The shortest digits that read back to the value, in exponent form: "d.ddde+XX".
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  if (abs < 1e-6 || abs >= 1e21) {
    // Exponent form; a negative exponent loses its leading zero ("1e-07" becomes "1e-7").
    const size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      std::memcpy(out, sci.data(), n - 2);
      out += n - 2;
      *out++ = sci[n - 1];
    } else {
      std::memcpy(out, sci.data(), n);
      out += n;
    }
    return static_cast<size_t>(out - start);
  }
  // Plain decimal form of the same digits.
  size_t p = 0;
  if (sci[0] == '-') {
    *out++ = '-';
    p = 1;
  }
  const size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(p, e_pos - p);
  int exponent = 0;
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exponent);
  char digits[24];
  size_t nd = 0;
  for (char c : mantissa) {
    if (c != '.') digits[nd++] = c;
  }
  // value = 0.d1 d2 ... dn * 10^(exponent + 1)
  const int point = exponent + 1;
  if (point <= 0) {
    *out++ = '0';
    *out++ = '.';
    std::memset(out, '0', static_cast<size_t>(-point));
    out += -point;
    std::memcpy(out, digits, nd);
    out += nd;
  } else if (static_cast<size_t>(point) >= nd) {
    std::memcpy(out, digits, nd);
    out += nd;
    std::memset(out, '0', static_cast<size_t>(point) - nd);
    out += static_cast<size_t>(point) - nd;
  } else {
    std::memcpy(out, digits, static_cast<size_t>(point));
    out += point;
    *out++ = '.';
    std::memcpy(out, digits + point, nd - static_cast<size_t>(point));
    out += nd - static_cast<size_t>(point);
  }
  return static_cast<size_t>(out - start);
}

constexpr size_t Base64Length(size_t n) { return (n + 2) / 3 * 4; }

// Standard base64 of `bytes` at `d` (room for Base64Length bytes); returns the end.
char* Base64To(char* d, std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8) | s[i + 2];
    *d++ = kAlphabet[v >> 18];
    *d++ = kAlphabet[(v >> 12) & 63];
    *d++ = kAlphabet[(v >> 6) & 63];
    *d++ = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t{s[i]} << 16;
    *d++ = kAlphabet[v >> 18];
    *d++ = kAlphabet[(v >> 12) & 63];
    *d++ = '=';
    *d++ = '=';
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8);
    *d++ = kAlphabet[v >> 18];
    *d++ = kAlphabet[(v >> 12) & 63];
    *d++ = kAlphabet[(v >> 6) & 63];
    *d++ = '=';
  }
  return d;
}

std::string NonFiniteText(double value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "+Inf" : "-Inf";
}

// The writer's buffer of each thread (JsonWriter::Buffer::kThread).
struct ThreadBuffer {
  json_internal::Storage storage;
  bool in_use = false;
};
ThreadBuffer& ThisThreadBuffer() {
  thread_local ThreadBuffer buffer;
  return buffer;
}

// ---------------------------------------------------------------------------------------------
// Validation and compaction of raw JSON texts, with the grammar and the escapes of Go's
// scanner and compactor: blanks outside strings are removed, strings are copied as they
// stand except for the HTML characters and U+2028/U+2029, which are escaped.

class Compactor {
 public:
  // `out` may be null: then the text is only checked.
  Compactor(std::string* out, std::string_view in) : out_(out), in_(in) {}

  // The whole text is one value with blanks around it.
  Status Run() {
    const size_t start = out_ ? out_->size() : 0;
    Status s = Value();
    if (s.ok()) {
      SkipBlanks();
      if (pos_ < in_.size()) s = Unexpected("after top-level value");
    }
    if (!s.ok() && out_) out_->resize(start);
    return s;
  }

  // The text starts with one value (after blanks); returns where it ends.
  Result<size_t> RunPrefix() {
    if (Status s = Value(); !s.ok()) return s.error();
    return pos_;
  }

 private:
  enum Container : char { kObject, kArray };

  bool AtEnd() const { return pos_ >= in_.size(); }
  unsigned char Peek() const { return static_cast<unsigned char>(in_[pos_]); }

  void SkipBlanks() {
    while (!AtEnd()) {
      const unsigned char c = Peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  Error Unexpected(std::string_view context) const {
    if (AtEnd()) return Error("unexpected end of JSON input");
    const unsigned char c = Peek();
    std::string shown;
    if (c == '\'') {
      shown = "'\\''";
    } else if (c == '"') {
      shown = "'\"'";
    } else if (c >= 0x20 && c < 0x7F) {
      shown = std::string("'") + static_cast<char>(c) + "'";
    } else {
      shown = "byte 0x";
      shown += kHex[c >> 4];
      shown += kHex[c & 0xF];
    }
    return Error("invalid character " + shown + " " + std::string(context) + " at offset " +
                 std::to_string(pos_));
  }

  // One value, containers handled with an explicit stack so depth costs no recursion.
  Status Value() {
    std::vector<Container> stack;
    for (;;) {
      // At the start of a value.
      SkipBlanks();
      if (AtEnd()) return Error("unexpected end of JSON input");
      const unsigned char c = Peek();
      if (c == '{' || c == '[') {
        if (static_cast<int>(stack.size()) >= JsonWriter::kMaxDepth) {
          return Error("exceeded max depth at offset " + std::to_string(pos_));
        }
        Put(static_cast<char>(c));
        ++pos_;
        SkipBlanks();
        const char close = c == '{' ? '}' : ']';
        if (!AtEnd() && Peek() == static_cast<unsigned char>(close)) {
          Put(close);
          ++pos_;
        } else {
          stack.push_back(c == '{' ? kObject : kArray);
          if (c == '{') {
            if (Status s = Key(); !s.ok()) return s;
          }
          continue;
        }
      } else if (c == '"') {
        if (Status s = String(); !s.ok()) return s;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (Status s = Number(); !s.ok()) return s;
      } else if (c == 't' || c == 'f' || c == 'n') {
        if (Status s = Literal(); !s.ok()) return s;
      } else {
        return Unexpected("looking for beginning of value");
      }
      // After a value: close containers or move to the next element.
      for (;;) {
        if (stack.empty()) return Ok();
        SkipBlanks();
        if (AtEnd()) return Error("unexpected end of JSON input");
        const unsigned char d = Peek();
        const bool object = stack.back() == kObject;
        if (d == ',') {
          Put(',');
          ++pos_;
          if (object) {
            if (Status s = Key(); !s.ok()) return s;
          }
          break;
        }
        if (d == (object ? '}' : ']')) {
          Put(static_cast<char>(d));
          ++pos_;
          stack.pop_back();
          continue;
        }
        return Unexpected(object ? "after object key:value pair" : "after array element");
      }
    }
  }

  // An object key and its colon.
  Status Key() {
    SkipBlanks();
    if (AtEnd() || Peek() != '"') return Unexpected("looking for beginning of object key string");
    if (Status s = String(); !s.ok()) return s;
    SkipBlanks();
    if (AtEnd() || Peek() != ':') return Unexpected("after object key");
    Put(':');
    ++pos_;
    return Ok();
  }

  Status String() {
    ++pos_;  // the opening quote
    Put('"');
    while (!AtEnd()) {
      const unsigned char c = Peek();
      if (c == '"') {
        Put('"');
        ++pos_;
        return Ok();
      }
      if (c < 0x20) return Unexpected("in string literal");
      if (c == '\\') {
        if (pos_ + 1 >= in_.size()) return Error("unexpected end of JSON input");
        const char e = in_[pos_ + 1];
        if (e == 'u') {
          for (size_t i = 2; i < 6; ++i) {
            if (pos_ + i >= in_.size()) return Error("unexpected end of JSON input");
            if (!std::isxdigit(static_cast<unsigned char>(in_[pos_ + i]))) {
              pos_ += i;
              return Unexpected("in \\u hexadecimal character escape");
            }
          }
          Put(in_.substr(pos_, 6));
          pos_ += 6;
          continue;
        }
        if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
          ++pos_;
          return Unexpected("in string escape code");
        }
        Put(in_.substr(pos_, 2));
        pos_ += 2;
        continue;
      }
      if (c == '<' || c == '>' || c == '&') {
        PutEscaped(c);
        ++pos_;
        continue;
      }
      if (c == 0xE2 && pos_ + 2 < in_.size() && static_cast<unsigned char>(in_[pos_ + 1]) == 0x80 &&
          (static_cast<unsigned char>(in_[pos_ + 2]) & ~1u) == 0xA8) {
        Put("\\u202");
        Put(kHex[static_cast<unsigned char>(in_[pos_ + 2]) & 0xF]);
        pos_ += 3;
        continue;
      }
      Put(static_cast<char>(c));
      ++pos_;
    }
    return Error("unexpected end of JSON input");
  }

  Status Number() {
    const size_t start = pos_;
    auto digit = [&] { return !AtEnd() && Peek() >= '0' && Peek() <= '9'; };
    if (Peek() == '-') ++pos_;
    if (!digit()) return Unexpected("in numeric literal");
    if (Peek() == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      if (!digit()) return Unexpected("after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (!digit()) return Unexpected("in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    Put(in_.substr(start, pos_ - start));
    return Ok();
  }

  Status Literal() {
    for (std::string_view word : {"true", "false", "null"}) {
      if (word[0] != static_cast<char>(Peek())) continue;
      for (size_t i = 0; i < word.size(); ++i, ++pos_) {
        if (AtEnd()) return Error("unexpected end of JSON input");
        if (in_[pos_] != word[i]) return Unexpected("in literal " + std::string(word));
      }
      Put(word);
      return Ok();
    }
    return Unexpected("looking for beginning of value");
  }

  void Put(char c) {
    if (out_) *out_ += c;
  }
  void Put(std::string_view s) {
    if (out_) out_->append(s);
  }
  void PutEscaped(unsigned char c) {
    if (out_) AppendEscapedByte(*out_, c);
  }

  std::string* out_;
  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Text forms.

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const size_t stop = i + std::min(text.size() - i, kEscapeStep);
    const size_t at = out.size();
    out.resize(at + EscapeRoom(stop - i));
    char* p = out.data() + at;
    i = EscapeTo(text, i, stop, p);
    out.resize(static_cast<size_t>(p - out.data()));
  }
  out += '"';
}

void AppendJsonFloat(std::string& out, double value) {
  char buf[kMaxFloatText];
  out.append(buf, FormatJsonFloat(buf, value));
}

void AppendBase64(std::string& out, std::string_view bytes) {
  const size_t start = out.size();
  out.resize(start + Base64Length(bytes.size()));
  Base64To(out.data() + start, bytes);
}

Result<std::string> DecodeBase64(std::string_view text) {
  auto value_of = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto bad = [](size_t at) {
    return Error("illegal base64 data at input byte " + std::to_string(at));
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t quantum = 0;
  int have = 0;     // sextets in the current quantum
  int padding = 0;  // '=' seen
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r') continue;
    if (padding > 0) {
      // Only the second '=' of "xx==" may follow a '='.
      if (c == '=' && have == 2 && padding == 1) {
        padding = 2;
        continue;
      }
      return bad(i);
    }
    if (c == '=') {
      if (have < 2) return bad(i);
      padding = 1;
      if (have == 3) padding = 2;  // "xxx=" is complete
      continue;
    }
    const int v = value_of(c);
    if (v < 0) return bad(i);
    quantum = (quantum << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>(quantum >> 16);
      out += static_cast<char>((quantum >> 8) & 0xFF);
      out += static_cast<char>(quantum & 0xFF);
      quantum = 0;
      have = 0;
    }
  }
  if (have == 0) return out;
  if (padding == 0 || (have == 2 && padding != 2)) return bad(text.size());
  if (have == 2) {
    out += static_cast<char>(quantum >> 4);
  } else {
    out += static_cast<char>(quantum >> 10);
    out += static_cast<char>((quantum >> 2) & 0xFF);
  }
  return out;
}

Status AppendCompactJson(std::string& out, std::string_view json) {
  return Compactor(&out, json).Run();
}

Result<size_t> JsonValueLength(std::string_view text) {
  return Compactor(nullptr, text).RunPrefix();
}

bool IsValidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t len = ValidRuneLength(s + i, text.size() - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t len = s[i] < 0x80 ? 1 : ValidRuneLength(s + i, text.size() - i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// JsonWriter.

JsonWriter::JsonWriter(Buffer buffer) {
  if (buffer != Buffer::kThread) return;
  ThreadBuffer& tb = ThisThreadBuffer();
  if (tb.in_use) return;
  tb.in_use = true;
  borrowed_ = true;
  storage_ = &tb.storage;
  data_ = tb.storage.bytes.get();
  cap_ = tb.storage.capacity;
}

JsonWriter::~JsonWriter() {
  if (!borrowed_) return;
  if (cap_ > kThreadBufferKept) *storage_ = json_internal::Storage();
  ThisThreadBuffer().in_use = false;
}

void JsonWriter::Grow(size_t bytes) {
  // Powers of two, so that the thread's buffer keeps a text of up to kThreadBufferKept bytes.
  const size_t cap = std::bit_ceil(std::max({len_ + bytes, cap_ * 2, size_t{256}}));
  std::unique_ptr<char[]> bigger = std::make_unique_for_overwrite<char[]>(cap);
  if (len_ > 0) std::memcpy(bigger.get(), data_, len_);
  storage_->bytes = std::move(bigger);
  storage_->capacity = cap;
  data_ = storage_->bytes.get();
  cap_ = cap;
}

void JsonWriter::BeforeValue() {
  if (stack_.empty()) {
    if (top_written_) throw Panic("JsonWriter: a second value at the top level");
    top_written_ = true;
    return;
  }
  Frame& f = stack_.back();
  if (f.array) {
    if (f.count++ > 0) Put(',');
    ++f.index;
    return;
  }
  if (!f.has_key) throw Panic("JsonWriter: a value in an object without a key");
  f.has_key = false;
}

char* JsonWriter::BeginKey(size_t key_text) {
  if (stack_.empty() || stack_.back().array) throw Panic("JsonWriter: a key outside an object");
  Frame& f = stack_.back();
  if (f.has_key) throw Panic("JsonWriter: a key without a value");
  f.has_key = true;
  f.key_mark = len_;
  Reserve(key_text + 1);
  if (f.count++ > 0) data_[len_++] = ',';
  f.key_start = len_;
  return data_ + len_;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeginKey(0);
  EscapeString(key);
  Put(':');
  stack_.back().value_start = len_;
  return *this;
}

JsonWriter& JsonWriter::Key(const JsonKey& key) {
  const std::string_view text = key.text();
  std::memcpy(BeginKey(text.size()), text.data(), text.size());
  len_ += text.size();
  stack_.back().value_start = len_;
  return *this;
}

std::string JsonWriter::Path() const {
  std::string path;
  for (size_t i = 0; i < stack_.size(); ++i) {
    const Frame& f = stack_[i];
    const bool innermost = i + 1 == stack_.size();
    if (f.array) {
      path += '[';
      path += std::to_string(innermost ? f.index : f.index - 1);
      path += ']';
      continue;
    }
    if (!path.empty()) path += '.';
    // The key as written: a JSON string followed by its colon.
    const std::string_view quoted(data_ + f.key_start, f.value_start - 1 - f.key_start);
    if (quoted.find('\\') == std::string_view::npos) {
      path += quoted.substr(1, quoted.size() - 2);
      continue;
    }
    const nlohmann::json key = nlohmann::json::parse(quoted, nullptr, /*allow_exceptions=*/false);
    path += key.is_string() ? key.get<std::string>() : std::string(quoted);
  }
  return path;
}

void JsonWriter::DropValue(std::string_view value_text) {
  dropped_.push_back(Dropped{Path(), std::string(value_text)});
  if (stack_.empty()) {
    BeforeValue();
    Put("null");
    return;
  }
  Frame& f = stack_.back();
  if (f.array) {
    ++f.index;
    return;
  }
  if (!f.has_key) throw Panic("JsonWriter: a value in an object without a key");
  len_ = f.key_mark;
  --f.count;
  f.has_key = false;
}

void JsonWriter::SetError(std::string text) {
  if (!error_) error_ = Error(std::move(text));
}

void JsonWriter::EscapeString(std::string_view text) {
  Put('"');
  size_t i = 0;
  while (i < text.size()) {
    const size_t stop = i + std::min(text.size() - i, kEscapeStep);
    Reserve(EscapeRoom(stop - i));
    char* p = data_ + len_;
    i = EscapeTo(text, i, stop, p);
    len_ = static_cast<size_t>(p - data_);
  }
  Put('"');
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  Put('{');
  stack_.emplace_back();
  stack_.back().array = false;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  if (stack_.empty() || stack_.back().array) throw Panic("JsonWriter: EndObject outside an object");
  if (stack_.back().has_key) throw Panic("JsonWriter: a key without a value");
  stack_.pop_back();
  Put('}');
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  Put('[');
  stack_.emplace_back();
  stack_.back().array = true;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  if (stack_.empty() || !stack_.back().array) throw Panic("JsonWriter: EndArray outside an array");
  stack_.pop_back();
  Put(']');
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view text) {
  BeforeValue();
  EscapeString(text);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  Reserve(24);
  len_ = static_cast<size_t>(std::to_chars(data_ + len_, data_ + cap_, value).ptr - data_);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t value) {
  BeforeValue();
  Reserve(24);
  len_ = static_cast<size_t>(std::to_chars(data_ + len_, data_ + cap_, value).ptr - data_);
  return *this;
}

JsonWriter& JsonWriter::UintAsString(uint64_t value) {
  BeforeValue();
  Reserve(24);
  data_[len_++] = '"';
  len_ = static_cast<size_t>(std::to_chars(data_ + len_, data_ + cap_, value).ptr - data_);
  data_[len_++] = '"';
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  Put(value ? std::string_view("true") : std::string_view("false"));
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  Put("null");
  return *this;
}

JsonWriter& JsonWriter::Float(double value) {
  if (!std::isfinite(value)) {
    DropValue(NonFiniteText(value));
    return *this;
  }
  BeforeValue();
  Reserve(kMaxFloatText);
  len_ += FormatJsonFloat(data_ + len_, value);
  return *this;
}

JsonWriter& JsonWriter::Bytes(std::string_view bytes) {
  BeforeValue();
  Reserve(Base64Length(bytes.size()) + 2);
  data_[len_++] = '"';
  len_ = static_cast<size_t>(Base64To(data_ + len_, bytes) - data_);
  data_[len_++] = '"';
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  std::string compact;
  compact.reserve(json.size());
  if (Status s = AppendCompactJson(compact, json); !s.ok()) {
    SetError("json: invalid raw JSON value: " + s.error().text());
    return Null();  // keeps the structure whole; the text is refused by Finish
  }
  BeforeValue();
  Put(compact);
  return *this;
}

JsonWriter& JsonWriter::Any(const nlohmann::json& value) {
  AnyAt(value, 0);
  return *this;
}

void JsonWriter::AnyAt(const nlohmann::json& value, int depth) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      Null();
      return;
    case Type::boolean:
      Bool(value.get<bool>());
      return;
    case Type::number_integer:
      Int(value.get<int64_t>());
      return;
    case Type::number_unsigned:
      Uint(value.get<uint64_t>());
      return;
    case Type::number_float:
      Float(value.get<double>());
      return;
    case Type::string:
      String(value.get_ref<const std::string&>());
      return;
    case Type::binary: {
      const auto& bin = value.get_binary();
      Bytes(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
      return;
    }
    case Type::array:
    case Type::object:
      break;
  }
  if (depth >= kMaxDepth) {
    SetError("json: value nested deeper than " + std::to_string(kMaxDepth) + " levels");
    Null();
    return;
  }
  if (value.is_array()) {
    BeginArray();
    for (const auto& element : value) AnyAt(element, depth + 1);
    EndArray();
    return;
  }
  BeginObject();
  for (const auto& [key, member] : value.items()) {
    Key(key);
    AnyAt(member, depth + 1);
  }
  EndObject();
}

Result<std::string> JsonWriter::Finish() && {
  if (!stack_.empty() || !top_written_) throw Panic("JsonWriter: unfinished text");
  if (error_) return *error_;
  return std::string(data_, len_);
}

}  // namespace tq::kit
