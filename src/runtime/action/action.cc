/*
 * Times single runs of an action and reports those that go stale or end too late. A context's
 * Start reads the client and host set by Setup and calls NewEWMATimer, which builds a Timer and
 * its Shared part and, given a stale time, starts WatchStale as a task. That task and Done settle
 * under Shared's mutex which came first, and a watch that fired makes Done report too. Both post
 * through SendEvent. Setup and SetClock affect only timers started later.
 */
#include "runtime/action/action.h"

#include <atomic>
#include <utility>

#include "foundation/log/log.h"
#include "foundation/ts/ts.h"
#include "foundation/uuid/uuid.h"
#include "kit/gotext.h"
#include "kit/signal.h"

namespace tq::action {
namespace {

constexpr char kDefaultEventType[] = "Stale Action";
constexpr char kDefaultLevel[] = "warn";

std::atomic<kit::Clock*> g_clock{nullptr};

std::mutex g_settings_mu;
std::shared_ptr<api::Client> g_client;  // guarded by g_settings_mu
uint64_t g_host = 0;                    // guarded by g_settings_mu

// Reads both under one lock so that a client is paired with its own host. The shared_ptr copy
// keeps that client alive if Setup replaces it meanwhile.
std::pair<std::shared_ptr<api::Client>, uint64_t> Settings() {
  std::lock_guard<std::mutex> l(g_settings_mu);
  return {g_client, g_host};
}

kit::Clock& PackageClock() {
  kit::Clock* c = g_clock.load();
  return c != nullptr ? *c : kit::RealClock();
}

// Posts to the API client's events service.
class apiEventClient : public eventClient {
 public:
  explicit apiEventClient(std::shared_ptr<api::Client> client) : client_(std::move(client)) {}
  api::Outcome Create(api::Event& event) override { return client_->Events.Create(event); }

 private:
  std::shared_ptr<api::Client> client_;
};

// Any other text, such as a misspelt level, logs at debug, though the event still carries the text
// as given.
int LogLevelOf(const std::string& level) {
  if (level == "crit") return log::kError;
  if (level == "info") return log::kInfo;
  if (level == "warn") return log::kWarn;
  return log::kDebug;
}

// Returns a reference to one of its arguments. Callers here pass a character array as fallback,
// which makes a temporary string, so the result has to be copied within the same statement.
const std::string& OrDefault(const std::string& s, const std::string& fallback) {
  return s.empty() ? fallback : s;
}

void SendEvent(eventClient& client, kit::Clock& clock, uint64_t host, const std::string& type,
               const std::string& level, const std::string& message) {
  api::Event event;
  // The event starts at the time of posting, not at the start of the run.
  event.Start = ts::Now(clock);
  event.UUID = uuid::Rand();
  event.Host = host;
  event.Type = type;
  event.Level = level;
  event.Message = message;
  api::Outcome out = client.Create(event);
  if (!out.ok()) {
    log::Warnf("failed to send '{}' event ({}): {}", type, message, out.error->text());
  }
}

}  // namespace

// What the stale watch task shares with its timer; it never changes after the start, except the
// fields under `mu`.
struct Timer::Shared {
  std::string name;
  uint64_t host = 0;
  std::string eventType;
  std::string levelStale;
  MessageFunc msgStale;
  std::shared_ptr<eventClient> client;
  kit::Clock* clock = nullptr;
  kit::Instant startMono{};
  kit::Duration stale{0};
  kit::Signal cancel;  // closed by Done: the run ended

  std::mutex mu;
  bool stopped = false;  // guarded by mu: Done came first
  bool fired = false;    // guarded by mu: the stale time passed first
};

namespace {

void WatchStale(const std::shared_ptr<Timer::Shared>& s) {
  // True means that Done closed cancel before the deadline. The deadline counts from startMono, so
  // a late start of this task does not lengthen it.
  if (s->cancel.WaitUntil(s->startMono + s->stale, *s->clock)) return;
  {
    // The wait can end just as Done runs. Under the lock, a stopped already set keeps the watch
    // silent; otherwise fired is set and Done will see it.
    std::lock_guard<std::mutex> l(s->mu);
    if (s->stopped) return;
    s->fired = true;
  }
  const kit::Duration elapsed = s->clock->Monotonic() - s->startMono;
  const std::string level = s->levelStale.empty() ? kDefaultLevel : s->levelStale;
  const std::string message = s->msgStale ? s->msgStale(elapsed)
                                          : "Action " + kit::Quote(s->name) + " stale after " +
                                                kit::FormatDuration(elapsed);
  log::Write(LogLevelOf(level), s->name + ": " + message);
  SendEvent(*s->client, *s->clock, s->host, s->eventType, level, message);
}

}  // namespace

api::Outcome dummyClient::Create(api::Event& /*event*/) { return {}; }

void SetEventClient(TimerOptions& opts, std::shared_ptr<eventClient> client) {
  opts.client = std::move(client);
}

std::unique_ptr<Timer> NewEWMATimer(std::shared_ptr<api::Client> client, uint64_t host,
                                    std::string name, const std::optional<TimerOptions>& opts,
                                    ewma::MovingAverage* avg) {
  const TimerOptions o = opts.value_or(TimerOptions{});
  std::unique_ptr<Timer> t(new Timer());
  auto s = std::make_shared<Timer::Shared>();
  kit::Clock& clock = PackageClock();

  t->host = host;
  t->maxExpected = o.MaxExpected;
  t->eventType = OrDefault(o.EvtTypeDone, kDefaultEventType);
  t->levelDone = OrDefault(o.LevelDone, kDefaultLevel);
  t->msgDone = o.MsgDone;
  if (!t->msgDone) {
    // Captures name by copy, because the parameter is moved into s further down.
    t->msgDone = [name](kit::Duration d) {
      return "Action " + kit::Quote(name) + " completed after " + kit::FormatDuration(d);
    };
  }
  t->evtTypeDone = o.EvtTypeDone;
  t->ewmaRuntime = avg;
  t->logCompletion = o.LogCompletion;

  if (client) {
    s->client = std::make_shared<apiEventClient>(std::move(client));
  } else if (o.client) {
    s->client = o.client;
  } else {
    s->client = std::make_shared<dummyClient>();
  }
  s->name = std::move(name);
  s->host = host;
  // Stale events carry the same type as completion events, so EvtTypeDone sets both.
  s->eventType = t->eventType;
  s->levelStale = o.LevelStale;
  s->msgStale = o.MsgStale;
  s->clock = &clock;
  s->stale = o.Stale;

  t->start = clock.Now();
  t->startMono = clock.Monotonic();
  s->startMono = t->startMono;
  t->shared = s;

  // Must follow all the assignments to s, since the watch reads those fields without a lock.
  // Capturing s by value keeps them alive if the Timer is destroyed first.
  if (o.Stale != kit::Duration::zero()) {
    t->staleTask = kit::Go("action.stale", [s] { WatchStale(s); });
  }
  return t;
}

Timer::~Timer() {
  // After Done the watch has ended or is posting its event: wait for it. A run never Done
  // leaves its watch to report the stale run on its own.
  std::lock_guard<std::mutex> l(mu);
  if (finished && staleTask.Joinable()) staleTask.Join();
}

kit::Duration Timer::Done() {
  // Held until the verdict is stored, so a second caller at the same moment waits and then gets
  // the stored duration without judging again.
  std::unique_lock<std::mutex> l(mu);
  if (finished) return elapsed;
  finished = true;
  kit::Clock& clock = *shared->clock;
  done = clock.Now();
  elapsed = clock.Monotonic() - startMono;

  bool fired = false;
  if (staleTask.Joinable()) {
    {
      std::lock_guard<std::mutex> sl(shared->mu);
      shared->stopped = true;
      fired = shared->fired;
    }
    shared->cancel.Close("Done");
    // A watch that has fired may be in the middle of a slow post, so its join is left to the
    // destructor.
    if (!fired) staleTask.Join();  // the watch ends at once
  }

  std::string message = msgDone(elapsed);
  exceeded = fired;
  if (ewmaRuntime != nullptr) {
    ewmaRuntime->Add(static_cast<double>(elapsed.count()));
    // The average, not this run, is held against the limit. With MaxExpected at 10 s, a 3 s run is
    // judged exceeded while the average stands at 12 s, and a 30 s run passes at an average of 9 s
    // unless the watch fired.
    const kit::Duration v(static_cast<kit::Duration::rep>(ewmaRuntime->Value()));
    message = msgDone(v);
    exceeded = exceeded || (maxExpected > kit::Duration::zero() && v > maxExpected);
  } else {
    exceeded = exceeded || (maxExpected > kit::Duration::zero() && elapsed > maxExpected);
  }
  const kit::Duration result = elapsed;
  const bool report = exceeded;
  l.unlock();  // the post may take a while; later calls only read what is set

  // A run whose watch fired is reported here as well, so a stale run that does end gives two
  // events.
  if (report) {
    log::Write(LogLevelOf(levelDone), eventType + ": " + message);
    SendEvent(*shared->client, clock, host, eventType, levelDone, message);
  } else if (logCompletion) {
    log::Write(log::kDebug, eventType + ": " + message);
  }
  return result;
}

bool Timer::Exceeded() const {
  std::lock_guard<std::mutex> l(mu);
  return exceeded;
}

// Needs no lock: start is set before the timer is handed out and does not change afterwards.
kit::WallTime Timer::StartTs() const { return start; }

kit::WallTime Timer::FinishTs() const {
  std::lock_guard<std::mutex> l(mu);
  return done;
}

std::unique_ptr<Timer> stdContext::Start(std::string name) {
  auto [client, host] = Settings();
  return NewEWMATimer(std::move(client), host, std::move(name), Opts, nullptr);
}

std::unique_ptr<Timer> ewmaContext::Start(std::string name) {
  auto [client, host] = Settings();
  return NewEWMATimer(std::move(client), host, std::move(name), Opts, avg.get());
}

void Setup(std::shared_ptr<api::Client> client, uint64_t host) {
  std::lock_guard<std::mutex> l(g_settings_mu);
  g_client = std::move(client);
  g_host = host;
}

void SetClock(kit::Clock* clock) { g_clock.store(clock); }

}  // namespace tq::action
