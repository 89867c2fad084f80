// Profile rows in the server's shape (composed from real slow-query lines of the fixture logs),
// decoded leniently; lock times; the finds and deletes inside a row; the plan text.
#include "query/profiler/row.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "query/bsonv/driver.h"
#include "query/bsonv/write.h"
#include "support/mongo/doc.h"

namespace tq::profiler {
namespace {

// Turns extended JSON into BSON and loads that into a Document. Since the helper returns a value,
// it can only use EXPECT, not ASSERT: bad JSON fails the test, but the caller still receives a
// document. The result is shared because decodeProfilerRow keeps a reference to it in the row.
std::shared_ptr<const bsonv::Document> Row(std::string_view json) {
  auto doc = std::make_shared<bsonv::Document>();
  EXPECT_TRUE(bsonv::FromBson(mongoreplay::Doc::Json(json).get(), *doc).ok());
  return doc;
}

// The marker "<absent>" keeps a missing member apart from one that holds an empty document, which
// prints as "{}".
std::string Json(const std::optional<bsonv::Elements>& doc) {
  return doc ? bsonv::DebugString(*doc) : "<absent>";
}

// A find of a 6.0 server (the hatchet sample-mongod_6.0.11.log line of conn225) as the profiler
// writes it, with lock waits taken from the mtools issue-636.log and sharding_3.6.0_CSRS.log
// lines, an "oplog" entry and execution statistics composed in the server's shape.
constexpr char kFindRow[] = R"({
  "op": "query", "ns": "testdb.vehicles",
  "command": {"find": "vehicles", "filter": {"color": "Red"},
              "projection": {"_id": 0, "color": 1, "brand": 11}, "sort": {"brand": -1},
              "$db": "testdb"},
  "keysExamined": 101, "docsExamined": 0, "cursorid": {"$numberLong": "454407657411521589"},
  "numYields": 0, "nreturned": 101, "responseLength": 4397,
  "locks": {"FeatureCompatibilityVersion": {"acquireCount": {"r": 1}},
            "Global": {"acquireCount": {"r": 32, "w": 20, "W": 2}, "acquireWaitCount": {"W": 1},
                       "timeAcquiringMicros": {"W": 161}},
            "Database": {"acquireCount": {"r": 1943}, "acquireWaitCount": {"r": 39},
                         "timeAcquiringMicros": {"r": 5301520}},
            "oplog": {"timeAcquiringMicros": {"w": 9, "R": 10}},
            "Mutex": {"acquireCount": {"r": 1}}},
  "millis": 90, "planSummary": "IXSCAN { color: 1, brand: 1 }",
  "execStats": {"stage": "PROJECTION_DEFAULT", "nReturned": 101, "works": {"$numberLong": "102"},
                "inputStage": {"stage": "IXSCAN", "keyPattern": {"color": 1, "brand": 1},
                               "isMultiKey": false, "direction": "forward"}},
  "ts": {"$date": "2023-09-23T20:25:13.475Z"}, "client": "172.31.255.125",
  "appName": "Keyhole Lib", "allUsers": [], "user": "admin@admin"})";

TEST(ProfilerRowTest, DecodesARealRow) {
  profilerRow row;
  ASSERT_TRUE(decodeProfilerRow(Row(kFindRow), &row).ok());
  EXPECT_EQ(row.Op, "query");
  EXPECT_EQ(row.Ns, "testdb.vehicles");
  // The text is compared whole, so it also pins the member order: the view must give the members
  // as the row had them.
  EXPECT_EQ(Json(row.Command),
            R"({"find":"vehicles","filter":{"color":"Red"},"projection":{"_id":0,"color":1,)"
            R"("brand":11},"sort":{"brand":-1},"$db":"testdb"})");
  EXPECT_FALSE(row.Query.has_value());
  // This id is odd and far above 2^53, so a decoder that went through a double would round it to
  // another number.
  EXPECT_EQ(row.CursorID, 454407657411521589);
  EXPECT_EQ(row.DocsExamined, 0);
  EXPECT_EQ(row.Nreturned, 101);
  EXPECT_EQ(row.ResponseLength, 4397u);
  EXPECT_EQ(row.Millis, 90);
  EXPECT_EQ(row.PlanSummary, "IXSCAN { color: 1, brand: 1 }");
  // 20:25:13.475 UTC on that day, counted in milliseconds since the Unix epoch; the milliseconds
  // must survive.
  EXPECT_EQ(row.Ts, kit::WallTime(std::chrono::milliseconds(1695500713475)));
  EXPECT_EQ(row.Client, "172.31.255.125");
  EXPECT_EQ(row.AppName, "Keyhole Lib");
  EXPECT_EQ(row.User, "admin@admin");
  // 32 "r" + 20 "w" + 2 "W" = 54; the row has no "R", which counts as zero.
  EXPECT_EQ(row.Locks.Global.AcquireCount.Sum(), 54);
  EXPECT_EQ(row.Locks.Database.AcquireWaitCount.SmallR, 39);
  // Keys differ only by case here: "R": 10 must land in BigR, while "w": 9 goes to SmallW. The
  // lower-case "oplog" is the resource's name in the row.
  EXPECT_EQ(row.Locks.OpLog.TimeAcquiringMicros.BigR, 10);
  // 161 + 5301520 + 9 + 10 microseconds; resources the row does not model are left out.
  EXPECT_EQ(row.Locks.LockTime(), std::chrono::microseconds(5301700));

  PlanStringer plan(row.source, row.ExecStats);
  // "works" was an int64 in the row and must come out as the bare number 102, without a
  // $numberLong wrapper.
  EXPECT_EQ(plan.String(),
            R"({"Explain":{"stage":"PROJECTION_DEFAULT","nReturned":101,"works":102,)"
            R"("inputStage":{"stage":"IXSCAN","keyPattern":{"color":1,"brand":1},)"
            R"("isMultiKey":false,"direction":"forward"}},"ExplainType":"mongo/json/1",)"
            R"("ExplainWarnings":[]})");
}

TEST(ProfilerRowTest, FieldsOfAnotherTypeAreSkippedAndTheRowKept) {
  // Integers from every BSON number that holds one; everything else is named in the error.
  profilerRow row;
  // Each member probes one conversion: int64 3 and double 2.0 hold integers and are taken, while
  // 1.5 and NaN do not. The large "ts" is a plain number, not a date, so it is refused even though
  // its value would make a plausible time.
  kit::Status st = decodeProfilerRow(Row(R"({
      "op": "update", "ns": 5, "nModified": {"$numberLong": "3"}, "ninserted": 2.0,
      "ndeleted": 1.5, "nreturned": "7", "responseLength": -1, "millis": {"$numberInt": "4"},
      "docsExamined": {"$numberDouble": "NaN"}, "ts": 1695500713475, "command": [1],
      "execStats": null, "user": "app@shop",
      "locks": {"Global": {"timeAcquiringMicros": {"r": "x", "w": 7}}, "Database": 3}})"),
                                     &row);
  ASSERT_FALSE(st.ok());
  // The problems come in the order of the row's members, not of the struct's fields, and nested
  // ones carry their dotted path. An explicit null, as in execStats, is a wrong type; a missing
  // member is no error.
  EXPECT_EQ(st.error().text(),
            "ns: string expected, found int; ndeleted: integer expected, found double; "
            "nreturned: integer expected, found string; responseLength: unsigned integer "
            "expected, found int; docsExamined: integer expected, found double; ts: date "
            "expected, found long; command: document expected, found array; execStats: "
            "document expected, found null; locks.Global.timeAcquiringMicros.r: integer "
            "expected, found string; locks.Database: document expected, found int");
  EXPECT_EQ(row.Op, "update");
  EXPECT_EQ(row.Ns, "");
  EXPECT_EQ(row.Nmodified, 3);
  EXPECT_EQ(row.Ninserted, 2);
  EXPECT_EQ(row.Ndeleted, 0);
  EXPECT_EQ(row.Nreturned, 0);
  // -1 must be refused, not wrapped to a huge unsigned length.
  EXPECT_EQ(row.ResponseLength, 0u);
  EXPECT_EQ(row.Millis, 4);
  EXPECT_EQ(row.Ts, kit::WallTime());
  EXPECT_FALSE(row.Command.has_value());
  EXPECT_FALSE(row.ExecStats.has_value());
  EXPECT_EQ(row.User, "app@shop");
  // The bad "r" costs only itself: its neighbour "w" still adds 7, and the unusable Database entry
  // adds nothing.
  EXPECT_EQ(row.Locks.LockTime(), std::chrono::microseconds(7));

  // Sums saturate instead of overflowing.
  ASSERT_TRUE(decodeProfilerRow(Row(R"({"locks": {
      "Global": {"timeAcquiringMicros": {"r": {"$numberLong": "9223372036854775807"}, "w": 1}},
      "oplog": {"timeAcquiringMicros": {"W": {"$numberLong": "9223372036854775807"}}}}})"),
                                &row)
                  .ok());
  // "r" is already the int64 maximum, so adding the 1 of "w" must stay there and not wrap to a
  // negative count.
  EXPECT_EQ(row.Locks.Global.TimeAcquiringMicros.Sum(), std::numeric_limits<int64_t>::max());
  // The cap is lower than for Sum: 9223372036854775 is the largest whole number of microseconds
  // whose nanoseconds still fit an int64.
  EXPECT_EQ(row.Locks.LockTime(),
            std::chrono::microseconds(std::numeric_limits<int64_t>::max() / 1000));

  // A decoded row starts from nothing.
  ASSERT_TRUE(decodeProfilerRow(Row(R"({"op": "insert"})"), &row).ok());
  EXPECT_EQ(row.User, "");
  // The decode before this one left the lock time at its cap, so zero here shows that the reset
  // reaches the nested lock counts.
  EXPECT_EQ(row.Locks.LockTime(), kit::Duration(0));
}

TEST(ProfilerRowTest, FindAndDeleteMembers) {
  struct Case {
    const char* doc;
    // Whether decoding succeeds. The columns after it are compared in both cases, so they also pin
    // what a failed decode leaves behind: with "find": 3 the filter that follows is still filled
    // in.
    bool ok;
    const char* db;
    const char* find;
    const char* filter;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"find": "users", "filter": {"age": {"$gt": 30}}, "$db": "shop"})", true, "shop",
            "users", R"({"age":{"$gt":30}})"},
           {R"({"find": "users", "filter": {}})", true, "", "users", "{}"},
           // A 3.0 row: the raw filter, no find.
           {R"({"age": {"$gt": 30}})", true, "", "", "<absent>"},
           {R"({"find": 3, "filter": {"a": 1}})", false, "", "", R"({"a":1})"},
           {R"({"find": "users", "filter": "a"})", false, "", "users", "<absent>"},
       }) {
    SCOPED_TRACE(c.doc);
    // Held in a local because q.Filter is a view into this document and is read after the decode.
    std::shared_ptr<const bsonv::Document> doc = Row(c.doc);
    profilerCmdQuery q;
    EXPECT_EQ(decodeCmdQuery(doc->root(), &q).ok(), c.ok);
    EXPECT_EQ(q.Db, c.db);
    EXPECT_EQ(q.Find, c.find);
    EXPECT_EQ(Json(q.Filter), c.filter);
  }

  struct RemoveCase {
    const char* doc;
    bool ok;
    // A missing limit and an explicit 0 both give 0, so the result alone does not tell them apart.
    int64_t limit;
  };
  for (const RemoveCase& c : std::vector<RemoveCase>{
           {R"({"q": {"_id": 1}, "limit": 1})", true, 1},
           {R"({"q": {"_id": 1}, "limit": {"$numberLong": "0"}})", true, 0},
           {R"({"q": {"_id": 1}, "limit": 1.0})", true, 1},
           {R"({"q": {"_id": 1}})", true, 0},
           {R"({"q": {"_id": 1}, "limit": "1"})", false, 0},
       }) {
    SCOPED_TRACE(c.doc);
    profilerCmdRemove r;
    // The temporary document may die at the end of this statement, since r receives only a number
    // and no view.
    EXPECT_EQ(decodeCmdRemove(Row(c.doc)->root(), &r).ok(), c.ok);
    EXPECT_EQ(r.Limit, c.limit);
  }
}

TEST(ProfilerRowTest, PlanWithoutStatisticsOrWithoutJsonFormIsEmpty) {
  profilerRow row;
  ASSERT_TRUE(decodeProfilerRow(Row(R"({"op": "query"})"), &row).ok());
  EXPECT_EQ(PlanStringer(row.source, row.ExecStats).String(), "");

  // Empty statistics are still statistics: they get the full wrapper, unlike the missing member
  // above.
  ASSERT_TRUE(decodeProfilerRow(Row(R"({"execStats": {}})"), &row).ok());
  EXPECT_EQ(PlanStringer(row.source, row.ExecStats).String(),
            R"({"Explain":{},"ExplainType":"mongo/json/1","ExplainWarnings":[]})");

  // Decoding succeeds because execStats is a document, whatever it contains; the NaN matters only
  // when the plan is rendered as JSON, which has no form for it.
  ASSERT_TRUE(
      decodeProfilerRow(Row(R"({"execStats": {"ratio": {"$numberDouble": "NaN"}}})"), &row).ok());
  EXPECT_EQ(PlanStringer(row.source, row.ExecStats).String(), "");

  // The plan keeps the row's document alive after the row is gone.
  ASSERT_TRUE(decodeProfilerRow(Row(R"({"execStats": {"stage": "COLLSCAN"}})"), &row).ok());
  PlanStringer plan(row.source, row.ExecStats);
  // Drops the row's reference, which leaves the plan holding the last one. Without its own share,
  // the view in Data would point into a freed document when String reads it.
  row = profilerRow();
  EXPECT_EQ(
      plan.String(),
      R"({"Explain":{"stage":"COLLSCAN"},"ExplainType":"mongo/json/1","ExplainWarnings":[]})");
}

}  // namespace
}  // namespace tq::profiler
