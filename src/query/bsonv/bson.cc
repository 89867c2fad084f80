/*
 * Turns BSON bytes into an ordered document and back in two recursive passes. Reading goes from
 * ReadDocument to ReadElement and back again for nested values, with each document confined to a
 * Reader over just its own bytes. Writing mirrors this with Document and Element, reserving each
 * length word and filling it in once the content is there. Both passes may leave half-finished
 * output when they fail; the two public functions at the end clear it away. Depth is counted from
 * 1 at the outermost document in both directions.
 */
#include "query/bsonv/bson.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>

namespace tq::bsonv {
namespace {

// ---- reading ----

kit::Error Corrupt(std::string_view what) {
  return kit::Error("corrupt BSON document: " + std::string(what));
}

// A cursor over bytes it does not own; the texts it hands out are views into them. Each read
// checks the room first and returns false when it is short. A failed compound read may already
// have moved the cursor, so callers give up at the first failure.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}

  size_t left() const { return static_cast<size_t>(end_ - p_); }
  const uint8_t* pos() const { return p_; }

  bool Skip(size_t n) {
    if (left() < n) return false;
    p_ += n;
    return true;
  }
  bool Bytes(size_t n, std::string_view& out) {
    if (left() < n) return false;
    out = {reinterpret_cast<const char*>(p_), n};
    p_ += n;
    return true;
  }
  bool U8(uint8_t& v) {
    if (left() < 1) return false;
    v = *p_++;
    return true;
  }
  bool I32(int32_t& v) {
    uint32_t u = 0;
    if (!U32(u)) return false;
    v = static_cast<int32_t>(u);
    return true;
  }
  // Put together byte by byte, so the little-endian order of BSON holds on any host and the
  // position needs no alignment.
  bool U32(uint32_t& v) {
    if (left() < 4) return false;
    v = static_cast<uint32_t>(p_[0]) | static_cast<uint32_t>(p_[1]) << 8 |
        static_cast<uint32_t>(p_[2]) << 16 | static_cast<uint32_t>(p_[3]) << 24;
    p_ += 4;
    return true;
  }
  bool U64(uint64_t& v) {
    uint32_t lo = 0;
    uint32_t hi = 0;
    if (!U32(lo) || !U32(hi)) return false;
    v = static_cast<uint64_t>(hi) << 32 | lo;
    return true;
  }
  // A NUL-terminated text (the NUL read, not returned).
  bool CString(std::string_view& out) {
    // The search stops at the end of this reader's range, so a missing NUL is reported, not looked
    // for in the bytes behind it.
    const void* nul = std::memchr(p_, 0, left());
    if (nul == nullptr) return false;
    const size_t n = static_cast<size_t>(static_cast<const uint8_t*>(nul) - p_);
    out = {reinterpret_cast<const char*>(p_), n};
    p_ += n + 1;
    return true;
  }
  // int32 length (counting the NUL), the bytes, a NUL.
  bool String(std::string_view& out) {
    int32_t n = 0;
    // The order matters: n must be at least 1 and within the range before p_[n - 1] is looked at.
    // The text "ab" has n = 3 with its NUL at p_[2]. NULs inside the text are allowed, since the
    // length decides where it ends.
    if (!I32(n) || n < 1 || static_cast<size_t>(n) > left()) return false;
    if (p_[n - 1] != 0) return false;
    out = {reinterpret_cast<const char*>(p_), static_cast<size_t>(n - 1)};
    p_ += n;
    return true;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Declared early because documents and elements call each other.
kit::Status ReadDocument(Reader& r, Elements into, int depth);

// Reads an embedded document at the reader's position into `into`.
kit::Status ReadEmbedded(Reader& r, Elements into, int depth) {
  // By now the caller has already appended the empty container to its parent; FromBsonBytes clears
  // it when this fails.
  if (depth > kMaxDepth) return DepthError();
  return ReadDocument(r, into, depth);
}

kit::Status ReadOid(Reader& r, ObjectId& id) {
  std::string_view b;
  if (!r.Bytes(12, b)) return Corrupt("truncated object id");
  std::memcpy(id.bytes.data(), b.data(), 12);
  return kit::Ok();
}

// Appends the one element whose type byte and key ReadDocument has just consumed. Here `depth` is
// that of the document holding the element, so nested values are read at depth + 1.
kit::Status ReadElement(Reader& r, uint8_t type, std::string_view key, Elements into, int depth) {
  switch (type) {
    case 0x01: {
      uint64_t bits = 0;
      if (!r.U64(bits)) return Corrupt("truncated double");
      double d;
      std::memcpy(&d, &bits, sizeof d);
      into.AppendDouble(key, d);
      return kit::Ok();
    }
    case 0x02:
    case 0x0D:
    case 0x0E: {
      std::string_view text;
      if (!r.String(text)) return Corrupt("bad string");
      if (type == 0x02) {
        into.AppendString(key, text);
      } else if (type == 0x0D) {
        into.AppendCode(key, text);
      } else {
        into.AppendSymbol(key, text);
      }
      return kit::Ok();
    }
    case 0x03:
      return ReadEmbedded(r, into.AppendDocument(key), depth + 1);
    case 0x04:
      return ReadEmbedded(r, into.AppendArray(key), depth + 1);
    case 0x05: {
      int32_t n = 0;
      uint8_t subtype = 0;
      std::string_view data;
      if (!r.I32(n) || n < 0 || !r.U8(subtype) || !r.Bytes(static_cast<size_t>(n), data)) {
        return Corrupt("bad binary");
      }
      // For 3 bytes of data the outer length is 7, the inner one 3. The inner length must match
      // what follows it exactly, and only those 3 bytes are kept.
      if (subtype == kBinaryOld) {
        // The old binary subtype repeats the length inside.
        Reader inner(reinterpret_cast<const uint8_t*>(data.data()), data.size());
        int32_t m = 0;
        if (!inner.I32(m) || m < 0 || static_cast<size_t>(m) != inner.left()) {
          return Corrupt("bad binary");
        }
        data.remove_prefix(4);
      }
      into.AppendBinary(key, subtype, data);
      return kit::Ok();
    }
    case 0x06:
      into.Append(key, Value::Undefined());
      return kit::Ok();
    case 0x07: {
      ObjectId id;
      if (kit::Status s = ReadOid(r, id); !s.ok()) return s;
      into.Append(key, Value::ObjectId(id));
      return kit::Ok();
    }
    case 0x08: {
      uint8_t b = 0;
      // A value other than 0 or 1 is refused, as a bool could not give it back when written.
      if (!r.U8(b) || b > 1) return Corrupt("bad boolean");
      into.AppendBool(key, b == 1);
      return kit::Ok();
    }
    case 0x09:
    case 0x12: {
      uint64_t v = 0;
      if (!r.U64(v)) return Corrupt("truncated integer");
      into.Append(key, type == 0x09 ? Value::DateTime(static_cast<int64_t>(v))
                                    : Value::Int64(static_cast<int64_t>(v)));
      return kit::Ok();
    }
    case 0x0A:
      into.AppendNull(key);
      return kit::Ok();
    case 0x0B: {
      std::string_view pattern;
      std::string_view options;
      if (!r.CString(pattern) || !r.CString(options)) return Corrupt("bad regex");
      into.AppendRegex(key, pattern, options);
      return kit::Ok();
    }
    case 0x0C: {
      std::string_view collection;
      ObjectId id;
      if (!r.String(collection)) return Corrupt("bad DBPointer");
      if (kit::Status s = ReadOid(r, id); !s.ok()) return s;
      into.AppendDbPointer(key, collection, id);
      return kit::Ok();
    }
    // The total counts its own 4 bytes, hence `start` is taken before reading it. The smallest
    // total is 14: 4 for itself, 5 for an empty code text and 5 for an empty scope. Code "x" with
    // an empty scope has total 15, of which 10 are used when the scope begins, leaving 5.
    case 0x0F: {
      const uint8_t* start = r.pos();
      int32_t total = 0;
      std::string_view code;
      if (!r.I32(total) || total < 14 || static_cast<size_t>(total) - 4 > r.left() ||
          !r.String(code)) {
        return Corrupt("bad code with scope");
      }
      // Checked here because the scope goes straight to ReadDocument and not through ReadEmbedded.
      if (depth + 1 > kMaxDepth) return DepthError();
      const size_t used = static_cast<size_t>(r.pos() - start);
      // The code text was only checked against the outer reader, so it can run past the total; the
      // subtraction below would then wrap around.
      if (used > static_cast<size_t>(total)) return Corrupt("bad code with scope");
      Reader scope(r.pos(), static_cast<size_t>(total) - used);
      Elements inner = into.AppendCodeWithScope(key, code);
      if (kit::Status s = ReadDocument(scope, inner, depth + 1); !s.ok()) return s;
      if (scope.left() != 0) return Corrupt("bad code with scope");
      // The scope had its own reader, so the outer one still stands at its start. This cannot
      // fail: the total was compared with the remaining bytes at the top.
      r.Skip(static_cast<size_t>(total) - used);
      return kit::Ok();
    }
    case 0x10: {
      int32_t v = 0;
      if (!r.I32(v)) return Corrupt("truncated integer");
      into.AppendInt32(key, v);
      return kit::Ok();
    }
    case 0x11: {
      uint32_t i = 0;
      uint32_t t = 0;
      // The bytes hold the increment first and the time second, the reverse of the order
      // Value::Timestamp takes them in.
      if (!r.U32(i) || !r.U32(t)) return Corrupt("truncated timestamp");
      into.Append(key, Value::Timestamp(t, i));
      return kit::Ok();
    }
    case 0x13: {
      Decimal128 d;
      if (!r.U64(d.low) || !r.U64(d.high)) return Corrupt("truncated decimal");
      into.Append(key, Value::Decimal128(d));
      return kit::Ok();
    }
    case 0x7F:
      into.Append(key, Value::MaxKey());
      return kit::Ok();
    case 0xFF:
      into.Append(key, Value::MinKey());
      return kit::Ok();
    default:
      return Corrupt("unknown element type " + std::to_string(type));
  }
}

// A document at the reader's position: int32 length, elements, NUL; the reader ends past it.
kit::Status ReadDocument(Reader& r, Elements into, int depth) {
  int32_t len = 0;
  // The least length is 5, the length word and the end NUL. The word is already consumed here, so
  // len - 4 is compared with what remains. A document with one int32 under the key "a" has length
  // 12: 4 + 1 + 2 + 4 + 1, which leaves 8 for the body.
  if (!r.I32(len) || len < 5 || static_cast<size_t>(len) - 4 > r.left()) {
    return Corrupt("bad document length");
  }
  // With a reader of its own, an element with a wrong length cannot reach into the bytes of the
  // enclosing document.
  Reader body(r.pos(), static_cast<size_t>(len) - 4);
  r.Skip(static_cast<size_t>(len) - 4);
  for (;;) {
    uint8_t type = 0;
    if (!body.U8(type)) return Corrupt("missing end of document");
    if (type == 0) break;
    std::string_view key;
    if (!body.CString(key)) return Corrupt("bad key");
    if (kit::Status s = ReadElement(body, type, key, into, depth); !s.ok()) return s;
  }
  // The end NUL must be the last byte the length covers; an earlier one is an error.
  if (body.left() != 0) return Corrupt("bytes after end of document");
  return kit::Ok();
}

// ---- writing ----

kit::Error Unwritable(std::string_view what) {
  return kit::Error("cannot write BSON: " + std::string(what) + " holds a NUL byte");
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Appends to the caller's string as it goes, and an error leaves the partial bytes there for
// AppendBsonBytes to cut off.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U32(uint32_t v) {
    const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
    out_.append(b, 4);
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v));
    U32(static_cast<uint32_t>(v >> 32));
  }
  void CString(std::string_view s) {
    out_.append(s);
    out_.push_back('\0');
  }
  void String(std::string_view s) {
    // Counts the NUL, so "ab" is written with length 3. A text too long for this word also makes
    // the document around it too large, which EndLength reports.
    U32(static_cast<uint32_t>(s.size() + 1));
    CString(s);
  }
  void Oid(const ObjectId& id) {
    out_.append(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
  }
  // Reserves a length word and returns where it is.
  size_t BeginLength() {
    // An offset and not a pointer, because the string may move its buffer as it grows.
    const size_t at = out_.size();
    U32(0);
    return at;
  }
  // Fills in the length word at `at`, counting from it to the end.
  bool EndLength(size_t at) {
    const size_t n = out_.size() - at;
    if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
    for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<char>(n >> (8 * i));
    return true;
  }

  kit::Status Document(const Elements& doc, int depth) {
    const size_t at = BeginLength();
    // Enough for the 20 digits of the largest 64-bit index, so the result of to_chars needs no
    // error check.
    char index[24];
    for (size_t i = 0; i < doc.size(); ++i) {
      std::string_view key = doc[i].key;
      // Array elements get their position as key and their stored key is ignored, so it is not
      // checked for NULs either.
      if (doc.is_array()) {
        const auto r = std::to_chars(index, index + sizeof index, i);
        key = std::string_view(index, static_cast<size_t>(r.ptr - index));
      } else if (HasNul(key)) {
        return Unwritable("a key");
      }
      if (kit::Status s = Element(key, doc[i].value, depth); !s.ok()) return s;
    }
    // Comes before EndLength so that the end NUL is counted: an empty document takes 5 bytes with
    // length 5.
    U8(0);
    if (!EndLength(at)) return kit::Error("cannot write BSON: document too large");
    return kit::Ok();
  }

  kit::Status Element(std::string_view key, const Value& v, int depth) {
    // The enumerator's value itself goes out as the type byte, so the values of Type have to agree
    // with the cases in ReadElement.
    U8(static_cast<uint8_t>(v.type()));
    CString(key);
    switch (v.type()) {
      case Type::kDouble: {
        uint64_t bits;
        const double d = v.AsDouble();
        std::memcpy(&bits, &d, sizeof bits);
        U64(bits);
        break;
      }
      case Type::kString:
      case Type::kSymbol:
        String(v.AsString());
        break;
      case Type::kCode:
        String(v.AsString());
        break;
      case Type::kDocument:
      case Type::kArray:
        // The same limit as the reader's: a document at depth kMaxDepth is fine, one inside it is
        // not.
        if (depth >= kMaxDepth) return DepthError();
        return Document(v.AsElements(), depth + 1);
      case Type::kBinary: {
        const std::string_view data = v.BinaryData();
        const bool old = v.BinarySubtype() == kBinaryOld;
        // Puts back what the reader took off: 3 bytes of the old subtype get an outer length of 7,
        // then the subtype, then an inner length of 3.
        U32(static_cast<uint32_t>(data.size() + (old ? 4 : 0)));
        U8(v.BinarySubtype());
        if (old) U32(static_cast<uint32_t>(data.size()));
        out_.append(data);
        break;
      }
      case Type::kObjectId:
        Oid(v.AsObjectId());
        break;
      case Type::kBool:
        U8(v.AsBool() ? 1 : 0);
        break;
      case Type::kDateTime:
      case Type::kInt64:
        U64(static_cast<uint64_t>(v.AsInt64()));
        break;
      case Type::kRegex:
        // Both parts are C strings without a length, so a NUL inside would end them early and
        // shift all that follows. Texts written with String do not need this check.
        if (HasNul(v.RegexPattern()) || HasNul(v.RegexOptions())) return Unwritable("a regex");
        CString(v.RegexPattern());
        CString(v.RegexOptions());
        break;
      case Type::kDbPointer:
        String(v.DbPointerCollection());
        Oid(v.DbPointerId());
        break;
      case Type::kCodeWithScope: {
        if (depth >= kMaxDepth) return DepthError();
        // This length spans itself, the code and the scope, while the scope document writes a
        // second one of its own.
        const size_t at = BeginLength();
        String(v.AsString());
        if (kit::Status s = Document(v.AsElements(), depth + 1); !s.ok()) return s;
        if (!EndLength(at)) return kit::Error("cannot write BSON: document too large");
        break;
      }
      case Type::kInt32:
        U32(static_cast<uint32_t>(v.AsInt32()));
        break;
      case Type::kTimestamp:
        U32(v.AsTimestamp().i);
        U32(v.AsTimestamp().t);
        break;
      case Type::kDecimal128:
        U64(v.AsDecimal128().low);
        U64(v.AsDecimal128().high);
        break;
      case Type::kUndefined:
      case Type::kNull:
      case Type::kMinKey:
      case Type::kMaxKey:
        // These types consist of the type byte and the key alone.
        break;
    }
    return kit::Ok();
  }

 private:
  std::string& out_;
};

}  // namespace

kit::Status FromBsonBytes(const uint8_t* data, size_t len, Document& out) {
  out.Clear();
  if (data == nullptr) return Corrupt("no data");
  Reader r(data, len);
  kit::Status s = ReadDocument(r, out, 1);
  // Bytes left behind the outermost document are an error too, so `len` has to be exact.
  if (s.ok() && r.left() != 0) s = Corrupt("bytes after end of document");
  if (!s.ok()) out.Clear();
  return s;
}

kit::Status AppendBsonBytes(const Elements& doc, std::string& out) {
  // What the caller already had in `out` stays in front; lengths are measured from each document's
  // own start, so it does not affect them.
  const size_t mark = out.size();
  kit::Status s = Writer(out).Document(doc, 1);
  if (!s.ok()) out.resize(mark);
  return s;
}

}  // namespace tq::bsonv
