// Event reporter: carries events from the collectors to the service API.
//
// Producers hand an event to a bounded channel without ever blocking (SendEvent). One
// long-running task (ReportEvents) posts each event as it arrives, except events of the types
// registered as resendable: of those it holds the latest of each type and, at the next tick,
// posts it when more than one resend period has passed since that type was last posted, and
// drops it otherwise. So a burst of one resendable type yields one post per period at most.
//
//   eventreporter::EventChan events(40);
//   eventreporter::ResendableEventTypes.insert("Database Connection Error");
//   eventreporter::APIEventClient poster(client);
//   kit::Signal done;
//   ReportEvents(poster, &events, sub.C(), std::chrono::hours(1), &done);  // in its own task
//   ...
//   eventreporter::SendEvent(&events, event);                              // from any task
//
// A post that fails is logged and not retried, and does not count as a post of its type: the
// next event of that type may be posted at the next tick. Events of the types registered as
// durable go through a retry path instead, which keeps the last failed event of each such type
// and posts it again every 60 seconds; no durable type is registered in this program.
//
// Thread-safety: SendEvent may be called from any task; the channel is the only state shared
// with ReportEvents. ResendableEventTypes and DurableEventTypes are written before ReportEvents
// starts and only read afterwards, without a lock.
#ifndef TQ_TRANSPORT_EVENTREPORTER_EVENTREPORTER_H_
#define TQ_TRANSPORT_EVENTREPORTER_EVENTREPORTER_H_

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "foundation/polytick/ticker.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/coro.h"
#include "kit/signal.h"
#include "transport/api/client.h"
#include "transport/api/records.h"
#include "transport/api/request.h"

namespace tq::eventreporter {

// The channel between the producers and ReportEvents.
using EventChan = kit::Chan<api::Event>;

// Posts one event to the service.
class EventClient {
 public:
  virtual ~EventClient() = default;
  // May change `event` (the events endpoint fills in an empty group).
  virtual api::Outcome Create(api::Event& event) = 0;
};

// The API client's events service as an EventClient.
class APIEventClient : public EventClient {
 public:
  explicit APIEventClient(std::shared_ptr<api::Client> client) : client_(std::move(client)) {}
  api::Outcome Create(api::Event& event) override { return client_->Events.Create(event); }

 private:
  std::shared_ptr<api::Client> client_;
};

// Event types of which at most one event is posted per resend period. Empty at start.
extern std::set<std::string, std::less<>> ResendableEventTypes;
// Event types whose failed posts are retried every 60 seconds. Empty at start; a type added
// after ReportEvents has started makes its events panic ("Event registered after
// ReportEvents").
extern std::set<std::string, std::less<>> DurableEventTypes;

// Queues `event` without waiting. False when there is no channel (nothing logged) or the
// channel is full (the event is lost; "Unable to send event - events channel full." at DEBUG).
bool SendEvent(EventChan* events, api::Event event);

// Serves `events` (may be null: no events) and `ticks` until `ticks` is closed, then closes
// `done` (may be null). An event of a type that is neither resendable nor durable is posted on
// arrival. A resendable one replaces any event of its type still held. At each tick t, every
// held event is posted when its type was never posted or was last posted more than
// `resend_period` before t, and dropped otherwise. When `ticks` closes, a last pass posts every
// held event regardless of the period. A closed `events` channel alone does not end the loop.
// A post logs "created event <uuid>/<start> (<type>)" at INFO, or "error sending event to
// API: <error>" at WARN.
void ReportEvents(EventClient& client, EventChan* events, polytick::TickChan& ticks,
                  kit::Duration resend_period, kit::Signal* done);
// The same loop as a coroutine task (for an executor); the client and the channels must outlive
// it.
kit::Coro<> ReportEventsTask(EventClient& client, EventChan* events, polytick::TickChan& ticks,
                             kit::Duration resend_period, kit::Signal* done);

// The clock of the durable retry path's 60-second period (nullptr: the real clock). For tests;
// the clock must outlive its use.
void SetClock(kit::Clock* clock);

}  // namespace tq::eventreporter

#endif  // TQ_TRANSPORT_EVENTREPORTER_EVENTREPORTER_H_
