// Runs the Go programs of tests/peers from tests: either once, comparing what the program prints
// with a file the repository holds (so that vectors generated once from Go stay what Go
// prints), or as a command a test builds and starts itself.
//
// Go runs off-line (no module proxy, no checksum database, no toolchain download, no telemetry)
// with its caches in a temporary folder. A comparison is skipped when Go is not installed, or
// when the installed release differs from the one the file was generated with (first line).
#ifndef TQ_TESTS_PEERS_GO_PEER_H_
#define TQ_TESTS_PEERS_GO_PEER_H_

#include <gtest/gtest.h>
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

// Runs `go run . <mode>` in `dir` (no argument when `mode` is empty). Returns false with a
// message when Go fails.
inline bool RunGoPeer(const std::filesystem::path& dir, const std::string& mode, std::string& out,
                      std::string& message) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "gopeer-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    message = "cannot make a temporary folder";
    return false;
  }
  const std::filesystem::path tmp = tmpl;
  std::string command = mode.empty() ? OfflineGoCommand(dir, tmp, {"run", "."})
                                     : OfflineGoCommand(dir, tmp, {"run", ".", mode});
  command += " 2>" + ShellQuote((tmp / "stderr").string());
  out.clear();
  int status = -1;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    status = ::pclose(pipe);
  }
  message = GoRunText(mode) + " exited with status " + std::to_string(status) + ": " +
            ReadWholeFile(tmp / "stderr");
  std::error_code ignored;
  std::filesystem::remove_all(tmp, ignored);
  return status == 0;
}

// Compares a fresh output of `go run . <mode>` in `dir` with `committed`, naming the first
// line that differs.
inline void ExpectGoOutputSameAsCommitted(const std::filesystem::path& dir, const std::string& mode,
                                          const std::filesystem::path& committed) {
  if (!GoOnPath()) GTEST_SKIP() << "go is not on PATH; the committed file still serves";
  ASSERT_EQ(dir.string().find('\''), std::string::npos);
  std::string fresh, message;
  ASSERT_TRUE(RunGoPeer(dir, mode, fresh, message)) << message;
  const std::string old = ReadWholeFile(committed);
  auto first_line = [](const std::string& text) { return text.substr(0, text.find('\n')); };
  if (first_line(fresh) != first_line(old)) {
    GTEST_SKIP() << "the go on PATH is \"" << first_line(fresh) << "\"; the file is pinned to \""
                 << first_line(old) << "\"";
  }
  if (fresh == old) return;
  std::istringstream a(fresh), b(old);
  std::string la, lb;
  for (int line = 1;; ++line) {
    const bool more_a = static_cast<bool>(std::getline(a, la));
    const bool more_b = static_cast<bool>(std::getline(b, lb));
    if (!more_a && !more_b) break;
    if (!more_a || !more_b || la != lb) {
      ADD_FAILURE() << committed << " is stale at line " << line << "\n  go:        " << la
                    << "\n  committed: " << lb << "\nregenerate with: cd " << dir.string() << " && "
                    << GoRunText(mode) << " > " << committed.string();
      return;
    }
  }
  ADD_FAILURE() << committed << " differs from go's output in line endings";
}

}  // namespace tq::peers

#endif  // TQ_TESTS_PEERS_GO_PEER_H_
