/*
 * Keeps the latest status of each named task in one process-wide registry and posts snapshots of
 * it to the API. A status reported through a handle passes the handle's own checks and then goes
 * to Update, which direct callers use as well; the subscriber, if set, then gets the stored text.
 * A handle with a timeout also has a watcher task that writes to the registry when the handle
 * stays quiet too long. Send copies the registry under its lock and posts the copy, and the send
 * loop decides on which ticks that happens. Setup has to come before the first Send, which
 * otherwise just logs a warning.
 */
#include "transport/checkin/checkin.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/ident/ident.h"
#include "foundation/log/log.h"
#include "foundation/ts/ts.h"
#include "foundation/uuid/uuid.h"
#include "kit/panic.h"
#include "kit/task.h"

namespace tq::checkin {
namespace {

constexpr char kExited[] = "Exited";
constexpr ts::Ts kCheckinPeriod(60);
constexpr std::chrono::seconds kTimeoutWarnInterval(60);

std::atomic<kit::Clock*> g_clock{nullptr};

// The pointer is loaded on each call, so a SetClock affects later calls at once. The acquire load
// pairs with the release store there, making the clock's contents visible along with its address.
kit::Clock& ClockNow() {
  kit::Clock* c = g_clock.load(std::memory_order_acquire);
  return c != nullptr ? *c : kit::RealClock();
}

// The registry and the agent status, all under one mutex.
struct Registry {
  std::mutex mu;
  // The transparent comparator lets Update look up a string_view without building a string, and
  // the sorted keys give check-ins their name order.
  std::map<std::string, api::AgentTaskStatus, std::less<>> tasks;
  api::AgentStatus status;
  std::shared_ptr<api::Client> client;
  std::string agent_name;
};

Registry& Reg() {
  static Registry* r = new Registry();  // never destroyed: tasks may use it until the end
  return *r;
}

// The status that "Exited" becomes after `before`.
std::string MergeExited(std::string_view before) {
  // An empty status occurs when the first thing recorded for a name is "Exited": Update has just
  // inserted a blank entry, so the result is "ExitedOK".
  if (before.empty() || before == "OK" || before == "Started" || before == "ExitedOK") {
    return "ExitedOK";
  }
  if (before == "Warn" || before == "ExitedWarn") return "ExitedWarn";
  return kExited;
}

// Go's default text of a UTC time: "2021-01-01 00:01:23 +0000 UTC".
std::string UtcText(ts::Ts t) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S} +0000 UTC",
                     fmt::gmtime(static_cast<std::time_t>(t.value())));
}

api::Event AgentEvent(uint64_t host, std::string type, std::string message) {
  api::Event ev;
  ev.Start = ts::Now(ClockNow());
  ev.UUID = uuid::Rand();
  ev.Host = host;
  ev.Type = std::move(type);
  ev.Level = "info";
  ev.Message = std::move(message);
  return ev;
}

// The exited flag, subscriber and timeout belong to the handle, while the status lives in the
// registry under the name. A restarted task can therefore take a new handle for a name whose
// earlier handle has exited.
class CheckinState : public State, public std::enable_shared_from_this<CheckinState> {
 public:
  CheckinState(std::string_view name, kit::Clock& clock) : name_(name), clock_(clock) {}

  void CondOk(bool ok) override { Set(ok ? "OK" : "Error", ""); }
  void Error(std::string_view event) override { Set("Error", event); }
  void Exit() override { Set(kExited, ""); }
  std::string Get() const override {
    // Reads the shared entry, so it also shows what Update or another handle stored under the same
    // name.
    Registry& r = Reg();
    std::lock_guard<std::mutex> l(r.mu);
    auto it = r.tasks.find(name_);
    return it == r.tasks.end() ? std::string() : it->second.Status;
  }
  const std::string& Name() const override { return name_; }
  void Ok() override { Set("OK", ""); }
  void Subscribe(std::function<void(const std::string&)> cb) override {
    std::lock_guard<std::mutex> l(mux_);
    cb_ = std::move(cb);
  }
  void Unfinished(std::string_view event) override { Set("Unfinished", event); }
  void Warn(std::string_view event) override { Set("Warn", event); }

  // Starts the timeout watcher (timeout > 0).
  void Watch(kit::Duration timeout) {
    {
      // Must be set before the watcher starts, because RunWatcher dereferences it without a check.
      // A value here is also what makes Set refresh the time.
      std::lock_guard<std::mutex> l(mux_);
      last_ts_ = clock_.Monotonic();
    }
    std::shared_ptr<CheckinState> self = shared_from_this();
    kit::Go("checkin.timeout", [self, timeout] { self->RunWatcher(timeout); });
  }

 private:
  // Holding the lock from the exited check through the callback gives the subscriber this handle's
  // statuses in the order they were stored. A refused status throws before the registry is
  // touched.
  void Set(std::string_view status, std::string_view event) {
    std::lock_guard<std::mutex> l(mux_);
    if (exited_) {
      throw kit::Panic(fmt::format("checkin {} for exited {}", status, name_));
    }
    const std::string stored = Update(name_, status, event);
    if (last_ts_) last_ts_ = clock_.Monotonic();
    if (status == kExited) {
      // Set under the mutex before the notify, so the woken watcher finds its predicate true and
      // ends.
      exited_ = true;
      exit_cv_.notify_all();
    }
    if (cb_) cb_(stored);
  }

  // Holds mux_ except while it sleeps; ends once the state has exited.
  void RunWatcher(kit::Duration timeout) {
    std::unique_lock<std::mutex> l(mux_);
    // Deadlines are absolute, from the time already read, so a clock that moves while the
    // watcher is busy cannot push a deadline back.
    auto sleep_until = [&](kit::Instant deadline) {
      clock_.WaitUntil(l, exit_cv_, deadline, [&] { return exited_; });
    };
    std::optional<kit::Instant> last_warn;
    sleep_until(*last_ts_ + timeout);
    while (!exited_) {
      const kit::Instant now = clock_.Monotonic();
      // The status may have changed during the sleep. With a 10 s timeout, a sleep due to end at
      // t=20 and an Ok at t=15, only 5 s have passed at t=20, so it sleeps on until t=25.
      if (now - *last_ts_ < timeout) {
        sleep_until(*last_ts_ + timeout);
        continue;
      }
      // Goes straight to Update, not through Set: Set would lock the mutex already held here and
      // would refresh last_ts_, making the task look active again.
      const std::string stored = Update(name_, "Timeout", "");
      if (cb_) cb_(stored);
      // The comparison is strict: with a 10 s timeout and no reports, the warning at t=10 is
      // followed by one at t=80, since t=70 is exactly 60 s later.
      if (!last_warn || now - *last_warn > kTimeoutWarnInterval) {
        log::Warnln("checkin timeout for", name_);
        last_warn = now;
      }
      sleep_until(now + timeout);
    }
  }

  const std::string name_;
  kit::Clock& clock_;
  std::mutex mux_;
  std::optional<kit::Instant> last_ts_;  // set only while a timeout watcher runs
  std::function<void(const std::string&)> cb_;
  bool exited_ = false;
  std::condition_variable exit_cv_;  // wakes the watcher when the state exits
};

}  // namespace

// Stores a count, not a yes or no, so a guard created while another exception is already unwinding
// still recognises a normal exit from its own scope.
ExitGuard::ExitGuard(std::shared_ptr<State> state)
    : state_(std::move(state)), uncaught_(std::uncaught_exceptions()) {}

// Destructors are noexcept by default, so without noexcept(false) a panic from Exit on the normal
// path would terminate the process.
ExitGuard::~ExitGuard() noexcept(false) {
  if (!state_) return;
  if (std::uncaught_exceptions() <= uncaught_) {
    state_->Exit();
    return;
  }
  // Unwinding: record the failure, and never throw over the exception that is passing.
  try {
    // If the handle has already exited, this call throws and the Exit below is skipped; the catch
    // blocks log it.
    state_->Error("");
    state_->Exit();
  } catch (const std::exception& e) {
    log::Warnln(e.what());
  } catch (...) {
    log::Warnln("checkin: unknown exception while exiting", state_->Name());
  }
}

void Setup(std::string_view agent_name, std::string_view version, std::string_view build_version,
           std::shared_ptr<api::Client> client) {
  std::string sha;
  const size_t blank = build_version.rfind(' ');
  // A trailing blank is harmless: for "v1 " the blank is at 2 and substr(3) starts at the end,
  // giving an empty id.
  if (blank != std::string_view::npos && blank != 0) sha = build_version.substr(blank + 1);
  const ts::Ts now = ts::Now(ClockNow());

  Registry& r = Reg();
  std::lock_guard<std::mutex> l(r.mu);
  r.status = api::AgentStatus();
  r.status.Pid = static_cast<int64_t>(getpid());
  r.status.Version = std::string(version);
  r.status.Started = now;
  r.status.Sha = std::move(sha);
  r.status.Ts = now;
  r.client = std::move(client);
  r.agent_name = std::string(agent_name);
}

std::string Update(std::string_view name, std::string_view status, std::string_view event) {
  const ts::Ts now = ts::Now(ClockNow());
  Registry& r = Reg();
  std::lock_guard<std::mutex> l(r.mu);
  auto it = r.tasks.find(name);
  if (it == r.tasks.end()) {
    it = r.tasks.emplace(std::string(name), api::AgentTaskStatus{std::string(name), "", "", now})
             .first;
  }
  // Updated in place: most tasks report the same state every second, which then copies nothing.
  api::AgentTaskStatus& entry = it->second;
  if (status == kExited) {
    entry.Status = MergeExited(entry.Status);
  } else if (entry.Status != status) {
    entry.Status.assign(status);
  }
  if (entry.Event != event) entry.Event.assign(event);
  // Refreshed even when status and event are unchanged, so the time stamp tells when the task last
  // reported.
  entry.Ts = now;
  return entry.Status;
}

void Send(uint64_t host) {
  api::AgentStatus status;
  std::shared_ptr<api::Client> client;
  std::string agent;
  {
    Registry& r = Reg();
    std::lock_guard<std::mutex> l(r.mu);
    r.status.Ts = ts::Now(ClockNow());
    status = r.status;
    std::vector<api::AgentTaskStatus> tasks;
    tasks.reserve(r.tasks.size());
    for (const auto& [name, task] : r.tasks) tasks.push_back(task);
    // Tasks are filled in on the local copy only; the registry's own status keeps no task list.
    status.Tasks = std::move(tasks);
    // The shared pointer copy keeps the client alive through the network call even if Setup
    // replaces it meanwhile.
    client = r.client;
    agent = r.agent_name;
  }
  if (!client) {
    log::Warnln("checkin failed:", "no API client (check-in not set up)");
    return;
  }
  api::Outcome out = client->Agents.CheckIn(host, agent, status);
  if (!out.ok()) {
    log::Warnln("checkin failed:", *out.error);
  } else if (!api::IsSuccessStatus(out.StatusCode())) {
    log::Println("checkin failed with http status", out.StatusCode(),
                 out.response ? out.response->status : std::string());
  } else {
    log::Println("checkin OK");
  }
}

void SendLoop(std::string_view seed, uint64_t host, polytick::TickChan& ticks) {
  kit::BlockOn(SendLoopTask(std::string(seed), host, ticks));
}

// Takes the seed by value so that the coroutine frame owns it across suspensions; a view could
// dangle.
kit::Coro<> SendLoopTask(std::string seed, uint64_t host, polytick::TickChan& ticks) {
  const uint32_t seed32 =
      static_cast<uint32_t>(ident::IDFromString(fmt::format("{}:{}", seed, host)));
  std::optional<ts::Ts> next;
  while (std::optional<kit::WallTime> tick = co_await kit::Recv(ticks)) {
    const ts::Ts t = ts::FromTime(*tick);
    // `next` is empty until the first check-in, so the first tick is never skipped.
    if (next && t < *next) continue;
    Send(host);
    // Read after Send and rounded up to a whole minute. A check-in at 00:00:38 gives 00:01:00, so
    // the next one falls within the minute starting there, whether or not this one succeeded.
    const ts::Ts minute = ts::Now(ClockNow()).Ceil(kCheckinPeriod);
    next = minute.RandomlyWithinNext(kCheckinPeriod, {seed32});
    log::Debugln("\tCheckin done! Go again at", UtcText(*next));
  }
}

void SendStartupEvent(api::Client& client, uint64_t host, std::string_view agent_name,
                      std::string_view version) {
  api::Event ev =
      AgentEvent(host, "Agent Startup", fmt::format("{} starting version {}", agent_name, version));
  api::Outcome out = client.Events.Create(ev);
  if (out.ok()) {
    log::Println("sent agent startup event to API");
  } else {
    log::Println("could not send agent startup event to API");
  }
}

bool SendShutdownEvent(api::Client& client, uint64_t host, std::string_view message) {
  log::Println("sending shutdown event");
  api::Event ev = AgentEvent(host, "Agent Shutdown", std::string(message));
  api::Outcome out = client.Events.Create(ev);
  if (out.ok()) return true;
  log::Println("could not send shutdown event:", *out.error);
  return false;
}

std::shared_ptr<State> StartWithTimeout(std::string_view name, kit::Duration timeout) {
  log::Debugln("checkin start for", name);
  auto state = std::make_shared<CheckinState>(name, ClockNow());
  // Recorded before the watcher starts, so "Started" cannot overwrite a "Timeout" from it. It also
  // replaces an "Exited" status left by an earlier run.
  Update(name, "Started", "");
  if (timeout > kit::Duration::zero()) state->Watch(timeout);
  return state;
}

// Existing handles keep the clock they were created with, so set it before starting tasks.
void SetClock(kit::Clock* clock) { g_clock.store(clock, std::memory_order_release); }

void ResetForTesting() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> l(r.mu);
  r.tasks.clear();
  r.status = api::AgentStatus();
  r.client.reset();
  r.agent_name.clear();
}

}  // namespace tq::checkin
