#include "mongo/variables/poller.h"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/common/errlog.h"
#include "foundation/config/clamp.h"
#include "foundation/log/log.h"
#include "kit/gotext.h"
#include "kit/select.h"
#include "mongo/variables/readers.h"
#include "transport/xnet/ip.h"

namespace tq::variables {
namespace {

constexpr std::chrono::seconds kErrorRepeat{300};
// How often a wait for room on the variables channel looks whether the ticks have ended.
constexpr std::chrono::milliseconds kSendPoll{200};

const cmd::CommandRunner* RunnerOf(const PollerSettings& s) {
  return s.runner != nullptr ? s.runner : cmd::commandConnector();
}

Resolver& ResolverOf(const PollerSettings& s) {
  return s.resolver != nullptr ? *s.resolver : SystemResolver();
}

// self_name and can_resolve_hostname of the member that is this server. A host name counts as
// resolvable without a look-up; an address does when its reverse look-up gives a name.
void AddSelf(const ReplSetStatusMember& self, Resolver& resolver, Vars& host) {
  host["self_name"] = self.name;
  host["can_resolve_hostname"] = "false";
  auto split = xnet::SplitHostPort(self.name);
  if (!split.ok() || split->first.empty()) {
    log::Debugf("error parsing member.Name ({}): {}", kit::Quote(self.name),
                split.ok() ? std::string("<nil>") : split.error().text());
    return;
  }
  const std::string& name = split->first;
  if (!xnet::ParseIP(name).has_value()) {
    host["can_resolve_hostname"] = "true";
    return;
  }
  kit::Result<std::vector<std::string>> names = resolver.LookupAddr(name);
  if (!names.ok() || names->empty()) {
    log::Debugf("error looking up member.Name ({} -> {}): {}", kit::Quote(self.name),
                kit::Quote(name), names.ok() ? std::string("<nil>") : names.error().text());
    return;
  }
  host["can_resolve_hostname"] = "true";
}

// update-variables as the multiple-of test can use it.
int64_t Interval(int64_t setting) {
  int64_t every = setting == std::numeric_limits<int64_t>::min()
                      ? std::numeric_limits<int64_t>::max()
                      : std::llabs(setting);
  config::ClampOption<int64_t>("update-variables", every, 1, std::numeric_limits<int64_t>::max());
  return every;
}

// Sends `host` on the channel, waiting for room; false when the ticks end meanwhile. Ticks
// that come during the wait stay with the ticker, which keeps the newest.
kit::Coro<bool> SendHostVars(sendstuff::VarsChan& ch, polytick::TickChan& ticks, const Vars& host) {
  while (true) {
    kit::Select send;
    send.Send(ch, host).Timeout(kSendPoll);
    const int chosen = co_await kit::Await(send);
    if (chosen != kit::kSelectTimedOut) co_return true;
    if (ticks.Closed()) co_return false;
  }
}

// Reports the entries of `repl` that differ from `reported` under the set's id.
void ReportReplSet(const Vars& repl, Vars& reported, const PollerSettings& s) {
  auto name_it = repl.find("repl_set_name");
  const std::string name = name_it != repl.end() ? name_it->second : std::string();
  std::optional<uint64_t> id = s.cluster_id ? s.cluster_id(name) : std::nullopt;
  if (!id || repl.empty()) return;
  Vars changed;
  for (const auto& [k, v] : repl) {
    auto it = reported.find(k);
    if (it == reported.end() || it->second != v) changed[k] = v;
  }
  if (changed.empty()) return;
  api::Outcome out = s.api->Hosts.ReportVariables(*id, changed);
  if (!out.ok()) {
    log::Warnf("error setting replset vars: {}", out.ErrorText());
    return;
  }
  log::Printf("Sending {} variables for replica set {} (ID {})", changed.size(), name, *id);
  for (auto& [k, v] : changed) reported[k] = std::move(v);
}

}  // namespace

kit::Result<Snapshot> doGetVariables(variableReaders& readers, const PollerSettings& settings) {
  const cmd::CommandRunner* runner = readers.runner;
  if (runner == nullptr) return kit::Error("no command connector");
  Snapshot snap;

  kit::Result<BuildInfo> build = ReadBuildInfo(*runner);
  if (!build.ok()) return kit::Error("build info: " + build.error().text());
  build->LoadToMap(snap.host);

  kit::Result<CmdLineOpts> opts = ReadOptions(*runner);
  if (!opts.ok()) {
    log::Warnln("options:", opts.error());
    return opts.error();
  }
  opts->LoadToMap(snap.host);

  kit::Result<ProfilingStatus> profile = ReadProfilerOptions(*runner);
  if (profile.ok()) {
    profile->LoadToMap(snap.host);
  } else if (RememberedProfilerError() != profile.error()) {
    log::Warnln("profiler:", profile.error());
    return profile.error();
  }

  if (!readers.replSetChecks || !settings.enable_replset) return snap;

  kit::Result<ReplSetStatus> status = ReadReplSetStatus(*runner);
  if (!status.ok()) {
    log::Warnln("ReplSetStatus: ", status.error());
    if (status.error().text().find("NoReplicationEnabled") != std::string::npos) {
      log::Println("disabling replica set checks");
      readers.replSetChecks = false;
      return snap;
    }
    return kit::Error("replSetStatus: " + status.error().text());
  }
  const ReplSetStatusMember* self = nullptr;
  if (status->members) {
    for (const ReplSetStatusMember& m : *status->members) {
      if (m.self) {
        self = &m;
        break;
      }
    }
  }
  if (self == nullptr) return snap;
  Resolver& resolver = ResolverOf(settings);
  AddSelf(*self, resolver, snap.host);
  if (self->state != 1) return snap;

  Vars& repl = snap.repl.emplace();
  status->LoadToMap(repl);
  kit::Result<ReplSetConfig> config = ReadReplSetConfig(*runner);
  if (!config.ok()) {
    log::Warnln("replSetConfig:", config.error());
  } else {
    config->LoadToMap(repl, resolver);
  }
  return snap;
}

void getVariables(sendstuff::VarsChan& variablesChannel, polytick::TickChan& ticks, int role,
                  const PollerSettings& settings) {
  kit::BlockOn(getVariablesTask(variablesChannel, ticks, role, settings));
}

kit::Coro<> getVariablesTask(sendstuff::VarsChan& variablesChannel, polytick::TickChan& ticks,
                             int role, PollerSettings settings) {
  common::currentError errors =
      common::ErrLogger("error fetching variables: ", kErrorRepeat, true,
                        settings.clock != nullptr ? *settings.clock : kit::RealClock());
  variableReaders readers{RunnerOf(settings), role == kRoleMongod || role == kRoleConfigServer};
  const int64_t every = Interval(settings.update_variables);
  Vars reported;
  bool first = true;

  while (std::optional<kit::WallTime> tick = co_await kit::Recv(ticks)) {
    const int64_t s = std::chrono::floor<std::chrono::seconds>(tick->time_since_epoch()).count();
    if (!first && s % every != 0) continue;
    kit::Result<Snapshot> snap = doGetVariables(readers, settings);
    first = false;
    if (!snap.ok()) {
      errors.Update(snap.error());
      continue;
    }
    const bool sent = co_await SendHostVars(variablesChannel, ticks, snap->host);
    if (!sent) co_return;
    if (snap->repl) ReportReplSet(*snap->repl, reported, settings);
  }
}

}  // namespace tq::variables
