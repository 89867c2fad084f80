#include "agent/wiring/wiring.h"

#include <string>
#include <utility>

#include "kit/task.h"

namespace tq::wiring {

bool Wiring::Step(const std::function<void(Cells&)>& step) {
  std::lock_guard<std::mutex> l(mu_);
  if (stopping_) return false;
  step(cells_);
  return true;
}

bool Wiring::Stopping() const {
  std::lock_guard<std::mutex> l(mu_);
  return stopping_;
}

void severSnifferLink(const std::optional<sniffer::ctsChannels>& link, kit::Signal& done) {
  if (link.has_value()) {
    if (!link->exitRequest->Closed()) link->exitRequest->Close();
    while (link->exitCompleted->Recv().has_value()) {
    }
  }
  done.Close();
}

bool Wiring::Shutdown(int /*signal*/, signals::Progress& progress) {
  Cells c;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) return true;
    stopping_ = true;
    c = cells_;
  }

  // 1
  auto severed = std::make_shared<kit::Signal>();
  kit::Go("severSnifferLink",
          [link = c.snifferLink, severed] { severSnifferLink(link, *severed); });

  // 2
  progress.Set(std::string(kStepStopTickers));
  for (const auto& ticker : {c.agentTicker, c.databaseListTicker, c.tableListTicker}) {
    if (ticker) ticker->Stop();
  }
  if (c.digestQueueSubscription.has_value()) c.digestQueueSubscription->Unsubscribe();
  ch.explainSwitch->Set(false);

  // 3
  ch.connectStopChannel->Close("shutdown");

  // 4
  progress.Set(std::string(kStepTickersFinished));
  for (const auto& ticker : {c.databaseListTicker, c.tableListTicker, c.agentTicker}) {
    if (ticker) ticker->FinishCh().Wait();
  }

  // 5
  if (c.statusSampleChannel) c.statusSampleChannel->Close();
  progress.Set(std::string(kStepFaultDetector));
  WaitToken(*ch.faultDetectorExitToken);

  // 6
  if (c.metricSampleChannel) c.metricSampleChannel->Close();
  if (c.digestQueue) c.digestQueue->Close();
  progress.Set(std::string(kStepAggregator));
  WaitToken(*ch.aggregatorExitToken);
  if (c.digestQueue) {
    progress.Set(std::string(kStepDigests));
    while (!c.digestQueue->WaitDone(signals::kShutdownLimit)) {
    }
  }

  // 7
  progress.Set(std::string(kStepSniffer));
  severed->Wait();

  // 8
  ch.rawQuerySampleChannel->Close();
  progress.Set(std::string(kStepSamples));
  WaitToken(*ch.sampleStageExitToken);

  // 9
  progress.Set(std::string(kStepConnected));
  ch.connectedChannel->Wait();
  return true;
}

}  // namespace tq::wiring
