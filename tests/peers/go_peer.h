// Runs the Go programs of tests/peers from tests: either once, comparing what the program prints
// with a file the repository holds (so that vectors generated once from Go stay what Go
// prints), or as a command a test builds and starts itself.
//
// Go runs off-line (go_run.h). A comparison is skipped when Go is not installed, or when the
// installed release differs from the one the file was generated with (first line).
#ifndef TQ_TESTS_PEERS_GO_PEER_H_
#define TQ_TESTS_PEERS_GO_PEER_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>

#include "peers/go_run.h"

namespace tq::peers {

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
