/*
 * Supplies the ready-made types for plain C++ scalars and for JSON values, so that code can move
 * values through untyped pointers without knowing how they are stored. The base class's accessors
 * throw, and a concrete type overrides those that suit its kind. An interface value takes two
 * steps: GobInterface hands over the JSON value, then ConcreteTypeOf reads its tag and picks the
 * type that looks inside that same object. The types hold no values and the casts are unchecked,
 * so a caller must pair each pointer with the type that describes its storage.
 */
#include "runtime/sniffer/gob_type.h"

#include <string>

#include "kit/panic.h"

namespace tq::sniffer {

namespace {

// Being noreturn lets the value-returning defaults below end in this call without a return
// statement.
[[noreturn]] void WrongKind(const GobType& t, const char* call) {
  throw kit::Panic("gob: " + std::string(call) + " called on type " + t.text());
}

using Json = nlohmann::json;

const Json& J(const void* v) { return *static_cast<const Json*>(v); }
Json& J(void* v) { return *static_cast<Json*>(v); }

class DoubleType final : public GobValueType<double> {
 public:
  DoubleType() : GobValueType(GobKind::kFloat, "float64", "float64") {}
  // -0 is zero too, as for Go's `f != 0`.
  bool IsZero(const void* v) const override { return *static_cast<const double*>(v) == 0; }
  double GetFloat(const void* v) const override { return *static_cast<const double*>(v); }
  void SetFloat(void* v, double x) const override { *static_cast<double*>(v) = x; }
};

class BoolType final : public GobValueType<bool> {
 public:
  BoolType() : GobValueType(GobKind::kBool, "bool", "bool") {}
  bool IsZero(const void* v) const override { return !*static_cast<const bool*>(v); }
  bool GetBool(const void* v) const override { return *static_cast<const bool*>(v); }
  void SetBool(void* v, bool x) const override { *static_cast<bool*>(v) = x; }
};

// Serves both texts and byte lists, which share std::string as storage. The compiler cannot catch
// a mix-up of the two; only the kind, name and text passed in tell them apart.
class StringType final : public GobValueType<std::string> {
 public:
  StringType(GobKind kind, std::string name, std::string text)
      : GobValueType(kind, std::move(name), std::move(text)) {}
  bool IsZero(const void* v) const override { return static_cast<const std::string*>(v)->empty(); }
  std::string_view GetBytes(const void* v) const override {
    return *static_cast<const std::string*>(v);
  }
  void SetBytes(void* v, std::string_view x) const override {
    static_cast<std::string*>(v)->assign(x);
  }
};

class InterfaceType final : public GobValueType<Json> {
 public:
  InterfaceType() : GobValueType(GobKind::kInterface, "", "interface {}") {}
  // Only null counts as zero. An interface holding false or 0 is still a present value, unlike a
  // plain bool or number field.
  bool IsZero(const void* v) const override { return J(v).is_null(); }
  const Json& GetAny(const void* v) const override { return J(v); }
  void SetAny(void* v, Json x) const override { J(v) = std::move(x); }
};

// The Go types that carry JSON values inside interface values.

class JsonBool final : public GobValueType<Json> {
 public:
  JsonBool() : GobValueType(GobKind::kBool, "bool", "bool") {}
  bool IsZero(const void* v) const override { return !GetBool(v); }
  bool GetBool(const void* v) const override { return J(v).get<bool>(); }
  void SetBool(void* v, bool x) const override { J(v) = x; }
};

class JsonInt final : public GobValueType<Json> {
 public:
  JsonInt() : GobValueType(GobKind::kInt, "int", "int") {}
  bool IsZero(const void* v) const override { return GetInt(v) == 0; }
  int64_t GetInt(const void* v) const override { return J(v).get<int64_t>(); }
  // Any int64_t fits, so this cannot report a misfit. Assigning a signed number gives the value
  // the signed tag, even for 5, so ConcreteTypeOf maps it back to int.
  bool SetInt(void* v, int64_t x) const override {
    J(v) = x;
    return true;
  }
};

class JsonUint final : public GobValueType<Json> {
 public:
  JsonUint() : GobValueType(GobKind::kUint, "uint", "uint") {}
  bool IsZero(const void* v) const override { return GetUint(v) == 0; }
  uint64_t GetUint(const void* v) const override { return J(v).get<uint64_t>(); }
  bool SetUint(void* v, uint64_t x) const override {
    J(v) = x;
    return true;
  }
};

class JsonFloat final : public GobValueType<Json> {
 public:
  JsonFloat() : GobValueType(GobKind::kFloat, "float64", "float64") {}
  bool IsZero(const void* v) const override { return GetFloat(v) == 0; }
  double GetFloat(const void* v) const override { return J(v).get<double>(); }
  void SetFloat(void* v, double x) const override { J(v) = x; }
};

class JsonString final : public GobValueType<Json> {
 public:
  JsonString() : GobValueType(GobKind::kString, "string", "string") {}
  bool IsZero(const void* v) const override { return GetBytes(v).empty(); }
  // The view points into the string held by the JSON value, so it lasts only until that value is
  // changed or destroyed.
  std::string_view GetBytes(const void* v) const override {
    return J(v).get_ref<const std::string&>();
  }
  void SetBytes(void* v, std::string_view x) const override { J(v) = std::string(x); }
};

class JsonBytes final : public GobValueType<Json> {
 public:
  JsonBytes() : GobValueType(GobKind::kBytes, "", "[]uint8") {}
  bool IsZero(const void* v) const override { return GetBytes(v).empty(); }
  std::string_view GetBytes(const void* v) const override {
    const auto& b = J(v).get_binary();
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
  void SetBytes(void* v, std::string_view x) const override {
    J(v) = Json::binary(Json::binary_t::container_type(x.begin(), x.end()));
  }
};

class JsonList final : public GobValueType<Json> {
 public:
  JsonList() : GobValueType(GobKind::kSlice, "", "[]interface {}") {}
  bool IsZero(const void* v) const override { return J(v).empty(); }
  const GobType* elem() const override { return &GobInterface(); }
  size_t Len(const void* v) const override { return J(v).size(); }
  // The const operator[] neither checks the index nor grows the array, so i must be below Len(v).
  const void* At(const void* v, size_t i) const override { return &J(v)[i]; }
  void* Append(void* v) const override {
    Json& list = J(v);
    // A fresh JSON value is null, so the first append turns it into an array; an existing array
    // keeps its elements.
    if (!list.is_array()) list = Json::array();
    // Null is the zero interface value. Growing the array can move its elements, so a pointer from
    // an earlier Append must not be used after this.
    list.push_back(nullptr);
    return &list.back();
  }
};

class JsonMap final : public GobValueType<Json> {
 public:
  JsonMap() : GobValueType(GobKind::kMap, "", "map[string]interface {}") {}
  bool IsZero(const void* v) const override { return J(v).empty(); }
  const GobType* elem() const override { return &GobInterface(); }
  const GobType* key() const override { return &GobString(); }
  size_t Len(const void* v) const override { return J(v).size(); }
  void ForEach(const void* v,
               const std::function<void(const void*, const void*)>& f) const override {
    // Walks the underlying object container, because its keys are real strings whose addresses can
    // be passed on. It throws for a null value, although Len gives 0 for one.
    for (const auto& [k, e] : J(v).get_ref<const Json::object_t&>()) f(&k, &e);
  }
  void AddEntries(void* v, uint64_t n,
                  const std::function<void(void*, void*)>& read) const override {
    Json& m = J(v);
    // Done before the loop so that n == 0 still leaves an empty object and not null, which would
    // read as a nil interface.
    if (!m.is_object()) m = Json::object();
    for (uint64_t i = 0; i < n; ++i) {
      std::string k;
      Json e;
      // Both halves are read before the map is touched, so a throw here adds no half-filled entry.
      // With keys a, b, a the map ends with two entries, and a holds the third value.
      read(&k, &e);
      m[k] = std::move(e);
    }
  }
};

}  // namespace

// These defaults answer a call that does not suit the type's kind. They throw even where the
// signature returns bool, because false from SetInt or SetUint means that the number did not fit.
bool GobType::GetBool(const void*) const { WrongKind(*this, "GetBool"); }
void GobType::SetBool(void*, bool) const { WrongKind(*this, "SetBool"); }
int64_t GobType::GetInt(const void*) const { WrongKind(*this, "GetInt"); }
bool GobType::SetInt(void*, int64_t) const { WrongKind(*this, "SetInt"); }
uint64_t GobType::GetUint(const void*) const { WrongKind(*this, "GetUint"); }
bool GobType::SetUint(void*, uint64_t) const { WrongKind(*this, "SetUint"); }
double GobType::GetFloat(const void*) const { WrongKind(*this, "GetFloat"); }
void GobType::SetFloat(void*, double) const { WrongKind(*this, "SetFloat"); }
std::string_view GobType::GetBytes(const void*) const { WrongKind(*this, "GetBytes"); }
void GobType::SetBytes(void*, std::string_view) const { WrongKind(*this, "SetBytes"); }
const nlohmann::json& GobType::GetAny(const void*) const { WrongKind(*this, "GetAny"); }
void GobType::SetAny(void*, nlohmann::json) const { WrongKind(*this, "SetAny"); }
const std::vector<GobField>& GobType::fields() const { WrongKind(*this, "fields"); }
size_t GobType::Len(const void*) const { WrongKind(*this, "Len"); }
const void* GobType::At(const void*, size_t) const { WrongKind(*this, "At"); }
void* GobType::Append(void*) const { WrongKind(*this, "Append"); }
void GobType::ForEach(const void*, const std::function<void(const void*, const void*)>&) const {
  WrongKind(*this, "ForEach");
}
void GobType::AddEntries(void*, uint64_t, const std::function<void(void*, void*)>&) const {
  WrongKind(*this, "AddEntries");
}

// The function-local static is set up once even when threads race to the first call. The object is
// not deleted, so pointers to it held by fields and other types stay valid during program
// shutdown.
const GobValueType<double>& GobFloat64() {
  static const auto* t = new DoubleType();
  return *t;
}

const GobValueType<bool>& GobBool() {
  static const auto* t = new BoolType();
  return *t;
}

const GobValueType<std::string>& GobString() {
  static const auto* t = new StringType(GobKind::kString, "string", "string");
  return *t;
}

const GobValueType<std::string>& GobByteSlice() {
  static const auto* t = new StringType(GobKind::kBytes, "", "[]uint8");
  return *t;
}

const GobValueType<nlohmann::json>& GobInterface() {
  static const auto* t = new InterfaceType();
  return *t;
}

namespace gob_detail {

// The choice follows the JSON tag and not the number's value. A 5 parsed from JSON text is tagged
// unsigned and becomes uint, while a 5 assigned from an int is tagged signed and becomes int.
const GobType* ConcreteTypeOf(const nlohmann::json& v) {
  static const auto* boolean = new JsonBool();
  static const auto* integer = new JsonInt();
  static const auto* unsigned_integer = new JsonUint();
  static const auto* floating = new JsonFloat();
  static const auto* text = new JsonString();
  static const auto* bytes = new JsonBytes();
  static const auto* list = new JsonList();
  static const auto* map = new JsonMap();
  switch (v.type()) {
    case Json::value_t::boolean:
      return boolean;
    case Json::value_t::number_integer:
      return integer;
    case Json::value_t::number_unsigned:
      return unsigned_integer;
    case Json::value_t::number_float:
      return floating;
    case Json::value_t::string:
      return text;
    case Json::value_t::binary:
      return bytes;
    case Json::value_t::array:
      return list;
    case Json::value_t::object:
      return map;
    // Null has no concrete type either, so a caller must handle nil before it uses the result.
    case Json::value_t::null:
    case Json::value_t::discarded:
      break;
  }
  return nullptr;
}

}  // namespace gob_detail

}  // namespace tq::sniffer
