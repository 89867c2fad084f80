// Targeted quantile stream: estimates chosen quantiles (such as the 99th percentile of query
// latencies) over an unbounded stream of values in small memory, after the biased-quantile
// summary of Cormode, Korn, Muthukrishnan and Srivastava.
//
// Values go into an insert buffer of up to 500 entries; when it fills, the buffer is sorted,
// merged into a summary of (value, width, delta) tuples, and the summary is compressed so that
// neighbouring tuples whose combined width stays within the targets' invariant fold together. The
// error bound is 0.01 as made and may be set to another value before use.
//
// Memory: a new stream holds no buffer storage. The buffer grows on demand (doubling, capped at
// 500 entries), so a stream that sees a handful of values costs a few hundred bytes, and its
// storage is kept across Reset, so a stream that is refilled after each Reset stops allocating.
//
// Not thread-safe: a stream belongs to one task (`Query` flushes, so it also mutates).
#ifndef TQ_FOUNDATION_STATS_QUANTILE_H_
#define TQ_FOUNDATION_STATS_QUANTILE_H_

#include <cstddef>
#include <vector>

namespace tq::quantile {

// One summary tuple.
struct Sample {
  double Value;  // the observed value
  double Width;  // the number of observations it stands for
  double Delta;  // the uncertainty of its rank
};

using Samples = std::vector<Sample>;

class Stream {
 public:
  static constexpr double kDefaultEpsilon = 0.01;
  static constexpr size_t kBufferCapacity = 500;

  // An empty stream for the given target quantiles (each strictly between 0 and 1).
  explicit Stream(std::vector<double> targets);

  // Appends v to the insert buffer; a full buffer is flushed into the summary.
  void Insert(double v);

  // The estimated value at quantile q. Before the first flush the answer comes straight from
  // the sorted buffer (0 when nothing was inserted); afterwards the buffer is flushed first and
  // the summary answers.
  double Query(double q);

  // Empties the buffer and the summary, keeping their storage. The error bound is kept.
  void Reset();

  // The error bound of the invariant (0.01 as made).
  double epsilon() const { return epsilon_; }
  void SetEpsilon(double epsilon) { epsilon_ = epsilon; }

  // Number of observations merged into the summary so far (the buffer not included).
  double merged_count() const { return n_; }
  // The summary as it stands (ordered by value).
  const Samples& summary() const { return l_; }
  // Entries the insert buffer can hold before it must grow (at most kBufferCapacity).
  size_t buffer_capacity() const { return b_.capacity(); }

 private:
  // The invariant of the targets at rank r among n_ observations.
  double Invariant(double r) const;
  void SortBuffer();
  void Flush();
  void Merge();
  void Compress();

  std::vector<double> targets_;
  double epsilon_ = kDefaultEpsilon;
  double n_ = 0;
  Samples l_;       // the summary, ordered by Value
  Samples merged_;  // scratch for Merge, kept to reuse its storage
  Samples b_;       // the insert buffer
  bool sorted_ = true;
};

// An empty stream for the given targets (epsilon 0.01, no buffer storage yet).
Stream NewTargeted(std::vector<double> targets);

}  // namespace tq::quantile

#endif  // TQ_FOUNDATION_STATS_QUANTILE_H_
