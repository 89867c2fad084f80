#include "runtime/dbconn/connect.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <utility>
#include <vector>

#include "foundation/common/errlog.h"
#include "foundation/common/fatal.h"
#include "foundation/config/config.h"
#include "foundation/log/log.h"
#include "foundation/ts/ts.h"
#include "kit/gotext.h"
#include "kit/panic.h"
#include "kit/redact.h"
#include "kit/select.h"
#include "kit/task.h"
#include "runtime/dbconn/credsfile.h"
#include "runtime/prof/explogger.h"
#include "transport/checkin/checkin.h"

namespace tq::dbconn {

namespace {

using namespace std::chrono_literals;

std::atomic<int> g_calls{0};

constexpr std::string_view kCheckinName = "connectToDB";
constexpr std::string_view kAssertCondition = "agent.db.connection";
constexpr std::string_view kCredentialTypeHeader = "X-Tq-Meta-Credential-Type";
constexpr std::string_view kSourceFile = "file";
constexpr std::string_view kSourceEnvironment = "environment";
// Failure asserts for a map without credentials, or from the environment, wait this long.
constexpr int32_t kQuietUptimeSeconds = 300;
constexpr int kFatalExitCode = 2;
constexpr kit::Duration kErrorRepeat = 600s;
// A credentials file that cannot be used is logged at once, then after 2, 4, 8, ... s while it
// stays so, at most every 2^10 s.
constexpr int64_t kFileErrorMaxExponent = 10;
constexpr std::string_view kFileErrorPrefix = "ConnectToDB: credentials file not used:";

// Keys of the administrator map that the monitoring user's map does not inherit: its own
// credentials, the mark that asks for a monitoring user, and the loop's bookkeeping.
constexpr std::array<std::string_view, 5> kNotInherited = {"user", "pass", "root", "source",
                                                           "source_db"};

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ErrorText(const std::optional<kit::Error>& err) { return err ? err->text() : "<nil>"; }

// The monitoring user's map, with every other setting of the administrator map (TLS files,
// "protocolType", "timeoutFast", "db", ...) the connector did not set itself.
Creds InheritSettings(Creds user, const Creds& admin) {
  for (const auto& [k, v] : admin) {
    bool skip = false;
    for (std::string_view n : kNotInherited) skip = skip || k == n;
    if (!skip) user.emplace(k, v);
  }
  return user;
}

// The state of one call.
class Loop {
 public:
  Loop(Connector& connector, const Creds& base, kit::Signal& stop, const ConnectSettings& s,
       bool first)
      : connector_(connector),
        base_(base),
        stop_(stop),
        s_(s),
        first_(first),
        errlog_(common::ErrLogger("ConnectToDB: ", kErrorRepeat, true, *s.clock)),
        file_errors_(kFileErrorMaxExponent, prof::WarnlnLog(), std::string(kFileErrorPrefix)) {}

  ConnectResult Run(checkin::State& task, bool& connected);

 private:
  // Reads the credentials file and picks its credentials (the start of every pass's sources).
  // A file that cannot be used is logged through the back-off logger, and its recovery once.
  void FileStage();
  // The API stage of one pass; false when stopped.
  bool ApiStage(std::vector<std::string>& sources, std::optional<Creds>& api_creds);
  // Waits `d` while watching the stop signal; false when stopped.
  bool Wait(kit::Duration d);
  void Feature(int state, int severity, std::string_view extra);
  kit::Status PostAssert(std::string message, bool passed, std::string_view severity);
  void PostFailureAssert(std::string message, std::string_view severity);
  // After a failed monitoring-user set-up: with "fetch-config" off nothing else paces the next
  // pass, so wait the retry delays here. False when stopped.
  bool PaceSetupRetry();

  Connector& connector_;
  const Creds& base_;
  kit::Signal& stop_;
  const ConnectSettings& s_;
  const bool first_;
  common::currentError errlog_;
  prof::expLoggerState file_errors_;
  std::string host_type_;

  // The last read of the file; while it cannot be used, it is read again (see Run).
  CredsFile file_;
  bool file_failing_ = false;
  bool mode_warned_ = false;
  // The container consulted for the API's host and port; none when reading it failed, so that
  // a partly read file is never used.
  const CredsContainer* container_ = nullptr;
  std::optional<Creds> file_creds_;
  std::vector<std::string> file_sources_;

  int attempt_ = -1;
  int setup_failures_ = 0;
  std::string last_logged_;
};

void Loop::FileStage() {
  file_ = newCredsContainer(s_.credentials_file);
  container_ = nullptr;
  file_creds_.reset();
  file_sources_.clear();
  if (!file_.warning.empty() && !mode_warned_) {
    log::Warnln(kit::MaskText(file_.warning));
    mode_warned_ = true;
  }
  if (!file_.status.ok()) {
    file_failing_ = true;
    file_errors_.Error(s_.clock->Now(), kit::Error(kit::MaskText(file_.status.error().text())));
    file_sources_.push_back("[file] " + file_.status.error().text());  // masked when logged
    return;
  }
  if (file_failing_) {
    file_failing_ = false;
    file_errors_.VerifyNoError(s_.clock->Now(), kit::Ok());
    log::Printf("ConnectToDB: credentials file {} can be used again",
                kit::MaskText(s_.credentials_file));
  }
  container_ = file_.container.get();
  if (container_->Len() == 0) return;
  file_sources_.push_back(fmt::format("[file] {} credentials", container_->Len()));
  bool matched = false;
  if (!s_.binding.empty()) {
    std::string_view rest = s_.binding;
    while (!matched) {
      const size_t comma = rest.find(',');
      const std::string_view piece = rest.substr(0, comma);
      const size_t colon = piece.rfind(':');
      if (colon == std::string_view::npos || colon == 0 || colon == piece.size() - 1) {
        file_sources_.push_back("invalid binding " + kit::Quote(kit::MaskValue(piece)));
      } else {
        HostPort hp{std::string(kit::TrimSpace(piece.substr(0, colon))),
                    std::string(kit::TrimSpace(piece.substr(colon + 1)))};
        if (hp.host.empty() || hp.port.empty()) {
          file_sources_.push_back("invalid binding " + kit::Quote(kit::MaskValue(piece)));
        } else if (std::optional<Creds> c = container_->GetCredsForHostPort(hp); c && !c->empty()) {
          file_sources_.push_back(fmt::format("[file] binding {}:{} matches {}",
                                              kit::MaskValue(hp.host), kit::MaskValue(hp.port),
                                              KeySummary(*c)));
          file_creds_ = std::move(*c);
          matched = true;
        }
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!matched) {
    if (std::optional<Creds> c = container_->GetCredsForHostPort({"", ""}); c && !c->empty()) {
      file_sources_.push_back("[file] using catch-all " + KeySummary(*c));
      file_creds_ = std::move(*c);
    }
  }
}

bool Loop::Wait(kit::Duration d) {
  if (stop_.Closed()) return false;
  if (d <= kit::Duration::zero()) return true;
  return kit::Select().Recv(stop_, [] {}).Timeout(d, *s_.clock).Wait() == kit::kSelectTimedOut;
}

void Loop::Feature(int state, int severity, std::string_view extra) {
  if (s_.db_connection_feature) s_.db_connection_feature(state, severity, extra);
}

kit::Status Loop::PostAssert(std::string message, bool passed, std::string_view severity) {
  api::Assert a;
  a.Host = s_.host_id;
  a.CheckTs = ts::Now(*s_.clock);
  a.Condition = std::string(kAssertCondition);
  a.Message = kit::MaskText(message);
  a.Passed = passed;
  a.Severity = std::string(severity);
  api::Outcome out = s_.client->Asserts.Create({a});
  if (out.error) return *out.error;
  return kit::Ok();
}

void Loop::PostFailureAssert(std::string message, std::string_view severity) {
  kit::Status st = PostAssert(std::move(message), false, severity);
  if (!st.ok()) log::Warnln("error sending connection assert:", kit::MaskText(st.error().text()));
}

bool Loop::PaceSetupRetry() {
  if (s_.fetch_config) return true;  // the API stage of the next pass waits
  return Wait(NextRetryDelay(setup_failures_++));
}

bool Loop::ApiStage(std::vector<std::string>& sources, std::optional<Creds>& api_creds) {
  bool prev_failed = false;
  int prev_status = 0;  // 0: no reply
  for (;;) {
    if (prev_failed && (prev_status == 404 || prev_status == 200)) return true;
    const kit::Duration wait = NextRetryDelay(attempt_);
    if (!Wait(wait)) return false;
    if (wait > kit::Duration::zero() && file_failing_) {
      // Nothing of the API is in the sources yet.
      FileStage();
      sources = file_sources_;
    }
    api::OutcomeOf<std::map<std::string, std::string>> out =
        s_.client->Hosts.GetCredentials(s_.host_id, host_type_);
    ++attempt_;
    if (out.error) {
      prev_failed = true;
      prev_status = out.StatusCode();
      if (out.response && prev_status == 404 && file_creds_) {
        sources.push_back("[api] no creds");
        return true;
      }
      if (out.response) {
        errlog_.Update(kit::Error(fmt::format("HTTP {} can't get credentials: {}", prev_status,
                                              kit::MaskText(out.error->text()))));
      } else {
        errlog_.Update(kit::Error(kit::MaskText(out.error->text())));
      }
      // An API that cannot be reached, or fails on its side, does not hold up credentials the
      // file already gave; the next pass asks it again.
      if (file_creds_ && (!out.response || prev_status >= 500)) return true;
      continue;
    }
    if (out.value.empty()) return true;
    Creds m = std::move(out.value);
    const std::string type =
        out.response ? out.response->header.Get(kCredentialTypeHeader) : std::string();
    sources.push_back(fmt::format("[api] {} {}", type, KeySummary(m)));
    m["source"] = type;
    m["source_db"] = Get(m, "db");
    const std::string& host = Get(m, "host");
    const std::string& port = Get(m, "port");
    if (container_ != nullptr && !host.empty() && !port.empty()) {
      if (std::optional<Creds> c = container_->GetCredsForHostPort({host, port});
          c && !c->empty()) {
        sources.push_back(fmt::format("[file] API {}:{} matches {}", kit::MaskValue(host),
                                      kit::MaskValue(port), KeySummary(*c)));
        file_creds_ = file_creds_ ? Variation(*file_creds_, *c) : std::move(*c);
      }
    }
    api_creds = std::move(m);
    return true;
  }
}

ConnectResult Loop::Run(checkin::State& task, bool& connected) {
  host_type_ = connector_.HostType();
  FileStage();
  for (bool first_pass = true;; first_pass = false) {
    // A file that could not be used is read again before each pass; with "fetch-config" on,
    // after each wait of the API stage instead, so that a fixed file is taken up even while
    // the API stage polls an unreachable API.
    if (!first_pass && !s_.fetch_config && file_failing_) FileStage();
    if (attempt_ >= 0) {
      task.Unfinished("");
      Feature(kFeatureStateSetupRequired, kFeatureSeverityError, kFeatureSetupRequiredText);
    }
    std::vector<std::string> sources = file_sources_;
    std::optional<Creds> api_creds;
    if (s_.fetch_config && !ApiStage(sources, api_creds)) return {};

    Creds combined = api_creds.value_or(Creds{});
    if (file_creds_) {
      for (const auto& [k, v] : *file_creds_) combined[k] = v;
      combined["source"] = std::string(kSourceFile);
    }
    Creds creds = combined.empty() ? base_ : combined;

    if (Get(creds, "source") != kSourceEnvironment && Get(creds, "root") == "true") {
      kit::Result<Creds> user = connector_.SetupUser(creds, s_.binding);
      if (!user.ok()) {
        log::Warnln(kit::MaskText(user.error().text()));
        PostFailureAssert("Could not setup monitoring-user using provided root credentials: " +
                              user.error().text(),
                          "warn");
        if (!PaceSetupRetry()) return {};
        continue;
      }
      Creds monitoring = InheritSettings(std::move(*user), creds);
      api::Outcome out = s_.client->Hosts.SetCredentials(s_.host_id, host_type_, monitoring);
      if (out.error || !api::IsSuccessStatus(out.StatusCode())) {
        log::Warnf("error setting monitoring user credentials in the API (http status {}): {}",
                   out.StatusCode(), kit::MaskText(out.ErrorText()));
        if (!PaceSetupRetry()) return {};
        continue;
      }
      creds = std::move(monitoring);
    }

    const std::string joined = Join(sources, ", ");
    if (first_ && joined != last_logged_) {
      log::Println("credentials sources:", kit::MaskText(joined));
      log::Debugf("base credentials: {}", GoMapLiteral(MaskPass(creds)));
      last_logged_ = joined;
    }

    TryResult r = connector_.TryConnecting(creds, s_.binding);
    if (r.conn.has_value()) {
      task.Ok();
      connected = true;
      Feature(kFeatureStateOk, kFeatureSeverityDefault, "");
      (void)PostAssert("Connected to the database successfully.", true, "warn");
      return ConnectResult{std::move(r.conn), std::move(r.creds)};
    }
    if (!s_.fetch_config) {
      // A file that could not be used left the loop without its credentials: that is the cause,
      // whatever the connector made of what was left.
      const std::string cause =
          file_.status.ok() ? ErrorText(r.error) : file_.status.error().text();
      common::Fatalf(kFatalExitCode, "cannot connect to db @ {{{}}} + {{{}}} : {}",
                     MaskedDSN(creds), config::MaskOptionValue("binding", s_.binding),
                     kit::MaskText(cause));
    }
    const std::string& source = Get(combined, "source");
    const int32_t uptime = s_.uptime ? s_.uptime() : uptime::GetUptimeSeconds();
    const bool quiet = uptime <= kQuietUptimeSeconds;
    if (!quiet || (!combined.empty() && source != kSourceEnvironment)) {
      PostFailureAssert(
          combined.empty()
              ? std::string("Did not find any credentials for connecting to the database.")
              : fmt::format("Could not connect to database using provided {} credentials: {}",
                            source, ErrorText(r.error)),
          "crit");
    }
  }
}

}  // namespace

void StartCheckin(uint64_t host) {
  kit::Go("checkinSend", [host] { checkin::Send(host); });
}

kit::Duration NextRetryDelay(int attempt) {
  static constexpr std::array<int, 4> kDelays = {5, 10, 30, 61};
  if (attempt < 0) return kit::Duration::zero();
  const int secs = attempt < static_cast<int>(kDelays.size()) ? kDelays[attempt] : kDelays.back();
  return std::chrono::seconds(secs);
}

ConnectResult ConnectToDB(Connector& connector, const Creds& base, kit::Signal& stop,
                          const ConnectSettings& settings) {
  if (!settings.client) throw kit::Panic("ConnectToDB: no API client");
  const bool first = g_calls.fetch_add(1) + 1 == 1;
  bool connected = false;
  // On every way out the task exits (ExitGuard, destroyed first); then, after the first
  // connection of the process, one check-in goes out at once.
  struct SendOnce {
    const bool& connected;
    bool first;
    const ConnectSettings& s;
    ~SendOnce() {
      if (connected && first && s.start_checkin) s.start_checkin(s.host_id);
    }
  } send_once{connected, first, settings};
  std::shared_ptr<checkin::State> task = checkin::StartWithTimeout(kCheckinName, {});
  checkin::ExitGuard exit_guard(task);
  Loop loop(connector, base, stop, settings, first);
  return loop.Run(*task, connected);
}

namespace detail {

void ResetCallsForTesting() { g_calls.store(0); }

}  // namespace detail

}  // namespace tq::dbconn
