// Test helper: runs a scenario of this test program in a child process (the program itself,
// started again with only the test "ChildScenario.DISABLED_Run" selected), so that tests can
// send it real signals and watch it end. The child learns its scenario from the environment
// variable TQ_CHILD_SCENARIO, writes "ready" to descriptor 3 when it is set up, and its standard
// error is captured.
#ifndef TQ_RUNTIME_SIGNALS_CHILD_TESTING_H_
#define TQ_RUNTIME_SIGNALS_CHILD_TESTING_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tq::signals::testing {

inline constexpr int kReadyFd = 3;
inline constexpr char kScenarioVar[] = "TQ_CHILD_SCENARIO";

// Called by the child when it is ready for the test.
inline void TellReady() {
  const char msg[] = "ready\n";
  ssize_t n = write(kReadyFd, msg, sizeof msg - 1);
  (void)n;
}

class ChildProcess {
 public:
  struct Result {
    int exit_code = -1;                    // -1 when it did not exit by itself
    std::string err;                       // everything written to standard error
    std::chrono::milliseconds elapsed{0};  // from Signal (or the start) to the end
  };

  // Starts scenario `scenario` in this process's environment with the variables of `env` set;
  // a variable mapped to "\x01" is removed. The supervisor's marker is not inherited unless
  // `env` sets it.
  ChildProcess(const std::string& scenario, std::map<std::string, std::string> env) {
    env[kScenarioVar] = scenario;
    env.try_emplace("__TQ_SUPERVISOR", "\x01");
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string v(*e);
      if (!env.contains(v.substr(0, v.find('=')))) vars.push_back(v);
    }
    for (const auto& [name, value] : env) {
      if (value != "\x01") vars.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=ChildScenario.DISABLED_Run";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};

    int ready[2];
    int err[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&fa, ready[1], kReadyFd);
    started_ = std::chrono::steady_clock::now();
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(ready[1]);
    close(err[1]);
    ready_fd_ = ready[0];
    err_fd_ = err[0];
    // Standard error is drained all the time, so the child never blocks on it.
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = read(err_fd_, buf, sizeof buf)) > 0) err_.append(buf, static_cast<size_t>(n));
    });
  }

  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(30));
    }
    if (reader_.joinable()) reader_.join();
    if (ready_fd_ >= 0) close(ready_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // True once the child said it is ready; false when it ended or the time passed first.
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (pid_ <= 0) return false;
    std::string got;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (got.find("ready\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ready_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[64];
      const ssize_t n = read(ready_fd_, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // Sends `sig` and starts the clock of Result::elapsed.
  void Signal(int sig) {
    started_ = std::chrono::steady_clock::now();
    kill(pid_, sig);
  }

  // Waits for the end of the child (killing it when `timeout` passes first).
  Result Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    Result r;
    if (pid_ <= 0) return r;
    const auto until = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
      const pid_t got = waitpid(pid_, &status, WNOHANG);
      if (got == pid_) break;
      if (got < 0) return r;
      if (std::chrono::steady_clock::now() > until) kill(pid_, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started_);
    reaped_ = true;
    if (reader_.joinable()) reader_.join();
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    r.err = err_;
    return r;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int ready_fd_ = -1;
  int err_fd_ = -1;
  std::thread reader_;
  std::string err_;
  std::chrono::steady_clock::time_point started_;
};

// The lines of `text`, without their newlines.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

}  // namespace tq::signals::testing

#endif  // TQ_RUNTIME_SIGNALS_CHILD_TESTING_H_
