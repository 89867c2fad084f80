/*
 * Reads, builds and owns BSON documents on top of libbson. Reading goes from a DocView, which
 * borrows bytes, through a libbson iterator to a Value, and a nested Value opens as another
 * DocView over the same bytes, so nothing is copied until text or a Document is asked for. Getters
 * turn a missing key or an unsuitable type into a zero value, while a failed append throws.
 * Document holds the one owning pointer, together with a flag saying how its structure must be
 * released, and the two are always changed together.
 */
#include "mongo/cmd/document.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

#include "kit/gotext.h"
#include "kit/panic.h"

namespace tq::cmd {
namespace {

// The range checks come before the cast because casting a double that int64 cannot hold is
// undefined behaviour. They catch the infinities too: 1e300 gives the int64 maximum, -2.9 gives
// -2.
int64_t ClampDouble(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);  // truncates toward zero
}

// Converts by way of decimal text, so digits beyond a double's precision are rounded:
// 9007199254740993 becomes 9007199254740992.
double DecimalToDouble(const bson_iter_t& it) {
  bson_decimal128_t dec;
  if (!bson_iter_decimal128(&it, &dec)) return 0;
  char buf[BSON_DECIMAL128_STRING];
  bson_decimal128_to_string(&dec, buf);
  char* end = nullptr;
  double d = std::strtod(buf, &end);
  return end == buf ? 0 : d;
}

// Takes ownership of a string that libbson allocated, which is why it goes back through bson_free.
// Null, libbson's sign of a failed conversion, becomes an empty string.
std::string FreeJson(char* json, size_t len) {
  if (json == nullptr) return std::string();
  std::string out(json, len);
  bson_free(json);
  return out;
}

[[noreturn]] void AppendFailed(std::string_view key) {
  throw kit::Panic("bson: cannot append key " + kit::Quote(key));
}

// Built once on first use and never destroyed, so views into it stay valid for the life of the
// program. It is shared by all callers and must not be written to.
const bson_t* EmptyBson() {
  static const bson_t* empty = bson_new();
  return empty;
}

}  // namespace

// ---- Value

std::string_view Value::key() const {
  // The view points into the document's own bytes and lives no longer than they do.
  return std::string_view(bson_iter_key(&it_), bson_iter_key_len(&it_));
}

bool Value::IsNumber() const {
  switch (type()) {
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_DECIMAL128:
      return true;
    default:
      return false;
  }
}

int64_t Value::Int64() const {
  switch (type()) {
    case BSON_TYPE_INT32:
      return bson_iter_int32(&it_);
    case BSON_TYPE_INT64:
      return bson_iter_int64(&it_);
    case BSON_TYPE_DOUBLE:
      return ClampDouble(bson_iter_double(&it_));
    case BSON_TYPE_DECIMAL128:
      // Decimals pass through a double, so large ones may lose their last digits, while int64
      // values above are returned exactly.
      return ClampDouble(DecimalToDouble(it_));
    case BSON_TYPE_BOOL:
      return bson_iter_bool(&it_) ? 1 : 0;
    default:
      return 0;
  }
}

int32_t Value::Int32() const {
  int64_t v = Int64();
  // Clamps instead of letting the cast wrap: 3000000000 reads as 2147483647.
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

double Value::Double() const {
  switch (type()) {
    case BSON_TYPE_INT32:
      return bson_iter_int32(&it_);
    case BSON_TYPE_INT64:
      return static_cast<double>(bson_iter_int64(&it_));
    case BSON_TYPE_DOUBLE:
      return bson_iter_double(&it_);
    case BSON_TYPE_DECIMAL128:
      return DecimalToDouble(it_);
    case BSON_TYPE_BOOL:
      return bson_iter_bool(&it_) ? 1 : 0;
    default:
      return 0;
  }
}

bool Value::Bool() const {
  if (type() == BSON_TYPE_BOOL) return bson_iter_bool(&it_);
  // Compares as a double because Int64() would truncate 0.5 to 0 and report it as false.
  if (IsNumber()) return Double() != 0;  // NaN counts as set
  return false;
}

// A bool gives empty text here, although the numeric getters read it as 0 or 1.
std::string Value::String() const {
  switch (type()) {
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(&it_, &len);
      return std::string(s, len);
    }
    case BSON_TYPE_SYMBOL: {
      uint32_t len = 0;
      const char* s = bson_iter_symbol(&it_, &len);
      return std::string(s, len);
    }
    case BSON_TYPE_OID: {
      // 24 hex digits and the terminating zero that libbson writes.
      char hex[25];
      bson_oid_to_string(bson_iter_oid(&it_), hex);
      return std::string(hex, 24);
    }
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
      return std::to_string(Int64());
    case BSON_TYPE_DOUBLE:
      return kit::FormatFloatV(bson_iter_double(&it_));
    case BSON_TYPE_DECIMAL128: {
      // Formats the 128-bit value directly, without the rounding that DecimalToDouble() brings.
      bson_decimal128_t dec;
      if (!bson_iter_decimal128(&it_, &dec)) return std::string();
      char buf[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&dec, buf);
      return buf;
    }
    default:
      return std::string();
  }
}

std::optional<kit::WallTime> Value::Time() const {
  if (type() != BSON_TYPE_DATE_TIME) return std::nullopt;
  const int64_t ms = bson_iter_date_time(&it_);
  if (ms == 0) return std::nullopt;
  // The clock counts nanoseconds in 64 bits: about 292 years either side of the epoch. The bound
  // is whole seconds, so that a time rounded to seconds is held too.
  constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 1'000'000'000 * 1000;
  // kMaxMs is 9223372036000. Clamping before the conversion keeps the multiplication to
  // nanoseconds from overflowing.
  return kit::WallTime(std::chrono::milliseconds(std::clamp(ms, -kMaxMs, kMaxMs)));
}

// The raw count, neither clamped nor filtered as in Time(); a date at the epoch and a value of
// another type both give 0.
int64_t Value::DateMillis() const {
  return type() == BSON_TYPE_DATE_TIME ? bson_iter_date_time(&it_) : 0;
}

Timestamp Value::Ts() const {
  Timestamp ts;
  if (type() == BSON_TYPE_TIMESTAMP) bson_iter_timestamp(&it_, &ts.t, &ts.i);
  return ts;
}

// The result borrows from the same bytes as this Value, so the owning document must outlive it.
DocView Value::Doc() const {
  const uint8_t* data = nullptr;
  uint32_t len = 0;
  if (type() == BSON_TYPE_DOCUMENT) {
    bson_iter_document(&it_, &len, &data);
  } else if (type() == BSON_TYPE_ARRAY) {
    bson_iter_array(&it_, &len, &data);
  }
  return data == nullptr ? DocView() : DocView(data, len);
}

// ---- DocView

DocView::DocView(const bson_t* doc) {
  if (doc != nullptr) {
    data_ = bson_get_data(doc);
    len_ = doc->len;
  }
}

// The result borrows the view's bytes, or is an inline empty document when there are none or
// libbson rejects their length. Callers only read it, so it needs no bson_destroy.
bson_t DocView::AsBson() const {
  bson_t b;
  if (data_ == nullptr || !bson_init_static(&b, data_, len_)) bson_init(&b);
  return b;
}

// A BSON document without elements takes 5 bytes: a 4-byte length and a terminating zero.
bool DocView::empty() const { return data_ == nullptr || len_ <= 5; }

// Scans from the start on each call, and the first of several equal keys wins. Use Elements() to
// visit many fields in one pass.
std::optional<Value> DocView::Get(std::string_view key) const {
  if (empty()) return std::nullopt;
  bson_t b = AsBson();
  bson_iter_t it;
  if (!bson_iter_init(&it, &b)) return std::nullopt;
  // A malformed element also ends the loop, so keys behind it read as absent.
  while (bson_iter_next(&it)) {
    if (bson_iter_key_len(&it) == key.size() &&
        std::string_view(bson_iter_key(&it), key.size()) == key) {
      // The iterator refers to the document's bytes, not to the local b, so the Value may outlive
      // this call.
      return Value(it);
    }
  }
  return std::nullopt;
}

// For "members.0.state" this gets "members", opens the array, gets "0", opens that document and
// gets "state". A key that itself contains a dot cannot be reached this way; use Get().
std::optional<Value> DocView::Find(std::string_view path) const {
  DocView cur = *this;
  while (true) {
    size_t dot = path.find('.');
    std::optional<Value> v = cur.Get(path.substr(0, dot));
    if (!v || dot == std::string_view::npos) return v;
    // A scalar in mid-path has nothing below it: "a.b" finds nothing when a is 5.
    if (!v->IsDocument() && !v->IsArray()) return std::nullopt;
    cur = v->Doc();
    path.remove_prefix(dot + 1);
  }
}

// A stored 0 and an absent key look alike here and in the getters below; call Has() or Get() where
// the difference matters.
int64_t DocView::Int64(std::string_view key) const {
  auto v = Get(key);
  return v ? v->Int64() : 0;
}
int32_t DocView::Int32(std::string_view key) const {
  auto v = Get(key);
  return v ? v->Int32() : 0;
}
double DocView::Double(std::string_view key) const {
  auto v = Get(key);
  return v ? v->Double() : 0;
}
bool DocView::Bool(std::string_view key) const {
  auto v = Get(key);
  return v ? v->Bool() : false;
}
std::string DocView::String(std::string_view key) const {
  auto v = Get(key);
  return v ? v->String() : std::string();
}
// An absent key gives an empty view, so lookups can be chained without checks in between.
DocView DocView::Doc(std::string_view key) const {
  auto v = Get(key);
  return v ? v->Doc() : DocView();
}

std::vector<Value> DocView::Elements() const {
  std::vector<Value> out;
  if (empty()) return out;
  bson_t b = AsBson();
  bson_iter_t it;
  if (!bson_iter_init(&it, &b)) return out;
  while (bson_iter_next(&it)) out.emplace_back(it);
  return out;
}

std::string DocView::FirstKey() const {
  if (empty()) return std::string();
  bson_t b = AsBson();
  bson_iter_t it;
  if (!bson_iter_init(&it, &b) || !bson_iter_next(&it)) return std::string();
  return std::string(bson_iter_key(&it), bson_iter_key_len(&it));
}

Document DocView::Copy() const {
  if (empty()) return Document();
  bson_t b = AsBson();
  return Document::CopyOf(&b);
}

// An empty view still gives the text of an empty object. An array view is written as an object
// with the keys "0", "1" and so on.
std::string DocView::ToCanonicalJson() const {
  bson_t b = AsBson();
  size_t len = 0;
  char* json = bson_as_canonical_extended_json(&b, &len);
  return FreeJson(json, len);
}

std::string DocView::ToRelaxedJson() const {
  bson_t b = AsBson();
  size_t len = 0;
  char* json = bson_as_relaxed_extended_json(&b, &len);
  return FreeJson(json, len);
}

// ---- Document

Document::Document() : doc_(bson_new()) {}

Document Document::CopyOf(const bson_t* doc) { return Document(bson_copy(doc)); }

Document Document::Adopt(bson_t* doc) {
  // A bson_t asks for an alignment beyond malloc's.
  auto* held = static_cast<bson_t*>(std::aligned_alloc(alignof(bson_t), sizeof(bson_t)));
  if (held == nullptr) throw std::bad_alloc();
  if (bson_steal(held, doc)) {
    Document out(held);
    // bson_destroy releases only the bytes of a stolen document, so without this flag the
    // structure allocated above would leak.
    out.apart_ = true;
    return out;
  }
  // Not movable (a read-only view): copied instead.
  std::free(held);
  Document out(bson_copy(doc));
  bson_destroy(doc);
  return out;
}

// bson_destroy reads the structure, so the structure is freed after it. Null comes from a
// moved-from Document.
void Document::Free(bson_t* doc, bool apart) {
  if (doc == nullptr) return;
  bson_destroy(doc);
  if (apart) std::free(doc);
}

kit::Result<Document> Document::FromJson(std::string_view json) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                 static_cast<ssize_t>(json.size()), &err);
  if (b == nullptr) return kit::Error(std::string("invalid extended JSON: ") + err.message);
  return Document(b);
}

// Going through bson() makes a copy of a moved-from Document an empty one.
Document::Document(const Document& other) : doc_(bson_copy(other.bson())) {}

Document& Document::operator=(const Document& other) {
  if (this != &other) {
    bson_t* copy = bson_copy(other.bson());
    Free(doc_, apart_);
    doc_ = copy;
    // bson_copy allocates the structure itself and bson_destroy frees it; a flag left true would
    // free it twice.
    apart_ = false;
  }
  return *this;
}

// Only the pointer changes hands, so existing views stay valid as long as the new owner keeps the
// document unchanged.
Document::Document(Document&& other) noexcept
    : doc_(std::exchange(other.doc_, nullptr)), apart_(std::exchange(other.apart_, false)) {}

Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    Free(doc_, apart_);
    doc_ = std::exchange(other.doc_, nullptr);
    apart_ = std::exchange(other.apart_, false);
  }
  return *this;
}

Document::~Document() { Free(doc_, apart_); }

const bson_t* Document::bson() const { return doc_ != nullptr ? doc_ : EmptyBson(); }

// Revives a moved-from Document; apart_ is already false then, since a move resets both fields.
// Writing through the result may relocate the bytes and invalidate views.
bson_t* Document::mutable_bson() {
  if (doc_ == nullptr) doc_ = bson_new();
  return doc_;
}

DocView Document::view() const { return DocView(bson()); }
bool Document::empty() const { return view().empty(); }

// Expects a local named key at the place of use, for the error message.
#define TQ_APPEND(call) \
  if (!(call)) AppendFailed(key)

// Existing keys are not checked: appending one again adds a second element, and Get() still
// returns the first. A plain literal such as 1 selects this overload and is stored as int32.
Document& Document::Append(std::string_view key, int32_t v) {
  TQ_APPEND(bson_append_int32(mutable_bson(), key.data(), static_cast<int>(key.size()), v));
  return *this;
}
Document& Document::Append(std::string_view key, int64_t v) {
  TQ_APPEND(bson_append_int64(mutable_bson(), key.data(), static_cast<int>(key.size()), v));
  return *this;
}
Document& Document::Append(std::string_view key, double v) {
  TQ_APPEND(bson_append_double(mutable_bson(), key.data(), static_cast<int>(key.size()), v));
  return *this;
}
Document& Document::Append(std::string_view key, bool v) {
  TQ_APPEND(bson_append_bool(mutable_bson(), key.data(), static_cast<int>(key.size()), v));
  return *this;
}
Document& Document::Append(std::string_view key, std::string_view v) {
  TQ_APPEND(bson_append_utf8(mutable_bson(), key.data(), static_cast<int>(key.size()), v.data(),
                             static_cast<int>(v.size())));
  return *this;
}
// The bytes of sub are copied in, so later changes to it have no effect here.
Document& Document::Append(std::string_view key, const Document& sub) {
  TQ_APPEND(
      bson_append_document(mutable_bson(), key.data(), static_cast<int>(key.size()), sub.bson()));
  return *this;
}
Document& Document::Append(std::string_view key, const DocView& sub) {
  bson_t b = sub.AsBson();
  TQ_APPEND(bson_append_document(mutable_bson(), key.data(), static_cast<int>(key.size()), &b));
  return *this;
}
// A BSON array is a document keyed by decimal index, so three items get "0", "1" and "2". An empty
// vector writes an empty array. The parent must not be appended to between begin and end.
Document& Document::AppendArray(std::string_view key, const std::vector<std::string>& items) {
  bson_t child;
  TQ_APPEND(
      bson_append_array_begin(mutable_bson(), key.data(), static_cast<int>(key.size()), &child));
  for (size_t i = 0; i < items.size(); ++i) {
    std::string idx = std::to_string(i);
    bson_append_utf8(&child, idx.data(), static_cast<int>(idx.size()), items[i].data(),
                     static_cast<int>(items[i].size()));
  }
  TQ_APPEND(bson_append_array_end(mutable_bson(), &child));
  return *this;
}
Document& Document::AppendArray(std::string_view key, const std::vector<Document>& items) {
  bson_t child;
  TQ_APPEND(
      bson_append_array_begin(mutable_bson(), key.data(), static_cast<int>(key.size()), &child));
  for (size_t i = 0; i < items.size(); ++i) {
    std::string idx = std::to_string(i);
    bson_append_document(&child, idx.data(), static_cast<int>(idx.size()), items[i].bson());
  }
  TQ_APPEND(bson_append_array_end(mutable_bson(), &child));
  return *this;
}
// The cast truncates toward zero. An instant at the epoch is stored as 0, which Value::Time()
// reads back as nullopt.
Document& Document::AppendDate(std::string_view key, kit::WallTime t) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  TQ_APPEND(bson_append_date_time(mutable_bson(), key.data(), static_cast<int>(key.size()), ms));
  return *this;
}
Document& Document::AppendNull(std::string_view key) {
  TQ_APPEND(bson_append_null(mutable_bson(), key.data(), static_cast<int>(key.size())));
  return *this;
}
// Keeps the element's BSON type, where going through a getter could change it; the key may differ
// from the original.
Document& Document::AppendValue(std::string_view key, const Value& v) {
  TQ_APPEND(bson_append_value(mutable_bson(), key.data(), static_cast<int>(key.size()), v.raw()));
  return *this;
}

#undef TQ_APPEND

// The copy owns its bytes, so the record may outlive the reply.
kit::Status DecodeBson(const DocView& reply, Document* out) {
  *out = reply.Copy();
  return kit::Ok();
}

}  // namespace tq::cmd
