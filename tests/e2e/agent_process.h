// The agent program run as a child process against stand-ins on loopback: its command line and
// environment are given whole (nothing of the test's environment leaks in, and no descriptor
// but standard input, output and error), its standard output and error go to one log file, and
// the test can wait for lines, send signals and collect the exit status.
#ifndef TQ_TESTS_E2E_AGENT_PROCESS_H_
#define TQ_TESTS_E2E_AGENT_PROCESS_H_

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tq::e2e {

class AgentProcess {
 public:
  // Starts `program` with `args` (after the program name) and exactly `env`; pid() is -1 when
  // it could not be started. With `output_pipe`, standard output and error go to a pipe whose
  // reading end is output_fd() instead of the log file.
  AgentProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, std::string log_path,
               bool output_pipe = false)
      : log_path_(std::move(log_path)) {
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2] = {-1, -1};
    if (output_pipe && pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output_pipe) {
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    }
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Nothing of the test's own (its peers' sockets, the test runner's files) reaches the agent.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Every signal at its default action and none blocked, as a shell starts a program (this
    // test process ignores SIGPIPE, for one).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (output_pipe) {
      ::close(out[1]);
      output_fd_ = out[0];
    }
  }

  ~AgentProcess() {
    if (pid_ > 0 && !status_.has_value()) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    CloseOutput();
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The reading end of the output pipe; -1 without one, or once closed.
  int output_fd() const { return output_fd_; }
  void CloseOutput() {
    if (output_fd_ >= 0) ::close(output_fd_);
    output_fd_ = -1;
  }
  void Signal(int signal) const {
    if (pid_ > 0 && !status_.has_value()) ::kill(pid_, signal);
  }

  // The exit code once the process ended by itself within `timeout` (-signal when a signal
  // ended it); none while it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_.has_value()) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }
  bool Running() { return !WaitExit(std::chrono::milliseconds(0)).has_value(); }

  std::string Log() const {
    std::ifstream in(log_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::stringstream s(Log());
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    return lines;
  }
  // Waits until the log holds `text`; false on timeout or when the process ended without it.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (Log().find(text) != std::string::npos) return true;
      if (!Running() || std::chrono::steady_clock::now() >= deadline) {
        return Log().find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  std::string log_path_;
  int output_fd_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace tq::e2e

#endif  // TQ_TESTS_E2E_AGENT_PROCESS_H_
