// SOCKS5 peers for tests, all on loopback:
//   DantePeer            a real dante-server (danted) with a temporary configuration, with no
//                        authentication or with the user name/password method, which checks
//                        system accounts;
//   SystemUser           a throwaway system account for that method (only when running as root);
//   EchoServer           a TCP server that echoes what it receives, as the destination;
//   ScriptedSocksServer  a SOCKS5 server that follows a script of steps, for replies that a real
//                        server never gives (garbage, early close, stall, odd reply codes); it
//                        records what the client sent.
#ifndef TQ_TESTS_SUPPORT_SOCKS_PEER_H_
#define TQ_TESTS_SUPPORT_SOCKS_PEER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/error.h"
#include "support/daemon_peer.h"
#include "support/loopback_server.h"

namespace tq::support {

class DantePeer {
 public:
  // With `username_auth`, clients must log in with a system account's name and password
  // (method 2); otherwise only method 0 is offered. Destinations are limited to 127.0.0.0/8.
  static kit::Result<std::unique_ptr<DantePeer>> Start(bool username_auth);
  ~DantePeer();

  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // The daemon's log, for failure messages.
  std::string Log() const;

 private:
  DantePeer() = default;
  std::string dir_;
  uint16_t port_ = 0;
  std::unique_ptr<DaemonProcess> process_;
};

class SystemUser {
 public:
  // Creates a locked-down account (no home, no login shell) with a random password; fails
  // unless running as root.
  static kit::Result<std::unique_ptr<SystemUser>> Create();
  ~SystemUser();  // removes the account

  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }

 private:
  SystemUser() = default;
  std::string name_;
  std::string password_;
};

class EchoServer {
 public:
  static kit::Result<std::unique_ptr<EchoServer>> Start(bool ipv6 = false);
  uint16_t port() const { return server_->port(); }
  std::string addr() const { return server_->addr(); }
  int accepted() const { return server_->accepted(); }

 private:
  std::unique_ptr<LoopbackServer> server_;
};

class ScriptedSocksServer {
 public:
  struct Step {
    enum Kind {
      kGreeting,  // read a greeting (version, count, methods)
      kAuth,      // read a user name/password request
      kRequest,   // read a connect request
      kSend,      // send `bytes`
      kStall,     // hold the connection open without a word until the server stops
      kClose,     // close the connection
      kEcho,      // echo everything until the client closes
    };
    Kind kind;
    std::string bytes;
  };
  static Step Greeting() { return {Step::kGreeting, {}}; }
  static Step Auth() { return {Step::kAuth, {}}; }
  static Step Request() { return {Step::kRequest, {}}; }
  static Step Send(std::string bytes) { return {Step::kSend, std::move(bytes)}; }
  static Step Stall() { return {Step::kStall, {}}; }
  static Step Close() { return {Step::kClose, {}}; }
  static Step Echo() { return {Step::kEcho, {}}; }

  // Every connection runs `steps` in order; the connection closes after the last.
  static kit::Result<std::unique_ptr<ScriptedSocksServer>> Start(std::vector<Step> steps);

  std::string addr() const { return server_->addr(); }
  int accepted() const { return server_->accepted(); }

  // The messages read so far, each as its raw bytes, in order (all connections).
  std::vector<std::string> Received() const;

 private:
  void Handle(int fd);
  std::vector<Step> steps_;
  mutable std::mutex mu_;
  std::vector<std::string> received_;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace tq::support

#endif  // TQ_TESTS_SUPPORT_SOCKS_PEER_H_
