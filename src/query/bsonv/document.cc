/*
 * Builds, edits, copies and compares ordered trees of BSON values whose memory comes from one
 * arena per document. A list header in the arena points at a growable array of elements, and a
 * value holds either its data inline or a pointer to arena bytes or to another list header. Views
 * point at headers, not at element arrays, so they survive growth of any list. Appending stores
 * the value as given, while deep copies rebuild texts and lists in the target's arena. Clearing or
 * destroying a document ends all views of it.
 */
#include "query/bsonv/document.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace tq::bsonv {

namespace internal {
// Kept apart from Value because its payload union has room for a text or a list pointer, not both.
// The struct is not changed after creation, but the scope list it points at can still grow.
struct CodeWithScope {
  std::string_view code;
  List* scope;
};
}  // namespace internal

kit::Error DepthError() {
  return kit::Error("document nested deeper than " + std::to_string(kMaxDepth) + " levels");
}

// The views refer to string literals and so stay valid for the whole run. A byte cast to Type that
// matches no enumerator, such as 0x20, gets "unknown".
std::string_view TypeName(Type type) {
  switch (type) {
    case Type::kDouble:
      return "double";
    case Type::kString:
      return "string";
    case Type::kDocument:
      return "object";
    case Type::kArray:
      return "array";
    case Type::kBinary:
      return "binData";
    case Type::kUndefined:
      return "undefined";
    case Type::kObjectId:
      return "objectId";
    case Type::kBool:
      return "bool";
    case Type::kDateTime:
      return "date";
    case Type::kNull:
      return "null";
    case Type::kRegex:
      return "regex";
    case Type::kDbPointer:
      return "dbPointer";
    case Type::kCode:
      return "javascript";
    case Type::kSymbol:
      return "symbol";
    case Type::kCodeWithScope:
      return "javascriptWithScope";
    case Type::kInt32:
      return "int";
    case Type::kTimestamp:
      return "timestamp";
    case Type::kInt64:
      return "long";
    case Type::kDecimal128:
      return "decimal";
    case Type::kMaxKey:
      return "maxKey";
    case Type::kMinKey:
      return "minKey";
  }
  return "unknown";
}

// ---- Value ----

Value Value::Double(double v) {
  Value x;
  x.type_ = Type::kDouble;
  // The factories set the tag and the matching union member together; the readers don't check the
  // tag, so a mismatch would reinterpret the wrong bytes.
  x.u_.d = v;
  return x;
}
Value Value::Int32(int32_t v) {
  Value x;
  x.type_ = Type::kInt32;
  x.u_.i32 = v;
  return x;
}
Value Value::Int64(int64_t v) {
  Value x;
  x.type_ = Type::kInt64;
  x.u_.i64 = v;
  return x;
}
Value Value::Bool(bool v) {
  Value x;
  x.type_ = Type::kBool;
  x.u_.b = v;
  return x;
}
Value Value::Undefined() {
  Value x;
  x.type_ = Type::kUndefined;
  return x;
}
Value Value::MinKey() {
  Value x;
  x.type_ = Type::kMinKey;
  return x;
}
Value Value::MaxKey() {
  Value x;
  x.type_ = Type::kMaxKey;
  return x;
}
// Shares the i64 member with Int64, which lets comparison read both types through AsInt64; just
// the tag tells them apart.
Value Value::DateTime(int64_t ms) {
  Value x;
  x.type_ = Type::kDateTime;
  x.u_.i64 = ms;
  return x;
}
Value Value::Timestamp(uint32_t t, uint32_t i) {
  Value x;
  x.type_ = Type::kTimestamp;
  x.u_.ts.t = t;
  x.u_.ts.i = i;
  return x;
}
Value Value::ObjectId(const bsonv::ObjectId& id) {
  Value x;
  x.type_ = Type::kObjectId;
  // The 12 bytes are stored inside the value itself, so an id can be appended to any document
  // without copying arena data.
  std::memcpy(x.u_.oid, id.bytes.data(), 12);
  return x;
}
Value Value::Decimal128(const bsonv::Decimal128& d) {
  Value x;
  x.type_ = Type::kDecimal128;
  x.u_.dec.low = d.low;
  x.u_.dec.high = d.high;
  return x;
}

bsonv::ObjectId Value::AsObjectId() const {
  bsonv::ObjectId id;
  std::memcpy(id.bytes.data(), u_.oid, 12);
  return id;
}

bsonv::ObjectId Value::DbPointerId() const {
  bsonv::ObjectId id;
  // The id sits directly behind the collection name, as AppendDbPointer lays it out: for
  // "db.coll", 7 bytes long, it occupies p + 7 to p + 18.
  std::memcpy(id.bytes.data(), u_.s.p + u_.s.n, 12);
  return id;
}

std::string_view Value::AsString() const {
  if (type_ == Type::kCodeWithScope) return u_.cws->code;
  return {u_.s.p, u_.s.n};
}

// The view shares the nested list, so changes through it show up in the document even though the
// value is const.
Elements Value::AsElements() const {
  if (type_ == Type::kCodeWithScope) return Elements(u_.cws->scope);
  return Elements(u_.list);
}

// ---- Elements ----

Element* Elements::Find(std::string_view key) const {
  // Linear scan, so with repeated keys the earliest element wins. A view without a list has null
  // begin and end and finds nothing. The returned pointer goes stale when the list grows or its
  // elements are shifted.
  for (Element& e : *this) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

void Elements::Erase(size_t i) {
  Element* items = list_->items;
  // Shifts the tail down by one: with size 5 and i = 1, three elements move. An i equal to the
  // size would make the unsigned count wrap around. The removed element's texts stay in the arena
  // until it is reset.
  std::memmove(static_cast<void*>(items + i), items + i + 1,
               (list_->size - i - 1) * sizeof(Element));
  --list_->size;
}

void Elements::Truncate(size_t n) {
  // Can only shrink: an n at or above the size changes nothing, and the test also keeps the cast
  // to 32 bits lossless.
  if (list_ != nullptr && n < list_->size) list_->size = static_cast<uint32_t>(n);
}

void Elements::MoveToFront(size_t i) {
  if (i == 0 || i >= size()) return;
  // Rotates just the range up to i: for a b c d and i = 2 the result is c a b d.
  std::rotate(begin(), begin() + i, begin() + i + 1);
}

// Adds a null element with an empty key. Capacity goes 0, 4, 8, 16 and so on, and a full array is
// copied to a new block. References to elements taken before such a growth still point at the old
// block, so writes through them no longer reach the list.
Element& Elements::Push() {
  internal::List& l = *list_;
  if (l.size == l.cap) {
    const uint32_t cap = l.cap == 0 ? 4 : l.cap * 2;
    Element* items = l.arena->AllocateArray<Element>(cap);
    if (l.size > 0) std::memcpy(static_cast<void*>(items), l.items, l.size * sizeof(Element));
    l.items = items;
    l.cap = cap;
  }
  Element* e = l.items + l.size++;
  new (e) Element();
  return *e;
}

Element& Elements::Append(std::string_view key, const Value& v) {
  const bool array = list_->array;
  Element& e = Push();
  // Array items keep the empty key from Push, so equality and array handling don't depend on what
  // the caller passed.
  if (!array) e.key = list_->arena->CopyText(key);
  // A shallow copy: nested lists and texts are shared with `v`, which is why `v` must not point
  // into another document's arena. The returned reference is good until the next append to this
  // list.
  e.value = v;
  return e;
}

// Copies the text into the arena but attaches it to no element; the caller appends the result or
// assigns it to an existing one. The length is stored, so NUL bytes inside the text survive.
Value Elements::MakeText(Type type, std::string_view text) const {
  Value v;
  v.type_ = type;
  const std::string_view copy = list_->arena->CopyText(text);
  v.u_.s.p = copy.data();
  v.u_.s.n = static_cast<uint32_t>(copy.size());
  return v;
}

Value Elements::MakeString(std::string_view text) const { return MakeText(Type::kString, text); }

void Elements::AppendString(std::string_view key, std::string_view text) {
  Append(key, MakeText(Type::kString, text));
}
void Elements::AppendSymbol(std::string_view key, std::string_view text) {
  Append(key, MakeText(Type::kSymbol, text));
}
void Elements::AppendCode(std::string_view key, std::string_view code) {
  Append(key, MakeText(Type::kCode, code));
}

void Elements::AppendBinary(std::string_view key, uint8_t subtype, std::string_view data) {
  Value v = MakeText(Type::kBinary, data);
  v.subtype_ = subtype;
  Append(key, v);
}

void Elements::AppendRegex(std::string_view key, std::string_view pattern,
                           std::string_view options) {
  // "pattern\0options" in one piece.
  Arena& a = *list_->arena;
  // For "^a.*b$" with "imx" this is 6 + 1 + 3 = 10 bytes; n = 6 and n2 = 3, and RegexOptions
  // starts reading at p + 7.
  char* p = static_cast<char*>(a.Allocate(pattern.size() + 1 + options.size(), 1));
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!pattern.empty()) std::memcpy(p, pattern.data(), pattern.size());
  p[pattern.size()] = '\0';
  if (!options.empty()) std::memcpy(p + pattern.size() + 1, options.data(), options.size());
  Value v;
  v.type_ = Type::kRegex;
  v.u_.s.p = p;
  v.u_.s.n = static_cast<uint32_t>(pattern.size());
  v.u_.s.n2 = static_cast<uint32_t>(options.size());
  Append(key, v);
}

void Elements::AppendDbPointer(std::string_view key, std::string_view collection,
                               const bsonv::ObjectId& id) {
  // The collection name followed by the 12 id bytes.
  Arena& a = *list_->arena;
  char* p = static_cast<char*>(a.Allocate(collection.size() + 12, 1));
  if (!collection.empty()) std::memcpy(p, collection.data(), collection.size());
  std::memcpy(p + collection.size(), id.bytes.data(), 12);
  Value v;
  v.type_ = Type::kDbPointer;
  v.u_.s.p = p;
  // No separator is stored, so n alone marks where the name ends and the id begins.
  v.u_.s.n = static_cast<uint32_t>(collection.size());
  Append(key, v);
}

// Creates an empty list and makes `v` point at it; the caller still has to append `v`. The list's
// array flag and the value's type are set together and must agree, since Append goes by the flag
// and copying goes by the type.
Elements Elements::MakeList(Value& v, bool array) const {
  auto* l = list_->arena->AllocateArray<internal::List>(1);
  new (l) internal::List();
  l->arena = list_->arena;
  l->array = array;
  v.type_ = array ? Type::kArray : Type::kDocument;
  v.u_.list = l;
  return Elements(l);
}

Elements Elements::AppendDocument(std::string_view key) {
  Value v;
  // The list exists before its element does, and the returned view refers to that list. It
  // therefore stays usable when later appends move the parent's elements to a larger block.
  Elements inner = MakeList(v, false);
  Append(key, v);
  return inner;
}

Elements Elements::AppendArray(std::string_view key) {
  Value v;
  Elements inner = MakeList(v, true);
  Append(key, v);
  return inner;
}

Elements Elements::AppendCodeWithScope(std::string_view key, std::string_view code) {
  // Serves just to receive the new list from MakeList; the list pointer moves into the struct
  // below and the holder itself is dropped.
  Value scope_holder;
  Elements scope = MakeList(scope_holder, false);
  auto* cws = list_->arena->AllocateArray<internal::CodeWithScope>(1);
  new (cws) internal::CodeWithScope{list_->arena->CopyText(code), scope_holder.u_.list};
  Value v;
  v.type_ = Type::kCodeWithScope;
  v.u_.cws = cws;
  Append(key, v);
  return scope;
}

namespace {

kit::Status CopyInto(Elements& into, std::string_view key, const Value& v, int depth);

// Stops at the first failure and leaves the elements copied so far in `into`; undoing them is up
// to the caller.
kit::Status CopyList(Elements& into, const Elements& from, int depth) {
  for (const Element& e : from) {
    if (kit::Status s = CopyInto(into, e.key, e.value, depth); !s.ok()) return s;
  }
  return kit::Ok();
}

// `depth` is the level of the list `into`, with 1 for the outermost. Types whose bytes live in an
// arena are rebuilt through the append methods, so the copy shares nothing with the source.
kit::Status CopyInto(Elements& into, std::string_view key, const Value& v, int depth) {
  switch (v.type()) {
    case Type::kString:
      into.AppendString(key, v.AsString());
      return kit::Ok();
    case Type::kSymbol:
      into.AppendSymbol(key, v.AsString());
      return kit::Ok();
    case Type::kCode:
      into.AppendCode(key, v.AsString());
      return kit::Ok();
    case Type::kBinary:
      into.AppendBinary(key, v.BinarySubtype(), v.BinaryData());
      return kit::Ok();
    case Type::kRegex:
      into.AppendRegex(key, v.RegexPattern(), v.RegexOptions());
      return kit::Ok();
    case Type::kDbPointer:
      into.AppendDbPointer(key, v.DbPointerCollection(), v.DbPointerId());
      return kit::Ok();
    case Type::kDocument:
    case Type::kArray:
    case Type::kCodeWithScope: {
      // A container placed here would sit at depth + 1: from level 199 one more is accepted as
      // level 200, from level 200 it is refused before anything is appended.
      if (depth >= kMaxDepth) return DepthError();
      Elements inner = v.Is(Type::kDocument) ? into.AppendDocument(key)
                       : v.Is(Type::kArray)  ? into.AppendArray(key)
                                             : into.AppendCodeWithScope(key, v.AsString());
      const kit::Status s = CopyList(inner, v.AsElements(), depth + 1);
      // The half-filled container is the last element of `into`, so dropping one element undoes
      // it. As each level does the same on the way out, a failed AppendCopy leaves its target with
      // the elements it had.
      if (!s.ok()) into.Truncate(into.size() - 1);
      return s;
    }
    default:
      // Correct just for values stored wholly inline. A new type that points into an arena needs
      // its own case above, or the copy would refer to the source's memory.
      into.Append(key, v);
      return kit::Ok();
  }
}

bool EqualAt(const Value& a, const Value& b, int depth);

bool EqualLists(const Elements& a, const Elements& b, int depth) {
  // Comparing sizes first keeps b[i] in range, and the array flag makes an empty array differ from
  // an empty document.
  if (a.size() != b.size() || a.is_array() != b.is_array()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].key != b[i].key || !EqualAt(a[i].value, b[i].value, depth)) return false;
  }
  return true;
}

bool EqualAt(const Value& a, const Value& b, int depth) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::kDouble:
      // Comparing bits instead of numbers lets a NaN equal an identical NaN, which == would deny.
      return std::bit_cast<uint64_t>(a.AsDouble()) == std::bit_cast<uint64_t>(b.AsDouble());
    case Type::kInt32:
      return a.AsInt32() == b.AsInt32();
    case Type::kInt64:
    case Type::kDateTime:
      return a.AsInt64() == b.AsInt64();
    case Type::kBool:
      return a.AsBool() == b.AsBool();
    case Type::kString:
    case Type::kSymbol:
    case Type::kCode:
      return a.AsString() == b.AsString();
    case Type::kBinary:
      return a.BinarySubtype() == b.BinarySubtype() && a.BinaryData() == b.BinaryData();
    case Type::kRegex:
      return a.RegexPattern() == b.RegexPattern() && a.RegexOptions() == b.RegexOptions();
    case Type::kDbPointer:
      return a.DbPointerCollection() == b.DbPointerCollection() &&
             a.DbPointerId() == b.DbPointerId();
    case Type::kObjectId:
      return a.AsObjectId() == b.AsObjectId();
    case Type::kTimestamp:
      return a.AsTimestamp() == b.AsTimestamp();
    case Type::kDecimal128:
      return a.AsDecimal128() == b.AsDecimal128();
    case Type::kCodeWithScope:
      if (a.AsString() != b.AsString()) return false;
      // Once the code matches, the scope is compared like an ordinary document.
      [[fallthrough]];
    case Type::kDocument:
    case Type::kArray:
      // There is no error channel here, so a tree nested too deeply is unequal even to itself.
      if (depth >= kMaxDepth) return false;
      return EqualLists(a.AsElements(), b.AsElements(), depth + 1);
    case Type::kNull:
    case Type::kUndefined:
    case Type::kMinKey:
    case Type::kMaxKey:
      return true;
  }
  return false;
}

}  // namespace

kit::Status Elements::AppendCopy(std::string_view key, const Value& v) {
  // Depth counts from this list as level 1, wherever the list sits in its own document.
  return CopyInto(*this, key, v, 1);
}

bool Equal(const Elements& a, const Elements& b) { return EqualLists(a, b, 1); }
bool Equal(const Value& a, const Value& b) { return EqualAt(a, b, 1); }

// ---- Document ----

Document::Document() : arena_(std::make_unique<Arena>()) {
  // The list header lives in the arena too, so the arena has to exist first; the member
  // initialiser sees to that before this body runs.
  list_ = arena_->AllocateArray<internal::List>(1);
  new (list_) internal::List();
  list_->arena = arena_.get();
}

// The arena is held by pointer and keeps its address, so views and the list's arena pointer stay
// valid and now belong to the new document. The source is left without a list: it reads as empty,
// and needs Clear or an assignment before anything is appended to it.
Document::Document(Document&& other) noexcept
    : Elements(std::exchange(other.list_, nullptr)), arena_(std::move(other.arena_)) {}

Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    // Destroys the old arena, which ends views of the previous contents. The self-assignment check
    // above keeps the document from losing its own list.
    arena_ = std::move(other.arena_);
    list_ = std::exchange(other.list_, nullptr);
  }
  return *this;
}

Document::~Document() = default;

kit::Result<Document> Document::Clone() const {
  Document copy;
  // On failure the partial copy is discarded together with its arena. A moved-from document has no
  // elements to walk and clones to an empty one.
  if (kit::Status s = CopyList(copy, *this, 1); !s.ok()) return s.error();
  return copy;
}

void Document::Clear() {
  // A moved-from document has given its arena away, so it gets a new one and becomes usable again.
  if (!arena_) arena_ = std::make_unique<Arena>();
  arena_->Reset();
  // Must follow the reset, which released the old list header along with the contents. The new
  // list starts with capacity 0, so the next append allocates an element array again.
  list_ = arena_->AllocateArray<internal::List>(1);
  new (list_) internal::List();
  list_->arena = arena_.get();
}

}  // namespace tq::bsonv
