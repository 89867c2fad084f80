#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/afd/ewma.h"
#include "runtime/afd/fault.h"
#include "runtime/afd/pile_up.h"
#include "runtime/afd/stall.h"

namespace tq::afd {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// (level factor, multiplier) of every model of the grid, in grid order.
std::vector<std::pair<double, double>> Grid(const stall::Detector& d) {
  std::vector<std::pair<double, double>> grid;
  for (const auto& m : d.throughput_optimizer().models()) {
    const auto& e = dynamic_cast<const ewma::Model&>(*m);
    grid.emplace_back(e.alpha(), e.multiplier());
  }
  return grid;
}

TEST(StallTest, ModelGridsOfBothSets) {
  const std::unique_ptr<stall::Detector> def = stall::New();
  const std::vector<std::pair<double, double>> grid = Grid(*def);
  const double alphas[] = {0.01, 0.0125, 0.015625, 0.01953125, 0.0244140625};
  const double mults[] = {2.1, 2.625, 3.28125, 4.1015625, 5.126953125};
  ASSERT_EQ(grid.size(), 25u);
  for (size_t i = 0; i < grid.size(); ++i) {
    EXPECT_EQ(grid[i].first, alphas[i / 5]) << i;
    EXPECT_EQ(grid[i].second, mults[i % 5]) << i;
  }
  EXPECT_EQ(def->concurrency_optimizer().models().size(), 25u);

  const std::unique_ptr<stall::Detector> disk = stall::New(stall::kDiskConfig);
  const std::vector<std::pair<double, double>> dgrid = Grid(*disk);
  ASSERT_EQ(dgrid.size(), 40u);
  EXPECT_EQ(dgrid.front(), std::make_pair(0.0002, 3.0));
  EXPECT_EQ(dgrid[4].second, 7.32421875);
  EXPECT_EQ(dgrid.back(), std::make_pair(0.00095367431640625, 7.32421875));
  const auto& e = dynamic_cast<const ewma::Model&>(*disk->throughput_optimizer().models()[0]);
  EXPECT_EQ(e.beta(), 0.00089);
  EXPECT_EQ(e.error_decay(), 0.03686635944700463);
}

// A constant series covers every interval from its third observation on, yet the fastest model
// (alpha 0.0244140625) covers more than 80 % only after 66 of them: until then the detector
// cannot judge, and says so through its selection errors.
TEST(StallTest, SilentThroughWarmUpAndUntilAModelCoversEnough) {
  std::unique_ptr<stall::Detector> d = stall::New();
  struct Stage {
    int observations;  // in all, so far
    const char* error;
  };
  const Stage stages[] = {
      {30, "optimizer: warming up"},
      {31, "optimizer: all models unsuitable"},
      {67, "optimizer: all models unsuitable"},
      {68, nullptr},
  };
  int made = 0;
  for (const Stage& s : stages) {
    for (; made < s.observations; ++made) EXPECT_EQ(d->Update(1000, 10), std::nullopt);
    SCOPED_TRACE(s.observations);
    kit::Result<stall::PredictionRanges> r = d->PredictionIntervals();
    kit::Result<stall::MeanValues> means = d->Means();
    if (s.error != nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), s.error);
      ASSERT_FALSE(means.ok());
      EXPECT_EQ(means.error().text(), s.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->ConcurrencyLower, 10);
    EXPECT_EQ(r->ConcurrencyUpper, 10);
    EXPECT_EQ(r->ThroughputLower, 1000);
    EXPECT_EQ(r->ThroughputUpper, 1000);
    ASSERT_TRUE(means.ok());
    EXPECT_EQ(means->Concurrency, 10);
    EXPECT_EQ(means->Throughput, 1000);
  }
}

// The same crash after 67 and after 68 steady observations: judged only once a model qualifies,
// and then infinitely severe, as neither series ever varied.
TEST(StallTest, FirstJudgementOfAConstantSeriesIsInfinitelySevere) {
  for (int steady : {67, 68}) {
    SCOPED_TRACE(steady);
    std::unique_ptr<stall::Detector> d = stall::New();
    for (int i = 0; i < steady; ++i) ASSERT_EQ(d->Update(1000, 10), std::nullopt);
    std::optional<Fault> f = d->Update(0, 1000);
    if (steady == 67) {
      EXPECT_EQ(f, std::nullopt);
      continue;
    }
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->Detector, "stall");
    EXPECT_EQ(f->Severity, kInf);
    EXPECT_EQ(f->Duration, 0);
  }
}

// Concurrency must average at least 4 x MultFactorMin (8.4 for the default set) for a stall.
TEST(StallTest, ConcurrencyMeanBelowTheFloorNeverStalls) {
  for (double level : {8.0, 8.4}) {
    SCOPED_TRACE(level);
    std::unique_ptr<stall::Detector> d = stall::New();
    for (int i = 0; i < 100; ++i) ASSERT_EQ(d->Update(1000, level), std::nullopt);
    std::optional<Fault> f = d->Update(0, 1000);
    EXPECT_EQ(f.has_value(), level == 8.4);
  }
}

double SteadyThroughput(int i) { return i % 2 == 0 ? 1000 : 1010; }
double SteadyConcurrency(int i) { return i % 2 == 0 ? 10 : 11; }

TEST(StallTest, SteadyLoadNeverStalls) {
  std::unique_ptr<stall::Detector> d = stall::New();
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(d->Update(SteadyThroughput(i), SteadyConcurrency(i)), std::nullopt) << i;
  }
  EXPECT_TRUE(d->PredictionIntervals().ok());
}

// 100 steady observations, then throughput collapses to 100 while concurrency climbs to 40 for
// six observations: the models widen as they learn the collapse, so only the first three are
// judged a stall.
TEST(StallTest, StallIsReportedWithSeverityAndDiagnosticsUntilTheModelsAdapt) {
  std::unique_ptr<stall::Detector> d = stall::New();
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(d->Update(SteadyThroughput(i), SteadyConcurrency(i)), std::nullopt);
  }
  std::optional<Fault> first = d->Update(100, 40);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Detector, "stall");
  EXPECT_EQ(first->Severity, 135.02500294563643);
  EXPECT_EQ(first->Diagnostics,
            "{t: 100.000000 (992.000000, 1022.000000), c: 40.000000 (8.000000, 13.000000)} "
            "ms{t: [(a=0.0244, b=0.0000, m=2.1000){l=1004.6344 t=0.0000 e=(28.6067, 50.3764) "
            "c=0.9113}], c: [(a=0.0244, b=0.0000, m=2.1000){l=10.4634 t=0.0000 e=(0.2861, "
            "0.5038) c=0.9113}]");

  const std::optional<double> later[] = {10.12089993939902, 7.140190313233859, std::nullopt,
                                         std::nullopt, std::nullopt};
  for (const std::optional<double>& severity : later) {
    std::optional<Fault> f = d->Update(100, 40);
    ASSERT_EQ(f.has_value(), severity.has_value());
    if (f) {
      EXPECT_EQ(f->Severity, *severity);
    }
  }
}

TEST(PileUpTest, SixtyObservationsInARowAtOrAbove100) {
  pile_up::Detector d;
  for (int i = 1; i <= 59; ++i) ASSERT_EQ(d.Update(0, 100), std::nullopt) << i;
  EXPECT_EQ(d.Update(5, 99), std::nullopt);  // the count starts again
  EXPECT_EQ(d.time_over_threshold(), 0);
  for (int i = 1; i <= 59; ++i) ASSERT_EQ(d.Update(0, 100), std::nullopt) << i;

  std::optional<Fault> f = d.Update(0, 100);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Detector, "pile-up");
  EXPECT_EQ(f->Severity, 10);
  EXPECT_EQ(f->Diagnostics, "pile-up {c: 100.000000}");

  f = d.Update(0, 250.5);  // every further observation reports again
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Severity, 25.05);
  EXPECT_EQ(f->Diagnostics, "pile-up {c: 250.500000}");
  EXPECT_EQ(d.Update(0, 99.99), std::nullopt);
  EXPECT_EQ(d.Update(0, 100), std::nullopt);
}

}  // namespace
}  // namespace tq::afd
