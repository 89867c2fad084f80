/*
 * Gates start-up work against shutdown with one mutex and one flag, then takes the pipeline down
 * by closing a stage's input and waiting for that stage before touching the next. Shutdown works
 * on a copy of the cells, so its long waits run without the lock and Step and Stopping can still
 * answer. Severing the sniffer link runs on its own task and is joined later through a signal.
 */
#include "agent/wiring/wiring.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <utility>

#include "foundation/log/log.h"
#include "kit/task.h"

namespace tq::wiring {

bool Wiring::Step(const std::function<void(Cells&)>& step) {
  std::lock_guard<std::mutex> l(mu_);
  if (stopping_) return false;
  // Runs with mu_ held, and std::mutex is not recursive, so a step must not call Step, Stopping or
  // Shutdown on the same Wiring.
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
    // Received values are discarded; the loop ends only when Recv yields nothing, so a message
    // alone does not count as the end.
    while (link->exitCompleted->Recv().has_value()) {
    }
  }
  done.Close();
}

namespace {

// The digests the last upload did not get to the service in time, named as the queue's debug
// lines name them.
void WarnUnsent(const digestqueue::DigestQueue& queue) {
  constexpr size_t kNamed = 20;
  const digestqueue::DigestQueue::Unsent unsent = queue.UnsentDigests();
  std::string ids;
  for (size_t i = 0; i < unsent.ids.size() && i < kNamed; ++i) {
    if (i > 0) ids += ' ';
    ids += fmt::format("{:016x}", unsent.ids[i]);
  }
  // With 23 unsent ids, 20 are named and the line ends in " ...(3 more)".
  if (unsent.ids.size() > kNamed) ids += fmt::format(" ...({} more)", unsent.ids.size() - kNamed);
  const std::string queued =
      unsent.queued > 0 ? fmt::format(" and {} still queued", unsent.queued) : "";
  log::Warnf("{}: digests not sent to the API within {}s: [{}]{}", kStepDigests,
             std::chrono::duration_cast<std::chrono::seconds>(kLastDigestUpload).count(), ids,
             queued);
}

}  // namespace

bool Wiring::Shutdown(int /*signal*/, signals::Progress& progress) {
  Cells c;
  {
    std::lock_guard<std::mutex> l(mu_);
    // A later call returns at once, even while the first is still waiting.
    if (stopping_) return true;
    stopping_ = true;
    c = cells_;
  }

  // The sniffer link is severed beside the rest.
  auto severed = std::make_shared<kit::Signal>();
  kit::Go("severSnifferLink",
          [link = c.snifferLink, severed] { severSnifferLink(link, *severed); });

  // No more ticks.
  progress.Set(std::string(kStepStopTickers));
  for (const auto& ticker : {c.agentTicker, c.databaseListTicker, c.tableListTicker}) {
    if (ticker) ticker->Stop();
  }
  if (c.digestQueueSubscription.has_value()) c.digestQueueSubscription->Unsubscribe();
  ch.explainSwitch->Set(false);

  // The connection loop stops.
  ch.connectStopChannel->Close("shutdown");

  progress.Set(std::string(kStepTickersFinished));
  // All three were stopped before this first wait, so their subscribers wind down together.
  for (const auto& ticker : {c.databaseListTicker, c.tableListTicker, c.agentTicker}) {
    if (ticker) ticker->FinishCh().Wait();
  }

  // Then each stage drains in the order the samples flow.
  if (c.statusSampleChannel) c.statusSampleChannel->Close();
  progress.Set(std::string(kStepFaultDetector));
  WaitToken(*ch.faultDetectorExitToken);

  // Stays open until the fault detector has ended, since a stage forwarding status samples may
  // send here until then.
  if (c.metricSampleChannel) c.metricSampleChannel->Close();
  if (c.digestQueue) c.digestQueue->Close();
  progress.Set(std::string(kStepAggregator));
  WaitToken(*ch.aggregatorExitToken);
  if (c.digestQueue) {
    progress.Set(std::string(kStepDigests));
    // A timeout only warns; the remaining stages are still drained.
    if (!c.digestQueue->WaitDone(kLastDigestUpload, clock_)) WarnUnsent(*c.digestQueue);
  }

  progress.Set(std::string(kStepSniffer));
  severed->Wait();

  ch.rawQuerySampleChannel->Close();
  progress.Set(std::string(kStepSamples));
  WaitToken(*ch.sampleStageExitToken);

  if (c.connecting) {
    progress.Set(std::string(kStepConnected));
    ch.connectedChannel->Wait();
  }
  return true;
}

}  // namespace tq::wiring
