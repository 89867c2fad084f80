#include "foundation/stats/quantile.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace tq::quantile {
namespace {

// Orders by value; a NaN sorts before every number so that the order stays strict and weak
// whatever the stream is fed (plain `<` is not, and sorting with it is undefined).
bool ValueLess(double a, double b) { return a < b || (std::isnan(a) && !std::isnan(b)); }

}  // namespace

Stream::Stream(std::vector<double> targets) : targets_(std::move(targets)) {}

Stream NewTargeted(std::vector<double> targets) { return Stream(std::move(targets)); }

double Stream::Invariant(double r) const {
  double m = std::numeric_limits<double>::max();
  for (double q : targets_) {
    double f;
    if (r >= q * n_) {
      f = 2 * epsilon_ * r / q;
    } else {
      f = 2 * epsilon_ * (n_ - r) / (1 - q);
    }
    if (f < m) m = f;
  }
  return m;
}

void Stream::Insert(double v) {
  if (b_.size() == b_.capacity()) {
    // Doubling from a few entries, but never past the flush point, so a full buffer holds
    // exactly kBufferCapacity entries.
    b_.reserve(std::min(std::max<size_t>(4, 2 * b_.capacity()), kBufferCapacity));
  }
  b_.push_back(Sample{v, 1, 0});
  sorted_ = false;
  if (b_.size() == kBufferCapacity) Flush();
}

void Stream::SortBuffer() {
  if (sorted_) return;
  std::sort(b_.begin(), b_.end(),
            [](const Sample& a, const Sample& b) { return ValueLess(a.Value, b.Value); });
  sorted_ = true;
}

void Stream::Flush() {
  SortBuffer();
  Merge();
  b_.clear();
  Compress();
}

// Merges the sorted buffer into the summary. The running rank r is the rank at the insertion
// point: the widths of the summary elements passed so far and of the samples already merged
// before it. An incoming sample placed before a larger element gets the delta floor(f(r)) - 1,
// one appended at the end gets 0.
//
// Counting the merged samples in r matters: leaving them out understates the rank of every later
// sample of the batch, which inflates its delta (below a target, f grows as r falls) and pulls
// the answers of Query far below the target (a 0.99 query over 1,000 uniform values with the
// error bound 0.001 answered near the 0.93 quantile).
void Stream::Merge() {
  merged_.clear();
  merged_.reserve(l_.size() + b_.size());
  double r = 0;
  size_t i = 0;
  for (const Sample& s : b_) {
    while (i < l_.size() && !(l_[i].Value > s.Value)) {
      r += l_[i].Width;
      merged_.push_back(l_[i]);
      ++i;
    }
    if (i < l_.size()) {
      merged_.push_back(Sample{s.Value, s.Width, std::floor(Invariant(r)) - 1});
    } else {
      merged_.push_back(Sample{s.Value, s.Width, 0});
    }
    n_ += s.Width;
    r += s.Width;
  }
  merged_.insert(merged_.end(), l_.begin() + static_cast<std::ptrdiff_t>(i), l_.end());
  std::swap(l_, merged_);
}

// Walks the summary from the back, folding each element into its right-hand neighbour x while
// their combined width stays within the invariant. Kept elements are packed towards the back and
// moved to the front at the end, so the pass is linear.
void Stream::Compress() {
  size_t len = l_.size();
  if (len < 2) return;
  size_t xi = len - 1;
  double r = n_ - 1 - l_[xi].Width;
  for (size_t k = len - 1; k-- > 0;) {
    Sample c = l_[k];
    Sample& x = l_[xi];
    if (c.Width + x.Width + x.Delta <= Invariant(r)) {
      x.Width += c.Width;
    } else {
      --xi;
      l_[xi] = c;
    }
    r -= c.Width;
  }
  l_.erase(l_.begin(), l_.begin() + static_cast<std::ptrdiff_t>(xi));
}

double Stream::Query(double q) {
  if (l_.empty()) {
    if (b_.empty()) return 0;
    SortBuffer();
    // The index is held within the buffer, also for q outside [0, 1].
    double count = static_cast<double>(b_.size());
    double i = std::trunc(count * q);
    if (!(i >= 1)) return b_.front().Value;
    if (i > count) return b_.back().Value;
    return b_[static_cast<size_t>(i) - 1].Value;
  }
  Flush();
  double t = std::ceil(q * n_);
  t += std::ceil(Invariant(t) / 2);
  const Sample* p = &l_[0];
  double r = 0;
  for (size_t k = 1; k < l_.size(); ++k) {
    const Sample& c = l_[k];
    if (r + c.Width + c.Delta > t) return p->Value;
    r += p->Width;
    p = &c;
  }
  return p->Value;
}

void Stream::Reset() {
  b_.clear();
  l_.clear();
  sorted_ = true;
  n_ = 0;
}

}  // namespace tq::quantile
