// The MongoDB command table: for every command the normaliser knows, whether it names a
// collection, whether it is a find, which element holds its variable payload, and the argument
// check or collection extractor it needs; and the keys that never appear in a digest.
//
// Both are fixed data, only read, from any task.
#ifndef TQ_QUERY_PARSEBSON_METHODS_H_
#define TQ_QUERY_PARSEBSON_METHODS_H_

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "query/bsonv/document.h"

namespace tq::parsebson {

// Result of an argument check: ok, or the error text (type names and counts only, never a
// value of the command).
struct ArgsResult {
  std::string text;
  bool ok = true;
};
using ArgsExtractorFunc = ArgsResult (*)(const bsonv::Elements& doc);
// Returns the collection (empty when there is none) and may remove its element from `doc`.
using CollExtractorFunc = std::string (*)(bsonv::Elements& doc);

struct MongoMethodDesc {
  bool HasCollection = false;         // the digest starts with the digested collection and '.'
  bool ItsAfind = false;              // top-level elements are sorted from sort level 2 on
  std::string_view TroublesomeField;  // key of the variable payload; empty for most commands
  ArgsExtractorFunc ArgsExtractor = nullptr;
  CollExtractorFunc CollExtractor = nullptr;
};

struct MongoMethod {
  std::string_view name;  // lower case
  MongoMethodDesc desc;
};

// The argument checks and the collection extractor of the table's rows.
ArgsResult CheckKillCursors(const bsonv::Elements& doc);
ArgsResult CheckAuthenticate(const bsonv::Elements& doc);
ArgsResult CheckSaslStart(const bsonv::Elements& doc);
std::string GetMoreCollection(bsonv::Elements& doc);

inline constexpr size_t kMongoMethodCount = 186;
extern const std::array<MongoMethod, kMongoMethodCount> mongoMethods;

// The row of a lower-case command name, or nullptr.
const MongoMethodDesc* LookupMethod(std::string_view lower_name);

// Keys left out of every digest, compared after DigestString.
inline constexpr std::array<std::string_view, 5> ignoredKeys = {"lsid", "$clustertime", "$db",
                                                                "$readpreference", "$?"};
inline bool IsIgnoredKey(std::string_view digested) {
  for (std::string_view k : ignoredKeys) {
    if (k == digested) return true;
  }
  return false;
}

}  // namespace tq::parsebson

#endif  // TQ_QUERY_PARSEBSON_METHODS_H_
