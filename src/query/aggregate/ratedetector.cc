/*
 * Keeps a running sum and a count of seconds for the current 90 s bucket, and turns them into an
 * average when Inc meets a time in another bucket. Buckets are closed only by Inc, so the getters
 * lag until the next value arrives. Primed instead reads the clock.
 */
#include "query/aggregate/ratedetector.h"

#include <chrono>

namespace tq::aggregate::ratedetector {
namespace {

int64_t UnixSeconds(kit::WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Integer division rounding toward minus infinity, so that times before the epoch (never given
// in practice) still fall into one bucket per 90 s.
int64_t Bucket(int64_t s) {
  int64_t q = s / kBucketWidth;
  return (s % kBucketWidth < 0) ? q - 1 : q;
}

}  // namespace

Detector::Detector(double threshold, kit::Clock& clock)
    : clock_(&clock), threshold_(threshold), startingTime_(UnixSeconds(clock.Now())) {}

Detector New(double threshold, kit::Clock& clock) { return Detector(threshold, clock); }

void Detector::Inc(double value, kit::WallTime t) {
  const int64_t s = UnixSeconds(t);
  if (Bucket(s) != Bucket(currentTime_)) {
    // Tests the average of the bucket closed earlier, before it is replaced below, so the streak
    // runs one bucket behind.
    if (previousAvgRate_ >= threshold_) {
      ++iterationsOverThreshold_;
    } else {
      iterationsOverThreshold_ = 0;
    }
    const double avg = numSeconds_ > 0 ? currentValue_ / numSeconds_ : 0;
    decay_ = avg - previousAvgRate_;
    previousAvgRate_ = avg;
    currentValue_ = 0;
    numSeconds_ = 0;
  }
  currentValue_ += value;
  // Values 1, 1, 1 at seconds 100, 100, 101 count two seconds, an average of 1.5.
  if (currentTime_ < s) ++numSeconds_;
  currentTime_ = s;
}

bool Detector::Primed() const {
  const int64_t elapsed = UnixSeconds(clock_->Now()) - startingTime_;
  const int64_t e = elapsed / kBucketWidth;
  if (e >= 4) return true;
  return (e == 2 || e == 3) && iterationsOverThreshold_ == 0;
}

}  // namespace tq::aggregate::ratedetector
