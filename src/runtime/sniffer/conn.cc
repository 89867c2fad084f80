/*
 * Opens Unix-domain stream sockets by path, listening or dialing, and hands them out as shared
 * objects that own their descriptors. Both routes build the address with the same length check,
 * and a failed bind, listen or connect closes the new descriptor before the error is returned.
 * Accepted and dialed sockets both become a Conn, whose reads and writes pass through a source and
 * a sink over one descriptor.
 */
#include "runtime/sniffer/conn.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

#include "foundation/log/syserror.h"

namespace tq::sniffer {

namespace {

kit::Result<sockaddr_un> UnixAddress(std::string_view op, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte stays free for the terminating NUL: where sun_path has 108 bytes, as on Linux, a path
  // of 107 passes and one of 108 fails.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return kit::Error(std::string(op) + " unix " + path + ": socket path must have 1 to " +
                      std::to_string(sizeof addr.sun_path - 1) + " bytes");
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

}  // namespace

Conn::Conn(int fd) : fd_(fd), source_(fd), sink_(fd) {}

Conn::~Conn() { ::close(fd_); }

kit::Result<size_t> Conn::Read(char* buf, size_t n) { return source_.Read(buf, n); }

kit::Status Conn::Write(std::string_view bytes) { return sink_.Write(bytes); }

void Conn::Close() {
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

kit::Result<uid_t> Conn::PeerUid() const {
#ifdef SO_PEERCRED
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return log::SysError("getsockopt", "SO_PEERCRED", errno);
  }
  return cred.uid;
#else
  uid_t uid;
  gid_t gid;
  if (::getpeereid(fd_, &uid, &gid) != 0) return log::SysError("getpeereid", "", errno);
  return uid;
#endif
}

kit::Result<std::shared_ptr<Listener>> Listener::Listen(const std::string& path) {
  kit::Result<sockaddr_un> addr = UnixAddress("listen", path);
  if (!addr.ok()) return addr.error();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return log::SysError("socket", "unix", errno);
  // The mode of the socket when the file is made, on systems that take it from the socket.
  ::fchmod(fd, 0700);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return log::SysError("listen", "unix " + path, err);
  }
  ::chmod(path.c_str(), 0700);
  return std::shared_ptr<Listener>(new Listener(fd));
}

Listener::~Listener() { ::close(fd_); }

kit::Result<std::shared_ptr<Conn>> Listener::Accept() {
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Tested before the result of accept4, so a connection that arrives while Close runs is closed
    // here instead of handed out.
    if (closed_.load()) {
      if (fd >= 0) ::close(fd);
      return kit::Error("accept unix: use of closed network connection");
    }
    if (fd >= 0) return std::make_shared<Conn>(fd);
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return log::SysError("accept", "unix", errno);
  }
}

void Listener::Close() {
  // The flag is set before the shutdown, so an Accept woken by it already sees closed_ as true.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

kit::Result<std::shared_ptr<Conn>> Dial(const std::string& path) {
  kit::Result<sockaddr_un> addr = UnixAddress("dial", path);
  if (!addr.ok()) return addr.error();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return log::SysError("socket", "unix", errno);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  } while (rc != 0 && errno == EINTR);
  // A connect repeated after EINTR can find the socket already connected; EISCONN therefore counts
  // as success.
  if (rc != 0 && errno != EISCONN) {
    const int err = errno;
    ::close(fd);
    return log::SysError("dial", "unix " + path, err);
  }
  return std::make_shared<Conn>(fd);
}

}  // namespace tq::sniffer
