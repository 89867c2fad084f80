/*
 * Runs rsyslogd as a child process and reads back what it wrote. Start makes the directory and
 * configuration once, then Launch forks the daemon and polls until its socket takes a connection.
 * The methods share pid_: Launch sets it after the fork, Stop reaps the child and puts it back to
 * -1, and both Restart and the destructor go through Stop first. Messages come back through the
 * output file, which Lines and WaitForLine read afresh, so lines from before a restart stay
 * visible.
 */
#include "support/syslog_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

namespace fs = std::filesystem;

std::string FindDaemon() {
  for (const char* p : {"/usr/sbin/rsyslogd", "/sbin/rsyslogd", "/usr/local/sbin/rsyslogd"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// True when a datagram socket can connect to `path` (someone is bound there).
bool Accepts(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof(addr.sun_path) - 1));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Connecting a datagram socket sends nothing, so probing adds no line to the output. It fails
  // when the socket file exists but no process is bound to it.
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// dir_ is declared first and so initialized first; the other paths must be built from it, because
// dir has been moved from.
SyslogPeer::SyslogPeer(std::string dir)
    : dir_(std::move(dir)),
      socket_(dir_ + "/log.sock"),
      output_(dir_ + "/messages.log"),
      config_(dir_ + "/rsyslog.conf"),
      pid_file_(dir_ + "/rsyslogd.pid"),
      daemon_log_(dir_ + "/rsyslogd.out") {}

kit::Result<std::unique_ptr<SyslogPeer>> SyslogPeer::Start() {
  std::string tmpl = (fs::temp_directory_path() / "tq-syslog-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return kit::Error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  // mkdtemp has replaced the X's in tmpl with the real name. From here the peer owns the
  // directory, so an error return below removes it through the destructor.
  std::unique_ptr<SyslogPeer> peer(new SyslogPeer(tmpl));
  std::error_code ec;
  fs::create_directories(peer->dir_ + "/work", ec);
  {
    // The enclosing block closes the stream, which flushes the configuration before Launch starts
    // the daemon that reads it.
    std::ofstream conf(peer->config_);
    conf << "global(workDirectory=\"" << peer->dir_ << "/work\")\n"
         << "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
         << "input(type=\"imuxsock\" Socket=\"" << peer->socket_ << "\" RateLimit.Interval=\"0\")\n"
         << "template(name=\"tqline\" type=\"string\" string=\"%PRI%|%syslogtag%|%msg%\\n\")\n"
         << "*.* action(type=\"omfile\" file=\"" << peer->output_ << "\" template=\"tqline\")\n";
    if (!conf) return kit::Error("cannot write " + peer->config_);
  }
  if (kit::Status s = peer->Launch(); !s.ok()) return s.error();
  return peer;
}

kit::Status SyslogPeer::Launch() {
  const std::string daemon = FindDaemon();
  if (daemon.empty()) return kit::Error("rsyslogd not found (scripts/setup installs rsyslog)");
  ::unlink(socket_.c_str());
  ::unlink(pid_file_.c_str());
  // With -n the daemon stays in the foreground, so the forked pid is the daemon's own and waitpid
  // and kill act on the right process.
  std::vector<std::string> args = {daemon, "-n", "-f", config_, "-i", pid_file_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int out = ::open(daemon_log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return kit::Error("cannot open " + daemon_log_);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out);
    return kit::Error(std::string("fork: ") + std::strerror(errno));
  }
  // The child makes only plain system calls before exec, since other threads may have held locks
  // at the fork. Its own process group keeps a terminal's Ctrl-C from reaching it. If exec fails,
  // exit code 127 ends the child and the parent's loop below notices.
  if (pid == 0) {
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    ::setpgid(0, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Checking for exit first reports a bad start at once instead of after 15 seconds. The child
    // is reaped here, so pid_ is cleared to keep Stop from signalling a pid that may be reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return kit::Error("rsyslogd ended at start: " + ReadFile(daemon_log_));
    }
    if (Accepts(socket_)) return kit::Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)Stop();
  return kit::Error("rsyslogd did not open its socket: " + ReadFile(daemon_log_));
}

kit::Status SyslogPeer::Stop() {
  if (pid_ < 0) return kit::Ok();
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // A result of 0 means the daemon is still running. An error other than EINTR, such as no such
    // child, also ends the wait.
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  ::unlink(socket_.c_str());
  return kit::Ok();
}

kit::Status SyslogPeer::Restart() {
  if (kit::Status s = Stop(); !s.ok()) return s;
  return Launch();
}

SyslogPeer::~SyslogPeer() {
  (void)Stop();
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::vector<std::string> SyslogPeer::Lines() const {
  std::vector<std::string> lines;
  std::ifstream in(output_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

kit::Result<std::string> SyslogPeer::WaitForLine(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each round tests the whole file from the start, so a line that arrived before the call also
    // matches, and match can see the same line repeatedly. The deadline is checked afterwards, so
    // even a zero timeout gets one look.
    for (const std::string& line : Lines()) {
      if (match(line)) return line;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string got;
  for (const std::string& line : Lines()) got += "\n  " + line;
  return kit::Error("no matching syslog line; received:" + (got.empty() ? " nothing" : got));
}

}  // namespace tq::support
