// Check-in: the process-wide record of every named background task's state, reported to the
// service once at start-up and then once a minute, plus the "Agent Startup" and "Agent
// Shutdown" events.
//
// Each long-running task takes a `State` handle at its start (StartWithTimeout) and reports
// through it; tasks may also record a status by name (Update). The registry keeps one entry
// per name, never removed, so every later check-in still reports a task that has ended.
//
//   std::shared_ptr<checkin::State> state = checkin::StartWithTimeout("getStatus", {});
//   checkin::ExitGuard exit(state);   // "Exited" on every way out; "Error" first on a panic
//   while (auto tick = ticks.Recv()) { ...; state->CondOk(err == nullptr); }
//
// Statuses: "Started", "OK", "Warn", "Error", "Unfinished", "Timeout", and "Exited", which is
// stored merged with the status before it: "ExitedOK" after nothing, "OK", "Started" or
// "ExitedOK"; "ExitedWarn" after "Warn" or "ExitedWarn"; "Exited" after anything else. A
// `State` refuses every status after its own "Exited" with the panic
// "checkin <status> for exited <name>".
//
// Thread-safety: every function and every State operation may be called from any task. One
// registry mutex guards the registry, the agent status, the API client and the agent name;
// Send releases it before the network call. Each State has its own mutex, held for a whole
// status change including the registry update and the subscriber call. Lock order: a State's
// mutex, then the registry mutex. A subscriber therefore runs with its State locked and must
// not call operations of the same State.
#ifndef TQ_TRANSPORT_CHECKIN_CHECKIN_H_
#define TQ_TRANSPORT_CHECKIN_CHECKIN_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/polytick/ticker.h"
#include "kit/clock.h"
#include "kit/coro.h"
#include "transport/api/client.h"
#include "transport/api/records.h"

namespace tq::checkin {

// The handle of one named task's state.
class State {
 public:
  virtual ~State() = default;

  // "OK" when `ok`, else "Error"; empty event text.
  virtual void CondOk(bool ok) = 0;
  // "Error" with the text.
  virtual void Error(std::string_view event) = 0;
  // "Exited" (merged as above). Called once, on the task's way out; ExitGuard does it, and
  // records "Error" first when the task is ending by a panic.
  virtual void Exit() = 0;
  // The status stored in the registry under the name ("" when none).
  virtual std::string Get() const = 0;
  virtual const std::string& Name() const = 0;
  // "OK" with an empty event text.
  virtual void Ok() = 0;
  // Replaces the subscriber: called with each status as stored, while the State is locked.
  // None (an empty function) removes it.
  virtual void Subscribe(std::function<void(const std::string& status)> cb) = 0;
  // "Unfinished" with the text.
  virtual void Unfinished(std::string_view event) = 0;
  // "Warn" with the text.
  virtual void Warn(std::string_view event) = 0;
};

// Calls Exit on its State when it goes out of scope. When the scope is left by an exception
// (a panic of the task), it records "Error" with an empty text first and lets the exception
// carry on; a refusal of these statuses (the State had already exited) is then logged at WARN
// instead of thrown, as nothing may be thrown while unwinding. On a normal way out a second
// Exit panics as usual.
class ExitGuard {
 public:
  explicit ExitGuard(std::shared_ptr<State> state);
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;
  ~ExitGuard() noexcept(false);

 private:
  std::shared_ptr<State> state_;
  int uncaught_;
};

// Keeps the agent's identity and the API client for the check-ins and records the start time.
// The build id is the text after the last blank of `build_version` (empty when there is no
// blank, or the only one is its first character).
void Setup(std::string_view agent_name, std::string_view version, std::string_view build_version,
           std::shared_ptr<api::Client> client);

// Stores {name, status, event, now} under `name` and returns the status as stored (an
// "Exited" merged with the one before).
std::string Update(std::string_view name, std::string_view status, std::string_view event);

// Posts one check-in for `host`: the agent status with every task, in name order. Logs
// "checkin OK" (INFO), "checkin failed: <error>" (WARN), or, for a reply that is neither an
// error nor 2xx, "checkin failed with http status <code> <status>" (INFO). Nothing is retried.
void Send(uint64_t host);

// Checks in on the first tick and then on the first tick at or after a second chosen anew
// each minute from `seed` and `host` (RandomlyWithinNext with period 60), so every token and
// host checks in once a minute at its own second. Returns when `ticks` is closed, without a
// last check-in.
void SendLoop(std::string_view seed, uint64_t host, polytick::TickChan& ticks);
// The same loop as a coroutine task (for an executor); `ticks` must outlive it.
kit::Coro<> SendLoopTask(std::string seed, uint64_t host, polytick::TickChan& ticks);

// Posts the "Agent Startup" event ("<agent> starting version <version>", level "info").
void SendStartupEvent(api::Client& client, uint64_t host, std::string_view agent_name,
                      std::string_view version);
// Posts the "Agent Shutdown" event with `message` (level "info"); whether the service took it.
bool SendShutdownEvent(api::Client& client, uint64_t host, std::string_view message);

// Records `name` as "Started" and returns its State. With a positive `timeout` a watcher task
// records "Timeout" once per `timeout` that passes without a status change through the State
// (and logs "checkin timeout for <name>" at WARN at most once a minute), until Exit; the
// watcher keeps the State alive until then.
std::shared_ptr<State> StartWithTimeout(std::string_view name, kit::Duration timeout);

// The clock of the time stamps, the schedule and the timeout watchers (nullptr: the real
// clock). For tests; the clock must outlive its use.
void SetClock(kit::Clock* clock);

// Forgets every task, the agent status, the client and the agent name. For tests, while no
// other task uses the package.
void ResetForTesting();

}  // namespace tq::checkin

#endif  // TQ_TRANSPORT_CHECKIN_CHECKIN_H_
