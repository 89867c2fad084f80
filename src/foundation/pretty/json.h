// Describes JSON documents for the pretty printer: an object is a map from string to any value
// (map[string]interface{}, keys sorted when printed), an array a list of any values
// ([]interface{}), integers int64 (uint64 above its range), other numbers float64, null an
// absent value.
#ifndef TQ_FOUNDATION_PRETTY_JSON_H_
#define TQ_FOUNDATION_PRETTY_JSON_H_

#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "foundation/pretty/pretty.h"

namespace tq::pretty {

// Values nested deeper than `max_depth` print as "{...}" or "[...]".
inline Value DescribeJson(const nlohmann::json& j, int max_depth = 100) {
  using T = nlohmann::json::value_t;
  if (max_depth <= 0 && (j.is_object() || j.is_array())) {
    return Value::Opaque("interface {}", j.is_object() ? "{...}" : "[...]");
  }
  switch (j.type()) {
    case T::object: {
      std::vector<Entry> entries;
      for (const auto& [k, v] : j.items()) {
        entries.push_back(Entry{std::make_shared<const Value>(Value::String(k)),
                                std::make_shared<const Value>(DescribeJson(v, max_depth - 1))});
      }
      return Value::Map("string", "interface {}", std::move(entries));
    }
    case T::array: {
      std::vector<Value> items;
      for (const auto& v : j) items.push_back(DescribeJson(v, max_depth - 1));
      return Value::List("interface {}", std::move(items));
    }
    case T::string:
      return Value::String(j.get<std::string>());
    case T::boolean:
      return Value::Bool(j.get<bool>());
    case T::number_integer:
      return Value::Int(j.get<int64_t>(), "int64");
    case T::number_unsigned: {
      const uint64_t u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Value::Int(static_cast<int64_t>(u), "int64");
      }
      return Value::Uint(u, "uint64");
    }
    case T::number_float:
      return Value::Float(j.get<double>());
    case T::binary: {
      std::vector<Value> bytes;
      for (const uint8_t b : j.get_binary()) bytes.push_back(Value::Uint(b, "uint8"));
      return Value::List("uint8", std::move(bytes));
    }
    case T::null:
    case T::discarded:
      break;
  }
  return Value();
}

}  // namespace tq::pretty

#endif  // TQ_FOUNDATION_PRETTY_JSON_H_
