// A JSON writer whose text equals, byte for byte, what Go's encoding/json writes for the same
// values, so that the service reads the agent's payloads as it reads those of the agent
// family's other members.
//
// The forms it produces:
//   - compact text: no blanks between tokens, no trailing newline;
//   - texts with Go's HTML-safe escapes: '"' and '\\' with a backslash, \n \r \t, other bytes
//     below 0x20 and '<' '>' '&' as \u00XX (lower-case hex), U+2028 and U+2029 as \u2028 and
//     \u2029, each byte that is not part of valid UTF-8 as \ufffd; everything else unchanged;
//   - integers with all their digits (64-bit values exact); `UintAsString` writes the digits
//     inside a JSON string (Go's ",string" option);
//   - 64-bit floats in the shortest text that reads back to the same value: plain decimal
//     notation, or exponent notation ("1e-7", "1e+21") when the magnitude is below 1e-6 or at
//     least 1e21;
//   - byte strings as standard base64 with "=" padding;
//   - raw JSON texts validated and compacted, with the HTML-safe escapes applied inside them;
//   - generic values (nlohmann::json) with object keys in byte order.
//
// A float that is not a number or is infinite has no JSON form. Instead of failing the whole
// text, the writer leaves it out: an object member is written without it, an array element is
// skipped, and a top-level value is written as null. Each value left out is listed in
// `dropped()` with where it was, so that the caller can log it.
//
// The caller gives the structure (BeginObject, Key, value, ..., EndObject); the writer places
// the commas and colons. A key is held until its value is written, so a left-out value leaves
// no key behind. Structural misuse (a value in an object without a key, unbalanced ends) is a
// programming error and panics.
//
// Record types write their keys as `JsonKey`s, escaped once at compile time. The text is made
// in a buffer written through a pointer; a writer built with Buffer::kThread reuses its
// thread's buffer from text to text.
//
// Not thread-safe; one writer per text.
#ifndef TQ_KIT_JSON_WRITER_H_
#define TQ_KIT_JSON_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace tq::kit {

namespace json_internal {
// Writes the escape of an ASCII byte that a JSON string cannot hold as it is ('"', '\\', the
// HTML characters, bytes below 0x20) at `out` and returns its length (2 or 6).
constexpr size_t EscapeAscii(unsigned char c, char* out) {
  constexpr char kHex[] = "0123456789abcdef";
  out[0] = '\\';
  switch (c) {
    case '"':
    case '\\':
      out[1] = static_cast<char>(c);
      return 2;
    case '\n':
      out[1] = 'n';
      return 2;
    case '\r':
      out[1] = 'r';
      return 2;
    case '\t':
      out[1] = 't';
      return 2;
    default:
      out[1] = 'u';
      out[2] = '0';
      out[3] = '0';
      out[4] = kHex[c >> 4];
      out[5] = kHex[c & 0xF];
      return 6;
  }
}
// Memory a writer makes its text in.
struct Storage {
  std::unique_ptr<char[]> bytes;
  size_t capacity = 0;
};

// Bytes below 0x80 that a string holds unescaped: printable ASCII and DEL, except the quote,
// the backslash and the three HTML characters.
constexpr bool IsSafeAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}
}  // namespace json_internal

// An object key escaped once, at compile time, for keys written again and again (the fields of
// a record type): `"key":` as the writer puts it. Keys are ASCII; one that is not, or whose
// escaped form is longer than kCapacity bytes, does not compile.
class JsonKey {
 public:
  static constexpr size_t kCapacity = 48;

  consteval explicit JsonKey(std::string_view key) {
    text_[size_++] = '"';
    for (const char ch : key) {
      const auto c = static_cast<unsigned char>(ch);
      if (c >= 0x80) throw "JsonKey: keys are ASCII";
      if (size_ + 8 > kCapacity) throw "JsonKey: key too long";
      if (json_internal::IsSafeAscii(c)) {
        text_[size_++] = ch;
      } else {
        size_ += json_internal::EscapeAscii(c, text_ + size_);
      }
    }
    text_[size_++] = '"';
    text_[size_++] = ':';
  }

  // `"key":`, escaped.
  constexpr std::string_view text() const { return {text_, size_}; }

 private:
  char text_[kCapacity] = {};
  size_t size_ = 0;
};

class JsonWriter {
 public:
  // A value left out because it has no JSON form.
  struct Dropped {
    std::string path;   // where it was: keys and indexes, e.g. "[3].latency" or "score"
    std::string value;  // "NaN", "+Inf" or "-Inf"
  };

  // Deepest nesting that `Any` and `Raw` accept (Go's decoder refuses deeper texts too).
  static constexpr int kMaxDepth = 1000;

  // Which memory the text is made in.
  enum class Buffer {
    kOwn,     // the writer's own
    kThread,  // one kept by the calling thread from text to text, so that a long text costs no
              // growing and no fresh memory once the thread has made one. A second such
              // writer alive on the thread at once uses its own.
  };
  // The thread's buffer is given back to the system after a text that grew it past this size.
  static constexpr size_t kThreadBufferKept = size_t{16} << 20;

  explicit JsonWriter(Buffer buffer = Buffer::kOwn);
  ~JsonWriter();
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The key of the next value. REQUIRES: inside an object, no key pending.
  JsonWriter& Key(std::string_view key);
  JsonWriter& Key(const JsonKey& key);

  JsonWriter& String(std::string_view text);
  JsonWriter& Int(int64_t value);
  JsonWriter& Uint(uint64_t value);
  JsonWriter& UintAsString(uint64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  JsonWriter& Float(double value);
  JsonWriter& Bytes(std::string_view bytes);
  // A JSON text written as the value itself, compacted. An empty or invalid text sets the
  // error (see `error()`) and writes null in its place.
  JsonWriter& Raw(std::string_view json);
  // A generic value: null, booleans, numbers (integers exact, floats as `Float`), strings,
  // arrays, objects in key order; a binary value as base64. Deeper than kMaxDepth sets the
  // error.
  JsonWriter& Any(const nlohmann::json& value);

  // The first error met (an invalid raw text, too deep a value), if any. A text written with
  // an error is not usable.
  const std::optional<Error>& error() const { return error_; }
  const std::vector<Dropped>& dropped() const { return dropped_; }

  // The text written so far.
  std::string_view text() const { return {data_, len_}; }
  // The finished text (a copy of exactly its size), or the first error. REQUIRES: every object
  // and array ended.
  Result<std::string> Finish() &&;

  // Makes room for `bytes` more bytes of text.
  void Reserve(size_t bytes) {
    if (cap_ - len_ < bytes) Grow(bytes);
  }

 private:
  struct Frame {
    bool array = false;
    bool has_key = false;  // a key is written and waits for its value (objects)
    size_t count = 0;      // elements written
    size_t index = 0;      // elements given, written or dropped (arrays)
    // Where the current member begins (its comma), its key and its value (objects).
    size_t key_mark = 0;
    size_t key_start = 0;
    size_t value_start = 0;
  };

  // Writes the comma and pending key in front of a value.
  void BeforeValue();
  // Starts a member whose key text is then written (`key_text` bytes at most).
  char* BeginKey(size_t key_text);
  // Leaves out the value that would come next, recording it under its path.
  void DropValue(std::string_view value_text);
  void SetError(std::string text);
  std::string Path() const;
  void AnyAt(const nlohmann::json& value, int depth);
  void EscapeString(std::string_view text);
  void Grow(size_t bytes);
  void Put(char c) {
    Reserve(1);
    data_[len_++] = c;
  }
  void Put(std::string_view s) {
    if (s.empty()) return;
    Reserve(s.size());
    std::memcpy(data_ + len_, s.data(), s.size());
    len_ += s.size();
  }

  // The text is data_[0, len_) of the storage's cap_ bytes (left uninitialised until written,
  // so that a large buffer costs memory only as far as texts reach into it).
  json_internal::Storage own_;
  json_internal::Storage* storage_ = &own_;
  bool borrowed_ = false;  // storage_ is the thread's
  char* data_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;

  std::vector<Frame> stack_;
  bool top_written_ = false;
  std::vector<Dropped> dropped_;
  std::optional<Error> error_;
};

// Go's HTML-safe string form, quotes included, appended to `out`.
void AppendJsonString(std::string& out, std::string_view text);

// Go's float form (see above). REQUIRES: `value` is finite.
void AppendJsonFloat(std::string& out, double value);

// Standard base64 with padding, appended to `out`.
void AppendBase64(std::string& out, std::string_view bytes);

// Decodes standard base64 with padding, as Go's decoder of byte strings does (line breaks
// are ignored). Errors name the offset of the first bad byte.
Result<std::string> DecodeBase64(std::string_view text);

// Validates a JSON text (one value, blanks around it allowed) and appends it compacted, with
// the HTML-safe escapes inside strings. On error appends nothing.
Status AppendCompactJson(std::string& out, std::string_view json);

// For readers: checks the JSON value at the start of `text` (after blanks) with the same
// grammar and depth limit, and returns the offset just past it; what follows is not looked
// at. Errors as Go words them ("unexpected end of JSON input", "invalid character ...").
Result<size_t> JsonValueLength(std::string_view text);

// Whether `text` is valid UTF-8 by the rules the writer applies.
bool IsValidUtf8(std::string_view text);
// `text` with each byte that is not part of valid UTF-8 replaced by U+FFFD, as Go's decoder
// reads such strings.
std::string ReplaceInvalidUtf8(std::string_view text);

}  // namespace tq::kit

#endif  // TQ_KIT_JSON_WRITER_H_
