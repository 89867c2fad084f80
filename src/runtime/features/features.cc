#include "runtime/features/features.h"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "foundation/log/log.h"
#include "foundation/ts/ts.h"
#include "kit/gotext.h"
#include "kit/panic.h"
#include "runtime/robust/robust.h"

namespace tq::features {
namespace {

constexpr ts::Ts kFirstReportDelay(15);
constexpr ts::Ts kReportPeriod(15);
constexpr ts::Ts kRetryPause(37);
constexpr ts::Ts kQuietPeriod(3);

std::atomic<kit::Clock*> g_clock{nullptr};

ts::Ts Now() {
  kit::Clock* c = g_clock.load(std::memory_order_acquire);
  return ts::Now(c != nullptr ? *c : kit::RealClock());
}

struct FeatureState {
  ServiceState state = ServiceState::kUninitialized;
  ServiceStateSeverity severity = ServiceStateSeverity::kDefault;
  std::string extra;
};

class FeatureImpl;

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<FeatureImpl>, std::less<>> features;
  bool changed = false;
};

Registry& Reg() {
  static Registry* r = new Registry();  // never destroyed: tasks may use it until the end
  return *r;
}

bool ValidState(ServiceState s) {
  const auto v = static_cast<uint8_t>(s);
  return v >= 1 && v <= 9;
}

bool ValidSeverity(ServiceStateSeverity v) { return static_cast<uint8_t>(v) <= 3; }

[[noreturn]] void InvalidState() { throw kit::Panic("invalid state"); }

// The feature state a check-in status stands for; nullopt for an unknown status.
std::optional<std::pair<ServiceState, std::string_view>> FromCheckin(std::string_view status) {
  using S = ServiceState;
  if (status == "OK") return {{S::kOk, ""}};
  if (status == "Started") return {{S::kInitializing, ""}};
  if (status == "ExitedOK") return {{S::kCancelled, ""}};
  if (status == "Exited" || status == "ExitedWarn") return {{S::kFailed, ""}};
  if (status == "Warn" || status == "Error") return {{S::kTemporaryFailure, ""}};
  if (status == "Timeout") return {{S::kTemporaryFailure, "timeout"}};
  if (status == "Unfinished") {
    return {{S::kTemporaryFailure, "incorrect or missing db credentials"}};
  }
  return std::nullopt;
}

class FeatureImpl : public Feature, public std::enable_shared_from_this<FeatureImpl> {
 public:
  FeatureImpl(std::string_view name, std::string_view description, ts::Ts now)
      : name_(name), description_(description), state_starting_ts_(now), state_last_ts_(now) {}

  void MirrorCheckin(const std::shared_ptr<checkin::State>& state) override {
    state->Subscribe([self = shared_from_this()](const std::string& status) {
      const auto mapped = FromCheckin(status);
      if (!mapped) {
        log::Warnln("MirrorCheckin: unknown checkin state", status);
        return;
      }
      self->SetStateExtra(mapped->first, ServiceStateSeverity::kDefault, mapped->second);
    });
  }

  void OverrideOkState(ServiceState state, ServiceStateSeverity severity,
                       std::string_view extra) override {
    if (!ValidState(state) || !ValidSeverity(severity)) InvalidState();
    std::lock_guard<std::mutex> l(Reg().mu);
    ok_state_ = {state, severity, std::string(extra)};
  }

  void SetAttribute(std::string_view key, std::string_view value) override {
    if (key.empty()) throw kit::Panic("blank attributes not allowed");
    Registry& r = Reg();
    std::lock_guard<std::mutex> l(r.mu);
    const auto it = attributes_.find(std::string(key));
    if (it != attributes_.end() && it->second == value) return;
    attributes_.insert_or_assign(std::string(key), std::string(value));
    state_last_ts_ = Now();
    r.changed = true;
  }

  void SetState(ServiceState state) override {
    SetStateExtra(state, ServiceStateSeverity::kDefault, "");
  }

  void SetStateExtra(ServiceState state, ServiceStateSeverity severity,
                     std::string_view extra) override {
    std::lock_guard<std::mutex> l(Reg().mu);
    PrelockedSetStateExtra(state, severity, extra);
  }

  void SetStateIf(ServiceState expected, ServiceState state, ServiceStateSeverity severity,
                  std::string_view extra) override {
    std::lock_guard<std::mutex> l(Reg().mu);
    if (state_.state == expected) PrelockedSetStateExtra(state, severity, extra);
  }

  void SetStateIfNot(ServiceState excluded, ServiceState state, ServiceStateSeverity severity,
                     std::string_view extra) override {
    std::lock_guard<std::mutex> l(Reg().mu);
    if (state_.state != excluded) PrelockedSetStateExtra(state, severity, extra);
  }

  // REQUIRES: the registry mutex is held.
  api::AgentFeature ReportLocked() const {
    api::AgentFeature f;
    f.Name = name_;
    f.Description = description_;
    f.State = std::string(String(state_.state));
    f.Severity = std::string(String(state_.severity));
    f.StateExtra = state_.extra;
    f.Attributes = attributes_;
    f.Ts = state_last_ts_;
    return f;
  }

 private:
  // The state rule. REQUIRES: the registry mutex is held.
  void PrelockedSetStateExtra(ServiceState s, ServiceStateSeverity v, std::string_view x) {
    const auto value = static_cast<uint8_t>(s);
    if (value < 2 || value > 9 || !ValidSeverity(v)) InvalidState();
    if (s == ServiceState::kOk && ok_state_.state != ServiceState::kUninitialized) {
      s = ok_state_.state;
      v = ok_state_.severity;
      x = ok_state_.extra;
    }
    const ts::Ts now = Now();
    if (v == ServiceStateSeverity::kDefault) v = DefaultSeverity(s);
    if (s != state_.state || v != state_.severity) {
      Reg().changed = true;
      state_.state = s;
      state_.extra = s == ServiceState::kOk ? std::string() : std::string(x);
      state_.severity = v;
      state_starting_ts_ = now;
    }
    state_last_ts_ = now;
    ++total_reports_;
  }

  const std::string name_;
  const std::string description_;
  // Guarded by the registry mutex.
  FeatureState state_;
  FeatureState ok_state_;
  std::map<std::string, std::string> attributes_;
  ts::Ts state_starting_ts_;
  ts::Ts state_last_ts_;
  uint32_t total_reports_ = 0;
};

// REQUIRES: the registry mutex is held.
std::vector<api::AgentFeature> SnapshotLocked(const Registry& r) {
  std::vector<api::AgentFeature> list;
  list.reserve(r.features.size());
  for (const auto& [name, f] : r.features) list.push_back(f->ReportLocked());
  return list;
}

bool SameReport(const api::AgentFeature& a, const api::AgentFeature& b) {
  return a.State == b.State && a.Severity == b.Severity && a.StateExtra == b.StateExtra &&
         a.Attributes == b.Attributes;
}

// The list in the syntax of a Go value (%#v), as the report's log lines show it.
std::string GoSyntax(const std::vector<api::AgentFeature>& list) {
  std::string out = "[]api.AgentFeature{";
  for (size_t i = 0; i < list.size(); ++i) {
    const api::AgentFeature& f = list[i];
    if (i > 0) out += ", ";
    std::string attrs;
    if (f.Attributes.empty()) {
      attrs = "map[string]string(nil)";
    } else {
      attrs = "map[string]string{";
      bool first = true;
      for (const auto& [k, v] : f.Attributes) {
        if (!first) attrs += ", ";
        first = false;
        attrs += kit::Quote(k) + ":" + kit::Quote(v);
      }
      attrs += "}";
    }
    out += fmt::format(
        "api.AgentFeature{{Name:{}, Description:{}, State:{}, Severity:{}, StateExtra:{}, "
        "Attributes:{}, Ts:0x{:x}}}",
        kit::Quote(f.Name), kit::Quote(f.Description), kit::Quote(f.State), kit::Quote(f.Severity),
        kit::Quote(f.StateExtra), attrs, f.Ts.value());
  }
  return out + "}";
}

class AgentsClient : public ApiClient {
 public:
  explicit AgentsClient(std::shared_ptr<api::Client> client) : client_(std::move(client)) {}
  api::Outcome PublishFeatures(uint64_t host, std::string_view agent,
                               const std::vector<api::AgentFeature>& features) override {
    return client_->Agents.PublishFeatures(host, agent, features);
  }

 private:
  std::shared_ptr<api::Client> client_;
};

// The report loop of SendLoop.
kit::Coro<> ReportLoop(std::string agent, uint64_t host, ApiClient* client,
                       polytick::TickChan& ticks) {
  Registry& r = Reg();
  ts::Ts next = Now().Add(kFirstReportDelay);
  std::map<std::string, api::AgentFeature> last_sent;
  bool quiet = false;
  while (std::optional<kit::WallTime> tick = co_await kit::Recv(ticks)) {
    const ts::Ts t = ts::FromTime(*tick);
    if (t < next) continue;
    std::vector<api::AgentFeature> full;
    std::vector<api::AgentFeature> differing;
    {
      std::lock_guard<std::mutex> l(r.mu);
      if (!r.changed) {
        quiet = kQuietPeriod.value() > 0;
        continue;
      }
      if (quiet) {
        next = t.Add(kQuietPeriod);
        quiet = false;
        continue;
      }
      r.changed = false;
      full = SnapshotLocked(r);
    }
    for (const api::AgentFeature& f : full) {
      const auto it = last_sent.find(f.Name);
      if (it == last_sent.end() || !SameReport(it->second, f)) differing.push_back(f);
    }
    if (differing.empty()) {
      next = t.Add(kReportPeriod);
      continue;
    }
    if (differing.size() == full.size()) {
      log::Printf("features.SendLoop: {}", GoSyntax(full));
    } else {
      log::Printf("features.SendLoop changed: {}", GoSyntax(differing));
    }
    if (client == nullptr) {
      next = t.Add(kReportPeriod);
      continue;
    }
    const api::Outcome out = client->PublishFeatures(host, agent, full);
    if (!out.ok()) {
      log::Warnln("SendLoop error:", *out.error);
      next = t.Add(kRetryPause);
      std::lock_guard<std::mutex> l(r.mu);
      r.changed = true;
      continue;
    }
    last_sent.clear();
    for (api::AgentFeature& f : full) last_sent.insert_or_assign(f.Name, std::move(f));
    next = t.Add(kReportPeriod);
  }
}

// The report loop on its subscription, which ends with it.
kit::Coro<> ReportOnSubscription(std::string agent, uint64_t host, std::shared_ptr<ApiClient> api,
                                 polytick::Subscriber sub) {
  co_await ReportLoop(agent, host, api.get(), sub.C());
  sub.Unsubscribe();
}

}  // namespace

std::string_view String(ServiceState state) {
  switch (state) {
    case ServiceState::kUninitialized:
      return "Uninitialized";
    case ServiceState::kUnsupported:
      return "Unsupported";
    case ServiceState::kDisabled:
      return "Disabled";
    case ServiceState::kInitializing:
      return "Initializing";
    case ServiceState::kCancelled:
      return "Cancelled";
    case ServiceState::kOk:
      return "Ok";
    case ServiceState::kSetupRequired:
      return "SetupRequired";
    case ServiceState::kTemporaryFailure:
      return "TemporaryFailure";
    case ServiceState::kFailed:
      return "Failed";
  }
  return "?";
}

std::string_view String(ServiceStateSeverity severity) {
  switch (severity) {
    case ServiceStateSeverity::kInfo:
      return "info";
    case ServiceStateSeverity::kWarn:
      return "warn";
    case ServiceStateSeverity::kError:
      return "error";
    case ServiceStateSeverity::kDefault:
      break;
  }
  return "?";
}

ServiceStateSeverity DefaultSeverity(ServiceState state) {
  switch (state) {
    case ServiceState::kSetupRequired:
    case ServiceState::kTemporaryFailure:
      return ServiceStateSeverity::kWarn;
    case ServiceState::kFailed:
      return ServiceStateSeverity::kError;
    default:
      return ValidState(state) ? ServiceStateSeverity::kInfo : ServiceStateSeverity::kDefault;
  }
}

std::shared_ptr<Feature> Register(std::string_view name, std::string_view description) {
  auto f = std::make_shared<FeatureImpl>(name, description, Now());
  Registry& r = Reg();
  std::lock_guard<std::mutex> l(r.mu);
  r.features.insert_or_assign(std::string(name), f);
  r.changed = true;
  return f;
}

std::vector<api::AgentFeature> Snapshot() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> l(r.mu);
  return SnapshotLocked(r);
}

std::unique_ptr<ApiClient> AgentsApi(std::shared_ptr<api::Client> client) {
  return std::make_unique<AgentsClient>(std::move(client));
}

void SendLoop(std::string_view agent, uint64_t host, ApiClient* client, polytick::TickChan& ticks) {
  kit::BlockOn(SendLoopTask(std::string(agent), host, client, ticks));
}

kit::Coro<> SendLoopTask(std::string agent, uint64_t host, ApiClient* client,
                         polytick::TickChan& ticks) {
  return ReportLoop(std::move(agent), host, client, ticks);
}

RuntimeFeatures InitFeatures(const InitOptions& options, polytick::Ticker* ticker,
                             kit::Executor* executor) {
  RuntimeFeatures rf;
  rf.db_connection = Register("DB Connection", "DB Connection");
  rf.db_connection->SetState(ServiceState::kInitializing);

  rf.query_samples = Register("Query Samples", "Query samples");
  rf.query_samples->SetState(options.disable_sampling && !options.dyn_sample_text
                                 ? ServiceState::kDisabled
                                 : ServiceState::kInitializing);
  std::string_view mode = "enabled";
  if (options.disable_sampling) {
    mode = "disabled";
  } else if (options.disable_sampling_text) {
    mode = "metadata";
  } else if (options.comment_mode) {
    mode = "comments";
  }
  rf.query_samples->SetAttribute("default", mode);
  rf.query_samples->SetAttribute("dyn", "forbidden");
  rf.query_samples->SetAttribute("sdv", options.security_gateway ? "on" : "off");

  if (ticker != nullptr) {
    polytick::Subscriber sub = ticker->Subscribe("FeatureSendLoop");
    std::shared_ptr<ApiClient> api;
    if (options.client) api = AgentsApi(options.client);
    if (executor != nullptr) {
      robust::SpawnRobust(*executor, "FeatureSendLoop",
                          [sub, api, agent = options.program_name, host = options.host_id] {
                            return ReportOnSubscription(agent, host, api, sub);
                          });
    } else {
      robust::GoRobust("FeatureSendLoop",
                       [sub, api, agent = options.program_name, host = options.host_id]() mutable {
                         SendLoop(agent, host, api.get(), sub.C());
                         sub.Unsubscribe();
                       });
    }
  }
  return rf;
}

void SetClock(kit::Clock* clock) { g_clock.store(clock, std::memory_order_release); }

void ResetForTesting() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> l(r.mu);
  r.features.clear();
  r.changed = false;
}

}  // namespace tq::features
