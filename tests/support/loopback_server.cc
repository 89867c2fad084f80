/*
 * Runs a listener whose acceptor thread gives each accepted descriptor to the handler on a new
 * worker thread, and takes all of that down again in the destructor. The acceptor, the workers and
 * the destructor share the list of open descriptors under mu_, while stopping_ tells the loops and
 * waiting handlers to end. A worker closes its descriptor once the handler returns, so handlers
 * must leave it open. The blocking helpers at the end report a shutdown as end of stream or
 * failure, which lets a handler return and its thread be joined.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tq::support {

kit::Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Start(Handler handler, bool ipv6) {
  std::unique_ptr<LoopbackServer> s(new LoopbackServer());
  s->handler_ = std::move(handler);
  s->ipv6_ = ipv6;
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kit::Error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  }
  // The port is still 0 here, so bind picks a free one and getsockname writes it back into ss.
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    std::string e = std::strerror(errno);
    close(fd);
    return kit::Error("listen: " + e);
  }
  s->port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // The acceptor polls listen_fd_, so it is set before the thread starts. The raw pointer stays
  // valid when the unique_ptr is moved to the caller.
  s->listen_fd_ = fd;
  s->acceptor_ = std::thread([p = s.get()] { p->AcceptLoop(); });
  return s;
}

kit::Result<std::unique_ptr<LoopbackServer>> LoopbackServer::StartUnaccepting() {
  std::unique_ptr<LoopbackServer> s(new LoopbackServer());
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kit::Error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 0) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::string e = std::strerror(errno);
    close(fd);
    return kit::Error("listen: " + e);
  }
  // Stored before the filler connects, so that on an early return the destructor closes the
  // listener.
  s->listen_fd_ = fd;
  s->port_ = ntohs(a.sin_port);
  // One connection fills the queue of a listener with backlog 0; later handshakes go unanswered.
  int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (filler < 0 || connect(filler, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    std::string e = std::strerror(errno);
    if (filler >= 0) close(filler);
    return kit::Error("filling the listen queue: " + e);
  }
  s->filler_fd_ = filler;
  return s;
}

LoopbackServer::~LoopbackServer() {
  // Set before mu_ is taken: a connection is then either in open_fds_ and shut down below, or
  // AcceptLoop sees the flag under the lock and closes it.
  stopping_ = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    stop_cv_.notify_all();
  }
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    workers.swap(workers_);
  }
  // Joined without mu_, because each worker needs that lock to finish. The acceptor has already
  // ended, so no worker can be added after the swap.
  for (std::thread& t : workers) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (filler_fd_ >= 0) close(filler_fd_);
}

std::string LoopbackServer::addr() const {
  return (ipv6_ ? std::string("[::1]:") : std::string("127.0.0.1:")) + std::to_string(port_);
}

void LoopbackServer::Stall() {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate makes a call after the stop return at once and ignores spurious wakeups.
  stop_cv_.wait(lock, [this] { return stopping_.load(); });
}

void LoopbackServer::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout bounds how long the loop goes without checking stopping_.
    int r = poll(&p, 1, 50);
    if (r <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      close(fd);
      break;
    }
    ++accepted_;
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      handler_(fd);
      std::lock_guard<std::mutex> l(mu_);
      // Removal and close share one lock. Otherwise the number could be reused after the close and
      // the destructor would shut down an unrelated descriptor.
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
      close(fd);
    });
  }
}

std::optional<std::string> ReadExactly(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  // A read may return less than asked: for n = 10, reads of 4 and 6 bytes move got to 4, then 10.
  // With n = 0 nothing is read.
  while (got < n) {
    ssize_t r = read(fd, out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return out;
    out.append(buf, static_cast<size_t>(r));
  }
}

bool WriteAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into a false result instead of a SIGPIPE.
    ssize_t r = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    off += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace tq::support
