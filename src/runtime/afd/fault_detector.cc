/*
 * Turns the per-observation verdicts of named detectors into fault events with a beginning and an
 * end. Register builds the detectors, AddObservation feeds them and moves events between the open
 * set and the started and finished lists, and the Take methods hand those lists over for
 * ForwardFaults to send. An open event is found by its detector's name, so a detector has at most
 * one at a time.
 */
#include "runtime/afd/fault_detector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "foundation/log/log.h"
#include "foundation/uuid/uuid.h"
#include "kit/gotext.h"
#include "kit/select.h"
#include "runtime/afd/pile_up.h"
#include "runtime/afd/stall.h"

namespace tq::afd {

namespace {

kit::Result<std::unique_ptr<detector::Detector>> MakeDetector(const std::string& name) {
  std::string_view kind = name;
  std::string_view config;
  const size_t colon = name.find(':');
  // Split only at a single colon: "stall:disk" gives "stall" and "disk", while "stall:disk:x"
  // stays whole and is rejected as unknown.
  if (colon != std::string::npos && name.find(':', colon + 1) == std::string::npos) {
    kind = std::string_view(name).substr(0, colon);
    config = std::string_view(name).substr(colon + 1);
  }
  if (kind == "stall") {
    return std::unique_ptr<detector::Detector>(
        stall::New(config == "disk" ? stall::kDiskConfig : stall::kDefaultConfig));
  }
  if (kind == "pile-up") return std::unique_ptr<detector::Detector>(new pile_up::Detector());
  return kit::Error("afd: unknown detector " + kit::Quote(name));
}

void KeepLast(std::vector<EventPtr>& list, size_t n) {
  // New events are appended, so the oldest are at the front and are the ones dropped.
  if (list.size() > n) list.erase(list.begin(), list.end() - static_cast<ptrdiff_t>(n));
}

}  // namespace

double ClampSeverity(double severity) {
  // NaN needs its own case, as it compares false with both bounds and clamping would not replace
  // it.
  if (std::isnan(severity)) return 0;
  return std::clamp(severity, std::numeric_limits<double>::lowest(),
                    std::numeric_limits<double>::max());
}

FaultDetector::FaultDetector(kit::Clock& clock) : clock_(clock) {}

kit::Status FaultDetector::Register(const std::vector<std::string>& names) {
  // Built aside and swapped in only when every name is valid, so a failure leaves the current
  // detectors and what they have learned in place.
  std::map<std::string, std::unique_ptr<detector::Detector>, std::less<>> made;
  for (const std::string& name : names) {
    kit::Result<std::unique_ptr<detector::Detector>> d = MakeDetector(name);
    if (!d.ok()) return d.error();
    // A repeated name ends up as one detector, the last one made.
    made.insert_or_assign(name, std::move(d).value());
  }
  detectors_ = std::move(made);
  return kit::Ok();
}

bool FaultDetector::AddObservation(double throughput, double concurrency, ts::Ts ts) {
  bool faulted = false;
  // Every detector gets every observation, even after another has reported a fault, because each
  // keeps its own running state.
  for (const auto& [name, detector] : detectors_) {
    std::optional<Fault> fault = detector->Update(throughput, concurrency);
    auto open = active_.find(name);
    if (!fault) {
      if (open != active_.end()) {
        // The pointer is moved out before the entry is erased; the next fault under this name then
        // opens a new event.
        finished_.push_back(std::move(open->second));
        active_.erase(open);
        KeepLast(finished_, kMaxListed);
      }
      continue;
    }
    faulted = true;
    const double score = ClampSeverity(fault->Severity);
    if (open != active_.end()) {
      api::Event& e = *open->second;
      e.Score = std::max(e.Score, score);
      e.Duration += 1;
      continue;
    }
    auto event = std::make_shared<api::Event>();
    event->Start = ts;
    event->UUID = uuid::Rand(16);
    event->Category = name;
    event->Duration = 1;
    event->Score = score;
    // The open set takes its copy of the pointer first; the move on the next line empties `event`.
    active_.emplace(name, event);
    started_.push_back(std::move(event));
    KeepLast(started_, kMaxListed);
  }
  return faulted;
}

bool FaultDetector::ForwardFaults(const std::vector<EventPtr>& events,
                                  kit::Chan<api::Event>& channel, std::string_view destination,
                                  const std::function<void(api::Event&)>& prepare) {
  // Also keeps the division below from dividing by zero.
  if (events.empty()) return true;
  // The budget is split evenly in advance: 4 events get 125 ms each, and time one of them leaves
  // unused is not passed on to the others.
  const kit::Duration budget(kForwardBudget.count() / static_cast<int64_t>(events.size()));
  bool all_sent = true;
  for (const EventPtr& event : events) {
    if (prepare) prepare(*event);
    // `prepare` changes the shared event, so its edits stay visible in the registry. The receiver
    // gets a copy, which later changes to an open event do not reach.
    api::Event copy = *event;
    const int chosen = kit::Select().Send(channel, std::move(copy)).Timeout(budget, clock_).Wait();
    if (chosen == kit::kSelectTimedOut) {
      log::Warnf("unable to send fault event {} to {}", event->UUID, destination);
      all_sent = false;
    }
  }
  return all_sent;
}

// Only the list is emptied: a started event that is still open stays in the open set and goes on
// being updated through the shared pointer.
std::vector<EventPtr> FaultDetector::TakeStarted() { return std::exchange(started_, {}); }
std::vector<EventPtr> FaultDetector::TakeFinished() { return std::exchange(finished_, {}); }

}  // namespace tq::afd
