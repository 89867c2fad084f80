#include "transport/xnet/ip.h"

#include <fmt/format.h>

#include <charconv>

namespace tq::xnet {
namespace {

constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted decimal IPv4: exactly four parts of 1-3 digits, each at most 255, no leading zeros.
bool ParseV4(std::string_view s, uint8_t out[4]) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    size_t start = i;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      if (v > 255 || i - start >= 3) return false;
      ++i;
    }
    if (i - start > 1 && s[start] == '0') return false;
    out[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

bool ParseV6(std::string_view s, std::array<uint8_t, 16>& out) {
  out.fill(0);
  int ellipsis = -1;  // byte index where "::" stands
  size_t i = 0;
  int n = 0;  // bytes filled
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return true;
  }
  while (i < s.size()) {
    // One group of 1-4 hex digits, or a trailing dotted IPv4 address.
    size_t start = i;
    int v = 0;
    while (i < s.size() && HexValue(s[i]) >= 0) {
      v = v * 16 + HexValue(s[i]);
      ++i;
      if (i - start > 4) return false;
    }
    if (i == start) return false;
    if (i < s.size() && s[i] == '.') {
      // IPv4 tail: only in the last 4 bytes' place.
      if (ellipsis < 0 && n != 12) return false;
      if (n + 4 > 16) return false;
      uint8_t v4[4];
      if (!ParseV4(s.substr(start), v4)) return false;
      for (int k = 0; k < 4; ++k) out[n++] = v4[k];
      i = s.size();
      break;
    }
    if (n + 2 > 16) return false;
    out[n++] = static_cast<uint8_t>(v >> 8);
    out[n++] = static_cast<uint8_t>(v);
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return false;  // a second "::"
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // trailing single ':'
    }
  }
  if (n < 16) {
    if (ellipsis < 0) return false;
    int shift = 16 - n;
    for (int k = n - 1; k >= ellipsis; --k) out[k + shift] = out[k];
    for (int k = ellipsis; k < ellipsis + shift; ++k) out[k] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  return true;
}

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  std::copy(kV4Prefix.begin(), kV4Prefix.end(), ip.b_.begin());
  ip.b_[12] = a;
  ip.b_[13] = b;
  ip.b_[14] = c;
  ip.b_[15] = d;
  return ip;
}

IP IP::V6(const std::array<uint8_t, 16>& bytes) {
  IP ip;
  ip.b_ = bytes;
  return ip;
}

bool IP::Is4() const { return std::equal(kV4Prefix.begin(), kV4Prefix.end(), b_.begin()); }

std::vector<uint8_t> IP::Bytes() const {
  if (Is4()) return std::vector<uint8_t>(b_.begin() + 12, b_.end());
  return std::vector<uint8_t>(b_.begin(), b_.end());
}

bool IP::IsLoopback() const {
  if (Is4()) return b_[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (b_[i] != 0) return false;
  }
  return b_[15] == 1;
}

std::string IP::String() const {
  if (Is4()) return fmt::format("{}.{}.{}.{}", b_[12], b_[13], b_[14], b_[15]);
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b_[2 * i] << 8 | b_[2 * i + 1]);
  // Longest run of at least two zero groups; the first one on a tie.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i >= 2 && j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::optional<IP> ParseIP(std::string_view s) {
  uint8_t v4[4];
  if (ParseV4(s, v4)) return IP::V4(v4[0], v4[1], v4[2], v4[3]);
  if (s.find(':') == std::string_view::npos) return std::nullopt;
  std::array<uint8_t, 16> b;
  if (!ParseV6(s, b)) return std::nullopt;
  return IP::V6(b);
}

std::optional<IPNet> IPNet::Parse(std::string_view cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = cidr.substr(0, slash);
  std::string_view bits_text = cidr.substr(slash + 1);
  bool v4 = addr.find(':') == std::string_view::npos;
  std::optional<IP> ip = ParseIP(addr);
  if (!ip) return std::nullopt;
  if (bits_text.empty() || bits_text.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits_text.size() > 1 && bits_text[0] == '0') return std::nullopt;
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  IPNet net;
  net.v4_ = v4;
  net.bits_ = bits;
  std::array<uint8_t, 16> b = ip->Bytes16();
  int total = v4 ? 96 + bits : bits;  // prefix within the 16-byte form
  for (int i = 0; i < 16; ++i) {
    int keep = total - i * 8;
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<uint8_t>(b[i] & (0xff << (8 - keep)));
  }
  net.ip_ = IP::V6(b);
  return net;
}

bool IPNet::Contains(const IP& ip) const {
  if (ip.Is4() != v4_) return false;
  int total = v4_ ? 96 + bits_ : bits_;
  const auto& a = ip.Bytes16();
  const auto& n = ip_.Bytes16();
  for (int i = 0; i < 16; ++i) {
    int keep = total - i * 8;
    if (keep <= 0) break;
    uint8_t mask = keep >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - keep));
    if ((a[i] & mask) != n[i]) return false;
  }
  return true;
}

std::string IPNet::String() const { return ip_.String() + "/" + std::to_string(bits_); }

kit::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    return kit::Error(fmt::format("address {}: {}", hostport, why));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return fail(kTooManyColons);
      return fail(kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return std::pair<std::string, std::string>(std::string(host),
                                             std::string(hostport.substr(i + 1)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace tq::xnet
