// Addresses and bind strings: an IP address, or an address with a port, read out of text and
// written back in one normal form, so that the addresses a database listens on can be compared
// with configured endpoints.
//
// A bind string is "a.b.c.d:port" for IPv4 (IPv4-mapped IPv6 addresses included) and
// "[ipv6]:port" for IPv6, with the address in its canonical text (see ip.h). Ports are read from
// decimal digits only (leading zeros allowed, 0 accepted, at most 65535).
//
// None of these functions reports an error: text that does not fit gives the empty result.
// All are thread-safe; GetOrResolveBindStr blocks for the name look-up.
#ifndef TQ_TRANSPORT_XNET_BIND_H_
#define TQ_TRANSPORT_XNET_BIND_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/error.h"
#include "transport/xnet/ip.h"

namespace tq::xnet {

// The address in `text` ("1.2.3.4", "::1" or "[::1]"); none for anything else.
std::optional<IP> GetIP(std::string_view text);

// The canonical text of GetIP(text), or "".
std::string GetIPStr(std::string_view text);

// The address and port of "ip:port", "[ipv6]:port" or "ipv6:port" (IPv6 without brackets; the
// last ':' starts the port). An IPv4 address must have at least 7 characters. With
// `accept_zero_host`, "0:port" stands for the IPv6 unspecified address.
std::optional<std::pair<IP, uint16_t>> getIPandPort(std::string_view text, bool accept_zero_host);

// getIPandPort without accept_zero_host, as text and port; {"", 0} when it does not fit.
std::pair<std::string, uint16_t> GetIPandPortStr(std::string_view text);

// The bind string of getIPandPort with accept_zero_host ("0:27017" gives "[::]:27017"), or "".
std::string GetBindStr(std::string_view text);

// Host and port of a "host:port" text that names a host (any name, or an address with or
// without brackets); {"", 0} for text with a blank, ",", "@" or "!", without a port, or with
// an empty or bracketed-wrong host.
std::pair<std::string, uint16_t> SplitHostAndPort(std::string_view text);

// Looks a host name up; the addresses in the resolver's order, or an error.
using HostResolver = std::function<kit::Result<std::vector<IP>>(const std::string& host)>;

// The system resolver (getaddrinfo, no time limit of its own).
kit::Result<std::vector<IP>> SystemResolve(const std::string& host);

// The bind string of `text` when it holds an address and port; otherwise the bind strings of
// every address that `resolve` gives for the host of SplitHostAndPort, in the resolver's order.
// Empty when the text has no host and port or the look-up fails.
std::vector<std::string> GetOrResolveBindStr(std::string_view text,
                                             const HostResolver& resolve = SystemResolve);

}  // namespace tq::xnet

#endif  // TQ_TRANSPORT_XNET_BIND_H_
