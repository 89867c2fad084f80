#include "runtime/sniffer/gob_decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/sniffer/gob_wire.h"

namespace tq::sniffer {

namespace {

using Json = nlohmann::json;

// A failure, caught at the entry point. `stream` marks failures that leave the position in the
// stream unknown, so that the decoder cannot go on.
struct DecodeFailure {
  kit::Error error;
  bool stream;
};

[[noreturn]] void Fail(std::string text) {
  throw DecodeFailure{kit::Error(std::move(text)), false};
}
[[noreturn]] void FailStream(kit::Error error) { throw DecodeFailure{std::move(error), true}; }

constexpr size_t kReadChunk = 64 * 1024;

// A type definition received from the peer.
struct WireType {
  enum class Kind { kArray, kSlice, kStruct, kMap, kBinary, kText };
  Kind kind = Kind::kStruct;
  std::string name;
  int32_t elem = 0;
  int32_t key = 0;
  int64_t len = 0;
  std::vector<std::pair<std::string, int32_t>> fields;
};

bool IsBuiltin(int32_t id) { return id >= kGobBoolId && id <= kGobInterfaceId; }

// The text of a map key inside an interface value: a text as it is, anything else as JSON.
std::string KeyText(const Json& key) {
  if (key.is_string()) return key.get<std::string>();
  return key.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

class GobDecoder::Impl {
 public:
  Impl(GobSource& source, GobLimits limits) : src_(source), lim_(limits), in_(kReadChunk) {}

  kit::Status DecodeValue(const GobType& type, void* out);

 private:
  // How a record of the peer's type maps onto a C++ record: per field of the peer's type, the
  // C++ field it is read into (nullptr: read and dropped).
  struct Plan {
    const WireType* wire;
    std::vector<const GobField*> local;
  };

  class Nest {
   public:
    explicit Nest(Impl& d) : d_(d) {
      if (++d_.depth_ > d_.lim_.max_depth) {
        Fail(fmt::format("gob: value nested more than {} levels deep", d_.lim_.max_depth));
      }
    }
    ~Nest() { --d_.depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    Impl& d_;
  };

  // Input.
  bool Fill();
  uint64_t ReadStreamUint(const char* eof_text);
  void RecvMessage(const char* eof_text);
  size_t Remaining() const { return msg_.size() - pos_; }
  uint64_t ReadUint();
  int64_t ReadInt() { return gob_detail::UnZigZag(ReadUint()); }
  int32_t ReadTypeId();
  std::string_view ReadBytes(const char* what);

  // Type definitions.
  int32_t DecodeTypeSequence(bool in_value);
  void RecvType(int32_t id);
  WireType ReadWireType();
  void ReadCommon(WireType& w);
  template <class F>
  void ReadFields(size_t count, F&& field);
  void NeedElement(const char* what, uint64_t n);
  void ChargeType(size_t bytes);
  const WireType* FindWire(int32_t id) const;
  std::string WireText(int32_t id) const;

  // Values into C++ types.
  const Plan& PlanFor(int32_t id, const GobType& local);
  bool Compatible(const GobType& local, int32_t id) const;
  void Compile(const GobType& local, int32_t id);
  void DecodeInto(const GobType& local, int32_t id, void* v);
  void DecodeStruct(const Plan& plan, void* v);

  // Values of any type, into JSON (or dropped when `out` is nullptr).
  void Walk(int32_t id, Json* out);
  void WalkStruct(const WireType& w, Json* out);
  void ReadInterface(Json* out);
  void Spend();

  GobSource& src_;
  const GobLimits lim_;
  std::vector<char> in_;
  size_t in_pos_ = 0;
  size_t in_len_ = 0;
  std::string msg_;
  size_t pos_ = 0;
  std::unordered_map<int32_t, WireType> wire_;
  size_t type_bytes_ = 0;
  std::map<std::pair<int32_t, const GobType*>, Plan> plans_;
  std::optional<kit::Error> broken_;
  // Per value.
  size_t value_bytes_ = 0;
  size_t elements_ = 0;
  size_t depth_ = 0;
  const std::string* field_name_ = nullptr;
};

GobDecoder::GobDecoder(GobSource& source, GobLimits limits)
    : impl_(std::make_unique<Impl>(source, limits)) {}

GobDecoder::~GobDecoder() = default;

kit::Status GobDecoder::DecodeValue(const GobType& type, void* out) {
  return impl_->DecodeValue(type, out);
}

kit::Status GobDecoder::Impl::DecodeValue(const GobType& type, void* out) {
  if (broken_) return *broken_;
  // Whatever is left of the last message is dropped, as Go does.
  if (msg_.capacity() > (size_t{1} << 20)) std::string().swap(msg_);
  msg_.clear();
  pos_ = 0;
  value_bytes_ = 0;
  elements_ = 0;
  depth_ = 0;
  field_name_ = nullptr;
  try {
    int32_t id = DecodeTypeSequence(false);
    if (type.kind() == GobKind::kStruct) {
      DecodeStruct(PlanFor(id, type), out);
    } else {
      if (!Compatible(type, id)) {
        Fail(fmt::format("gob: decoding into local type {}, received remote type {}", type.text(),
                         WireText(id)));
      }
      Compile(type, id);
      if (ReadUint() != 0) Fail("gob: decode: corrupted data: non-zero delta for singleton");
      DecodeInto(type, id, out);
    }
  } catch (DecodeFailure& f) {
    if (f.stream) broken_ = f.error;
    return std::move(f.error);
  }
  return kit::Ok();
}

// Reads more of the stream into the read-ahead buffer; false at the end of the stream.
bool GobDecoder::Impl::Fill() {
  kit::Result<size_t> got = src_.Read(in_.data(), in_.size());
  if (!got.ok()) FailStream(got.error());
  in_pos_ = 0;
  in_len_ = std::min(*got, in_.size());
  return in_len_ != 0;
}

// An unsigned number read from the stream itself (a message's byte count).
uint64_t GobDecoder::Impl::ReadStreamUint(const char* eof_text) {
  if (in_pos_ == in_len_ && !Fill()) FailStream(kit::Error(eof_text));
  auto b = static_cast<uint8_t>(in_[in_pos_++]);
  if (b <= 0x7f) return b;
  int n = -static_cast<int8_t>(b);
  if (n > 8) FailStream(kit::Error("gob: encoded unsigned integer out of range"));
  uint64_t x = 0;
  for (int i = 0; i < n; ++i) {
    if (in_pos_ == in_len_ && !Fill()) FailStream(kit::Error("unexpected EOF"));
    x = x << 8 | static_cast<uint8_t>(in_[in_pos_++]);
  }
  return x;
}

// Reads the next message; the end of the stream before it fails with `eof_text`.
void GobDecoder::Impl::RecvMessage(const char* eof_text) {
  uint64_t n = ReadStreamUint(eof_text);
  if (n == 0) FailStream(kit::Error("gob: empty message"));
  if (n > lim_.max_message_bytes - value_bytes_) {
    FailStream(kit::Error(fmt::format("gob: message too large: {} bytes for one value (limit {})",
                                      value_bytes_ + n, lim_.max_message_bytes)));
  }
  value_bytes_ += n;
  msg_.clear();
  pos_ = 0;
  // Grows with the bytes that arrive, never ahead of them.
  while (msg_.size() < n) {
    if (in_pos_ == in_len_ && !Fill()) FailStream(kit::Error("unexpected EOF"));
    size_t take = std::min<uint64_t>(in_len_ - in_pos_, n - msg_.size());
    msg_.append(in_.data() + in_pos_, take);
    in_pos_ += take;
  }
}

uint64_t GobDecoder::Impl::ReadUint() {
  if (pos_ >= msg_.size()) Fail("unexpected EOF");
  auto b = static_cast<uint8_t>(msg_[pos_++]);
  if (b <= 0x7f) return b;
  int n = -static_cast<int8_t>(b);
  if (n > 8) Fail("gob: encoded unsigned integer out of range");
  if (static_cast<size_t>(n) > Remaining()) {
    Fail(fmt::format("gob: invalid uint data length {}: exceeds input size {}", n, Remaining()));
  }
  uint64_t x = 0;
  for (int i = 0; i < n; ++i) x = x << 8 | static_cast<uint8_t>(msg_[pos_++]);
  return x;
}

int32_t GobDecoder::Impl::ReadTypeId() {
  int64_t id = ReadInt();
  if (id < std::numeric_limits<int32_t>::min() || id > std::numeric_limits<int32_t>::max()) {
    Fail(fmt::format("gob: bad data: type id {} out of range", id));
  }
  return static_cast<int32_t>(id);
}

// A count and that many bytes; the view lasts until the next message is read.
std::string_view GobDecoder::Impl::ReadBytes(const char* what) {
  uint64_t n = ReadUint();
  if (n > Remaining()) {
    Fail(fmt::format("gob: invalid {} length {}: exceeds input size {}", what, n, Remaining()));
  }
  if (n > lim_.max_string_bytes) {
    Fail(fmt::format("gob: {} of {} bytes is over the limit of {} bytes", what, n,
                     lim_.max_string_bytes));
  }
  std::string_view s(msg_.data() + pos_, n);
  pos_ += n;
  return s;
}

// Reads type definitions until the type id of a value, which it returns. Inside an interface
// value (`in_value`) the definitions may come in messages of their own that end the current
// one, or inline, each followed by the byte count of what comes after it.
int32_t GobDecoder::Impl::DecodeTypeSequence(bool in_value) {
  bool first = true;
  for (;;) {
    if (Remaining() == 0) RecvMessage(first && !in_value ? "EOF" : "unexpected EOF");
    int32_t id = ReadTypeId();
    if (id >= 0) return id;
    if (id == std::numeric_limits<int32_t>::min()) Fail("gob: bad data: type id out of range");
    RecvType(-id);
    if (Remaining() > 0) {
      if (!in_value) Fail("gob: extra data in buffer");
      ReadUint();
    }
    first = false;
  }
}

void GobDecoder::Impl::RecvType(int32_t id) {
  if (id < kGobFirstUserId || wire_.count(id) != 0) Fail("gob: duplicate type received");
  WireType w = ReadWireType();
  wire_.emplace(id, std::move(w));
}

void GobDecoder::Impl::ChargeType(size_t bytes) {
  type_bytes_ += bytes;
  if (type_bytes_ > lim_.max_type_bytes) {
    Fail(fmt::format("gob: type definitions of the stream exceed the limit of {} bytes",
                     lim_.max_type_bytes));
  }
}

// A record of `count` fields: calls `field(n)` for each field number n present. The record ends
// at a zero delta or at the end of the message.
template <class F>
void GobDecoder::Impl::ReadFields(size_t count, F&& field) {
  int64_t num = -1;
  while (Remaining() > 0) {
    uint64_t delta = ReadUint();
    if (delta == 0) break;
    if (delta > static_cast<uint64_t>(static_cast<int64_t>(count) - 1 - num)) {
      Fail("gob: bad data: field numbers out of bounds");
    }
    num += static_cast<int64_t>(delta);
    field(static_cast<size_t>(num));
  }
}

// Before each of the `n` elements of a list or entries of a map: every element takes at least
// one byte, so a count that the message cannot hold fails here, before anything is made.
void GobDecoder::Impl::NeedElement(const char* what, uint64_t n) {
  if (Remaining() == 0) {
    Fail(fmt::format("gob: decoding {}: length exceeds input size ({} elements)", what, n));
  }
}

void GobDecoder::Impl::ReadCommon(WireType& w) {
  ReadFields(2, [&](size_t f) {
    if (f == 0) {
      w.name = std::string(ReadBytes("type name"));
      ChargeType(w.name.size());
    } else {
      ReadTypeId();  // the id again; the message's id is the one that counts
    }
  });
}

// A wireType value: exactly one of ArrayT, SliceT, StructT, MapT, GobEncoderT,
// BinaryMarshalerT and TextMarshalerT.
WireType GobDecoder::Impl::ReadWireType() {
  WireType w;
  int kinds = 0;
  ChargeType(sizeof(WireType));
  ReadFields(7, [&](size_t f) {
    ++kinds;
    switch (f) {
      case 0:
        w.kind = WireType::Kind::kArray;
        ReadFields(3, [&](size_t g) {
          if (g == 0) ReadCommon(w);
          if (g == 1) w.elem = ReadTypeId();
          if (g == 2) w.len = ReadInt();
        });
        break;
      case 1:
        w.kind = WireType::Kind::kSlice;
        ReadFields(2, [&](size_t g) {
          if (g == 0) ReadCommon(w);
          if (g == 1) w.elem = ReadTypeId();
        });
        break;
      case 2:
        w.kind = WireType::Kind::kStruct;
        ReadFields(2, [&](size_t g) {
          if (g == 0) {
            ReadCommon(w);
            return;
          }
          uint64_t n = ReadUint();
          for (uint64_t i = 0; i < n; ++i) {
            NeedElement("array or slice", n);
            std::pair<std::string, int32_t> field;
            ReadFields(2, [&](size_t h) {
              if (h == 0) field.first = std::string(ReadBytes("field name"));
              if (h == 1) field.second = ReadTypeId();
            });
            ChargeType(sizeof(field) + field.first.size());
            w.fields.push_back(std::move(field));
          }
        });
        break;
      case 3:
        w.kind = WireType::Kind::kMap;
        ReadFields(3, [&](size_t g) {
          if (g == 0) ReadCommon(w);
          if (g == 1) w.key = ReadTypeId();
          if (g == 2) w.elem = ReadTypeId();
        });
        break;
      default:
        w.kind = f == 6 ? WireType::Kind::kText : WireType::Kind::kBinary;
        ReadFields(1, [&](size_t) { ReadCommon(w); });
        break;
    }
  });
  if (kinds != 1) Fail("gob: bad data: malformed type definition");
  return w;
}

const WireType* GobDecoder::Impl::FindWire(int32_t id) const {
  auto it = wire_.find(id);
  return it == wire_.end() ? nullptr : &it->second;
}

std::string GobDecoder::Impl::WireText(int32_t id) const {
  static constexpr const char* kBuiltin[] = {"",      "bool",   "int",     "uint",     "float",
                                             "bytes", "string", "complex", "interface"};
  if (IsBuiltin(id)) return kBuiltin[id];
  const WireType* w = FindWire(id);
  if (w == nullptr) return fmt::format("type id {}", id);
  if (!w->name.empty()) return w->name;
  switch (w->kind) {
    case WireType::Kind::kArray:
      return "array";
    case WireType::Kind::kSlice:
      return "slice";
    case WireType::Kind::kStruct:
      return "struct";
    case WireType::Kind::kMap:
      return "map";
    default:
      return "encoded value";
  }
}

// Matches the peer's record type `id` with the C++ record `local`, once per pair: fields by
// name, with compatible types (signed with signed, unsigned with unsigned, and so on).
const GobDecoder::Impl::Plan& GobDecoder::Impl::PlanFor(int32_t id, const GobType& local) {
  auto key = std::make_pair(id, &local);
  if (auto it = plans_.find(key); it != plans_.end()) return it->second;
  const WireType* w = FindWire(id);
  if (w == nullptr && !IsBuiltin(id)) Fail("gob: unknown type id or corrupted data");
  if (w == nullptr || w->kind != WireType::Kind::kStruct) {
    Fail(fmt::format("gob: type mismatch in decoder: want struct type {}; got non-struct",
                     local.text()));
  }
  Plan plan{w, std::vector<const GobField*>(w->fields.size(), nullptr)};
  size_t matched = 0;
  for (size_t i = 0; i < w->fields.size(); ++i) {
    for (const GobField& f : local.fields()) {
      if (f.name != w->fields[i].first) continue;
      if (!Compatible(*f.type, w->fields[i].second)) {
        Fail(fmt::format("gob: wrong type ({}) for received field {}.{}", f.type->text(), w->name,
                         f.name));
      }
      plan.local[i] = &f;
      ++matched;
      break;
    }
  }
  if (matched == 0 && !local.fields().empty() && !w->fields.empty()) {
    Fail(fmt::format("gob: type mismatch: no fields matched compiling decoder for {}",
                     local.name()));
  }
  for (size_t i = 0; i < plan.local.size(); ++i) {
    if (plan.local[i] != nullptr) Compile(*plan.local[i]->type, w->fields[i].second);
  }
  return plans_.emplace(key, std::move(plan)).first->second;
}

bool GobDecoder::Impl::Compatible(const GobType& local, int32_t id) const {
  switch (local.kind()) {
    case GobKind::kBool:
      return id == kGobBoolId;
    case GobKind::kInt:
      return id == kGobIntId;
    case GobKind::kUint:
      return id == kGobUintId;
    case GobKind::kFloat:
      return id == kGobFloatId;
    case GobKind::kBytes:
      return id == kGobBytesId;
    case GobKind::kString:
      return id == kGobStringId;
    case GobKind::kInterface:
      return id == kGobInterfaceId;
    case GobKind::kSlice: {
      const WireType* w = FindWire(id);
      return w != nullptr && w->kind == WireType::Kind::kSlice &&
             Compatible(*local.elem(), w->elem);
    }
    case GobKind::kMap: {
      const WireType* w = FindWire(id);
      return w != nullptr && w->kind == WireType::Kind::kMap && Compatible(*local.key(), w->key) &&
             Compatible(*local.elem(), w->elem);
    }
    case GobKind::kStruct:
      return true;  // matched field by field when compiled
  }
  return false;
}

// Checks the records inside a compatible type before any value is read.
void GobDecoder::Impl::Compile(const GobType& local, int32_t id) {
  switch (local.kind()) {
    case GobKind::kStruct:
      PlanFor(id, local);
      break;
    case GobKind::kSlice:
      Compile(*local.elem(), FindWire(id)->elem);
      break;
    case GobKind::kMap:
      Compile(*local.key(), FindWire(id)->key);
      Compile(*local.elem(), FindWire(id)->elem);
      break;
    default:
      break;
  }
}

// Reads a value of the peer's type `id` into `v`, of the compatible C++ type `local`.
void GobDecoder::Impl::DecodeInto(const GobType& local, int32_t id, void* v) {
  auto out_of_range = [&]() {
    Fail(fmt::format("gob: value for \"{}\" out of range",
                     field_name_ != nullptr ? *field_name_ : local.text()));
  };
  switch (local.kind()) {
    case GobKind::kBool:
      local.SetBool(v, ReadUint() != 0);
      break;
    case GobKind::kInt:
      if (!local.SetInt(v, ReadInt())) out_of_range();
      break;
    case GobKind::kUint:
      if (!local.SetUint(v, ReadUint())) out_of_range();
      break;
    case GobKind::kFloat:
      local.SetFloat(v, gob_detail::FloatFromBits(ReadUint()));
      break;
    case GobKind::kBytes:
      local.SetBytes(v, ReadBytes("byte slice"));
      break;
    case GobKind::kString:
      local.SetBytes(v, ReadBytes("string"));
      break;
    case GobKind::kInterface: {
      Json j;
      ReadInterface(&j);
      local.SetAny(v, std::move(j));
      break;
    }
    case GobKind::kStruct:
      DecodeStruct(PlanFor(id, local), v);
      break;
    case GobKind::kSlice: {
      Nest nest(*this);
      const int32_t elem = FindWire(id)->elem;
      uint64_t n = ReadUint();
      for (uint64_t i = 0; i < n; ++i) {
        NeedElement("array or slice", n);
        Spend();
        DecodeInto(*local.elem(), elem, local.Append(v));
      }
      break;
    }
    case GobKind::kMap: {
      Nest nest(*this);
      const WireType* w = FindWire(id);
      uint64_t n = ReadUint();
      local.AddEntries(v, n, [&](void* key, void* elem) {
        NeedElement("map", n);
        Spend();
        DecodeInto(*local.key(), w->key, key);
        DecodeInto(*local.elem(), w->elem, elem);
      });
      break;
    }
  }
}

// The fields of a record: (field number delta, value) pairs up to a zero delta or the end of
// the message.
void GobDecoder::Impl::DecodeStruct(const Plan& plan, void* v) {
  Nest nest(*this);
  const std::string* outer = field_name_;
  ReadFields(plan.local.size(), [&](size_t num) {
    const int32_t id = plan.wire->fields[num].second;
    if (const GobField* f = plan.local[num]) {
      field_name_ = &f->name;
      DecodeInto(*f->type, id, f->make(v));
    } else {
      Walk(id, nullptr);
    }
  });
  field_name_ = outer;
}

void GobDecoder::Impl::Spend() {
  if (++elements_ > lim_.max_elements) {
    Fail(fmt::format("gob: value has more than {} elements", lim_.max_elements));
  }
}

void GobDecoder::Impl::Walk(int32_t id, Json* out) {
  switch (id) {
    case kGobBoolId: {
      bool b = ReadUint() != 0;
      if (out != nullptr) *out = b;
      return;
    }
    case kGobIntId: {
      int64_t i = ReadInt();
      if (out != nullptr) *out = i;
      return;
    }
    case kGobUintId: {
      uint64_t u = ReadUint();
      if (out != nullptr) *out = u;
      return;
    }
    case kGobFloatId: {
      double f = gob_detail::FloatFromBits(ReadUint());
      if (out != nullptr) *out = f;
      return;
    }
    case kGobBytesId: {
      std::string_view b = ReadBytes("byte slice");
      if (out != nullptr) *out = Json::binary(Json::binary_t::container_type(b.begin(), b.end()));
      return;
    }
    case kGobStringId: {
      std::string_view s = ReadBytes("string");
      if (out != nullptr) *out = std::string(s);
      return;
    }
    case kGobComplexId: {
      double re = gob_detail::FloatFromBits(ReadUint());
      double im = gob_detail::FloatFromBits(ReadUint());
      if (out != nullptr) *out = Json::array({re, im});
      return;
    }
    case kGobInterfaceId:
      ReadInterface(out);
      return;
    default:
      break;
  }
  const WireType* w = FindWire(id);
  if (w == nullptr) Fail(fmt::format("gob: bad data: undefined type id {}", id));
  switch (w->kind) {
    case WireType::Kind::kStruct:
      WalkStruct(*w, out);
      return;
    case WireType::Kind::kArray:
    case WireType::Kind::kSlice: {
      Nest nest(*this);
      uint64_t n = ReadUint();
      if (w->kind == WireType::Kind::kArray && n != static_cast<uint64_t>(w->len)) {
        Fail("gob: length mismatch in array");
      }
      if (out != nullptr) *out = Json::array();
      for (uint64_t i = 0; i < n; ++i) {
        NeedElement("array or slice", n);
        if (out == nullptr) {
          Walk(w->elem, nullptr);
          continue;
        }
        Spend();
        Json e;
        Walk(w->elem, &e);
        out->push_back(std::move(e));
      }
      return;
    }
    case WireType::Kind::kMap: {
      Nest nest(*this);
      uint64_t n = ReadUint();
      if (out != nullptr) *out = Json::object();
      for (uint64_t i = 0; i < n; ++i) {
        NeedElement("map", n);
        if (out == nullptr) {
          Walk(w->key, nullptr);
          Walk(w->elem, nullptr);
          continue;
        }
        Spend();
        Json k;
        Json e;
        Walk(w->key, &k);
        Walk(w->elem, &e);
        (*out)[KeyText(k)] = std::move(e);
      }
      return;
    }
    case WireType::Kind::kBinary:
    case WireType::Kind::kText: {
      std::string_view b = ReadBytes("encoded value");
      if (out == nullptr) return;
      if (w->kind == WireType::Kind::kText) {
        *out = std::string(b);
      } else {
        *out = Json::binary(Json::binary_t::container_type(b.begin(), b.end()));
      }
      return;
    }
  }
}

void GobDecoder::Impl::WalkStruct(const WireType& w, Json* out) {
  Nest nest(*this);
  if (out != nullptr) *out = Json::object();
  ReadFields(w.fields.size(), [&](size_t num) {
    const auto& [name, id] = w.fields[num];
    if (out == nullptr) {
      Walk(id, nullptr);
      return;
    }
    Spend();
    Json e;
    Walk(id, &e);
    (*out)[name] = std::move(e);
  });
}

// An interface value: the concrete type's name (empty for nil), type definitions, the type id,
// a byte count (not needed: the value is read in place) and the value, sent as a record or as a
// record of one field.
void GobDecoder::Impl::ReadInterface(Json* out) {
  uint64_t n = ReadUint();
  if (n > Remaining()) {
    Fail(fmt::format("gob: invalid type name length {}: exceeds input size {}", n, Remaining()));
  }
  pos_ += n;
  if (n == 0) {
    if (out != nullptr) *out = nullptr;
    return;
  }
  Nest nest(*this);
  if (out != nullptr) Spend();
  int32_t id = DecodeTypeSequence(true);
  ReadUint();
  const WireType* w = FindWire(id);
  if (w != nullptr && w->kind == WireType::Kind::kStruct) {
    WalkStruct(*w, out);
    return;
  }
  if (ReadUint() != 0) Fail("gob: decode: corrupted data: non-zero delta for singleton");
  Walk(id, out);
}

}  // namespace tq::sniffer
