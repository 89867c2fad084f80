// Plain JSON to ordered documents, as the server's JSON log lines write commands (the
// `attr.command` object of a 4.4+ line).
//
// The reading is literal, with no extended-JSON interpretation: {"$oid": "..."}, {"$date": ...}
// or {"$uuid": ...} stay documents with one text member, exactly as written, because the digest
// of a command is made from what the line shows. Members keep their written order, repeated
// keys included. Numbers: an integer literal (no fraction, no exponent) that fits in 64 bits
// signed is an int64; every other number (5.0, 5.5, 1e3, integers beyond int64) is a double.
// Texts are unescaped; text that is not valid UTF-8 has each bad byte replaced by U+FFFD
// instead of losing the line. Nesting deeper than kMaxDepth is an error.
//
// A JsonReader keeps its parser, its input buffer and nothing else between calls; reading into
// the same Document line after line reuses that document's arena, so the steady state allocates
// nothing per line or per element.
//
// Not thread-safe: one reader per task.
#ifndef TQ_QUERY_BSONV_JSON_H_
#define TQ_QUERY_BSONV_JSON_H_

#include <memory>
#include <string_view>

#include "kit/error.h"
#include "query/bsonv/document.h"

namespace tq::bsonv {

class JsonReader {
 public:
  JsonReader();
  ~JsonReader();
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Reads one JSON object (blanks around it allowed) into `out`, which is cleared first. On
  // error `out` is left empty and the error names the cause.
  kit::Status Read(std::string_view json, Document& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads with a reader of the calling thread's own.
kit::Result<Document> FromJson(std::string_view json);

}  // namespace tq::bsonv

#endif  // TQ_QUERY_BSONV_JSON_H_
