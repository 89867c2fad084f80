// The process-wide HTTP transport set-up, and the proxy choices it can install.
//
// NetSetup runs once at start-up, before any request: it makes the default transport (connect
// timeout 30 s, TLS handshake 15 s, response headers 30 s, idle connections closed after
// 180 s), installs its dialer as the direct dialer of the proxy choice, picks the proxy from
// option proxy-uri, switches certificate checks off for skip-certs (with a WARN line) and
// loads the built-in root certificates for override-os-certs; then the default client gets a
// 60 s limit per request.
//
// proxy-uri:
//   ""                no proxy
//   "auto"            a SOCKS proxy from SOCKS_SERVER / ALL_PROXY / all_proxy (with NO_PROXY),
//                     else HTTP_PROXY / HTTPS_PROXY / NO_PROXY as ProxyFromEnvironment reads them;
//                     every value read meets proxy::CheckEnvironmentValue, whose error is returned
//                     (such as `HTTP_PROXY "http://u:****@proxy:3128": ...`)
//   http(s)://...     that proxy for every request, except hosts beginning with "169.254."
//   socks(5)://...    that SOCKS5 proxy for every connection
//   anything else     the error "unknown scheme <scheme>"; a URL that does not parse, its error
#ifndef TQ_TRANSPORT_XNET_NETSETUP_H_
#define TQ_TRANSPORT_XNET_NETSETUP_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "transport/xnet/http.h"
#include "transport/xnet/url.h"

namespace tq::xnet {

inline constexpr std::chrono::nanoseconds kClientTimeout = std::chrono::seconds(60);

kit::Status NetSetup(std::string_view proxy_uri, bool override_os_certs, bool skip_certs);

// The proxy that the environment gives a request, read once when this is called:
// HTTPS_PROXY (https_proxy) for https URLs, HTTP_PROXY (http_proxy) for http URLs; a value
// without scheme counts as http://. No proxy for "localhost", loopback addresses and hosts that
// NO_PROXY (no_proxy) lists: "*" (all), IP addresses, CIDR networks, domain names (which also
// cover their sub-domains; a leading "." or "*." is allowed), each optionally with ":port".
ProxyFunc ProxyFromEnvironment(const std::function<std::string(const char*)>& env);

// `proxy` for every request, except those whose URL host begins with "169.254." (link-local
// addresses such as cloud metadata services), which connect directly.
ProxyFunc FixedProxy(Url proxy);

}  // namespace tq::xnet

#endif  // TQ_TRANSPORT_XNET_NETSETUP_H_
