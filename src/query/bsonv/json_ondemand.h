// For readers that already walk a JSON text with simdjson's on-demand parser (the server-log
// line reader): converts the object at hand into an ordered document in the same pass, with the
// rules of json.h. This header includes simdjson; include it only where the parser is used.
#ifndef TQ_QUERY_BSONV_JSON_ONDEMAND_H_
#define TQ_QUERY_BSONV_JSON_ONDEMAND_H_

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "kit/error.h"
#include "query/bsonv/document.h"
#include "query/bsonv/simdjson_include.h"

namespace tq::bsonv {

// The eight bytes at `p` (little-endian) with the top bit of each byte equal to `c` set; bytes
// above the lowest marked one may be marked falsely (a borrow), those below it never are.
inline uint64_t MarkByte(const char* p, char c) {
  static_assert(std::endian::native == std::endian::little);
  uint64_t w;
  std::memcpy(&w, p, 8);
  w ^= 0x0101010101010101ull * static_cast<uint8_t>(c);  // a zero byte where c was
  return (w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull;
}

// The text of the JSON string `value`, as get_string reads it. A text without escapes (most are)
// is returned where it stands in the parser's input, valid as long as that buffer; one with
// escapes is unescaped into the parser's string buffer, valid until the parser reads the next
// document. The value is left unread, for the object or array walked to skip.
inline simdjson::error_code GetJsonString(simdjson::ondemand::value& value, std::string_view& out) {
  const std::string_view raw = value.raw_json_token();  // the string, then blanks
  size_t end = raw.size();
  while (end > 2 && (raw[end - 1] == ' ' || raw[end - 1] == '\n' || raw[end - 1] == '\r' ||
                     raw[end - 1] == '\t')) {
    --end;
  }
  if (end >= 2 && raw[0] == '"' && raw[end - 1] == '"') {
    const std::string_view text = raw.substr(1, end - 2);
    // Most texts are short (a severity, a component, a time): those are checked eight bytes
    // a step in place rather than by a library call.
    bool plain;
    if (text.size() <= 32) {
      uint64_t found = 0;
      size_t i = 0;
      for (; i + 8 <= text.size(); i += 8) found |= MarkByte(text.data() + i, '\\');
      if (i < text.size()) {
        // The last bytes by one more load, which may read past the text: never past the
        // input's padding, which simdjson requires readable. Bytes past the text are masked
        // off (a false mark only ever stands above a true one).
        found |= MarkByte(text.data() + i, '\\') & ((uint64_t{1} << (8 * (text.size() - i))) - 1);
      }
      plain = found == 0;
    } else {
      plain = text.find('\\') == std::string_view::npos;
    }
    if (plain) {
      out = text;
      return simdjson::SUCCESS;
    }
  }
  return value.get_string().get(out);
}

// The key of `field`, as unescaped_key reads it: a key without escapes is returned where it
// stands in the parser's input, one with escapes unescaped into the parser's string buffer.
inline simdjson::error_code GetJsonKey(simdjson::ondemand::field& field, std::string_view& out) {
  const char* const p = field.key().raw();  // past the opening quote of a checked string
  const char* e = p;
  while (*e != '"' && *e != '\\') ++e;
  if (*e == '"') {
    out = std::string_view(p, static_cast<size_t>(e - p));
    return simdjson::SUCCESS;
  }
  return field.unescaped_key().get(out);
}

// Appends the members of `object` to `into` in written order. On error `into` may hold the
// members read so far; the caller drops the document.
kit::Status AppendJsonObject(simdjson::ondemand::object object, Elements into);

// Appends `value` under `key` to `into`, a top-level document, as AppendJsonObject appends a
// member: for readers that walk an object's members themselves and leave some out.
kit::Status AppendJsonMember(simdjson::ondemand::value value, std::string_view key, Elements into);

// Reads the JSON value `value` (which must be an object) into `out`, cleared first.
kit::Status FromJsonValue(simdjson::ondemand::value value, Document& out);

}  // namespace tq::bsonv

#endif  // TQ_QUERY_BSONV_JSON_ONDEMAND_H_
