/*
 * Checks how a sampled MongoDB command becomes an explain request, how the reply becomes a plan
 * with an index hint, and how the stage carries samples from its input channel to its output
 * channel. A replay server answers with canned documents and records the requests, so a test can
 * compare what was sent as well as what came back. Fixture tests either hand one command straight
 * to the explainer or run its stage in a task, with a switch that decides whether samples are
 * explained, held or passed along. Closing the input channel ends the stage, so those tests close
 * it before they join. The index helpers and the admission rule are tested without a server.
 */
#include "query/explain/explain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/log/capture.h"
#include "kit/clock.h"
#include "kit/signal.h"
#include "kit/task.h"
#include "mongo/cmd/replay_test_util.h"
#include "query/bsonv/driver.h"
#include "query/bsonv/json.h"
#include "query/bsonv/write.h"
#include "support/aggregator_listener.h"
#include "support/mongo/replay_server.h"
#include "transport/aggregator/sendtask.h"

namespace tq::explain {
namespace {

using mongoreplay::Doc;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using State = ExplainSwitch::State;

// Expected log lines and metric names print this id as sixteen hex digits, 00000000000000ff.
constexpr uint64_t kQid = 0xff;
constexpr uint64_t kHost = 42;
// Upper bound for one blocking receive, not a delay: a passing test goes on as soon as the value
// arrives.
constexpr auto kWait = std::chrono::seconds(10);

// Explain replies composed in the servers' documented shapes.
//
// A find on a server with the classic engine: a collection scan.
constexpr const char* kFindCollscan = R"({
  "queryPlanner": {
    "plannerVersion": 1, "namespace": "shop.orders", "indexFilterSet": false,
    "parsedQuery": {"$and": [{"status": {"$eq": "A"}}, {"qty": {"$lt": 30}}]},
    "winningPlan": {"stage": "COLLSCAN",
                    "filter": {"$and": [{"status": {"$eq": "A"}}, {"qty": {"$lt": 30}}]},
                    "direction": "forward"},
    "rejectedPlans": []},
  "serverInfo": {"host": "db1", "port": 27017, "version": "4.2.8"},
  "ok": 1.0})";

// A find on a server with the slot-based engine: the plan nested under "queryPlan", no
// planner version.
constexpr const char* kFindNestedIxscan = R"({
  "explainVersion": "2",
  "queryPlanner": {
    "namespace": "shop.orders", "indexFilterSet": false,
    "parsedQuery": {"status": {"$eq": "A"}},
    "queryHash": "3D3CDE79", "planCacheKey": "8F6B2EB9", "maxIndexedOrSolutionsReached": false,
    "winningPlan": {
      "queryPlan": {"stage": "FETCH", "planNodeId": 2,
                    "inputStage": {"stage": "IXSCAN", "planNodeId": 1, "keyPattern": {"status": 1},
                                   "indexName": "status_1", "direction": "forward",
                                   "indexBounds": {"status": ["[\"A\", \"A\"]"]}}},
      "slotBasedPlan": {"slots": "$$RESULT=s11 env: { }",
                        "stages": "[2] nlj inner [] [s4, s7] \n[1] ixseek KS(3C4100) @\"status_1\""}},
    "rejectedPlans": []},
  "command": {"find": "orders", "filter": {"status": "A"}, "$db": "shop"},
  "serverInfo": {"host": "db1", "port": 27017, "version": "7.0.2"},
  "ok": 1.0})";

// An aggregation on an older server: a list of stages, the first holding the cursor's plan.
constexpr const char* kAggregateStages = R"({
  "stages": [
    {"$cursor": {"query": {"status": "A"}, "fields": {"customer": 1, "qty": 1, "_id": 0},
                 "queryPlanner": {"plannerVersion": 1, "namespace": "shop.orders",
                                  "indexFilterSet": false, "parsedQuery": {"status": {"$eq": "A"}},
                                  "winningPlan": {"stage": "COLLSCAN", "direction": "forward"},
                                  "rejectedPlans": []}}},
    {"$group": {"_id": "$customer", "total": {"$sum": "$qty"}}}],
  "ok": 1.0})";

// Copies the bytes out because `d` owns them and is gone on return. The length is passed
// explicitly, since BSON contains zero bytes that would cut a C string short.
std::string RawBson(std::string_view json) {
  Doc d = Doc::Json(json);
  return std::string(reinterpret_cast<const char*>(bson_get_data(d.get())), d.get()->len);
}

// BSON bytes of `depth` nested documents {"a": {"a": ...}}.
std::string DeepBson(int depth) {
  // The smallest BSON document: a four-byte length of 5 and the closing zero. The explicit 5 keeps
  // the embedded zeros. A depth of 1 returns exactly this, as the loop then does not run.
  std::string doc("\x05\x00\x00\x00\x00", 5);
  for (int i = 1; i < depth; ++i) {
    std::string outer;
    // Length prefix 4, type byte 1, key "a" with its zero 2, the inner document and the closing
    // zero 1. Depth 2 thus gives 4 + 1 + 2 + 5 + 1 = 13 bytes.
    const uint32_t len = static_cast<uint32_t>(4 + 1 + 2 + doc.size() + 1);
    // BSON lengths are little-endian, so copying the integer's own bytes relies on a little-endian
    // host.
    outer.append(reinterpret_cast<const char*>(&len), 4);
    // Type 3 marks an embedded document.
    outer.push_back('\x03');
    // The count of 2 takes the literal's terminating zero along, which ends the BSON key.
    outer.append("a", 2);
    outer += doc;
    outer.push_back('\0');
    doc = std::move(outer);
  }
  return doc;
}

// What the server received, without the driver's own fields.
std::string Sent(const mongoreplay::Request& r) {
  bsonv::Document d;
  EXPECT_TRUE(bsonv::FromBson(r.body.get(), d).ok());
  // Runs from the last field to the first, so that erasing one does not shift a field still to be
  // looked at. The decrement inside the condition lets the unsigned index stop after 0.
  for (size_t i = d.size(); i-- > 0;) {
    const std::string_view k = d[i].key;
    if (k == "$db" || k == "lsid" || k == "$clusterTime" || k == "$readPreference") d.Erase(i);
  }
  return bsonv::DebugString(d.root());
}

// Builds a sample the stage accepts as an explain candidate; tests then spoil single fields to
// make it ineligible. The text is 27 bytes long, the number the failure log lines are expected to
// show.
api::QuerySample Sample(
    uint64_t qid, std::string db = "shop",
    std::string raw = RawBson(R"({"find": "orders", "filter": {"status": "A"}})")) {
  api::QuerySample s;
  s.Query = qid;
  s.Database = std::move(db);
  s.Text = "orders.find({\"status\":\"A\"})";
  // The blanks are deliberate: the stage has to trim them, as the log line with "collection=orders
  // " expects.
  s.Internal["collection"] = " orders ";
  s.Internal["find"] = "1";
  s.Internal["bson"] = std::move(raw);
  return s;
}

// Gives every test its own replay server, connector, clock and explainer, so request counts, reply
// rules and blacklists start fresh. Tests replace the default replies where they need another
// outcome.
class ExplainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = cmd::testing::StartReplay();
    conn_ = std::make_unique<cmd::MongoDBConnector>(cmd::testing::Connector(server_->port()));
    // These rules hold until a test clears or overrides them. An explained aggregation arrives as
    // the command "aggregate" with an explain flag, hence the second rule under that name.
    server_->SetReply("explain", Doc::Json(kFindCollscan));
    server_->SetReply("aggregate", Doc::Json(kAggregateStages));
    ex_ = std::make_unique<Explainer>(MakeSettings());
  }

  // Kept apart from SetUp so that a test can change one setting and build a second Explainer on
  // the same connector and clock. The settings hold raw pointers into the fixture, which must
  // outlive that explainer.
  Settings MakeSettings() {
    Settings s;
    s.connector = conn_.get();
    s.clock = &clock_;
    s.host_id = kHost;
    s.max_sample_slots = 1000;
    return s;
  }

  // Calls explainQuery directly, without the stage, its queue or its switch. Every call in a test
  // uses the same query id and the shared `blacklist_`, so a test that needs an untouched
  // blacklist per case has to bring its own.
  kit::Result<Explained> Explain(std::string_view raw, bool find = true,
                                 const std::string& db = "shop", const std::string& coll = "orders",
                                 bool withheld = false) {
    return ex_->explainQuery(kQid, "text", raw, db, coll, find, withheld, blacklist_);
  }

  // Members are destroyed in reverse order: the explainer goes before the connector, the server
  // and the clock it depends on. Keep `ex_` declared after them.
  kit::FakeClock clock_;
  std::unique_ptr<mongoreplay::Server> server_;
  std::unique_ptr<cmd::MongoDBConnector> conn_;
  std::unique_ptr<Explainer> ex_;
  QueryBlacklist blacklist_{1000};
};

TEST_F(ExplainTest, OnlyTheTwoExplainFormsAreSent) {
  // `find` is the flag handed to explainQuery, `command` the name under which the request must
  // reach the server, and `sent` its body once the driver's fields are removed.
  struct Case {
    const char* name;
    const char* raw;
    bool find;
    const char* command;
    const char* sent;
  };
  // The find flag matters for a document whose first key is no known command: with it set, the
  // whole document becomes the filter. Missing parts of a recognized command are sent as null
  // rather than left out, for instance "filter":null when only "find" and "batchSize" were given.
  const Case cases[] = {
      {"find trimmed, options dropped",
       R"({"find": "  orders ", "filter": {"status": "A"}, "sort": {"qty": -1}, "limit": 5,)"
       R"( "projection": {"qty": 1}, "$db": "shop"})",
       false, "explain", R"({"explain":{"find":"orders","filter":{"status":"A"}}})"},
      {"find without filter", R"({"find": "orders", "batchSize": 2})", false, "explain",
       R"({"explain":{"find":"orders","filter":null}})"},
      {"aggregate unwrapped",
       R"({"aggregate": " orders", "pipeline": [{"$match": {"status": "A"}}, {"$out": "x"}],)"
       R"( "cursor": {}, "allowDiskUse": true})",
       false, "aggregate",
       R"({"aggregate":"orders","pipeline":[{"$match":{"status":"A"}},{"$out":"x"}],)"
       R"("cursor":{},"explain":true})"},
      {"aggregate without pipeline and cursor", R"({"aggregate": "orders"})", false, "aggregate",
       R"({"aggregate":"orders","pipeline":null,"cursor":null,"explain":true})"},
      {"other first key with the find flag", R"({"status": "A", "qty": {"$lt": 30}})", true,
       "explain", R"({"explain":{"find":"orders","filter":{"status":"A","qty":{"$lt":30}}}})"},
      {"$query as a find on the inner document",
       R"({"$query": {"status": "A"}, "$orderby": {"qty": 1}})", false, "explain",
       R"({"explain":{"find":"orders","filter":{"status":"A"}}})"},
  };
  for (const Case& c : cases) {
    // Drops the requests of the previous row, so that the count of one below refers to this row
    // alone.
    server_->ClearRequests();
    auto r = Explain(RawBson(c.raw), c.find);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    // ASSERT, not EXPECT, on the size: the lines below read the first element.
    const auto got = server_->RequestsFor(c.command);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].db, "shop") << c.name;
    EXPECT_EQ(Sent(got[0]), c.sent) << c.name;
    // A successful explain must leave the id unrecorded. The rows share one id and one blacklist,
    // so a row that recorded it would fail here.
    EXPECT_FALSE(blacklist_.Seen(kQid)) << c.name;
  }
}

TEST_F(ExplainTest, RejectedFormsSendNothingAndAreRemembered) {
  // `log` is only the start of the expected line, because some messages go on with a decoder
  // error. `remembered` tells whether the query id must end up in the blacklist.
  struct Case {
    const char* name;
    std::string raw;
    bool find;
    std::string db;
    std::string coll;
    std::string log;
    bool remembered;
  };
  const std::string find = RawBson(R"({"find": "orders"})");
  // The string value alone is kMaxRawCommandBytes long, so the surrounding document is certain to
  // exceed the limit.
  const std::string big = RawBson(R"({"find": "orders", "filter": {"s": ")" +
                                  std::string(kMaxRawCommandBytes, 'x') + R"("}})");
  // The database rows are not remembered, as they turn on where the query ran and not on its
  // shape; the other rows are. The corrupt row is a 12-byte document whose string field claims 255
  // bytes. The deep row lies exactly one level above kMaxDepth.
  const Case cases[] = {
      {"admin database", find, true, "admin", "orders", "[DEBUG] admin/config query", false},
      {"config in capitals", find, true, "Config", "orders", "[DEBUG] admin/config query", false},
      {"no collection", find, true, "shop", "",
       "[WARN] errBlacklisted: no collection for 00000000000000ff", true},
      {"profiler collection", find, true, "shop", "system.profile",
       "[WARN] errBlacklisted: query 00000000000000ff on collection system.profile", true},
      {"empty raw command", "", true, "shop", "orders",
       "[WARN] errBlacklisted: empty rawBson for 00000000000000ff", true},
      {"corrupt BSON", std::string("\x0c\x00\x00\x00\x02x\x00\xff\x00\x00\x00\x00", 12), true,
       "shop", "orders", "[WARN] Unmarshal ERR:", true},
      {"too deep", DeepBson(bsonv::kMaxDepth + 1), true, "shop", "orders",
       "[WARN] Unmarshal ERR:", true},
      {"too large", big, true, "shop", "orders", "[WARN] Unmarshal ERR:", true},
      {"empty document", RawBson("{}"), true, "shop", "orders",
       "[WARN] errBlacklisted: empty bdoc for 00000000000000ff", true},
      {"explain inside", RawBson(R"({"find": "orders", "explain": true})"), true, "shop", "orders",
       "[WARN] errBlacklisted: explain 00000000000000ff queryString has explain", true},
      {"find not a name", RawBson(R"({"find": 7})"), true, "shop", "orders",
       "[WARN] errBlacklisted: invalid find 00000000000000ff", true},
      {"aggregate not a name", RawBson(R"({"aggregate": 1, "pipeline": []})"), true, "shop",
       "orders", "[WARN] errBlacklisted: invalid aggregate 00000000000000ff", true},
      {"$query not a document", RawBson(R"({"$query": 5})"), true, "shop", "orders",
       "[WARN] errBlacklisted: 00000000000000ff not a valid $query 5", true},
      {"other command without the find flag",
       RawBson(R"({"insert": "orders", "documents": [{"a": 1}]})"), false, "shop", "orders",
       "[WARN] errBlacklisted: explain unsupported query  00000000000000ff (\"insert\")", true},
  };
  for (const Case& c : cases) {
    server_->ClearRequests();
    // A new blacklist for each row: all rows use the same id, and an entry left by an earlier row
    // would spoil the check of `remembered`.
    QueryBlacklist fresh(1000);
    log::ScopedCapture cap;
    auto r = ex_->explainQuery(kQid, "text", c.raw, c.db, c.coll, c.find, false, fresh);
    ASSERT_FALSE(r.ok()) << c.name;
    // Every rejection returns the same error, so only the log line tells the reasons apart.
    EXPECT_EQ(r.error(), errBlacklisted()) << c.name;
    // Nothing reached the server but the driver's own handshakes and heartbeats.
    for (const mongoreplay::Request& req : server_->Requests()) {
      EXPECT_TRUE(req.IsHello()) << c.name << ": " << req.command;
    }
    EXPECT_EQ(fresh.Seen(kQid), c.remembered) << c.name;
    bool found = false;
    for (const std::string& line : cap.LinesWithoutPid()) {
      // Searching backwards from position 0 can match only there, which makes this a starts-with
      // test.
      if (line.rfind(c.log, 0) == 0) found = true;
    }
    EXPECT_TRUE(found) << c.name << "\n" << cap.Text();
  }
}

TEST_F(ExplainTest, RepliesAndTheirOutcomes) {
  // A row either supplies a reply document or, without one, has the server refuse the command with
  // `code` and `errmsg`.
  struct Case {
    const char* name;
    std::optional<std::string> reply;  // none: refused with the code and message below
    int32_t code;
    const char* errmsg;
    std::string want_error;  // empty: success
  };
  // A refusal counts as unauthorized by code 13 or by its message in any letter case, as the row
  // with code 8000 shows. "ok" may be any number, here also an int64, while text is an invalid
  // response. A plan holding NaN fails because JSON cannot express it.
  const Case cases[] = {
      {"code 13", std::nullopt, 13, "not authorized on shop to execute command",
       errUnauthorizedDb().text()},
      {"not authorized under another code", std::nullopt, 8000, "user is Not AUTHORIZED to explain",
       errUnauthorizedDb().text()},
      {"other refusal", std::nullopt, 2, "unknown operator: $foo", "unknown operator: $foo"},
      {"ok as text", R"({"ok": "yes", "queryPlanner": {}})", 0, "",
       "invalid response from explain(): 'ok' NaN"},
      {"no plan at all", R"({"ok": 1, "note": "nothing"})", 0, "", errBlacklisted().text()},
      {"planner without winning plan", R"({"ok": 1, "queryPlanner": {"plannerVersion": 1}})", 0, "",
       errBlacklisted().text()},
      {"stages without a cursor plan", R"({"ok": 1, "stages": [{"$group": {"_id": 1}}, 3]})", 0, "",
       errBlacklisted().text()},
      {"plan without JSON form",
       R"({"ok": 1, "queryPlanner": {"winningPlan": {"stage": "COLLSCAN",)"
       R"( "x": {"$numberDouble": "NaN"}}}})",
       0, "", "json: unsupported value: NaN"},
      {"ok as int64",
       R"({"ok": {"$numberLong": "1"}, "queryPlanner": {"winningPlan": {"stage": "EOF"}}})", 0, "",
       ""},
  };
  for (const Case& c : cases) {
    // Removes the previous row's reply or injected error and the defaults from SetUp, so that just
    // the rule set next applies.
    server_->ClearRules();
    if (c.reply) {
      server_->SetReply("explain", Doc::Json(*c.reply));
    } else {
      server_->InjectError("explain", c.code, c.errmsg);
    }
    auto r = Explain(RawBson(R"({"find": "orders", "filter": {"status": "A"}})"));
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    // A substring is enough because the full text may carry a prefix, such as "(BadValue) " before
    // a server message.
    EXPECT_THAT(r.error().text(), HasSubstr(c.want_error)) << c.name;
  }
}

TEST_F(ExplainTest, PlanOfAFindWithIndexSuggestion) {
  // The second index holds both filter fields but begins with qty. The suggestion is status, then
  // qty, and an index covers it only if its leading keys come in that order, so the hint must
  // still appear.
  const std::vector<Doc> uncovering = {
      Doc::Json(R"({"v": 2, "key": {"_id": 1}, "name": "_id_"})"),
      Doc::Json(R"({"v": 2, "key": {"qty": 1, "status": 1}, "name": "qty_1_status_1"})")};
  server_->SetIndexes("shop", "orders", uncovering);

  auto r = Explain(RawBson(R"({"find": "orders", "filter": {"status": "A", "qty": {"$lt": 30}}})"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->insights.noIndex);
  const auto listings = server_->RequestsFor("listIndexes");
  // The indexes are listed once per explain, and the time limit checked below keeps that extra
  // command from running long on the server.
  ASSERT_EQ(listings.size(), 1u);
  EXPECT_EQ(listings[0].body.String("listIndexes"), "orders");
  EXPECT_EQ(listings[0].body.Int("maxTimeMS"), 1000);
  // On a const document, operator[] requires the key to exist, so keys that may be absent are
  // tested with contains instead.
  const auto plan = nlohmann::json::parse(r->plan);
  // Compact, with the keys of every object sorted.
  EXPECT_EQ(plan.dump(), r->plan);
  EXPECT_EQ(plan["Explain"]["stage"], "COLLSCAN");
  // The last part follows the reply's plannerVersion, 1 here. The nested reply of a later test has
  // none and ends in 0.
  EXPECT_EQ(plan["ExplainType"], "mongo/json/1");
  EXPECT_EQ(plan["ExplainWarnings"], nlohmann::json::array());
  EXPECT_EQ(plan["ExplainHints"],
            nlohmann::json::parse(
                R"j({"Version": 1, "Hints": ["db.orders.createIndex({status:1, qty:1})"]})j"));
  const auto& internal = plan["Internal"];
  EXPECT_EQ(internal["namespace"], "shop.orders");
  EXPECT_EQ(internal["indexFilterSet"], false);
  EXPECT_EQ(internal["plannerVersion"], 1);
  EXPECT_EQ(internal["parsedQuery"]["$and"][1]["qty"]["$lt"], 30);
  // The field order matches parsedQuery, and the hint above repeats it: status first, then qty.
  EXPECT_EQ(internal["suggestedIndex"], nlohmann::json::parse(R"(["status", "qty"])"));
  EXPECT_EQ(internal["suggestedIndexExists"], false);
  ASSERT_EQ(internal["Indexes"].size(), 2u);
  EXPECT_EQ(internal["Indexes"][1]["name"], "qty_1_status_1");

  // A covering index: no hint.
  server_->SetIndexes(
      "shop", "orders",
      {Doc::Json(R"({"v": 2, "key": {"_id": 1}, "name": "_id_"})"),
       Doc::Json(R"({"v": 2, "key": {"status": 1, "qty": -1, "x": 1}, "name": "s_q_x"})")});
  // The suggestion [status, qty] equals the first two keys of s_q_x. Neither the descending qty
  // nor the trailing x stops the index from covering it.
  r = Explain(RawBson(R"({"find": "orders", "filter": {"status": "A", "qty": {"$lt": 30}}})"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto covered = nlohmann::json::parse(r->plan);
  EXPECT_FALSE(covered.contains("ExplainHints"));
  EXPECT_EQ(covered["Internal"]["suggestedIndexExists"], true);

  // No index listed (the collection is unknown to the server): no hint either.
  r = Explain(RawBson(R"({"find": "other", "filter": {"status": "A"}})"), true, "shop", "other");
  // An empty listing is no failure: the plan is still returned, only without the hint.
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(nlohmann::json::parse(r->plan).contains("ExplainHints"));
}

// Pins the quoting rule for names pasted into a shell statement. Whatever a name contains, the
// result has to stay a single createIndex call, so anything but a plain name becomes an escaped
// string.
TEST(IndexHintTest, OnlyPlainNamesAreWrittenBare) {
  struct Case {
    std::string collection;
    std::vector<std::string> fields;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"orders", {"status", "customer"}, "db.orders.createIndex({status:1, customer:1})"},
      {"Orders.archive_2", {"_id", "x9"}, "db.Orders.archive_2.createIndex({_id:1, x9:1})"},
      {"orders",
       {"a:1}); db.dropDatabase(); ({b"},
       R"(db.orders.createIndex({"a:1}); db.dropDatabase(); ({b":1}))"},
      {R"(x"); db.dropDatabase(); (")",
       {"a"},
       R"(db.getCollection("x\"); db.dropDatabase(); (\"").createIndex({a:1}))"},
      {"orders",
       {"quo\"te", "back\\slash"},
       R"(db.orders.createIndex({"quo\"te":1, "back\\slash":1}))"},
      {"orders", {"$price", "a$"}, R"(db.orders.createIndex({"$price":1, "a$":1}))"},
      {"my orders",
       {"first name"},
       R"(db.getCollection("my orders").createIndex({"first name":1}))"},
      {"caf\xc3\xa9",
       {"pr\xc3\xa9nom"},
       "db.getCollection(\"caf\xc3\xa9\").createIndex({\"pr\xc3\xa9nom\":1})"},
      {"orders",
       {"address.city", "status"},
       R"(db.orders.createIndex({"address.city":1, status:1}))"},
      {"", {""}, R"(db.getCollection("").createIndex({"":1}))"},
      {"orders.", {"1st"}, R"(db.getCollection("orders.").createIndex({"1st":1}))"},
      {".orders", {"a"}, R"(db.getCollection(".orders").createIndex({a:1}))"},
      {"a..b", {"a"}, R"(db.getCollection("a..b").createIndex({a:1}))"},
      {"line\nbreak",
       {"</script>"},
       R"(db.getCollection("line\nbreak").createIndex({"\u003c/script\u003e":1}))"},
  };
  for (const Case& c : cases) EXPECT_EQ(IndexHint(c.collection, c.fields), c.want);
}

TEST_F(ExplainTest, HintOfAFilterFieldNamedLikeAStatementStaysOneCall) {
  // The default reply names status and qty whatever was asked. A handler that sees the request is
  // needed here, so that the odd field name comes back in the reply's parsedQuery.
  server_->SetHandler("explain", mongoreplay::FindExplainReply);
  server_->SetIndexes("shop", "orders",
                      {Doc::Json(R"({"v": 2, "key": {"_id": 1}, "name": "_id_"})")});
  auto r =
      Explain(RawBson(R"({"find": "orders", "filter": {"a:1}); db.dropDatabase(); ({b": 1}})"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto plan = nlohmann::json::parse(r->plan);
  // The list has one entry in which the whole field name is a quoted key.
  EXPECT_EQ(
      plan["ExplainHints"]["Hints"],
      nlohmann::json::array({R"(db.orders.createIndex({"a:1}); db.dropDatabase(); ({b":1}))"}));
}

TEST_F(ExplainTest, NestedPlanOfNewerServersAndAggregateStages) {
  // Replaces the default collection scan with a plan that sits one level deeper, under
  // "queryPlan".
  server_->SetReply("explain", Doc::Json(kFindNestedIxscan));
  server_->SetIndexes("shop", "orders",
                      {Doc::Json(R"({"v": 2, "key": {"status": 1}, "name": "status_1"})")});
  auto r = Explain(RawBson(R"({"find": "orders", "filter": {"status": "A"}})"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The plan reads through an IXSCAN, so it is not reported as lacking an index.
  EXPECT_FALSE(r->insights.noIndex);
  auto plan = nlohmann::json::parse(r->plan);
  // The reply has no plannerVersion, which gives 0; its explainVersion "2" does not enter the
  // type.
  EXPECT_EQ(plan["ExplainType"], "mongo/json/0");
  EXPECT_EQ(plan["Explain"]["queryPlan"]["inputStage"]["stage"], "IXSCAN");
  EXPECT_EQ(plan["Internal"]["suggestedIndexExists"], true);
  EXPECT_FALSE(plan["Internal"].contains("plannerVersion"));

  // The aggregation's stages as the plan, without index listing or "Internal".
  server_->ClearRequests();
  r = Explain(RawBson(R"({"aggregate": "orders", "pipeline": [], "cursor": {}})"), false);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Stays false although the first stage's cursor plan is a COLLSCAN: a list of stages gives a
  // plan but no index finding.
  EXPECT_FALSE(r->insights.noIndex);
  plan = nlohmann::json::parse(r->plan);
  EXPECT_EQ(plan["ExplainType"], "mongo/json/1");
  // Must hold before the next line, which takes the second element by position.
  ASSERT_TRUE(plan["Explain"].is_array());
  EXPECT_EQ(plan["Explain"][1]["$group"]["_id"], "$customer");
  EXPECT_FALSE(plan.contains("Internal"));
  // The requests were cleared just before the aggregation, so the listing made for the find above
  // is not counted.
  EXPECT_EQ(server_->Count("listIndexes"), 0u);

  // Text withheld: the finding, no plan.
  server_->SetReply("explain", Doc::Json(kFindCollscan));
  // The last argument withholds the text. The call still succeeds and the collection scan is still
  // reported, so the finding does not depend on handing out the plan.
  r = Explain(RawBson(R"({"find": "orders"})"), true, "shop", "orders", true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->plan, "");
  EXPECT_TRUE(r->insights.noIndex);
  r = Explain(RawBson(R"({"aggregate": "orders"})"), false, "shop", "orders", true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->plan, "");
}

TEST(IndexesTest, CmpIndexes) {
  using V = std::vector<std::string>;
  // `suggested` comes first in the call as well; the comparison is not symmetric.
  struct Case {
    V suggested, index;
    bool want;
  };
  // The suggestion has to be a non-empty leading part of the index: {a} fits {a, b}, but {b} does
  // not, and {a, b} does not fit the shorter {a}. The markers "$hashed:" and "-" are ignored in
  // that order only, so "$hashed:-a" equals "a" while "-$hashed:a" does not.
  const Case cases[] = {
      {{"a"}, {"a"}, true},
      {{"a"}, {"a", "b"}, true},
      {{"a", "b"}, {"a", "b", "c"}, true},
      {{"b"}, {"a", "b"}, false},
      {{"a", "b"}, {"b", "a"}, false},
      {{"a", "b"}, {"a"}, false},
      {{}, {"a"}, false},
      {{"a"}, {"$hashed:a"}, true},
      {{"a"}, {"-a"}, true},
      {{"a"}, {"$hashed:-a"}, true},
      {{"-a"}, {"$hashed:a"}, true},
      {{"a"}, {"-$hashed:a"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cmpIndexes(c.suggested, c.index), c.want)
        << ::testing::PrintToString(c.suggested) << " " << ::testing::PrintToString(c.index);
  }
}

TEST(IndexesTest, GetIndexesFlagsAndTheStopAtAnIndexWithoutKeys) {
  const auto doc = [](std::string_view json) {
    auto d = bsonv::FromJson(json);
    EXPECT_TRUE(d.ok());
    return std::move(d).value();
  };
  // Returns a callable, as getIndexes fetches the indexes itself. The callable owns its copy of
  // the JSON texts but refers to `doc`, so it must not outlive this test.
  const auto lister = [&](std::vector<std::string> jsons) {
    return [&doc, jsons] {
      std::vector<bsonv::Document> out;
      for (const auto& j : jsons) out.push_back(doc(j));
      return out;
    };
  };
  // Wrapped in an outer field so that q[0].value yields the filter as a value, the form getIndexes
  // takes.
  bsonv::Document q = doc(R"({"q": {"a": {"$eq": 1}}})");
  IndexReport r = getIndexes(q[0].value, lister({R"({"key": {"_id": 1}})", R"({"key": {"a": 1}})",
                                                 R"({"key": {"b": 1}})"}));
  EXPECT_EQ(r.suggested, std::vector<std::string>{"a"});
  EXPECT_TRUE(r.covered);
  EXPECT_TRUE(r.listed);
  // Every index is reported, including the one listed after the match.
  EXPECT_EQ(r.indexes.size(), 3u);

  // An index without key fields ends the scan: no documents, the flags found so far stand.
  r = getIndexes(q[0].value,
                 lister({R"({"key": {"a": 1}})", R"({"name": "odd"})", R"({"key": {"b": 1}})"}));
  // The first index {a: 1} matched before the scan met the one without keys, so the flag survives
  // while the collected documents are dropped.
  EXPECT_TRUE(r.covered);
  EXPECT_TRUE(r.listed);
  EXPECT_TRUE(r.indexes.empty());

  // _id alone counts as covered without any index.
  bsonv::Document id = doc(R"({"q": {"_id": {"$eq": 1}}})");
  r = getIndexes(id[0].value, lister({}));
  EXPECT_TRUE(r.covered);
  // `listed` is false for an empty listing, which keeps this case apart from one covered by an
  // index that was found.
  EXPECT_FALSE(r.listed);

  // No suggestion: never covered.
  bsonv::Document none = doc(R"({"q": {"a": 1}})");
  // Here the field holds a plain value and no operator document such as {"$eq": 1}, so nothing is
  // suggested, and the matching index {a: 1} cannot count as covering.
  r = getIndexes(none[0].value, lister({R"({"key": {"a": 1}})"}));
  EXPECT_TRUE(r.suggested.empty());
  EXPECT_FALSE(r.covered);
}

TEST(CanExplainTest, BlacklistRules) {
  // Both sets carry over from call to call, so the order of the calls matters. The first call for
  // id 1 enters it in `explained`, and that is why its second call gets past the check of the
  // text.
  set::Sketch explained(1000);
  QueryBlacklist bl(1000);
  // Id 0 is refused whatever the text says.
  EXPECT_FALSE(Explainer::canExplain("db.x.find()", 0, explained, bl));
  EXPECT_TRUE(Explainer::canExplain("db.x.find()", 1, explained, bl));
  // An id already let through may carry "explain" in a later text.
  EXPECT_TRUE(Explainer::canExplain("explain me", 1, explained, bl));
  // A first-seen id whose text holds "explain" is blacklisted for good.
  EXPECT_FALSE(Explainer::canExplain("db.x.explain().find()", 2, explained, bl));
  EXPECT_TRUE(bl.Seen(2));
  // The text is harmless this time; the id alone decides.
  EXPECT_FALSE(Explainer::canExplain("db.x.find()", 2, explained, bl));
  // An id the worker blacklisted is never offered again.
  bl.Record(3);
  EXPECT_FALSE(Explainer::canExplain("db.x.find()", 3, explained, bl));
}

// ---- the stage

// Counts the settings of state Ok.
class RecordingFeature final : public features::Feature {
 public:
  void MirrorCheckin(const std::shared_ptr<checkin::State>&) override {}
  void OverrideOkState(features::ServiceState, features::ServiceStateSeverity,
                       std::string_view) override {}
  void SetAttribute(std::string_view, std::string_view) override {}
  void SetState(features::ServiceState state) override {
    if (state == features::ServiceState::kOk) ++oks_;
  }
  void SetStateExtra(features::ServiceState state, features::ServiceStateSeverity,
                     std::string_view) override {
    // Forwarded so that an Ok set through either method is counted once.
    SetState(state);
  }
  void SetStateIf(features::ServiceState, features::ServiceState, features::ServiceStateSeverity,
                  std::string_view) override {}
  void SetStateIfNot(features::ServiceState, features::ServiceState, features::ServiceStateSeverity,
                     std::string_view) override {}
  int Oks() const { return oks_.load(); }

 private:
  // Atomic because the stage sets states from its own thread while the test's thread holds the
  // same object.
  std::atomic<int> oks_{0};
};

// Takes up to `n` samples and stops early when a wait times out or the channel yields no value.
// The result can be shorter than asked, so callers check its size before they index it. The time
// limit applies to each sample, not to the whole call.
std::vector<api::QuerySample> Drain(SampleChan& ch, size_t n) {
  std::vector<api::QuerySample> got;
  for (size_t i = 0; i < n; ++i) {
    api::QuerySample s;
    if (ch.RecvFor(kWait, &s) != kit::RecvStatus::kValue) break;
    got.push_back(std::move(s));
  }
  return got;
}

// The channels around one run of the stage. A capacity of 100 lets a test send its samples ahead
// of any receiver and read the results after the stage has ended. Stage tasks refer to these
// channels, so a Road has to outlive its task.
struct Road {
  SampleChan in{100};
  SampleChan out{100};
  MetricChan metrics{100};
  EventChan events{1};

  // Sends one sample through the stage and returns it as it came out.
  api::QuerySample Pass(api::QuerySample s) {
    // Saved before the move, since the failure message below needs the id.
    const uint64_t q = s.Query;
    in.Send(std::move(s));
    // Takes whatever comes out first, so no other sample may be under way during this call.
    auto got = Drain(out, 1);
    EXPECT_EQ(got.size(), 1u) << q;
    return got.empty() ? api::QuerySample() : std::move(got[0]);
  }
};

TEST_F(ExplainTest, HeldWorkerQueuesFiveAndPassesTheRestInOrder) {
  ExplainSwitch sw;
  Road road;
  kit::Task stage = kit::Go(
      "stage", [&] { ex_->Handle(sw, road.in, road.out, road.metrics, road.events, nullptr); });
  // The switch is not known yet: the worker holds, five candidates wait for it.
  for (uint64_t q = 1; q <= 6; ++q) road.in.Send(Sample(q));
  auto early = Drain(road.out, 1);
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].Query, 6u);
  // Samples that are no candidates pass at once.
  std::vector<api::QuerySample> others = {Sample(7, "sh.op"), Sample(8, "sh op"), Sample(9),
                                          Sample(10), Sample(11)};
  // Positions 2 to 4 are ids 9 to 11, each spoiled in one field: cut-off text, a sampling error,
  // no text. Ids 7 and 8 fall out because of the dot and the blank in their database names.
  others[2].Truncated = true;
  others[3].SampleError = "boom";
  others[4].Text = "";
  for (auto& s : others) road.in.Send(s);
  auto passed = Drain(road.out, 5);
  ASSERT_EQ(passed.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(passed[i].Query, 7 + i);

  // Switched off: the held samples come out unchanged, in order.
  {
    // Set up before the switch is thrown; otherwise the worker could log its exit before anyone
    // captures it.
    log::ScopedCapture cap;
    sw.Set(false);
    // Receiving the held samples also shows that the worker has seen the switch, so the log can be
    // checked afterwards.
    auto held = Drain(road.out, 5);
    ASSERT_EQ(held.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(held[i].Query, i + 1);
      EXPECT_TRUE(held[i].Plan.is_null());
    }
    EXPECT_THAT(cap.Text(), HasSubstr("Explains disabled, exit explainSamples"));
  }
  // From now on everything passes unchanged.
  EXPECT_TRUE(road.Pass(Sample(12)).Plan.is_null());
  // Ends Handle; without it the join would wait for ever.
  road.in.Close();
  stage.Join();
  EXPECT_EQ(server_->Count("explain"), 0u);
  // After the join nothing more can arrive, so an empty channel proves that no sample came out
  // twice.
  EXPECT_EQ(road.out.Len(), 0u);
}

TEST_F(ExplainTest, ShutdownExplainsNothingThatIsStillQueued) {
  // The server holds the first explain until the stage's input is closed.
  kit::Signal release;
  // Closes the signal on every way out, a failed ASSERT included, because the server's handler may
  // still be waiting on it when the fixture is torn down. On the normal path the signal has been
  // closed once already.
  struct ReleaseAtExit {
    kit::Signal& s;
    ~ReleaseAtExit() { s.Close(); }
  } release_at_exit{release};
  server_->SetHandler("explain", [&release](const mongoreplay::Request&) {
    release.Wait();
    return Doc::Json(kFindCollscan);
  });
  ExplainSwitch sw;
  sw.Set(true);
  Road road;
  kit::Task stage = kit::Go(
      "stage", [&] { ex_->Handle(sw, road.in, road.out, road.metrics, road.events, nullptr); });
  road.in.Send(Sample(1));
  // From here on the worker is busy with sample 1 and its queue is empty, so the next five fit
  // exactly and none overtakes.
  ASSERT_TRUE(server_->WaitForCount("explain", 1, kWait));
  for (uint64_t q = 2; q <= 6; ++q) road.in.Send(Sample(q));  // the worker's queue holds five
  // Must come before the release: when the first explain returns, the shutdown is already known
  // and ids 2 to 6 have to go through without a plan.
  road.in.Close();
  release.Close();
  stage.Join();
  auto got = Drain(road.out, 6);
  ASSERT_EQ(got.size(), 6u);
  // The explain that was already running is finished and its plan kept.
  EXPECT_TRUE(got[0].Plan.is_string());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Query, i + 1);
    if (i > 0) {
      EXPECT_TRUE(got[i].Plan.is_null()) << got[i].Query;
    }
  }
  EXPECT_EQ(server_->Count("explain"), 1u);
}

TEST_F(ExplainTest, ShutdownBeforeTheSwitchIsKnownLosesNothing) {
  ExplainSwitch sw;
  Road road;
  // Sent and closed before the stage starts, so it can run on this thread. The channel's capacity
  // of 100 keeps these sends from blocking.
  for (uint64_t q = 1; q <= 8; ++q) road.in.Send(Sample(q));
  road.in.Close();
  ex_->Handle(sw, road.in, road.out, road.metrics, road.events, nullptr);  // returns
  auto got = Drain(road.out, 8);
  ASSERT_EQ(got.size(), 8u);
  // Only the number of samples and the missing plans are checked, not the order, since samples
  // beyond the five held ones may overtake them.
  for (const auto& s : got) EXPECT_TRUE(s.Plan.is_null());
  EXPECT_EQ(sw.Get(), State::kUnknown);
  EXPECT_EQ(server_->Count("explain"), 0u);
}

TEST_F(ExplainTest, RestartedStageReadsTheLatchedSwitchAndExplains) {
  ExplainSwitch sw;
  sw.Set(true);
  sw.Set(false);  // latched: changes nothing
  EXPECT_EQ(sw.Get(), State::kOn);
  auto feature = std::make_shared<RecordingFeature>();
  // Each run has new channels and a new stage task but keeps the explainer and the switch, which
  // is what a restart of the stage looks like.
  for (int run = 0; run < 2; ++run) {
    Road road;
    kit::Task stage = kit::Go("stage", [&] {
      ex_->Handle(sw, road.in, road.out, road.metrics, road.events, feature.get());
    });
    road.in.Send(Sample(100 + run));
    auto got = Drain(road.out, 1);
    ASSERT_EQ(got.size(), 1u) << run;
    ASSERT_TRUE(got[0].Plan.is_string()) << run;
    EXPECT_THAT(got[0].Plan.get<std::string>(), HasSubstr("\"stage\":\"COLLSCAN\"")) << run;
    telemetry::Sample m;
    ASSERT_EQ(road.metrics.RecvFor(kWait, &m), kit::RecvStatus::kValue) << run;
    EXPECT_EQ(m.Host, kHost);
    // Exact equality works because nothing advances the fake clock in this test.
    EXPECT_EQ(m.Timestamp, ts::Now(clock_));
    // The id appears in the name in hex: 100 becomes 0000000000000064 and 101 becomes
    // 0000000000000065.
    EXPECT_NE(m.Get(fmt::format("host.queries.q.{:016x}.no_index.tput", 100 + run)), nullptr);
    road.in.Close();
    stage.Join();
  }
  EXPECT_EQ(server_->Count("explain"), 2u);
  // One Ok for each run, and each run explained one sample.
  EXPECT_EQ(feature->Oks(), 2);
}

TEST_F(ExplainTest, RefusedDatabaseIsSkippedForAnHour) {
  server_->InjectError("explain", 13, "not authorized on shop to execute command");
  ExplainSwitch sw;
  sw.Set(true);
  Road road;
  log::ScopedCapture cap;
  kit::Task stage = kit::Go(
      "stage", [&] { ex_->Handle(sw, road.in, road.out, road.metrics, road.events, nullptr); });
  const auto pass = [&](uint64_t q) { return road.Pass(Sample(q)); };
  EXPECT_TRUE(pass(1).Plan.is_null());
  EXPECT_EQ(server_->Count("explain"), 1u);
  EXPECT_THAT(cap.Text(), HasSubstr("Rejected by Db blacklist shop"));
  // A refusal for lack of rights has its own message and must not be logged as a failed explain
  // too.
  EXPECT_THAT(cap.Text(), Not(HasSubstr("Can't EXPLAIN query")));

  // One second short of the hour, so the database is still skipped.
  clock_.Advance(std::chrono::seconds(3599));
  EXPECT_TRUE(pass(2).Plan.is_null());
  EXPECT_EQ(server_->Count("explain"), 1u);  // skipped
  // Another database is still explained.
  server_->ClearRules();
  server_->SetReply("explain", Doc::Json(kFindCollscan));
  // The server would now answer for shop as well, so the missing plan comes from the stage's own
  // memory of the refusal. Clearing the rules keeps the request count, which therefore stays at 1.
  EXPECT_TRUE(pass(3).Plan.is_null());
  EXPECT_EQ(server_->Count("explain"), 1u);
  EXPECT_TRUE(road.Pass(Sample(4, "crm")).Plan.is_string());
  EXPECT_EQ(server_->Count("explain"), 2u);

  // Now 7200 seconds have passed since the refusal and 3601 since the clock was last moved, so the
  // hour is over from either point.
  clock_.Advance(std::chrono::seconds(3601));
  EXPECT_TRUE(pass(5).Plan.is_string());
  EXPECT_EQ(server_->Count("explain"), 3u);
  road.in.Close();
  stage.Join();
}

TEST_F(ExplainTest, FailuresAreLoggedAndTheSampleGoesOn) {
  ExplainSwitch sw;
  sw.Set(true);
  Road road;
  log::ScopedCapture cap;
  kit::Task stage = kit::Go(
      "stage", [&] { ex_->Handle(sw, road.in, road.out, road.metrics, road.events, nullptr); });
  // Sends one sample and waits for it, so that each one-time reply set below meets exactly the
  // sample meant for it.
  const auto pass = [&](uint64_t q) { EXPECT_TRUE(road.Pass(Sample(q)).Plan.is_null()) << q; };
  // A malformed reply, a refusal that is no authorization matter, a reply without a plan.
  server_->SetReply("explain", Doc::Json(R"({"ok": "yes"})"), 1);
  pass(1);
  server_->InjectError("explain", 2, "unknown operator: $foo", 1);
  pass(2);
  server_->SetReply("explain", Doc::Json(R"({"ok": 1})"), 1);
  pass(3);
  const std::string text = cap.Text();
  // The line gives the length of the query text, 27 bytes, in place of the text itself.
  EXPECT_THAT(text, HasSubstr("Can't EXPLAIN query shop / 0000000000000001 (27 bytes): "
                              "invalid response from explain(): 'ok' NaN"));
  EXPECT_THAT(text, HasSubstr("Can't EXPLAIN query shop / 0000000000000002 (27 bytes): "
                              "(BadValue) unknown operator: $foo"));
  EXPECT_THAT(text, HasSubstr("Rejected by Query blacklist shop / 0000000000000003"));
  EXPECT_THAT(text, HasSubstr("unexpected explain() result: database=shop collection=orders "));
  // The query id without a plan is not explained again; the others are.
  pass(3);
  // The earlier failure of id 1 was a malformed reply, which does not rule the id out. The count
  // of 4 is the first three samples plus this one; the repeated id 3 sent nothing.
  EXPECT_TRUE(road.Pass(Sample(1)).Plan.is_string());
  EXPECT_EQ(server_->Count("explain"), 4u);
  road.in.Close();
  stage.Join();
}

TEST_F(ExplainTest, ServerTextStaysOnItsLogLine) {
  server_->InjectError("explain", 2, "bad\n[WARN] forged");
  ExplainSwitch sw;
  sw.Set(true);
  Road road;
  // Limited to info level and above because the check below names the complete list of lines.
  log::ScopedCapture cap(log::kInfo);
  kit::Task stage = kit::Go(
      "stage", [&] { ex_->Handle(sw, road.in, road.out, road.metrics, road.events, nullptr); });
  // The database name carries a carriage return, so escaping is checked for the sample's own data
  // as well as for the server's message.
  EXPECT_TRUE(road.Pass(Sample(1, "sh\rop")).Plan.is_null());
  road.in.Close();
  stage.Join();
  // Raw strings: the \r and \n here are a backslash and a letter, which is how the control
  // characters must appear in the log. A real line break would split the entry and add a second
  // element.
  EXPECT_THAT(cap.LinesWithoutPid(),
              ElementsAre(R"([INFO] Can't EXPLAIN query sh\rop / 0000000000000001 (27 bytes): )"
                          R"((BadValue) bad\n[WARN] forged)"));
}

TEST_F(ExplainTest, WithheldTextLeavesThePlanEmptyAndNoIndexPointsReachTheAggregator) {
  Settings s = MakeSettings();
  // The settings are taken when the explainer is built, so this test makes its own instead of
  // using `ex_`.
  s.disable_sampling_text = true;
  Explainer ex(s);
  auto listener = support::AggregatorListener::Start();
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  ExplainSwitch sw;
  sw.Set(true);
  Road road;
  aggregator::DoneChan done(1);
  // Runs beside the stage and empties the metrics channel until it is closed, then reports on
  // `done`.
  kit::Task sender = kit::Go("aggregator", [&] {
    aggregator::SendToAggregator({(*listener)->addr()}, true, "explain-test", road.metrics, &done);
  });
  kit::Task stage = kit::Go(
      "stage", [&] { ex.Handle(sw, road.in, road.out, road.metrics, road.events, nullptr); });
  // 255 is 0xff, the id expected in the point's name below.
  road.in.Send(Sample(255));
  auto got = Drain(road.out, 1);
  ASSERT_EQ(got.size(), 1u);
  // An empty string, not null: the query was explained, but its plan is withheld.
  EXPECT_EQ(got[0].Plan, nlohmann::json(""));
  ASSERT_TRUE((*listener)->WaitForPoints(2, std::chrono::seconds(10)));
  road.in.Close();
  stage.Join();
  // Closed only after the stage has been joined, because metrics sent to a closed channel are
  // dropped. The close is also what lets the sender finish and signal `done`.
  road.metrics.Close();
  int d = 0;
  ASSERT_EQ(done.RecvFor(kWait, &d), kit::RecvStatus::kValue);
  sender.Join();
  // The sender's own metrics aside.
  std::vector<support::AggregatorPoint> points;
  for (auto& p : (*listener)->Points()) {
    if (p.name.find("no_index") != std::string::npos) points.push_back(p);
  }
  ASSERT_EQ(points.size(), 2u);
  // The aggregator's points carry whole seconds in 32 bits, so the clock's time is reduced the
  // same way before comparing.
  const uint32_t t = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count());
  // Puts the points in a fixed order whatever order they arrived in: "host.queries" sorts before
  // "host.totals".
  std::sort(points.begin(), points.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  EXPECT_EQ(points[0], (support::AggregatorPoint{
                           kHost, t, "host.queries.q.00000000000000ff.no_index.tput", 1.0, 'g'}));
  EXPECT_EQ(points[1],
            (support::AggregatorPoint{kHost, t, "host.totals.queries.no_index.tput", 1.0, 'c'}));
}

TEST_F(ExplainTest, MetricsAfterShutdownClosedTheChannelAreDropped) {
  ExplainSwitch sw;
  sw.Set(true);
  Road road;
  // Closed before the stage starts, so its first metric is certain to meet a closed channel. The
  // sample must still come out with its plan.
  road.metrics.Close();
  kit::Task stage = kit::Go(
      "stage", [&] { ex_->Handle(sw, road.in, road.out, road.metrics, road.events, nullptr); });
  EXPECT_TRUE(road.Pass(Sample(1)).Plan.is_string());
  road.in.Close();
  stage.Join();
}

}  // namespace
}  // namespace tq::explain
