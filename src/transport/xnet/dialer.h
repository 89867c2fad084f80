// Dialers: what opens the agent's TCP connections, directly or through a proxy.
//
// `Dialer` is the one interface every way of connecting implements: the direct dialer with a
// connect timeout (here), the SOCKS5 dialer and the bypass-list dialer `PerHost` (proxy.h).
// Dialers are immutable once built and may dial from any number of tasks at once.
//
// This header pulls in Boost.Asio (through conn.h).
#ifndef TQ_TRANSPORT_XNET_DIALER_H_
#define TQ_TRANSPORT_XNET_DIALER_H_

#include <chrono>
#include <memory>
#include <string_view>

#include "kit/error.h"
#include "transport/xnet/conn.h"

namespace tq::xnet {

using ConnPtr = std::unique_ptr<Conn>;

class Dialer {
 public:
  virtual ~Dialer() = default;

  // Opens a connection over `network` ("tcp", "tcp4" or "tcp6") to `address` ("host:port"),
  // giving up at ctx's deadline or when its canceler fires.
  virtual kit::Result<ConnPtr> DialContext(const OpContext& ctx, std::string_view network,
                                           std::string_view address) const = 0;

  // DialContext without deadline or cancellation of the caller's own.
  kit::Result<ConnPtr> Dial(std::string_view network, std::string_view address) const {
    return DialContext(OpContext{}, network, address);
  }
};

// The transport's connect timeout (30 s) and the keep-alive period of its connections.
inline constexpr std::chrono::nanoseconds kConnectTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds KeepAlivePeriod(std::chrono::nanoseconds connect) {
  return connect * 3 / 4;
}

// Opens a TCP connection directly: resolves the host (unless it is an address), tries its
// addresses in the resolver's order, and sets TCP keep-alive with a period of
// `connect_timeout` * 3 / 4 (15 s without timeout). The whole dial, name look-up included,
// ends after `connect_timeout` (0: no limit of its own) or at ctx's end, whichever is first.
// On failure it logs at DEBUG "Dial(<ctx given>, <network>, <address>, <connect timeout>,
// <rw timeout>) failed: <error>". Errors read "dial tcp <address>: connect: connection
// refused", "dial tcp <address>: i/o timeout", "dial tcp: lookup <host>: <reason>".
kit::Result<ConnPtr> Dial(const OpContext* ctx, std::string_view network, std::string_view address,
                          std::chrono::nanoseconds connect_timeout);

// The dialer that Dial above implements, with a fixed connect timeout.
class TimeoutDialer : public Dialer {
 public:
  explicit TimeoutDialer(std::chrono::nanoseconds dial_timeout) : dial_timeout_(dial_timeout) {}
  kit::Result<ConnPtr> DialContext(const OpContext& ctx, std::string_view network,
                                   std::string_view address) const override;
  std::chrono::nanoseconds dial_timeout() const { return dial_timeout_; }

 private:
  std::chrono::nanoseconds dial_timeout_;
};

}  // namespace tq::xnet

#endif  // TQ_TRANSPORT_XNET_DIALER_H_
