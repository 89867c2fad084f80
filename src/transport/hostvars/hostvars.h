// This folder holds the host-variable sender, package sendstuff (namespace tq::sendstuff). It
// keeps the latest known value of every host variable of the monitored server (its version,
// start-up options, profiler settings and the like) and reports the changes to the service API.
//
// The sender task batches bursts of changes: a change arms a short delay on the shared ticker
// (the 5th tick from then), a further change pushes the delay back (at most ten times in a row),
// and when the delay runs out every variable changed since the last successful send goes to the
// service in one call. A failed call keeps those variables and is retried r + 300 ticks later
// (r a pseudo-random number from 0 to 599), or about five ticks after the next change.
//
//   sendstuff::VarsChan vars(16);  // fed by the server-variables poller
//   kit::Task t = kit::Go("SendVarsToAPI",
//                         [&] { sendstuff::SendVarsToAPI(vars, *client, host, *ticker, true); });
//   auto [version, found] = sendstuff::GetHostVar("version");  // from any task
//
// Variable values may hold secrets (start-up options): they go to the service only, never to
// the log; log lines name variables and counts.
//
// Thread-safety: GetHostVar may be called from any task; the cache has its own mutex, which the
// sender holds only while it merges one incoming map. Pending changes, the counters and the
// subscription belong to the sender task alone.
#ifndef TQ_TRANSPORT_HOSTVARS_HOSTVARS_H_
#define TQ_TRANSPORT_HOSTVARS_HOSTVARS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/polytick/ticker.h"
#include "kit/chan.h"
#include "kit/coro.h"
#include "transport/api/client.h"

namespace tq::sendstuff {

// Host variables: name to value.
using Vars = std::map<std::string, std::string>;
// The channel from the server-variables poller to the sender.
using VarsChan = kit::Chan<Vars>;

// The sender's check-in and ticker subscription name.
inline constexpr char kSenderName[] = "SendVarsToAPI";

// The latest value received for `name`, and whether one was ever received ("" and false if not).
std::pair<std::string, bool> GetHostVar(std::string_view name);

// The sender task; the entry point starts it once, with `only_changed` set. Takes the check-in
// state and the subscription of `ticker` named "SendVarsToAPI" (paused while nothing waits).
//
// Each map from `vars` enters the cache; with `only_changed`, a variable whose value equals the
// cached one (a name never received counts as holding "") is skipped. When anything changed and
// fewer than ten re-arms happened in a row, the subscription is set to deliver the 5th tick from
// now and every r + 300 ticks after it; at the tenth re-arm, once per run, "SendVarsToAPI
// hammered by [<names>]" (fewer than 50 pending) or "... by <n> vars" is logged at INFO.
//
// A delivered tick with variables pending sends them all ("sending <n> variables to API" at
// INFO). A failure (an error, or a reply outside 2xx) leaves the state "Error", logs "error
// sending variables: ..." at WARN and keeps the variables and the period. A success, or a tick
// with nothing pending, pauses the subscription, leaves the state "OK" and starts afresh.
//
// Returns when `vars` is closed with nothing pending (with variables pending: after they went
// out at the next delivered tick), or when the tick channel closes (the ticker stopped; pending
// variables are then counted in "exiting SendVarsToAPI with <n> unsent variables" at WARN and
// lost). On every way out it unsubscribes, then exits its check-in state.
void SendVarsToAPI(VarsChan& vars, api::Client& client, uint64_t host, polytick::Ticker& ticker,
                   bool only_changed);
// The same sender as a coroutine task (for an executor); `vars`, `client` and `ticker` must
// outlive it.
kit::Coro<> SendVarsToAPITask(VarsChan& vars, api::Client& client, uint64_t host,
                              polytick::Ticker& ticker, bool only_changed);

// The pseudo-random source of the delays: a function returning a number from 0 to 599 (values
// outside are clamped). Any task may call it. None (an empty function): the default, a
// generator seeded from the clock in nanoseconds at first use.
void SetRandomSource(std::function<int()> source);

// Empties the cache. For tests, while no sender runs.
void ResetForTesting();

}  // namespace tq::sendstuff

#endif  // TQ_TRANSPORT_HOSTVARS_HOSTVARS_H_
