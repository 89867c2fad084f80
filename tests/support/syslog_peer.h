// A real syslog daemon (rsyslogd) for tests: runs in the foreground with a temporary
// configuration under a private directory, listens on its own unix socket there (never the
// system's /dev/log) and writes every message it receives to a file, one line each as
// "PRI|TAG|MESSAGE" (PRI the decimal priority value, TAG the tag with its "[pid]:").
//
// The daemon is stopped and its directory removed when the peer is destroyed. Not thread-safe.
#ifndef TQ_TESTS_SUPPORT_SYSLOG_PEER_H_
#define TQ_TESTS_SUPPORT_SYSLOG_PEER_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/error.h"

namespace tq::support {

class SyslogPeer {
 public:
  // Makes the private directory and starts the daemon; returns once its socket accepts.
  static kit::Result<std::unique_ptr<SyslogPeer>> Start();

  SyslogPeer(const SyslogPeer&) = delete;
  SyslogPeer& operator=(const SyslogPeer&) = delete;
  ~SyslogPeer();

  // The unix socket the daemon listens on.
  const std::string& socket_path() const { return socket_; }

  // Stops the daemon (SIGTERM, then SIGKILL after 10 s) and waits for it; its socket is gone
  // afterwards.
  kit::Status Stop();
  // Stop, then start a new daemon on the same socket and output file.
  kit::Status Restart();

  // The lines received so far.
  std::vector<std::string> Lines() const;
  // Waits (real time, up to `timeout`) until some received line satisfies `match`; returns it,
  // or an error naming what was received.
  kit::Result<std::string> WaitForLine(
      const std::function<bool(const std::string&)>& match,
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  explicit SyslogPeer(std::string dir);
  kit::Status Launch();

  std::string dir_;
  std::string socket_;
  std::string output_;
  std::string config_;
  std::string pid_file_;
  std::string daemon_log_;
  pid_t pid_ = -1;
};

}  // namespace tq::support

#endif  // TQ_TESTS_SUPPORT_SYSLOG_PEER_H_
