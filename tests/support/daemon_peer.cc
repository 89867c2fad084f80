/*
 * Starts and stops real daemons for tests, and does the file and command chores around them.
 * StartOnFreePort ties the parts together: it picks a port, lets the caller's callback turn it
 * into a command line, spawns the daemon and probes the port until it accepts or the daemon exits.
 * A DaemonProcess holds one child that leads its own process group, so its pid doubles as the
 * group id and must not be reaped before the last signal to the group. RunCommand is the
 * short-lived counterpart: it feeds input, collects output and waits.
 */
#include "support/daemon_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tq::support {
namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

// Binding port 0 makes the kernel choose a free port, which getsockname reads back. The result is
// 0 when a step fails.
uint16_t FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a = Loopback(0);
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// With no listen call, the kernel itself turns connections away. port_ stays 0 when the socket
// can't be made or bound.
RefusingPort::RefusingPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port_ = ntohs(a.sin_port);
  }
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) close(fd_);
}

bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    // Each try takes a new socket, because one whose connect has failed can't portably be used
    // again.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a = Loopback(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

kit::Result<std::string> MakeTempDir(std::string_view name) {
  std::string tmpl = "/tmp/tq-" + std::string(name) + "-XXXXXX";
  // mkdtemp replaces the six X in place, so tmpl holds the real path afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) {
    return kit::Error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  }
  return tmpl;
}

void RemoveTree(const std::string& dir) {
  // The error_code overload keeps remove_all from throwing on a file system error.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

bool WriteTextFile(const std::string& path, std::string_view text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n <= 0) {
      close(fd);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  // close can still report a write error that was held back, so its result counts too.
  return close(fd) == 0;
}

std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Returns -1 when a pipe or the fork fails, and 127 when the program can't be executed.
int RunCommand(const std::vector<std::string>& argv, std::string* output, std::string_view input) {
  int out_pipe[2] = {-1, -1};
  int in_pipe[2] = {-1, -1};
  if (output != nullptr && pipe2(out_pipe, O_CLOEXEC) != 0) return -1;
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return -1;
  // The array only borrows the strings of argv and ends with the null that execv needs. It is
  // built before fork, so the child doesn't have to allocate memory.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The copies made by dup2 lose close-on-exec while the pipe ends themselves keep it, so the
    // program doesn't inherit spare pipe ends.
    dup2(in_pipe[0], 0);
    if (output != nullptr) {
      dup2(out_pipe[1], 1);
      dup2(out_pipe[1], 2);
    } else {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  close(in_pipe[0]);
  size_t off = 0;
  while (off < input.size()) {
    ssize_t n = write(in_pipe[1], input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // Closing the write end gives the child its end of input.
  close(in_pipe[1]);
  if (output != nullptr) {
    // While the parent held this write end open, the read loop below would never see the end of
    // the output.
    close(out_pipe[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(out_pipe[0], buf, sizeof buf)) > 0)
      output->append(buf, static_cast<size_t>(n));
    close(out_pipe[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal maps as in a shell: SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

kit::Result<std::unique_ptr<DaemonProcess>> DaemonProcess::Spawn(
    const std::vector<std::string>& argv, const std::string& log_path) {
  // O_APPEND lets several starts share one log, as the attempts of StartOnFreePort do.
  int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) return kit::Error("open " + log_path + ": " + std::strerror(errno));
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(log_fd);
    return kit::Error(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    setpgid(0, 0);
    // The daemon ends with the test process, even when the test dies without cleaning up.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before prctl took effect would never trigger the signal. The child then
    // already has another parent, so it exits by itself.
    if (getppid() != parent) _exit(1);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  close(log_fd);
  setpgid(pid, pid);  // also from here, so Stop never races the child's own call
  return std::unique_ptr<DaemonProcess>(new DaemonProcess(pid));
}

DaemonProcess::~DaemonProcess() { Stop(); }

bool DaemonProcess::Running() {
  if (reaped_) return false;
  siginfo_t info{};
  // WNOWAIT: an exited daemon stays a zombie, so its process group id stays ours until Stop
  // has signalled what is left of the group and reaped it.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  // With WNOHANG, waitid also succeeds when nothing has exited, and si_pid is then 0.
  return info.si_pid == 0;
}

void DaemonProcess::Stop() {
  // After the reaping the pid may belong to another process, so a second call must send nothing.
  if (reaped_) return;
  kill(-pid_, SIGTERM);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Whatever is left of the group (the daemon itself after the grace time, or children it
  // left behind).
  kill(-pid_, SIGKILL);
  int status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

kit::Result<StartedDaemon> StartOnFreePort(
    const std::function<kit::Result<std::vector<std::string>>(uint16_t port)>& launch,
    const std::string& log_path, const std::function<std::string()>& log) {
  std::string last_log, program;
  // Only a daemon that doesn't come up leads to another attempt; an error from launch or Spawn is
  // returned at once. A failed execv shows up as an early exit, not as a Spawn error.
  for (int attempt = 0; attempt < 5; ++attempt) {
    StartedDaemon d;
    d.port = FreeLoopbackPort();
    kit::Result<std::vector<std::string>> argv = launch(d.port);
    if (!argv.ok()) return argv.error();
    program = argv->at(0);
    auto proc = DaemonProcess::Spawn(*argv, log_path);
    if (!proc.ok()) return proc.error();
    d.process = std::move(*proc);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Probing in slices of 100 ms notices a daemon that exits early, for instance because its port
    // was taken, without waiting out the 15 s.
    while (std::chrono::steady_clock::now() < until && d.process->Running()) {
      if (WaitForPort(d.port, std::chrono::milliseconds(100))) return d;
    }
    // The daemon is stopped before its log is read, so the log includes what it wrote while
    // ending.
    d.process.reset();
    last_log = log();
  }
  return kit::Error(program + " did not start: " + last_log);
}

}  // namespace tq::support
