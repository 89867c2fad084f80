#include "foundation/stats/quantile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tq::quantile {
namespace {

TEST(QuantileStream, EmptyStreamAnswersZero) {
  Stream s = NewTargeted({0.5, 0.99});
  EXPECT_EQ(s.Query(0.5), 0);
  EXPECT_EQ(s.Query(0.99), 0);
  EXPECT_EQ(s.epsilon(), 0.01);
}

TEST(QuantileStream, BeforeTheFirstFlushTheSortedBufferAnswers) {
  Stream s = NewTargeted({0.5});
  for (double v : {7, 3, 10, 1, 5, 9, 2, 8, 6, 4}) s.Insert(v);
  EXPECT_EQ(s.Query(0.5), 5);   // index trunc(5) - 1 = 4
  EXPECT_EQ(s.Query(0.05), 1);  // trunc(0.5) = 0: index 0
  EXPECT_EQ(s.Query(0.99), 9);  // index trunc(9.9) - 1 = 8
  EXPECT_EQ(s.Query(1), 10);
  // Out-of-range quantiles stay within the buffer.
  EXPECT_EQ(s.Query(-1), 1);
  EXPECT_EQ(s.Query(2), 10);
  EXPECT_EQ(s.merged_count(), 0);  // querying the buffer merges nothing
  // Inserting after a query keeps the order right.
  s.Insert(0);
  EXPECT_EQ(s.Query(0.1), 0);
}

TEST(QuantileStream, AFullBufferIsMergedIntoTheSummary) {
  Stream s = NewTargeted({0.99});
  for (int i = 0; i < 499; ++i) s.Insert(i);
  EXPECT_EQ(s.merged_count(), 0);
  s.Insert(499);
  EXPECT_EQ(s.merged_count(), 500);
  EXPECT_FALSE(s.summary().empty());
  EXPECT_LT(s.summary().size(), 500u);  // compressed
  // The summary answers now; the 0.99 quantile of 0..499 lies near 495.
  EXPECT_NEAR(s.Query(0.99), 495, 0.01 * 500);
  // A query flushes a partly filled buffer too.
  s.Insert(1000);
  EXPECT_GE(s.Query(0.99), 490);
  EXPECT_EQ(s.merged_count(), 501);
}

TEST(QuantileStream, TheBufferGrowsOnDemandUpToItsCapacity) {
  Stream s = NewTargeted({0.99});
  EXPECT_EQ(s.buffer_capacity(), 0u);  // a new stream holds no buffer storage
  for (double v : {3, 1, 2}) s.Insert(v);
  EXPECT_LE(s.buffer_capacity(), 4u);
  EXPECT_EQ(s.Query(0.99), 2);  // index trunc(2.97) - 1 = 1 of the sorted buffer
  // Growing never passes the flush point, and the buffer still flushes at exactly 500.
  size_t largest = 0;
  for (int i = 3; i < 499; ++i) {
    s.Insert(i);
    largest = std::max(largest, s.buffer_capacity());
  }
  EXPECT_EQ(largest, Stream::kBufferCapacity);
  EXPECT_EQ(s.merged_count(), 0);
  s.Insert(499);
  EXPECT_EQ(s.merged_count(), 500);
  // Reset keeps the storage: refilling it does not grow it again.
  s.Reset();
  EXPECT_EQ(s.buffer_capacity(), Stream::kBufferCapacity);
}

TEST(QuantileStream, ResetEmptiesTheStreamAndKeepsTheErrorBound) {
  Stream s = NewTargeted({0.5});
  s.SetEpsilon(0.001);
  for (int i = 0; i < 1234; ++i) s.Insert(i);
  EXPECT_GT(s.Query(0.5), 0);
  s.Reset();
  EXPECT_EQ(s.Query(0.5), 0);
  EXPECT_EQ(s.merged_count(), 0);
  EXPECT_TRUE(s.summary().empty());
  EXPECT_EQ(s.epsilon(), 0.001);
  for (double v : {3, 1, 2}) s.Insert(v);
  EXPECT_EQ(s.Query(0.5), 1);  // index trunc(1.5) - 1 = 0 of the fresh buffer
}

// The ranks (0-based, first and last) that value v occupies in the sorted data.
std::pair<double, double> RankRange(const std::vector<double>& sorted, double v) {
  auto lo = std::lower_bound(sorted.begin(), sorted.end(), v);
  auto hi = std::upper_bound(sorted.begin(), sorted.end(), v);
  return {static_cast<double>(lo - sorted.begin()), static_cast<double>(hi - sorted.begin()) - 1};
}

struct StreamCase {
  std::string name;
  std::function<std::vector<double>(size_t n, std::mt19937_64& rng)> make;
};

std::vector<StreamCase> StreamCases() {
  return {
      {"uniform",
       [](size_t n, std::mt19937_64& rng) {
         std::uniform_real_distribution<double> d(0, 1e6);
         std::vector<double> v(n);
         for (double& x : v) x = d(rng);
         return v;
       }},
      {"lognormal",
       [](size_t n, std::mt19937_64& rng) {
         std::lognormal_distribution<double> d(3, 2);
         std::vector<double> v(n);
         for (double& x : v) x = d(rng);
         return v;
       }},
      {"sorted",
       [](size_t n, std::mt19937_64&) {
         std::vector<double> v(n);
         for (size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i);
         return v;
       }},
      {"reversed",
       [](size_t n, std::mt19937_64&) {
         std::vector<double> v(n);
         for (size_t i = 0; i < n; ++i) v[i] = static_cast<double>(n - i);
         return v;
       }},
      {"constant", [](size_t n, std::mt19937_64&) { return std::vector<double>(n, 42.5); }},
      {"few distinct values",
       [](size_t n, std::mt19937_64& rng) {
         std::uniform_int_distribution<int> d(0, 9);
         std::vector<double> v(n);
         for (double& x : v) x = d(rng);
         return v;
       }},
      {"sawtooth",
       [](size_t n, std::mt19937_64&) {
         std::vector<double> v(n);
         for (size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i % 1000);
         return v;
       }},
  };
}

// Every target answered from a stream lies close to the exact quantile, for the target sets and
// error bounds the query statistics use (a single 0.99 target, with 0.01 and 0.001) and for a
// wider set. The query aims at the rank q*n + f(q*n)/2, and a summary tuple spans at most f
// ranks, where the invariant f at a target's rank is 2*epsilon*n: so an answer's rank lies within
// 1.5 * f = 3 * epsilon * n of q*n (plus rounding).
TEST(QuantileStream, AccuracyWithinTheErrorBound) {
  const std::vector<std::vector<double>> target_sets = {{0.99}, {0.5, 0.9, 0.99}};
  for (const auto& targets : target_sets) {
    for (double epsilon : {0.01, 0.001}) {
      for (size_t n : {1000u, 5500u, 200000u}) {
        for (const StreamCase& c : StreamCases()) {
          SCOPED_TRACE(c.name + " n=" + std::to_string(n) + " epsilon=" + std::to_string(epsilon) +
                       " targets=" + std::to_string(targets.size()));
          std::mt19937_64 rng(n + 7);
          std::vector<double> data = c.make(n, rng);
          Stream s = NewTargeted(targets);
          s.SetEpsilon(epsilon);
          for (double v : data) s.Insert(v);
          std::sort(data.begin(), data.end());
          for (double q : targets) {
            double got = s.Query(q);
            auto [lo, hi] = RankRange(data, got);
            ASSERT_LE(lo, hi) << "answer " << got << " is not a value of the stream";
            double want = q * static_cast<double>(n);
            double bound = 3 * epsilon * static_cast<double>(n) + 2;
            EXPECT_TRUE(hi >= want - bound && lo <= want + bound)
                << "q=" << q << " answer=" << got << " ranks [" << lo << ", " << hi << "] want "
                << want << " +- " << bound;
          }
          EXPECT_EQ(s.merged_count(), static_cast<double>(n));
        }
      }
    }
  }
}

// A literal transcription of the summary maintenance: each incoming sample is inserted in place
// and each folded element erased in place. The stream's linear merge and compress must produce
// exactly the same summary after every flush.
class ReferenceSummary {
 public:
  ReferenceSummary(std::vector<double> targets, double epsilon)
      : targets_(std::move(targets)), epsilon_(epsilon) {}

  void Flush(std::vector<double> buffer) {
    std::sort(buffer.begin(), buffer.end());
    double r = 0;
    size_t i = 0;
    for (double v : buffer) {
      bool inserted = false;
      for (; i < l_.size(); ++i) {
        if (l_[i].Value > v) {
          l_.insert(l_.begin() + static_cast<std::ptrdiff_t>(i),
                    Sample{v, 1, std::floor(F(r)) - 1});
          ++i;
          inserted = true;
          break;
        }
        r += l_[i].Width;
      }
      if (!inserted) {
        l_.push_back(Sample{v, 1, 0});
        ++i;
      }
      n_ += 1;
      r += 1;
    }
    if (l_.size() < 2) return;
    Sample x = l_.back();
    size_t xi = l_.size() - 1;
    r = n_ - 1 - x.Width;
    for (size_t k = l_.size() - 1; k-- > 0;) {
      Sample c = l_[k];
      if (c.Width + x.Width + x.Delta <= F(r)) {
        x.Width += c.Width;
        l_[xi] = x;
        l_.erase(l_.begin() + static_cast<std::ptrdiff_t>(k));
        --xi;
      } else {
        x = c;
        xi = k;
      }
      r -= c.Width;
    }
  }

  const Samples& summary() const { return l_; }

 private:
  double F(double r) const {
    double m = std::numeric_limits<double>::max();
    for (double q : targets_) {
      double f = r >= q * n_ ? 2 * epsilon_ * r / q : 2 * epsilon_ * (n_ - r) / (1 - q);
      m = std::min(m, f);
    }
    return m;
  }

  std::vector<double> targets_;
  double epsilon_;
  double n_ = 0;
  Samples l_;
};

TEST(QuantileStream, SummaryMatchesALiteralTranscription) {
  for (double epsilon : {0.01, 0.001}) {
    std::mt19937_64 rng(99);
    std::lognormal_distribution<double> d(2, 1.5);
    std::uniform_int_distribution<int> small(0, 50);
    Stream s = NewTargeted({0.5, 0.99});
    s.SetEpsilon(epsilon);
    ReferenceSummary ref({0.5, 0.99}, epsilon);
    std::vector<double> buffer;
    for (int i = 0; i < 60000; ++i) {
      // Mix continuous values with many repeats, so equal values meet in the merge.
      double v = i % 3 == 0 ? small(rng) : d(rng);
      s.Insert(v);
      buffer.push_back(v);
      if (buffer.size() == Stream::kBufferCapacity) {
        ref.Flush(std::move(buffer));
        buffer.clear();
        ASSERT_EQ(s.summary().size(), ref.summary().size()) << "after " << i + 1 << " values";
        for (size_t k = 0; k < s.summary().size(); ++k) {
          const Sample& a = s.summary()[k];
          const Sample& b = ref.summary()[k];
          ASSERT_TRUE(a.Value == b.Value && a.Width == b.Width && a.Delta == b.Delta)
              << "element " << k << " after " << i + 1 << " values";
        }
      }
    }
  }
}

// Compress keeps the summary far smaller than the stream.
TEST(QuantileStream, SummaryStaysSmall) {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> d(0, 1);
  Stream s = NewTargeted({0.99});
  for (int i = 0; i < 1000000; ++i) s.Insert(d(rng));
  s.Query(0.99);
  EXPECT_EQ(s.merged_count(), 1e6);
  EXPECT_LT(s.summary().size(), 2000u);
  for (size_t i = 1; i < s.summary().size(); ++i) {
    ASSERT_LE(s.summary()[i - 1].Value, s.summary()[i].Value);
  }
  double widths = 0;
  for (const Sample& x : s.summary()) widths += x.Width;
  EXPECT_EQ(widths, 1e6);  // folding keeps every observation counted
}

// Values that have no order must not break sorting or merging (undefined behaviour with a plain
// comparison): the stream keeps counting every observation.
TEST(QuantileStream, NaNValuesKeepTheStreamUsable) {
  Stream s = NewTargeted({0.5});
  for (int i = 0; i < 2000; ++i) s.Insert(i % 7 == 0 ? std::nan("") : i);
  s.Query(0.5);
  EXPECT_EQ(s.merged_count(), 2000);
  double widths = 0;
  for (const Sample& x : s.summary()) widths += x.Width;
  EXPECT_EQ(widths, 2000);
}

}  // namespace
}  // namespace tq::quantile
