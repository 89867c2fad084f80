#include "mongo/connector/connector.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include "foundation/log/log.h"
#include "kit/gotext.h"
#include "kit/redact.h"
#include "mongo/cmd/document.h"
#include "mongo/cmd/errcodes.h"
#include "mongo/connector/tls.h"
#include "runtime/dbconn/password.h"

namespace tq::connector {
namespace {

using dbconn::Creds;
using dbconn::Get;

constexpr std::string_view kAdminDb = "admin";
// TryConnecting's error when it has no candidate at all.
constexpr std::string_view kNoCandidate =
    "nothing to connect to: neither the credentials nor the binding name a server";

// Keys of the administrator map that the monitoring user's map does not keep: the credentials
// themselves and the connection loop's bookkeeping.
constexpr std::array<std::string_view, 5> kNotKept = {"user", "pass", "root", "source",
                                                      "source_db"};

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

kit::Result<int> ParsePort(const std::string& port, const std::string& host) {
  int value = 0;
  const char* end = port.data() + port.size();
  auto [ptr, ec] = std::from_chars(port.data(), end, value);
  if (port.empty() || ec != std::errc() || ptr != end || value < 1 || value > 65535) {
    return cmd::MakeError(fmt::format("invalid port {} for host {}",
                                      kit::Quote(kit::MaskValue(port)), kit::Quote(host)),
                          cmd::kCodeInvalidArgument);
  }
  return value;
}

// A host holding user information ("user:pass@host", a connection URI) is refused before it is
// used or quoted: the driver takes the user and password from "user" and "pass" only, and the
// error shows the host masked.
kit::Status CheckNoUserInfo(const std::string& host) {
  if (host.find('@') == std::string::npos) return kit::Ok();
  return cmd::MakeError(
      fmt::format("invalid host {}: give the user name and password as \"user\" and \"pass\"",
                  kit::Quote(kit::MaskValue(host))),
      cmd::kCodeInvalidArgument);
}

// Strikes the candidates after `i` that have the host and port of candidate `i`.
void StrikeSameEndpoint(std::vector<Creds>& candidates, size_t i) {
  const std::string host = Get(candidates[i], "host");
  const std::string port = Get(candidates[i], "port");
  for (size_t j = i + 1; j < candidates.size(); ++j) {
    if (Get(candidates[j], "host") == host && Get(candidates[j], "port") == port) {
      candidates[j].clear();
    }
  }
}

// The candidate's database: its "db", "admin" when it has none.
std::string DatabaseOf(const Creds& candidate) {
  const std::string& db = Get(candidate, "db");
  return db.empty() ? std::string(kAdminDb) : db;
}

std::string StripDots(std::string s) {
  const size_t b = s.find_first_not_of('.');
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of('.');
  return s.substr(b, e - b + 1);
}

}  // namespace

void StrikeAfterFailure(std::vector<Creds>& candidates, size_t i, const dbconn::ConnError& err) {
  if (Contains(err.text, cmd::kNoReachableServers)) {
    StrikeSameEndpoint(candidates, i);
  } else {
    dbconn::PruneEndpoints(candidates, i, err);
  }
}

const std::vector<std::string>& MonitoringRoles() {
  static const std::vector<std::string> roles = {"clusterMonitor", "readAnyDatabase"};
  return roles;
}

const std::vector<std::string>& VariationUsers() {
  static const std::vector<std::string> users = {"", "root", "admin"};
  return users;
}

const std::vector<std::string>& VariationPasswords() {
  static const std::vector<std::string> passwords = {""};
  return passwords;
}

kit::Result<cmd::ClientSettings> ClientSettingsFor(const Creds& candidate) {
  const std::string& host = Get(candidate, "host");
  if (kit::Status st = CheckNoUserInfo(host); !st.ok()) return st.error();
  auto port = ParsePort(Get(candidate, "port"), host);
  if (!port.ok()) return port.error();
  cmd::ClientSettings s;
  s.hosts = {{host, *port}};
  s.direct_connection = true;
  s.app_name = std::string(kAppName);
  s.user = Get(candidate, "user");
  s.password = Get(candidate, "pass");
  s.max_pool_size = kMaxPoolSize;
  s.operation_timeout =
      Get(candidate, "timeoutFast") == "true" ? kFastOperationTimeout : kOperationTimeout;
  auto tls = PrepareTls(candidate);
  if (!tls.ok()) return tls.error();
  s.tls = *tls;
  return s;
}

dbconn::ConnError ToConnError(const kit::Error& err) {
  dbconn::ConnError out;
  out.text = err.text();
  out.type_name = std::string(cmd::ErrorTypeName(err));
  const cmd::ErrorKind kind = cmd::KindOf(err);
  if (kind != cmd::ErrorKind::kServerSelection && kind != cmd::ErrorKind::kNetwork) return out;
  // The driver names the cause inside its message: "[Failed to resolve 'h']", "[connection
  // refused calling hello on 'h:p']".
  if (Contains(err.text(), "Failed to resolve")) {
    out.kind = dbconn::ConnError::Kind::kNetOpDns;
  } else {
    out.kind = dbconn::ConnError::Kind::kNetOp;
    if (Contains(err.text(), "connection refused")) out.inner = "connection refused";
  }
  return out;
}

Driver::Driver(DriverSettings settings)
    : srv_resolver_(std::move(settings.srv_resolver)),
      fallback_resolver_(std::move(settings.fallback_resolver)),
      generate_password_(std::move(settings.generate_password)) {
  if (srv_resolver_ == nullptr) srv_resolver_ = SystemSrvResolver();
  if (fallback_resolver_ == nullptr && !settings.fallback_dns_server.empty()) {
    auto fallback = FixedServerSrvResolver(settings.fallback_dns_server);
    if (fallback.ok()) {
      fallback_resolver_ = std::move(*fallback);
    } else {
      log::Warnln("SRV fallback resolver not used:", fallback.error());
    }
  }
  if (!generate_password_) generate_password_ = dbconn::password::Generate;
}

std::string Driver::HostType() { return std::string(kHostType); }

kit::Result<cmd::Database> Driver::GetDB(Creds& candidate) {
  log::Debugf("trying credentials: {}", dbconn::GoMapLiteral(dbconn::MaskPass(candidate)));
  auto settings = ClientSettingsFor(candidate);
  if (!settings.ok()) return settings.error();
  const std::string& given_db = Get(candidate, "db");
  const std::string db = DatabaseOf(candidate);
  if (!cmd::Client::ValidDatabaseName(db)) {
    return cmd::MakeError(fmt::format("invalid database name {}", kit::Quote(db)),
                          cmd::kCodeInvalidArgument);
  }
  auto client = cmd::Client::New(*settings);
  if (!client.ok()) return client.error();
  auto ping = (*client)->RunCommand(kAdminDb, cmd::Document().Append("ping", 1));
  if (!ping.ok()) {
    log::Warnln(ping.error().text());
    return ping.error();  // the client closes as it goes out of scope
  }
  if (given_db.empty()) candidate["db"] = db;
  return cmd::Database{std::move(*client), db};
}

kit::Result<std::vector<Creds>> Driver::Candidates(const Creds& creds, const std::string& binding) {
  if (Get(creds, "protocolType") != "srv") {
    return dbconn::PrioritizedEndpointVariations(creds, binding, VariationUsers(),
                                                 VariationPasswords());
  }
  const std::string& host = Get(creds, "host");
  if (host.empty()) return kit::Error("SRVProtocol with empty host");
  if (kit::Status st = CheckNoUserInfo(host); !st.ok()) return st.error();
  SrvLookup found = LookupSRV(host, *srv_resolver_, fallback_resolver_.get());
  if (found.error) {
    log::Warnf("LookupSRV({}) failed: {}", kit::Quote(host), *found.error);
    return *found.error;
  }
  const size_t total = found.records.size();
  log::Debugf("SRVProtocol for {} returned {} records with cname {}", kit::Quote(host), total,
              kit::Quote(found.cname));
  if (total == 0) return kit::Error(fmt::format("SRVProtocol {} has no SRV records", host));
  std::optional<SrvRecord> picked;
  for (SrvRecord& r : found.records) {
    log::Debugf("{}:{}  priority:{}  weight:{}", r.Target, r.Port, r.Priority, r.Weight);
    r.Target = StripDots(r.Target);
    if (!picked && !r.Target.empty() && r.Port != 0 && r.Port != 65535) picked = r;
  }
  if (!picked) {
    return kit::Error(
        fmt::format("SRVProtocol {} has no valid SRV records (total {})", host, total));
  }
  log::Printf("SRVProtocol {} selected {}:{} (from {})", host, picked->Target, picked->Port, total);
  Creds target = dbconn::Variation(creds, {});
  target["host"] = picked->Target;
  target["port"] = std::to_string(picked->Port);
  std::vector<Creds> out = dbconn::DatabaseVariations(target, {std::string(kAdminDb)});
  out.push_back(std::move(target));
  return out;
}

dbconn::TryResult Driver::TryConnecting(const Creds& creds, const std::string& binding) {
  dbconn::TryResult result;
  result.error = kit::Error(std::string(kNoCandidate));
  auto candidates = Candidates(creds, binding);
  if (!candidates.ok()) {
    result.error = candidates.error();
    return result;
  }
  std::vector<Creds>& list = *candidates;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].empty()) continue;  // struck out by an earlier failure
    auto db = GetDB(list[i]);
    if (i == 0) {
      result.error = db.ok() ? std::nullopt : std::optional<kit::Error>(db.error());
    }
    if (db.ok()) {
      dbconn::LogConnSuccess(list[i], static_cast<int>(i), Get(creds, "db"), "");
      result.conn = std::move(*db);
      result.creds = list[i];
      return result;
    }
    const dbconn::ConnError err = ToConnError(db.error());
    StrikeAfterFailure(list, i, err);
    if (i == 0) {
      dbconn::LogConnFailure(
          "connection failed for ",
          fmt::format("; will try up to {} variations to find usable connection parameters",
                      list.size() - 1),
          list[i], err);
    } else {
      dbconn::LogConnFailure(fmt::format("(variation {}) failed for ", i), "", list[i], err);
    }
  }
  return result;
}

kit::Result<Creds> Driver::SetupUser(const Creds& admin, const std::string& /*binding*/) {
  log::Println("received admin credentials, setting up a monitoring user.");
  log::Debugln("SetupUser: connecting with admin credentials");
  Creds admin_candidate = admin;
  auto db = GetDB(admin_candidate);
  auto wrap = [](std::string_view what, const kit::Error& e) {
    return e.code() ? kit::Error(fmt::format("{} in SetupUser: {}", what, e.text()), *e.code())
                    : kit::Error(fmt::format("{} in SetupUser: {}", what, e.text()));
  };
  if (!db.ok()) return wrap("error connecting to DB as admin", db.error());

  log::Debugln("SetupUser: generating password for monitoring user");
  auto password = generate_password_(kMonitoringPasswordLength);
  if (!password.ok()) return wrap("error generating user password", password.error());

  // The user is made in database admin, where every user the agent is given logs in, whatever
  // database the administrator's map names (the map returned keeps it); its roles are built-in
  // roles of admin.
  std::vector<cmd::Document> roles;
  for (const std::string& role : MonitoringRoles()) {
    roles.push_back(cmd::Document().Append("role", role).Append("db", kAdminDb));
  }
  cmd::Document create;
  create.Append("createUser", kMonitoringUser).Append("pwd", *password).AppendArray("roles", roles);
  auto reply = db->client->RunCommand(kAdminDb, create);
  if (!reply.ok()) return wrap("error creating user", reply.error());

  Creds out;
  for (const auto& [k, v] : admin) {
    if (std::find(kNotKept.begin(), kNotKept.end(), k) == kNotKept.end()) out.emplace(k, v);
  }
  out["user"] = std::string(kMonitoringUser);
  out["pass"] = *password;
  out["host"] = Get(admin, "host");
  out["port"] = Get(admin, "port");
  log::Debugln("SetupUser: user creation complete, returning credentials.");
  return out;
}

}  // namespace tq::connector
