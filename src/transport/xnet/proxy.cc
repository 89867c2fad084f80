#include "transport/xnet/proxy.h"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "foundation/log/log.h"
#include "kit/gotext.h"
#include "kit/redact.h"

namespace tq::xnet::proxy {
namespace {

std::mutex direct_mu;
DialerPtr& DirectSlot() {
  static auto* slot = new DialerPtr(std::make_shared<TimeoutDialer>(std::chrono::nanoseconds(0)));
  return *slot;
}

std::string_view Trim(std::string_view s) {
  const char* kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool ValidPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

// Why a URL makes no SOCKS5 dialer.
enum class Refusal { kNone, kNoHost, kBadHost, kBadPort, kNotSocks, kCredentialsTooLong };

// The dialer FromURL makes of `u` (a host without port gets ":1080", written back into u.host),
// or why there is none.
std::pair<DialerPtr, Refusal> MakeSocks5(Url& u, DialerPtr forward) {
  if (u.host.empty() || u.scheme.empty()) return {nullptr, Refusal::kNoHost};
  std::string user, password;
  if (u.has_user) {
    user = u.user;
    if (u.has_password) password = u.password;
  }
  auto hp = SplitHostPort(u.host);
  if (!hp.ok()) {
    std::string with_port = u.host + ":1080";
    if (!SplitHostPort(with_port).ok()) return {nullptr, Refusal::kBadHost};
    u.host = with_port;
  } else if (!ValidPort(hp->second)) {
    return {nullptr, Refusal::kBadPort};
  }
  if (u.scheme != "socks" && u.scheme != "socks5") return {nullptr, Refusal::kNotSocks};
  auto socks =
      std::make_shared<Socks5>(std::move(user), std::move(password), u.host, std::move(forward));
  if (!socks->CredentialsFit()) return {nullptr, Refusal::kCredentialsTooLong};
  return {std::move(socks), Refusal::kNone};
}

// Why `refusal` leaves a value of the environment unused, in words that quote nothing of it.
std::string_view Unusable(Refusal refusal) {
  switch (refusal) {
    case Refusal::kNone:
      break;
    case Refusal::kNoHost:
      return "it names no host";
    case Refusal::kBadHost:
      return "its host is not valid";
    case Refusal::kBadPort:
      return "its port is not valid";
    case Refusal::kNotSocks:
      return "its scheme is neither socks nor socks5";
    case Refusal::kCredentialsTooLong:
      return kSocks5CredentialsTooLong.substr(std::string_view("proxy: ").size());
  }
  return {};
}

}  // namespace

DialerPtr Direct() {
  std::lock_guard<std::mutex> lock(direct_mu);
  return DirectSlot();
}

void SetDirect(DialerPtr dialer) {
  std::lock_guard<std::mutex> lock(direct_mu);
  DirectSlot() = std::move(dialer);
}

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

kit::Result<DialerPtr> FromURL(Url& u, DialerPtr forward) {
  auto [dialer, refusal] = MakeSocks5(u, std::move(forward));
  switch (refusal) {
    case Refusal::kNone:
      return dialer;
    case Refusal::kNoHost:
      return kit::Error("proxy: invalid URL");
    case Refusal::kBadHost:
      return kit::Error("proxy: invalid Host " + u.host);
    case Refusal::kBadPort:
      return kit::Error("proxy: invalid port in " + u.host);
    case Refusal::kNotSocks:
      return kit::Error("proxy: unknown scheme: " + u.scheme);
    case Refusal::kCredentialsTooLong:
      break;
  }
  return kit::Error(std::string(kSocks5CredentialsTooLong));
}

kit::Status CheckEnvironmentValue(std::string_view name, std::string_view value,
                                  std::string_view scheme) {
  const std::string read = value.find("://") == std::string_view::npos
                               ? std::string(scheme) + "://" + std::string(value)
                               : std::string(value);
  const std::optional<kit::UserInfo> info = kit::FindUserInfo(read);
  if (!info) return kit::Ok();
  // The value's own scheme, whichever it is: what the proxy choice makes of a scheme is its own
  // business; here only the reading of the user information counts.
  std::string own = read.substr(0, info->begin >= 3 ? info->begin - 3 : 0);
  for (char& c : own) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string_view schemes[] = {own};
  const kit::Status checked = CheckUserInfo(read, schemes);
  if (checked.ok()) return checked;
  return kit::Error(std::string(name) + " " + kit::Quote(kit::MaskValue(value)) + ": " +
                    checked.error().text());
}

kit::Result<DialerPtr> FromEnvironment(const EnvLookup& env) {
  DialerPtr direct = Direct();
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string value = env(name);
    if (value.empty()) continue;
    if (kit::Status checked = CheckEnvironmentValue(name, value, "socks"); !checked.ok()) {
      return checked.error();
    }
    if (value.find("://") == std::string::npos) value = "socks://" + value;
    // A value that makes no dialer is said without any of it: one without '@' may hold a
    // password where a host or a port should be.
    kit::Result<Url> u = ParseUrl(value);
    if (!u.ok()) {
      log::Warnf("{} is not used as a SOCKS proxy: it does not parse as a URL", name);
      continue;
    }
    auto [socks, refusal] = MakeSocks5(*u, direct);
    if (!socks) {
      log::Warnf("{} is not used as a SOCKS proxy: {}", name, Unusable(refusal));
      continue;
    }
    std::string no_proxy = env("NO_PROXY");
    if (no_proxy.empty()) no_proxy = env("no_proxy");
    if (no_proxy.empty()) return socks;
    auto per_host = std::make_shared<PerHost>(socks, direct);
    per_host->AddFromString(no_proxy);
    return DialerPtr(std::move(per_host));
  }
  return direct;
}

void PerHost::AddFromString(std::string_view list) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view entry = Trim(list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry.find('/') != std::string_view::npos) {
      if (std::optional<IPNet> net = IPNet::Parse(entry)) AddNetwork(*net);
      continue;
    }
    if (std::optional<IP> ip = ParseIP(entry)) {
      AddIP(*ip);
      continue;
    }
    if (entry.substr(0, 2) == "*.") {
      AddZone(entry.substr(1));
      continue;
    }
    AddHost(entry);
  }
}

void PerHost::AddZone(std::string_view zone) {
  if (!zone.empty() && zone.back() == '.') zone.remove_suffix(1);
  std::string z(zone);
  if (z.empty() || z[0] != '.') z = "." + z;
  bypass_zones_.push_back(std::move(z));
}

void PerHost::AddHost(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  bypass_hosts_.emplace_back(host);
}

const Dialer& PerHost::DialerFor(std::string_view host) const {
  if (std::optional<IP> ip = ParseIP(host)) {
    for (const IPNet& net : bypass_networks_) {
      if (net.Contains(*ip)) return *bypass_;
    }
    for (const IP& b : bypass_ips_) {
      if (b == *ip) return *bypass_;
    }
    return *def_;
  }
  for (const std::string& zone : bypass_zones_) {
    if (host.size() >= zone.size() && host.substr(host.size() - zone.size()) == zone) {
      return *bypass_;
    }
    if (host == std::string_view(zone).substr(1)) return *bypass_;
  }
  for (const std::string& h : bypass_hosts_) {
    if (h == host) return *bypass_;
  }
  return *def_;
}

kit::Result<ConnPtr> PerHost::DialContext(const OpContext& ctx, std::string_view network,
                                          std::string_view address) const {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  return DialerFor(hp->first).DialContext(ctx, network, address);
}

}  // namespace tq::xnet::proxy
