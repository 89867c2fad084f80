#include "foundation/telemetry/sample.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/telemetry/lasting_names.h"

namespace tq::telemetry {
namespace {

using ::testing::UnorderedElementsAre;

TEST(ScrubTest, NamesComponentsAndDigits) {
  struct Case {
    std::string in, name, component;
  } cases[] = {
      {"Foo Bar.Baz", "foo_bar.baz", "foo_bar_baz"},
      {"--x--", "x_", "x_"},
      {"__", "", ""},
      {"", "", ""},
      {"   ", "", ""},
      {"a__b", "a_b", "a_b"},
      {"_a", "a", "a"},
      {"db1.coll?", "db1.coll?", "db1_coll?"},
      {".Agents..X.", ".agents..x.", "agents_x_"},
      {"Caf\xc3\xa9 Bar", "caf_bar", "caf_bar"},  // bytes of 0x80 and above are other bytes
      {"\xc3\xa9t\xc3\xa9", "t_", "t_"},
      {"ABCXYZ@[`{", "abcxyz_", "abcxyz_"},  // the neighbours of the letter ranges
      {std::string("a\0b", 3), "a_b", "a_b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScrubMetricName(c.in), c.name) << c.in;
    EXPECT_EQ(ScrubMetricNameComponent(c.in), c.component) << c.in;
    // Appended, the rule starts where the text starts: a '_' already in front counts for
    // nothing, and a leading run still disappears.
    std::string out = "x_";
    AppendScrubbedMetricName(out, c.in);
    EXPECT_EQ(out, "x_" + c.name) << c.in;
  }
}

TEST(ScrubTest, DigestNumbers) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"12", "?"},
      {"a1b22c333", "a?b?c?"},
      {"db12x3", "db?x?"},
      {"", ""},
      {"abc", "abc"},
      {"9", "?"},
      {"x-1.5e10", "x-?.?e?"},
      {"\xd9\xa3"
       "7",
       "\xd9\xa3?"},  // non-ASCII digits are not digits; bytes are copied
  };
  for (const Case& c : cases) EXPECT_EQ(DigestNumbers(c.in), c.want) << c.in;
}

TEST(SampleTest, AddReplacesAndGetFinds) {
  Sample s = NewSample(42, ts::Ts(1609459200));
  EXPECT_EQ(s.Host, 42u);
  EXPECT_EQ(s.Timestamp, ts::Ts(1609459200));
  EXPECT_EQ(s.GetNumMetrics(), 0u);
  EXPECT_TRUE(s.GetObservations().empty());

  s.Add("mongo.opcounters.query", 5, kCumulative);
  s.Add("mongo.connections.current", 7, kGauge);
  s.Add("mongo.opcounters.query", 9, kCount);  // replaces the first point
  EXPECT_EQ(s.GetNumMetrics(), 2u);
  const Specimen* p = s.Get("mongo.opcounters.query");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Name, "mongo.opcounters.query");
  EXPECT_EQ(p->Value, 9);
  EXPECT_EQ(p->Type, 'c');
  EXPECT_EQ(s.Get("mongo.absent"), nullptr);
}

// Points keep the order their names were first added; a replaced point keeps its place. Names
// added with their hash given are indexed as the others.
TEST(PointMapTest, FindsEveryPointThroughGrowthInInsertionOrder) {
  PointMap points;
  EXPECT_EQ(points.Find("a"), nullptr);
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) {
    names.push_back("mongo.status.metric_" + std::to_string(i * 7919 % 1000));
    if (i % 2 == 0) {
      points.Add(names.back(), i, kGauge);
    } else {
      points.Add(names.back(), PointMap::Hash(names.back()), i, kGauge);
    }
  }
  points.Add(names[10], PointMap::Hash(names[10]), -1, kCount);
  ASSERT_EQ(points.size(), 1000u);
  size_t i = 0;
  for (const Specimen& p : points) {
    EXPECT_EQ(p.Name, names[i]);
    EXPECT_EQ(p.Value, i == 10 ? -1 : static_cast<double>(i));
    ++i;
  }
  for (size_t k = 0; k < names.size(); ++k) {
    const Specimen* p = points.Find(names[k]);
    ASSERT_NE(p, nullptr) << names[k];
    EXPECT_EQ(p->Name, names[k]);
  }
  EXPECT_EQ(points.Find("mongo.status.metric_1000"), nullptr);
  EXPECT_EQ(points.Find(""), nullptr);
}

TEST(PointMapTest, ReservedRoomAndEmptyNames) {
  PointMap points;
  points.reserve(640);
  points.Add("", 1, kGauge);  // a name no datagram can carry is still a point
  points.Add("x", 2, kGauge);
  points.Add("", 3, kGauge);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points.Find("")->Value, 3);
}

// Copies are deep: a copy and its source change apart, and both outlive each other.
TEST(PointMapTest, CopiesAndMovesAreIndependent) {
  Sample a = NewSample(1, ts::Ts(5));
  const std::string owned = "host.dbs.a_rather_long_database_name.total_length";
  a.Add(owned, 1, kGauge);
  a.Add(MetricName::Lasting("mongo.status.uptime"), 2, kGauge);
  Sample b = a;
  b.Add(owned, 10, kGauge);
  b.Add("only.in.b", 3, kGauge);
  EXPECT_EQ(a.Get(owned)->Value, 1);
  EXPECT_EQ(a.Get("only.in.b"), nullptr);
  EXPECT_EQ(b.Get(owned)->Value, 10);
  EXPECT_NE(a.Get(owned)->Name.view().data(), b.Get(owned)->Name.view().data());
  EXPECT_EQ(a.Get("mongo.status.uptime")->Name.view().data(),
            b.Get("mongo.status.uptime")->Name.view().data());

  Sample c = std::move(b);
  c.Add("only.in.c", 4, kGauge);
  EXPECT_EQ(c.GetNumMetrics(), 4u);
  EXPECT_EQ(c.Get(owned)->Value, 10);
  a = c;
  EXPECT_EQ(a.Get("only.in.c")->Value, 4);
}

TEST(MetricNameTest, OwnedOrLasting) {
  static constexpr std::string_view kTable = "mongo.status.connections.current";
  const MetricName lasting = MetricName::Lasting(kTable);
  EXPECT_TRUE(lasting.lasting());
  EXPECT_EQ(lasting.view().data(), kTable.data());
  MetricName copy = lasting;
  EXPECT_EQ(copy.view().data(), kTable.data());

  std::string text(kTable);
  const MetricName owned = text;
  text[0] = 'M';  // the name holds its own copy
  EXPECT_FALSE(owned.lasting());
  EXPECT_EQ(owned, kTable);
  EXPECT_EQ(owned.str(), std::string(kTable));
  EXPECT_EQ(owned.size(), kTable.size());
  EXPECT_TRUE(MetricName().empty());
  EXPECT_LT(MetricName("a"), std::string_view("b"));
}

TEST(MetricNameTest, CopiesAndMovesKeepEachNameItsText) {
  static constexpr std::string_view kTable = "mongo.status.connections.current";
  const MetricName owned("agents.a.dropped_ticks");
  const MetricName lasting = MetricName::Lasting(kTable);

  MetricName copy = owned;  // a text of its own
  EXPECT_EQ(copy, owned.view());
  EXPECT_NE(copy.view().data(), owned.view().data());
  EXPECT_FALSE(copy.lasting());

  MetricName moved = std::move(copy);
  EXPECT_EQ(moved, owned.view());
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from names are empty

  // Assignments between the two kinds, and onto themselves.
  moved = lasting;
  EXPECT_TRUE(moved.lasting());
  EXPECT_EQ(moved.view().data(), kTable.data());
  moved = owned;
  EXPECT_FALSE(moved.lasting());
  EXPECT_EQ(moved, owned.view());
  MetricName& same = moved;
  moved = same;
  EXPECT_EQ(moved, owned.view());
  moved = std::move(same);
  EXPECT_EQ(moved, owned.view());
  moved = MetricName::Lasting(kTable);
  EXPECT_EQ(moved.view().data(), kTable.data());

  // Points move with their names when the sample's storage grows.
  std::vector<Specimen> points;
  for (int i = 0; i < 100; ++i) {
    points.push_back({i % 2 ? lasting : MetricName("n" + std::to_string(i)), 1.0 * i, kGauge});
  }
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(points[i].Name, i % 2 ? kTable : "n" + std::to_string(i)) << i;
  }
}

TEST(LastingNamesTest, KeepsEachNameOnceUpToItsCapacity) {
  LastingNames table(3);
  std::string text = "agents.a.dropped_ticks";
  const MetricName first = table.Get(text);
  text[0] = 'A';  // the table keeps its own copy
  const MetricName again = table.Get("agents.a.dropped_ticks");
  ASSERT_TRUE(first.lasting());
  EXPECT_EQ(first, "agents.a.dropped_ticks");
  EXPECT_EQ(again.view().data(), first.view().data());

  // Tasks ask at once: every distinct name is kept once.
  std::vector<std::thread> askers;
  std::vector<MetricName> got(8);
  for (size_t i = 0; i < got.size(); ++i) {
    askers.emplace_back([&, i] { got[i] = table.Get(i % 2 ? "b" : "c"); });
  }
  for (std::thread& t : askers) t.join();
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i].lasting());
    EXPECT_EQ(got[i].view().data(), got[i % 2].view().data()) << i;
  }

  // Full: a new name comes as a copy of its own; the kept ones still last.
  const MetricName past = table.Get("d");
  EXPECT_FALSE(past.lasting());
  EXPECT_EQ(past, "d");
  EXPECT_TRUE(table.Get("b").lasting());
}

TEST(LastingNamesTest, KeepsTextsSideBySideInTheOrderAsked) {
  LastingNames table(100);
  const MetricName a = table.Get("mongo.status.a");
  const MetricName b = table.Get("mongo.status.bb");
  EXPECT_EQ(b.view().data(), a.view().data() + a.size());

  // A name longer than a block is kept whole; the names after it go on in a block of their own.
  const std::string longer(40000, 'x');
  const MetricName big = table.Get(longer);
  const MetricName c = table.Get("mongo.status.c");
  EXPECT_EQ(big, longer);
  EXPECT_EQ(c, "mongo.status.c");
  EXPECT_EQ(table.Get("mongo.status.a").view().data(), a.view().data());
  EXPECT_EQ(table.Get(longer).view().data(), big.view().data());
  EXPECT_EQ(table.Get("").view(), "");
}

MATCHER_P5(IsObservation, host, name, value, type, ts, "") {
  return arg.Host == host && arg.Name == name && arg.Value == value && arg.Type == type &&
         arg.Timestamp == ts && arg.Rate == 0;
}

TEST(SampleTest, ObservationsCarryHostAndTimestamp) {
  const ts::Ts t(1700000000);
  Sample s = NewSample(7, t);
  s.Add("a", 1.5, kGauge);
  s.Add("b", -2, kCount);
  s.Add("c", 3e9, kDuration);
  EXPECT_THAT(s.GetObservations(), UnorderedElementsAre(IsObservation(7u, "a", 1.5, 'g', t),
                                                        IsObservation(7u, "b", -2.0, 'c', t),
                                                        IsObservation(7u, "c", 3e9, 't', t)));
}

}  // namespace
}  // namespace tq::telemetry
