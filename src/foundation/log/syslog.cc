/*
 * Formats log messages and delivers them to the system log daemon's unix socket. Dial builds a
 * writer and has Connect find a socket that answers; Write then formats a packet and hands it to
 * Send, going back through Connect once if that fails. The state they share is the descriptor,
 * where -1 means not connected, and the stream flag, which Connect sets together with it.
 */
#include "foundation/log/syslog.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "foundation/log/syserror.h"

namespace tq::log {
namespace {

// Opens a socket of `type` connected to the unix socket at `path`; -1 and errno on failure.
int ConnectUnix(const std::string& path, int type) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Refusing an equal length too keeps one byte of the zeroed array as the terminator.
  if (path.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Close-on-exec keeps the socket out of programs this process starts.
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // close may change errno, which the caller reads for the reason.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

const std::vector<std::string>& DefaultSyslogSockets() {
  // Never freed, so the reference stays valid even while static objects are destroyed at exit.
  static const auto* sockets =
      new std::vector<std::string>{"/dev/log", "/var/run/syslog", "/var/run/log"};
  return *sockets;
}

SyslogWriter::SyslogWriter(std::string tag, int priority, std::vector<std::string> sockets,
                           kit::Clock& clock)
    : tag_(std::move(tag)),
      priority_(priority),
      sockets_(sockets.empty() ? DefaultSyslogSockets() : std::move(sockets)),
      clock_(clock) {}

SyslogWriter::~SyslogWriter() { Disconnect(); }

kit::Result<std::unique_ptr<SyslogWriter>> SyslogWriter::Dial(std::string tag, int priority,
                                                              std::vector<std::string> sockets,
                                                              kit::Clock& clock) {
  std::unique_ptr<SyslogWriter> w(
      new SyslogWriter(std::move(tag), priority, std::move(sockets), clock));
  if (kit::Status s = w->Connect(); !s.ok()) return s.error();
  return w;
}

void SyslogWriter::Disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Drops the old connection first, so a failure leaves the writer unconnected and the next Write
// dials again.
kit::Status SyslogWriter::Connect() {
  Disconnect();
  int last_err = ENOENT;
  std::string last_path = sockets_.empty() ? std::string() : sockets_.back();
  for (const std::string& path : sockets_) {
    // A datagram connect to a stream socket fails, so each path gets both attempts.
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
      const int fd = ConnectUnix(path, type);
      if (fd >= 0) {
        fd_ = fd;
        stream_ = type == SOCK_STREAM;
        return kit::Ok();
      }
      // The last failure is the one reported: if all three default sockets are missing, the error
      // names /var/run/log.
      last_err = errno;
      last_path = path;
    }
  }
  return SysError("dial unix", last_path, last_err).Wrap("unix syslog delivery error");
}

kit::Status SyslogWriter::Send(std::string_view packet) {
  if (fd_ < 0) return kit::Error("not connected");
  size_t done = 0;
  while (done < packet.size()) {
    // MSG_NOSIGNAL turns a vanished stream peer into an error instead of a SIGPIPE, which would by
    // default end the process. A stream may take only part: after 60 of 100 bytes, the next round
    // sends the other 40.
    const ssize_t n = ::send(fd_, packet.data() + done, packet.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", "syslog", errno);
    }
    done += static_cast<size_t>(n);
    if (!stream_) break;  // a datagram goes whole or not at all
  }
  return kit::Ok();
}

kit::Status SyslogWriter::Write(std::string_view message) {
  const std::time_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  const bool nl = !message.empty() && message.back() == '\n';
  const std::string packet = fmt::format(
      "<{}>{} {:2d} {:02d}:{:02d}:{:02d} {}[{}]: {}{}", priority_, kMonths[tm.tm_mon], tm.tm_mday,
      tm.tm_hour, tm.tm_min, tm.tm_sec, tag_, ::getpid(), message, nl ? "" : "\n");
  if (fd_ >= 0 && Send(packet).ok()) return kit::Ok();
  // The daemon restarted (its socket was replaced) or went away: connect anew and retry once.
  if (kit::Status s = Connect(); !s.ok()) return s;
  kit::Status s = Send(packet);
  // A connection that failed right after dialling is not kept.
  if (!s.ok()) Disconnect();
  return s;
}

}  // namespace tq::log
