// The replay server's explain answer for finds: the plan's shape the agent reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/mongo/replay_server.h"

namespace tq::mongoreplay {
namespace {

// Wraps a command, spliced in as raw JSON text, in an explain request. The database goes in
// `r.db`, because FindExplainReply builds the namespace from the request and not from the body.
Request ExplainOn(const std::string& db, const std::string& command) {
  Request r;
  r.command = "explain";
  r.db = db;
  r.body = Doc::Json(R"({"explain": )" + command + R"(, "verbosity": "queryPlanner"})");
  return r;
}

TEST(FindExplainReplyTest, ACollectionScanOfTheParsedFilter) {
  struct Case {
    std::string filter;  // JSON; empty: none
    std::string parsed;  // the parsed query, canonical extended JSON
  };
  // A single clause stands alone, while two fields are gathered under `$and`. `$or` passes through
  // untouched, so its inner `a` gets no `$eq`, and `{"x": 1}` counts as a plain value because its
  // first key has no dollar sign.
  const std::vector<Case> cases = {
      {R"({"status": "A"})", R"({ "status" : { "$eq" : "A" } })"},
      {R"({"age": {"$gt": 30}})", R"({ "age" : { "$gt" : { "$numberInt" : "30" } } })"},
      {R"({"a": 1, "b": {"$in": [1]}})",
       R"({ "$and" : [ { "a" : { "$eq" : { "$numberInt" : "1" } } }, )"
       R"({ "b" : { "$in" : [ { "$numberInt" : "1" } ] } } ] })"},
      {R"({"$or": [{"a": 1}]})", R"({ "$or" : [ { "a" : { "$numberInt" : "1" } } ] })"},
      {R"({"doc": {"x": 1}})", R"({ "doc" : { "$eq" : { "x" : { "$numberInt" : "1" } } } })"},
      {"", "{ }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    // The fragment carries its own leading comma and lands after `find`, which must stay the first
    // key for the command to be recognised.
    const std::string filter = c.filter.empty() ? "" : R"(, "filter": )" + c.filter;
    const Doc reply =
        FindExplainReply(ExplainOn("shop", R"({"find": "orders")" + filter + R"(, "limit": 3})"));
    EXPECT_EQ(reply.Int("ok"), 1);
    EXPECT_EQ(reply.String("queryPlanner.namespace"), "shop.orders");
    EXPECT_EQ(reply.Int("queryPlanner.plannerVersion"), 1);
    EXPECT_EQ(reply.Sub("queryPlanner.parsedQuery").ToJson(), c.parsed);
    EXPECT_EQ(reply.String("queryPlanner.winningPlan.stage"), "COLLSCAN");
    // An empty filter scans without one.
    EXPECT_EQ(reply.Sub("queryPlanner.winningPlan.filter").ToJson(),
              c.filter.empty() ? "{ }" : c.parsed);
  }
}

TEST(FindExplainReplyTest, OtherExplainsFailWithBadValue) {
  // These are another command, a find without a collection name, and a bare string where the
  // command document belongs.
  for (const std::string command :
       {R"({"aggregate": "orders", "pipeline": []})", R"({"find": ""})", R"("find")"}) {
    SCOPED_TRACE(command);
    const Doc reply = FindExplainReply(ExplainOn("shop", command));
    EXPECT_EQ(reply.Int("ok"), 0);
    EXPECT_EQ(reply.Int("code"), 2);
    EXPECT_EQ(reply.String("codeName"), "BadValue");
  }
}

}  // namespace
}  // namespace tq::mongoreplay
