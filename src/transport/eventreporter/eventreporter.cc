#include "transport/eventreporter/eventreporter.h"

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "foundation/log/log.h"
#include "kit/panic.h"
#include "kit/select.h"
#include "kit/task.h"

namespace tq::eventreporter {

std::set<std::string, std::less<>> ResendableEventTypes;
std::set<std::string, std::less<>> DurableEventTypes;

namespace {

constexpr std::chrono::seconds kDurableRetryPeriod(60);

std::atomic<kit::Clock*> g_clock{nullptr};

kit::Clock& ClockNow() {
  kit::Clock* c = g_clock.load(std::memory_order_acquire);
  return c != nullptr ? *c : kit::RealClock();
}

// Posts one event; true when the service took it.
bool PostEvent(EventClient& client, api::Event& event) {
  api::Outcome out = client.Create(event);
  if (!out.ok()) {
    log::Warnln("error sending event to API:", *out.error);
    return false;
  }
  log::Printf("created event {}/{} ({})", event.UUID, event.Start.value(), event.Type);
  return true;
}

// The retry path of durable event types: a task that posts each event handed to it at once,
// keeps the last failed event of each type and posts the kept ones again every 60 seconds
// until they go through. Stop ends it; events still kept then are lost.
class DurableRetry {
 public:
  DurableRetry(EventClient& client, kit::Clock& clock) : client_(client), clock_(clock) {
    task_ = kit::Go("durableEvents", [this] { Run(); });
  }
  DurableRetry(const DurableRetry&) = delete;
  DurableRetry& operator=(const DurableRetry&) = delete;

  // Waits while the task is busy with the event before.
  void Post(api::Event event) { ch_.Send(std::move(event)); }

  // Closes the channel and waits for the task. Called once.
  void Stop() {
    ch_.Close();
    task_.Join();
  }

 private:
  void Run() {
    std::map<std::string, api::Event> failed;
    kit::Instant next = clock_.After(kDurableRetryPeriod);
    for (;;) {
      std::optional<api::Event> event;
      bool closed = false;
      const int chosen = kit::Select()
                             .Recv(ch_,
                                   [&](std::optional<api::Event> e) {
                                     closed = !e.has_value();
                                     event = std::move(e);
                                   })
                             .Deadline(next, clock_)
                             .Wait();
      if (chosen == kit::kSelectTimedOut) {
        // Like a ticker, a late wake-up makes up for no missed period.
        const kit::Instant now = clock_.Monotonic();
        while (next <= now) next += kDurableRetryPeriod;
        for (auto it = failed.begin(); it != failed.end();) {
          it = PostEvent(client_, it->second) ? failed.erase(it) : std::next(it);
        }
        continue;
      }
      if (closed) return;
      if (!PostEvent(client_, *event)) {
        std::string type = event->Type;
        failed.insert_or_assign(std::move(type), std::move(*event));
      }
    }
  }

  EventClient& client_;
  kit::Clock& clock_;
  EventChan ch_{1};
  kit::Task task_;
};

// The latest held event of one resendable type and when the type was last posted.
struct eventReport {
  std::optional<api::Event> event;
  std::optional<kit::WallTime> lastSent;  // none: never posted
};

// Ends the durable retry task and then closes `done`, on every way out of ReportEvents.
class Finish {
 public:
  Finish(std::unique_ptr<DurableRetry>& durable, kit::Signal* done)
      : durable_(durable), done_(done) {}
  Finish(const Finish&) = delete;
  Finish& operator=(const Finish&) = delete;
  ~Finish() {
    if (durable_) durable_->Stop();
    if (done_ != nullptr) done_->Close();
  }

 private:
  std::unique_ptr<DurableRetry>& durable_;
  kit::Signal* done_;
};

// The loop of ReportEvents.
kit::Coro<> Report(EventClient& client, EventChan* events, polytick::TickChan& ticks,
                   kit::Duration resend_period, kit::Signal* done) {
  std::unique_ptr<DurableRetry> durable;
  Finish finish(durable, done);
  if (!DurableEventTypes.empty()) durable = std::make_unique<DurableRetry>(client, ClockNow());

  // Hands an event of a durable type to the retry path.
  auto post_durable = [&](api::Event event) {
    if (!durable) throw kit::Panic("Event registered after ReportEvents");
    durable->Post(std::move(event));
  };

  std::map<std::string, eventReport, std::less<>> reports;
  bool events_open = events != nullptr;
  for (;;) {
    std::optional<api::Event> event;
    bool event_case = false;
    std::optional<kit::WallTime> tick;
    bool tick_case = false;
    kit::Select select;
    if (events_open) {
      select.Recv(*events, [&](std::optional<api::Event> e) {
        event_case = true;
        event = std::move(e);
      });
    }
    select.Recv(ticks, [&](std::optional<kit::WallTime> t) {
      tick_case = true;
      tick = t;
    });
    co_await kit::Await(select);

    if (event_case) {
      if (!event) {
        events_open = false;  // go on serving ticks
      } else if (ResendableEventTypes.contains(event->Type)) {
        // Held until the next tick; replaces an earlier event of the type still held.
        if (auto it = reports.find(event->Type); it != reports.end()) {
          it->second.event = std::move(*event);
        } else {
          std::string type = event->Type;
          reports.emplace(std::move(type), eventReport{std::move(*event), std::nullopt});
        }
      } else if (DurableEventTypes.contains(event->Type)) {
        post_durable(std::move(*event));
      } else {
        PostEvent(client, *event);
      }
      continue;
    }
    if (!tick_case) continue;

    // A tick, or the last pass when the tick channel has closed.
    const bool last_pass = !tick.has_value();
    for (auto& [type, report] : reports) {
      if (!report.event) continue;
      const bool due = last_pass || !report.lastSent || *tick - *report.lastSent > resend_period;
      if (due) {
        bool posted = true;  // the retry path of a durable type sees it through
        if (DurableEventTypes.contains(type)) {
          post_durable(std::move(*report.event));
        } else {
          // A failed post leaves the type free to be posted at the next tick.
          posted = PostEvent(client, *report.event);
        }
        if (posted && tick) report.lastSent = *tick;
      }
      report.event.reset();  // due or not, the held event has been dealt with
    }
    if (last_pass) co_return;
  }
}

}  // namespace

bool SendEvent(EventChan* events, api::Event event) {
  if (events == nullptr) return false;
  if (!events->TrySend(std::move(event))) {
    log::Debugln("Unable to send event - events channel full.");
    return false;
  }
  return true;
}

void ReportEvents(EventClient& client, EventChan* events, polytick::TickChan& ticks,
                  kit::Duration resend_period, kit::Signal* done) {
  kit::BlockOn(ReportEventsTask(client, events, ticks, resend_period, done));
}

kit::Coro<> ReportEventsTask(EventClient& client, EventChan* events, polytick::TickChan& ticks,
                             kit::Duration resend_period, kit::Signal* done) {
  return Report(client, events, ticks, resend_period, done);
}

void SetClock(kit::Clock* clock) { g_clock.store(clock, std::memory_order_release); }

}  // namespace tq::eventreporter
