#include "transport/xnet/proxy.h"

#include <cstdlib>
#include <mutex>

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
  if (u.host.empty() || u.scheme.empty()) return kit::Error("proxy: invalid URL");
  std::string user, password;
  if (u.has_user) {
    user = u.user;
    if (u.has_password) password = u.password;
  }
  auto hp = SplitHostPort(u.host);
  if (!hp.ok()) {
    std::string with_port = u.host + ":1080";
    if (!SplitHostPort(with_port).ok()) return kit::Error("proxy: invalid Host " + u.host);
    u.host = with_port;
  } else if (!ValidPort(hp->second)) {
    return kit::Error("proxy: invalid port in " + u.host);
  }
  if (u.scheme == "socks" || u.scheme == "socks5") {
    auto socks =
        std::make_shared<Socks5>(std::move(user), std::move(password), u.host, std::move(forward));
    if (!socks->CredentialsFit()) return kit::Error(std::string(kSocks5CredentialsTooLong));
    return DialerPtr(std::move(socks));
  }
  return kit::Error("proxy: unknown scheme: " + u.scheme);
}

DialerPtr FromEnvironment(const EnvLookup& env) {
  DialerPtr direct = Direct();
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string value = env(name);
    if (value.empty()) continue;
    if (value.find("://") == std::string::npos) value = "socks://" + value;
    kit::Result<Url> u = ParseUrl(value);
    if (!u.ok()) continue;
    kit::Result<DialerPtr> socks = FromURL(*u, direct);
    if (!socks.ok()) continue;
    std::string no_proxy = env("NO_PROXY");
    if (no_proxy.empty()) no_proxy = env("no_proxy");
    if (no_proxy.empty()) return *socks;
    auto per_host = std::make_shared<PerHost>(*socks, direct);
    per_host->AddFromString(no_proxy);
    return per_host;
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
