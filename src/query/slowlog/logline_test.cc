#include "query/slowlog/logline.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/ident/ident.h"
#include "query/parsebson/digestlevel.h"

namespace tq::slowlog {
namespace {

iso8601::Time At(std::string_view text) { return *iso8601::Parse(text, iso8601::Location::UTC()); }

class Lines : public ::testing::Test {
 protected:
  void SetUp() override {
    digestlevel::SetLevels(digestlevel::kSortEverything, digestlevel::kStripAggressive);
    seen.BeginBatch();
  }
  LineResult Parse(std::string_view line) { return parser.ParseLogLine(line, seen); }

  connection::Tracker tracker;
  Counters counters;
  LineParser parser{tracker, counters};
  LastSeen seen;
};

// ---- Text-form pieces

TEST(FieldsN, SplitsAtBlanksAndRejoinsTheRest) {
  struct Case {
    std::string text;
    int n;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a b c d e", 4, {"a", "b", "c", "d e"}},
      {"2020-03-12T00:00:06.340+0000 I  ACCESS   [conn8] Successfully  authenticated",
       4,
       {"2020-03-12T00:00:06.340+0000", "I", "ACCESS", "[conn8] Successfully authenticated"}},
      {"  lead  and trail  ", 2, {"lead", "and trail"}},
      {"a b", 4, {"a", "b"}},
      {"", 3, {}},
      {"one", 1, {"one"}},
      {"x\ty  z", 2, {"x\ty", "z"}},  // only blanks separate
      {" a\tb \n c ", 0, {"a", "b", "c"}},
      {"a b", -1, {"a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(FieldsN(c.text, c.n), c.want) << c.text << " n=" << c.n;
}

TEST(SplitOp, CutsAtTheEarliestTerminator) {
  struct Case {
    std::string text, command, metadata;
  };
  const std::vector<Case> cases = {
      {"{ find: \"c\" } planSummary: COLLSCAN keysExamined:0 1ms", "{ find: \"c\" }",
       "planSummary: COLLSCAN keysExamined:0 1ms"},
      // keysExamined comes before planSummary in this text, so it wins.
      {"{ a: 1 } keysExamined:0 x } planSummary: Y", "{ a: 1 }",
       "keysExamined:0 x } planSummary: Y"},
      {"{ getMore: 1 } originatingCommand: { find: \"c\" } planSummary: X", "{ getMore: 1 }",
       "originatingCommand: { find: \"c\" } planSummary: X"},
      // A terminator at index 0 does not count.
      {"} numYields:0", "", ""},
      {"{ a: 1 }", "", ""},
      {"{ a: 1 } ninserted:", "{ a: 1 }", "ninserted:"},
  };
  for (const Case& c : cases) {
    const SplitOpResult r = SplitOp(c.text);
    EXPECT_EQ(r.command, c.command) << c.text;
    EXPECT_EQ(r.metadata, c.metadata) << c.text;
  }
}

TEST(GetUintFromMetadataField, NeedsBlanksAroundTheNumber) {
  const std::string_view meta = "planSummary: COLLSCAN docsExamined:12 nreturned:x nModified:7";
  EXPECT_EQ(GetUintFromMetadataField(meta, "docsExamined"), 12u);
  EXPECT_EQ(GetUintFromMetadataField(meta, "nreturned"), 0u);  // not a number
  EXPECT_EQ(GetUintFromMetadataField(meta, "nModified"), 0u);  // no blank after it
  EXPECT_EQ(GetUintFromMetadataField(meta, "keysExamined"), 0u);
  EXPECT_EQ(GetUintFromMetadataField("docsExamined:5 x", "docsExamined"), 0u);  // at the start
  EXPECT_EQ(GetUintFromMetadataField("a docsExamined:-1 b", "docsExamined"), 0u);
  EXPECT_EQ(GetUintFromMetadataField("a n:18446744073709551615 b", "n"), UINT64_MAX);
  EXPECT_EQ(GetUintFromMetadataField("a n:18446744073709551616 b", "n"), 0u);
}

TEST(ApplyDigestPrefix, PutsTheCollectionInFrontOnce) {
  struct Case {
    std::string digest, collection, want;
  };
  const std::vector<Case> cases = {
      {"find(filter:{a:?})", "Users", "users.find(filter:{a:?})"},
      {"users.find()", "users", "users.find()"},  // already written by the normaliser
      {"usersx()", "users", "users.usersx()"},
      {"ping()", "$cmd", "ping()"},
      {"ping()", "$cmd.aggregate", "ping()"},
      {"ping()", "", "ping()"},
      {"find()", "orders_2021", "orders_?.find()"},
      // Names in turn: each one's own normal form.
      {"orders_?.count()", "orders_2021", "orders_?.count()"},
      {"find()", "Orders_2022", "orders_?.find()"},
      {"find()", "Users", "users.find()"},
      {"find()", "$cmd", "find()"},
      {"find()", "orders_2021", "orders_?.find()"},
  };
  for (const Case& c : cases) {
    std::string d = c.digest;
    ApplyDigestPrefix(d, c.collection);
    EXPECT_EQ(d, c.want) << c.digest << " / " << c.collection;
  }
}

TEST(FormatRfc3339, TrimsFractionsAndWritesTheZone) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"2020-05-20T20:10:08.731+00:00", "2020-05-20T20:10:08.731Z"},
      {"2020-05-20T20:10:08.730Z", "2020-05-20T20:10:08.73Z"},
      {"2020-05-20T20:10:08.000Z", "2020-05-20T20:10:08Z"},
      {"2023-09-23T16:25:13.475-04:00", "2023-09-23T16:25:13.475-04:00"},
      {"2020-02-07T11:59:08.318+1100", "2020-02-07T11:59:08.318+11:00"},
      {"2019-01-01T00:00:00.123456789+05:30", "2019-01-01T00:00:00.123456789+05:30"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z"},
      {"2000-02-29T23:00:00-01:00", "2000-02-29T23:00:00-01:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatRfc3339(At(c.in)), c.want) << c.in;
}

// ---- LastSeen

// Each reply of the server is one batch: its lines are judged against what was read before it.
TEST(LastSeen, EveryLineOfABatchIsJudgedAgainstTheBatchesBefore) {
  struct Line {
    const char* time;
    const char* text;
    bool is_new;
  };
  struct Case {
    const char* what;
    std::vector<std::vector<Line>> batches;
  };
  const std::vector<Case> cases = {
      {"out of order within one reply: both read, and once only",
       {{{"2023-09-23T16:25:13.518Z", "storage", true},
         {"2023-09-23T16:25:13.498Z", "getMore 1", true},
         {"2023-09-23T16:25:13.498Z", "getMore 2", true}},
        {{"2023-09-23T16:25:13.518Z", "storage", false},
         {"2023-09-23T16:25:13.498Z", "getMore 1", false},
         {"2023-09-23T16:25:13.498Z", "getMore 2", false}}}},
      {"the same pair split over two replies: the late line is read in the next, once",
       {{{"2023-09-23T16:25:13.518Z", "storage", true}},
        {{"2023-09-23T16:25:13.518Z", "storage", false},
         {"2023-09-23T16:25:13.498Z", "getMore 1", true}},
        {{"2023-09-23T16:25:13.518Z", "storage", false},
         {"2023-09-23T16:25:13.498Z", "getMore 1", false}}}},
      {"a late line more than a second older than the newest is old",
       {{{"2020-05-20T20:10:02Z", "b", true}},
        {{"2020-05-20T20:10:00.999Z", "x", false},
         {"2020-05-20T20:10:01Z", "y", true},  // exactly a second: within
         {"2020-05-20T16:10:01.5-04:00", "z", true}}}},
      {"the second slides with the newest line",
       {{{"2020-05-20T20:10:10Z", "a", true}},
        {{"2020-05-20T20:10:10.9Z", "b", true}, {"2020-05-20T20:10:11.5Z", "c", true}},
        {{"2020-05-20T20:10:10Z", "a", false},
         {"2020-05-20T20:10:10.9Z", "b", false},
         {"2020-05-20T20:10:10.6Z", "d", true},
         {"2020-05-20T20:10:10.4Z", "e", false},
         {"2020-05-20T20:10:11.5Z", "c", false}},
        {{"2020-05-20T20:10:10.6Z", "d", false}, {"2020-05-20T20:10:11.5Z", "c", false}}}},
      {"before 1970 as after",
       {{{"1969-12-31T23:59:59.5Z", "a", true}},
        {{"1969-12-31T23:59:59.5Z", "a", false}, {"1969-12-31T23:59:59.2Z", "b", true}}}},
      {"copies of a late line: each read once, in whichever reply it first comes",
       {{{"2020-05-20T20:10:10.5Z", "x", true}, {"2020-05-20T20:10:10.6Z", "z", true}},
        {{"2020-05-20T20:10:10.5Z", "x", false},
         {"2020-05-20T20:10:10.5Z", "x", true},
         {"2020-05-20T20:10:10.6Z", "z", false},
         {"2020-05-20T20:10:10.2Z", "w", true},
         {"2020-05-20T20:10:10.2Z", "w", true}},
        {{"2020-05-20T20:10:10.2Z", "w", false},
         {"2020-05-20T20:10:10.5Z", "x", false},
         {"2020-05-20T20:10:10.2Z", "w", false},
         {"2020-05-20T20:10:10.5Z", "x", false},
         {"2020-05-20T20:10:10.2Z", "w", true}}}},
      {"identical lines repeated across replies: each copy read once",
       {{{"2020-05-20T20:10:08.730Z", "line 1", true},
         {"2020-05-20T20:10:08.731Z", "line 2", true},
         {"2020-05-20T20:10:08.731Z", "line 3", true},
         {"2020-05-20T20:10:08.731Z", "line 3", true},
         {"2020-05-20T20:10:08.73Z", "line 4", true}},  // the first instant, however written
        {{"2020-05-20T20:10:08.730Z", "line 1", false},
         {"2020-05-20T20:10:08.731Z", "line 2", false},
         {"2020-05-20T20:10:08.731Z", "line 3", false},
         {"2020-05-20T20:10:08.731Z", "line 3", false},
         {"2020-05-20T20:10:08.731Z", "line 3", true},       // a third copy is new
         {"2020-05-20T16:10:08.731-04:00", "line 5", true},  // the same instant in -04:00
         {"2020-05-20T16:10:09-04:00", "line 6", true},      // text-wise smaller than ...Z
         {"2020-05-20T20:10:08.9Z", "line 7", true}},        // out of order, yet after .731
        {{"2020-05-20T20:10:08.731Z", "line 3", false},
         {"2020-05-20T20:10:08.731Z", "line 3", false},
         {"2020-05-20T20:10:08.731Z", "line 3", false},
         {"2020-05-20T20:10:08.9Z", "line 7", false},
         {"2020-05-20T20:10:09Z", "line 6", false}}}},
      {"the newest instant of a batch reached twice, with a late line between",
       {{{"2020-05-20T20:10:02Z", "b", true},
         {"2020-05-20T20:10:01Z", "a", true},
         {"2020-05-20T20:10:02Z", "c", true}},
        {{"2020-05-20T20:10:02Z", "c", false},
         {"2020-05-20T20:10:02Z", "b", false},
         {"2020-05-20T20:10:02Z", "d", true},
         {"2020-05-20T20:10:01Z", "e", true}}}},
      {"lines at the newest instant read before, among later ones",
       {{{"2020-05-20T20:10:10Z", "x", true}},
        {{"2020-05-20T20:10:11Z", "z", true},
         {"2020-05-20T20:10:10Z", "y", true},
         {"2020-05-20T20:10:10Z", "x", false},
         {"2020-05-20T20:10:10Z", "x", true}},  // a second copy in one reply
        {{"2020-05-20T20:10:10Z", "y", false}, {"2020-05-20T20:10:11Z", "z", false}}}},
      {"a line at the newest instant read before, again first",
       {{{"2020-05-20T20:10:10Z", "x", true}},
        {{"2020-05-20T20:10:10Z", "x", false},
         {"2020-05-20T20:10:10Z", "y", true},
         {"2020-05-20T20:10:10Z", "x", true}}}},
  };
  for (const Case& c : cases) {
    LastSeen s;
    for (size_t b = 0; b < c.batches.size(); ++b) {
      s.BeginBatch();
      for (const Line& l : c.batches[b]) {
        EXPECT_EQ(s.Admit(At(l.time), l.text), l.is_new)
            << c.what << ": batch " << b << ", " << l.text << " at " << l.time;
      }
      s.EndBatch();
    }
  }
}

// The newest instant moves when a batch ends, to the newest line of the batch, in the zone that
// line was written in.
TEST(LastSeen, TheNewestMovesAtTheEndOfABatch) {
  LastSeen s;
  iso8601::Time newest;
  EXPECT_FALSE(s.Newest(newest));
  s.BeginBatch();
  EXPECT_TRUE(s.Admit(At("2020-05-20T16:10:09-04:00"), "b"));
  EXPECT_TRUE(s.Admit(At("2020-05-20T20:10:08Z"), "a"));
  EXPECT_FALSE(s.Older(At("2020-05-20T20:10:07Z")));
  EXPECT_FALSE(s.Newest(newest));
  s.EndBatch();
  ASSERT_TRUE(s.Newest(newest));
  EXPECT_EQ(newest, At("2020-05-20T20:10:09Z"));
  EXPECT_EQ(newest.Loc().offset_seconds, -4 * 3600);
  EXPECT_TRUE(s.Older(At("2020-05-20T20:10:07.999999999Z")));
  EXPECT_FALSE(s.Older(At("2020-05-20T20:10:08Z")));
  // A batch of nothing new leaves it; ending a batch twice changes nothing.
  s.BeginBatch();
  EXPECT_FALSE(s.Admit(At("2020-05-20T20:10:08Z"), "a"));
  s.EndBatch();
  s.EndBatch();
  ASSERT_TRUE(s.Newest(newest));
  EXPECT_EQ(newest, At("2020-05-20T20:10:09Z"));
  EXPECT_FALSE(s.Admit(At("2020-05-20T20:10:09Z"), "b"));
}

// A burst of more lines in one second than are remembered: every line of the burst is read
// once, whatever the order of the reply; the lines forgotten to keep the bound are old from then
// on, whole instants at a time, so that no line is ever read twice.
TEST(LastSeen, ABurstBeyondTheBoundIsReadOnce) {
  constexpr size_t kMax = LastSeen::kMaxRemembered;
  struct Case {
    const char* what;
    size_t lines;
    size_t per_instant;  // lines sharing one microsecond
    size_t copies;       // each line this many times in the reply
  };
  const Case cases[] = {
      {"just over the bound, four lines an instant", kMax + 102, 4, 1},
      {"three times the bound, each line twice", 3 * kMax + 1, 1, 2},
  };
  const iso8601::Time base = At("2020-05-20T20:10:10Z");
  for (const Case& c : cases) {
    const auto at = [&](size_t i) {
      return iso8601::Time(base.UnixSeconds(), static_cast<int32_t>(i / c.per_instant * 1000),
                           iso8601::Location::UTC());
    };
    const auto text = [](size_t i) { return "line " + std::to_string(i); };
    // The reply holds the lines out of order: a stride coprime with the count.
    std::vector<size_t> order;
    for (size_t k = 0; k < c.lines; ++k) order.push_back(k * 7919 % c.lines);
    LastSeen s;
    s.BeginBatch();
    size_t fresh = 0;
    for (size_t i : order) {
      for (size_t copy = 0; copy < c.copies; ++copy) fresh += s.Admit(at(i), text(i));
    }
    s.EndBatch();
    EXPECT_EQ(fresh, c.lines * c.copies) << c.what;
    EXPECT_LE(s.Remembered(), kMax) << c.what;
    EXPECT_GT(s.Remembered(), kMax - c.per_instant) << c.what;

    s.BeginBatch();
    for (size_t i : order) {
      for (size_t copy = 0; copy < c.copies; ++copy) {
        EXPECT_FALSE(s.Admit(at(i), text(i))) << c.what << ": " << text(i);
      }
    }
    // A line not read before: old at the oldest instant of the burst (forgotten), new at the
    // newest (remembered).
    EXPECT_TRUE(s.Older(at(0))) << c.what;
    EXPECT_FALSE(s.Admit(at(0), "late")) << c.what;
    EXPECT_TRUE(s.Admit(at(c.lines - 1), "late")) << c.what;
    s.EndBatch();
    EXPECT_LE(s.Remembered(), kMax) << c.what;
  }
}

// Lines at one instant that differ in any single byte, or in length only, are told apart: a
// line taken for another would make a second copy of that other line look read already.
TEST(LastSeen, EveryByteOfALineTellsItApart) {
  const iso8601::Time t = At("2020-05-20T20:10:10Z");
  for (size_t len : {1,  2,  3,  4,  5,  7,  8,  9,   15,  16,  17,  24,
                     31, 32, 33, 40, 63, 64, 65, 100, 127, 128, 129, 200}) {
    const std::string base(len, 'a');
    std::vector<std::string> others = {base + 'a'};
    for (size_t i = 0; i < len; ++i) {
      others.push_back(base);
      others.back()[i] = 'b';
    }
    for (const std::string& other : others) {
      LastSeen s;
      s.BeginBatch();
      EXPECT_TRUE(s.Admit(t, base));
      EXPECT_TRUE(s.Admit(t, other)) << other;
      s.BeginBatch();
      EXPECT_FALSE(s.Admit(t, base));
      EXPECT_TRUE(s.Admit(t, base)) << "taken for " << other;
    }
  }
}

// ---- The JSON form

constexpr char kFind[] =
    R"({"t":{"$date":"2023-09-23T16:25:13.475-04:00"},"s":"I","c":"COMMAND","id":51803,)"
    R"("ctx":"conn225","msg":"Slow query","attr":{"type":"command","ns":"testdb.vehicles",)"
    R"("appName":"Keyhole Lib","command":{"find":"vehicles","filter":{"color":"Red"},)"
    R"("$db":"testdb"},"docsExamined":7,"nreturned":101,"durationMillis":90}})";

std::string WithTime(std::string line, std::string_view time) {
  line.replace(line.find("2023-09-23T16:25:13.475-04:00"), 29, time);
  return line;
}

std::string Replace(std::string line, std::string_view from, std::string_view to) {
  const size_t at = line.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) line.replace(at, from.size(), to);
  return line;
}

TEST_F(Lines, JsonCommandLine) {
  const LineResult r = Parse(kFind);
  ASSERT_NE(r.event, nullptr);
  EXPECT_EQ(r.time_stamp, "2023-09-23T16:25:13.475-04:00");
  EXPECT_TRUE(r.is_new);
  const queryevent::QueryEvent& e = *r.event;
  EXPECT_EQ(e.Qdigest, "vehicles.find(filter:{color:?})");
  EXPECT_EQ(e.Qdatabase, "testdb");
  EXPECT_EQ(e.QconnID, "225");
  EXPECT_EQ(e.Qaction, "query");
  EXPECT_EQ(e.Qverb, "find");
  EXPECT_EQ(e.Qtext, kFind);
  EXPECT_EQ(e.QrowsExamined, 7u);
  EXPECT_EQ(e.QrowsSent, 101u);
  EXPECT_EQ(e.Qduration, std::chrono::milliseconds(90));
  EXPECT_EQ(e.QappName, "Keyhole Lib");
  EXPECT_EQ(e.Qtimestamp.time_since_epoch(), std::chrono::milliseconds(1695500713475));

  // The same line in the next reply is old; a line at the same instant with other text is new.
  seen.BeginBatch();
  const LineResult again = Parse(kFind);
  EXPECT_FALSE(again.is_new);
  EXPECT_EQ(again.time_stamp, "");
  EXPECT_EQ(again.event, nullptr);
  const std::string other = Replace(kFind, "\"Red\"", "\"Blue\"");
  EXPECT_NE(Parse(other).event, nullptr);
}

TEST_F(Lines, JsonLinesThatGiveNoEvent) {
  struct Case {
    std::string what, line, ts;
    bool is_new;
  };
  const std::string ts = "2023-09-23T16:25:13.475-04:00";
  const std::vector<Case> cases = {
      {"severity W", Replace(kFind, R"("s":"I")", R"("s":"W")"), ts, true},
      {"component CONTROL", Replace(kFind, R"("c":"COMMAND")", R"("c":"CONTROL")"), ts, true},
      {"context not conn", Replace(kFind, "conn225", "listener"), ts, true},
      {"context conn alone", Replace(kFind, "conn225", "conn"), ts, true},
      // Composed in the server's shape: a line cut at maxLogSizeKB carries "size".
      {"truncated line", Replace(kFind, "}}", R"(},"truncated":{"command":{}},"size":20480})"), ts,
       true},
      {"no verb", Replace(kFind, R"("command":{"find":"vehicles",)", R"("command":{"":"x",)"), ts,
       true},
      {"two members in t",
       Replace(kFind, R"("t":{)", R"("t":{"$other":"2023-09-23T16:25:13.475-04:00",)"), "", false},
      {"t not RFC 3339", Replace(kFind, ts, "yesterday"), "", false},
      {"ctx a number", Replace(kFind, R"("conn225")", "225"), "", false},
      {"durationMillis a text",
       Replace(kFind, R"("durationMillis":90)", R"("durationMillis":"90")"), "", false},
      {"durationMillis negative",
       Replace(kFind, R"("durationMillis":90)", R"("durationMillis":-1)"), "", false},
      {"durationMillis fractional",
       Replace(kFind, R"("durationMillis":90)", R"("durationMillis":1.5)"), "", false},
      {"command an array", Replace(kFind, R"("command":{)", R"("command":[1],"x":{)"), "", false},
      {"not JSON", std::string(kFind).substr(0, 100), "", false},
      {"trailing text", std::string(kFind) + " x", "", false},
      {"over 1 MiB", Replace(kFind, R"("Red")", "\"" + std::string(kMaxLineBytes, 'r') + "\""), "",
       false},
  };
  for (const Case& c : cases) {
    LastSeen fresh;
    fresh.BeginBatch();
    const LineResult r = parser.ParseLogLine(c.line, fresh);
    EXPECT_EQ(r.event, nullptr) << c.what;
    EXPECT_EQ(r.time_stamp, c.ts) << c.what;
    EXPECT_EQ(r.is_new, c.is_new) << c.what;
  }
}

TEST_F(Lines, JsonDecodingIsLenientWhereTheEventDoesNotLook) {
  struct Case {
    std::string what, line;
  };
  const std::vector<Case> cases = {
      // 6.0 writes attr.size-like members of other types; members the event does not read
      // may have any type.
      {"numYields text", Replace(kFind, R"("docsExamined")", R"("numYields":"x","docsExamined")")},
      {"msg object", Replace(kFind, R"("msg":"Slow query")", R"("msg":{"a":1})")},
      {"user document", Replace(kFind, R"("docsExamined")", R"("user":{"x":1},"docsExamined")")},
      {"whole-number double", Replace(kFind, R"("durationMillis":90)", R"("durationMillis":9e1)")},
      {"apostrophe", Replace(kFind, R"("Red")", R"("O'Brien")")},
      {"invalid UTF-8", Replace(kFind, R"("Red")",
                                "\"R\xFF"
                                "d\"")},
  };
  for (const Case& c : cases) {
    LastSeen fresh;
    fresh.BeginBatch();
    const LineResult r = parser.ParseLogLine(c.line, fresh);
    ASSERT_NE(r.event, nullptr) << c.what;
    EXPECT_EQ(r.event->Qdigest, "vehicles.find(filter:{color:?})") << c.what;
    EXPECT_EQ(r.event->Qduration, std::chrono::milliseconds(90)) << c.what;
    EXPECT_EQ(r.event->Qtext, c.line) << c.what;
  }
}

// Members the event does not use are skipped to where their brackets close; brackets inside
// texts are not counted, and a member that never closes leaves the line unreadable.
TEST_F(Lines, JsonSkippedMembersEndWhereTheirBracketsClose) {
  struct Case {
    std::string what, value;
    bool readable;
  };
  std::vector<Case> cases = {
      {"nested objects and arrays", R"({"Global":{"acquireCount":{"r":11,"w":[1,{"x":[]},[[]]]}}})",
       true},
      {"empty", "{}", true},
      {"an array", R"([{"a":[]},[],"]"])", true},
      {"brackets in texts", R"({"a":"}}]]","b":{"c":"{[{["},"d":["]"]})", true},
      {"escaped quotes", R"({"a":"\"}\\","b":{"\"{":1}})", true},
      {"never closed", R"({"a":[{)", false},
      {"never closed, deeper", R"([[{"a":[[1,)", false},
  };
  // Values that close at every offset from the token that opens them (the skip reads tokens
  // four at a time).
  for (int n = 0; n <= 6; ++n) {
    std::string array = "[";
    for (int i = 0; i < n; ++i) array += (i > 0 ? "," : "") + std::to_string(i);
    cases.push_back({"an array of " + std::to_string(n), array + "]", true});
    cases.push_back({"an array of " + std::to_string(n) + ", never closed", "[" + array, false});
  }
  for (const Case& c : cases) {
    const std::string lines[] = {
        Replace(kFind, R"("docsExamined")", R"("locks":)" + c.value + R"(,"docsExamined")"),
        // The command's dropped members are skipped the same way.
        Replace(kFind, R"("$db")", R"("lsid":)" + c.value + R"(,"$db")"),
    };
    for (const std::string& line : lines) {
      LastSeen fresh;
      fresh.BeginBatch();
      const LineResult r = parser.ParseLogLine(line, fresh);
      if (!c.readable) {
        EXPECT_EQ(r.event, nullptr) << c.what << ": " << line;
        EXPECT_FALSE(r.is_new) << c.what << ": " << line;
        continue;
      }
      ASSERT_NE(r.event, nullptr) << c.what << ": " << line;
      EXPECT_EQ(r.event->Qdigest, "vehicles.find(filter:{color:?})") << c.what;
      EXPECT_EQ(r.event->QrowsExamined, 7u) << c.what;
      EXPECT_EQ(r.event->Qduration, std::chrono::milliseconds(90)) << c.what;
    }
  }

  // The attributes of a line that records nothing are skipped whole; the line stays readable
  // exactly when they read as an object whose members the parser can walk past.
  struct Attr {
    std::string attr;
    bool readable;
  };
  const std::vector<Attr> attrs = {
      {R"({"a":"}","b":[{}]})", true},
      {"{}", true},
      {R"({"a":[{})", false},
      {R"({"a" "b","c":{}})", false},  // a key without its ':' stops the walk
      {"[1]", false},
  };
  for (const Attr& a : attrs) {
    const std::string line =
        Replace(Replace(kFind, R"("c":"COMMAND")", R"("c":"CONTROL")"),
                std::string(kFind).substr(std::string(kFind).find(R"({"type")")), a.attr + "}");
    LastSeen fresh;
    fresh.BeginBatch();
    const LineResult r = parser.ParseLogLine(line, fresh);
    EXPECT_EQ(r.event, nullptr) << a.attr;
    EXPECT_EQ(r.is_new, a.readable) << a.attr;
  }
}

// The members every digest drops are skipped unread after the command's name: nested past the
// depth limit they no longer make the line unreadable, as the same nesting elsewhere does.
TEST_F(Lines, JsonCommandSkipsTheMembersDigestsDrop) {
  std::string deep = "1";
  for (int i = 0; i < 250; ++i) deep = R"({"a":)" + deep + "}";
  for (const char* key : {"lsid", "$clusterTime", "$readPreference", "$db"}) {
    const std::string line =
        Replace(kFind, R"("filter")", fmt::format(R"("{}":{},"filter")", key, deep));
    LastSeen fresh;
    fresh.BeginBatch();
    const LineResult r = parser.ParseLogLine(line, fresh);
    ASSERT_NE(r.event, nullptr) << key;
    EXPECT_EQ(r.event->Qdigest, "vehicles.find(filter:{color:?})") << key;
  }
  LastSeen fresh;
  fresh.BeginBatch();
  const LineResult refused = parser.ParseLogLine(
      Replace(kFind, R"("filter")", fmt::format(R"("hint":{},"filter")", deep)), fresh);
  EXPECT_EQ(refused.event, nullptr);
  EXPECT_FALSE(refused.is_new);

  // The command's name is never skipped.
  const LineResult named =
      Parse(Replace(kFind, R"("command":{)", R"("command":{"lsid":{"id":1},)"));
  ASSERT_NE(named.event, nullptr);
  EXPECT_EQ(named.event->Qverb, "lsid");
}

// Query ids of shapes that recur, in runs and spread apart, are those of their digests.
TEST_F(Lines, JsonQueryIdsFollowTheDigest) {
  std::vector<std::string> fields;
  for (int i = 0; i < 12; ++i) fields.push_back("f" + std::string(1, static_cast<char>('a' + i)));
  std::vector<std::string> order;
  for (int pass = 0; pass < 3; ++pass) {
    for (const std::string& f : fields) order.push_back(f);
    order.push_back(fields[pass]);
    order.push_back(fields[pass]);
  }
  int n = 0;
  for (const std::string& f : order) {
    // Each line its own instant, so that none is taken for another.
    const std::string line = Replace(WithTime(kFind, fmt::format("2030-01-01T00:00:{:02d}Z", n++)),
                                     "\"color\"", "\"" + f + "\"");
    const LineResult r = Parse(line);
    ASSERT_NE(r.event, nullptr) << line;
    EXPECT_EQ(r.event->Qdigest, "vehicles.find(filter:{" + f + ":?})");
    EXPECT_EQ(r.event->Qid, ident::IDFromString(r.event->Qdigest)) << f;
  }
}

TEST_F(Lines, JsonZeroDurationIsOneMicrosecond) {
  const LineResult r = Parse(Replace(kFind, R"("durationMillis":90)", R"("durationMillis":0)"));
  ASSERT_NE(r.event, nullptr);
  EXPECT_EQ(r.event->Qduration, std::chrono::microseconds(1));
  EXPECT_EQ(counters.token_durations.load(), 1u);
}

TEST_F(Lines, JsonNewnessComparesInstants) {
  ASSERT_NE(Parse(WithTime(kFind, "2020-05-20T20:10:08.730Z")).event, nullptr);
  // Later, though smaller as text.
  const LineResult later = Parse(WithTime(kFind, "2020-05-20T20:10:08.731Z"));
  EXPECT_TRUE(later.is_new);
  EXPECT_EQ(later.time_stamp, "2020-05-20T20:10:08.731Z");
  seen.BeginBatch();
  // An instant more than a second earlier, written with a larger text.
  const LineResult earlier = Parse(WithTime(kFind, "2020-05-20T16:10:07.700-04:00"));
  EXPECT_FALSE(earlier.is_new);
  EXPECT_EQ(earlier.time_stamp, "");
  // Within the second before the newest, and not read before: new.
  const LineResult late = Parse(WithTime(kFind, "2020-05-20T16:10:08.700-04:00"));
  EXPECT_TRUE(late.is_new);
  EXPECT_EQ(late.time_stamp, "2020-05-20T16:10:08.7-04:00");
  // -04:00 against Z: the same instant as the newest, but another line: new.
  const LineResult same = Parse(WithTime(kFind, "2020-05-20T16:10:08.731-04:00"));
  EXPECT_TRUE(same.is_new);
  EXPECT_EQ(same.time_stamp, "2020-05-20T16:10:08.731-04:00");
  // A zero offset is written Z.
  EXPECT_EQ(Parse(WithTime(kFind, "2020-05-20T20:10:09.000+00:00")).time_stamp,
            "2020-05-20T20:10:09Z");
}

// Lines are judged old on the time at their front before the rest is read: only lines more than
// a second older than the newest are, whatever form their time takes or whatever follows it.
TEST_F(Lines, JsonOldLinesAreJudgedOnTheirTime) {
  ASSERT_NE(Parse(WithTime(kFind, "2020-05-20T20:10:08.731Z")).event, nullptr);
  seen.BeginBatch();
  const std::string other = Replace(kFind, "\"Red\"", "\"Blue\"");
  struct Case {
    std::string line;
    bool is_new;
  };
  const std::vector<Case> cases = {
      {WithTime(kFind, "2020-05-20T20:10:07.730Z"), false},
      {WithTime(kFind, "2020-05-20T16:10:07.7309999-04:00"), false},
      {R"({"t":{"$date":"2020-05-20T20:10:07.700Z"}, not JSON)", false},
      {WithTime(kFind, "2020-05-20T20:10:08.730Z"), true},         // late, within the second
      {WithTime(kFind, "2020-05-20T16:10:07.731-04:00"), true},    // exactly a second before
      {WithTime(other, "2020-05-20T16:10:08.731-04:00"), true},    // the newest instant
      {WithTime(other, "2020-05-20T20:10:08.7310000001Z"), true},  // rounds to the newest
      {WithTime(kFind, "2020-05-20T20:10:08.7320000000000000000000000000000001Z"),
       false},  // a fraction the general parser refuses: unreadable
      {WithTime(kFind, "2020-05-20T20:10:08.732+00:00"), true},
  };
  for (const Case& c : cases) {
    const LineResult r = Parse(c.line);
    EXPECT_EQ(r.is_new, c.is_new) << c.line;
    EXPECT_EQ(r.event != nullptr, c.is_new) << c.line;
  }
}

// Every time stamp reads to the instant and zone the general parser gives it, or, when that
// refuses it, makes the line unreadable.
TEST_F(Lines, JsonTimesReadLikeTheGeneralParser) {
  for (const char* time :
       {"2023-09-23T16:25:13.475-04:00", "2023-09-23T20:25:13.475Z", "2023-09-23T20:25:13Z",
        "2023-09-23T20:25:13.4Z", "2023-09-23T20:25:13.123456789+05:30",
        "2023-09-23T20:25:13.1234567894Z",  // ten digits: rounded to nanoseconds
        "2023-09-23T20:25:13.9999999999Z", "2023-09-23T20:25:13.16777777777777777777777777777Z",
        "2023-09-23T20:25:13.000-00:00", "2023-09-23T20:25:13+99:59", "1969-12-31T23:59:59.5Z",
        "0001-01-01T00:00:00Z", "2023-02-29T12:00:00Z",  // the day after February 28
        "2024-12-31T23:59:59.999999999-12:00", "9999-12-31T23:59:59.000000001-00:01",
        // written otherwise than the line has it
        "2023-09-23T20:25:13.4500Z", "2023-09-23T20:25:13.0+01:00", "2023-09-23T20:25:13+05:75",
        "2023-09-23T20:25:13+00:00", "1900-02-29T20:25:13Z", "2024-02-29T20:25:13Z",
        "2000-02-29T20:25:13Z",
        "2023-09-23T20:25:13",  // no zone: UTC
        "2023-09-23T20:25:13+0530", "2023-9-23T20:25:13Z", "2023-09-23T20:25Z",
        // refused
        "2023-02-30T12:00:00Z", "2023-13-01T00:00:00Z", "2023-00-01T00:00:00Z",
        "2023-09-23T24:00:00Z", "2023-09-23T20:60:00Z", "2023-09-23T20:25:60Z",
        "2023-09-23T20:25:13.Z", "2023-09-23T20:25:13z", "2023-09-23T20:25:13+05:30x",
        "2023-09-23T20:25:13+5:30", "2023-09-23 20:25:13Z", "2023-09-23T20:25:13.4.5Z"}) {
    LastSeen fresh;
    fresh.BeginBatch();
    const LineResult r = parser.ParseLogLine(WithTime(kFind, time), fresh);
    kit::Result<iso8601::Time> want = iso8601::Parse(time, iso8601::Location::UTC());
    if (!want.ok()) {
      EXPECT_EQ(r.event, nullptr) << time;
      EXPECT_EQ(r.time_stamp, "") << time;
      continue;
    }
    ASSERT_NE(r.event, nullptr) << time;
    EXPECT_EQ(r.time_stamp, FormatRfc3339(*want)) << time;
    EXPECT_EQ(r.zone.offset_seconds, want->Loc().offset_seconds) << time;
    EXPECT_EQ(r.event->Qtimestamp, want->Wall().value_or(kit::WallTime{})) << time;
    fresh.EndBatch();
    iso8601::Time newest;
    ASSERT_TRUE(fresh.Newest(newest));
    EXPECT_EQ(newest, *want) << time;
    EXPECT_EQ(newest.Loc(), want->Loc()) << time;
  }
}

// Lines sharing the newest instant across batches are read once each.
TEST_F(Lines, LinesSharingTheNewestInstantAcrossBatches) {
  const std::string a = WithTime(kFind, "2020-05-20T20:10:08.731Z");
  const std::string b = Replace(a, "\"Red\"", "\"Blue\"");
  const std::string c = Replace(a, "\"Red\"", "\"Green\"");
  EXPECT_TRUE(Parse(a).is_new);
  EXPECT_TRUE(Parse(b).is_new);
  seen.BeginBatch();
  EXPECT_FALSE(Parse(a).is_new);
  EXPECT_FALSE(Parse(b).is_new);
  EXPECT_TRUE(Parse(c).is_new);  // written after the first request, in the same millisecond
  EXPECT_TRUE(Parse(a).is_new);  // the same text again in the server's buffer: another run
  seen.BeginBatch();
  for (const std::string* l : {&a, &b, &c, &a}) EXPECT_FALSE(Parse(*l).is_new);
}

// Composed in the server's shape (debug level 1 is rarely recorded).
TEST_F(Lines, JsonAccessLinesRecordTheUser) {
  const std::string access =
      R"({"t":{"$date":"2023-09-23T16:25:00.000-04:00"},"s":"D1","c":"ACCESS","id":20226,)"
      R"("ctx":"conn225","msg":"Returning user from cache","attr":{"user":"alice@admin"}})";
  const LineResult r = Parse(access);
  EXPECT_EQ(r.event, nullptr);
  EXPECT_TRUE(r.is_new);
  EXPECT_EQ(tracker.GetConnData("225").user, "alice");
  const LineResult cmd = Parse(kFind);
  ASSERT_NE(cmd.event, nullptr);
  EXPECT_EQ(cmd.event->Quser, "alice");

  struct Case {
    std::string user, want;
  };
  const std::vector<Case> cases = {
      {R"({"user":"bob","db":"admin"})", "bob"},  // newer servers
      {R"("a@b@c")", ""},
      {R"("@admin")", ""},
      {R"("carol")", ""},
      {R"({"name":"x"})", ""},
      {R"({"user":5,"db":"admin","more":[1]})", ""},  // left part-read
      {"7", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = std::to_string(900 + n++);
    std::string line = Replace(access, "conn225", "conn" + id);
    line = Replace(line, R"("alice@admin")", c.user);
    const LineResult got = Parse(Replace(line, "16:25:00", "16:26:0" + std::to_string(n)));
    EXPECT_TRUE(got.is_new) << c.user;
    EXPECT_EQ(tracker.GetConnData(id).user, c.want) << c.user;
  }
}

// ---- The text form

constexpr char kTextFind[] =
    "2019-04-01T10:00:00.123+0000 I COMMAND  [conn12] command test.users appName: \"MongoDB "
    "Shell\" command: find { find: \"users\", filter: { a: 1.0, name: \"O'Brien\" }, lsid: { id: "
    "UUID(\"e4c4afb8-3bee-4d60-8a99-e053f7ab51d8\") }, $db: \"test\" } planSummary: COLLSCAN "
    "keysExamined:0 docsExamined:9 cursorExhausted:1 numYields:0 nreturned:1 reslen:120 "
    "protocol:op_msg 12ms";

TEST_F(Lines, TextCommandLine) {
  const LineResult r = Parse(kTextFind);
  ASSERT_NE(r.event, nullptr);
  EXPECT_EQ(r.time_stamp, "2019-04-01T10:00:00.123+0000");
  EXPECT_TRUE(r.is_new);
  const queryevent::QueryEvent& e = *r.event;
  EXPECT_EQ(e.Qdigest, "users.find(filter:{a:?, name:?})");
  EXPECT_EQ(e.Qdatabase, "test");
  EXPECT_EQ(e.QconnID, "12");
  EXPECT_EQ(e.Qverb, "find");
  EXPECT_EQ(e.Qtext,
            "{ find: \"users\", filter: { a: 1.0, name: \"O'Brien\" }, lsid: { id: "
            "UUID(\"e4c4afb8-3bee-4d60-8a99-e053f7ab51d8\") }, $db: \"test\" }");
  EXPECT_EQ(e.QrowsExamined, 9u);
  EXPECT_EQ(e.QrowsSent, 1u);
  EXPECT_EQ(e.Qduration, std::chrono::milliseconds(12));
  EXPECT_EQ(e.Qtimestamp.time_since_epoch(), std::chrono::milliseconds(1554112800123));
  seen.BeginBatch();
  EXPECT_FALSE(Parse(kTextFind).is_new);

  // A time-stamp field longer than any RFC 3339 form comes back as written too.
  const std::string stamp = "2019-04-01T10:00:01.123456789123456789+0000";
  const LineResult long_stamp = Parse(Replace(kTextFind, "2019-04-01T10:00:00.123+0000", stamp));
  ASSERT_NE(long_stamp.event, nullptr);
  EXPECT_EQ(long_stamp.time_stamp, stamp);
  const LineResult copy = long_stamp;
  EXPECT_EQ(copy.time_stamp, stamp);

  // The zone comes back as the time-stamp field names it.
  const LineResult zoned =
      Parse(Replace(kTextFind, "2019-04-01T10:00:00.123+0000", "2019-04-01T10:00:02.5-0400"));
  ASSERT_NE(zoned.event, nullptr);
  EXPECT_EQ(zoned.zone, (iso8601::Location{"-0400", -14400}));
}

// The text form follows the same rule across batches: a line written a little before the newest
// read is read in the next batch, once; one more than a second before is old.
TEST_F(Lines, TextLinesWrittenLateAcrossBatches) {
  const auto at = [](std::string_view stamp) {
    return Replace(kTextFind, "2019-04-01T10:00:00.123+0000", stamp);
  };
  ASSERT_TRUE(Parse(at("2019-04-01T10:00:00.123+0000")).is_new);
  seen.BeginBatch();
  const LineResult late = Parse(at("2019-04-01T11:00:00.050+0100"));
  EXPECT_TRUE(late.is_new);
  EXPECT_NE(late.event, nullptr);
  EXPECT_FALSE(Parse(at("2019-04-01T09:59:59.100+0000")).is_new);
  seen.BeginBatch();
  EXPECT_FALSE(Parse(at("2019-04-01T11:00:00.050+0100")).is_new);
  EXPECT_FALSE(Parse(at("2019-04-01T10:00:00.123+0000")).is_new);
}

// The command's own element leads in both forms, also beside a key that differs from it only
// in letter case, so such a command keeps its collection, digest and query id.
TEST_F(Lines, VerbElementStaysFirst) {
  const LineResult text =
      Parse(Replace(kTextFind, "{ find: \"users\", ", "{ find: \"users\", Find: \"other\", "));
  ASSERT_NE(text.event, nullptr);
  EXPECT_EQ(text.event->Qdigest, "users.find(find:?, filter:{a:?, name:?})");
  const LineResult json =
      Parse(Replace(kFind, R"("find":"vehicles",)", R"("find":"vehicles","Find":"other",)"));
  ASSERT_NE(json.event, nullptr);
  EXPECT_EQ(json.event->Qdigest, "vehicles.find(find:?, filter:{color:?})");
}

TEST_F(Lines, TextLinesThatGiveNoEvent) {
  struct Case {
    std::string what, line, ts;
    bool is_new;
  };
  const std::string ts = "2019-04-01T10:00:00.123+0000";
  const std::vector<Case> cases = {
      {"severity W", Replace(kTextFind, " I COMMAND", " W COMMAND"), "", false},
      {"three fields", ts + " I COMMAND", "", false},
      {"ctime stamp", "Wed Jul 13 16:14:35.324 I QUERY [conn39] getmore db.c query: {} 1ms", "",
       false},
      {"unreadable stamp", Replace(kTextFind, ts, "2019-04-01X"), "", false},
      {"component CONTROL", Replace(kTextFind, "COMMAND", "CONTROL"), "", true},
      {"no ]", Replace(kTextFind, "[conn12]", "[conn12"), "", true},
      {"no [", Replace(kTextFind, "[conn12]", "conn12]"), "", true},
      {"context initandlisten", Replace(kTextFind, "conn12", "initandlisten"), "", true},
      {"short message", ts + " I COMMAND [conn12] command", "", true},
      {"operation query", Replace(kTextFind, "] command test", "] query test"), ts, true},
      {"no command:", Replace(kTextFind, "command: find", "cmd: find"), ts, true},
      {"unreadable command", Replace(kTextFind, "filter: {", "filter: {{"), ts, true},
  };
  for (const Case& c : cases) {
    LastSeen fresh;
    fresh.BeginBatch();
    const LineResult r = parser.ParseLogLine(c.line, fresh);
    EXPECT_EQ(r.event, nullptr) << c.what;
    EXPECT_EQ(r.time_stamp, c.ts) << c.what;
    EXPECT_EQ(r.is_new, c.is_new) << c.what;
  }
}

TEST_F(Lines, TextDurations) {
  struct Case {
    std::string tail;
    kit::Duration want;
    uint64_t unreadable, raised;
  };
  const std::vector<Case> cases = {
      {"protocol:op_msg 12ms", std::chrono::milliseconds(12), 0, 0},
      {"protocol:op_msg 5m", std::chrono::milliseconds(5), 0, 0},  // read as 5ms
      {"protocol:op_msg 1.5s", std::chrono::milliseconds(1500), 0, 0},
      {"protocol:op_msg 0ms", std::chrono::microseconds(1), 0, 1},
      {"protocol:op_msg abc", std::chrono::microseconds(1), 1, 1},
      {"protocol:op_msg 3\xC2\xB5s", std::chrono::microseconds(3), 0, 0},
      {"protocol:op_msg 999ns", std::chrono::microseconds(1), 0, 1},
  };
  for (const Case& c : cases) {
    Counters k;
    LineParser p(tracker, k);
    LastSeen fresh;
    const LineResult r = p.ParseLogLine(Replace(kTextFind, "protocol:op_msg 12ms", c.tail), fresh);
    ASSERT_NE(r.event, nullptr) << c.tail;
    EXPECT_EQ(r.event->Qduration, c.want) << c.tail;
    EXPECT_EQ(k.truncated_durations.load(), c.unreadable) << c.tail;
    EXPECT_EQ(k.token_durations.load(), c.raised) << c.tail;
  }
}

TEST_F(Lines, TextBuilders) {
  // A command cut before any terminator: the verb and "(truncated)".
  const std::string cut =
      "2019-04-01T10:00:00.123+0000 I COMMAND [conn12] command shop.Orders command: find { find: "
      "\"Orders\", filter: { a: 1 } 3ms";
  LineResult r = Parse(cut);
  ASSERT_NE(r.event, nullptr);
  EXPECT_EQ(r.event->Qdigest, "orders.find(truncated)");
  EXPECT_TRUE(r.event->QdigestTrunc);
  EXPECT_EQ(r.event->Qtext, "{ find: \"Orders\", filter: { a: 1 } 3ms");
  EXPECT_EQ(counters.truncated_digests.load(), 1u);
  r = Parse(Replace(Replace(cut, "shop.Orders", "shop.$cmd"), ".123", ".124"));
  ASSERT_NE(r.event, nullptr);
  EXPECT_EQ(r.event->Qdigest, "find(truncated)");

  // Composed in the shape of 3.6/4.0 getmore lines (none was recorded in the text form).
  const std::string getmore =
      "2019-04-01T10:00:01.000+0000 I COMMAND [conn12] getmore shop.orders_2021 command: { "
      "getMore: 123, collection: \"orders_2021\" } originatingCommand: { find: \"orders_2021\" } "
      "planSummary: COLLSCAN cursorid:123 keysExamined:0 docsExamined:50 nreturned:49 reslen:9 "
      "4ms";
  r = Parse(getmore);
  ASSERT_NE(r.event, nullptr);
  EXPECT_EQ(r.event->Qdigest, "shop.orders_?.find(unknown args)");
  EXPECT_EQ(r.event->Qaction, "fetch");
  EXPECT_EQ(r.event->Qverb, "find");
  EXPECT_EQ(r.event->Qtext, "");
  EXPECT_EQ(r.event->QrowsExamined, 50u);
  EXPECT_EQ(r.event->QrowsSent, 49u);
  EXPECT_EQ(r.event->Qduration, std::chrono::milliseconds(4));

  // A real 4.0 update line.
  const std::string update =
      "2019-06-18T12:13:26.796+0100 I WRITE    [conn2] update local.myCollection appName: "
      "\"MongoDB Shell\" command: { q: { name: \"ASD\" }, u: { $set: { key: \"aaa\" } }, multi: "
      "false, upsert: false } planSummary: COLLSCAN keysExamined:0 docsExamined:1 nMatched:1 "
      "nModified:1 numYields:0 locks:{} 0ms";
  r = Parse(update);
  ASSERT_NE(r.event, nullptr);
  EXPECT_EQ(r.event->Qdigest, "update mycollection");
  EXPECT_EQ(r.event->Qverb, "update");
  EXPECT_EQ(r.event->QrowsAffected, 1u);
  EXPECT_EQ(r.event->QrowsExamined, 1u);
  EXPECT_EQ(r.event->Qtext,
            "{ q: { name: \"ASD\" }, u: { $set: { key: \"aaa\" } }, multi: false, upsert: false }");
  EXPECT_EQ(r.event->Qduration, std::chrono::microseconds(1));
}

// Accepted, authenticated, command and end lines of one connection (real 4.2 lines, padded
// severity), then a command on the closed connection id.
TEST_F(Lines, TextTrackingAcrossLines) {
  const std::vector<std::string> lines = {
      "2020-03-12T00:00:06.218+0000 I  NETWORK  [listener] connection accepted from "
      "10.118.21.82:18194 #6677826 (6306 connections now open)",
      "2020-03-12T00:00:06.340+0000 I  ACCESS   [conn6677826] Successfully authenticated as "
      "principal service-user on Main from client 10.118.21.82:18194",
  };
  for (const std::string& l : lines) {
    const LineResult r = Parse(l);
    EXPECT_EQ(r.event, nullptr);
    EXPECT_EQ(r.time_stamp, l.substr(0, 28));
  }
  std::string cmd = Replace(kTextFind, "2019-04-01T10:00:00.123+0000", "2020-03-12T00:00:07.000Z");
  cmd = Replace(cmd, "conn12", "conn6677826");
  LineResult r = Parse(cmd);
  ASSERT_NE(r.event, nullptr);
  EXPECT_EQ(r.event->Qorigin, "10.118.21.82:18194");
  EXPECT_EQ(r.event->Quser, "service-user");
  const std::string end =
      "2020-03-12T00:00:08.405+0000 I  NETWORK  [conn6677826] end connection "
      "10.118.21.82:18194 (6305 connections now open)";
  r = Parse(end);
  EXPECT_EQ(r.time_stamp, "2020-03-12T00:00:08.405+0000");
  r = Parse(Replace(cmd, "00:00:07.000Z", "00:00:09.000Z"));
  ASSERT_NE(r.event, nullptr);
  EXPECT_EQ(r.event->Qorigin, "");
  EXPECT_EQ(r.event->Quser, "");
}

}  // namespace
}  // namespace tq::slowlog
