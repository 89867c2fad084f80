// Test helpers of the config package: temporary files and paths that are no usable file,
// environment variables, a fake parameter store, and child processes for the paths that end the
// process or might never end.
#ifndef TQ_FOUNDATION_CONFIG_CONFIG_TEST_UTIL_H_
#define TQ_FOUNDATION_CONFIG_CONFIG_TEST_UTIL_H_

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/config/parameter_store.h"

namespace tq::config::testing {

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tqconfig-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  // Writes `contents` to the file `name` and returns its path.
  std::string Write(const std::string& name, const std::string& contents) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << contents;
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

// Sets environment variables for the life of the object.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars)
      : vars_(std::move(vars)) {
    for (const auto& [name, value] : vars_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : vars_) ::unsetenv(name.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

// A parameter store answering from pages per path: the request without a token gets page 0,
// the token "t<k>" page k. Records every request.
struct FakeStoreState {
  std::map<std::string, std::vector<ParametersPage>> pages;
  std::map<std::string, kit::Error> errors;  // a path that fails
  std::vector<std::string> empty_replies;    // paths answered without content
  std::vector<ParametersByPathRequest> requests;
  int clients_made = 0;
};

class FakeStore : public ParameterStore {
 public:
  explicit FakeStore(std::shared_ptr<FakeStoreState> state) : state_(std::move(state)) {}

  kit::Result<std::optional<ParametersPage>> GetParametersByPath(
      const ParametersByPathRequest& request) override {
    state_->requests.push_back(request);
    if (const auto it = state_->errors.find(request.path); it != state_->errors.end()) {
      return it->second;
    }
    for (const auto& path : state_->empty_replies) {
      if (path == request.path) return std::optional<ParametersPage>();
    }
    const auto it = state_->pages.find(request.path);
    if (it == state_->pages.end()) return std::optional<ParametersPage>(ParametersPage{});
    size_t index = 0;
    if (request.next_token) index = std::stoul(request.next_token->substr(1));
    if (index >= it->second.size()) return std::optional<ParametersPage>(ParametersPage{});
    return std::optional<ParametersPage>(it->second[index]);
  }

 private:
  std::shared_ptr<FakeStoreState> state_;
};

inline ParameterStoreFactory FakeStoreFactory(std::shared_ptr<FakeStoreState> state) {
  return [state]() -> kit::Result<std::unique_ptr<ParameterStore>> {
    ++state->clients_made;
    return std::unique_ptr<ParameterStore>(std::make_unique<FakeStore>(state));
  };
}

inline std::optional<Parameter> Param(std::string name, std::string value) {
  return Parameter{std::move(name), std::move(value)};
}

// What a child process wrote to standard output and how it ended.
struct ChildResult {
  std::string out;
  int exit_code = -1;  // -1 when it did not exit normally
};

// Runs `fn` in a child process with standard output captured. A child whose `fn` returns
// exits with 99.
inline ChildResult RunChild(const std::function<void()>& fn) {
  std::fflush(stdout);
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    fn();
    std::fflush(stdout);
    ::_exit(99);
  }
  ::close(fds[1]);
  ChildResult result;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

// A path that an option may name but that is no regular file within the size limit.
struct UnusablePath {
  std::string kind;  // "FIFO", "device", "directory", "oversized"
  std::string path;
  std::string error;  // what config::ReadRegularFile says of it
};

// One of each kind, in `dir`: a FIFO without a writer (opening or reading it waits for one), a
// character device that never ends (/dev/zero), a directory, and a file (sparse) one byte larger
// than `max_size`; the errors as for files of kind `what` ("config file").
inline std::vector<UnusablePath> UnusablePaths(const TempDir& dir, size_t max_size,
                                               const std::string& what) {
  const std::string fifo = (dir.path() / "fifo").string();
  ::mkfifo(fifo.c_str(), 0600);
  const std::string oversized = dir.Write("oversized.json", "{}");
  std::filesystem::resize_file(oversized, max_size + 1);
  const std::string folder = (dir.path() / "folder").string();
  std::filesystem::create_directory(folder);
  const std::string refused = " is not a regular file (";
  return {{"FIFO", fifo, what + " " + fifo + refused + "a named pipe)"},
          {"device", "/dev/zero", what + " /dev/zero" + refused + "a character device)"},
          {"directory", folder, "read " + folder + ": is a directory"},
          {"oversized", oversized,
           what + " " + oversized + " is larger than " + std::to_string(max_size) + " bytes"}};
}

// Runs `fn` in a child process that may run for at most `seconds`: the text `fn` returned, or
// none when the child did not end in time (it is then ended by SIGALRM) or failed otherwise.
inline std::optional<std::string> ResultWithin(unsigned seconds,
                                               const std::function<std::string()>& fn) {
  std::fflush(stdout);
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(seconds);
    const std::string text = fn();
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) ::_exit(98);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace tq::config::testing

#endif  // TQ_FOUNDATION_CONFIG_CONFIG_TEST_UTIL_H_
