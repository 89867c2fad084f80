// Cleanups applied to a logged command before it is read: parts of the shell notation that carry
// no shape are replaced by placeholders.
//
//   BinData(<anything but ')'>)             -> BinData(0)
//   UUID(<anything but ')'>)                -> 0
//   shardVersion: [<anything but ']'>]      -> shardVersion: []
//
// Each pattern matches without regard to case. Quotes are left alone: the relaxed reader takes
// single-quoted strings itself, so an apostrophe inside a double-quoted value ("O'Brien") stays
// as it was.
//
// Thread-safety: a pure function; the patterns are compiled once, on first use.
#ifndef TQ_QUERY_SLOWLOG_CLEANUP_H_
#define TQ_QUERY_SLOWLOG_CLEANUP_H_

#include <string>
#include <string_view>

namespace tq::slowlog {

std::string CleanLogText(std::string_view text);

}  // namespace tq::slowlog

#endif  // TQ_QUERY_SLOWLOG_CLEANUP_H_
