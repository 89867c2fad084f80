/*
 * Holds samples in a queue that ticks drain up to a budget. OnSample and OnTick both go through
 * EnterSecond first, so the counters they then use belong to the second of `now`. CloseWindow
 * turns the queued points into a new average, from which Release derives its budgets in later
 * seconds.
 */
#include "transport/aggregator/pacer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "foundation/ts/ts.h"

namespace tq::aggregator {
namespace {

std::chrono::nanoseconds IntoSecond(kit::WallTime now) {
  const auto since_epoch = now.time_since_epoch();
  return since_epoch - std::chrono::floor<std::chrono::seconds>(since_epoch);
}

}  // namespace

Pacer::Pacer(SendFn send) : send_(std::move(send)) {}

void Pacer::OnSample(telemetry::Sample sample, kit::WallTime now) {
  const uint32_t second = ts::FromTime(now).value();
  EnterSecond(second);
  if (sample.Timestamp.value() < second) {
    send_(sample);
    return;
  }
  if (IntoSecond(now) < kPacingWindow) {
    // Counted before the move below, which may leave `sample` empty.
    const auto points = static_cast<int64_t>(sample.GetNumMetrics());
    queue_.push_back(Held{std::move(sample), points});
    queued_points_ += points;
    return;
  }
  CloseWindow();
  send_(sample);
}

void Pacer::OnTick(kit::WallTime now) {
  EnterSecond(ts::FromTime(now).value());
  const std::chrono::nanoseconds ns = IntoSecond(now);
  if (ns <= kPacingTick) return;
  if (ns > kPacingWindow) {
    CloseWindow();
    return;
  }
  Release(ns - kPacingTick);
}

bool Pacer::QuietTick(kit::WallTime at) const {
  // A tick in another second is not quiet, since EnterSecond would close the window.
  return ts::FromTime(at).value() == second_ && IntoSecond(at) <= kPacingTick;
}

void Pacer::ReleaseAll() {
  while (!queue_.empty()) SendFront();
}

void Pacer::EnterSecond(uint32_t second) {
  if (second == second_) return;
  CloseWindow();
  second_ = second;
}

void Pacer::CloseWindow() {
  ReleaseAll();
  // Zeroing the count makes repeated closes within one second fold it only once.
  if (queued_points_ != 0) {
    average_ = (static_cast<double>(queued_points_) + 14 * average_) / 15;
    queued_points_ = 0;
  }
  released_ = 0;
}

void Pacer::Release(std::chrono::nanoseconds elapsed) {
  if (queue_.empty()) return;
  const int64_t cap = (static_cast<int64_t>(std::trunc(3 * average_)) + 25) / 50;
  const double share =
      static_cast<double>(elapsed.count()) / static_cast<double>(kPacingWindow.count()) * average_;
  const int64_t allowance = static_cast<int64_t>(std::trunc(share)) - released_;
  // With average 200, 100 ms elapsed and 20 released, cap is 12 and allowance 27 - 20 = 7, so
  // budget is 27. Whole samples may overshoot it.
  const int64_t budget = released_ + std::min(cap, allowance);
  do {
    released_ += queue_.front().points;
    SendFront();
  } while (released_ < budget && !queue_.empty());
}

void Pacer::SendFront() {
  // Dequeued before send_ runs, so held() excludes it during the call.
  telemetry::Sample sample = std::move(queue_.front().sample);
  queue_.pop_front();
  send_(sample);
}

}  // namespace tq::aggregator
