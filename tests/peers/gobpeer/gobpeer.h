// For tests: builds the Go peer of this folder once per test program, off-line, into a
// temporary folder, and gives the path of the binary (see main.go for its modes).
#ifndef TQ_TESTS_PEERS_GOBPEER_GOBPEER_H_
#define TQ_TESTS_PEERS_GOBPEER_GOBPEER_H_

#include <filesystem>
#include <string>

#include "peers/go_peer.h"
#include "support/daemon_peer.h"

namespace tq::peers {

class GobPeerBuild {
 public:
  // Builds the peer unless Go is missing (then ok() is false with an empty error()).
  GobPeerBuild() {
    if (!GoOnPath()) return;
    kit::Result<std::string> dir = support::MakeTempDir("gobpeer");
    if (!dir.ok()) {
      error_ = dir.error().text();
      return;
    }
    work_ = *dir;
    const std::filesystem::path src = std::filesystem::path(TQ_SOURCE_DIR) / "tests/peers/gobpeer";
    const std::string command =
        OfflineGoCommand(src, work_, {"build", "-o", work_ + "/gobpeer", "."});
    std::string output;
    if (support::RunCommand({"/bin/sh", "-c", command}, &output) != 0) {
      error_ = "go build: " + output;
      return;
    }
    binary_ = work_ + "/gobpeer";
  }
  ~GobPeerBuild() {
    if (!work_.empty()) support::RemoveTree(work_);
  }
  GobPeerBuild(const GobPeerBuild&) = delete;
  GobPeerBuild& operator=(const GobPeerBuild&) = delete;

  bool ok() const { return !binary_.empty(); }
  const std::string& binary() const { return binary_; }
  const std::string& error() const { return error_; }

 private:
  std::string work_;
  std::string binary_;
  std::string error_;
};

}  // namespace tq::peers

#endif  // TQ_TESTS_PEERS_GOBPEER_GOBPEER_H_
