#include "query/aggregate/aggregate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/common/dbstatus.h"
#include "foundation/common/paths.h"
#include "foundation/log/capture.h"
#include "foundation/telemetry/sample.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/task.h"
#include "query/aggregate/points_testing.h"
#include "query/aggregate/scrub.h"
#include "transport/checkin/checkin.h"

namespace tq::aggregate {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Point;
using testing::Points;
using testing::PointsOf;

constexpr uint64_t kHost = 7;
constexpr uint64_t kA = 0x00c0ffee12345678;
constexpr auto kWait = seconds(10);  // only bounds waits for the task

// A synthetic event: every operation answers its field.
struct FakeEvent : query::QueryEvent {
  std::string action = "query";
  uint64_t affected = 0, examined = 0, sent = 0;
  bool bad_index = false, no_index = false, slow = false, cursor = false, blacklisted = false;
  bool truncated = false;
  std::string database, error, origin, user, verb;
  kit::Duration duration{0}, lock{0};
  uint64_t id = 0;
  std::vector<digest::Tag> tags;
  uint32_t warnings = 0;

  std::string_view Action() const override { return action; }
  uint64_t AffectedRows() const override { return affected; }
  bool BadIndexFlag() const override { return bad_index; }
  std::string_view Database() const override { return database; }
  bool DigestIsTruncated() const override { return truncated; }
  kit::Duration Duration() const override { return duration; }
  std::string_view Error() const override { return error; }
  uint64_t ExaminedRows() const override { return examined; }
  bool IsBlacklisted() const override { return blacklisted; }
  bool IsCursorOp() const override { return cursor; }
  kit::Duration LockTime() const override { return lock; }
  bool NoIndexFlag() const override { return no_index; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  uint64_t SentRows() const override { return sent; }
  bool SlowQueryFlag() const override { return slow; }
  const std::vector<digest::Tag>& Tags() const override { return tags; }
  std::string_view User() const override { return user; }
  std::string_view Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }
  std::string_view ApplicationName() const override { return {}; }
  std::string_view ConnectionId() const override { return {}; }
  std::string_view Digest() const override { return {}; }
  std::string_view Text() const override { return {}; }
  std::string_view TextEmptyReason() const override { return {}; }
  bool TextIsEmpty() const override { return true; }
  kit::WallTime Timestamp() const override { return {}; }
};

// An event of query `id` that lasted `d`.
FakeEvent Ev(uint64_t id, kit::Duration d, std::string action = "query") {
  FakeEvent e;
  e.id = id;
  e.duration = d;
  e.action = std::move(action);
  return e;
}

// The 13 band points with the given counts (by band index), the rest 0.
Points Bands(std::initializer_list<std::pair<int, double>> counts) {
  const histogram h = NewLatencyHistogram();
  std::vector<double> v(h.names().size(), 0);
  for (auto [i, n] : counts) v[i] = n;
  Points out;
  for (size_t i = 0; i < v.size(); ++i) out.insert(Point{h.names()[i], v[i], 'c'});
  return out;
}

// The flush's own counters.
Points Self(double events, double truncated = 0) {
  return {{"agents.tq_mongo_metrics.queries.tput", events, 'd'},
          {"host.totals.queries.digest_truncated.tput", truncated, 'd'}};
}

// `q` points of one family: count and total time in µs.
Points Timed(const std::string& prefix, double count, double time_us) {
  return {{prefix + ".tput", count}, {prefix + ".time_us", time_us}};
}

Points Union(std::initializer_list<Points> parts) {
  Points out;
  for (const Points& p : parts) out.insert(p.begin(), p.end());
  return out;
}

// An aggregation on a fake clock with its own `disable-tagging` flag and misfire record.
class AggregationTest : public ::testing::Test {
 protected:
  AggregationTest() {
    settings_.host_id = kHost;
    settings_.clock = &clock_;
    settings_.disable_tagging = &tagging_off_;
    settings_.misfires = &misfires_;
  }

  Aggregation Make(QueryTagChan* tags = nullptr) {
    return Aggregation(settings_, nullptr, tags, nullptr);
  }
  // Flushes at `t` seconds after the clock's start; the sample must be there.
  Points FlushPoints(Aggregation& a, int64_t t = 1) {
    std::optional<telemetry::Sample> s = a.Flush(clock_.Now() + seconds(t));
    if (!s) {
      ADD_FAILURE() << "no sample";
      return {};
    }
    EXPECT_EQ(s->Host, kHost);
    EXPECT_EQ(s->Timestamp, ts::FromTime(clock_.Now() + seconds(t)));
    return PointsOf(*s);
  }
  static std::vector<QueryTag> Drain(QueryTagChan& ch) {
    std::vector<QueryTag> out;
    QueryTag t;
    while (ch.TryRecv(&t) == kit::RecvStatus::kValue) out.push_back(t);
    return out;
  }

  kit::FakeClock clock_;
  bool tagging_off_ = false;
  Misfires misfires_;
  Settings settings_;
};

TEST_F(AggregationTest, CountedAndUncountedEvents) {
  settings_.disable_db_metrics = true;
  Aggregation a = Make();
  FakeEvent q = Ev(kA, milliseconds(2));
  q.sent = 5;
  q.lock = nanoseconds(1500);
  FakeEvent cursor = Ev(kA, milliseconds(3), "fetch");  // rows only in its 'f' family
  cursor.cursor = true;
  cursor.sent = 7;
  cursor.truncated = true;
  FakeEvent zero = Ev(2, nanoseconds(0));  // not counted: rows only
  zero.affected = 3;
  FakeEvent command = Ev(3, nanoseconds(0), "command");  // 'c' always counts
  command.cursor = true;
  FakeEvent tiny = Ev(kA, microseconds(1));  // counted, but in no latency band
  FakeEvent unknown = Ev(4, milliseconds(1), "xquery");
  FakeEvent blacklisted = Ev(5, milliseconds(1));
  blacklisted.blacklisted = true;
  FakeEvent empty = Ev(6, milliseconds(1), "");
  for (const FakeEvent* e : {&q, &cursor, &zero, &command, &tiny, &unknown, &blacklisted, &empty}) {
    a.Add(*e);
  }
  EXPECT_EQ(a.events(), 5u);  // the last three count nowhere

  EXPECT_EQ(FlushPoints(a), Union({
                                {
                                    {"host.queries.q.00c0ffee12345678.tput", 2},
                                    {"host.queries.q.00c0ffee12345678.lock_time_us", 1},
                                    {"host.queries.q.00c0ffee12345678.time_us", 2001},
                                    {"host.queries.q.00c0ffee12345678.rows_sent.tput", 5},
                                    {"host.queries.f.00c0ffee12345678.rows_sent.tput", 7},
                                    {"host.queries.q.0000000000000002.affected_rows.tput", 3},
                                    {"host.queries.c.0000000000000003.tput", 1},
                                    {"host.queries.c.0000000000000003.time_us", 0},
                                    {"host.totals.queries.tput", 3},
                                    {"host.totals.queries.lock_time_us", 1},
                                    {"host.totals.queries.time_us", 2001},
                                    {"host.totals.queries.rows_sent.tput", 12},
                                    {"host.totals.queries.affected_rows.tput", 3},
                                },
                                Bands({{3, 1}}),  // 2 ms; 1 µs and 0 fall in no band
                                Self(5, 1),
                            }));
}

TEST_F(AggregationTest, DatabaseUserCallerAndVerbFamilies) {
  struct Case {
    bool digest_metrics;
    Points dbs;
  } cases[] = {
      {true, Union({Timed("host.dbs.orders", 1, 1000), Timed("host.dbs.shop_?", 2, 2000),
                    Timed("host.dbs.unknown_database", 3, 3000)})},
      {false,
       Union({Timed("host.dbs.orders", 1, 1000), Timed("host.dbs.shop_2021", 1, 1000),
              Timed("host.dbs.shop_2022", 1, 1000), Timed("host.dbs.unknown_database", 3, 3000)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest_metrics ? "digest-metrics on" : "digest-metrics off");
    settings_.digest_metrics = c.digest_metrics;
    QueryTagChan tags(100);
    Aggregation a = Make(&tags);
    struct In {
      const char *db, *user, *origin, *verb;
    } ins[] = {
        {" Orders ", "App", "10.0.0.5:51234", "find"},
        {"shop_2021", "unknown user", "[fe80::1]:27017", "FIND"},  // unknown_user: no tag
        {"shop_2022", "", "", "Find"},
        {"", "  ", "", "insert"},  // a blank user scrubs to nothing: no family
        {"!!!", "", "", "$$"},     // scrubs to nothing: unknown, no verb family
        {"unknown_database", "", "", ""},
    };
    uint64_t id = 1;
    for (const In& in : ins) {
      FakeEvent e = Ev(id++, milliseconds(1));
      e.database = in.db;
      e.user = in.user;
      e.origin = in.origin;
      e.verb = in.verb;
      a.Add(e);
    }
    Points want = Union({
        c.dbs,
        Timed("host.users.app", 1, 1000),
        Timed("host.users.unknown_user", 1, 1000),
        Timed("host.callers.10_0_0_5", 1, 1000),
        Timed("host.callers.fe80_1", 1, 1000),
        Timed("host.verbs.find", 3, 3000),
        Timed("host.verbs.insert", 1, 1000),
        Timed("host.totals.queries", 6, 6000),
        Bands({{2, 6}}),
        Self(6),
    });
    for (int i = 1; i <= 6; ++i) {
      want.merge(Timed("host.queries.q.000000000000000" + std::to_string(i), 1, 1000));
    }
    EXPECT_EQ(FlushPoints(a), want);
    // Database tags keep the full names; nothing for unknown databases and users.
    EXPECT_THAT(Drain(tags),
                ElementsAre(QueryTag{1, "db", "orders"}, QueryTag{1, "user", "app"},
                            QueryTag{1, "origin", "10_0_0_5"}, QueryTag{2, "db", "shop_2021"},
                            QueryTag{2, "origin", "fe80_1"}, QueryTag{3, "db", "shop_2022"}));
  }
}

// Events of one query go to the families of their own values, however the values change
// between them, and families pruned after the query's last event are made again.
TEST_F(AggregationTest, EventsOfOneQueryFollowTheirOwnValues) {
  Aggregation a = Make();
  const auto add = [&](kit::Duration d, const char* db, const char* user, const char* origin,
                       const char* verb) {
    FakeEvent e = Ev(kA, d);
    e.database = db;
    e.user = user;
    e.origin = origin;
    e.verb = verb;
    a.Add(e);
  };
  add(milliseconds(1), "orders", "app", "10.0.0.5:1", "find");
  add(milliseconds(1), "orders", "app", "10.0.0.5:2", "find");  // another port, same host
  add(milliseconds(1), "shop", " App ", "10.0.0.6:1", "Find");
  add(milliseconds(1), "", "", "", "");
  add(milliseconds(1), "orders", "app", "10.0.0.5:1", "find");
  EXPECT_EQ(FlushPoints(a),
            Union({Timed("host.queries.q.00c0ffee12345678", 5, 5000),
                   Timed("host.totals.queries", 5, 5000), Timed("host.dbs.orders", 3, 3000),
                   Timed("host.dbs.shop", 1, 1000), Timed("host.dbs.unknown_database", 1, 1000),
                   Timed("host.users.app", 4, 4000), Timed("host.callers.10_0_0_5", 3, 3000),
                   Timed("host.callers.10_0_0_6", 1, 1000), Timed("host.verbs.find", 4, 4000),
                   Bands({{2, 5}}), Self(5)}));

  // The query stays (counted), its last event's database family goes (not counted).
  add(milliseconds(1), "shop", "", "", "");
  add(milliseconds(0), "orders", "", "", "");
  a.Prune(clock_.Now() + seconds(1));
  EXPECT_EQ(a.NumFamilies(), 2u);
  add(milliseconds(1), "orders", "", "", "");
  EXPECT_EQ(FlushPoints(a, 2),
            Union({Timed("host.queries.q.00c0ffee12345678", 2, 2000),
                   Timed("host.totals.queries", 2, 2000), Timed("host.dbs.shop", 1, 1000),
                   Timed("host.dbs.orders", 1, 1000), Bands({{2, 2}}), Self(8)}));

  // After a flush every family is idle: the next prune takes the query's own family too.
  a.Prune(clock_.Now() + seconds(2));
  EXPECT_EQ(a.NumFamilies(), 0u);
  add(milliseconds(1), "orders", "", "", "");
  EXPECT_EQ(FlushPoints(a, 3),
            Union({Timed("host.queries.q.00c0ffee12345678", 1, 1000),
                   Timed("host.totals.queries", 1, 1000), Timed("host.dbs.orders", 1, 1000),
                   Bands({{2, 1}}), Self(9)}));
}

TEST_F(AggregationTest, DisabledDimensionsGiveNoFamiliesAndNoTags) {
  settings_.disable_db_metrics = true;
  settings_.disable_user_metrics = true;
  settings_.disable_caller_metrics = true;
  QueryTagChan tags(100);
  Aggregation a = Make(&tags);
  FakeEvent e = Ev(1, milliseconds(1));
  e.database = "orders";
  e.user = "app";
  e.origin = "10.0.0.5:1";
  a.Add(e);
  EXPECT_EQ(FlushPoints(a),
            Union({Timed("host.queries.q.0000000000000001", 1, 1000),
                   Timed("host.totals.queries", 1, 1000), Bands({{2, 1}}), Self(1)}));
  EXPECT_THAT(Drain(tags), IsEmpty());
}

TEST_F(AggregationTest, ExplainMarkerCountsButSkipsFlagsErrorsAndTags) {
  QueryTagChan tags(100);
  Aggregation a = Make(&tags);
  FakeEvent explain = Ev(1, milliseconds(1));
  explain.database = "d";
  explain.tags = {{"tqopts", "sampleexplain"}};
  explain.slow = explain.no_index = explain.bad_index = true;
  explain.warnings = 2;
  explain.error = "Boom";
  explain.examined = 4;
  FakeEvent failed = Ev(2, milliseconds(1));
  failed.database = "d";
  failed.slow = failed.no_index = failed.bad_index = true;
  failed.warnings = 1;
  failed.error = "Lock Timeout";
  a.Add(explain);
  a.Add(failed);

  const auto flagged = [](const std::string& p, bool per_query) {
    Points out = {{p + ".warnings.tput", 1},      {p + ".no_index.tput", 1},
                  {p + ".no_good_index.tput", 1}, {p + ".slow.tput", 1},
                  {p + ".errors.tput", 1},        {p + ".errors.lock_timeout.tput", 1}};
    if (per_query) {
      out.insert({p + ".errors.mongo.tput", 1});
      out.insert({p + ".errors.mongo.lock_timeout.tput", 1});
    }
    return out;
  };
  EXPECT_EQ(FlushPoints(a), Union({
                                Timed("host.queries.q.0000000000000001", 1, 1000),
                                {{"host.queries.q.0000000000000001.rows_examined.tput", 4}},
                                Timed("host.queries.q.0000000000000002", 1, 1000),
                                flagged("host.queries.q.0000000000000002", true),
                                Timed("host.totals.queries", 2, 2000),
                                {{"host.totals.queries.rows_examined.tput", 4}},
                                flagged("host.totals.queries", true),
                                Timed("host.dbs.d", 2, 2000),
                                {{"host.dbs.d.rows_examined.tput", 4}},
                                flagged("host.dbs.d", false),
                                Bands({{2, 2}}),
                                Self(2),
                            }));
  EXPECT_THAT(Drain(tags), ElementsAre(QueryTag{2, "db", "d"}));
}

TEST_F(AggregationTest, EmptyFlushTotalsCarryOverAndMinutePrune) {
  settings_.disable_db_metrics = true;
  Aggregation a = Make();
  const ts::Ts start = a.lastFlush();

  // No query family: nothing at all is sent, yet the last flush time moves.
  EXPECT_EQ(a.Flush(clock_.Now() + seconds(1)), std::nullopt);
  EXPECT_EQ(a.lastFlush(), start.Add(ts::Ts(1)));

  // A second with rows only: the totals family is not written; its rows wait.
  FakeEvent rows = Ev(kA, milliseconds(5), "fetch");
  rows.cursor = true;
  rows.sent = 10;
  a.Add(rows);
  EXPECT_EQ(FlushPoints(a, 2),
            Union({{{"host.queries.f.00c0ffee12345678.rows_sent.tput", 10}}, Bands({}), Self(1)}));

  // A minute tick right after removes the rows-only family, so the next flush is empty again.
  a.Prune(clock_.Now() + seconds(2));
  EXPECT_EQ(a.NumFamilies(), 0u);
  EXPECT_EQ(a.Flush(clock_.Now() + seconds(3)), std::nullopt);

  // The next counted event writes the totals with the rows carried over.
  FakeEvent q = Ev(kA, milliseconds(1));
  q.sent = 1;
  a.Add(q);
  EXPECT_EQ(FlushPoints(a, 4), Union({Timed("host.queries.q.00c0ffee12345678", 1, 1000),
                                      {{"host.queries.q.00c0ffee12345678.rows_sent.tput", 1}},
                                      Timed("host.totals.queries", 1, 1000),
                                      {{"host.totals.queries.rows_sent.tput", 11}},
                                      Bands({{2, 1}}),
                                      Self(2)}));

  // Families written out are reset but kept until a minute tick finds them idle.
  EXPECT_EQ(FlushPoints(a, 5), Union({Bands({}), Self(2)}));
  a.Add(Ev(kA, milliseconds(1)));
  a.Add(Ev(2, milliseconds(1)));
  a.Prune(clock_.Now() + seconds(5));  // both counted since the last flush: kept
  EXPECT_EQ(a.NumFamilies(), 2u);
}

// The tag-rate points of a flush with `tagged` tagged events, the detector not primed and its
// average rate 0.
Points TagRate(double tagged) {
  return {{"agents.tq_mongo_metrics.tags.avg_tput", 0, 'g'},
          {"agents.tq_mongo_metrics.tags.per_tag_totals", tagged, 'g'}};
}

TEST_F(AggregationTest, AFlushAfterABurstWritesOnlyTheFamiliesWithEventsSinceTheLastOne) {
  settings_.disable_db_metrics = true;
  Aggregation a = Make();
  // An event of query `id` by user "u<id>", with a tag of its own; counted when `d` is above 0.
  const auto add = [&a](uint64_t id, kit::Duration d, uint64_t sent = 0) {
    FakeEvent e = Ev(id, d);
    e.user = "u" + std::to_string(id);
    e.tags = {{"req", std::to_string(id)}};
    e.sent = sent;
    a.Add(e);
  };
  // The burst: 1,000 queries of one event each, all written out (the tag families are not:
  // too many tagged events for a detector that is not primed).
  for (uint64_t id = 1; id <= 1000; ++id) add(id, milliseconds(1));
  int query_points = 0, user_points = 0;
  for (const Point& p : FlushPoints(a)) {
    query_points += p.name.starts_with("host.queries.q.");
    user_points += p.name.starts_with("host.users.");
  }
  EXPECT_EQ(query_points, 2000);
  EXPECT_EQ(user_points, 2000);
  EXPECT_EQ(a.NumFamilies(), 2000u);
  EXPECT_TRUE(a.tagFamilies().empty());

  // Then two events of query 7 and rows of query 5: only their families are written, each
  // once, and the idle ones stay held until the minute.
  add(7, milliseconds(1));
  add(7, milliseconds(2));
  add(5, milliseconds(0), 3);
  EXPECT_EQ(FlushPoints(a, 2), Union({
                                   Timed("host.queries.q.0000000000000007", 2, 3000),
                                   Timed("host.users.u7", 2, 3000),
                                   Timed("host.queries.tagged.req.7", 2, 3000),
                                   {{"host.queries.q.0000000000000005.rows_sent.tput", 3},
                                    {"host.users.u5.rows_sent.tput", 3},
                                    {"host.queries.tagged.req.5.rows_sent.tput", 3}},
                                   Timed("host.totals.queries", 2, 3000),
                                   {{"host.totals.queries.rows_sent.tput", 3}},
                                   Timed("host.totals.queries.tagged", 2, 3000),
                                   {{"host.totals.queries.tagged.rows_sent.tput", 3}},
                                   TagRate(2),
                                   Bands({{2, 1}, {3, 1}}),
                                   Self(1003),
                               }));
  EXPECT_EQ(a.NumFamilies(), 2000u + 2);  // the two tag families

  // The minute drops every family without a counted event, those with rows waiting included;
  // a query seen again after it starts afresh.
  add(9, milliseconds(0), 4);
  a.Prune(clock_.Now() + seconds(2));
  EXPECT_EQ(a.NumFamilies(), 0u);
  add(9, milliseconds(1));
  EXPECT_EQ(FlushPoints(a, 3), Union({
                                   Timed("host.queries.q.0000000000000009", 1, 1000),
                                   Timed("host.users.u9", 1, 1000),
                                   Timed("host.queries.tagged.req.9", 1, 1000),
                                   Timed("host.totals.queries", 1, 1000),
                                   {{"host.totals.queries.rows_sent.tput", 4}},
                                   Timed("host.totals.queries.tagged", 1, 1000),
                                   {{"host.totals.queries.tagged.rows_sent.tput", 4}},
                                   TagRate(1),
                                   Bands({{2, 1}}),
                                   Self(1005),
                               }));
}

TEST_F(AggregationTest, DryRunFlushesWithoutQueryFamilies) {
  settings_.dry_run = true;
  Aggregation a = Make();
  EXPECT_EQ(FlushPoints(a), Union({Bands({}), Self(0)}));
}

TEST_F(AggregationTest, QuantileGateLetsOneEventPerThirdOfAMillisecondFeedTheStreams) {
  settings_.disable_db_metrics = true;
  Aggregation a = Make();
  clock_.Advance(milliseconds(1));
  // Ten events within 333 µs: only the first feeds the streams.
  for (int i = 1; i <= 10; ++i) {
    a.Add(Ev(kA, milliseconds(i)));
    clock_.Advance(microseconds(30));
  }
  Points got = FlushPoints(a);
  EXPECT_TRUE(got.contains({"host.queries.q.00c0ffee12345678.p99_latency_us", 1000}));
  EXPECT_TRUE(got.contains({"host.totals.queries.p99_latency_us", 1000}));

  // Exactly 333,333 ns after the last feed an event feeds again; a cursor event never does.
  a.Add(Ev(kA, milliseconds(1)));  // 300 µs after the first: not fed
  FakeEvent cursor = Ev(kA, milliseconds(50), "fetch");
  cursor.cursor = true;
  clock_.Advance(nanoseconds(333'333 - 300'000));
  a.Add(cursor);
  a.Add(Ev(kA, milliseconds(7)));
  got = FlushPoints(a, 2);
  EXPECT_TRUE(got.contains({"host.queries.q.00c0ffee12345678.p99_latency_us", 7000}));
  EXPECT_FALSE(got.contains({"host.queries.f.00c0ffee12345678.p99_latency_us", 50000}));
}

TEST_F(AggregationTest, CommentTagsMakeTagFamiliesAndQueryTags) {
  QueryTagChan tags(100);
  settings_.disable_db_metrics = true;
  Aggregation a = Make(&tags);
  FakeEvent e = Ev(1, milliseconds(1));
  // Two tags that scrub to one pair count twice; a tag with nothing left is skipped.
  e.tags = {{"App", "Web"}, {"app", " web"}, {"x", "!!"}, {"Route", "/orders"}};
  a.Add(e);
  EXPECT_EQ(a.tagFamilies().size(), 2u);
  EXPECT_THAT(Drain(tags), ElementsAre(QueryTag{1, "app", "web"}, QueryTag{1, "app", "web"},
                                       QueryTag{1, "route", "orders"}));
  ASSERT_NE(a.detector(), nullptr);
  EXPECT_EQ(a.detector()->rateDetector().currentValue(), 2);  // two new pairs

  // Below max-avg-digest-rate tagged events and not primed: the tag families are written.
  EXPECT_EQ(FlushPoints(a), Union({
                                Timed("host.queries.q.0000000000000001", 1, 1000),
                                Timed("host.totals.queries", 1, 1000),
                                Timed("host.queries.tagged.app.web", 2, 2000),
                                Timed("host.queries.tagged.route.orders", 1, 1000),
                                Timed("host.totals.queries.tagged", 1, 1000),
                                {{"agents.tq_mongo_metrics.tags.avg_tput", 0, 'g'},
                                 {"agents.tq_mongo_metrics.tags.per_tag_totals", 1, 'g'}},
                                Bands({{2, 1}}),
                                Self(1),
                            }));
}

TEST_F(AggregationTest, TaggedEventsAtTheRateLimitAreDroppedUntilPrimed) {
  settings_.disable_db_metrics = true;
  Aggregation a = Make();
  for (int i = 0; i < 10; ++i) {  // 10 is not below max-avg-digest-rate 10
    FakeEvent e = Ev(1, milliseconds(1));
    e.tags = {{"app", "web"}};
    a.Add(e);
  }
  Points got = FlushPoints(a);
  EXPECT_TRUE(got.contains({"agents.tq_mongo_metrics.tags.per_tag_totals", 10, 'g'}));
  EXPECT_FALSE(got.contains({"host.queries.tagged.app.web.tput", 10}));
  EXPECT_TRUE(a.tagFamilies().empty());
  EXPECT_EQ(a.taggedTotals().Count, 0u);

  // Primed (360 s on), the same load is written out.
  clock_.Advance(seconds(360));
  for (int i = 0; i < 10; ++i) {
    FakeEvent e = Ev(1, milliseconds(1));
    e.tags = {{"app", "web"}};
    a.Add(e);
  }
  got = FlushPoints(a);
  EXPECT_TRUE(got.contains({"agents.tq_mongo_metrics.tags.primed", 1, 'g'}));
  EXPECT_TRUE(got.contains({"host.queries.tagged.app.web.tput", 10}));
}

TEST_F(AggregationTest, WithTaggingOffNothingIsTagged) {
  tagging_off_ = true;
  QueryTagChan tags(100);
  settings_.disable_db_metrics = true;
  Aggregation a = Make(&tags);
  EXPECT_EQ(a.detector(), nullptr);
  FakeEvent e = Ev(1, milliseconds(1));
  e.tags = {{"app", "web"}};
  e.user = "app";
  a.Add(e);
  EXPECT_TRUE(a.tagFamilies().empty());
  EXPECT_THAT(Drain(tags), IsEmpty());
  EXPECT_EQ(FlushPoints(a), Union({Timed("host.queries.q.0000000000000001", 1, 1000),
                                   Timed("host.totals.queries", 1, 1000),
                                   Timed("host.users.app", 1, 1000), Bands({{2, 1}}), Self(1)}));
}

TEST_F(AggregationTest, AFullTagChannelDropsTagsSilently) {
  log::ScopedCapture capture;
  QueryTagChan tags(2);
  Aggregation a = Make(&tags);
  for (uint64_t id = 1; id <= 3; ++id) {
    FakeEvent e = Ev(id, milliseconds(1));
    e.database = "orders";
    e.user = "app";
    a.Add(e);
  }
  EXPECT_THAT(Drain(tags), ElementsAre(QueryTag{1, "db", "orders"}, QueryTag{1, "user", "app"}));
  EXPECT_THAT(capture.Lines(), IsEmpty());
  // The metrics are those of every event.
  EXPECT_TRUE(FlushPoints(a).contains({"host.users.app.tput", 3}));
}

TEST_F(AggregationTest, ASustainedHighTagRateSwitchesTagMetricsOff) {
  log::ScopedCapture capture;
  settings_.disable_db_metrics = true;
  Aggregation a = Make();
  // 100 new values of one tag every second: the rate stays far above 10 pairs per second.
  uint64_t value = 0;
  bool reacted = false;
  for (int second = 1; second <= 600 && !reacted; ++second) {
    for (int i = 0; i < 100; ++i) {
      FakeEvent e = Ev(1, milliseconds(1));
      e.tags = {{"req", std::to_string(value++)}};
      a.Add(e);
    }
    clock_.Advance(seconds(1));
    std::optional<telemetry::Sample> s = a.Flush(clock_.Now());
    ASSERT_TRUE(s);
    if (s->Get("agents.tq_mongo_metrics.tags.high_rate") != nullptr) {
      reacted = true;
      // Tags carry the previous flush time, so the first pair of bucket 4 (360 s) comes in
      // second 361; it closes bucket 3, the third closed over the threshold in a row (bucket
      // 0 closed the empty start bucket).
      EXPECT_EQ(second, 361);
      EXPECT_EQ(s->Get("host.totals.queries.tagged.tput"), nullptr);
    }
  }
  ASSERT_TRUE(reacted);
  EXPECT_TRUE(tagging_off_);  // the default blocker switched tag metrics off
  EXPECT_EQ(a.detector(), nullptr);
  EXPECT_TRUE(a.tagFamilies().empty());
  EXPECT_THAT(capture.LinesWithoutPid(),
              ::testing::Contains(
                  "[WARN] cannot blacklist individual tags [\"req\"]; disabling tag metrics"));
}

// The task, driven through its channels.
class SampleMetricsTest : public AggregationTest {
 protected:
  void Start(Settings settings, checkin::State* state = nullptr) {
    task_ = kit::Go("SampleMetrics", [this, settings, state] {
      SampleMetrics(events_, out_, flush_, minute_, nullptr, nullptr, nullptr, state, settings);
      done_.Close();
    });
  }
  void TearDown() override {
    if (task_.Joinable()) task_.Join();
  }
  void Send(FakeEvent e) { events_.Send(std::make_shared<FakeEvent>(std::move(e))); }
  // The next sample (failing after kWait).
  telemetry::Sample Next() {
    telemetry::Sample s;
    EXPECT_EQ(out_.RecvFor(kWait, &s), kit::RecvStatus::kValue);
    return s;
  }
  bool Ended() {
    int v;
    return done_.RecvFor(kWait, &v) == kit::RecvStatus::kClosed;
  }

  // Rendezvous channels: a send returns once the task took the value, and the task handles it
  // before it looks at any channel again, so the test's order is the task's order.
  EventChan events_{0};
  SampleChan out_{0};
  polytick::TickChan flush_{0};
  polytick::TickChan minute_{0};
  kit::Chan<int> done_{0};
  kit::Task task_;
};

TEST_F(SampleMetricsTest, FlushesOnTicksAndEndsWhenTheTicksClose) {
  dbstatus::SetClock(&clock_);
  std::shared_ptr<checkin::State> state = checkin::StartWithTimeout("GetSlowlogQueryMetrics_m", {});
  settings_.disable_db_metrics = true;
  Start(settings_, state.get());

  Send(Ev(kA, milliseconds(1)));
  flush_.Send(clock_.Now() + seconds(1));
  EXPECT_EQ(PointsOf(Next()),
            Union({Timed("host.queries.q.00c0ffee12345678", 1, 1000),
                   Timed("host.totals.queries", 1, 1000), Bands({{2, 1}}), Self(1)}));

  // The minute tick prunes the family: the next flush has nothing to send.
  minute_.Send(clock_.Now() + seconds(1));
  flush_.Send(clock_.Now() + seconds(2));
  Send(Ev(2, milliseconds(1)));
  flush_.Send(clock_.Now() + seconds(3));
  telemetry::Sample s = Next();
  EXPECT_EQ(s.Timestamp, ts::FromTime(clock_.Now() + seconds(3)));
  EXPECT_TRUE(PointsOf(s).contains({"host.queries.q.0000000000000002.tput", 1}));
  EXPECT_EQ(s.Get("host.queries.q.00c0ffee12345678.tput"), nullptr);

  minute_.Close();  // ends the pruning, not the run
  Send(Ev(3, milliseconds(1)));
  flush_.Send(clock_.Now() + seconds(4));
  EXPECT_TRUE(PointsOf(Next()).contains({"host.queries.q.0000000000000003.tput", 1}));

  flush_.Close();
  EXPECT_TRUE(Ended());
  // Each flush that sent a sample set the database checkpoint and reported OK.
  EXPECT_TRUE(dbstatus::IsAlive());
  EXPECT_EQ(state->Get(), "OK");
  state->Exit();
  dbstatus::SetClock(nullptr);
}

TEST_F(SampleMetricsTest, EndsWhenTheEventsCloseUnlessDryRun) {
  settings_.disable_db_metrics = true;
  Start(settings_);
  Send(Ev(kA, milliseconds(1)));
  events_.Close();
  EXPECT_TRUE(Ended());
}

TEST_F(SampleMetricsTest, DryRunGoesOnFlushingUntilAZeroTick) {
  settings_.dry_run = true;
  Start(settings_);
  events_.Close();
  flush_.Send(clock_.Now() + seconds(1));
  EXPECT_EQ(PointsOf(Next()), Union({Bands({}), Self(0)}));
  flush_.Send(kit::WallTime{});
  telemetry::Sample last = Next();
  EXPECT_EQ(last.Timestamp, ts::Ts(0));
  EXPECT_TRUE(Ended());
}

TEST(ScrubIntoTest, MatchesTheAllocatingForms) {
  const std::string inputs[] = {
      "",     " Orders ", "shop_2021",      "a..b--c", "\xC2\xA0x\xC2\xA0", "[fe80::1]:27017",
      "[]:1", "[x",       "10.0.0.5:51234", "host",    "Caf\xc3\xa9 99 9",  "__a__",
  };
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in);
    std::string out = "stale";
    ScrubInto(out, in);
    EXPECT_EQ(out, telemetry::ScrubMetricNameComponent(in));
    DigestNumbersInto(out, in);
    EXPECT_EQ(out, telemetry::DigestNumbers(in));
    ScrubOriginInto(out, in);
    EXPECT_EQ(out, common::ScrubOriginTag(in));
  }
  EXPECT_EQ(TrimSpace("\xC2\xA0\t orders \xE3\x80\x80"), "orders");
  EXPECT_EQ(TrimSpace(" \xC2"), "\xC2");  // a broken character is not white space
}

}  // namespace
}  // namespace tq::aggregate
