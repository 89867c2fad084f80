// Unix-domain stream sockets for the sniffer link: a listener, dialing, and the connection the
// communication functions read and write.
//
// Closing a socket that other tasks are blocked on must wake them, and must not let its
// descriptor number be reused while they still hold it. So `Close` only shuts the socket down
// (a blocked accept fails, a blocked read sees the end of the stream, a blocked write fails);
// the descriptor is released by the destructor, once the last holder of the shared object lets
// go. Every method may be called from any task; reads and writes may run side by side.
#ifndef TQ_RUNTIME_SNIFFER_CONN_H_
#define TQ_RUNTIME_SNIFFER_CONN_H_

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "runtime/sniffer/gob_io.h"

namespace tq::sniffer {

// One connected stream socket; a byte source and sink for the object stream.
class Conn final : public GobSource, public GobSink {
 public:
  // Takes ownership of the connected socket `fd`.
  explicit Conn(int fd);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  kit::Result<size_t> Read(char* buf, size_t n) override;
  kit::Status Write(std::string_view bytes) override;

  // Shuts the socket down in both directions, waking every task blocked on it. Harmless when
  // already closed.
  void Close();
  bool Closed() const { return closed_.load(); }

  // The user id of the process at the other end, as the kernel recorded it when that process
  // connected.
  kit::Result<uid_t> PeerUid() const;

  int fd() const { return fd_; }

 private:
  const int fd_;
  FdSource source_;
  FdSink sink_;
  std::atomic<bool> closed_{false};
};

// A listening socket bound to a path.
class Listener {
 public:
  // Binds a new socket to `path` and listens. The socket file is made with mode 0700 (no
  // other user can connect even for a moment); the caller may loosen or tighten it afterwards.
  static kit::Result<std::shared_ptr<Listener>> Listen(const std::string& path);

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection. After Close (also one made while waiting) it fails.
  kit::Result<std::shared_ptr<Conn>> Accept();
  // Stops listening and wakes a waiting Accept. Harmless when already closed. The socket file
  // stays where it is.
  void Close();

 private:
  explicit Listener(int fd) : fd_(fd) {}
  const int fd_;
  std::atomic<bool> closed_{false};
};

// Connects to the socket listening at `path`.
kit::Result<std::shared_ptr<Conn>> Dial(const std::string& path);

}  // namespace tq::sniffer

#endif  // TQ_RUNTIME_SNIFFER_CONN_H_
