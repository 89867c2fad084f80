// IP addresses, networks and host:port texts, read and written the way the rest of the agent
// family reads and writes them.
//
// `IP` holds an IPv4 or IPv6 address. IPv4 addresses and IPv4-mapped IPv6 addresses
// (::ffff:a.b.c.d) are the same value and print as dotted IPv4; other IPv6 addresses print in
// the canonical form of RFC 5952 (lower-case groups without leading zeros, the longest run of
// two or more zero groups, the first on a tie, written as "::").
//
// All functions are pure and thread-safe.
#ifndef TQ_TRANSPORT_XNET_IP_H_
#define TQ_TRANSPORT_XNET_IP_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace tq::xnet {

class IP {
 public:
  // The IPv6 unspecified address "::".
  IP() = default;
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP V6(const std::array<uint8_t, 16>& bytes);

  // True for IPv4 addresses, including IPv4-mapped IPv6 ones.
  bool Is4() const;
  // 4 bytes when Is4(), else 16.
  std::vector<uint8_t> Bytes() const;
  // The 16-byte form (IPv4 as ::ffff:a.b.c.d).
  const std::array<uint8_t, 16>& Bytes16() const { return b_; }
  bool IsLoopback() const;
  // Dotted IPv4 or RFC 5952 IPv6 text.
  std::string String() const;

  friend bool operator==(const IP&, const IP&) = default;

 private:
  std::array<uint8_t, 16> b_{};
};

// Parses an IPv4 ("a.b.c.d", decimal parts 0-255 without leading zeros) or IPv6 address
// (no brackets, no zone). None when the text is not an address.
std::optional<IP> ParseIP(std::string_view s);

// A network: an address with a prefix length, of the family the text was written in.
class IPNet {
 public:
  // Parses "address/bits" (IPv4 bits 0-32, IPv6 bits 0-128, decimal). The address is masked.
  static std::optional<IPNet> Parse(std::string_view cidr);

  // An IPv4 network contains only IPv4 addresses (mapped ones included); an IPv6 network only
  // other IPv6 addresses.
  bool Contains(const IP& ip) const;
  std::string String() const;

 private:
  IP ip_;
  int bits_ = 0;  // prefix length within the family
  bool v4_ = false;
};

// Splits "host:port", "[host]:port" or "[host%zone]:port" into host (brackets removed) and
// port. The port may be empty. Errors read "address <text>: missing port in address",
// "... too many colons in address", "... missing ']' in address", "... unexpected '[' in
// address", "... unexpected ']' in address".
kit::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// "host:port", with brackets around a host that contains ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace tq::xnet

#endif  // TQ_TRANSPORT_XNET_IP_H_
