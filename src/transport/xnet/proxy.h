// Proxy choice for TCP connections: SOCKS5 dialers made from a URL or from the environment,
// and `PerHost`, which sends the hosts of a bypass list to the direct dialer.
//
//   FromURL          "socks5://user:password@host:port" -> a SOCKS5 dialer (port 1080 when
//                    none is given)
//   FromEnvironment  the first of SOCKS_SERVER, ALL_PROXY, all_proxy that makes a SOCKS5 dialer,
//                    wrapped in a PerHost for NO_PROXY (or no_proxy); the direct dialer when none;
//                    an error when a value it reads fails CheckEnvironmentValue
//   Socks5           the client side of SOCKS version 5 (RFC 1928), CONNECT only, with user
//                    name and password authentication (RFC 1929); names are passed to the proxy
//                    unresolved
//
// Passwords never appear in error texts.
//
// Thread-safety: dialers are immutable once built (PerHost: once its lists are filled) and may
// dial from any number of tasks at once. SetDirect is meant for the start-up path.
//
// This header pulls in Boost.Asio (through dialer.h).
#ifndef TQ_TRANSPORT_XNET_PROXY_H_
#define TQ_TRANSPORT_XNET_PROXY_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "transport/xnet/dialer.h"
#include "transport/xnet/ip.h"
#include "transport/xnet/url.h"

namespace tq::xnet::proxy {

using DialerPtr = std::shared_ptr<const Dialer>;

// The direct dialer: at first a plain dialer without a timeout of its own; the transport set-up
// replaces it by its dialer with the connect timeout before anything else of this package runs.
DialerPtr Direct();
void SetDirect(DialerPtr dialer);

// A SOCKS5 dialer for `u` (scheme "socks" or "socks5"), reaching the proxy through `forward`.
// A host without port gets ":1080" (written back into u.host). Errors: "proxy: invalid URL",
// "proxy: invalid Host <host>", "proxy: invalid port in <host>", "proxy: unknown scheme:
// <scheme>".
kit::Result<DialerPtr> FromURL(Url& u, DialerPtr forward);

// Reads an environment variable ("" when unset).
using EnvLookup = std::function<std::string(const char* name)>;
std::string GetEnv(const char* name);

// Whether a URL parser reads the user information of `value`, the proxy that environment
// variable `name` gives, as kit::FindUserInfo does (xnet::CheckUserInfo with the value's own
// scheme), on the value with `scheme` and "://" in front when it holds no "://" (as it is then
// read). Else an error naming the variable and quoting the value with its user information
// masked, such as `HTTP_PROXY "http://u:****@proxy:3128": <CheckUserInfo's reason>`: so no host
// is ever read out of a password.
kit::Status CheckEnvironmentValue(std::string_view name, std::string_view value,
                                  std::string_view scheme);

// The SOCKS proxy of the environment (see the file comment). The variables are read in turn, each
// value ("socks://" in front when it holds no "://") checked by CheckEnvironmentValue, whose error
// is returned. A value that does not parse or that FromURL refuses is skipped with one WARN line
// naming the variable and why, quoting nothing of the value.
kit::Result<DialerPtr> FromEnvironment(const EnvLookup& env = GetEnv);

// A dialer that dials the hosts of its bypass list with `bypass` and all others with `def`.
// Names are compared exactly (case-sensitive, never resolved); networks and addresses apply to
// hosts written as IP addresses only, zones and names to hosts written as names only.
class PerHost : public Dialer {
 public:
  PerHost(DialerPtr def, DialerPtr bypass) : def_(std::move(def)), bypass_(std::move(bypass)) {}

  // Splits `address` into host and port (a failure is returned unchanged) and dials the whole
  // address with the dialer DialerFor(host) chooses.
  kit::Result<ConnPtr> DialContext(const OpContext& ctx, std::string_view network,
                                   std::string_view address) const override;

  // The dialer for `host` (no port).
  const Dialer& DialerFor(std::string_view host) const;

  // Adds the comma-separated entries of `list`: "a.b.c.d/n" networks (invalid ones dropped),
  // IP addresses, "*.zone" zones and host names (one trailing '.' dropped).
  void AddFromString(std::string_view list);
  void AddIP(const IP& ip) { bypass_ips_.push_back(ip); }
  void AddNetwork(const IPNet& net) { bypass_networks_.push_back(net); }
  // "example.com", ".example.com" or "example.com." all bypass example.com and its sub-domains.
  void AddZone(std::string_view zone);
  void AddHost(std::string_view host);

  const DialerPtr& def() const { return def_; }
  const DialerPtr& bypass() const { return bypass_; }

 private:
  DialerPtr def_;
  DialerPtr bypass_;
  std::vector<IPNet> bypass_networks_;
  std::vector<IP> bypass_ips_;
  std::vector<std::string> bypass_zones_;
  std::vector<std::string> bypass_hosts_;
};

// What RFC 1929's one length byte limits a SOCKS5 user name and password to, and the error of
// credentials beyond it.
inline constexpr size_t kSocks5MaxCredential = 255;
inline constexpr std::string_view kSocks5CredentialsTooLong =
    "proxy: a SOCKS5 user name or password holds more than 255 bytes, the most the protocol can "
    "carry";

// The SOCKS5 client. The proxy's answers are awaited until ctx's deadline, or for the connect
// timeout when the caller gives none; a proxy that stalls, answers garbage or closes early
// fails the dial with the step's error ("proxy: failed to read greeting from SOCKS5 proxy at
// <addr>: EOF", "... : read tcp ...: i/o timeout", "proxy: SOCKS5 proxy at <addr> has
// unexpected version 4", ...).
// A user name or password longer than the 255 bytes its one length byte can say fails every
// dial with kSocks5CredentialsTooLong before anything is sent; FromURL refuses it at once.
class Socks5 : public Dialer {
 public:
  Socks5(std::string user, std::string password, std::string addr, DialerPtr forward)
      : user_(std::move(user)),
        password_(std::move(password)),
        addr_(std::move(addr)),
        forward_(std::move(forward)) {}

  // `network` must be "tcp", "tcp4" or "tcp6"; `address` is the destination.
  kit::Result<ConnPtr> DialContext(const OpContext& ctx, std::string_view network,
                                   std::string_view address) const override;

  const std::string& user() const { return user_; }
  const std::string& addr() const { return addr_; }
  const DialerPtr& forward() const { return forward_; }
  bool has_password() const { return !password_.empty(); }
  // Whether the user name and the password each fit the protocol's 255 bytes.
  bool CredentialsFit() const {
    return user_.size() <= kSocks5MaxCredential && password_.size() <= kSocks5MaxCredential;
  }

 private:
  std::string user_;
  std::string password_;
  std::string network_ = "tcp";
  std::string addr_;
  DialerPtr forward_;
};

}  // namespace tq::xnet::proxy

#endif  // TQ_TRANSPORT_XNET_PROXY_H_
