#include "runtime/sniffer/gob_encoder.h"

#include <string>
#include <utility>

#include "runtime/sniffer/gob_wire.h"

namespace tq::sniffer {

namespace {

using gob_detail::kCountRoom;
using gob_detail::PutBytes;
using gob_detail::PutFloat;
using gob_detail::PutInt;
using gob_detail::PutUint;

// A value that cannot be encoded; caught at the entry point.
struct EncodeFailure {
  std::string text;
};

int32_t BuiltinId(GobKind kind) {
  switch (kind) {
    case GobKind::kBool:
      return kGobBoolId;
    case GobKind::kInt:
      return kGobIntId;
    case GobKind::kUint:
      return kGobUintId;
    case GobKind::kFloat:
      return kGobFloatId;
    case GobKind::kBytes:
      return kGobBytesId;
    case GobKind::kString:
      return kGobStringId;
    case GobKind::kInterface:
      return kGobInterfaceId;
    case GobKind::kStruct:
    case GobKind::kSlice:
    case GobKind::kMap:
      break;
  }
  return 0;
}

// CommonType{Name, Id} of a type definition; an empty name is left out.
void PutCommon(std::string& b, const std::string& name, int32_t id) {
  int field = -1;
  if (!name.empty()) {
    PutUint(b, 1);
    PutBytes(b, name);
    field = 0;
  }
  PutUint(b, static_cast<uint64_t>(1 - field));
  PutInt(b, id);
  PutUint(b, 0);
}

}  // namespace

// Counts the nesting of the value being encoded.
class GobEncoder::Nest {
 public:
  explicit Nest(GobEncoder& e) : e_(e) {
    if (++e_.depth_ > kMaxDepth) {
      throw EncodeFailure{"gob: value nested more than " + std::to_string(kMaxDepth) +
                          " levels deep"};
    }
  }
  ~Nest() { --e_.depth_; }
  Nest(const Nest&) = delete;
  Nest& operator=(const Nest&) = delete;

 private:
  GobEncoder& e_;
};

kit::Status GobEncoder::EncodeValue(const GobType& type, const void* value) {
  if (broken_) return *broken_;
  out_.clear();
  writers_.assign(1, &out_);
  sent_now_.clear();
  depth_ = 0;
  try {
    std::string b(kCountRoom, '\0');
    SendTypeDescriptor(out_, b, type);
    PutInt(b, sent_.at(&type));
    EncodeTop(b, type, value);
    WriteMessage(out_, b);
  } catch (const EncodeFailure& f) {
    // Nothing was written: the definitions made for this value are sent with the next one.
    for (const GobType* t : sent_now_) sent_.erase(t);
    out_.clear();
    return kit::Error(f.text);
  }
  kit::Status written = sink_.Write(out_);
  out_.clear();
  if (!written.ok()) broken_ = written.error();
  return written;
}

int32_t GobEncoder::IdOf(const GobType& t) const {
  if (int32_t id = BuiltinId(t.kind()); id != 0) return id;
  return types_.at(&t).id;
}

// Gives ids to `t` and the types inside it as Go does on the first use of a type: a record
// before its fields, a list or map after its elements. A type keeps the name of the place
// where it was met first.
int32_t GobEncoder::AssignIds(const GobType& t, const std::string& name) {
  if (int32_t id = BuiltinId(t.kind()); id != 0) return id;
  if (auto it = types_.find(&t); it != types_.end()) return it->second.id;
  switch (t.kind()) {
    case GobKind::kStruct:
      types_[&t] = TypeInfo{next_id_++, name};
      for (const GobField& f : t.fields()) {
        const GobType& ft = *f.type;
        AssignIds(ft, ft.name().empty() ? ft.text() : ft.name());
      }
      break;
    case GobKind::kSlice:
      types_[&t] = TypeInfo{0, name};
      AssignIds(*t.elem(), t.elem_is_pointer() ? std::string() : t.elem()->name());
      types_[&t].id = next_id_++;
      break;
    case GobKind::kMap:
      types_[&t] = TypeInfo{0, name};
      AssignIds(*t.key(), std::string());
      AssignIds(*t.elem(), std::string());
      types_[&t].id = next_id_++;
      break;
    default:
      break;
  }
  return types_.at(&t).id;
}

void GobEncoder::SendTypeDescriptor(std::string& w, std::string& b, const GobType& t) {
  if (sent_.count(&t) != 0) return;
  if (!SendType(w, b, t)) {
    sent_[&t] = BuiltinId(t.kind());
    sent_now_.push_back(&t);
  }
}

// Sends the definition of `t` and then those of the types inside it, each as a message of its
// own written to `w`. `b` is the buffer of the value being encoded: Go builds each definition
// at its end and writes out everything in it, so a definition needed inside an interface value
// ends the message that holds the start of that value.
bool GobEncoder::SendType(std::string& w, std::string& b, const GobType& t) {
  switch (t.kind()) {
    case GobKind::kStruct:
    case GobKind::kSlice:
    case GobKind::kMap:
      break;
    default:
      return false;
  }
  if (sent_.count(&t) != 0) return false;
  int32_t id = AssignIds(t, t.name());
  PutInt(b, -static_cast<int64_t>(id));
  PutWireType(b, t);
  WriteMessage(w, b);
  sent_[&t] = id;
  sent_now_.push_back(&t);
  switch (t.kind()) {
    case GobKind::kStruct:
      for (const GobField& f : t.fields()) SendType(w, b, *f.type);
      break;
    case GobKind::kSlice:
      SendType(w, b, *t.elem());
      break;
    case GobKind::kMap:
      SendType(w, b, *t.key());
      SendType(w, b, *t.elem());
      break;
    default:
      break;
  }
  return true;
}

// The wireType value that defines `t`: a record with one of the fields ArrayT (0), SliceT (1),
// StructT (2) or MapT (3) set.
void GobEncoder::PutWireType(std::string& b, const GobType& t) const {
  const TypeInfo& info = types_.at(&t);
  switch (t.kind()) {
    case GobKind::kStruct: {
      PutUint(b, 3);  // StructT
      PutUint(b, 1);  // structType.CommonType
      PutCommon(b, info.name, info.id);
      const std::vector<GobField>& fields = t.fields();
      if (!fields.empty()) {
        PutUint(b, 1);  // structType.Field
        PutUint(b, fields.size());
        for (const GobField& f : fields) {
          PutCommon(b, f.name, IdOf(*f.type));  // fieldType{Name, Id} has CommonType's form
        }
      }
      PutUint(b, 0);
      break;
    }
    case GobKind::kSlice:
      PutUint(b, 2);  // SliceT
      PutUint(b, 1);
      PutCommon(b, info.name, info.id);
      PutUint(b, 1);  // Elem
      PutInt(b, IdOf(*t.elem()));
      PutUint(b, 0);
      break;
    case GobKind::kMap:
      PutUint(b, 4);  // MapT
      PutUint(b, 1);
      PutCommon(b, info.name, info.id);
      PutUint(b, 1);  // Key
      PutInt(b, IdOf(*t.key()));
      PutUint(b, 1);  // Elem
      PutInt(b, IdOf(*t.elem()));
      PutUint(b, 0);
      break;
    default:
      break;
  }
  PutUint(b, 0);
}

// Appends the contents of message buffer `b` to `w` after their byte count, and empties `b`.
void GobEncoder::WriteMessage(std::string& w, std::string& b) {
  PutUint(w, b.size() - kCountRoom);
  w.append(b, kCountRoom, std::string::npos);
  b.resize(kCountRoom);
}

// A record is its fields; any other value at the top of a message (or of an interface value)
// is sent as a record of one field, number 0.
void GobEncoder::EncodeTop(std::string& b, const GobType& t, const void* v) {
  if (t.kind() == GobKind::kStruct) {
    EncodeStruct(b, t, v);
  } else {
    PutUint(b, 0);
    EncodeElem(b, t, v);
  }
}

void GobEncoder::EncodeStruct(std::string& b, const GobType& t, const void* v) {
  Nest nest(*this);
  int64_t last = -1;
  const std::vector<GobField>& fields = t.fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    const void* fv = fields[i].get(v);
    if (fv == nullptr || fields[i].type->IsZero(fv)) continue;
    PutUint(b, static_cast<uint64_t>(static_cast<int64_t>(i) - last));
    last = static_cast<int64_t>(i);
    EncodeElem(b, *fields[i].type, fv);
  }
  PutUint(b, 0);
}

void GobEncoder::EncodeElem(std::string& b, const GobType& t, const void* v) {
  switch (t.kind()) {
    case GobKind::kBool:
      PutUint(b, t.GetBool(v) ? 1 : 0);
      break;
    case GobKind::kInt:
      PutInt(b, t.GetInt(v));
      break;
    case GobKind::kUint:
      PutUint(b, t.GetUint(v));
      break;
    case GobKind::kFloat:
      PutFloat(b, t.GetFloat(v));
      break;
    case GobKind::kBytes:
    case GobKind::kString:
      PutBytes(b, t.GetBytes(v));
      break;
    case GobKind::kInterface:
      EncodeInterface(b, t.GetAny(v));
      break;
    case GobKind::kStruct:
      EncodeStruct(b, t, v);
      break;
    case GobKind::kSlice: {
      Nest nest(*this);
      size_t n = t.Len(v);
      PutUint(b, n);
      for (size_t i = 0; i < n; ++i) EncodeElem(b, *t.elem(), t.At(v, i));
      break;
    }
    case GobKind::kMap: {
      Nest nest(*this);
      PutUint(b, t.Len(v));
      t.ForEach(v, [&](const void* key, const void* elem) {
        EncodeElem(b, *t.key(), key);
        EncodeElem(b, *t.elem(), elem);
      });
      break;
    }
  }
}

// An interface value: the name of the concrete type (empty for nil), its type id, then the
// value with its byte count. Definitions the value needs go to the enclosing writer, those of
// values nested inside it into this value's own buffer.
void GobEncoder::EncodeInterface(std::string& b, const nlohmann::json& v) {
  if (v.is_null()) {
    PutUint(b, 0);
    return;
  }
  const GobType* t = gob_detail::ConcreteTypeOf(v);
  if (t == nullptr) throw EncodeFailure{"gob: a discarded JSON value cannot be encoded"};
  Nest nest(*this);
  PutBytes(b, t->text());
  SendTypeDescriptor(*writers_.back(), b, *t);
  PutInt(b, sent_.at(t));
  writers_.push_back(&b);
  std::string data(kCountRoom, '\0');
  EncodeTop(data, *t, &v);
  writers_.pop_back();
  WriteMessage(b, data);
}

}  // namespace tq::sniffer
