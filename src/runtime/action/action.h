// Action timers: measure one run of a recurring action (one pass of a collector), warn while a
// run goes stale, and judge at its end whether it took too long, on its own duration or on a
// moving average of the durations of earlier runs. A stale or overlong run is logged and posted
// to the service as an event.
//
//   action::Setup(client, host_id);                       // once, at start-up
//   action::ewmaContext sizes(opts, ewma::NewMovingAverage());
//   std::unique_ptr<action::Timer> t = sizes.Start("collect sizes");
//   ...                                                   // the run
//   t->Done();                                            // judged, maybe reported
//
// A timer with a stale time starts a watch task that fires once the run has lasted that long
// without Done, logs "<action>: <message>" and posts the stale event. The watch keeps what it
// needs alive on its own: a timer dropped without Done (its run abandoned) still reports the
// stale run. Events are posted once; a failed post is logged and dropped.
//
// Thread-safety: Done and the accessors may be called from any task. A context's moving average
// is updated only by Done of its timers; one context serves one collector task at a time.
// Setup and SetClock are meant for start-up (and tests), before timers run.
#ifndef TQ_RUNTIME_ACTION_ACTION_H_
#define TQ_RUNTIME_ACTION_ACTION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/stats/ewma.h"
#include "kit/clock.h"
#include "kit/task.h"
#include "transport/api/client.h"
#include "transport/api/records.h"
#include "transport/api/request.h"

namespace tq::action {

// Where a timer posts its events.
class eventClient {
 public:
  virtual ~eventClient() = default;
  virtual api::Outcome Create(api::Event& event) = 0;
};

// Posts nothing and reports no error.
class dummyClient : public eventClient {
 public:
  api::Outcome Create(api::Event& event) override;
};

// Builds a message from a duration (the run's, or the average's).
using MessageFunc = std::function<std::string(kit::Duration)>;

struct TimerOptions {
  kit::Duration MaxExpected{0};  // 0: no limit
  std::string LevelDone;         // event level of an overlong run ("warn" when empty)
  MessageFunc MsgDone;           // completion message (a default when empty)
  std::string EvtTypeDone;       // event type ("Stale Action" when empty)
  kit::Duration Stale{0};        // 0: no stale watch
  std::string LevelStale;        // event level of a stale run ("warn" when empty)
  MessageFunc MsgStale;          // stale message of the elapsed time (a default when empty)
  bool LogCompletion = false;    // log every completion at DEBUG

 private:
  friend void SetEventClient(TimerOptions& opts, std::shared_ptr<eventClient> client);
  friend std::unique_ptr<class Timer> NewEWMATimer(std::shared_ptr<api::Client>, uint64_t,
                                                   std::string, const std::optional<TimerOptions>&,
                                                   ewma::MovingAverage*);
  std::shared_ptr<eventClient> client;  // used when a timer is made without an API client
};

// Sets the options' event client. For the package and its tests.
void SetEventClient(TimerOptions& opts, std::shared_ptr<eventClient> client);

class Timer {
 public:
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // Does not end the stale watch of a run that was never Done: it still reports the stale run.
  ~Timer();

  // Ends the run and returns its duration. The first call stops the stale watch, judges the run
  // (stale, or beyond MaxExpected on its own or on the moving average), logs and reports it;
  // later calls only return the same duration.
  kit::Duration Done();
  // Whether Done judged the run overlong (false before Done).
  bool Exceeded() const;
  kit::WallTime StartTs() const;
  // The end of the run; the zero time while it runs.
  kit::WallTime FinishTs() const;

  // The part of a timer its stale watch shares (internal).
  struct Shared;

 private:
  friend std::unique_ptr<Timer> NewEWMATimer(std::shared_ptr<api::Client>, uint64_t, std::string,
                                             const std::optional<TimerOptions>&,
                                             ewma::MovingAverage*);
  Timer() = default;

  uint64_t host = 0;
  kit::Duration maxExpected{0};
  std::string eventType;
  std::string levelDone;
  MessageFunc msgDone;
  std::string evtTypeDone;         // kept, not used
  std::shared_ptr<Shared> shared;  // the stale watch's part, with the event client
  kit::Task staleTask;
  ewma::MovingAverage* ewmaRuntime = nullptr;  // the context's, not owned
  bool logCompletion = false;

  mutable std::mutex mu;
  kit::WallTime start{};
  kit::Instant startMono{};
  kit::WallTime done{};      // guarded by mu
  kit::Duration elapsed{0};  // guarded by mu
  bool finished = false;     // guarded by mu
  bool exceeded = false;     // guarded by mu
};

// Starts a timer for one run of `name`. Events go to the API client's events service when
// `client` is given, else to the options' client when set, else nowhere. No options: all zero.
// `avg` (may be null) must outlive the timer's Done.
std::unique_ptr<Timer> NewEWMATimer(std::shared_ptr<api::Client> client, uint64_t host,
                                    std::string name, const std::optional<TimerOptions>& opts,
                                    ewma::MovingAverage* avg);

// Starts timers with the package's API client and host id.
class stdContext {
 public:
  explicit stdContext(TimerOptions opts = {}) : Opts(std::move(opts)) {}
  virtual ~stdContext() = default;

  virtual std::unique_ptr<Timer> Start(std::string name);

  TimerOptions Opts;
};

// As stdContext, judging each run on a moving average of the runs' durations (nanoseconds).
class ewmaContext : public stdContext {
 public:
  ewmaContext(TimerOptions opts, std::unique_ptr<ewma::MovingAverage> avg)
      : stdContext(std::move(opts)), avg(std::move(avg)) {}

  std::unique_ptr<Timer> Start(std::string name) override;

 private:
  std::unique_ptr<ewma::MovingAverage> avg;
};

// The API client (may be null: no events) and host id of the contexts.
void Setup(std::shared_ptr<api::Client> client, uint64_t host);

// The clock of timers started afterwards (nullptr: the real clock). It must outlive them.
void SetClock(kit::Clock* clock);

}  // namespace tq::action

#endif  // TQ_RUNTIME_ACTION_ACTION_H_
