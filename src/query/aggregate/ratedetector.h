// Rate detector: averages a per-second count over 90 s buckets and tracks for how many buckets
// in a row the average stayed at or above a threshold.
//
//   ratedetector::Detector d = ratedetector::New(10.0, clock);
//   d.Inc(1, now);                     // one more in the current second
//   bool high = d.iterationsOverThreshold() >= 3 && d.decay() > -0.5;
//
// The average of a bucket is its sum divided by the number of distinct seconds that brought a
// value (not by the bucket width). A call that finds a new bucket closes exactly one bucket, the
// current one, however many buckets passed without a call.
//
// Not thread-safe: a detector belongs to one task.
#ifndef TQ_QUERY_AGGREGATE_RATEDETECTOR_H_
#define TQ_QUERY_AGGREGATE_RATEDETECTOR_H_

#include <cstdint>

#include "kit/clock.h"

namespace tq::aggregate::ratedetector {

inline constexpr int64_t kBucketWidth = 90;  // seconds

class Detector {
 public:
  // Made now (by `clock`, which must outlive the detector) with every count 0.
  Detector(double threshold, kit::Clock& clock);

  // Adds `value` at time `t` (whole Unix seconds), closing the current bucket first when t lies
  // in another bucket.
  void Inc(double value, kit::WallTime t);

  // Never in the first two buckets after the detector was made; in the third and fourth only
  // while no streak over the threshold runs; from the fifth on always.
  bool Primed() const;

  double threshold() const { return threshold_; }
  int64_t bucketWidth() const { return kBucketWidth; }
  int64_t startingTime() const { return startingTime_; }
  int64_t currentTime() const { return currentTime_; }
  double currentValue() const { return currentValue_; }
  double numSeconds() const { return numSeconds_; }
  // The average of the last closed bucket.
  double previousAvgRate() const { return previousAvgRate_; }
  // previousAvgRate minus the average of the bucket closed before it.
  double decay() const { return decay_; }
  // Closed buckets in a row, up to the one before the last, whose average reached threshold.
  int64_t iterationsOverThreshold() const { return iterationsOverThreshold_; }

 private:
  kit::Clock* clock_;
  double threshold_;
  int64_t startingTime_;
  int64_t currentTime_ = 0;
  double currentValue_ = 0;
  double numSeconds_ = 0;
  double previousAvgRate_ = 0;
  double decay_ = 0;
  int64_t iterationsOverThreshold_ = 0;
};

Detector New(double threshold, kit::Clock& clock = kit::RealClock());

}  // namespace tq::aggregate::ratedetector

#endif  // TQ_QUERY_AGGREGATE_RATEDETECTOR_H_
