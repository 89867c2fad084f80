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
// Not thread-safe; one writer per text.
#ifndef TQ_KIT_JSON_WRITER_H_
#define TQ_KIT_JSON_WRITER_H_

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace tq::kit {

class JsonWriter {
 public:
  // A value left out because it has no JSON form.
  struct Dropped {
    std::string path;   // where it was: keys and indexes, e.g. "[3].latency" or "score"
    std::string value;  // "NaN", "+Inf" or "-Inf"
  };

  // Deepest nesting that `Any` and `Raw` accept (Go's decoder refuses deeper texts too).
  static constexpr int kMaxDepth = 1000;

  JsonWriter() = default;

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The key of the next value. REQUIRES: inside an object, no key pending.
  JsonWriter& Key(std::string_view key);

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
  const std::string& text() const { return out_; }
  // The finished text, or the first error. REQUIRES: every object and array ended.
  Result<std::string> Finish() &&;

  // For callers that write into the text themselves with a known size.
  void Reserve(size_t bytes) { out_.reserve(bytes); }

 private:
  struct Frame {
    bool array = false;
    size_t count = 0;      // elements written
    size_t index = 0;      // elements given, written or dropped (arrays)
    std::string key;       // the current key, as given (objects)
    size_t key_mark = 0;   // where the current member begins in the text (objects)
    bool has_key = false;  // a key is written and waits for its value
  };

  // Writes the comma and pending key in front of a value.
  void BeforeValue();
  // Leaves out the value that would come next, recording it under its path.
  void DropValue(std::string_view value_text);
  void SetError(std::string text);
  std::string Path() const;
  void AnyAt(const nlohmann::json& value, int depth);

  std::string out_;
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
