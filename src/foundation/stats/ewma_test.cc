/*
 * Pins down how each average starts, how it blends later samples, and which kind the factory
 * returns for an age. Expected values are small hand-computed blends.
 */
#include "foundation/stats/ewma.h"

#include <gtest/gtest.h>

namespace tq::ewma {
namespace {

TEST(SimpleEWMA, FirstSampleIsTakenThenBlended) {
  SimpleEWMA e;
  EXPECT_EQ(e.Value(), 0);
  e.Add(10);
  EXPECT_EQ(e.Value(), 10);
  e.Add(41);
  // 41 * 2/31 + 10 * 29/31 = 372/31 = 12.
  EXPECT_DOUBLE_EQ(e.Value(), 12);
  e.Set(0);
  e.Add(5);  // an average of exactly 0 takes the next sample unchanged
  EXPECT_EQ(e.Value(), 5);
}

TEST(VariableEWMA, WarmsUpOnTenSamples) {
  VariableEWMA e(0.5);
  for (int i = 0; i < 10; ++i) {
    e.Add(2);
    EXPECT_EQ(e.Value(), 0) << "after " << i + 1 << " samples";
  }
  e.Add(4);  // average of the warm-up (2) blended with 4
  EXPECT_DOUBLE_EQ(e.Value(), 3);
  e.Add(1);
  EXPECT_DOUBLE_EQ(e.Value(), 2);
}

TEST(VariableEWMA, SetCountsAsWarmedUp) {
  VariableEWMA e(0.2);
  e.Add(100);
  e.Set(7);
  // The 100 summed during warm-up is discarded, and the value is readable at once.
  EXPECT_EQ(e.Value(), 7);
  e.Add(12);
  EXPECT_DOUBLE_EQ(e.Value(), 12 * 0.2 + 7 * 0.8);
}

TEST(MovingAverage, KindFollowsTheAge) {
  struct Case {
    std::optional<double> age;
    bool simple;
    double decay;
  };
  // Age 9 gives 2 / 10 = 0.2. Age 30.5 shows that only exactly 30 selects the simple kind, whose
  // decay column is not checked.
  for (const Case& c : {Case{std::nullopt, true, 0}, Case{30.0, true, 0}, Case{9.0, false, 0.2},
                        Case{1.0, false, 1.0}, Case{30.5, false, 2 / 31.5}}) {
    auto avg = NewMovingAverage(c.age);
    auto* simple = dynamic_cast<SimpleEWMA*>(avg.get());
    auto* variable = dynamic_cast<VariableEWMA*>(avg.get());
    // An absent age prints as -1 in the failure message.
    EXPECT_EQ(simple != nullptr, c.simple) << c.age.value_or(-1);
    if (!c.simple) {
      ASSERT_NE(variable, nullptr);
      EXPECT_DOUBLE_EQ(variable->decay(), c.decay);
    }
  }
}

}  // namespace
}  // namespace tq::ewma
