// BSON documents for the MongoDB replay server: an owning wrapper, extended-JSON loading, and
// the edits that scripted replies are made of (set or remove fields by dotted path, advance
// counters by a step per reply), plus the small query matcher behind the server's finds.
//
// Thread-safety: a Doc is a value; concurrent reads are safe.
#ifndef TQ_SUPPORT_MONGO_DOC_H_
#define TQ_SUPPORT_MONGO_DOC_H_

#include <bson/bson.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace tq::mongoreplay {

class Doc {
 public:
  Doc();
  // Copies `b` (which stays the caller's).
  static Doc Copy(const bson_t* b);
  // Copies raw BSON bytes; an error when they are not one valid document.
  static kit::Result<Doc> FromBytes(const uint8_t* data, size_t len);
  // Canonical or relaxed extended JSON.
  static kit::Result<Doc> FromJson(std::string_view json);
  // The same for documents written in test code: a malformed literal throws
  // std::invalid_argument.
  static Doc Json(std::string_view json);
  static kit::Result<Doc> LoadFile(const std::string& path);

  Doc(const Doc& other);
  Doc& operator=(const Doc& other);
  Doc(Doc&& other) noexcept;
  Doc& operator=(Doc&& other) noexcept;
  ~Doc();

  const bson_t* get() const;
  bson_t* mutable_get();
  bool empty() const;
  std::string FirstKey() const;
  std::string ToJson() const;  // canonical extended JSON

  // The element at a dotted path ("repl.setName", "members.0.state"); false when absent.
  bool Find(std::string_view path, bson_iter_t* out) const;
  // The sub-document at a dotted path; empty when absent or not a document.
  Doc Sub(std::string_view path) const;
  std::string String(std::string_view path) const;  // UTF-8 value or ""
  int64_t Int(std::string_view path) const;         // numeric value truncated, or 0
  bool Bool(std::string_view path) const;           // bool or non-zero number; false if absent

 private:
  bson_t* b_;  // owned; never null
};

// A copy of `base` with each element of `set` (keys are dotted paths; array items by index)
// written in place, or appended where absent (intermediate documents are made), and each
// path of `remove` left out.
Doc Edit(const Doc& base, const Doc& set, const std::vector<std::string>& remove = {});

// A copy of `base` where every numeric or date field named (by dotted path) in `step` is moved
// `n` steps on: value + n * step. Integers keep their width (an int32 that overflows becomes
// int64), doubles stay doubles, dates move by the step in milliseconds. A field of another type
// is left as it is; an absent one is written as n * step.
Doc Advance(const Doc& base, const Doc& step, int64_t n);

// Whether `doc` matches `filter`: fields by dotted path, each an equality or an operator
// document of $eq, $ne, $gt, $gte, $lt, $lte, $in, $nin, $exists. Any other operator is an
// error (so a test never passes on a filter the server did not understand).
kit::Result<bool> Matches(const bson_t* doc, const bson_t* filter);

// Orders two values as the server's sort does within one type class (numbers, texts, dates,
// ...); values of different classes order by class.
int CompareValues(const bson_iter_t& a, const bson_iter_t& b);

// Applies an inclusion ({a: 1}) or exclusion ({a: 0}) projection of top-level fields.
Doc Project(const Doc& doc, const bson_t* projection);

}  // namespace tq::mongoreplay

#endif  // TQ_SUPPORT_MONGO_DOC_H_
