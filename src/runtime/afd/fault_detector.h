// The fault registry: named detectors fed with every observation, and the fault events they
// open and close.
//
// A registered name is a detector's name, optionally followed by ":" and a configuration name:
// "stall" (default set), "stall:disk" (the "disk" set; any other configuration gives the
// default set), "pile-up" (with or without a configuration). A name with more than one ":" is
// taken whole as the detector's name.
//
// While a detector keeps reporting a fault, one event stays open for it: made at its first
// faulting observation (Start = that observation's time stamp, a new UUID, Category = the
// registered name, Duration 1, Score = the severity), its Duration counting the faulting
// observations and its Score keeping the peak severity (non-finite severities clamped to the
// finite range, NaN to 0, so that the event can be written as JSON). The first quiet
// observation closes it. Events are shared: the same object sits in the open set, in `started`
// and later in `finished`, so changes made while it is open show wherever it is held. Each list
// keeps the 15 most recent events; the owner reads and empties them (TakeStarted,
// TakeFinished).
//
//   afd::FaultDetector fd;
//   fd.Register({"stall", "pile-up"});
//   if (fd.AddObservation(rate, running, ts)) fd.ForwardFaults(fd.TakeStarted(), faults,
//                                                               "tracker", prepare);
//   fd.ForwardFaults(fd.TakeFinished(), events, "API", prepare);
//
// Not thread-safe: the registry belongs to the one task that feeds it.
#ifndef TQ_RUNTIME_AFD_FAULT_DETECTOR_H_
#define TQ_RUNTIME_AFD_FAULT_DETECTOR_H_

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ts/ts.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "runtime/afd/detector.h"
#include "transport/api/records.h"

namespace tq::afd {

using EventPtr = std::shared_ptr<api::Event>;

class FaultDetector {
 public:
  // Most recent events kept in each of the started and finished lists.
  static constexpr size_t kMaxListed = 15;
  // Time a ForwardFaults call may take in all.
  static constexpr kit::Duration kForwardBudget = std::chrono::milliseconds(500);

  // `clock` times the waits of ForwardFaults; it must outlive the registry.
  explicit FaultDetector(kit::Clock& clock = kit::RealClock());

  // Replaces the detectors by one new detector per name. An unknown detector fails with
  // "afd: unknown detector \"<name>\"" and leaves the detectors as they were.
  kit::Status Register(const std::vector<std::string>& names);

  // Feeds the observation to every detector and opens, extends or closes their events. True
  // when at least one detector reported a fault.
  bool AddObservation(double throughput, double concurrency, ts::Ts ts);

  // For each event in order: calls `prepare` on it (may be empty), then offers a copy to
  // `channel`, waiting at most 500 ms / number of events. An event the channel does not take
  // in time is logged ("unable to send fault event <uuid> to <destination>", WARN) and not
  // offered again. True when every event was delivered (also for no events).
  bool ForwardFaults(const std::vector<EventPtr>& events, kit::Chan<api::Event>& channel,
                     std::string_view destination, const std::function<void(api::Event&)>& prepare);

  const std::vector<EventPtr>& started() const { return started_; }
  const std::vector<EventPtr>& finished() const { return finished_; }
  // The list, emptied.
  std::vector<EventPtr> TakeStarted();
  std::vector<EventPtr> TakeFinished();

  // The registered detectors by name, and the open events by name.
  const std::map<std::string, std::unique_ptr<detector::Detector>, std::less<>>& detectors() const {
    return detectors_;
  }
  const std::map<std::string, EventPtr, std::less<>>& active() const { return active_; }

 private:
  kit::Clock& clock_;
  std::map<std::string, std::unique_ptr<detector::Detector>, std::less<>> detectors_;
  std::map<std::string, EventPtr, std::less<>> active_;
  std::vector<EventPtr> started_;
  std::vector<EventPtr> finished_;
};

// `severity` in the finite range: +-Inf become the largest finite values, NaN becomes 0.
double ClampSeverity(double severity);

}  // namespace tq::afd

#endif  // TQ_RUNTIME_AFD_FAULT_DETECTOR_H_
