// The client side of SOCKS version 5 (RFC 1928) with user name and password authentication
// (RFC 1929).
#include <fmt/format.h>

#include <string>

#include "transport/xnet/proxy.h"

namespace tq::xnet::proxy {
namespace {

// Opens a connection to a target by way of a SOCKS5 proxy. DialContext dials the proxy through the
// forward dialer, then speaks the protocol in strict turns: a greeting that offers login methods,
// a login if the proxy picks it, and a connect request whose reply is read to its last byte. Atoi
// and ReplyText help it check the port and word the proxy's reply code. The caller gets the
// connection just past the handshake, ready for its own data.
constexpr uint8_t kVersion = 5;
constexpr uint8_t kAuthNone = 0;
constexpr uint8_t kAuthPassword = 2;
constexpr uint8_t kNoAcceptable = 0xff;
constexpr uint8_t kConnect = 1;
constexpr uint8_t kAtypIPv4 = 1;
constexpr uint8_t kAtypDomain = 3;
constexpr uint8_t kAtypIPv6 = 4;

// Empty text means success, and DialContext tests for just that. Codes from 9 up get a general
// wording, so they still count as failures.
std::string_view ReplyText(uint8_t code) {
  switch (code) {
    case 0:
      return "";
    case 1:
      return "general failure";
    case 2:
      return "connection forbidden";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown error";
  }
}

// strconv.Atoi: an optional sign and decimal digits.
std::optional<long> Atoi(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  size_t i = 0;
  // The sign is accepted here and judged by the caller: "+80" gives 80, while "-1" parses and then
  // fails the range check.
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
    if (s.size() == 1) return std::nullopt;
  }
  long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    if (v > 1'000'000'000) return std::nullopt;  // far out of range either way
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

}  // namespace

kit::Result<ConnPtr> Socks5::DialContext(const OpContext& ctx, std::string_view network,
                                         std::string_view address) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return kit::Error("proxy: no support for SOCKS5 proxy connections of type " +
                      std::string(network));
  }
  // Each length travels in one byte, so a password of 256 bytes would announce length 0. Checking
  // before the dial also saves a useless connection.
  if (!CredentialsFit()) return kit::Error(std::string(kSocks5CredentialsTooLong));
  kit::Result<ConnPtr> dialed = forward_->DialContext(ctx, network_, addr_);
  if (!dialed.ok()) return dialed.error();
  ConnPtr conn = std::move(*dialed);
  // The proxy's answers are awaited until the caller's deadline, or for the connect timeout.
  OpContext op = ctx;
  // The deadline is set once and covers the whole handshake, so a proxy that answers slowly at
  // each step gains no extra time.
  if (op.deadline == kNoDeadline) {
    op.deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(kConnectTimeout);
  }
  // Every failure from here on closes the connection (the ConnPtr does on return).
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  const std::string& host = hp->first;
  const std::string& port_text = hp->second;
  std::optional<long> port = Atoi(port_text);
  if (!port) return kit::Error("proxy: failed to parse port number: " + port_text);
  if (*port < 1 || *port > 65535)
    return kit::Error("proxy: port number out of range: " + port_text);

  // Adds the step and the proxy's address to an I/O error, and keeps its code if it has one so
  // that callers can still test for it.
  auto fail = [&](std::string_view stem, const kit::Error& e) {
    std::string text = fmt::format("proxy: {} SOCKS5 proxy at {}: {}", stem, addr_, e.text());
    return e.code() ? kit::Error(std::move(text), *e.code()) : kit::Error(std::move(text));
  };

  std::string buf;
  buf.push_back(static_cast<char>(kVersion));
  // With a user name the greeting is the bytes 5 2 0 2, two methods for the proxy to choose from;
  // without one it is 5 1 0.
  if (!user_.empty()) {
    buf.push_back(2);
    buf.push_back(static_cast<char>(kAuthNone));
    buf.push_back(static_cast<char>(kAuthPassword));
  } else {
    buf.push_back(1);
    buf.push_back(static_cast<char>(kAuthNone));
  }
  if (kit::Status st = conn->Write(buf, op); !st.ok()) {
    return fail("failed to write greeting to", st.error());
  }
  uint8_t reply[4];
  if (kit::Status st = conn->ReadFull(reply, 2, op); !st.ok()) {
    return fail("failed to read greeting from", st.error());
  }
  if (reply[0] != kVersion) {
    return kit::Error(fmt::format("proxy: SOCKS5 proxy at {} has unexpected version {}", addr_,
                                  static_cast<int>(reply[0])));
  }
  if (reply[1] == kNoAcceptable) {
    return kit::Error(fmt::format("proxy: SOCKS5 proxy at {} requires authentication", addr_));
  }
  if (reply[1] == kAuthPassword) {
    buf.clear();
    // The login exchange has its own version number, 1, not kVersion. User "ab" with password "c"
    // is sent as 1, 2, "ab", 1, "c".
    buf.push_back(1);
    buf.push_back(static_cast<char>(user_.size()));
    buf += user_;
    buf.push_back(static_cast<char>(password_.size()));
    buf += password_;
    kit::Status st = conn->Write(buf, op);
    // The request holds the password: it leaves no copy behind.
    std::fill(buf.begin(), buf.end(), '\0');
    if (!st.ok()) return fail("failed to write authentication request to", st.error());
    if (kit::Status rd = conn->ReadFull(reply, 2, op); !rd.ok()) {
      return fail("failed to read authentication reply from", rd.error());
    }
    if (reply[1] != 0) {
      return kit::Error(fmt::format("proxy: SOCKS5 proxy at {} rejected username/password", addr_));
    }
  }

  buf.clear();
  buf.push_back(static_cast<char>(kVersion));
  buf.push_back(static_cast<char>(kConnect));
  buf.push_back(0);
  // An IP literal is sent as 4 or 16 raw bytes. Other hosts go out as names, so the proxy resolves
  // them and no lookup is made here.
  if (std::optional<IP> ip = ParseIP(host)) {
    std::vector<uint8_t> bytes = ip->Bytes();
    buf.push_back(static_cast<char>(ip->Is4() ? kAtypIPv4 : kAtypIPv6));
    buf.append(bytes.begin(), bytes.end());
  } else {
    if (host.size() > 255) return kit::Error("proxy: destination hostname too long: " + host);
    buf.push_back(static_cast<char>(kAtypDomain));
    buf.push_back(static_cast<char>(host.size()));
    buf += host;
  }
  // The high byte goes first: port 443 is sent as 1 and 187.
  buf.push_back(static_cast<char>(*port >> 8));
  buf.push_back(static_cast<char>(*port & 0xff));
  if (kit::Status st = conn->Write(buf, op); !st.ok()) {
    return fail("failed to write connect request to", st.error());
  }
  // Only the fixed part is read here, because the type in reply[3] decides how long the address
  // after it is.
  if (kit::Status st = conn->ReadFull(reply, 4, op); !st.ok()) {
    return fail("failed to read connect reply from", st.error());
  }
  if (std::string_view text = ReplyText(reply[1]); !text.empty()) {
    return kit::Error(fmt::format("proxy: SOCKS5 proxy at {} failed to connect: {}", addr_, text));
  }
  size_t bytes_to_discard = 0;
  switch (reply[3]) {
    case kAtypIPv4:
      bytes_to_discard = 4;
      break;
    case kAtypIPv6:
      bytes_to_discard = 16;
      break;
    case kAtypDomain: {
      uint8_t len;
      if (kit::Status st = conn->ReadFull(&len, 1, op); !st.ok()) {
        return fail("failed to read domain length from", st.error());
      }
      bytes_to_discard = len;
      break;
    }
    default:
      return kit::Error(fmt::format("proxy: got unknown address type {} from SOCKS5 proxy at {}",
                                    static_cast<int>(reply[3]), addr_));
  }
  // One length byte can say at most 255, so this holds the longest name as well as either kind of
  // IP address.
  uint8_t discard[255];
  if (bytes_to_discard > 0) {
    if (kit::Status st = conn->ReadFull(discard, bytes_to_discard, op); !st.ok()) {
      return fail("failed to read address from", st.error());
    }
  }
  // The port ends the reply. Left unread, its two bytes would reach the caller as the target's
  // first data.
  if (kit::Status st = conn->ReadFull(discard, 2, op); !st.ok()) {
    return fail("failed to read port from", st.error());
  }
  return conn;
}

}  // namespace tq::xnet::proxy
