// Describes BSON documents (libbson) for the pretty printer, as a decoded server reply reads:
// a document is a map from string to any value (map[string]interface{}, keys sorted when
// printed), an array a list of any values ([]interface{}), int32 an int, int64 an int64, a
// double a float64, null and undefined an absent value, binary data a list of bytes, a date a
// time.Time record whose text form is "2006-01-02 15:04:05.999999999 +0000 UTC", an object id
// a bson.ObjectId string of hexadecimal digits, and any other element (timestamps, decimals,
// regular expressions, ...) by its canonical extended-JSON text.
//
// Header-only: include it only from code that links libbson (the MongoDB subsystems).
#ifndef TQ_FOUNDATION_PRETTY_BSON_H_
#define TQ_FOUNDATION_PRETTY_BSON_H_

#include <bson/bson.h>
#include <fmt/format.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/pretty/pretty.h"

namespace tq::pretty {

namespace bson_detail {

// Documents nested deeper than this print as "{...}": a reply cannot exhaust the stack.
inline constexpr int kMaxDepth = 100;

inline Value DescribeDocument(const bson_t* doc, int depth);

inline Value DescribeDate(int64_t ms) {
  const int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  const int64_t frac_ms = ms - secs * 1000;
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string text = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac_ms != 0) {
    std::string frac = fmt::format("{:03d}", frac_ms);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    text += "." + frac;
  }
  text += " +0000 UTC";
  std::vector<Field> fields;
  fields.push_back(Field{"ms", false, std::make_shared<const Value>(Value::Int(ms, "int64"))});
  return Value::Record("time.Time", std::move(fields), std::move(text));
}

inline std::string ValueJson(const bson_iter_t* it) {
  // One element as canonical extended JSON, through a one-field document.
  bson_t tmp = BSON_INITIALIZER;
  bson_append_value(&tmp, "v", 1, bson_iter_value(const_cast<bson_iter_t*>(it)));
  size_t len = 0;
  char* json = bson_as_canonical_extended_json(&tmp, &len);
  std::string out = json != nullptr ? std::string(json, len) : std::string();
  bson_free(json);
  bson_destroy(&tmp);
  // { "v" : X } -> X
  const size_t colon = out.find(':');
  const size_t last = out.rfind('}');
  if (colon == std::string::npos || last == std::string::npos || last <= colon) return out;
  const size_t begin = out.find_first_not_of(' ', colon + 1);
  const size_t end = out.find_last_not_of(' ', last - 1);
  return begin <= end ? out.substr(begin, end - begin + 1) : std::string();
}

inline Value DescribeElement(const bson_iter_t* cit, int depth) {
  bson_iter_t* it = const_cast<bson_iter_t*>(cit);
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      const uint8_t* data = nullptr;
      uint32_t len = 0;
      const bool is_array = bson_iter_type(it) == BSON_TYPE_ARRAY;
      if (is_array) {
        bson_iter_array(it, &len, &data);
      } else {
        bson_iter_document(it, &len, &data);
      }
      bson_t sub;
      if (!bson_init_static(&sub, data, len)) return Value();
      if (depth >= kMaxDepth) return Value::Opaque("bson.Raw", is_array ? "[...]" : "{...}");
      Value doc = DescribeDocument(&sub, depth + 1);
      if (!is_array) return doc;
      std::vector<Value> items;
      for (const Entry& e : doc.entries()) items.push_back(*e.value);
      return Value::List("interface {}", std::move(items));
    }
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      return Value::String(std::string(s, len));
    }
    case BSON_TYPE_INT32:
      return Value::Int(bson_iter_int32(it), "int");
    case BSON_TYPE_INT64:
      return Value::Int(bson_iter_int64(it), "int64");
    case BSON_TYPE_DOUBLE:
      return Value::Float(bson_iter_double(it));
    case BSON_TYPE_BOOL:
      return Value::Bool(bson_iter_bool(it));
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      return Value();
    case BSON_TYPE_DATE_TIME:
      return DescribeDate(bson_iter_date_time(it));
    case BSON_TYPE_OID: {
      char hex[25];
      bson_oid_to_string(bson_iter_oid(it), hex);
      return Value::String(hex, "bson.ObjectId");
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(it, &subtype, &len, &data);
      std::vector<Value> bytes;
      for (uint32_t i = 0; i < len; ++i) bytes.push_back(Value::Uint(data[i], "uint8"));
      return Value::List("uint8", std::move(bytes));
    }
    default:
      return Value::Opaque("bson.Raw", ValueJson(it));
  }
}

// Keys keep their document order here; the printer sorts them.
inline Value DescribeDocument(const bson_t* doc, int depth) {
  std::vector<Entry> entries;
  bson_iter_t it;
  if (doc != nullptr && bson_iter_init(&it, doc)) {
    while (bson_iter_next(&it)) {
      entries.push_back(Entry{std::make_shared<const Value>(Value::String(bson_iter_key(&it))),
                              std::make_shared<const Value>(DescribeElement(&it, depth))});
    }
  }
  return Value::Map("string", "interface {}", std::move(entries));
}

}  // namespace bson_detail

inline Value DescribeBson(const bson_t* doc) { return bson_detail::DescribeDocument(doc, 0); }

}  // namespace tq::pretty

#endif  // TQ_FOUNDATION_PRETTY_BSON_H_
