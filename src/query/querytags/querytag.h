// The record by which the query aggregation tells the tag processor which tag value one query
// family was seen with (for MongoDB the database, user and origin of an executed query), and
// the channel between them. Both are the aggregation's own (query/aggregate), so that its tag
// channel is the one ProcessTags reads.
//
// A plain value, moved over the tag channel; nothing here locks.
#ifndef TQ_QUERY_QUERYTAGS_QUERYTAG_H_
#define TQ_QUERY_QUERYTAGS_QUERYTAG_H_

#include <cstddef>

#include "query/aggregate/aggregate.h"

namespace tq::querytags {

using QueryTag = aggregate::QueryTag;

// The tag channel: filled by the aggregation without waiting, read by ProcessTags.
using TagChan = aggregate::QueryTagChan;

// The capacity the wiring gives the tag channel.
inline constexpr size_t kTagChannelSize = aggregate::kQueryTagChanCapacity;

}  // namespace tq::querytags

#endif  // TQ_QUERY_QUERYTAGS_QUERYTAG_H_
