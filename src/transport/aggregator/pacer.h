// Pacing of binary datagrams within each second.
//
// Collectors stamp their samples with the current second and tend to deliver them in bursts.
// The pacer holds samples of the current second that arrive in its first 725 ms and releases
// them on the sender's 29 ms ticks, in proportion to a moving average of the points queued per
// second, so they reach the aggregator spread over the first 725 ms of the second:
//
//   - a sample stamped with an earlier second is sent at once, never held;
//   - a sample of the current second arriving before 725 ms is queued; one arriving later
//     first releases the whole queue and is then sent;
//   - a tick more than 29 ms into the second releases queued samples; the first tick after
//     725 ms releases all of them. A partial release lets out, oldest first, samples until the
//     points released this second reach
//         released + min(cap, trunc(elapsed / 725 ms * average) - released)
//     with cap = (trunc(3 * average) + 25) div 50 and elapsed = time into the second - 29 ms;
//     at least one sample leaves per release.
//
// The window of a second closes at its first "release all" (a tick after 725 ms or a sample
// arriving after it), or, when that moment was missed (a stalled task), at the first event of a
// later second. Closing a window releases what is held, folds the points queued in it into the
// average as (queued + 14 * average) / 15 (a second with nothing queued leaves the average
// alone), and starts the next second's count of released points at 0. So a quiet second, a
// missed tick or a long run of seconds never carries counts into the next second.
//
// Not thread-safe: the sender task owns its pacer.
#ifndef TQ_TRANSPORT_AGGREGATOR_PACER_H_
#define TQ_TRANSPORT_AGGREGATOR_PACER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "foundation/telemetry/sample.h"
#include "kit/clock.h"

namespace tq::aggregator {

inline constexpr std::chrono::nanoseconds kPacingTick = std::chrono::milliseconds(29);
inline constexpr std::chrono::nanoseconds kPacingWindow = std::chrono::milliseconds(725);
inline constexpr double kInitialPointsPerSecond = 100.0;

class Pacer {
 public:
  // `send` writes one sample out; it is called from OnSample, OnTick and ReleaseAll.
  using SendFn = std::function<void(telemetry::Sample&)>;
  explicit Pacer(SendFn send);

  // A sample arrived (self metric already added) at wall time `now`.
  void OnSample(telemetry::Sample sample, kit::WallTime now);
  // A tick of the sender at wall time `now`.
  void OnTick(kit::WallTime now);
  // Sends everything held, oldest first (when the sender stops).
  void ReleaseAll();

  // Whether a tick at wall time `at` would change nothing: it falls in the first kPacingTick of
  // the second the pacer is in, when nothing may leave yet.
  bool QuietTick(kit::WallTime at) const;

  double average() const { return average_; }
  size_t held() const { return queue_.size(); }
  int64_t released_this_second() const { return released_; }

 private:
  struct Held {
    telemetry::Sample sample;
    int64_t points;
  };

  // Closes the window of the second before `second` when `second` is a later one.
  void EnterSecond(uint32_t second);
  void CloseWindow();
  void Release(std::chrono::nanoseconds elapsed);
  void SendFront();

  SendFn send_;
  std::deque<Held> queue_;
  double average_ = kInitialPointsPerSecond;
  int64_t released_ = 0;       // points released from the queue in this second
  int64_t queued_points_ = 0;  // points queued in this second's window
  uint32_t second_ = 0;        // the second the counters belong to
};

}  // namespace tq::aggregator

#endif  // TQ_TRANSPORT_AGGREGATOR_PACER_H_
