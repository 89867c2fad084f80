#include "foundation/telemetry/sample.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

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
