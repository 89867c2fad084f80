#include "kit/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "kit/panic.h"

namespace tq::kit {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that a string holds unescaped: printable ASCII and DEL, except the quote,
// the backslash and the three HTML characters.
constexpr bool IsSafeAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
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

void AppendEscapedByte(std::string& out, unsigned char c) {
  out += '\\';
  switch (c) {
    case '"':
    case '\\':
      out += static_cast<char>(c);
      break;
    case '\n':
      out += 'n';
      break;
    case '\r':
      out += 'r';
      break;
    case '\t':
      out += 't';
      break;
    default:
      out += "u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
  }
}

template <class Int>
void AppendInt(std::string& out, Int value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

std::string NonFiniteText(double value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "+Inf" : "-Inf";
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
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      if (IsSafeAscii(c)) {
        ++i;
        continue;
      }
      out.append(text.data() + start, i - start);
      AppendEscapedByte(out, c);
      start = ++i;
      continue;
    }
    const size_t len = ValidRuneLength(s + i, n - i);
    if (len == 0) {
      out.append(text.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
      out.append(text.data() + start, i - start);
      out += "\\u202";
      out += kHex[s[i + 2] & 0xF];
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(text.data() + start, n - start);
  out += '"';
}

void AppendJsonFloat(std::string& out, double value) {
  if (value == 0) {
    out += std::signbit(value) ? "-0" : "0";
    return;
  }
  // The shortest digits that read back to the value, in exponent form: "d.ddde+XX".
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const double abs = std::fabs(value);
  if (abs < 1e-6 || abs >= 1e21) {
    // Exponent form; a negative exponent loses its leading zero ("1e-07" becomes "1e-7").
    const size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out += sci[n - 1];
    } else {
      out.append(sci);
    }
    return;
  }
  // Plain decimal form of the same digits.
  size_t p = 0;
  if (sci[0] == '-') {
    out += '-';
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
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, nd);
  } else if (static_cast<size_t>(point) >= nd) {
    out.append(digits, nd);
    out.append(static_cast<size_t>(point) - nd, '0');
  } else {
    out.append(digits, static_cast<size_t>(point));
    out += '.';
    out.append(digits + point, nd - static_cast<size_t>(point));
  }
}

void AppendBase64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  const size_t start = out.size();
  out.resize(start + (n + 2) / 3 * 4);
  char* d = out.data() + start;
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

void JsonWriter::BeforeValue() {
  if (stack_.empty()) {
    if (top_written_) throw Panic("JsonWriter: a second value at the top level");
    top_written_ = true;
    return;
  }
  Frame& f = stack_.back();
  if (f.array) {
    if (f.count++ > 0) out_ += ',';
    ++f.index;
    return;
  }
  if (!f.has_key) throw Panic("JsonWriter: a value in an object without a key");
  f.has_key = false;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  if (stack_.empty() || stack_.back().array) throw Panic("JsonWriter: a key outside an object");
  Frame& f = stack_.back();
  if (f.has_key) throw Panic("JsonWriter: a key without a value");
  f.key.assign(key);
  f.has_key = true;
  f.key_mark = out_.size();
  if (f.count++ > 0) out_ += ',';
  AppendJsonString(out_, key);
  out_ += ':';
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
    } else {
      if (!path.empty()) path += '.';
      path += f.key;
    }
  }
  return path;
}

void JsonWriter::DropValue(std::string_view value_text) {
  dropped_.push_back(Dropped{Path(), std::string(value_text)});
  if (stack_.empty()) {
    BeforeValue();
    out_ += "null";
    return;
  }
  Frame& f = stack_.back();
  if (f.array) {
    ++f.index;
    return;
  }
  if (!f.has_key) throw Panic("JsonWriter: a value in an object without a key");
  out_.resize(f.key_mark);
  --f.count;
  f.has_key = false;
}

void JsonWriter::SetError(std::string text) {
  if (!error_) error_ = Error(std::move(text));
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.emplace_back();
  stack_.back().array = false;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  if (stack_.empty() || stack_.back().array) throw Panic("JsonWriter: EndObject outside an object");
  if (stack_.back().has_key) throw Panic("JsonWriter: a key without a value");
  stack_.pop_back();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.emplace_back();
  stack_.back().array = true;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  if (stack_.empty() || !stack_.back().array) throw Panic("JsonWriter: EndArray outside an array");
  stack_.pop_back();
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view text) {
  BeforeValue();
  AppendJsonString(out_, text);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  AppendInt(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t value) {
  BeforeValue();
  AppendInt(out_, value);
  return *this;
}

JsonWriter& JsonWriter::UintAsString(uint64_t value) {
  BeforeValue();
  out_ += '"';
  AppendInt(out_, value);
  out_ += '"';
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Float(double value) {
  if (!std::isfinite(value)) {
    DropValue(NonFiniteText(value));
    return *this;
  }
  BeforeValue();
  AppendJsonFloat(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Bytes(std::string_view bytes) {
  BeforeValue();
  out_ += '"';
  AppendBase64(out_, bytes);
  out_ += '"';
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
  out_ += compact;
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
  return std::move(out_);
}

}  // namespace tq::kit
