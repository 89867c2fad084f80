// The object stream against Go's own encoding/gob: the Go peer of tests/peers/gobpeer writes and
// reads the records of the sniffer link over a real unix socket, in both directions, and
// checks that the committed golden streams are still what Go writes. Skipped when Go is not
// installed (the golden streams are still checked by gob_test.cc).
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "peers/go_peer.h"
#include "runtime/sniffer/gob_decoder.h"
#include "runtime/sniffer/gob_encoder.h"
#include "runtime/sniffer/gob_io.h"
#include "runtime/sniffer/gob_records.h"
#include "runtime/sniffer/gob_test_records.h"
#include "support/daemon_peer.h"

namespace tq::sniffer {
namespace {

namespace fs = std::filesystem;
using gobtest::MetricAgentDataSet;
using gobtest::QuerySampleSet;
using gobtest::ReadFile;
using gobtest::SameSample;

const fs::path kPeerDir = fs::path(TQ_SOURCE_DIR) / "tests/peers/gobpeer";
const fs::path& kGolden = gobtest::kGoldenDir;

// A unix stream socket listening at `path`, as the agent listens for the sniffer.
class Listener {
 public:
  explicit Listener(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 1) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool ok() const { return fd_ >= 0; }

  // The next connection, or -1 when none comes within 30 s.
  int Accept() {
    pollfd p{fd_, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, 30000);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
};

// Reads values of type T from the connection until the end of the stream or an error.
template <class T>
std::pair<std::vector<T>, std::string> ReadAll(int fd) {
  FdSource source(fd);
  return gobtest::ReadValues<T>(source);
}

template <class T>
void WriteAll(int fd, const std::vector<T>& values) {
  FdSink sink(fd);
  GobEncoder enc(sink);
  for (const T& v : values) {
    kit::Status st = enc.Encode(v);
    ASSERT_TRUE(st.ok()) << st.error().text();
  }
}

class GobPeer : public ::testing::Test {
 protected:
  // Builds the peer once, off-line, with its caches in a temporary folder.
  static void SetUpTestSuite() {
    if (!peers::GoOnPath()) return;
    kit::Result<std::string> dir = support::MakeTempDir("gobpeer");
    if (!dir.ok()) {
      build_error_ = dir.error().text();
      return;
    }
    work_ = *dir;
    if (kPeerDir.string().find('\'') != std::string::npos ||
        work_.find('\'') != std::string::npos) {
      build_error_ = "quote in a path";
      return;
    }
    const std::string command =
        peers::OfflineGoCommand(kPeerDir, work_, {"build", "-o", work_ + "/gobpeer", "."});
    std::string output;
    if (support::RunCommand({"/bin/sh", "-c", command}, &output) != 0) {
      build_error_ = "go build: " + output;
      return;
    }
    peer_ = work_ + "/gobpeer";
  }

  static void TearDownTestSuite() {
    if (!work_.empty()) support::RemoveTree(work_);
    work_.clear();
    peer_.clear();
  }

  void SetUp() override {
    if (!peers::GoOnPath()) GTEST_SKIP() << "go is not on PATH; the golden streams still serve";
    ASSERT_FALSE(peer_.empty()) << build_error_;
    kit::Result<std::string> dir = support::MakeTempDir("gobsock");
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    sock_dir_ = *dir;
  }

  void TearDown() override {
    if (!sock_dir_.empty()) support::RemoveTree(sock_dir_);
  }

  // Runs the peer with `mode` and `set` against a fresh socket, and `agent` on the connection
  // the peer makes. Returns the peer's exit status and output.
  template <class F>
  std::pair<int, std::string> WithPeer(const std::string& mode, const std::string& set, F agent) {
    const std::string path = sock_dir_ + "/ipc-" + mode + "-" + set;
    Listener listener(path);
    EXPECT_TRUE(listener.ok()) << path;
    int status = -1;
    std::string output;
    std::thread peer([&] { status = support::RunCommand({peer_, mode, path, set}, &output); });
    int conn = listener.ok() ? listener.Accept() : -1;
    if (conn >= 0) {
      agent(conn);
      ::close(conn);
    } else {
      ADD_FAILURE() << "the Go peer did not connect";
    }
    peer.join();
    return {status, output};
  }

  static inline std::string work_;
  static inline std::string peer_;
  static inline std::string build_error_;
  std::string sock_dir_;
};

TEST_F(GobPeer, CommittedStreamsAreWhatGoWrites) {
  std::string version;
  ASSERT_EQ(support::RunCommand({peer_, "version"}, &version), 0) << version;
  const std::string pinned = ReadFile(kGolden / "go_version.txt");
  if (version != pinned) {
    GTEST_SKIP() << "the go on PATH is " << version << "; the streams are pinned to " << pinned;
  }
  for (const char* set : {"metric_agent_data", "query_samples", "extra"}) {
    SCOPED_TRACE(set);
    std::string fresh;
    ASSERT_EQ(support::RunCommand({peer_, "stream", set}, &fresh), 0) << fresh;
    EXPECT_TRUE(fresh == ReadFile(kGolden / (std::string(set) + ".gob")))
        << "testdata/gob/" << set << ".gob is stale; regenerate with: cd tests/peers/gobpeer && "
        << "go run . golden ../../../src/runtime/sniffer/testdata/gob";
  }
}

TEST_F(GobPeer, GoWritesAndTheAgentReadsOverAUnixSocket) {
  {
    std::pair<std::vector<MetricAgentData>, std::string> got;
    auto [status, output] =
        WithPeer("send", "metric_agent_data", [&](int fd) { got = ReadAll<MetricAgentData>(fd); });
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(got.first, MetricAgentDataSet());
    EXPECT_EQ(got.second, "EOF");
  }
  // "maps" has maps of several entries (Go writes them in random order), "big" a 1 MiB text,
  // "extra" a newer sample type with fields of every kind the agent does not know.
  for (const char* set : {"query_samples", "maps", "big", "extra"}) {
    SCOPED_TRACE(set);
    std::pair<std::vector<api::QuerySample>, std::string> got;
    auto [status, output] =
        WithPeer("send", set, [&](int fd) { got = ReadAll<api::QuerySample>(fd); });
    EXPECT_EQ(status, 0) << output;
    const std::vector<api::QuerySample> want = QuerySampleSet(set);
    ASSERT_EQ(got.first.size(), want.size()) << got.second;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_TRUE(SameSample(got.first[i], want[i])) << "sample " << i;
    }
    EXPECT_EQ(got.second, "EOF");
  }
}

TEST_F(GobPeer, TheAgentWritesAndGoReadsOverAUnixSocket) {
  {
    auto [status, output] =
        WithPeer("recv", "metric_agent_data", [&](int fd) { WriteAll(fd, MetricAgentDataSet()); });
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "ok " + std::to_string(MetricAgentDataSet().size()) + "\n");
  }
  for (const char* set : {"query_samples", "maps", "big"}) {
    SCOPED_TRACE(set);
    auto [status, output] =
        WithPeer("recv", set, [&](int fd) { WriteAll(fd, QuerySampleSet(set)); });
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "ok " + std::to_string(QuerySampleSet(set).size()) + "\n");
  }
}

}  // namespace
}  // namespace tq::sniffer
