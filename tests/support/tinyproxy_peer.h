// A real HTTP proxy (tinyproxy) for tests, on loopback with a temporary configuration: it
// forwards plain requests and opens CONNECT tunnels to any port, accepts clients from
// 127.0.0.1 only, and, when asked, requires Basic proxy authentication.
#ifndef TQ_TESTS_SUPPORT_TINYPROXY_PEER_H_
#define TQ_TESTS_SUPPORT_TINYPROXY_PEER_H_

#include <memory>
#include <string>

#include "kit/error.h"
#include "support/daemon_peer.h"

namespace tq::support {

class TinyproxyPeer {
 public:
  // With `user` set, clients must log in with `user` and `password`.
  static kit::Result<std::unique_ptr<TinyproxyPeer>> Start(std::string user = "",
                                                           std::string password = "");
  ~TinyproxyPeer();

  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // The daemon's log.
  std::string Log() const;
  // How many connections it opened to destinations so far (from its log).
  int Upstreams() const;

 private:
  TinyproxyPeer() = default;
  std::string dir_;
  uint16_t port_ = 0;
  std::unique_ptr<DaemonProcess> process_;
};

}  // namespace tq::support

#endif  // TQ_TESTS_SUPPORT_TINYPROXY_PEER_H_
