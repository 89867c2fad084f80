// Helpers of the normaliser's tests.
#ifndef TQ_QUERY_PARSEBSON_TEST_UTIL_H_
#define TQ_QUERY_PARSEBSON_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "query/bsonv/json.h"
#include "query/parsebson/digestlevel.h"
#include "query/parsebson/parsebson.h"

namespace tq::parsebson::testing {

// Sets the process-wide levels for one test and puts back the defaults.
class ScopedLevels {
 public:
  ScopedLevels(digestlevel::Level sort, digestlevel::Level strip) {
    digestlevel::SetLevels(sort, strip);
  }
  ~ScopedLevels() {
    digestlevel::SetLevels(digestlevel::kSortAggressive, digestlevel::kStripAggressive);
  }
};

// A document from JSON (whole numbers int64, as the JSON reader reads them).
inline bsonv::Document Doc(std::string_view json) {
  auto doc = bsonv::FromJson(json);
  EXPECT_TRUE(doc.ok()) << json << ": " << (doc.ok() ? "" : doc.error().text());
  return doc.ok() ? std::move(doc).value() : bsonv::Document();
}

// The same with every int64 turned into an int32, as a server's BSON holds small numbers.
inline void ToInt32(bsonv::Elements e) {
  for (bsonv::Element& x : e) {
    if (x.value.Is(bsonv::Type::kInt64)) {
      x.value = bsonv::Value::Int32(static_cast<int32_t>(x.value.AsInt64()));
    } else if (x.value.IsContainer()) {
      ToInt32(x.value.AsElements());
    }
  }
}
inline bsonv::Document Doc32(std::string_view json) {
  bsonv::Document d = Doc(json);
  ToInt32(d);
  return d;
}

// The digest of `doc` with limit `max_len`.
inline std::string Digest(bsonv::Elements doc, bool legacy = false, int64_t max_len = 65000) {
  std::string buf;
  ParseBSON(doc, buf, legacy, max_len);
  return buf;
}

}  // namespace tq::parsebson::testing

#endif  // TQ_QUERY_PARSEBSON_TEST_UTIL_H_
