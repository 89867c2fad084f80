// Helpers for tests that start real daemons (dante-server, tinyproxy) on loopback: a private
// temporary directory, a free port, and a foreground child process in a process group of its
// own, stopped with the whole group when the test ends (or when the test process dies).
#ifndef TQ_TESTS_SUPPORT_DAEMON_PEER_H_
#define TQ_TESTS_SUPPORT_DAEMON_PEER_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace tq::support {

// A TCP port on 127.0.0.1 that was free a moment ago (bound and released).
uint16_t FreeLoopbackPort();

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

}  // namespace tq::support

#endif  // TQ_TESTS_SUPPORT_DAEMON_PEER_H_
