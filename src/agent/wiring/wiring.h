// The agent's shared wiring: the channels of channels.h, the cells the start-up fills as it goes
// (sample channels, tickers, the sniffer link, the digest queue, the explained-sample channel),
// and the shutdown that stops the pipeline from its sources to its sinks.
//
// Start-up and shutdown may overlap: the termination handler is active from the middle of the
// runtime's start-up on. Every start step that makes a cell, takes an exit token or starts a
// task runs through `Step`, which refuses once the shutdown has begun; the shutdown marks its
// beginning under the same lock and then reads the cells. So the shutdown handles exactly what
// was made before it began, and nothing is made after.
//
// Shutdown, in order (the progress value names each wait; a shutdown that runs out of time
// names where it hung):
//   1. start severing the sniffer link beside the steps below;
//   2. "stopTickers": stop agentTicker, databaseListTicker, tableListTicker (every periodic
//      task's tick channel closes), release the digest queue's subscription (its sender now
//      waits for its input to close), latch the explain switch off if it was never set;
//   3. close connectStopChannel: a connection loop waiting between attempts returns;
//   4. "tickersFinished": wait until every subscriber of the three tickers has unsubscribed;
//   5. close statusSampleChannel; "faultDetectorExited": wait for the fault detector;
//   6. close metricSampleChannel and the digest queue's input;
//      "sendToAggrExited": wait for the aggregator sender;
//      "digestsSent": wait at most kLastDigestUpload for the digest queue's last upload (a
//      hanging service cannot hold the stop); digests it still holds are named in one WARN;
//   7. "connectionSevered": wait for the sniffer link to end;
//   8. close rawQuerySampleChannel; "handleSamples": wait for the sample stage;
//   9. "exitedConnectToDB": wait until the start-up has left its connection step, when it had
//      entered it (a start-up stopped before it never gets there);
//  10. true.
// Missing cells are skipped; a stage that never started still holds its token.
//
// Thread-safety: Step and Shutdown may be called from any task; the cells are written only
// inside Step and read by the shutdown after it has begun.
#ifndef TQ_AGENT_WIRING_WIRING_H_
#define TQ_AGENT_WIRING_WIRING_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "agent/wiring/channels.h"
#include "foundation/polytick/ticker.h"
#include "kit/clock.h"
#include "query/digestqueue/digestqueue.h"
#include "runtime/signals/signals.h"
#include "runtime/sniffer/link.h"

namespace tq::wiring {

// The progress values of the shutdown.
inline constexpr std::string_view kStepStopTickers = "stopTickers";
inline constexpr std::string_view kStepTickersFinished = "tickersFinished";
inline constexpr std::string_view kStepFaultDetector = "faultDetectorExited";
inline constexpr std::string_view kStepAggregator = "sendToAggrExited";
inline constexpr std::string_view kStepDigests = "digestsSent";
inline constexpr std::string_view kStepSniffer = "connectionSevered";
inline constexpr std::string_view kStepSamples = "handleSamples";
inline constexpr std::string_view kStepConnected = "exitedConnectToDB";

// How long the shutdown waits for the digest queue's last upload.
inline constexpr kit::Duration kLastDigestUpload = std::chrono::seconds(2);

// What the start-up makes after it began; each cell empty until then.
struct Cells {
  std::shared_ptr<SampleChan> statusSampleChannel;
  std::shared_ptr<SampleChan> metricSampleChannel;
  std::shared_ptr<QuerySampleChan> explainedSampleChannel;
  std::shared_ptr<polytick::Ticker> agentTicker;
  std::shared_ptr<polytick::Ticker> databaseListTicker;
  std::shared_ptr<polytick::Ticker> tableListTicker;
  std::optional<sniffer::ctsChannels> snifferLink;
  std::shared_ptr<digestqueue::DigestQueue> digestQueue;
  std::optional<polytick::Subscriber> digestQueueSubscription;
  // Set as the start-up enters its connection step, which it leaves by closing
  // connectedChannel.
  bool connecting = false;
};

class Wiring {
 public:
  // `clock` times the shutdown's wait for the last digest upload.
  explicit Wiring(kit::Clock& clock = kit::RealClock()) : clock_(clock) {}
  Wiring(const Wiring&) = delete;
  Wiring& operator=(const Wiring&) = delete;

  // Runs `step` with the cells unless the shutdown has begun; false when it has (the step did
  // not run). Keep steps short: the shutdown waits for a running one before it begins.
  bool Step(const std::function<void(Cells&)>& step);
  // Whether the shutdown has begun.
  bool Stopping() const;

  // The shutdown (see the top of this file); the signal is not used. Runs once.
  bool Shutdown(int signal, signals::Progress& progress);

  // Made with the wiring; never replaced.
  const Channels ch;

 private:
  kit::Clock& clock_;
  mutable std::mutex mu_;
  bool stopping_ = false;  // guarded by mu_
  Cells cells_;            // guarded by mu_ until stopping_
};

// Stops the sniffer link held in `link` (none: nothing to stop) and waits until it has ended,
// then closes `done`.
void severSnifferLink(const std::optional<sniffer::ctsChannels>& link, kit::Signal& done);

}  // namespace tq::wiring

#endif  // TQ_AGENT_WIRING_WIRING_H_
