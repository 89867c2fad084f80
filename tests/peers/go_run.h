// Runs the Go programs of tests/peers off-line (no module proxy, no checksum database, no
// toolchain download, no telemetry) with their caches in a temporary folder. Used by tests
// (through go_peer.h) and by benchmarks that compare the agent with Go.
#ifndef TQ_TESTS_PEERS_GO_RUN_H_
#define TQ_TESTS_PEERS_GO_RUN_H_

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>

namespace tq::peers {

inline std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Hex text (as the vector files write byte strings) to bytes; false on odd length or a byte
// that is not a hex digit.
inline bool FromHex(std::string_view hex, std::string& out) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

inline bool GoOnPath() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::istringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((std::filesystem::path(dir) / "go").c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

// `text` as one word for /bin/sh.
inline std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A /bin/sh command that runs `go <args>` in `dir`, off-line, with its build cache and module
// folder below `tmp`. The shell becomes go, so the command's status is go's.
inline std::string OfflineGoCommand(const std::filesystem::path& dir,
                                    const std::filesystem::path& tmp,
                                    std::initializer_list<std::string_view> args) {
  std::string command = "cd " + ShellQuote(dir.string()) +
                        " && exec env GOENV=off GOFLAGS=-mod=mod GOPROXY=off GOSUMDB=off "
                        "GOTOOLCHAIN=local GOTELEMETRY=off GOCACHE=" +
                        ShellQuote((tmp / "cache").string()) +
                        " GOPATH=" + ShellQuote((tmp / "path").string()) + " go";
  for (std::string_view arg : args) {
    command += ' ';
    command += ShellQuote(arg);
  }
  return command;
}

// `go run .`, followed by `mode` unless it is empty, as a person would type it.
inline std::string GoRunText(const std::string& mode) {
  return mode.empty() ? "go run ." : "go run . " + mode;
}

// Runs `go <args>` in `dir` (off-line, see OfflineGoCommand) with its standard output in `out`.
// Returns false with a message (the command and its standard error) when Go fails.
inline bool RunGo(const std::filesystem::path& dir, std::initializer_list<std::string_view> args,
                  std::string& out, std::string& message) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "gopeer-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    message = "cannot make a temporary folder";
    return false;
  }
  const std::filesystem::path tmp = tmpl;
  std::string command = OfflineGoCommand(dir, tmp, args);
  command += " 2>" + ShellQuote((tmp / "stderr").string());
  out.clear();
  int status = -1;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    status = ::pclose(pipe);
  }
  std::string shown = "go";
  for (std::string_view arg : args) (shown += ' ') += arg;
  message = shown + " exited with status " + std::to_string(status) + ": " +
            ReadWholeFile(tmp / "stderr");
  std::error_code ignored;
  std::filesystem::remove_all(tmp, ignored);
  return status == 0;
}

// Runs `go run . <mode>` in `dir` (no argument when `mode` is empty).
inline bool RunGoPeer(const std::filesystem::path& dir, const std::string& mode, std::string& out,
                      std::string& message) {
  return mode.empty() ? RunGo(dir, {"run", "."}, out, message)
                      : RunGo(dir, {"run", ".", mode}, out, message);
}

}  // namespace tq::peers

#endif  // TQ_TESTS_PEERS_GO_RUN_H_
