/*
 * Builds Value descriptions and renders them as text. Each factory sets the kind, the type text
 * and the members that kind uses; two recursive renderers then switch on the kind. prettyPrint
 * lays out maps, references, lists and records under short type names and hands the rest to
 * Literal, which writes full type texts and adds no line breaks. Literal never calls back into
 * prettyPrint, so everything beneath a private field or a fixed-size array stays in literal form.
 */
#include "foundation/pretty/pretty.h"

#include <fmt/format.h>

#include <algorithm>

#include "kit/gotext.h"

namespace tq::pretty {
namespace {

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

bool IsIdentifier(std::string_view s) {
  if (s.empty() || !IsIdentStart(s[0])) return false;
  return std::all_of(s.begin(), s.end(), IsIdentChar);
}

// The text a map key sorts and prints by: a string key is its text; any other key names its
// type only.
std::string KeyText(const Value& k) {
  if (k.kind() == Value::Kind::kString) return k.string_value();
  return "<" + k.type() + " Value>";
}

// Map entries in ascending byte order of their key texts.
std::vector<const Entry*> SortedEntries(const Value& m) {
  // Key texts are computed once per entry, not in each comparison. The returned pointers refer
  // into m's entries, so m must outlive them.
  std::vector<std::pair<std::string, const Entry*>> keyed;
  keyed.reserve(m.entries().size());
  for (const Entry& e : m.entries()) keyed.emplace_back(KeyText(*e.key), &e);
  // Stability matters for non-string keys: int keys 1 and 2 both have the text "<int Value>",
  // compare equal and so keep their entry order.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const Entry*> out;
  out.reserve(keyed.size());
  for (const auto& p : keyed) out.push_back(p.second);
  return out;
}

std::string QuoteTextForm(std::string text, bool multi_line) {
  // On one line, "a\nb" reaches Quote as "a b". The text is taken by value, so the record's own
  // copy is unchanged.
  if (!multi_line) std::replace(text.begin(), text.end(), '\n', ' ');
  return kit::Quote(text);
}

}  // namespace

Value::Value() = default;

Value Value::Bool(bool v) {
  Value r;
  r.kind_ = Kind::kBool;
  r.type_ = "bool";
  r.b_ = v;
  return r;
}

Value Value::Int(int64_t v, std::string type) {
  Value r;
  r.kind_ = Kind::kInt;
  r.type_ = std::move(type);
  r.i_ = v;
  return r;
}

Value Value::Uint(uint64_t v, std::string type) {
  Value r;
  r.kind_ = Kind::kUint;
  r.type_ = std::move(type);
  r.u_ = v;
  return r;
}

Value Value::Float(double v, std::string type) {
  Value r;
  r.kind_ = Kind::kFloat;
  r.type_ = std::move(type);
  r.f_ = v;
  return r;
}

Value Value::String(std::string v, std::string type) {
  Value r;
  r.kind_ = Kind::kString;
  r.type_ = std::move(type);
  r.s_ = std::move(v);
  return r;
}

Value Value::Record(std::string type, std::vector<Field> fields, std::optional<std::string> text) {
  Value r;
  r.kind_ = Kind::kRecord;
  r.type_ = std::move(type);
  r.fields_ = std::move(fields);
  r.text_ = std::move(text);
  return r;
}

Value Value::Map(std::string key_type, std::string value_type, std::vector<Entry> entries) {
  Value r = NilMap(std::move(key_type), std::move(value_type));
  // NilMap marks the map absent; without this reset an empty but present map would print as
  // "(nil)" instead of with braces.
  r.absent_ = false;
  r.entries_ = std::move(entries);
  return r;
}

Value Value::NilMap(std::string key_type, std::string value_type) {
  Value r;
  r.kind_ = Kind::kMap;
  // Composed first, because the next two statements move both arguments away.
  r.type_ = "map[" + key_type + "]" + value_type;
  r.key_type_ = std::move(key_type);
  r.item_type_ = std::move(value_type);
  r.absent_ = true;
  return r;
}

Value Value::List(std::string item_type, std::vector<Value> items) {
  Value r = NilList(std::move(item_type));
  r.absent_ = false;
  r.items_ = std::move(items);
  return r;
}

Value Value::NilList(std::string item_type) {
  Value r;
  r.kind_ = Kind::kList;
  r.type_ = "[]" + item_type;
  r.item_type_ = std::move(item_type);
  r.absent_ = true;
  return r;
}

Value Value::Reference(Value target) {
  // Copies the target's type text before the target itself is moved into items_.
  Value r = NilReference(target.type());
  r.absent_ = false;
  r.items_.push_back(std::move(target));
  return r;
}

Value Value::NilReference(std::string target_type) {
  Value r;
  r.kind_ = Kind::kReference;
  r.type_ = "*" + target_type;
  r.item_type_ = std::move(target_type);
  r.absent_ = true;
  return r;
}

Value Value::Array(std::string item_type, std::vector<Value> items) {
  Value r;
  r.kind_ = Kind::kArray;
  // The length must be read before items is moved: three uint8 items give "[3]uint8". absent_
  // stays false, so an empty array prints with braces.
  r.type_ = fmt::format("[{}]{}", items.size(), item_type);
  r.item_type_ = std::move(item_type);
  r.items_ = std::move(items);
  return r;
}

Value Value::Opaque(std::string type, std::string literal) {
  Value r;
  r.kind_ = Kind::kOpaque;
  r.type_ = std::move(type);
  r.s_ = std::move(literal);
  return r;
}

std::string FullName(std::string_view type_text) {
  // Splits at the first dot only. "pkg.T" passes, while "a.b.C" leaves "b.C", which is no
  // identifier, and becomes "interface{}", as do "[]string" and an empty text.
  const size_t dot = type_text.find('.');
  if (dot == std::string_view::npos) {
    if (IsIdentifier(type_text)) return std::string(type_text);
  } else if (IsIdentifier(type_text.substr(0, dot)) && IsIdentifier(type_text.substr(dot + 1))) {
    return std::string(type_text);
  }
  return "interface{}";
}

std::string Literal(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::kNil:
      return "<nil>";
    case K::kBool:
      return v.bool_value() ? "true" : "false";
    case K::kInt:
      return std::to_string(v.int_value());
    case K::kUint:
      // The type is not shown, only the base tells signed from unsigned: 255 prints as 0xff here
      // and as 255 for kInt.
      return fmt::format("0x{:x}", v.uint_value());
    case K::kFloat:
      return kit::FormatFloatV(v.float_value());
    case K::kString:
      return kit::Quote(v.string_value());
    case K::kOpaque:
      return v.string_value();
    case K::kRecord: {
      std::string out = v.type() + "{";
      for (size_t i = 0; i < v.fields().size(); ++i) {
        const Field& f = v.fields()[i];
        if (i > 0) out += ", ";
        out += f.name + ":" + Literal(*f.value);
      }
      return out + "}";
    }
    case K::kMap: {
      if (v.absent()) return v.type() + "(nil)";
      std::string out = v.type() + "{";
      bool first = true;
      for (const Entry* e : SortedEntries(v)) {
        if (!first) out += ", ";
        first = false;
        out += Literal(*e->key) + ":" + Literal(*e->value);
      }
      return out + "}";
    }
    case K::kList:
    case K::kArray: {
      // Only a list can be absent here, since Array never sets the flag.
      if (v.absent()) return v.type() + "(nil)";
      std::string out = v.type() + "{";
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i > 0) out += ", ";
        out += Literal(v.items()[i]);
      }
      return out + "}";
    }
    case K::kReference: {
      // The parentheses keep the star with the type, as in "(*pkg.T)(nil)".
      if (v.absent()) return "(" + v.type() + ")(nil)";
      // Appended: g++ 12 at -O3 takes "&" + <temporary> for overlapping copies (-Wrestrict).
      std::string out = "&";
      out += Literal(v.items()[0]);
      return out;
    }
  }
  return "<nil>";
}

std::string prettyPrint(bool multi_line, bool text_forms, const std::string& indent,
                        const Value& v) {
  // With an empty indent, the list 1, 2 opens with "{", a newline and two blanks, separates with a
  // comma, a newline and two blanks, and closes right after the 2. On one line the indent is never
  // written.
  const std::string inner = multi_line ? indent + "  " : indent;
  const std::string open = multi_line ? "{\n" + inner : "{";
  const std::string sep = multi_line ? ",\n" + inner : ", ";
  const std::string close = "}";
  // Passing inner moves nested containers one level deeper. A reference also counts as a level, so
  // fields of a record behind a top-level "&" get four blanks.
  auto print = [&](const Value& x) { return prettyPrint(multi_line, text_forms, inner, x); };

  using K = Value::Kind;
  switch (v.kind()) {
    case K::kMap: {
      std::string out = "map[" + FullName(v.key_type()) + "]" + FullName(v.item_type());
      if (v.absent()) return out + "(nil)";
      out += open;
      bool first = true;
      for (const Entry* e : SortedEntries(v)) {
        if (!first) out += sep;
        first = false;
        out += '"';
        // A non-string key shows only its type here: int 7 gives "<int Value>", whereas Literal
        // prints 7.
        out += KeyText(*e->key);
        out += "\": ";
        out += print(*e->value);
      }
      return out + close;
    }
    case K::kReference: {
      if (v.absent()) return "nil";
      std::string out = "&";  // appended: see Literal
      out += print(v.items()[0]);
      return out;
    }
    case K::kList: {
      std::string out = "[]" + FullName(v.item_type());
      if (v.absent()) return out + "(nil)";
      out += open;
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i > 0) out += sep;
        out += print(v.items()[i]);
      }
      return out + close;
    }
    case K::kRecord: {
      std::string out = FullName(v.type()) + open;
      // The text form replaces the fields but keeps the type name and braces around it.
      if (text_forms && v.text()) return out + QuoteTextForm(*v.text(), multi_line) + close;
      for (size_t i = 0; i < v.fields().size(); ++i) {
        const Field& f = v.fields()[i];
        if (i > 0) out += sep;
        // Literal ignores text forms and indentation, so a record in a private field shows its
        // fields even when text_forms is set.
        out += f.name + ": " + (f.is_public ? print(*f.value) : Literal(*f.value));
      }
      return out + close;
    }
    default:
      // Absent interface values, scalars, strings, opaque values and arrays have no layout of
      // their own.
      return Literal(v);
  }
}

std::string PrettyPrint(const Value& v, bool multi_line) {
  return prettyPrint(multi_line, true, "", v);
}

// Without text forms, a BSON date shows its ms field instead of the formatted time.
std::string PrettyPrintRaw(const Value& v) { return prettyPrint(true, false, "", v); }

}  // namespace tq::pretty
