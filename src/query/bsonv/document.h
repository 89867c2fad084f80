// Ordered documents: mutable sequences of (key, value) elements holding every BSON type.
//
// The command normaliser works on documents in place (it replaces, reorders and removes
// elements), which the append-only BSON buffers of the driver cannot do; and the server's JSON
// log lines must be read member by member in written order. A `Document` is that model:
//
//   - an element is a key and a `Value`; keys may repeat; order is kept as built;
//   - a value is one of the BSON types; a nested document or array is an `Elements` view of its
//     own element list (array items carry empty keys; BSON array keys are made on output);
//   - keys, texts, binary data and element lists live in the document's `Arena`, so filling a
//     document costs no heap allocation per element, and `Clear` makes the memory ready for the
//     next one.
//
// `Elements` is a view (a pointer) of one element list: copying it copies the pointer, and a
// change through any copy is seen through all. Element and Value are plain data: copying one
// shares the nested lists it points at. Values that hold texts or lists are made by the list
// they go into (`AppendString`, `AppendDocument`, `MakeString`, ...) so that their bytes live
// in the same arena; a value taken from another document goes in through `AppendCopy`.
//
// Every recursive walk of this package (conversion, comparison, writing) stops at kMaxDepth
// nested documents and arrays, counting the top-level document as 1, with an error naming the
// limit.
//
// Not thread-safe: one task owns a document and everything viewing it.
#ifndef TQ_QUERY_BSONV_DOCUMENT_H_
#define TQ_QUERY_BSONV_DOCUMENT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "query/bsonv/arena.h"

namespace tq::bsonv {

// Deepest nesting of documents and arrays accepted, the top-level document counting as 1.
inline constexpr int kMaxDepth = 200;

// The error of a walk that reached kMaxDepth: "document nested deeper than 200 levels".
kit::Error DepthError();

// BSON element types, with their BSON type bytes.
enum class Type : uint8_t {
  kDouble = 0x01,
  kString = 0x02,
  kDocument = 0x03,
  kArray = 0x04,
  kBinary = 0x05,
  kUndefined = 0x06,
  kObjectId = 0x07,
  kBool = 0x08,
  kDateTime = 0x09,
  kNull = 0x0A,
  kRegex = 0x0B,
  kDbPointer = 0x0C,
  kCode = 0x0D,
  kSymbol = 0x0E,
  kCodeWithScope = 0x0F,
  kInt32 = 0x10,
  kTimestamp = 0x11,
  kInt64 = 0x12,
  kDecimal128 = 0x13,
  kMaxKey = 0x7F,
  kMinKey = 0xFF,
};

// The type's name as the server's $type operator spells it: "double", "string", "object",
// "array", "binData", "undefined", "objectId", "bool", "date", "null", "regex", "dbPointer",
// "javascript", "symbol", "javascriptWithScope", "int", "timestamp", "long", "decimal",
// "maxKey", "minKey".
std::string_view TypeName(Type type);

// Binary subtypes the writers treat specially.
inline constexpr uint8_t kBinaryGeneric = 0x00;
inline constexpr uint8_t kBinaryOld = 0x02;

struct ObjectId {
  std::array<uint8_t, 12> bytes{};
  friend bool operator==(const ObjectId&, const ObjectId&) = default;
};
struct Timestamp {
  uint32_t t = 0;  // seconds
  uint32_t i = 0;  // increment
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};
// The IEEE 754-2008 decimal128 bits as BSON stores them.
struct Decimal128 {
  uint64_t low = 0;
  uint64_t high = 0;
  friend bool operator==(const Decimal128&, const Decimal128&) = default;
};

class Elements;
struct Element;

namespace internal {
struct List {
  Element* items = nullptr;
  uint32_t size = 0;
  uint32_t cap = 0;
  Arena* arena = nullptr;
  bool array = false;
};
struct CodeWithScope;
}  // namespace internal

class Value {
 public:
  // Null.
  Value() = default;

  static Value Double(double v);
  static Value Int32(int32_t v);
  static Value Int64(int64_t v);
  static Value Bool(bool v);
  static Value Null() { return Value(); }
  static Value Undefined();
  static Value MinKey();
  static Value MaxKey();
  // Milliseconds since the Unix epoch.
  static Value DateTime(int64_t ms);
  static Value Timestamp(uint32_t t, uint32_t i);
  static Value ObjectId(const bsonv::ObjectId& id);
  static Value Decimal128(const bsonv::Decimal128& d);

  Type type() const { return type_; }
  bool Is(Type t) const { return type_ == t; }
  // A document or an array.
  bool IsContainer() const { return type_ == Type::kDocument || type_ == Type::kArray; }

  // Readers. REQUIRES: the value is of the type named (AsString: string, symbol, code, or the
  // code of code with scope; AsElements: document, array, or the scope of code with scope).
  double AsDouble() const { return u_.d; }
  int32_t AsInt32() const { return u_.i32; }
  int64_t AsInt64() const { return u_.i64; }
  bool AsBool() const { return u_.b; }
  int64_t AsDateTime() const { return u_.i64; }
  bsonv::Timestamp AsTimestamp() const { return {u_.ts.t, u_.ts.i}; }
  bsonv::ObjectId AsObjectId() const;
  bsonv::Decimal128 AsDecimal128() const { return {u_.dec.low, u_.dec.high}; }
  std::string_view AsString() const;
  uint8_t BinarySubtype() const { return subtype_; }
  std::string_view BinaryData() const { return {u_.s.p, u_.s.n}; }
  std::string_view RegexPattern() const { return {u_.s.p, u_.s.n}; }
  std::string_view RegexOptions() const { return {u_.s.p + u_.s.n + 1, u_.s.n2}; }
  std::string_view DbPointerCollection() const { return {u_.s.p, u_.s.n}; }
  bsonv::ObjectId DbPointerId() const;
  Elements AsElements() const;

 private:
  friend class Elements;
  struct Text {
    const char* p;
    uint32_t n;
    uint32_t n2;
  };
  union Payload {
    double d;
    int32_t i32;
    int64_t i64;
    bool b;
    Text s;
    internal::List* list;
    const internal::CodeWithScope* cws;
    uint8_t oid[12];
    struct {
      uint32_t t, i;
    } ts;
    struct {
      uint64_t low, high;
    } dec;
  };
  Type type_ = Type::kNull;
  uint8_t subtype_ = 0;
  Payload u_{};
};

struct Element {
  std::string_view key;  // in the document's arena (or a literal that outlives it)
  Value value;
};

// A mutable view of one document's or array's elements (see the file comment).
class Elements {
 public:
  Elements() = default;

  bool is_array() const { return list_ != nullptr && list_->array; }
  size_t size() const { return list_ == nullptr ? 0 : list_->size; }
  bool empty() const { return size() == 0; }
  Element& operator[](size_t i) const { return list_->items[i]; }
  Element* begin() const { return list_ == nullptr ? nullptr : list_->items; }
  Element* end() const { return list_ == nullptr ? nullptr : list_->items + list_->size; }
  // The first element with this key, or nullptr.
  Element* Find(std::string_view key) const;

  // Removes element i, keeping the order of the others. REQUIRES: i < size().
  void Erase(size_t i);
  // Keeps the first n elements.
  void Truncate(size_t n);
  // Moves element i to the front, keeping the order of the others.
  void MoveToFront(size_t i);

  // Appending: the key (ignored in arrays, which store empty keys) and any text are copied into
  // the arena. REQUIRES: the view is of a live document.
  //
  // `v` must be a value without payload in an arena (numbers, dates, ids, ...) or one made by
  // this document.
  Element& Append(std::string_view key, const Value& v);
  void AppendDouble(std::string_view key, double v) { Append(key, Value::Double(v)); }
  void AppendInt32(std::string_view key, int32_t v) { Append(key, Value::Int32(v)); }
  void AppendInt64(std::string_view key, int64_t v) { Append(key, Value::Int64(v)); }
  void AppendBool(std::string_view key, bool v) { Append(key, Value::Bool(v)); }
  void AppendNull(std::string_view key) { Append(key, Value::Null()); }
  void AppendString(std::string_view key, std::string_view text);
  void AppendSymbol(std::string_view key, std::string_view text);
  void AppendCode(std::string_view key, std::string_view code);
  void AppendBinary(std::string_view key, uint8_t subtype, std::string_view data);
  void AppendRegex(std::string_view key, std::string_view pattern, std::string_view options);
  void AppendDbPointer(std::string_view key, std::string_view collection,
                       const bsonv::ObjectId& id);
  // Appends a new empty document, array or code with scope and returns a view of its elements
  // (the scope, for code with scope).
  Elements AppendDocument(std::string_view key);
  Elements AppendArray(std::string_view key);
  Elements AppendCodeWithScope(std::string_view key, std::string_view code);
  // Appends a deep copy of `v`, which may belong to any document. Deeper than kMaxDepth is an
  // error and appends nothing.
  kit::Status AppendCopy(std::string_view key, const Value& v);

  // Values of this document's arena, for replacing an element's value in place.
  Value MakeString(std::string_view text) const;

  Arena* arena() const { return list_ == nullptr ? nullptr : list_->arena; }

 protected:
  explicit Elements(internal::List* list) : list_(list) {}
  internal::List* list_ = nullptr;

 private:
  friend class Value;
  friend class Document;
  Element& Push();
  Value MakeText(Type type, std::string_view text) const;
  Elements MakeList(Value& v, bool array) const;
};

// Deep equality: same element count, keys, types and values in the same order (doubles compare
// by bits, so NaN equals NaN and 0.0 differs from -0.0); arrays equal arrays only. Deeper than
// kMaxDepth compares unequal.
bool Equal(const Elements& a, const Elements& b);
bool Equal(const Value& a, const Value& b);

// A document with the arena holding its contents.
class Document : public Elements {
 public:
  Document();
  Document(Document&& other) noexcept;
  Document& operator=(Document&& other) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document();

  // A deep copy in an arena of its own (deeper than kMaxDepth: an error).
  kit::Result<Document> Clone() const;

  // Removes every element and frees the arena's contents for reuse (views of this document
  // become invalid).
  void Clear();

  Elements root() const { return *this; }

 private:
  std::unique_ptr<Arena> arena_;
};

}  // namespace tq::bsonv

#endif  // TQ_QUERY_BSONV_DOCUMENT_H_
