// A client of the local system log daemon over its unix socket.
//
// Each message goes out as "<PRI>Mmm dd hh:mm:ss tag[pid]: message\n" (local time, the day
// padded with a blank), one datagram per message, or newline-terminated on a stream socket when
// the daemon listens on one. When a send fails (the daemon was restarted and its socket
// replaced, or it is gone) the client connects again and sends the message once more; a message
// that still cannot be sent is lost, and the next message tries to connect again.
//
// Not safe for concurrent use: the logger holds its line lock around every Write.
#ifndef TQ_FOUNDATION_LOG_SYSLOG_H_
#define TQ_FOUNDATION_LOG_SYSLOG_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/clock.h"
#include "kit/error.h"

namespace tq::log {

// The sockets tried in order when no socket is named: the usual places of the daemon's socket.
const std::vector<std::string>& DefaultSyslogSockets();

class SyslogWriter {
 public:
  // Connects to the first of `sockets` that accepts (datagram first, then stream). An empty
  // list means DefaultSyslogSockets(). `priority` is the full PRI value (facility * 8 + severity).
  static kit::Result<std::unique_ptr<SyslogWriter>> Dial(std::string tag, int priority,
                                                         std::vector<std::string> sockets = {},
                                                         kit::Clock& clock = kit::RealClock());

  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;
  ~SyslogWriter();

  // Sends one message (a trailing newline is added when missing), reconnecting once on failure.
  kit::Status Write(std::string_view message);

 private:
  SyslogWriter(std::string tag, int priority, std::vector<std::string> sockets, kit::Clock& clock);
  kit::Status Connect();
  kit::Status Send(std::string_view packet);
  void Disconnect();

  const std::string tag_;
  const int priority_;
  const std::vector<std::string> sockets_;
  kit::Clock& clock_;
  int fd_ = -1;
  bool stream_ = false;
};

}  // namespace tq::log

#endif  // TQ_FOUNDATION_LOG_SYSLOG_H_
