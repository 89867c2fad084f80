// The value pretty printer: turns a value (a decoded server reply, a document, a record of the
// program) into readable text for log lines, on one line or indented over several, naming the
// types of records, maps and lists.
//
// C++ has no run-time reflection, so the printer works on `Value`, a small description of a
// value: its kind, its type, and its parts (record fields in declaration order with their names
// and whether they are public, map entries, list items, the target of a reference). `Describe`
// makes one from ordinary C++ values:
//   - bool, integers, floats and strings;
//   - std::vector (a list), std::map / std::unordered_map (a map), std::optional, raw and smart
//     pointers (a reference, absent when empty);
//   - a Value itself (a slot of any type: "interface{}");
//   - a record type that opts in with a static type name and a field list:
//         struct Member {
//           static constexpr std::string_view kPrettyType = "pkg.Member";
//           void PrettyFields(pretty::Fields& f) const { f.Public("A", a).Private("b", b); }
//           int a; std::string b;
//         };
//     and, when it has a text form, `std::string String() const`.
// JSON documents have their adapter in pretty/json.h, BSON documents in pretty/bson.h.
//
// Type names: a type text is what the value's type is written as ("int", "pkg.T", "[]string",
// "map[string]interface {}", "*pkg.T"); the printer shows the short name of a type: the type
// text itself for a named type (an identifier, optionally after "pkg."), and "interface{}" for
// any unnamed type (a list, map or reference type, the empty interface).
//
// Thread-safety: Values are immutable once made; printing is a pure function.
#ifndef TQ_FOUNDATION_PRETTY_PRETTY_H_
#define TQ_FOUNDATION_PRETTY_PRETTY_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tq::pretty {

class Value;

struct Field {
  std::string name;
  bool is_public = true;
  std::shared_ptr<const Value> value;
};

struct Entry {
  std::shared_ptr<const Value> key;
  std::shared_ptr<const Value> value;
};

class Value {
 public:
  enum class Kind {
    kNil,        // an absent value of any type: "<nil>"
    kBool,       // true / false
    kInt,        // signed: decimal
    kUint,       // unsigned: "0x" and hexadecimal digits
    kFloat,      // shortest form, exponent when the exponent is < -4 or >= 6
    kString,     // quoted
    kRecord,     // type name "{" fields "}"
    kMap,        // "map[K]V{" sorted entries "}", or "map[K]V(nil)"
    kList,       // "[]T{" items "}", or "[]T(nil)"
    kReference,  // "&" target, or "nil"
    kArray,      // fixed-size array: always in literal form
    kOpaque,     // a function, channel or other value given by its literal text
  };

  // An absent value of the empty interface type.
  Value();

  static Value Bool(bool v);
  static Value Int(int64_t v, std::string type = "int");
  static Value Uint(uint64_t v, std::string type = "uint");
  static Value Float(double v, std::string type = "float64");
  static Value String(std::string v, std::string type = "string");
  // A record; `text` is its text form when it has one.
  static Value Record(std::string type, std::vector<Field> fields,
                      std::optional<std::string> text = std::nullopt);
  // A present map with the declared key and value type texts.
  static Value Map(std::string key_type, std::string value_type, std::vector<Entry> entries);
  static Value NilMap(std::string key_type, std::string value_type);
  // A present list with the declared item type text.
  static Value List(std::string item_type, std::vector<Value> items);
  static Value NilList(std::string item_type);
  static Value Reference(Value target);
  static Value NilReference(std::string target_type);
  // A fixed-size array: type text "[N]T".
  static Value Array(std::string item_type, std::vector<Value> items);
  static Value Opaque(std::string type, std::string literal);

  Kind kind() const { return kind_; }
  // The type text ("" for an absent interface value): "int", "pkg.T", "map[K]V", "[]T", "*T",
  // "[N]T".
  const std::string& type() const { return type_; }
  // A map, list or reference with nothing behind it.
  bool absent() const { return absent_; }
  bool bool_value() const { return b_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double float_value() const { return f_; }
  // kString: the text; kOpaque: the literal.
  const std::string& string_value() const { return s_; }
  // kMap: the key type text.
  const std::string& key_type() const { return key_type_; }
  // kMap: the value type text; kList, kArray: the item type text; kReference: the target's.
  const std::string& item_type() const { return item_type_; }
  // kRecord: the text form, if the record has one.
  const std::optional<std::string>& text() const { return text_; }
  const std::vector<Field>& fields() const { return fields_; }
  const std::vector<Entry>& entries() const { return entries_; }
  // kList, kArray: the items; a present kReference: its target as the one item.
  const std::vector<Value>& items() const { return items_; }

 private:
  Kind kind_ = Kind::kNil;
  std::string type_;
  bool absent_ = false;              // map, list or reference with nothing behind it
  bool b_ = false;                   // kBool
  int64_t i_ = 0;                    // kInt
  uint64_t u_ = 0;                   // kUint
  double f_ = 0;                     // kFloat
  std::string s_;                    // kString, kOpaque
  std::string key_type_;             // kMap
  std::string item_type_;            // kMap (value type), kList, kArray, kReference (target type)
  std::optional<std::string> text_;  // kRecord
  std::vector<Field> fields_;        // kRecord
  std::vector<Entry> entries_;       // kMap
  std::vector<Value> items_;         // kList, kArray; kReference: the one target
};

// The short type name of a type text: the text itself when it names a type ("int", "pkg.T"),
// else "interface{}".
std::string FullName(std::string_view type_text);

// The full printer. `multi_line` puts each field, entry and item on its own line indented by
// two more blanks than `indent`; `text_forms` prints a record that has a text form as that text,
// quoted.
std::string prettyPrint(bool multi_line, bool text_forms, const std::string& indent,
                        const Value& v);
// prettyPrint with text forms and no indent.
std::string PrettyPrint(const Value& v, bool multi_line);
// prettyPrint on several lines, without text forms, no indent.
std::string PrettyPrintRaw(const Value& v);

// The literal form of a value, as in a private field.
std::string Literal(const Value& v);

// ---- Describing C++ values

class Fields;

template <class T>
concept PrettyRecord = requires(const T& v, Fields& f) {
  { T::kPrettyType } -> std::convertible_to<std::string_view>;
  v.PrettyFields(f);
};

template <class T>
struct TypeText;

template <class T>
Value Describe(const T& v);

// The field list of a record, in declaration order.
class Fields {
 public:
  template <class T>
  Fields& Public(std::string name, const T& v) {
    fields_.push_back(Field{std::move(name), true, std::make_shared<const Value>(Describe(v))});
    return *this;
  }
  template <class T>
  Fields& Private(std::string name, const T& v) {
    fields_.push_back(Field{std::move(name), false, std::make_shared<const Value>(Describe(v))});
    return *this;
  }
  std::vector<Field> Take() { return std::move(fields_); }

 private:
  std::vector<Field> fields_;
};

// Type texts of C++ types, as the printer names them.
template <class T>
struct TypeText {
  static std::string Get() {
    if constexpr (std::is_same_v<T, bool>) {
      return "bool";
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                         std::is_same_v<T, const char*>) {
      return "string";
    } else if constexpr (std::is_integral_v<T>) {
      std::string name = std::is_signed_v<T> ? "int" : "uint";
      return sizeof(T) == 1 ? name + "8" : name + std::to_string(sizeof(T) * 8);
    } else if constexpr (std::is_same_v<T, float>) {
      return "float32";
    } else if constexpr (std::is_floating_point_v<T>) {
      return "float64";
    } else if constexpr (std::is_same_v<T, Value>) {
      return "interface {}";
    } else if constexpr (PrettyRecord<T>) {
      return std::string(T::kPrettyType);
    } else {
      static_assert(sizeof(T) == 0, "no pretty type text for this type");
    }
  }
};
template <>
struct TypeText<int> {
  static std::string Get() { return "int"; }
};
template <>
struct TypeText<unsigned> {
  static std::string Get() { return "uint"; }
};
template <class T>
struct TypeText<std::vector<T>> {
  static std::string Get() { return "[]" + TypeText<T>::Get(); }
};
template <class K, class V, class C, class A>
struct TypeText<std::map<K, V, C, A>> {
  static std::string Get() { return "map[" + TypeText<K>::Get() + "]" + TypeText<V>::Get(); }
};
template <class K, class V, class H, class E, class A>
struct TypeText<std::unordered_map<K, V, H, E, A>> {
  static std::string Get() { return "map[" + TypeText<K>::Get() + "]" + TypeText<V>::Get(); }
};
template <class T>
struct TypeText<std::optional<T>> {
  static std::string Get() { return "*" + TypeText<T>::Get(); }
};
template <class T>
struct TypeText<T*> {
  static std::string Get() { return "*" + TypeText<T>::Get(); }
};
template <>
struct TypeText<const char*> {
  static std::string Get() { return "string"; }
};
template <class T>
struct TypeText<std::unique_ptr<T>> {
  static std::string Get() { return "*" + TypeText<T>::Get(); }
};
template <class T>
struct TypeText<std::shared_ptr<T>> {
  static std::string Get() { return "*" + TypeText<T>::Get(); }
};

namespace detail {

template <class T>
concept HasTextForm = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class M>
Value DescribeMap(const M& m) {
  std::vector<Entry> entries;
  entries.reserve(m.size());
  for (const auto& [k, v] : m) {
    entries.push_back(Entry{std::make_shared<const Value>(Describe(k)),
                            std::make_shared<const Value>(Describe(v))});
  }
  return Value::Map(TypeText<typename M::key_type>::Get(), TypeText<typename M::mapped_type>::Get(),
                    std::move(entries));
}

template <class T, class P>
Value DescribePointer(const P& p) {
  if (!p) return Value::NilReference(TypeText<T>::Get());
  return Value::Reference(Describe(*p));
}

}  // namespace detail

template <class T>
Value DescribeOther(const std::vector<T>& v);
template <class K, class V, class C, class A>
Value DescribeOther(const std::map<K, V, C, A>& m);
template <class K, class V, class H, class E, class A>
Value DescribeOther(const std::unordered_map<K, V, H, E, A>& m);
template <class T>
Value DescribeOther(const std::optional<T>& v);
template <class T>
Value DescribeOther(T* const& p);
template <class T>
Value DescribeOther(const std::unique_ptr<T>& p);
template <class T>
Value DescribeOther(const std::shared_ptr<T>& p);

template <class T>
Value Describe(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value::Bool(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) return Value::NilReference("string");
    }
    return Value::String(std::string(std::string_view(v)));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Value::Int(v, TypeText<T>::Get());
  } else if constexpr (std::is_integral_v<T>) {
    return Value::Uint(v, TypeText<T>::Get());
  } else if constexpr (std::is_floating_point_v<T>) {
    return Value::Float(v, TypeText<T>::Get());
  } else if constexpr (PrettyRecord<T>) {
    Fields f;
    v.PrettyFields(f);
    std::optional<std::string> text;
    if constexpr (detail::HasTextForm<T>) text = std::string(v.String());
    return Value::Record(std::string(T::kPrettyType), f.Take(), std::move(text));
  } else {
    return DescribeOther(v);
  }
}

template <class T>
Value DescribeOther(const std::vector<T>& v) {
  std::vector<Value> items;
  items.reserve(v.size());
  for (const T& item : v) items.push_back(Describe(item));
  return Value::List(TypeText<T>::Get(), std::move(items));
}
template <class K, class V, class C, class A>
Value DescribeOther(const std::map<K, V, C, A>& m) {
  return detail::DescribeMap(m);
}
template <class K, class V, class H, class E, class A>
Value DescribeOther(const std::unordered_map<K, V, H, E, A>& m) {
  return detail::DescribeMap(m);
}
template <class T>
Value DescribeOther(const std::optional<T>& v) {
  return detail::DescribePointer<T>(v);
}
template <class T>
Value DescribeOther(T* const& p) {
  return detail::DescribePointer<T>(p);
}
template <class T>
Value DescribeOther(const std::unique_ptr<T>& p) {
  return detail::DescribePointer<T>(p);
}
template <class T>
Value DescribeOther(const std::shared_ptr<T>& p) {
  return detail::DescribePointer<T>(p);
}

// The printers on any value that Describe takes.
template <class T>
std::string PrettyPrint(const T& v, bool multi_line) {
  return PrettyPrint(Describe(v), multi_line);
}
template <class T>
std::string PrettyPrintRaw(const T& v) {
  return PrettyPrintRaw(Describe(v));
}

}  // namespace tq::pretty

#endif  // TQ_FOUNDATION_PRETTY_PRETTY_H_
