#include "query/parsebson/parsebson.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/capture.h"
#include "query/bsonv/write.h"
#include "query/parsebson/logging.h"
#include "query/parsebson/methods.h"
#include "query/parsebson/mongodigest.h"
#include "query/parsebson/stringer.h"
#include "query/parsebson/test_util.h"

namespace tq::parsebson {
namespace {

using testing::Digest;
using testing::Doc;
using ::testing::ElementsAre;
using testing::ScopedLevels;

TEST(DigestString, NormalForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Users", "users"},
      {"orders_2021", "orders_?"},
      {"ns-0a3f", "ns-?"},
      {"coll.2024-01-05", "coll.?-?-?"},
      {"db.a.b", "db.?.?"},
      {"a_bad", "a_?"},
      {"a_id", "a_id"},
      {"_id", "_id"},
      {"$match", "$match"},
      {"$eq", "$eq"},
      {"$add", "$?"},
      {"a1", "a?"},
      {"user name", "user?"},
      {"field_1x", "field_?"},
      {"2021_logs", "?"},
      {"$1", "$?"},
      {"$abc", "$?"},
      {"$exists", "$exists"},
      {"$date", "$date"},
      {"$binary", "$binary"},
      {"base64", "base?"},
      {"$clusterTime", "$clustertime"},
      {"caf\xc3\xa9", "caf?"},
      {"\xff", "?"},
      {"__a", "__?"},
      {"a..b", "a..?"},
      {"a..g", "a..g"},
      {"x:1:ff", "x:?:?"},
      {"", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(mongodigest::DigestString(name), want) << name;
}

struct DigestCase {
  std::string doc;
  std::string want;
  bool legacy = false;
};

void ExpectDigests(const std::vector<DigestCase>& cases) {
  for (const DigestCase& c : cases) {
    bsonv::Document d = Doc(c.doc);
    EXPECT_EQ(Digest(d, c.legacy), c.want) << c.doc;
  }
}

TEST(ParseBSON, DefaultLevels) {
  ScopedLevels levels(2, 2);
  ExpectDigests({
      {R"({"find":"Users","filter":{"name":"x","age":{"$gt":30}},"limit":10})",
       "users.find(filter:{age:{$gt:?}, name:?}, limit:?)"},
      {R"({"insert":"orders","ordered":true,"documents":[{"b":2},{"a":1}]})",
       "orders.insert(documents:?, ordered:?)"},
      {R"({"find":"c","filter":{"a":1},"lsid":{"id":1},"$db":"test","$clusterTime":{"t":1}})",
       "c.find(filter:{a:?})"},
      {R"({"fooBar":1,"z":1,"a":1})", "foobar(a:?, z:?)"},
      {R"({"$query":{"count":"c"},"$orderby":{"x":1}})", "c.count($orderby:{x:?})"},
      {R"({"name":"x","_id":5})", "find(_id:?, name:?)", true},
      {R"({})", "find()", true},
      {R"({"getMore":123,"collection":"users","batchSize":10})", "users.getmore(batchsize:?)"},
      {R"({"killCursors":"users","cursors":[123,456]})", "users.killcursors(cursors:?)"},
      // Raw byte order: 'B' sorts before 'a'.
      {R"({"find":"c","B":1,"a":1})", "c.find(b:?, a:?)"},
      // Under sort-all only the first of two keys with the same digested form is written.
      {R"({"find":"c","x_2":2,"x_1":1,"x_1":3})", "c.find(x_?:?)"},
      {R"({"aggregate":"c","pipeline":[{"a":1},5,{"b":1}]})", "c.aggregate(pipeline:{a:?}, ?)"},
      {R"({"find":"c","filter":{},"projection":[]})", "c.find(filter:{}, projection:?)"},
      {R"({"_isMaster":1})", "ismaster()"},
      {R"({"group":"c","key":{"a":1}})", "group(key:{a:?})"},
      {R"({"eval":"x"})", "eval()"},
      // Keys that digest to "$?" vanish at every level.
      {R"({"find":"c","filter":{"$add":1,"$1":2,"a":{"$abc":3,"b":4}},"$5":1})",
       "c.find(filter:{a:{b:?}})"},
      {R"({"find":"c","$comment":{"x":1},"filter":{"$comment":{"y":1}}})",
       "c.find($comment:?, filter:{$comment:{y:?}})"},
      {R"({"  Find ":" Users  ","filter":{" A ":1}})", "users.find(filter:{a:?})"},
      {R"({"update":"c","updates":[{"q":{"a":1},"u":{"$set":{"b":1}}}],"ordered":true})",
       "c.update(ordered:?, updates:?)"},
      {R"({"findAndModify":"c","update":{"$set":{"b":1}},"query":{"a":1}})",
       "c.findandmodify(query:{a:?}, update:?)"},
      {R"({"mapReduce":"c","map":"f","out":{"inline":1}})", "c.mapreduce(map:?, out:{inline:?})"},
      // No digest: an empty command, $msg, a collection that is not text.
      {R"({})", ""},
      {R"({"$msg":"x"})", ""},
      {R"({"count":5})", ""},
      {R"({"count":"   "})", ""},
      {R"({"getMore":1,"collection":5})", ""},
  });
}

TEST(ParseBSON, OtherLevels) {
  {
    ScopedLevels levels(1, 1);
    ExpectDigests({
        {R"({"insert":"orders","ordered":true,"documents":[{"b":2},{"a":1}]})",
         "orders.insert(ordered:?, documents:{b:?}, {a:?})"},
        {R"({"update":"c","updates":[{"u":{"$set":{"b":1}},"q":{"a":1}}],"ordered":true})",
         "c.update(updates:{q:?, u:?}, ordered:?)"},
        // Not a find, no troublesome field: nothing sorted below level 3.
        {R"({"find":"c","z":1,"filter":{"b":1,"a":{"d":1,"c":2}}})",
         "c.find(z:?, filter:{b:?, a:{d:?, c:?}})"},
        {R"({"notACommand":1,"z":1,"a":1})", "notacommand(a:?, z:?)"},  // unknown: sorted
    });
  }
  {
    ScopedLevels levels(0, 0);
    ExpectDigests({
        {R"({"insert":"o","ordered":true,"documents":[{"b":2,"a":{"y":1,"x":[{"q":1}]}}]})",
         "o.insert(ordered:?, documents:{b:?, a:{y:?, x:{q:?}}})"},
        {R"({"find":"c","z":1,"filter":{"b":1,"a":1}})", "c.find(z:?, filter:{b:?, a:?})"},
        {R"({"name":"x","_id":5})", "find(name:?, _id:?)", true},
    });
  }
  {
    ScopedLevels levels(3, 2);
    ExpectDigests({
        {R"({"aggregate":"c","pipeline":[{"$match":{"b":1,"a":1}}],"cursor":{}})",
         "c.aggregate(cursor:{}, pipeline:{$match:{a:?, b:?}})"},
        {R"({"count":"c","query":{"z":1,"a":1},"a":1,"a":2})", "c.count(a:?, query:{a:?, z:?})"},
        {R"({"insert":"o","documents":[{"b":1}],"ordered":true})",
         "o.insert(documents:?, ordered:?)"},
    });
  }
}

TEST(ParseBSON, ChangesTheCallersDocument) {
  ScopedLevels levels(2, 2);
  bsonv::Document find = Doc(R"({"find":"c","limit":1,"filter":{"b":1,"a":2},"batchSize":3})");
  EXPECT_EQ(Digest(find), "c.find(batchsize:?, filter:{a:?, b:?}, limit:?)");
  EXPECT_EQ(bsonv::DebugString(find),
            R"({"find":"c","batchSize":3,"filter":{"a":2,"b":1},"limit":1})");

  bsonv::Document more = Doc(R"({"getMore":7,"collection":"users","batchSize":2})");
  EXPECT_EQ(Digest(more), "users.getmore(batchsize:?)");
  EXPECT_EQ(bsonv::DebugString(more), R"({"getMore":7,"batchSize":2})");

  bsonv::Document wrapped = Doc(R"({"query":{"$query":{"find":"c","x":1},"y":2},"z":3})");
  EXPECT_EQ(Digest(wrapped), "c.find(z:?)");
  EXPECT_EQ(bsonv::DebugString(wrapped), R"({"find":"c","z":3})");

  // Of two equal raw keys, the first one stays first (and is the one digested).
  bsonv::Document dup = Doc(R"({"find":"c","k":{"first":1},"a":1,"k":{"second":1}})");
  EXPECT_EQ(Digest(dup), "c.find(a:?, k:{first:?})");
  EXPECT_EQ(bsonv::DebugString(dup), R"({"find":"c","a":1,"k":{"first":1},"k":{"second":1}})");
}

TEST(ParseBSON, TruncatesAtTheLengthLimit) {
  ScopedLevels levels(2, 2);
  // "c.find(filter:{a:?}" is 19 bytes before the ')'.
  const std::string json = R"({"find":"c","filter":{"a":1}})";
  struct Case {
    int64_t limit;
    std::string want;
    bool truncated;
  };
  for (const Case& c : std::vector<Case>{{20, "c.find(filter:{a:?})", false},
                                         {19, "c.find(filter:{a:?}", true},
                                         {18, "c.find(filter:{a:?", true},
                                         {0, "c", true}}) {
    bsonv::Document d = Doc(json);
    std::string buf;
    const ParseResult r = ParseBSON(d, buf, false, c.limit);
    EXPECT_EQ(buf, c.want) << c.limit;
    EXPECT_EQ(r.truncated, c.truncated) << c.limit;
    EXPECT_EQ(r.command, "find");
  }

  // Stopping early gives what writing everything and cutting gives.
  std::string big = R"({"aggregate":"c","pipeline":[)";
  for (int i = 0; i < 2000; ++i) {
    big += (i ? "," : "") + std::string(R"({"$match":{"f)") + std::to_string(i) +
           R"(":{"$in":[1,2]}}})";
  }
  big += "]}";
  bsonv::Document full_doc = Doc(big);
  const std::string full = Digest(full_doc, false, 1 << 30);
  ASSERT_GT(full.size(), 40000u);
  for (int64_t limit : {1, 7, 2048, 2049, 40000}) {
    bsonv::Document d = Doc(big);
    std::string buf;
    const ParseResult r = ParseBSON(d, buf, false, limit);
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(buf, full.substr(0, static_cast<size_t>(limit)));
  }
}

// Past the length limit nothing is written, but the document is left in the order writing
// everything would have left it in: the sample text rendered from it shows one order.
TEST(ParseBSON, CutDigestLeavesTheDocumentSortedAsAFullOne) {
  {
    ScopedLevels levels(2, 2);
    bsonv::Document d = testing::Doc32(R"({"find":"c","filter":{"x":1},"sort":{"b":1,"a":1}})");
    std::string buf;
    EXPECT_TRUE(ParseBSON(d, buf, false, 12).truncated);
    EXPECT_EQ(buf, "c.find(filte");
    EXPECT_EQ(BsonStringer(std::move(d), "", false).String(),
              R"(c.find({"filter":[{"x":1}]},{"sort":[{"a":1},{"b":1}]}))");
  }
  const std::vector<std::string> docs = {
      R"({"find":"c","sort":{"b":1,"a":{"d":1,"c":1}},"lsid":{"z":1,"a":1},)"
      R"("filter":{"z":[{"y":1,"x":1},5,{"w":1,"v":1}],"a":{"$in":[{"q":1,"p":1}]}},)"
      R"("$comment":{"b":1,"a":1}})",
      R"({"findAndModify":"c","update":{"$set":{"b":1,"a":1}},"query":{"b":1,"a":1}})",
      R"({"insert":"o","documents":[{"b":{"d":1,"c":1},"a":1},{"z":1,"y":1}],"ordered":true})",
      R"({"find":"c","k":{"b":1,"a":1},"a":1,"k":{"d":1,"c":1},"K":{"f":1,"e":1}})",
      R"({"fooBar":1,"z":{"b":1,"a":1},"a":{"d":1,"c":[{"f":1,"e":1}]}})",
  };
  for (const auto& [sort, strip] :
       std::vector<std::pair<int, int>>{{2, 2}, {1, 1}, {1, 0}, {3, 2}, {0, 0}, {3, 0}}) {
    ScopedLevels levels(static_cast<digestlevel::Level>(sort),
                        static_cast<digestlevel::Level>(strip));
    for (const std::string& json : docs) {
      bsonv::Document whole = Doc(json);
      const std::string full = Digest(whole, false, 1 << 20);
      const std::string want = bsonv::DebugString(whole);
      for (size_t limit = 1; limit <= full.size(); ++limit) {
        bsonv::Document d = Doc(json);
        EXPECT_EQ(Digest(d, false, static_cast<int64_t>(limit)), full.substr(0, limit));
        EXPECT_EQ(bsonv::DebugString(d), want)
            << json << " levels " << sort << "/" << strip << " limit " << limit;
      }
    }
  }
}

TEST(MoveVerbToFront, TheFirstMatchFromElementZeroOn) {
  struct Case {
    std::string doc;
    std::string verb;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"find":"users","Find":"other"})", "find", R"({"find":"users","Find":"other"})"},
      {R"({"FIND":"users","find":"other"})", "find", R"({"FIND":"users","find":"other"})"},
      {R"({"filter":{"a":1},"Find":"users","find":"x"})", "find",
       R"({"Find":"users","filter":{"a":1},"find":"x"})"},
      {R"({"a":1,"b":2})", "find", R"({"a":1,"b":2})"},
      {R"({})", "find", R"({})"},
  };
  for (const Case& c : cases) {
    bsonv::Document d = Doc(c.doc);
    MoveVerbToFront(d, c.verb);
    EXPECT_EQ(bsonv::DebugString(d), c.want) << c.doc;
  }
  // The command's own name decides the collection, and so the digest and the query id.
  bsonv::Document d = Doc(R"({"find":"users","Find":"other"})");
  MoveVerbToFront(d, "find");
  EXPECT_EQ(Digest(d), "users.find(find:?)");
}

TEST(ParseBSON, ArgumentChecksDecideAndLogOncePerError) {
  ScopedLevels levels(2, 2);
  internal::ForgetLoggedOnce();
  log::ScopedCapture capture;
  struct Case {
    bsonv::Document doc;
    std::string error;  // empty: passes
  };
  auto sasl = [](std::string_view mech, std::string_view payload, bool binary) {
    bsonv::Document d;
    d.AppendInt32("saslStart", 1);
    d.AppendString("mechanism", mech);
    if (binary) {
      d.AppendBinary("payload", 0, payload);
    } else {
      d.AppendString("payload", payload);
    }
    return d;
  };
  using namespace std::string_literals;
  std::vector<Case> cases;
  cases.push_back({Doc(R"({"killCursors":"c","cursors":[1,2]})"), ""});
  cases.push_back({Doc(R"({"killCursors":"c"})"), "no cursors"});
  cases.push_back({Doc(R"({"killCursors":"c","cursors":5})"), "cursors type long"});
  cases.push_back({Doc(R"({"killCursors":"c","cursors":[1,2.5]})"), "cursor type double"});
  cases.push_back({testing::Doc32(R"({"killCursors":"c","cursors":[1]})"), "cursor type int"});
  cases.push_back({Doc(R"({"authenticate":1,"user":"u","key":"k"})"), ""});
  cases.push_back({Doc(R"({"authenticate":1})"), "no user"});
  cases.push_back({Doc(R"({"authenticate":1,"user":{"n":1}})"), "user type object"});
  cases.push_back({Doc(R"({"saslStart":1})"), "no mechanism"});
  cases.push_back({Doc(R"({"saslStart":1,"mechanism":true})"), "unsupported mechanism type bool"});
  cases.push_back(
      {Doc(R"({"saslStart":1,"mechanism":"SCRAM-SHA-1"})"), "SCRAM-SHA-1 with no payload"});
  cases.push_back({Doc(R"({"saslStart":1,"mechanism":"SCRAM-SHA-1","payload":1})"),
                   "SCRAM-SHA-1 with payload type long"});
  cases.push_back({sasl("SCRAM-SHA-1", "xxx", false), ""});
  cases.push_back({sasl("SCRAM-SHA-256", "n,,n=user,r=nonce", true), ""});
  cases.push_back({sasl("SCRAM-SHA-256", "n,,n=user", true), "SCRAM-SHA-256 with 3 parts"});
  cases.push_back({sasl("SCRAM-SHA-1", "y,,n=user,r=nonce", true), "SCRAM-SHA-1 with 4 parts"});
  cases.push_back({sasl("PLAIN", "user\0secret"s, true), ""});
  cases.push_back({sasl("PLAIN", "user\0user\0secret"s, true), ""});
  cases.push_back({sasl("PLAIN", "\0user\0secret"s, true), "PLAIN with 3 parts"});
  cases.push_back({sasl("PLAIN", "a\0b\0c\0d"s, true), "PLAIN with 4 parts"});
  cases.push_back({sasl("PLAIN", "nosep", false), "PLAIN with 1 parts"});
  cases.push_back({sasl("GSSAPI", "x", true), "unsupported mechanism GSSAPI"});
  for (Case& c : cases) {
    SCOPED_TRACE(bsonv::DebugString(c.doc) + " " + c.error);
    std::string buf = "stale";
    const ParseResult r = ParseBSON(c.doc, buf, false, 65000);
    if (c.error.empty()) {
      EXPECT_FALSE(buf.empty());
      EXPECT_FALSE(r.command.empty());
    } else {
      EXPECT_EQ(buf, "");
      EXPECT_EQ(r.command, "");
    }
  }
  // A second round logs nothing new.
  for (Case& c : cases) {
    std::string buf;
    ParseBSON(c.doc, buf, false, 65000);
  }
  std::vector<std::string> warned;
  for (const std::string& line : capture.LinesWithoutPid()) {
    if (line.starts_with("[WARN]")) warned.push_back(line);
  }
  EXPECT_THAT(warned,
              ElementsAre("[WARN] invalid args for command [killcursors] err=no cursors",
                          "[WARN] invalid args for command [killcursors] err=cursors type long",
                          "[WARN] invalid args for command [killcursors] err=cursor type double",
                          "[WARN] invalid args for command [killcursors] err=cursor type int",
                          "[WARN] invalid args for command [authenticate] err=no user",
                          "[WARN] invalid args for command [authenticate] err=user type object",
                          "[WARN] invalid args for command [saslstart] err=no mechanism",
                          "[WARN] invalid args for command [saslstart] err=unsupported mechanism "
                          "type bool",
                          "[WARN] invalid args for command [saslstart] err=SCRAM-SHA-1 with no "
                          "payload",
                          "[WARN] invalid args for command [saslstart] err=SCRAM-SHA-1 with "
                          "payload type long",
                          "[WARN] invalid args for command [saslstart] err=SCRAM-SHA-256 with 3 "
                          "parts",
                          "[WARN] invalid args for command [saslstart] err=SCRAM-SHA-1 with 4 "
                          "parts",
                          "[WARN] invalid args for command [saslstart] err=PLAIN with 3 parts",
                          "[WARN] invalid args for command [saslstart] err=PLAIN with 4 parts",
                          "[WARN] invalid args for command [saslstart] err=PLAIN with 1 parts",
                          "[WARN] invalid args for command [saslstart] err=unsupported mechanism "
                          "GSSAPI"));
  for (const std::string& line : capture.Lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

TEST(ParseBSON, UnknownMethodIsLoggedOnceAcrossTasks) {
  internal::ForgetLoggedOnce();
  log::ScopedCapture capture(log::kInfo);
  constexpr int kTasks = 8;
  std::vector<std::thread> tasks;
  std::vector<std::string> digests(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&digests, i] {
      for (int n = 0; n < 50; ++n) {
        bsonv::Document d = Doc(R"({"hello":1,"$db":"admin","helloOk":true})");
        std::string buf;
        ParseBSON(d, buf, false, 65000);
        digests[i] = buf;
      }
    });
  }
  for (auto& t : tasks) t.join();
  for (const std::string& d : digests) EXPECT_EQ(d, "hello(hellook:?)");
  const auto lines = capture.LinesWithoutPid();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[INFO] Unknown method hello"), 1);
}

// Names and values from the server never start a line of the agent's log.
TEST(ParseBSON, ServerTextStaysOnItsLogLine) {
  internal::ForgetLoggedOnce();
  log::ScopedCapture capture;
  bsonv::Document unknown = Doc(R"({"evil\n[WARN] forged\u001b[0m":1})");
  EXPECT_EQ(Digest(unknown), "evil?()");
  bsonv::Document sasl;
  sasl.AppendInt32("saslStart", 1);
  sasl.AppendString("mechanism", "X\r\n[INFO] forged\xc2\x85");
  sasl.AppendString("payload", "p");
  EXPECT_EQ(Digest(sasl), "");
  EXPECT_THAT(capture.LinesWithoutPid(),
              ElementsAre(R"([INFO] Unknown method evil\n[warn] forged\x1b[0m)",
                          R"([WARN] invalid args for command [saslstart] err=unsupported )"
                          R"(mechanism X\r\n[INFO] forged\u0085)"));
}

TEST(ParseBSON, TooDeepOrUncollectedDocumentsGetNoDigest) {
  log::ScopedCapture capture;
  bsonv::Document deep;
  deep.AppendString("find", "c");
  bsonv::Elements at = deep.AppendDocument("filter");
  for (int i = 0; i < 199; ++i) at = at.AppendDocument("a");
  std::string buf;
  ParseResult r = ParseBSON(deep, buf, false, 1 << 20);
  EXPECT_EQ(buf, "");
  EXPECT_EQ(r.command, "");
  // One level less is digested.
  bsonv::Document ok;
  ok.AppendString("find", "c");
  at = ok.AppendDocument("filter");
  for (int i = 0; i < 198; ++i) at = at.AppendDocument("a");
  EXPECT_FALSE(Digest(ok, false, 1 << 20).empty());

  bsonv::Document count = Doc(R"({"count":7,"query":{"a":1}})");
  EXPECT_EQ(Digest(count), "");
  const auto lines = capture.LinesWithoutPid();
  EXPECT_THAT(lines, ElementsAre("[DEBUG] no digest for command [find]: document nested deeper "
                                 "than 200 levels",
                                 R"([DEBUG] cannot get collection {"count":7,"query":{"a":1}})"));
}

TEST(CommandTable, RowsAndLookups) {
  EXPECT_EQ(mongoMethods.size(), 186u);
  EXPECT_EQ(mongoMethods.front().name, "aggregate");
  EXPECT_EQ(mongoMethods.back().name, "endsessions");
  size_t with_collection = 0;
  for (const MongoMethod& m : mongoMethods) {
    EXPECT_EQ(LookupMethod(m.name), &m.desc) << m.name;
    if (m.desc.HasCollection) ++with_collection;
  }
  EXPECT_EQ(with_collection, 42u);
  EXPECT_EQ(LookupMethod("hello"), nullptr);
  EXPECT_EQ(LookupMethod("getMore"), nullptr);  // lookups take lower-case names
  ASSERT_NE(LookupMethod("mapreduce.shardedfinish"), nullptr);
  EXPECT_EQ(LookupMethod("findandmodify")->TroublesomeField, "update");
  EXPECT_TRUE(LookupMethod("findandmodify")->ItsAfind);
  EXPECT_NE(LookupMethod("getmore")->CollExtractor, nullptr);
  EXPECT_FALSE(LookupMethod("group")->HasCollection);
  for (const char* key : {"$1", "$add", "$clusterTime", "$readPreference", "lsid", "$db"}) {
    EXPECT_TRUE(IsIgnoredKey(mongodigest::DigestString(key))) << key;
  }
  EXPECT_FALSE(IsIgnoredKey(mongodigest::DigestString("$comment")));
}

}  // namespace
}  // namespace tq::parsebson
