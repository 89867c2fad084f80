/*
 * Turns a parsed query into suggested index fields, and a winning plan into the finding that no
 * index is used. For a query, getPlanIndex builds a simplified copy, reads its predicates through
 * RawProps and ranks the fields by desirability; a shape RawProps cannot read ends that path with
 * nullopt. For a plan, PlanWalk descends through nested documents and lists and raises two flags,
 * which analyzePlan combines.
 */
#include "query/explain/insights.h"

#include <fmt/format.h>

#include <array>
#include <set>
#include <utility>

namespace tq::explain {

namespace {

using bsonv::Elements;
using bsonv::Type;
using bsonv::Value;

constexpr std::array<int, 3> kLevels = {3, 2, 1};
constexpr std::string_view kIdField = "_id";

// Keys left out of a simplified document when their simplified value is empty.
bool DroppedWhenEmpty(std::string_view key) { return key == "$and"; }

// Keeps two outcomes apart: an empty vector means the query was understood but offers no field,
// nullopt that it was not understood. One nullopt inside an $and makes the whole query unreadable,
// so a partial list is never returned.
std::optional<std::vector<indexProp>> RawProps(const Elements& doc, int depth) {
  if (doc.empty()) return std::vector<indexProp>{};
  if (doc.size() > 1 || depth >= bsonv::kMaxDepth) return std::nullopt;
  const std::string_view key = doc[0].key;
  const Value& v = doc[0].value;
  if (v.Is(Type::kDocument)) {
    const Elements ops = v.AsElements();
    // Exactly one operator is needed: {"$gte": 1, "$lte": 9} has two and falls through, which
    // gives nullopt for any field but _id.
    if (ops.size() == 1) {
      const int d = OperatorDesirability(ops[0].key);
      if (d > 0) return std::vector<indexProp>{{std::string(key), d}};
    }
  } else if (v.Is(Type::kArray) && key == "$and") {
    std::vector<indexProp> out;
    for (const bsonv::Element& e : v.AsElements()) {
      if (!e.value.Is(Type::kDocument)) return std::nullopt;
      auto sub = RawProps(e.value.AsElements(), depth + 1);
      if (!sub) return std::nullopt;
      out.insert(out.end(), sub->begin(), sub->end());
    }
    return out;
  } else if (v.Is(Type::kArray) && key == "$nor") {
    // Offers no field but stays readable, so a surrounding $and keeps the fields of its other
    // members.
    return std::vector<indexProp>{};
  }
  // Reached by an _id with a plain value or an unranked operator. Desirability 0 matches no entry
  // of kLevels, so it counts only in getPlanIndex's fallback.
  if (key == kIdField) return std::vector<indexProp>{{std::string(kIdField), 0}};
  return std::nullopt;
}

void SimplifyList(const Elements& src, Elements out, int depth);

// Appends the simplified elements of `src` to `out`; `depth` counts `src`'s level.
void SimplifyInto(const Elements& src, Elements out, int depth) {
  for (const bsonv::Element& e : src) {
    if (e.value.IsContainer()) {
      if (depth >= bsonv::kMaxDepth) continue;
      Elements sub =
          e.value.Is(Type::kDocument) ? out.AppendDocument(e.key) : out.AppendArray(e.key);
      if (e.value.Is(Type::kDocument)) {
        SimplifyInto(e.value.AsElements(), sub, depth + 1);
      } else {
        SimplifyList(e.value.AsElements(), sub, depth + 1);
      }
      // The child was appended last, so size() - 1 is its index. Testing after the recursion lets
      // {"$and": {"$and": []}} vanish whole: the inner key goes first, which empties the outer
      // one.
      if (sub.empty() && DroppedWhenEmpty(e.key)) out.Erase(out.size() - 1);
      continue;
    }
    // Only values without nested lists get here, so the copy cannot fail.
    (void)out.AppendCopy(e.key, e.value);
  }
}

// Unlike SimplifyInto, keeps emptied items: [{"$and": []}] becomes [{}], so an $and holding that
// list is not empty and stays.
void SimplifyList(const Elements& src, Elements out, int depth) {
  for (const bsonv::Element& e : src) {
    if (e.value.IsContainer()) {
      if (depth >= bsonv::kMaxDepth) continue;
      if (e.value.Is(Type::kDocument)) {
        SimplifyInto(e.value.AsElements(), out.AppendDocument(""), depth + 1);
      } else {
        SimplifyList(e.value.AsElements(), out.AppendArray(""), depth + 1);
      }
      continue;
    }
    (void)out.AppendCopy("", e.value);
  }
}

// The flags only go from false to true, so the order in which stages are met does not matter.
struct PlanWalk {
  bool index_used = false;
  bool collection_scan = false;

  void Map(const Elements& doc, int depth) {
    for (const bsonv::Element& e : doc) Inspect(e.key, e.value, depth);
  }
  void List(const Elements& list, int depth) {
    for (const bsonv::Element& e : list) Inspect("", e.value, depth);
  }
  void Inspect(std::string_view key, const Value& v, int depth) {
    if (v.IsContainer()) {
      if (depth >= bsonv::kMaxDepth) return;
      if (v.Is(Type::kDocument)) {
        Map(v.AsElements(), depth + 1);
      } else {
        List(v.AsElements(), depth + 1);
      }
      return;
    }
    if (key != "stage" || !v.Is(Type::kString)) return;
    const std::string_view stage = v.AsString();
    if (stage == "IXSCAN" || stage == "AND_HASH" || stage == "AND_SORTED") {
      index_used = true;
    } else if (stage == "COLLSCAN") {
      collection_scan = true;
    }
  }
};

}  // namespace

int OperatorDesirability(std::string_view op) {
  if (op == "$eq") return 3;
  if (op == "$in") return 2;
  if (op == "$lt" || op == "$lte" || op == "$gt" || op == "$gte") return 1;
  return 0;
}

std::optional<std::vector<indexProp>> getPlanIndexRaw(const Elements& doc) {
  return RawProps(doc, 1);
}

bsonv::Document simplifyMap(const Elements& doc) {
  bsonv::Document out;
  SimplifyInto(doc, out.root(), 1);
  return out;
}

void simplifyArray(const Elements& list, Elements out) { SimplifyList(list, out, 1); }

std::optional<std::vector<std::string>> getPlanIndex(const Value& parsed_query) {
  if (!parsed_query.Is(Type::kDocument)) return std::nullopt;
  const bsonv::Document simple = simplifyMap(parsed_query.AsElements());
  const auto props = getPlanIndexRaw(simple.root());
  if (!props) return std::nullopt;

  std::vector<std::string> result;
  // Holds views into the strings of props, which must stay unchanged while this set is in use.
  std::set<std::string_view> taken;
  bool id_seen = false;
  // One pass per level keeps the query's order within a level: qty 1, tags 2, status 3 come out as
  // status, tags, qty.
  for (const int level : kLevels) {
    for (const indexProp& p : *props) {
      if (p.field == kIdField) {
        // The first pass visits every entry, so an _id equality is found even when it stands last,
        // and fields collected before it are discarded.
        if (p.desirability == 3) return std::vector<std::string>{std::string(kIdField)};
        id_seen = true;
      }
      if (p.desirability == level && taken.insert(p.field).second) result.push_back(p.field);
    }
  }
  if (result.empty() && id_seen) return std::vector<std::string>{std::string(kIdField)};
  return result;
}

planInsights analyzePlan(const Elements& winning_plan) {
  PlanWalk walk;
  walk.Map(winning_plan, 1);
  return planInsights{walk.collection_scan && !walk.index_used};
}

std::vector<telemetry::Specimen> planInsights::getMetrics(uint64_t qid) const {
  if (!noIndex) return {};
  return {
      {fmt::format("host.queries.q.{:016x}.no_index.tput", qid), 1.0, telemetry::kGauge},
      {"host.totals.queries.no_index.tput", 1.0, telemetry::kCount},
  };
}

}  // namespace tq::explain
