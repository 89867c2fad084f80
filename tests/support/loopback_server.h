// A small TCP server on loopback for protocol doubles: each accepted connection runs a handler
// on a thread of its own, with blocking reads and writes on the connection's descriptor.
//
// Stopping (the destructor) shuts every open connection down, which wakes handlers blocked in
// a read, wakes handlers waiting in Stall(), and joins all threads. Thread-safe.
#ifndef TQ_TESTS_SUPPORT_LOOPBACK_SERVER_H_
#define TQ_TESTS_SUPPORT_LOOPBACK_SERVER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/error.h"

namespace tq::support {

class LoopbackServer {
 public:
  using Handler = std::function<void(int fd)>;

  // Listens on 127.0.0.1 (or ::1 with `ipv6`) on a free port.
  static kit::Result<std::unique_ptr<LoopbackServer>> Start(Handler handler, bool ipv6 = false);
  // A listener that never accepts and whose queue is full: connections to it do not complete.
  static kit::Result<std::unique_ptr<LoopbackServer>> StartUnaccepting();

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer();

  uint16_t port() const { return port_; }
  // "127.0.0.1:port" or "[::1]:port".
  std::string addr() const;
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

  // For handlers: blocks until the server stops.
  void Stall();
  bool stopping() const { return stopping_.load(); }

 private:
  LoopbackServer() = default;
  void AcceptLoop();

  Handler handler_;
  int listen_fd_ = -1;
  int filler_fd_ = -1;  // the connection that fills an unaccepting listener's queue
  bool ipv6_ = false;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable stop_cv_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
};

// Blocking helpers for handlers.
// Reads exactly `n` bytes; none on end of stream or error.
std::optional<std::string> ReadExactly(int fd, size_t n);
// Reads until end of stream (or error).
std::string ReadToEnd(int fd);
bool WriteAll(int fd, std::string_view data);

}  // namespace tq::support

#endif  // TQ_TESTS_SUPPORT_LOOPBACK_SERVER_H_
