#include "transport/xnet/netsetup.h"

#include <cctype>

#include "foundation/log/log.h"
#include "kit/gotext.h"
#include "kit/redact.h"
#include "transport/xnet/dialer.h"
#include "transport/xnet/ip.h"
#include "transport/xnet/proxy.h"
#include "transport/xnet/roots.h"

namespace tq::xnet {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// A proxy setting of the environment, variable `name`: a URL, or a host[:port] that means
// http://host[:port]; refused when its user information would be misread
// (proxy::CheckEnvironmentValue), so that no request is sent to a host read out of a password.
kit::Result<std::optional<Url>> ParseProxySetting(std::string_view name, std::string_view value) {
  if (value.empty()) return std::optional<Url>();
  if (kit::Status checked = proxy::CheckEnvironmentValue(name, value, "http"); !checked.ok()) {
    return checked.error();
  }
  kit::Result<Url> u = ParseUrl(value);
  if (u.ok() && !u->scheme.empty() && !u->host.empty()) return std::optional<Url>(*u);
  if (value.find("://") == std::string_view::npos) {
    kit::Result<Url> with_scheme = ParseUrl("http://" + std::string(value));
    if (with_scheme.ok() && !with_scheme->host.empty()) return std::optional<Url>(*with_scheme);
  }
  std::string cause = u.ok() ? std::string("no host") : u.error().text();
  return kit::Error("invalid proxy address " + kit::Quote(kit::MaskValue(value)) + ": " + cause);
}

// NO_PROXY, as read once.
struct NoProxy {
  bool all = false;
  std::vector<IPNet> networks;
  struct IPEntry {
    IP ip;
    std::string port;
  };
  std::vector<IPEntry> ips;
  struct Domain {
    std::string suffix;  // begins with "."
    std::string port;
    bool match_host;  // the entry also names the domain itself
  };
  std::vector<Domain> domains;

  explicit NoProxy(std::string_view list) {
    size_t start = 0;
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      std::string entry = Lower(TrimSpace(list.substr(
          start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
      start = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
      if (entry.empty()) continue;
      if (entry == "*") {
        all = true;
        return;
      }
      if (auto net = IPNet::Parse(entry)) {
        networks.push_back(*net);
        continue;
      }
      std::string host = entry, port;
      if (auto hp = SplitHostPort(entry); hp.ok()) {
        host = hp->first;
        port = hp->second;
        if (host.empty()) continue;
      }
      if (auto ip = ParseIP(host)) {
        ips.push_back({*ip, port});
        continue;
      }
      if (host.rfind("*.", 0) == 0) host.erase(0, 1);
      bool match_host = false;
      if (host[0] != '.') {
        match_host = true;
        host = "." + host;
      }
      domains.push_back({host, port, match_host});
    }
  }

  bool UseProxy(const std::string& addr) const {
    auto hp = SplitHostPort(addr);
    if (!hp.ok()) return false;
    const std::string& port = hp->second;
    std::string host = Lower(TrimSpace(hp->first));
    if (host == "localhost") return false;
    std::optional<IP> ip = ParseIP(host);
    if (ip && ip->IsLoopback()) return false;
    if (all) return false;
    if (ip) {
      for (const IPNet& n : networks) {
        if (n.Contains(*ip)) return false;
      }
      for (const IPEntry& e : ips) {
        if (e.ip == *ip && (e.port.empty() || e.port == port)) return false;
      }
    }
    for (const Domain& d : domains) {
      bool suffix = host.size() >= d.suffix.size() &&
                    host.compare(host.size() - d.suffix.size(), d.suffix.size(), d.suffix) == 0;
      if ((suffix || (d.match_host && host == d.suffix.substr(1))) &&
          (d.port.empty() || d.port == port)) {
        return false;
      }
    }
    return true;
  }
};

// A variable of the environment as read: the upper-case name, else the lower-case one.
struct EnvValue {
  const char* name;
  std::string value;
};

EnvValue EnvAny(const std::function<std::string(const char*)>& env, const char* upper,
                const char* lower) {
  std::string v = env(upper);
  if (!v.empty()) return {upper, std::move(v)};
  return {lower, env(lower)};
}

// The proxy settings of the environment, read once.
struct ProxyEnvironment {
  EnvValue http;
  EnvValue https;
  EnvValue no_proxy;
};

ProxyEnvironment ReadProxyEnvironment(const std::function<std::string(const char*)>& env) {
  return {EnvAny(env, "HTTP_PROXY", "http_proxy"), EnvAny(env, "HTTPS_PROXY", "https_proxy"),
          EnvAny(env, "NO_PROXY", "no_proxy")};
}

ProxyFunc ProxyFrom(const ProxyEnvironment& read) {
  auto http = ParseProxySetting(read.http.name, read.http.value);
  auto https = ParseProxySetting(read.https.name, read.https.value);
  auto no_proxy = std::make_shared<const NoProxy>(read.no_proxy.value);
  return [http, https, no_proxy](const Url& u) -> kit::Result<std::optional<Url>> {
    const kit::Result<std::optional<Url>>* chosen = nullptr;
    if (u.scheme == "https") {
      chosen = &https;
    } else if (u.scheme == "http") {
      chosen = &http;
    } else {
      return std::optional<Url>();
    }
    if (!chosen->ok()) return chosen->error();
    if (!chosen->value()) return std::optional<Url>();
    std::string port = u.Port();
    if (port.empty()) port = u.scheme == "https" ? "443" : "80";
    if (!no_proxy->UseProxy(JoinHostPort(u.Hostname(), port))) return std::optional<Url>();
    return chosen->value();
  };
}

}  // namespace

ProxyFunc ProxyFromEnvironment(const std::function<std::string(const char*)>& env) {
  return ProxyFrom(ReadProxyEnvironment(env));
}

ProxyFunc FixedProxy(Url proxy) {
  return [proxy = std::move(proxy)](const Url& u) -> kit::Result<std::optional<Url>> {
    if (u.host.rfind("169.254.", 0) == 0) return std::optional<Url>();
    return std::optional<Url>(proxy);
  };
}

kit::Status NetSetup(std::string_view proxy_uri, bool override_os_certs, bool skip_certs) {
  TransportSettings settings;  // the timeouts of the service transport are its defaults
  if (skip_certs) {
    settings.skip_verify = true;
    log::Warnf(
        "skip-certs is set: TLS certificates of the service are not verified; anyone on the path "
        "can read and change the agent's traffic");
  }
  auto direct = std::make_shared<TimeoutDialer>(settings.connect_timeout);
  settings.dialer = direct;
  proxy::SetDirect(direct);

  if (proxy_uri == "auto") {
    kit::Result<proxy::DialerPtr> from_env = proxy::FromEnvironment();
    if (!from_env.ok()) return from_env.error();
    if (*from_env == proxy::Direct()) {
      // The HTTP proxies meet the check the SOCKS ones met, as read: without scheme, http://.
      const ProxyEnvironment read = ReadProxyEnvironment(proxy::GetEnv);
      for (const EnvValue* proxy : {&read.http, &read.https}) {
        if (proxy->value.empty()) continue;
        kit::Status checked = proxy::CheckEnvironmentValue(proxy->name, proxy->value, "http");
        if (!checked.ok()) return checked;
      }
      settings.proxy = ProxyFrom(read);
    } else {
      settings.dialer = *from_env;
    }
  } else if (!proxy_uri.empty()) {
    kit::Result<Url> u = ParseUrl(proxy_uri);
    if (!u.ok()) return u.error();
    if (u->scheme == "http" || u->scheme == "https") {
      settings.proxy = FixedProxy(*u);
    } else if (u->scheme == "socks" || u->scheme == "socks5") {
      kit::Result<proxy::DialerPtr> socks = proxy::FromURL(*u, direct);
      if (!socks.ok()) return socks.error();
      settings.dialer = *socks;
    } else {
      return kit::Error("unknown scheme " + u->scheme);
    }
  }

  kit::Result<std::shared_ptr<Transport>> transport = Transport::Make(std::move(settings));
  if (!transport.ok()) return transport.error();
  SetDefaultTransport(*transport);
  if (override_os_certs) loadCaRootCerts();
  SetDefaultClient(std::make_shared<Client>(kClientTimeout));
  return kit::Ok();
}

}  // namespace tq::xnet
