#include "transport/hostvars/hostvars.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include "foundation/log/log.h"
#include "kit/clock.h"
#include "kit/select.h"
#include "transport/checkin/checkin.h"

namespace tq::sendstuff {
namespace {

// Changes in a row that may still push the send back.
constexpr int kMaxRearms = 10;
// Below this many pending variables, the "hammered" line lists their names.
constexpr size_t kMaxNamesLogged = 50;
// The delay after a change: deliver the 5th tick from now (period - offset), then every period.
constexpr int64_t kRetryBase = 300;
constexpr int64_t kDelayTicks = 5;
constexpr int kRandomSpan = 600;

// The host-variable cache; entries are added and overwritten, never removed.
struct Cache {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> values;
};

Cache& TheCache() {
  static Cache* c = new Cache();  // never destroyed: readers may use it until the end
  return *c;
}

// The pseudo-random source of the delays.
struct Random {
  std::mutex mu;
  std::function<int()> source;               // set by SetRandomSource
  std::optional<std::mt19937_64> generator;  // the default, made at first use
};

Random& TheRandom() {
  static Random* r = new Random();
  return *r;
}

int RandomDelay() {
  Random& r = TheRandom();
  std::lock_guard<std::mutex> l(r.mu);
  if (r.source) return std::clamp(r.source(), 0, kRandomSpan - 1);
  if (!r.generator) {
    r.generator.emplace(static_cast<uint64_t>(kit::RealClock().Now().time_since_epoch().count()));
  }
  return static_cast<int>((*r.generator)() % kRandomSpan);
}

// Merges `in` into the cache and `pending`; true when anything changed.
bool Merge(const Vars& in, bool only_changed, Vars& pending) {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> l(c.mu);
  bool changed = false;
  for (const auto& [name, value] : in) {
    auto it = c.values.find(name);
    if (only_changed && value == (it == c.values.end() ? std::string_view() : it->second)) {
      continue;
    }
    if (it == c.values.end()) {
      c.values.emplace(name, value);
    } else {
      it->second = value;
    }
    pending[name] = value;
    changed = true;
  }
  return changed;
}

// The names of `vars` in order, as "[a b c]". Values may hold secrets and are left out.
std::string Names(const Vars& vars) {
  std::string out = "[";
  for (const auto& [name, value] : vars) {
    if (out.size() > 1) out += ' ';
    out += name;
  }
  out += ']';
  return out;
}

// Unsubscribes on every way out of the sender (before its check-in state exits).
class Unsubscriber {
 public:
  explicit Unsubscriber(polytick::Subscriber& sub) : sub_(sub) {}
  Unsubscriber(const Unsubscriber&) = delete;
  Unsubscriber& operator=(const Unsubscriber&) = delete;
  ~Unsubscriber() { sub_.Unsubscribe(); }

 private:
  polytick::Subscriber& sub_;
};

// The sender's loop.
kit::Coro<> SendVars(VarsChan& vars, api::Client& client, uint64_t host, polytick::Ticker& ticker,
                     bool only_changed) {
  std::shared_ptr<checkin::State> state = checkin::StartWithTimeout(kSenderName, {});
  checkin::ExitGuard exit(state);
  polytick::Subscriber sub = ticker.Subscribe(state->Name());
  Unsubscriber unsubscribe(sub);
  sub.SetPeriod(0, 0);
  polytick::TickChan& ticks = sub.C();

  Vars pending;
  int rearms = 0;
  bool hammered = false;
  bool vars_open = true;
  for (;;) {
    std::optional<Vars> in;
    bool vars_case = false;
    std::optional<kit::WallTime> tick;
    kit::Select select;
    if (vars_open) {
      select.Recv(vars, [&](std::optional<Vars> v) {
        vars_case = true;
        in = std::move(v);
      });
    }
    select.Recv(ticks, [&](std::optional<kit::WallTime> t) { tick = t; });
    co_await kit::Await(select);

    if (vars_case) {
      if (!in) {
        vars_open = false;  // send what is pending at the next delivered tick, then return
        if (pending.empty()) co_return;
        continue;
      }
      if (Merge(*in, only_changed, pending) && rearms < kMaxRearms) {
        if (rearms == kMaxRearms - 1 && !hammered) {
          if (pending.size() < kMaxNamesLogged) {
            log::Printf("SendVarsToAPI hammered by {}", Names(pending));
          } else {
            log::Printf("SendVarsToAPI hammered by {} vars", pending.size());
          }
          hammered = true;
        }
        const int64_t r = RandomDelay();
        sub.SetPeriod(r + kRetryBase, r + kRetryBase - kDelayTicks);
        ++rearms;
      }
      continue;
    }

    if (!tick) {  // the ticker stopped
      if (!pending.empty()) {
        log::Warnln("exiting SendVarsToAPI with", pending.size(), "unsent variables");
      }
      co_return;
    }
    if (!pending.empty()) {
      log::Printf("sending {} variables to API", pending.size());
      api::Outcome out = client.Hosts.ReportVariables(host, pending);
      if (!out.ok() || (out.response && !api::IsSuccessStatus(out.response->status_code))) {
        // Keep the variables and the period: the next try comes r + 300 ticks later, or
        // about five ticks after the next change.
        state->Error("");
        if (!out.ok()) {
          log::Warnln("error sending variables:", *out.error);
        } else {
          log::Warnln("error sending variables:", out.response->status_code, out.response->status);
        }
        rearms = 0;
        continue;
      }
    }
    sub.SetPeriod(0, 0);
    state->Ok();
    pending = Vars();
    if (!vars_open) co_return;
    rearms = 0;
  }
}

}  // namespace

std::pair<std::string, bool> GetHostVar(std::string_view name) {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> l(c.mu);
  auto it = c.values.find(name);
  if (it == c.values.end()) return {std::string(), false};
  return {it->second, true};
}

void SendVarsToAPI(VarsChan& vars, api::Client& client, uint64_t host, polytick::Ticker& ticker,
                   bool only_changed) {
  kit::BlockOn(SendVarsToAPITask(vars, client, host, ticker, only_changed));
}

kit::Coro<> SendVarsToAPITask(VarsChan& vars, api::Client& client, uint64_t host,
                              polytick::Ticker& ticker, bool only_changed) {
  return SendVars(vars, client, host, ticker, only_changed);
}

void SetRandomSource(std::function<int()> source) {
  Random& r = TheRandom();
  std::lock_guard<std::mutex> l(r.mu);
  r.source = std::move(source);
}

void ResetForTesting() {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> l(c.mu);
  c.values.clear();
}

}  // namespace tq::sendstuff
