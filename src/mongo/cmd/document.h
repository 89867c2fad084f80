// BSON documents as the MongoDB collectors see them.
//
// `Document` owns one BSON document (commands sent to the server, replies received). Commands
// are built in order, command name first: Document().Append("serverStatus", 1).
//
// `DocView` and `Value` are read-only views into a document; they stay valid while the document
// they look into is alive and unchanged. Reading is lenient, field by field, because server
// replies change shape between versions: a numeric getter accepts int32, int64, double and bool
// (a double is truncated toward zero and clamped to the integer range, NaN gives 0); a text
// getter accepts UTF-8, an ObjectId (24 lower-case hex digits) and numbers (decimal text);
// anything else reads as the zero value, and an absent key reads as the zero value too.
//
// A result record is `Document` (the whole reply) or any type T with a free function
//   kit::Status DecodeBson(const DocView& reply, T* out)
// found by argument-dependent lookup; the connector calls it once per successful reply.
//
// Thread-safety: a Document or view may be read from many tasks at once; writing needs the
// caller's exclusion.
#ifndef TQ_MONGO_CMD_DOCUMENT_H_
#define TQ_MONGO_CMD_DOCUMENT_H_

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/clock.h"
#include "kit/error.h"

namespace tq::cmd {

class DocView;

// A BSON timestamp (replication op times): seconds and ordinal.
struct Timestamp {
  uint32_t t = 0;
  uint32_t i = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// One element of a document.
class Value {
 public:
  explicit Value(const bson_iter_t& it) : it_(it) {}

  std::string_view key() const;
  bson_type_t type() const { return bson_iter_type(&it_); }
  bool IsNumber() const;  // int32, int64, double or decimal128
  bool IsNull() const { return type() == BSON_TYPE_NULL || type() == BSON_TYPE_UNDEFINED; }

  int64_t Int64() const;
  int32_t Int32() const;  // Int64() clamped to the int32 range
  double Double() const;
  bool Bool() const;  // bool, or a number other than 0
  std::string String() const;
  // The instant of a BSON date-time; nullopt for other types and for the Unix epoch, which
  // servers write for "never". A date beyond the clock's range (the whole seconds of about 292
  // years either side of the epoch) reads as the end of the range.
  std::optional<kit::WallTime> Time() const;
  // Milliseconds since the epoch of a date-time, 0 otherwise.
  int64_t DateMillis() const;
  Timestamp Ts() const;  // zero unless a BSON timestamp
  // The sub-document or array; an empty view for other types.
  DocView Doc() const;
  bool IsDocument() const { return type() == BSON_TYPE_DOCUMENT; }
  bool IsArray() const { return type() == BSON_TYPE_ARRAY; }

  const bson_value_t* raw() const { return bson_iter_value(const_cast<bson_iter_t*>(&it_)); }
  const bson_iter_t& iter() const { return it_; }

 private:
  bson_iter_t it_;
};

class Document;

// A read-only view of a document or an array.
class DocView {
 public:
  DocView() = default;
  explicit DocView(const bson_t* doc);
  DocView(const uint8_t* data, uint32_t len) : data_(data), len_(len) {}

  bool empty() const;
  // Top-level element by exact key.
  std::optional<Value> Get(std::string_view key) const;
  // Element by dotted path ("repl.setName", "members.0.state"); array items by index.
  std::optional<Value> Find(std::string_view path) const;
  bool Has(std::string_view key) const { return Get(key).has_value(); }

  // Lenient getters of top-level keys (zero values when absent or of another type).
  int64_t Int64(std::string_view key) const;
  int32_t Int32(std::string_view key) const;
  double Double(std::string_view key) const;
  bool Bool(std::string_view key) const;
  std::string String(std::string_view key) const;
  DocView Doc(std::string_view key) const;

  // The elements in order.
  std::vector<Value> Elements() const;
  // The first key (the command name of a command document); empty for an empty document.
  std::string FirstKey() const;

  Document Copy() const;
  // Canonical extended JSON (types kept: {"$numberInt": "1"}) or relaxed (plain numbers).
  std::string ToCanonicalJson() const;
  std::string ToRelaxedJson() const;

  const uint8_t* data() const { return data_; }
  uint32_t size() const { return len_; }
  // A static bson_t over the view (no copy). REQUIRES: !empty() or an empty result is fine.
  bson_t AsBson() const;

 private:
  const uint8_t* data_ = nullptr;
  uint32_t len_ = 0;
};

// An owned document. Copies are deep.
class Document {
 public:
  Document();
  static Document CopyOf(const bson_t* doc);
  // Takes over `doc` (initialized, say by the driver), without copying its bytes; `doc` is left
  // destroyed.
  static Document Adopt(bson_t* doc);
  // Reads canonical or relaxed extended JSON.
  static kit::Result<Document> FromJson(std::string_view json);

  Document(const Document& other);
  Document& operator=(const Document& other);
  Document(Document&& other) noexcept;
  Document& operator=(Document&& other) noexcept;
  ~Document();

  Document& Append(std::string_view key, int32_t v);
  Document& Append(std::string_view key, int64_t v);
  Document& Append(std::string_view key, double v);
  Document& Append(std::string_view key, bool v);
  Document& Append(std::string_view key, const char* v) { return Append(key, std::string_view(v)); }
  Document& Append(std::string_view key, std::string_view v);
  Document& Append(std::string_view key, const std::string& v) {
    return Append(key, std::string_view(v));
  }
  Document& Append(std::string_view key, const Document& sub);
  Document& Append(std::string_view key, const DocView& sub);
  Document& AppendArray(std::string_view key, const std::vector<std::string>& items);
  Document& AppendArray(std::string_view key, const std::vector<Document>& items);
  Document& AppendDate(std::string_view key, kit::WallTime t);  // milliseconds, rest cut off
  Document& AppendNull(std::string_view key);
  Document& AppendValue(std::string_view key, const Value& v);

  DocView view() const;
  bool empty() const;
  const bson_t* bson() const;
  bson_t* mutable_bson();
  std::string ToCanonicalJson() const { return view().ToCanonicalJson(); }
  std::string ToRelaxedJson() const { return view().ToRelaxedJson(); }

 private:
  explicit Document(bson_t* owned) : doc_(owned) {}
  // Destroys `doc`, and frees the memory of its structure where that was allocated apart.
  static void Free(bson_t* doc, bool apart);

  bson_t* doc_;  // owned; nullptr only after a move (reads as empty)
  // doc_ was filled by bson_steal: its structure is ours to free after bson_destroy.
  bool apart_ = false;
};

// The result record for a whole reply: a copy of the reply.
kit::Status DecodeBson(const DocView& reply, Document* out);

}  // namespace tq::cmd

#endif  // TQ_MONGO_CMD_DOCUMENT_H_
