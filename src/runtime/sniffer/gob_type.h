// How C++ values map onto the typed object stream (Go's encoding/gob, the format the companion
// sniffer agent speaks).
//
// A `GobType` stands for one Go type of the peer: its kind (the gob wire kinds: booleans,
// signed and unsigned integers, floats, byte lists, texts, interface values, records, lists and
// maps), Go's name and text of the type (they appear in type definitions and error texts), and
// how to read and write a C++ value of it. Records are described once, as a list of fields bound
// to data members:
//
//   const GobValueType<Point>& PointType() {
//     static const auto* t = new GobRecordType<Point>(
//         "Point", "main.Point",
//         {MakeGobField<&Point::X>("X", GobInt<int64_t>()),
//          MakeGobField<&Point::Y>("Y", GobInt<int64_t>())});
//     return *t;
//   }
//
// A data member of type std::optional<T> stands for a Go pointer: empty is nil (the field is
// left out), present is sent even when zero. Interface values are nlohmann::json values: null
// is a nil interface; booleans, integers, unsigned integers, floats, strings and binary values
// travel as Go's bool, int, uint, float64, string and []uint8; arrays and objects as
// []interface {} and map[string]interface {}. Types are immutable, made once and never freed;
// they may be shared by any number of encoders and decoders on any threads.
//
// `GobTypeOf<T>::Get()` names the type of a record T for `GobEncoder::Encode` and
// `GobDecoder::Decode` (gob_records.h has the records of the sniffer link).
#ifndef TQ_RUNTIME_SNIFFER_GOB_TYPE_H_
#define TQ_RUNTIME_SNIFFER_GOB_TYPE_H_

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tq::sniffer {

enum class GobKind : uint8_t {
  kBool,
  kInt,
  kUint,
  kFloat,
  kBytes,
  kString,
  kInterface,
  kStruct,
  kSlice,
  kMap,
};

// The type ids every stream knows without a definition.
inline constexpr int32_t kGobBoolId = 1;
inline constexpr int32_t kGobIntId = 2;
inline constexpr int32_t kGobUintId = 3;
inline constexpr int32_t kGobFloatId = 4;
inline constexpr int32_t kGobBytesId = 5;
inline constexpr int32_t kGobStringId = 6;
inline constexpr int32_t kGobComplexId = 7;
inline constexpr int32_t kGobInterfaceId = 8;
// Type definitions carry ids from here up; an encoder gives its first type the id 65.
inline constexpr int32_t kGobFirstUserId = 64;

class GobType;

// One field of a record, in the record's order.
struct GobField {
  std::string name;
  const GobType* type;
  // The field's value in `record`, or nullptr when it is an empty optional (a nil pointer).
  const void* (*get)(const void* record);
  // The field's storage in `record`; an empty optional is made present first.
  void* (*make)(void* record);
};

class GobType {
 public:
  GobType(GobKind kind, std::string name, std::string text)
      : kind_(kind), name_(std::move(name)), text_(std::move(text)) {}
  virtual ~GobType() = default;
  GobType(const GobType&) = delete;
  GobType& operator=(const GobType&) = delete;

  GobKind kind() const { return kind_; }
  // Go's name of the type ("QuerySample", "uint64"); empty for unnamed types (lists, maps).
  const std::string& name() const { return name_; }
  // Go's text of the type ("api_client.QuerySample", "map[string][]uint8").
  const std::string& text() const { return text_; }

  // Whether a record leaves a field of this value out: false, 0, an empty text, byte list, list
  // or map, a null interface value. A record value is never zero.
  virtual bool IsZero(const void* v) const = 0;

  // Value access; a type answers only the calls of its own kind (others throw kit::Panic).
  // The setters of numbers return false when the value does not fit the C++ type.
  virtual bool GetBool(const void* v) const;
  virtual void SetBool(void* v, bool x) const;
  virtual int64_t GetInt(const void* v) const;
  virtual bool SetInt(void* v, int64_t x) const;
  virtual uint64_t GetUint(const void* v) const;
  virtual bool SetUint(void* v, uint64_t x) const;
  virtual double GetFloat(const void* v) const;
  virtual void SetFloat(void* v, double x) const;
  // Texts and byte lists.
  virtual std::string_view GetBytes(const void* v) const;
  virtual void SetBytes(void* v, std::string_view x) const;
  // Interface values.
  virtual const nlohmann::json& GetAny(const void* v) const;
  virtual void SetAny(void* v, nlohmann::json x) const;
  // Records.
  virtual const std::vector<GobField>& fields() const;
  // Lists and maps: the element type (and key type), and whether Go's element type is a pointer
  // (which changes the name the element's definition carries).
  virtual const GobType* elem() const { return nullptr; }
  virtual const GobType* key() const { return nullptr; }
  virtual bool elem_is_pointer() const { return false; }
  // Lists and maps: the number of elements (entries).
  virtual size_t Len(const void* v) const;
  // Lists.
  virtual const void* At(const void* v, size_t i) const;
  // Appends a zero element and returns it.
  virtual void* Append(void* v) const;
  // Maps: visits the entries in key order; adds `n` entries read by `read(key, elem)` (the
  // later of two equal keys wins). `read` may throw; the map then keeps what was added.
  virtual void ForEach(const void* v,
                       const std::function<void(const void* key, const void* elem)>& f) const;
  virtual void AddEntries(void* v, uint64_t n,
                          const std::function<void(void* key, void* elem)>& read) const;

 private:
  GobKind kind_;
  std::string name_;
  std::string text_;
};

// A GobType whose values are C++ values of type T.
template <class T>
class GobValueType : public GobType {
 public:
  using GobType::GobType;
};

// The type of a record T: specialise with `static const GobValueType<T>& Get();`.
template <class T>
struct GobTypeOf;

// How an unsigned number type reads and writes its value; specialise for wrapper types.
template <class T>
struct GobUintTraits {
  static_assert(std::is_unsigned_v<T>);
  static uint64_t Get(const T& v) { return v; }
  static bool Set(T& v, uint64_t x) {
    if (x > std::numeric_limits<T>::max()) return false;
    v = static_cast<T>(x);
    return true;
  }
};

template <class T>
class GobUintType final : public GobValueType<T> {
 public:
  GobUintType(std::string name, std::string text)
      : GobValueType<T>(GobKind::kUint, std::move(name), std::move(text)) {}
  bool IsZero(const void* v) const override { return GetUint(v) == 0; }
  uint64_t GetUint(const void* v) const override {
    return GobUintTraits<T>::Get(*static_cast<const T*>(v));
  }
  bool SetUint(void* v, uint64_t x) const override {
    return GobUintTraits<T>::Set(*static_cast<T*>(v), x);
  }
};

template <class T>
class GobIntType final : public GobValueType<T> {
  static_assert(std::is_signed_v<T> && std::is_integral_v<T>);

 public:
  GobIntType(std::string name, std::string text)
      : GobValueType<T>(GobKind::kInt, std::move(name), std::move(text)) {}
  bool IsZero(const void* v) const override { return *static_cast<const T*>(v) == 0; }
  int64_t GetInt(const void* v) const override { return *static_cast<const T*>(v); }
  bool SetInt(void* v, int64_t x) const override {
    if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) return false;
    *static_cast<T*>(v) = static_cast<T>(x);
    return true;
  }
};

// Go's unsigned and signed number types of the C++ width: uint8 ... uint64, int8 ... int64.
template <class T>
const GobValueType<T>& GobUint() {
  static const auto* t = new GobUintType<T>("uint" + std::to_string(8 * sizeof(T)),
                                            "uint" + std::to_string(8 * sizeof(T)));
  return *t;
}
template <class T>
const GobValueType<T>& GobInt() {
  static const auto* t = new GobIntType<T>("int" + std::to_string(8 * sizeof(T)),
                                           "int" + std::to_string(8 * sizeof(T)));
  return *t;
}
const GobValueType<double>& GobFloat64();
const GobValueType<bool>& GobBool();
// Go's string, and []byte held in a std::string.
const GobValueType<std::string>& GobString();
const GobValueType<std::string>& GobByteSlice();
// Go's interface{}, held as a JSON value (see the top of this file).
const GobValueType<nlohmann::json>& GobInterface();

// A record: Go's struct type with the given fields, sent in this order.
template <class R>
class GobRecordType final : public GobValueType<R> {
 public:
  GobRecordType(std::string name, std::string text, std::vector<GobField> fields)
      : GobValueType<R>(GobKind::kStruct, std::move(name), std::move(text)),
        fields_(std::move(fields)) {}
  bool IsZero(const void*) const override { return false; }
  const std::vector<GobField>& fields() const override { return fields_; }

 private:
  std::vector<GobField> fields_;
};

// A list (Go's slice) held in a std::vector.
template <class E>
class GobListType final : public GobValueType<std::vector<E>> {
 public:
  // `text` is Go's text of the slice type, `elem_is_pointer` whether Go's elements are pointers.
  GobListType(std::string text, const GobValueType<E>& elem, bool elem_is_pointer)
      : GobValueType<std::vector<E>>(GobKind::kSlice, "", std::move(text)),
        elem_(&elem),
        elem_is_pointer_(elem_is_pointer) {}
  bool IsZero(const void* v) const override { return Vec(v).empty(); }
  const GobType* elem() const override { return elem_; }
  bool elem_is_pointer() const override { return elem_is_pointer_; }
  size_t Len(const void* v) const override { return Vec(v).size(); }
  const void* At(const void* v, size_t i) const override { return &Vec(v)[i]; }
  void* Append(void* v) const override { return &static_cast<std::vector<E>*>(v)->emplace_back(); }

 private:
  static const std::vector<E>& Vec(const void* v) { return *static_cast<const std::vector<E>*>(v); }
  const GobType* elem_;
  bool elem_is_pointer_;
};

// A map held in a std::map. An empty map stands for Go's nil map and is left out of records.
template <class K, class E>
class GobMapType final : public GobValueType<std::map<K, E>> {
 public:
  GobMapType(std::string text, const GobValueType<K>& key, const GobValueType<E>& elem)
      : GobValueType<std::map<K, E>>(GobKind::kMap, "", std::move(text)),
        key_(&key),
        elem_(&elem) {}
  bool IsZero(const void* v) const override { return Map(v).empty(); }
  const GobType* elem() const override { return elem_; }
  const GobType* key() const override { return key_; }
  size_t Len(const void* v) const override { return Map(v).size(); }
  void ForEach(const void* v,
               const std::function<void(const void*, const void*)>& f) const override {
    for (const auto& [k, e] : Map(v)) f(&k, &e);
  }
  void AddEntries(void* v, uint64_t n,
                  const std::function<void(void*, void*)>& read) const override {
    auto& m = *static_cast<std::map<K, E>*>(v);
    for (uint64_t i = 0; i < n; ++i) {
      K k{};
      E e{};
      read(&k, &e);
      m.insert_or_assign(std::move(k), std::move(e));
    }
  }

 private:
  static const std::map<K, E>& Map(const void* v) { return *static_cast<const std::map<K, E>*>(v); }
  const GobType* key_;
  const GobType* elem_;
};

namespace gob_detail {
template <class M>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
  using Class = C;
  using Value = V;
};
template <class V>
struct Optional : std::false_type {};
template <class V>
struct Optional<std::optional<V>> : std::true_type {
  using Inner = V;
};
}  // namespace gob_detail

// The field `name` bound to the data member `Member` (of type T or std::optional<T>).
template <auto Member, class T>
GobField MakeGobField(std::string name, const GobValueType<T>& type) {
  using Class = typename gob_detail::MemberOf<decltype(Member)>::Class;
  using Value = typename gob_detail::MemberOf<decltype(Member)>::Value;
  if constexpr (gob_detail::Optional<Value>::value) {
    static_assert(std::is_same_v<typename gob_detail::Optional<Value>::Inner, T>);
    return GobField{std::move(name), &type,
                    [](const void* r) -> const void* {
                      const auto& o = static_cast<const Class*>(r)->*Member;
                      return o.has_value() ? &*o : nullptr;
                    },
                    [](void* r) -> void* {
                      auto& o = static_cast<Class*>(r)->*Member;
                      if (!o.has_value()) o.emplace();
                      return &*o;
                    }};
  } else {
    static_assert(std::is_same_v<Value, T>);
    return GobField{
        std::move(name), &type,
        [](const void* r) -> const void* { return &(static_cast<const Class*>(r)->*Member); },
        [](void* r) -> void* { return &(static_cast<Class*>(r)->*Member); }};
  }
}

namespace gob_detail {
// The Go type that carries the non-null JSON value `v` inside an interface value; an interface
// value names it by Go's text of the type. nullptr for a value with no Go form (a discarded
// JSON value).
const GobType* ConcreteTypeOf(const nlohmann::json& v);
}  // namespace gob_detail

}  // namespace tq::sniffer

#endif  // TQ_RUNTIME_SNIFFER_GOB_TYPE_H_
