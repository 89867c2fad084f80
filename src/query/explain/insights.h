// What an explain reply tells about a query beyond its plan: the fields of an index that would
// serve it, and whether its winning plan scans the collection without any index.
//
// The suggestion is read from the server's normalised form of the query (the "parsedQuery" of
// an explain reply). Each predicate on a field has a desirability by its operator: $eq 3, $in 2,
// $lt/$lte/$gt/$gte 1, any other 0. Only a single top-level predicate or a top-level $and of
// them is understood; fields come out equality first, then membership, then ranges, each group
// in the order of the query, each field once. A query on _id alone suggests ["_id"].
//
//   auto fields = getPlanIndex(parsed_query);        // none: no suggestion possible
//   planInsights in = analyzePlan(winning_plan);     // in.noIndex: a collection scan, no index
//   for (auto& p : in.getMetrics(qid)) ...            // the two no-index points
//
// Every walk stops descending at bsonv::kMaxDepth nested levels (deeper parts read as absent).
//
// Thread-safety: pure functions over documents the caller owns; the tables are constants.
#ifndef TQ_QUERY_EXPLAIN_INSIGHTS_H_
#define TQ_QUERY_EXPLAIN_INSIGHTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/telemetry/sample.h"
#include "query/bsonv/document.h"

namespace tq::explain {

// One candidate index field.
struct indexProp {  // NOLINT(readability-identifier-naming)
  std::string field;
  int desirability = 0;

  friend bool operator==(const indexProp&, const indexProp&) = default;
};

// The desirability of a query operator ("$eq" 3, "$in" 2, "$lt", "$lte", "$gt", "$gte" 1,
// anything else 0).
int OperatorDesirability(std::string_view op);

// The suggested index fields of a parsed query (possibly empty); none when the query is not a
// document or has a shape the suggestion does not understand.
std::optional<std::vector<std::string>> getPlanIndex(const bsonv::Value& parsed_query);

// The candidate fields of a (simplified) parsed query, in predicate order; none as above.
std::optional<std::vector<indexProp>> getPlanIndexRaw(const bsonv::Elements& doc);

// A copy of `doc` with nested documents and lists simplified, leaving out a "$and" whose
// simplified value is an empty document or list.
bsonv::Document simplifyMap(const bsonv::Elements& doc);
// Appends the simplified items of `list` to `out` (an empty array of the caller's document).
void simplifyArray(const bsonv::Elements& list, bsonv::Elements out);

// The finding of one winning plan.
struct planInsights {    // NOLINT(readability-identifier-naming)
  bool noIndex = false;  // the plan scans the collection and uses no index anywhere

  // Without the no-index finding none; with it, in this order,
  // "host.queries.q.<qid as 16 hex digits>.no_index.tput" = 1 (gauge) and
  // "host.totals.queries.no_index.tput" = 1 (count).
  std::vector<telemetry::Specimen> getMetrics(uint64_t qid) const;
};

// Walks the winning plan: a "stage" of IXSCAN, AND_HASH or AND_SORTED anywhere means an index
// is used, COLLSCAN anywhere a collection scan.
planInsights analyzePlan(const bsonv::Elements& winning_plan);

}  // namespace tq::explain

#endif  // TQ_QUERY_EXPLAIN_INSIGHTS_H_
