// The normal form of one MongoDB name (database, collection, command or key) in digest texts:
// letters in lower case, and every hexadecimal run after a separator ('$', '-', '.', ':', '_')
// as one '?', so that names that differ only by numbers or ids digest alike. Any other byte
// (a digit after a letter, a blank, punctuation, a byte of 128 or more) writes one '?' and ends
// the name.
//
//   Users -> users     orders_2021 -> orders_?    coll.2024-01-05 -> coll.?-?-?
//   $match -> $match   $add -> $?                 a1 -> a?          2021_logs -> ?
//
// Thread-safe and allocation-free (apart from the output's growth).
#ifndef TQ_QUERY_PARSEBSON_MONGODIGEST_H_
#define TQ_QUERY_PARSEBSON_MONGODIGEST_H_

#include <string>
#include <string_view>

namespace tq::mongodigest {

// Appends the normal form of `name` to `out`.
void AppendDigestString(std::string& out, std::string_view name);

std::string DigestString(std::string_view name);

}  // namespace tq::mongodigest

#endif  // TQ_QUERY_PARSEBSON_MONGODIGEST_H_
