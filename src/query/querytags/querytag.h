// The record by which the query aggregation tells the tag processor which tag value one query
// family was seen with (for MongoDB the database, user and origin of an executed query).
//
// A plain value, moved over the tag channel; nothing here locks.
#ifndef TQ_QUERY_QUERYTAGS_QUERYTAG_H_
#define TQ_QUERY_QUERYTAGS_QUERYTAG_H_

#include <cstdint>
#include <string>

#include "kit/chan.h"

namespace tq::querytags {

struct QueryTag {
  uint64_t Query = 0;  // query id
  std::string Key;     // "db", "user", "origin", ...
  std::string Value;

  friend bool operator==(const QueryTag&, const QueryTag&) = default;
};

// The tag channel: filled by the aggregation without waiting, read by ProcessTags.
using TagChan = kit::Chan<QueryTag>;

// The capacity the wiring gives the tag channel.
inline constexpr size_t kTagChannelSize = 4096;

}  // namespace tq::querytags

#endif  // TQ_QUERY_QUERYTAGS_QUERYTAG_H_
