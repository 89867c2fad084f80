/*
 * Turns JSON text into ordered documents in one forward pass over simdjson's on-demand parser.
 * AppendValue looks at a value's type and either appends a scalar or opens a nested container,
 * whose members AppendObjectAt or AppendArrayAt hand back to it one level deeper. The first error
 * ends the walk and may leave members already appended; Read and FromJsonValue clear the document
 * then, while AppendJsonObject and AppendJsonMember leave that to their caller.
 */
#include "query/bsonv/json.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kit/json_writer.h"
#include "query/bsonv/json_ondemand.h"
#include "query/bsonv/simdjson_include.h"

namespace tq::bsonv {
namespace {

namespace od = simdjson::ondemand;

kit::Error JsonError(simdjson::error_code err) {
  return kit::Error(std::string("invalid JSON: ") + simdjson::error_message(err));
}

// `depth` is the level of the container `into`, with the top document at 1. Declared ahead because
// objects and arrays recurse through it.
kit::Status AppendValue(od::value v, Elements into, std::string_view key, int depth);

kit::Status AppendObjectAt(od::object object, Elements into, int depth) {
  for (auto field_result : object) {
    od::field field;
    if (auto err = std::move(field_result).get(field)) return JsonError(err);
    std::string_view key;
    // The key is taken before the value because the parser only moves forward. An unescaped key
    // sits in the parser's string buffer until the next document, so reading a nested value does
    // not disturb it.
    if (auto err = GetJsonKey(field, key)) return JsonError(err);
    if (kit::Status s = AppendValue(field.value(), into, key, depth); !s.ok()) return s;
  }
  return kit::Ok();
}

kit::Status AppendArrayAt(od::array array, Elements into, int depth) {
  for (auto item_result : array) {
    od::value item;
    if (auto err = std::move(item_result).get(item)) return JsonError(err);
    // Array items are appended with an empty key; their position is their only name.
    if (kit::Status s = AppendValue(item, into, {}, depth); !s.ok()) return s;
  }
  return kit::Ok();
}

kit::Status AppendNumber(od::value v, Elements into, std::string_view key) {
  od::number n;
  // A failed get_number leaves the token unread, so get_double can try it again:
  // 18446744073709551616 becomes a double here, while a malformed number fails a second time and
  // gives the error.
  if (v.get_number().get(n) != simdjson::SUCCESS) {
    // Integers too large for 64 bits: the nearest double.
    double d = 0;
    if (auto err = v.get_double().get(d)) return JsonError(err);
    into.AppendDouble(key, d);
    return kit::Ok();
  }
  switch (n.get_number_type()) {
    case od::number_type::signed_integer:
      into.AppendInt64(key, n.get_int64());
      break;
    // simdjson reports unsigned only for integers above INT64_MAX, so 9223372036854775808 lands
    // here and becomes a double, while 5 is signed.
    case od::number_type::unsigned_integer:
      into.AppendDouble(key, static_cast<double>(n.get_uint64()));
      break;
    case od::number_type::floating_point_number:
      into.AppendDouble(key, n.get_double());
      break;
  }
  return kit::Ok();
}

kit::Status AppendValue(od::value v, Elements into, std::string_view key, int depth) {
  od::json_type type;
  if (auto err = v.type().get(type)) return JsonError(err);
  switch (type) {
    case od::json_type::object: {
      // Checked before anything is appended, which also bounds the recursion: a container inside a
      // level-200 one arrives with depth 200 and is refused.
      if (depth >= kMaxDepth) return DepthError();
      od::object object;
      if (auto err = v.get_object().get(object)) return JsonError(err);
      return AppendObjectAt(object, into.AppendDocument(key), depth + 1);
    }
    case od::json_type::array: {
      if (depth >= kMaxDepth) return DepthError();
      od::array array;
      if (auto err = v.get_array().get(array)) return JsonError(err);
      return AppendArrayAt(array, into.AppendArray(key), depth + 1);
    }
    case od::json_type::string: {
      std::string_view text;
      if (auto err = GetJsonString(v, text)) return JsonError(err);
      into.AppendString(key, text);
      return kit::Ok();
    }
    case od::json_type::number:
      return AppendNumber(v, into, key);
    case od::json_type::boolean: {
      bool b = false;
      if (auto err = v.get_bool().get(b)) return JsonError(err);
      into.AppendBool(key, b);
      return kit::Ok();
    }
    case od::json_type::null: {
      bool is_null = false;
      if (auto err = v.is_null().get(is_null)) return JsonError(err);
      // type() goes by the first character alone, so a word that merely starts with n gets this
      // far and must still prove to be null.
      if (!is_null) return JsonError(simdjson::INCORRECT_TYPE);
      into.AppendNull(key);
      return kit::Ok();
    }
  }
  return JsonError(simdjson::INCORRECT_TYPE);
}

}  // namespace

// Counting starts at 1 wherever `into` stands, so the depth limit is measured from it and not from
// an enclosing document.
kit::Status AppendJsonObject(od::object object, Elements into) {
  return AppendObjectAt(object, into, 1);
}

kit::Status AppendJsonMember(od::value value, std::string_view key, Elements into) {
  return AppendValue(value, into, key, 1);
}

kit::Status FromJsonValue(od::value value, Document& out) {
  out.Clear();
  od::object object;
  kit::Status s = kit::Ok();
  if (auto err = value.get_object().get(object)) {
    s = err == simdjson::INCORRECT_TYPE ? kit::Error("JSON value is not an object")
                                        : JsonError(err);
  } else {
    s = AppendObjectAt(object, out, 1);
  }
  if (!s.ok()) out.Clear();
  return s;
}

struct JsonReader::Impl {
  od::parser parser;
  std::vector<char> buffer;  // the input with simdjson's padding after it

  kit::Status ReadOnce(std::string_view json, Document& out) {
    // The buffer only grows, so it settles at the longest text read plus padding.
    if (buffer.size() < json.size() + simdjson::SIMDJSON_PADDING) {
      buffer.resize(json.size() + simdjson::SIMDJSON_PADDING);
    }
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!json.empty()) std::memcpy(buffer.data(), json.data(), json.size());
    // Clears what a longer earlier text may have left right after this one, where the parser is
    // allowed to read.
    std::memset(buffer.data() + json.size(), 0, simdjson::SIMDJSON_PADDING);
    od::document doc;
    if (auto err = parser.iterate(buffer.data(), json.size(), buffer.size()).get(doc)) {
      return JsonError(err);
    }
    od::object object;
    if (auto err = doc.get_object().get(object)) {
      if (err == simdjson::INCORRECT_TYPE) return kit::Error("JSON value is not an object");
      return JsonError(err);
    }
    if (kit::Status s = AppendObjectAt(object, out, 1); !s.ok()) return s;
    // Past the object only the end of the input may follow.
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
      return JsonError(simdjson::TRAILING_CONTENT);
    }
    return kit::Ok();
  }
};

JsonReader::JsonReader() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and json.h only declares
// that type.
JsonReader::~JsonReader() = default;

kit::Status JsonReader::Read(std::string_view json, Document& out) {
  out.Clear();
  kit::Status s = impl_->ReadOnce(json, out);
  // UTF-8 is examined only after a failure, so good lines skip this extra scan. Valid text that
  // failed is not tried again, since a second read would fail alike.
  if (!s.ok() && !kit::IsValidUtf8(json)) {
    out.Clear();
    s = impl_->ReadOnce(kit::ReplaceInvalidUtf8(json), out);
  }
  if (!s.ok()) out.Clear();
  return s;
}

kit::Result<Document> FromJson(std::string_view json) {
  // The parser and buffer stay with the thread for later calls; the document is new each time.
  thread_local JsonReader reader;
  Document out;
  if (kit::Status s = reader.Read(json, out); !s.ok()) return s.error();
  return out;
}

}  // namespace tq::bsonv
