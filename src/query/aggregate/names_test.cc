/*
 * Checks how family counters and latency histograms become telemetry points. The addSpecimens
 * cases fill a family, flush it into a new sample and compare the whole set of points with the
 * expected one, so a surplus point fails just as a missing one does. A further test flushes the
 * same family twice, because the flush must also leave it empty for the next interval. The
 * histogram tests cover band names, the band a latency in seconds lands in, and Reset, which is a
 * call of its own after AddSpecimen.
 */
#include "query/aggregate/names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "query/aggregate/points_testing.h"

namespace tq::aggregate {
namespace {

using ::testing::ElementsAreArray;
using testing::Points;
using testing::PointsOf;

// A query family with every counter set, errors and three latencies (1, 2 and 3 ms).
void Busy(familyStats& f) {
  f.Count = 3;
  // Written in whole microseconds, rounded down: 4,500,999 ns gives 4500.
  f.Duration = 4'500'999;
  f.LockTime = 999;  // below 1 µs, but not zero: written as 0
  f.Warnings = 1;
  f.AffectedRows = 2;
  f.ExaminedRows = 30;
  f.SentRows = 4;
  f.RequestLen = 7;
  f.NoIndexFlag = 1;
  f.NoGoodIndexFlag = 1;
  f.SlowFlag = 2;
  // The total is kept apart from the counts per error name. The AddError calls below fill only the
  // latter (timeout 2, dup_key 1), so the 3 has to be set here to agree with them.
  f.TotalErrors = 3;
  f.AddError("timeout");
  f.AddError("dup_key");
  f.AddError("timeout");
  // Inserted out of order, so the expected 2 ms depends on sorting: in insertion order, index 1
  // would hold 1 ms.
  for (double ns : {3e6, 1e6, 2e6}) f.Quantiles.Insert(ns);
}

TEST(AddSpecimens, FamiliesGiveExactPoints) {
  struct Case {
    const char* what;
    std::string prefix;
    // In these cases it decides whether errors are also written per database type, which needs a
    // non-empty db_type as well.
    bool per_query;
    std::string db_type;
    std::function<void(familyStats&)> fill;
    // Entries leave the kind at Point's default 'c', so the p99 latency is expected with that type
    // too.
    Points want;
  } cases[] = {
      {"query family: every point, errors per database type too",
       "host.queries.q.00c0ffee12345678",
       true,
       "mongo",
       Busy,
       {
           {"host.queries.q.00c0ffee12345678.tput", 3},
           {"host.queries.q.00c0ffee12345678.lock_time_us", 0},
           {"host.queries.q.00c0ffee12345678.time_us", 4500},
           // The sorted buffer answers: index trunc(3 * 0.99) - 1 = 1, the 2 ms value.
           {"host.queries.q.00c0ffee12345678.p99_latency_us", 2000},
           {"host.queries.q.00c0ffee12345678.warnings.tput", 1},
           {"host.queries.q.00c0ffee12345678.affected_rows.tput", 2},
           {"host.queries.q.00c0ffee12345678.rows_examined.tput", 30},
           {"host.queries.q.00c0ffee12345678.rows_sent.tput", 4},
           {"host.queries.q.00c0ffee12345678.sql_bytes", 7},
           {"host.queries.q.00c0ffee12345678.no_index.tput", 1},
           {"host.queries.q.00c0ffee12345678.no_good_index.tput", 1},
           {"host.queries.q.00c0ffee12345678.slow.tput", 2},
           {"host.queries.q.00c0ffee12345678.errors.tput", 3},
           {"host.queries.q.00c0ffee12345678.errors.mongo.tput", 3},
           {"host.queries.q.00c0ffee12345678.errors.timeout.tput", 2},
           {"host.queries.q.00c0ffee12345678.errors.mongo.timeout.tput", 2},
           {"host.queries.q.00c0ffee12345678.errors.dup_key.tput", 1},
           {"host.queries.q.00c0ffee12345678.errors.mongo.dup_key.tput", 1},
       }},
      {"rows only: no count, so no time points even with sums present",
       "host.queries.f.00c0ffee12345678",
       true,
       "mongo",
       [](familyStats& f) {
         // Count stays 0, and that alone keeps tput, time_us, lock_time_us and p99_latency_us
         // away, although a duration, a lock time and a latency are present.
         f.SentRows = 5;
         f.Duration = 5000;
         f.LockTime = 10;
         f.Quantiles.Insert(5000);
       },
       {{"host.queries.f.00c0ffee12345678.rows_sent.tput", 5}}},
      {"database family: 1,999 ns is 1 µs, no lock time, no latency sample, no per-type errors",
       "host.dbs.orders",
       false,
       "mongo",
       [](familyStats& f) {
         f.Count = 1;
         // LockTime is left at 0, so no lock_time_us point appears, whereas the 999 ns in Busy
         // give a point of value 0: the zero check looks at nanoseconds, before the division.
         f.Duration = 1999;
         f.TotalErrors = 1;
         f.AddError("x");
       },
       {
           {"host.dbs.orders.tput", 1},
           {"host.dbs.orders.time_us", 1},
           {"host.dbs.orders.errors.tput", 1},
           {"host.dbs.orders.errors.x.tput", 1},
       }},
      {"totals family: errors per database type",
       "host.totals.queries",
       true,
       "mongo",
       [](familyStats& f) { f.TotalErrors = 2; },
       {
           {"host.totals.queries.errors.tput", 2},
           {"host.totals.queries.errors.mongo.tput", 2},
       }},
      {"an empty database type turns the per-query points off",
       "host.totals.queries",
       true,
       "",
       [](familyStats& f) {
         // per_query is true here, so only the empty type can be the reason that the points per
         // database type are missing.
         f.TotalErrors = 1;
         f.AddError("x");
       },
       {
           {"host.totals.queries.errors.tput", 1},
           {"host.totals.queries.errors.x.tput", 1},
       }},
      {"a zero latency quantile writes no p99",
       "host.verbs.find",
       false,
       "mongo",
       [](familyStats& f) {
         f.Count = 2;
         f.Duration = 2000;
         // A sample exists, but a quantile of 0 counts as having none, so just tput and time_us
         // remain.
         f.Quantiles.Insert(0);
       },
       {{"host.verbs.find.tput", 2}, {"host.verbs.find.time_us", 2}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // addSpecimens empties the family it writes, so each case needs one of its own.
    familyStats f;
    c.fill(f);
    telemetry::Sample s = telemetry::NewSample(5, ts::Ts(100));
    addSpecimens(c.prefix, c.per_query, f, s, c.db_type);
    EXPECT_EQ(PointsOf(s), c.want);
  }
}

TEST(AddSpecimens, ResetsTheFamilySoTheNextFlushWritesNothing) {
  familyStats f;
  Busy(f);
  telemetry::Sample s = telemetry::NewSample(5, ts::Ts(100));
  addSpecimens("host.totals.queries", true, f, s, "mongo");
  // If the first flush wrote nothing, the empty second sample below would prove nothing, so the
  // test stops here.
  ASSERT_FALSE(s.Points.empty());

  EXPECT_EQ(f.Count, 0u);
  EXPECT_EQ(f.Duration, 0);
  EXPECT_EQ(f.LockTime, 0);
  // These counters are checked as one sum: a failure says that some counter kept its value, but
  // not which.
  EXPECT_EQ(f.Warnings + f.AffectedRows + f.ExaminedRows + f.SentRows + f.NoIndexFlag +
                f.NoGoodIndexFlag + f.SlowFlag + f.TotalErrors + f.RequestLen,
            0u);
  EXPECT_TRUE(f.Errors.empty());
  // With no samples left the query answers 0, the value that suppresses the p99 point in the next
  // flush.
  EXPECT_EQ(f.Quantiles.Query(kLatencyQuantile), 0);

  telemetry::Sample again = telemetry::NewSample(5, ts::Ts(101));
  addSpecimens("host.totals.queries", true, f, again, "mongo");
  EXPECT_TRUE(again.Points.empty());
}

TEST(LatencyHistogram, BandNames) {
  histogram h = NewLatencyHistogram();
  // Nine zeros, the length of the longest bound label, 1000000us. Shorter labels are filled from
  // the left: 100us has five characters and gets four zeros, 0us gets six.
  EXPECT_EQ(h.padding(), "000000000");
  // The upper label of each bounded band is the lower label of the next, and equal widths make the
  // names sort in band order. The closing label inf is not padded.
  EXPECT_THAT(h.names(), ElementsAreArray({
                             "host.totals.queries.latency.band_0000000us_0000100us.count",
                             "host.totals.queries.latency.band_0000100us_0000500us.count",
                             "host.totals.queries.latency.band_0000500us_0001000us.count",
                             "host.totals.queries.latency.band_0001000us_0005000us.count",
                             "host.totals.queries.latency.band_0005000us_0010000us.count",
                             "host.totals.queries.latency.band_0010000us_0020000us.count",
                             "host.totals.queries.latency.band_0020000us_0040000us.count",
                             "host.totals.queries.latency.band_0040000us_0080000us.count",
                             "host.totals.queries.latency.band_0080000us_0160000us.count",
                             "host.totals.queries.latency.band_0160000us_0320000us.count",
                             "host.totals.queries.latency.band_0320000us_0640000us.count",
                             "host.totals.queries.latency.band_0640000us_1000000us.count",
                             "host.totals.queries.latency.band_1000000us_inf.count",
                         }));
  // Every band is written, zeros included, as increments.
  telemetry::Sample s = telemetry::NewSample(5, ts::Ts(100));
  h.AddSpecimen(s);
  // Twelve bounded bands plus the open one above 1,000,000 µs. This differs from addSpecimens,
  // which leaves zero counters out.
  ASSERT_EQ(s.GetNumMetrics(), 13u);
  for (const std::string& name : h.names()) {
    const telemetry::Specimen* p = s.Get(name);
    ASSERT_NE(p, nullptr) << name;
    EXPECT_EQ(p->Value, 0);
    EXPECT_EQ(p->Type, 'c');
  }
}

// A value belongs to the band whose lower bound it exceeds and whose upper bound it does not. For
// example, 0.64 s is 640,000 µs and falls in band 10 (320,000 to 640,000 µs), while 0.6400001 s
// falls in band 11.
TEST(LatencyHistogram, Boundaries) {
  // Not a valid index, so it has to be tested before it is used on the expected counts.
  constexpr int kNone = -1;
  struct Case {
    double seconds;
    int band;
  } cases[] = {
      {1e-6, kNone},  // 1 µs and less are not counted
      {0, kNone},
      {-1, kNone},
      {std::nan(""), kNone},
      {1.0000001e-6, 0},
      {0.0001, 0},  // upper bounds are inclusive
      {100'000 / 1e9, 0},
      {0.00010001, 1},
      {0.0005, 1},
      {0.001, 2},
      {0.64, 10},
      {0.6400001, 11},
      {1.0, 11},
      {1.0000001, 12},
      {3600, 12},
      {std::numeric_limits<double>::infinity(), 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    histogram h = NewLatencyHistogram();
    h.Inc(c.seconds);
    std::vector<uint64_t> want(13, 0);
    if (c.band != kNone) want[c.band] = 1;
    // Comparing all the counts also catches a value that is counted in two bands.
    std::vector<uint64_t> got;
    for (const band& b : h.bands()) got.push_back(b.count);
    EXPECT_EQ(got, want);
  }
}

TEST(LatencyHistogram, ResetZeroesEveryBand) {
  histogram h = NewLatencyHistogram();
  // 50 µs twice goes to the first band, 0.3 s is 300,000 µs and goes to the 160,000 to 320,000
  // band, and 2 s goes to the open last band.
  for (double v : {0.00005, 0.00005, 0.3, 2.0}) h.Inc(v);
  telemetry::Sample s = telemetry::NewSample(5, ts::Ts(100));
  h.AddSpecimen(s);
  EXPECT_EQ(s.Get("host.totals.queries.latency.band_0000000us_0000100us.count")->Value, 2);
  EXPECT_EQ(s.Get("host.totals.queries.latency.band_0160000us_0320000us.count")->Value, 1);
  EXPECT_EQ(s.Get("host.totals.queries.latency.band_1000000us_inf.count")->Value, 1);
  h.Reset();
  for (const band& b : h.bands()) EXPECT_EQ(b.count, 0u);
}

TEST(LatencyHistogram, PaddingWidensToTheLongestLabel) {
  // The longest bound label, 100s, sets a width of four, so 0s becomes 000s and 1s becomes 001s.
  // The open end keeps its text max unpadded, as inf does above.
  histogram h = newHistogram(2, "0s", "max", {{0, 1, "1s"}, {0, 100, "100s"}});
  EXPECT_EQ(h.padding(), "0000");
  EXPECT_THAT(h.names(), ElementsAreArray({
                             "host.totals.queries.latency.band_000s_001s.count",
                             "host.totals.queries.latency.band_001s_100s.count",
                             "host.totals.queries.latency.band_100s_max.count",
                         }));
}

}  // namespace
}  // namespace tq::aggregate
