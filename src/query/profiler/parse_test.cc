// Profile rows to query events: rows in the server's shape composed from real slow-query lines
// (the hatchet sample-mongod_6.0.11.log), one per operation and builder rule.
#include "query/profiler/parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ident/ident.h"
#include "foundation/log/capture.h"
#include "query/bsonv/driver.h"
#include "query/profiler/unknown.h"
#include "support/mongo/doc.h"

namespace tq::profiler {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Turns JSON into BSON, then into a shared document that is handed to the row decoder. The checks
// are EXPECT because gtest's ASSERT works only in functions returning void; after a failure the
// caller therefore still gets a row, and the message carries the JSON to find it by.
profilerRow Decode(std::string_view json) {
  auto doc = std::make_shared<bsonv::Document>();
  EXPECT_TRUE(bsonv::FromBson(mongoreplay::Doc::Json(json).get(), *doc).ok()) << json;
  profilerRow row;
  EXPECT_TRUE(decodeProfilerRow(doc, &row).ok()) << json;
  return row;
}

// What a test compares of an event; Text() and Plan() render.
struct Seen {
  std::string digest, database, action, verb, text, plan;
  bool cursor = false, truncated = false;
  friend bool operator==(const Seen&, const Seen&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{" << s.digest << " | " << s.database << " | " << s.action << " | " << s.verb
              << " | " << s.text << " | " << s.plan << " | " << s.cursor << "}";
  }
};

// Copies the texts out, so the result can be compared and printed whatever becomes of the event.
// The values are given by position and must follow the field order of Seen, as must the expected
// values in the tables.
Seen See(const query::QueryEventPtr& e) {
  const auto* p = dynamic_cast<const query::QueryEventWithPlan*>(e.get());
  return Seen{std::string(e->Digest()), std::string(e->Database()),
              std::string(e->Action()), std::string(e->Verb()),
              std::string(e->Text()),   p != nullptr ? std::string(p->Plan()) : "<none>",
              e->IsCursorOp(),          e->DigestIsTruncated()};
}

// Runs one row per operation and builder rule through parseRow and compares the whole event.
// Expected values leave out the last field, so each of these digests must also be untruncated.
TEST(ParseRowTest, BuildersByOperation) {
  struct Case {
    const char* name;
    const char* row;
    Seen want;
  };
  // Points that are easy to miss: "Shop_2021" is digested to "shop_?", lower case with the digits
  // replaced; the older find ignores its command because a query document is present; and the
  // aggregate with cursor 12 has action "fetch" while its cursor flag stays false, since only the
  // find builder sets that flag.
  const std::vector<Case> cases = {
      {"insert",
       R"({"op": "insert", "ns": "testdb.lookups",
          "command": {"insert": "lookups", "ordered": true, "$db": "testdb"}, "ninserted": 1})",
       {"insert into lookups", "testdb", "query", "insert", "", "", false}},
      {"update",
       R"({"op": "update", "ns": "testdb.dealers",
          "command": {"q": {"_id": 7}, "u": {"$set": {"open": true}}, "multi": false}})",
       {"update dealers", "testdb", "query", "update", "", "", false}},
      {"remove with limit 1",
       R"({"op": "remove", "ns": "testdb.favorites",
          "command": {"q": {"user": "a"}, "limit": 1}})",
       {"delete from favorites limit ?", "testdb", "query", "delete", "", "", false}},
      {"remove with limit 0",
       R"({"op": "remove", "ns": "testdb.favorites",
          "command": {"q": {"user": "a"}, "limit": 0}})",
       {"delete from favorites", "testdb", "query", "delete", "", "", false}},
      {"remove of a server before 3.6 (no command)",
       R"({"op": "remove",
          "ns": "testdb.favorites", "query": {"user": "a"}})",
       {"delete from favorites", "testdb", "query", "delete", "", "", false}},
      {"getmore",
       R"({"op": "getmore", "ns": "testdb.vehicles",
          "command": {"getMore": {"$numberLong": "454407657411521589"},
                      "collection": "vehicles"}})",
       {"vehicles.getMore()", "testdb", "fetch", "getmore", "", "", false}},
      {"find from 3.6 on, with a cursor left open",
       R"({"op": "query", "ns": "testdb.vehicles",
          "command": {"find": "vehicles", "filter": {"color": "Red"},
                      "projection": {"_id": 0, "color": 1, "brand": 11}, "sort": {"brand": -1},
                      "$db": "testdb"},
          "cursorid": {"$numberLong": "454407657411521589"},
          "execStats": {"stage": "PROJECTION_DEFAULT", "nReturned": 101}})",
       {"vehicles.find(color:?)", "testdb", "query", "find", R"(vehicles.find({"color":"Red"}))",
        R"({"Explain":{"stage":"PROJECTION_DEFAULT","nReturned":101},)"
        R"("ExplainType":"mongo/json/1","ExplainWarnings":[]})",
        true}},
      {"find up to 3.4 (in query), database from the namespace, no filter",
       R"({"op": "query", "ns": "Shop_2021.orders", "query": {"find": "orders"},
          "command": {"ignored": 1}})",
       {"orders.find()", "shop_?", "query", "find", "orders.find()", "", false}},
      {"aggregate with its cursor drained",
       R"({"op": "command", "ns": "testdb.favorites",
          "command": {"aggregate": "favorites", "cursor": {},
                      "pipeline": [{"$collStats": {"count": {}}},
                                   {"$group": {"_id": 1, "n": {"$sum": "$count"}}}],
                      "$db": "testdb"},
          "cursorid": 0})",
       {"", "testdb", "query", "aggregate", "", "", false}},
      {"aggregate with a cursor left open",
       R"({"op": "command", "ns": "testdb.favorites",
          "command": {"aggregate": "favorites", "cursor": {}, "pipeline": [], "$db": "testdb"},
          "cursorid": 12})",
       {"", "testdb", "fetch", "aggregate", "", "", false}},
      {"findAndModify",
       R"({"op": "command", "ns": "testdb.dealers",
          "command": {"findAndModify": "dealers", "query": {"_id": 3},
                      "update": {"$inc": {"n": 1}}, "$db": "testdb"}})",
       {"", "testdb", "query", "findandmodify", "", "", false}},
      {"command on a namespace without a dot",
       R"({"op": "command", "ns": "admin", "command": {"ping": 1, "$db": "admin"}})",
       {"", "", "query", "ping", "", "", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    profilerRow row = Decode(c.row);
    query::QueryEventPtr e = parseRow(row);
    // Has to stop the test here, because See dereferences the event.
    ASSERT_NE(e, nullptr);
    Seen got = See(e);
    Seen want = c.want;
    // Commands: the digest and sample text are the normaliser's; here they must merely exist
    // and agree with the query id.
    if (want.digest.empty()) {
      // The ping digest need only contain its name; the others must contain a parenthesis.
      EXPECT_THAT(got.digest, HasSubstr(want.verb == "ping" ? "ping" : "("));
      EXPECT_FALSE(got.text.empty());
      // Taking over the actual digest and text lets the full comparison below still check
      // database, action, verb, plan and flags.
      want.digest = got.digest;
      want.text = got.text;
    }
    EXPECT_EQ(got, want);
    // The id depends on the digest text alone: the same digest in two databases gives the same id.
    EXPECT_EQ(e->QueryID(), ident::IDFromString(got.digest));
  }
}

// The row uses different numbers for the different counts, so a mix-up between fields shows. The
// second row checks plain values, and the loop at the end the limits of the duration.
TEST(ParseRowTest, FieldsEveryEventTakes) {
  profilerRow row = Decode(R"({"op": "update", "ns": "testdb.dealers", "command": {"q": {}},
      "millis": 0, "client": "100.64.208.33", "user": "app@admin", "appName": "Keyhole Lib",
      "ninserted": 1, "nModified": 2, "ndeleted": 4, "docsExamined": 9, "nreturned": 3,
      "responseLength": 60, "planSummary": "COLLSCAN",
      "ts": {"$date": "2023-09-23T20:25:13.421Z"},
      "locks": {"Global": {"timeAcquiringMicros": {"w": 5}},
                "Collection": {"timeAcquiringMicros": {"W": 6}}}})");
  // The cast to the concrete type is needed for QbytesSent, which is read as a field; the other
  // values come through accessors.
  auto e = std::dynamic_pointer_cast<const queryevent::QueryEvent>(parseRow(row));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Duration(), std::chrono::microseconds(1));  // 0 ms counts as 1 µs
  EXPECT_EQ(e->Origin(), "100.64.208.33");
  EXPECT_EQ(e->User(), "app@admin");
  EXPECT_EQ(e->ApplicationName(), "Keyhole Lib");
  // Inserted 1 + modified 2 + deleted 4.
  EXPECT_EQ(e->AffectedRows(), 7u);
  EXPECT_EQ(e->ExaminedRows(), 9u);
  EXPECT_EQ(e->SentRows(), 3u);
  EXPECT_EQ(e->QbytesSent, 60u);
  // Lock waits are summed over resources and modes: 5 µs for Global "w" and 6 µs for Collection
  // "W".
  EXPECT_EQ(e->LockTime(), std::chrono::microseconds(11));
  // The row's date in milliseconds since the Unix epoch; the .421 must survive.
  EXPECT_EQ(e->Timestamp(), kit::WallTime(std::chrono::milliseconds(1695500713421)));
  EXPECT_TRUE(e->NoIndexFlag());
  EXPECT_EQ(e->ConnectionId(), "");
  EXPECT_THAT(e->Tags(), IsEmpty());

  row = Decode(R"({"op": "insert", "ns": "testdb.dealers", "millis": 119,
                   "planSummary": "IXSCAN { _id: 1 }"})");
  e = std::dynamic_pointer_cast<const queryevent::QueryEvent>(parseRow(row));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Duration(), std::chrono::milliseconds(119));
  EXPECT_TRUE(e->SlowQueryFlag());
  // Only a summary that is exactly "COLLSCAN" sets the flag, so an index scan leaves it clear.
  EXPECT_FALSE(e->NoIndexFlag());

  // "millis" is outside input: a count beyond what nanoseconds hold saturates, a negative one
  // counts as the smallest duration.
  constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max() / 1'000'000;
  // Covers the largest 64-bit value, one above the limit, the limit itself and a large negative
  // number. The values are texts because they are pasted into a $numberLong.
  for (const auto& [millis, want] : std::vector<std::pair<std::string, kit::Duration>>{
           {"9223372036854775807", std::chrono::milliseconds(kMaxMillis)},
           {std::to_string(kMaxMillis + 1), std::chrono::milliseconds(kMaxMillis)},
           {std::to_string(kMaxMillis), std::chrono::milliseconds(kMaxMillis)},
           {"-9223372036854775807", std::chrono::microseconds(1)}}) {
    row = Decode(R"({"op": "insert", "ns": "testdb.dealers", "millis": {"$numberLong": ")" +
                 millis + R"("}})");
    // Shows that decoding keeps the raw count, so the limiting seen below is the work of parseRow.
    ASSERT_EQ(row.Millis, std::stoll(millis));
    e = std::dynamic_pointer_cast<const queryevent::QueryEvent>(parseRow(row));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Duration(), want) << millis;
    // A multiplication that wrapped round could turn the duration negative.
    EXPECT_GT(e->Duration().count(), 0) << millis;
  }
}

// Each row must give null, and only the two find rows may warn. The operations already logged are
// remembered across tests, so the set is cleared first to be independent of test order, and again
// at the end to leave nothing behind.
TEST(ParseRowTest, RowsWithoutEvent) {
  ResetUnknownOpsForTesting();
  struct Case {
    const char* name;
    const char* row;
    std::vector<std::string> warnings;
  };
  // The two warnings differ in their error: a bare filter decodes without one and prints <nil>,
  // while a row with no document at all carries its own message. The empty command fails later,
  // because its digest comes out empty.
  const std::vector<Case> cases = {
      {"insert without a dot", R"({"op": "insert", "ns": "testdb"})", {}},
      {"update starting with a dot", R"({"op": "update", "ns": ".dealers"})", {}},
      {"getmore without a namespace", R"({"op": "getmore"})", {}},
      {"remove with a limit that is not a number",
       R"({"op": "remove", "ns": "t.c", "command": {"q": {}, "limit": "1"}})",
       {}},
      {"a 3.0 find: the raw filter, no find",
       R"({"op": "query", "ns": "t.c",
          "query": {"age": {"$gt": 30}}})",
       {R"([WARN] Parse Query ERR: {<nil>} cmd: {{  }})"}},
      {"find without any document",
       R"({"op": "query", "ns": "t.c"})",
       {R"([WARN] Parse Query ERR: {no query document} cmd: {{  }})"}},
      {"command without a document", R"({"op": "command", "ns": "t.c"})", {}},
      {"command that is empty", R"({"op": "command", "ns": "t.c", "command": {}})", {}},
      {"an operation without a builder", R"({"op": "killcursors", "ns": "t.c"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps warnings from carrying over. At this level the debug
    // lines of the command builder do not count, which is why its cases expect none.
    log::ScopedCapture capture(log::kWarn);
    profilerRow row = Decode(c.row);
    EXPECT_EQ(parseRow(row), nullptr);
    EXPECT_EQ(capture.LinesWithoutPid(), c.warnings);
  }
  ResetUnknownOpsForTesting();
}

}  // namespace
}  // namespace tq::profiler
