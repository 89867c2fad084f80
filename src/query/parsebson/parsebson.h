// The MongoDB command normaliser: the digest text of a command document (or of the filter of a
// legacy query), the same for every execution of the same query shape; its IDFromString is the
// query id.
//
// A digest reads: the digested collection and '.', when the command names one; the command
// name; '('; the elements after the command's own, each as digested key, ':' and value, joined
// by ", "; ')'. Values are '?' (scalars, byte strings), {k:v, ...} (documents) or the items of
// an array (documents, up to the first non-document item, which writes '?'). Keys pass through
// DigestString; keys of `ignoredKeys` are left out at every level. How much is sorted and how
// deep values are kept follow the process-wide levels of digestlevel.h and the command's row
// of the command table (methods.h).
//
// ParseBSON changes the caller's document, which the sample text (BsonStringer) renders later:
// a {$query: {...}} wrapper is replaced by the first element inside it, sorted elements stay
// sorted (a stable sort by raw key bytes: of two equal keys the first one is digested), and a
// getMore's "collection" element is removed.
//
// The digest is at most the digest length limit L long: writing stops as soon as the buffer
// holds L bytes, and the result is cut to exactly L bytes without the closing ')' and reported
// truncated. Past the cut the documents that would have been sorted are still sorted by the
// same rules (without writing), so the sample text shows one order throughout; where nothing is
// sorted, a command of megabytes costs what its first L bytes cost.
//
// Log lines: "Unknown method <name>" at INFO once per name for the life of the process,
// "invalid args for command [<name>] err=<error>" at WARN once per error text, and at DEBUG
// "cannot get collection <document>" and the refusal of a document nested deeper than
// bsonv::kMaxDepth (which gets no digest).
//
// Thread-safe: ParseBSON may run in many tasks at once, each on a document of its own.
#ifndef TQ_QUERY_PARSEBSON_PARSEBSON_H_
#define TQ_QUERY_PARSEBSON_PARSEBSON_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/digest/digest.h"
#include "query/bsonv/document.h"

namespace tq::parsebson {

struct ParseResult {
  // The lower-case command name ("find" for a legacy query); empty when no digest was made.
  std::string command;
  // The digest was cut at the length limit.
  bool truncated = false;
};

// Appends the digest text of `doc` to `buf` with the length limit `max_len` (below 1 reads as
// 1). With `legacy_find`, `doc` is the filter of a legacy query: the digest is "find(" and the
// filter's elements, and the caller puts the digested collection and '.' in front. An empty
// buffer after the call means no digest.
ParseResult ParseBSON(bsonv::Elements doc, std::string& buf, bool legacy_find, int64_t max_len);

// The same with the process-wide digest length limit (the SQL digester's maximum digest length,
// clamped by the start-up).
inline ParseResult ParseBSON(bsonv::Elements doc, std::string& buf, bool legacy_find) {
  return ParseBSON(doc, buf, legacy_find, digest::MaxDigestLen());
}

// Puts the command's own element first: exchanges element 0 with the first element whose key,
// lower-cased, equals `verb` (a lower-case name). The search starts at element 0, so a document
// that already starts with the verb keeps its order; no match changes nothing.
void MoveVerbToFront(bsonv::Elements doc, std::string_view verb);

// A document viewed as sortable by raw key bytes.
class SortableD {
 public:
  explicit SortableD(bsonv::Elements d) : d_(d) {}
  size_t Len() const { return d_.size(); }
  bool Less(size_t i, size_t j) const { return d_[i].key < d_[j].key; }
  void Swap(size_t i, size_t j) const { std::swap(d_[i], d_[j]); }
  // Sorts elements [from, Len()) in place, stably.
  void Sort(size_t from = 0) const;

 private:
  bsonv::Elements d_;
};

}  // namespace tq::parsebson

#endif  // TQ_QUERY_PARSEBSON_PARSEBSON_H_
