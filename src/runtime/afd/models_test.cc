#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/afd/ewma.h"
#include "runtime/afd/interval.h"
#include "runtime/afd/optimizer.h"

namespace tq::afd {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(IntervalTest, BoundsAreClosedAndPrintWithSixDecimals) {
  const Interval iv(3, 26);
  EXPECT_TRUE(iv.Contains(3));
  EXPECT_TRUE(iv.Contains(26));
  EXPECT_FALSE(iv.Contains(26.5));
  EXPECT_TRUE(iv.Above(26.5));
  EXPECT_TRUE(iv.Below(2.5));
  EXPECT_FALSE(iv.Below(3));
  EXPECT_FALSE(Interval(kNaN, kNaN).Contains(1));
  EXPECT_EQ(iv.String(), "(3.000000, 26.000000)");
  EXPECT_EQ(Interval(-kInf, kNaN).String(), "(-Inf, NaN)");
}

// Every value of this table is exact in binary, so the expectations are exact.
TEST(EwmaModelTest, FollowsLevelTrendErrorsAndCoverageStepByStep) {
  ewma::Model m(0.5, 0.5, 0.25, 2);
  EXPECT_EQ(m.String(), "(a=0.5000, b=0.5000, m=2.0000){l=NaN t=NaN e=(NaN, NaN) c=0.0000}");

  struct Step {
    double x;
    double mean;
    double square_error;
    double coverage;
    double lower;
    double upper;
  };
  // 1st: level only. 2nd: the interval is NaN (outside), errors (10-14)^2, trend (14-12)/2.
  // 3rd: 20 inside [5, 21], above the prediction 13: only the upper error moves.
  // 4th: 10 outside [11, 30], below 19.25. 5th: exactly the prediction counts as below.
  const Step steps[] = {
      {10, 10, kNaN, 0, kNaN, kNaN},
      {14, 12, 32, 0, 5, 21},
      {20, 16.5, 40.25, 0.5, 11, 30},
      {10, 14.625, 57.640625, 0.25, 3, 26},
      {15.0625, 15.0625, 49.29296875, 0.625, 3, 26},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.x);
    m.Update(s.x);
    EXPECT_EQ(m.Mean(), s.mean);
    if (std::isnan(s.square_error)) {
      EXPECT_TRUE(std::isnan(m.SquareError()));
      EXPECT_TRUE(std::isnan(m.PredictionInterval().Lower()));
    } else {
      EXPECT_EQ(m.SquareError(), s.square_error);
      EXPECT_EQ(m.PredictionInterval().Lower(), s.lower);
      EXPECT_EQ(m.PredictionInterval().Upper(), s.upper);
    }
    EXPECT_EQ(m.Coverage(), s.coverage);
  }
  EXPECT_EQ(m.String(),
            "(a=0.5000, b=0.5000, m=2.0000){l=15.0625 t=0.4375 e=(25.0430, 24.2500) c=0.6250}");
}

TEST(EwmaModelTest, ConstantSeriesCollapsesTheIntervalOntoThePrediction) {
  ewma::Model m(0.01, 0, 0.03686635944700463, 2.1);
  for (int i = 0; i < 200; ++i) m.Update(8.4);
  EXPECT_EQ(m.Mean(), 8.4);
  EXPECT_EQ(m.SquareError(), 0);
  EXPECT_EQ(m.PredictionInterval().Lower(), 8);
  EXPECT_EQ(m.PredictionInterval().Upper(), 9);
  // Covered from the third observation on: 1 - 0.99^198.
  EXPECT_NEAR(m.Coverage(), 1 - std::pow(0.99, 198), 1e-12);
}

// Models over 10, 12, 11, 13, ...: the two with alpha 0.5 have equal errors; alpha 0.25 has a
// smaller one; the narrow last model has the smallest error but covers only about half.
std::vector<std::unique_ptr<model::Model>> FourModels() {
  std::vector<std::unique_ptr<model::Model>> ms;
  ms.push_back(std::make_unique<ewma::Model>(0.5, 0, 0.25, 2));
  ms.push_back(std::make_unique<ewma::Model>(0.5, 0, 0.25, 3));
  ms.push_back(std::make_unique<ewma::Model>(0.25, 0, 0.25, 2));
  ms.push_back(std::make_unique<ewma::Model>(0.125, 0, 0.25, 0.1));
  return ms;
}

void Feed(Optimizer& o, int n) {
  const double xs[] = {10, 12, 11, 13, 10, 12};
  for (int i = 0; i < n; ++i) o.Update(xs[i % 6]);
}

TEST(OptimizerTest, SelectsTheSmallestErrorAmongCoveringModelsAfterWarmUp) {
  Optimizer o(0.9, FourModels());
  Feed(o, 30);
  kit::Result<const model::Model*> r = o.Select();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "optimizer: warming up");

  Feed(o, 1);
  EXPECT_EQ(o.observed(), 31);
  r = o.Select();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, o.models()[2].get());
  EXPECT_LT(o.models()[3]->SquareError(), o.models()[2]->SquareError());
}

TEST(OptimizerTest, EqualErrorsSelectTheEarliestModel) {
  std::vector<std::unique_ptr<model::Model>> ms = FourModels();
  ms.resize(2);
  Optimizer o(0.9, std::move(ms));
  Feed(o, 36);
  ASSERT_EQ(o.models()[0]->SquareError(), o.models()[1]->SquareError());
  kit::Result<const model::Model*> r = o.Select();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, o.models()[0].get());
}

TEST(OptimizerTest, NoModelAboveTheCoverageThresholdIsAnError) {
  Optimizer o(1, FourModels());  // coverage only approaches 1
  Feed(o, 60);
  kit::Result<const model::Model*> r = o.Select();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "optimizer: all models unsuitable");
}

}  // namespace
}  // namespace tq::afd
