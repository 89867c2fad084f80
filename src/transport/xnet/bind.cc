/*
 * Reads addresses, ports and host names out of text and writes them back in one form. A literal
 * address runs through getIPandPort, which cuts off the port, passes the rest to GetIP and gives
 * nothing if either half fails; the string functions turn that into empty text.
 * GetOrResolveBindStr tries this path first and turns to SplitHostAndPort and a resolver only when
 * it yields nothing. No state is kept between calls.
 */
#include "transport/xnet/bind.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace tq::xnet {
namespace {

std::optional<uint16_t> ParsePort(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so v is at most 65535 when the next one arrives and v * 10 + 9
    // cannot pass 655359, however long the text. "65536" fails on its last digit; "00080" gives
    // 80.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

// Empty pieces are kept, so there is one more part than separators: "a::b" at ":" gives "a", ""
// and "b". The parts are views into `s` and must not outlive its characters. `sep` must not be
// empty, or `start` would stop advancing.
std::vector<std::string_view> SplitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

std::string BindOf(const IP& ip, uint16_t port) {
  if (ip.Is4()) return ip.String() + ":" + std::to_string(port);
  std::string out = "[";  // appended, as g++ 12 at -O3 warns wrongly on "[" + <temporary>
  out += ip.String();
  out += "]:";
  out += std::to_string(port);
  return out;
}

}  // namespace

std::optional<IP> GetIP(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  if (text.front() == '[') {
    if (text.back() != ']') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  return ParseIP(text);
}

std::string GetIPStr(std::string_view text) {
  std::optional<IP> ip = GetIP(text);
  return ip ? ip->String() : std::string();
}

std::optional<std::pair<IP, uint16_t>> getIPandPort(std::string_view text, bool accept_zero_host) {
  // The shortest address with a port is "::" plus ":" and one digit, four characters. Only the
  // zero host fits in three, as in "0:1".
  if (text.size() < 4 && !(text.size() == 3 && accept_zero_host)) return std::nullopt;
  auto with = [](std::string_view ip_text,
                 std::string_view port_text) -> std::optional<std::pair<IP, uint16_t>> {
    std::optional<uint16_t> port = ParsePort(port_text);
    if (!port) return std::nullopt;
    std::optional<IP> ip = GetIP(ip_text);
    if (!ip) return std::nullopt;
    return std::make_pair(*ip, *port);
  };
  if (text.front() == '[') {
    // The cut at "]:" removes both brackets: "[::1]:80" gives "::1" and "80". A second "]:" makes
    // three parts and is refused.
    std::vector<std::string_view> parts = SplitAll(text.substr(1), "]:");
    if (parts.size() != 2 || parts[0].size() < 2 || parts[1].empty()) return std::nullopt;
    return with(parts[0], parts[1]);
  }
  std::vector<std::string_view> parts = SplitAll(text, ":");
  if (parts.size() == 2 && parts[0].size() >= 7 && !parts[1].empty()) {
    return with(parts[0], parts[1]);
  }
  if (parts.size() == 2 && accept_zero_host && parts[0] == "0" && !parts[1].empty()) {
    std::optional<uint16_t> port = ParsePort(parts[1]);
    if (!port) return std::nullopt;
    return std::make_pair(IP(), *port);
  }
  // Two or more colons are taken as IPv6 without brackets, and the last group is always the port:
  // "fe80::1:2" is fe80::1 with port 2.
  if (parts.size() > 2) {
    size_t last = text.rfind(':');
    return with(text.substr(0, last), text.substr(last + 1));
  }
  return std::nullopt;
}

std::pair<std::string, uint16_t> GetIPandPortStr(std::string_view text) {
  auto r = getIPandPort(text, false);
  if (!r) return {"", 0};
  return {r->first.String(), r->second};
}

std::string GetBindStr(std::string_view text) {
  auto r = getIPandPort(text, true);
  if (!r) return "";
  return BindOf(r->first, r->second);
}

std::pair<std::string, uint16_t> SplitHostAndPort(std::string_view text) {
  if (text.find_first_of(" ,@!") != std::string_view::npos) return {"", 0};
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon == text.size() - 1) return {"", 0};
  std::string_view host = text.substr(0, colon);
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  // One bracket has been taken from each end; one that remains is inside the name, as in
  // "[a]b]:80", which leaves "a]b".
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return {"", 0};
  std::optional<uint16_t> port = ParsePort(text.substr(colon + 1));
  if (!port) return {"", 0};
  return {std::string(host), *port};
}

kit::Result<std::vector<IP>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type, giving duplicates
  // in the result.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return kit::Error("lookup " + host + ": " + gai_strerror(rc));
  }
  std::vector<IP> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      // sin_addr is in network byte order, so its bytes in memory already run from the first
      // number of the dotted text to the last.
      const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      out.push_back(IP::V4(b[0], b[1], b[2], b[3]));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.push_back(IP::V6(b));
    }
  }
  freeaddrinfo(res);
  return out;
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text, const HostResolver& resolve) {
  std::string bind = GetBindStr(text);
  if (!bind.empty()) return {bind};
  auto [host, port] = SplitHostAndPort(text);
  if (host.empty()) return {};
  kit::Result<std::vector<IP>> ips = resolve(host);
  if (!ips.ok()) return {};
  std::vector<std::string> out;
  for (const IP& ip : *ips) {
    std::string s = GetIPStr(ip.String());
    if (s.empty()) continue;
    // Mapped addresses are written dotted, so a colon in the canonical text means IPv6 and the
    // need for brackets.
    if (s.find(':') != std::string::npos) {
      out.push_back("[" + s + "]:" + std::to_string(port));
    } else {
      out.push_back(s + ":" + std::to_string(port));
    }
  }
  return out;
}

}  // namespace tq::xnet
