// Helpers for tests that start real daemons (dante-server, tinyproxy) on loopback: a private
// temporary directory, a free port, and a foreground child process in a process group of its
// own, stopped with the whole group when the test ends (or when the test process dies).
#ifndef TQ_TESTS_SUPPORT_DAEMON_PEER_H_
#define TQ_TESTS_SUPPORT_DAEMON_PEER_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace tq::support {

// A TCP port on 127.0.0.1 that was free a moment ago (bound and released).
uint16_t FreeLoopbackPort();

// A loopback port that refuses connections while the object lives: bound but not listening,
// so no other test can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// True once 127.0.0.1:port accepts a connection, polling until `timeout` (real time).
bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout);

// Makes a private directory "/tmp/tq-<name>-XXXXXX" (mode 0700).
kit::Result<std::string> MakeTempDir(std::string_view name);
// Removes `dir` and everything below it.
void RemoveTree(const std::string& dir);

// Writes `text` to `path` (mode 0600); false on failure.
bool WriteTextFile(const std::string& path, std::string_view text);
// The contents of `path` ("" when unreadable).
std::string ReadTextFile(const std::string& path);

// Runs argv[0] (a path) with `argv` and `input` on its standard input; waits for it and returns
// its exit status, with stdout and stderr appended to `output` when given.
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr,
               std::string_view input = {});

// A daemon running in the foreground, in its own process group, with stdout and stderr going to
// `log_path`. Destroying it stops it.
class DaemonProcess {
 public:
  static kit::Result<std::unique_ptr<DaemonProcess>> Spawn(const std::vector<std::string>& argv,
                                                           const std::string& log_path);
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;
  ~DaemonProcess();

  // SIGTERM to the process group, SIGKILL after 10 s; waits for the daemon.
  void Stop();
  // False once the daemon has exited.
  bool Running();
  pid_t pid() const { return pid_; }

 private:
  explicit DaemonProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  bool reaped_ = false;
};

// Starts a daemon that listens on 127.0.0.1 on a free port. `launch(port)` writes the daemon's
// configuration for that port and returns its command line; stdout and stderr go to
// `log_path`. A port can be taken between choosing and binding it, so a few ports are tried;
// each start waits up to 15 s for the port to accept. On failure the error carries `log()`.
struct StartedDaemon {
  std::unique_ptr<DaemonProcess> process;
  uint16_t port = 0;
};
kit::Result<StartedDaemon> StartOnFreePort(
    const std::function<kit::Result<std::vector<std::string>>(uint16_t port)>& launch,
    const std::string& log_path, const std::function<std::string()>& log);

}  // namespace tq::support

#endif  // TQ_TESTS_SUPPORT_DAEMON_PEER_H_
