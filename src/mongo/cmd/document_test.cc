#include "mongo/cmd/document.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tq::cmd {
namespace {

Document Json(std::string_view text) {
  auto d = Document::FromJson(text);
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().text());
  return d.ok() ? std::move(d).value() : Document();
}

// Every field type servers send for a number, a flag or a name, read through each getter.
TEST(DocumentTest, LenientGetters) {
  Document d = Json(R"({
    "i32": {"$numberInt": "7"},
    "i64": {"$numberLong": "9007199254740993"},
    "dbl": {"$numberDouble": "-3.9"},
    "big": {"$numberDouble": "1e300"},
    "nan": {"$numberDouble": "NaN"},
    "dec": {"$numberDecimal": "12.5"},
    "yes": true,
    "txt": "abc",
    "oid": {"$oid": "5f63a7d0c4a1e2b3d4f5a6b7"},
    "arr": [1, 2],
    "nul": null
  })");
  DocView v = d.view();
  struct Case {
    const char* key;
    int64_t i64;
    double dbl;
    bool b;
    const char* text;
  } cases[] = {
      {"i32", 7, 7, true, "7"},
      {"i64", 9007199254740993, 9007199254740992.0, true, "9007199254740993"},
      {"dbl", -3, -3.9, true, "-3.9"},
      {"big", std::numeric_limits<int64_t>::max(), 1e300, true, "1e+300"},
      {"dec", 12, 12.5, true, "12.5"},
      {"yes", 1, 1, true, ""},
      {"txt", 0, 0, false, "abc"},
      {"oid", 0, 0, false, "5f63a7d0c4a1e2b3d4f5a6b7"},
      {"arr", 0, 0, false, ""},
      {"nul", 0, 0, false, ""},
      {"missing", 0, 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(v.Int64(c.key), c.i64);
    EXPECT_DOUBLE_EQ(v.Double(c.key), c.dbl);
    EXPECT_EQ(v.Bool(c.key), c.b);
    EXPECT_EQ(v.String(c.key), c.text);
  }
  EXPECT_EQ(v.Int64("nan"), 0);
  EXPECT_TRUE(std::isnan(v.Double("nan")));
  EXPECT_EQ(v.Int32("i64"), std::numeric_limits<int32_t>::max());
}

TEST(DocumentTest, PathsArraysAndDates) {
  Document d = Json(R"({
    "repl": {"setName": "rs0", "hosts": ["a:1", "b:2"]},
    "members": [{"state": 1, "optimeDate": {"$date": {"$numberLong": "0"}}},
                {"state": 2, "optimeDate": {"$date": {"$numberLong": "1600000000123"}},
                 "optime": {"ts": {"$timestamp": {"t": 1600000000, "i": 7}}}}]
  })");
  DocView v = d.view();
  EXPECT_EQ(v.Find("repl.setName")->String(), "rs0");
  EXPECT_EQ(v.Find("repl.hosts.1")->String(), "b:2");
  EXPECT_EQ(v.Find("members.1.state")->Int64(), 2);
  EXPECT_FALSE(v.Find("repl.setName.x").has_value());
  EXPECT_FALSE(v.Find("members.5").has_value());

  // The epoch means "never" and reads as unset, like an absent date.
  EXPECT_FALSE(v.Find("members.0.optimeDate")->Time().has_value());
  auto t = v.Find("members.1.optimeDate")->Time();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count(),
            1600000000123);
  EXPECT_EQ(v.Find("members.1.optime.ts")->Ts(), (Timestamp{1600000000, 7}));

  // Dates the clock cannot hold (a server's or a peer's garbage) read as the ends of its range.
  constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 1'000'000'000 * 1000;
  for (const auto& [ms, want] :
       std::vector<std::pair<int64_t, int64_t>>{{std::numeric_limits<int64_t>::max(), kMaxMs},
                                                {kMaxMs + 1, kMaxMs},
                                                {kMaxMs, kMaxMs},
                                                {-kMaxMs - 1, -kMaxMs},
                                                {std::numeric_limits<int64_t>::min(), -kMaxMs}}) {
    SCOPED_TRACE(ms);
    Document dates;
    BSON_APPEND_DATE_TIME(dates.mutable_bson(), "d", ms);
    auto at = dates.view().Get("d")->Time();
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count(),
              want);
  }

  std::vector<std::string> keys;
  for (const Value& e : v.Doc("repl").Elements()) keys.emplace_back(e.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"setName", "hosts"}));
  EXPECT_EQ(v.Doc("repl").Doc("hosts").Elements().size(), 2u);
  EXPECT_TRUE(v.Doc("nothing").empty());
}

TEST(DocumentTest, CommandsKeepTheirOrderAndTypes) {
  Document cmd;
  cmd.Append("currentOp", 1).Append("op", "query").Append("limit", int64_t{5});
  cmd.AppendArray("roles", std::vector<std::string>{"clusterMonitor", "readAnyDatabase"});
  EXPECT_EQ(cmd.view().FirstKey(), "currentOp");
  EXPECT_EQ(cmd.ToCanonicalJson(),
            R"({ "currentOp" : { "$numberInt" : "1" }, "op" : "query", "limit" : )"
            R"({ "$numberLong" : "5" }, "roles" : [ "clusterMonitor", "readAnyDatabase" ] })");

  Document copy = cmd;
  copy.Append("extra", true);
  EXPECT_FALSE(cmd.view().Has("extra"));
  Document moved = std::move(copy);
  EXPECT_TRUE(moved.view().Has("extra"));
  EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from document reads as empty
}

// A document taken over from a bson_t (a reply as the driver fills it) holds its bytes; it is
// copied, moved, assigned, grown and destroyed like any other (the sanitizer build sees a leak
// or a double free). Small documents live inside the bson_t, large ones in a buffer of their own.
TEST(DocumentTest, AdoptedDocumentsOwnTheirBytes) {
  for (const size_t text_size : {size_t{3}, size_t{4000}}) {
    SCOPED_TRACE(text_size);
    const std::string text(text_size, 'x');
    bson_t reply;
    bson_init(&reply);
    BSON_APPEND_UTF8(&reply, "text", text.c_str());
    BSON_APPEND_INT32(&reply, "ok", 1);

    Document adopted = Document::Adopt(&reply);
    EXPECT_EQ(adopted.view().String("text"), text);
    EXPECT_EQ(adopted.view().Int64("ok"), 1);

    Document copy = adopted;
    adopted.Append("more", true);
    EXPECT_FALSE(copy.view().Has("more"));
    EXPECT_TRUE(adopted.view().Has("more"));

    Document moved = std::move(adopted);
    EXPECT_EQ(moved.view().String("text"), text);
    Document assigned;
    assigned = std::move(moved);
    assigned = copy;  // the adopted structure freed, a plain copy in its place
    EXPECT_EQ(assigned.view().String("text"), text);
    Document again = Json(R"({"a": 1})");
    bson_t other;
    bson_init(&other);
    BSON_APPEND_UTF8(&other, "text", text.c_str());
    again = Document::Adopt(&other);  // a plain document replaced by an adopted one
    EXPECT_EQ(again.view().String("text"), text);
  }
}

TEST(DocumentTest, FromJsonRejectsMalformedText) {
  EXPECT_FALSE(Document::FromJson("{\"a\": ").ok());
  EXPECT_FALSE(Document::FromJson("not json").ok());
  EXPECT_FALSE(Document::FromJson(R"({"n": {"$numberInt": "x"}})").ok());
  EXPECT_TRUE(Document::FromJson("{}").ok());
}

}  // namespace
}  // namespace tq::cmd
