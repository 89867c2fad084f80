/*
 * Checks the index suggestion, the simplified copy, the plan finding and its metrics on documents
 * written as JSON. Doc parses the text, and Suggest wraps a value so that getPlanIndex can also be
 * given lists, strings and null. Two tables pair inputs with expected results, while the last test
 * builds a document by hand to go past the depth limit.
 */
#include "query/explain/insights.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "query/bsonv/json.h"
#include "query/bsonv/write.h"

namespace tq::explain {
namespace {

using Fields = std::optional<std::vector<std::string>>;

// A parse failure is recorded with the offending text but does not stop the test; the caller goes
// on with an empty document.
bsonv::Document Doc(std::string_view json) {
  auto d = bsonv::FromJson(json);
  EXPECT_TRUE(d.ok()) << json;
  return d.ok() ? std::move(d).value() : bsonv::Document();
}

// getPlanIndex of the JSON value `json` (any JSON value, not only documents).
Fields Suggest(const std::string& json) {
  // The wrapper makes any JSON value the first element of a document. The holder dies on return,
  // which is fine because the result owns its strings.
  bsonv::Document holder = Doc("{\"q\": " + json + "}");
  return getPlanIndex(holder[0].value);
}

TEST(GetPlanIndexTest, SuggestionsByQueryShape) {
  struct Case {
    std::string parsed;
    Fields want;
  };
  // An engaged empty list and std::nullopt are different expectations. {}, an empty $and and a
  // lone $nor are understood but name no field, while $or, two top-level keys or a non-document
  // are not understood. {"a": {}} fails because it has no operator, yet {"_id": 5} succeeds
  // through the _id fallback.
  const std::vector<Case> cases = {
      {R"({"status": {"$eq": 1}})", Fields{{"status"}}},
      {R"({"$and": [{"qty": {"$lt": 30}}, {"tags": {"$in": [1, 2]}}, {"status": {"$eq": 1}}]})",
       Fields{{"status", "tags", "qty"}}},
      {R"({"$and": [{"a": {"$gt": 1}}, {"a": {"$lt": 9}}]})", Fields{{"a"}}},
      {R"({"_id": {"$eq": 5}})", Fields{{"_id"}}},
      {R"({"$and": [{"_id": {"$in": [1, 2]}}, {"a": {"$eq": 1}}]})", Fields{{"a", "_id"}}},
      // _id with $eq wins over everything, wherever it stands.
      {R"({"$and": [{"a": {"$eq": 1}}, {"_id": {"$eq": 2}}]})", Fields{{"_id"}}},
      {R"({"_id": 5})", Fields{{"_id"}}},
      {R"({"_id": {"$regex": "x"}})", Fields{{"_id"}}},
      {R"({"a": 5})", std::nullopt},
      {R"({"$or": [{"a": {"$eq": 1}}, {"b": {"$eq": 2}}]})", std::nullopt},
      {R"({"$nor": [{"a": {"$eq": 1}}]})", Fields{std::vector<std::string>{}}},
      {R"({"$and": [{"a": {"$eq": 1}}, {"$or": [{"b": {"$eq": 1}}, {"c": {"$eq": 1}}]}]})",
       std::nullopt},
      {R"({"$and": [{"a": {"$eq": 1}}, 7]})", std::nullopt},
      {R"({"a": {"$regex": "x"}})", std::nullopt},
      {R"({"a": {"$gte": 1, "$lte": 9}})", std::nullopt},
      {R"({"a": {}})", std::nullopt},
      {R"({"$and": []})", Fields{std::vector<std::string>{}}},
      {R"({"$and": [{"$and": []}, {"b": {"$lte": 1}}]})", Fields{{"b"}}},
      {R"({})", Fields{std::vector<std::string>{}}},
      {R"({"a": {"$eq": 1}, "b": {"$eq": 2}})", std::nullopt},
      {R"([{"a": {"$eq": 1}}])", std::nullopt},
      {R"("text")", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Suggest(c.parsed), c.want) << c.parsed;
  }
}

TEST(GetPlanIndexTest, RawPropsKeepPredicateOrderAndDesirability) {
  // The raw list is in query order, not ranked, and still holds the _id with a plain value at 0.
  // getPlanIndex would turn the same query into y, x and leave _id out.
  bsonv::Document d = Doc(R"({"$and": [{"x": {"$gte": 1}}, {"y": {"$in": [1]}}, {"_id": 3}]})");
  auto props = getPlanIndexRaw(d.root());
  ASSERT_TRUE(props.has_value());
  EXPECT_EQ(*props, (std::vector<indexProp>{{"x", 1}, {"y", 2}, {"_id", 0}}));
}

TEST(SimplifyTest, DropsEmptyAndKeysAtEveryLevelAndKeepsTheRest) {
  bsonv::Document d =
      Doc(R"({"$and": [], "a": {"$and": [{"$and": []}], "b": [1, {"$and": []}, [2]]},)"
          R"( "c": "$and", "$or": []})");
  // The top-level $and goes because its list is empty, while "c" stays because only keys are
  // compared, not values.
  bsonv::Document s = simplifyMap(d.root());
  auto json = bsonv::CompactJson(s.root());
  ASSERT_TRUE(json.ok());
  // An $and whose list holds one emptied document is not empty itself; $or is not dropped.
  EXPECT_EQ(*json, R"({"a":{"$and":[{}],"b":[1,{},[2]]},"c":"$and","$or":[]})");
  // The input is not changed.
  EXPECT_EQ(d.size(), 4u);

  bsonv::Document holder;
  bsonv::Elements out = holder.AppendArray("l");
  // Reads "b" from the unsimplified input, so its {"$and": []} item is emptied by this call. The
  // handle is passed by value, yet the items show up in holder, which is what gets printed.
  simplifyArray(d.Find("a")->value.AsElements().Find("b")->value.AsElements(), out);
  auto list = bsonv::CompactJson(holder.root());
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, R"({"l":[1,{},[2]]})");
}

TEST(AnalyzePlanTest, NoIndexOnlyWhenTheCollectionIsScannedWithoutAnyIndex) {
  struct Case {
    const char* name;
    const char* plan;
    bool no_index;
  };
  // One index stage anywhere outweighs any COLLSCAN, as the mixed OR shows, and EOF raises neither
  // flag. In the "another key" row, the filter's "stage" holds a document, so the walk descends
  // and finds the string under "$eq" instead, which does not count.
  const Case cases[] = {
      {"collscan", R"({"stage": "COLLSCAN", "filter": {"a": {"$eq": 1}}, "direction": "forward"})",
       true},
      {"sort over collscan",
       R"({"stage": "SORT", "sortPattern": {"b": 1},)"
       R"( "inputStage": {"stage": "COLLSCAN", "direction": "forward"}})",
       true},
      {"fetch over ixscan",
       R"({"stage": "FETCH", "inputStage": {"stage": "IXSCAN", "keyPattern": {"a": 1},)"
       R"( "indexName": "a_1", "direction": "forward"}})",
       false},
      {"or with mixed inputs",
       R"({"stage": "SUBPLAN", "inputStage": {"stage": "OR", "inputStages": [)"
       R"({"stage": "FETCH", "inputStage": {"stage": "IXSCAN", "indexName": "a_1"}},)"
       R"({"stage": "COLLSCAN", "direction": "forward"}]}})",
       false},
      {"and_sorted over collscan", R"({"stage": "AND_SORTED", "x": {"stage": "COLLSCAN"}})", false},
      {"and_hash over collscan", R"({"stage": "AND_HASH", "x": [{"stage": "COLLSCAN"}]})", false},
      {"ixscan only", R"({"stage": "IXSCAN"})", false},
      {"eof", R"({"stage": "EOF"})", false},
      {"stage name under another key",
       R"({"stage": "FETCH", "comment": "COLLSCAN", "filter": {"stage": {"$eq": "COLLSCAN"}}})",
       false},
      // The nested form of servers with the slot-based engine: the classic tree sits under
      // "queryPlan" beside the engine's own plan text.
      {"nested collscan",
       R"({"queryPlan": {"stage": "COLLSCAN", "planNodeId": 1, "filter": {"qty": {"$lt": 30}},)"
       R"( "direction": "forward"}, "slotBasedPlan": {"slots": "$$RESULT=s5 env: {}",)"
       R"( "stages": "[1] filter {s4} \n[1] scan s5 s6 none none none none lowPriority [] @\"x\""}})",
       true},
      {"nested fetch over ixscan",
       R"({"queryPlan": {"stage": "FETCH", "planNodeId": 2, "inputStage": {"stage": "IXSCAN",)"
       R"( "planNodeId": 1, "keyPattern": {"status": 1}, "indexName": "status_1"}},)"
       R"( "slotBasedPlan": {"slots": "$$RESULT=s11", "stages": "[2] nlj inner [] [s4]"}})",
       false},
      {"empty", R"({})", false},
  };
  for (const Case& c : cases) {
    bsonv::Document plan = Doc(c.plan);
    EXPECT_EQ(analyzePlan(plan.root()).noIndex, c.no_index) << c.name;
  }
}

TEST(PlanInsightsTest, MetricsOfTheNoIndexFinding) {
  const auto points = planInsights{true}.getMetrics(255);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].Name, "host.queries.q.00000000000000ff.no_index.tput");
  EXPECT_EQ(points[0].Value, 1.0);
  EXPECT_EQ(points[0].Type, telemetry::kGauge);
  EXPECT_EQ(points[1].Name, "host.totals.queries.no_index.tput");
  EXPECT_EQ(points[1].Value, 1.0);
  EXPECT_EQ(points[1].Type, telemetry::kCount);

  // A value that fills all 16 digits needs no padding, and its set top bit must not turn into a
  // sign.
  EXPECT_EQ(planInsights{true}.getMetrics(0xfedcba9876543210ULL)[0].Name,
            "host.queries.q.fedcba9876543210.no_index.tput");
  EXPECT_TRUE(planInsights{false}.getMetrics(255).empty());
}

TEST(InsightsTest, DeepDocumentsAreWalkedWithoutOverflow) {
  // Built in place, deeper than any reader would accept.
  bsonv::Document d;
  bsonv::Elements cur = d.root();
  // Each step moves the handle into the document just added, so the only "stage" ends up about
  // five times deeper than the walk goes.
  for (int i = 0; i < 5 * bsonv::kMaxDepth; ++i) cur = cur.AppendDocument("inputStage");
  cur.AppendString("stage", "COLLSCAN");
  EXPECT_FALSE(analyzePlan(d.root()).noIndex);  // beyond the limit reads as absent
  bsonv::Document s = simplifyMap(d.root());
  // The copy is cut at the limit but keeps its top-level element.
  EXPECT_EQ(s.size(), 1u);
}

}  // namespace
}  // namespace tq::explain
