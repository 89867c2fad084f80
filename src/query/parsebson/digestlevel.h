// The process-wide levels of the command normaliser: how much of a command document is sorted
// and how deep its values are kept in the digest. Set once by the start-up (options
// `digest-sort` and `digest-strip`), read by every digest.
//
// Thread-safe: both levels are read and written together as one atomic value.
#ifndef TQ_QUERY_PARSEBSON_DIGESTLEVEL_H_
#define TQ_QUERY_PARSEBSON_DIGESTLEVEL_H_

#include <cstdint>

namespace tq::digestlevel {

using Level = uint8_t;

// Sort levels.
inline constexpr Level kSortNone = 0;
inline constexpr Level kSortPolite = 1;
inline constexpr Level kSortAggressive = 2;
inline constexpr Level kSortEverything = 3;
// Strip levels.
inline constexpr Level kStripNone = 0;
inline constexpr Level kStripPolite = 1;
inline constexpr Level kStripAggressive = 2;

struct Levels {
  Level sort = kSortAggressive;
  Level strip = kStripAggressive;
};

void SetLevels(Level sort, Level strip);
Levels GetLevels();

}  // namespace tq::digestlevel

#endif  // TQ_QUERY_PARSEBSON_DIGESTLEVEL_H_
