/*
 * Checks the lock both from outside and from within. Tests that need a process to end, or to hold
 * the lock until it is killed, start children through Instance, which passes the directory and
 * host id in environment variables. The others call LockProcess directly in the test process. The
 * tests work under the fixture's own temporary directory, so lock files of one test don't disturb
 * the next.
 */
#include "runtime/signals/lock.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "runtime/signals/child_testing.h"
#include "support/daemon_peer.h"

namespace tq::signals {
namespace {

using testing::ChildProcess;
using ::testing::HasSubstr;

constexpr char kHeld[] = "another instance appears to be running\n";

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = support::MakeTempDir("lock");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
  }
  void TearDown() override { support::RemoveTree(dir_); }

  // A child that takes the instance lock for `host` in `lock_dir`.
  std::unique_ptr<ChildProcess> Instance(uint64_t host, std::map<std::string, std::string> env = {},
                                         std::string lock_dir = "") {
    // SetUp makes only dir_, so the default path also exercises the creation of missing parents.
    env["TQ_TEST_LOCK_DIR"] = lock_dir.empty() ? dir_ + "/run/locks" : lock_dir;
    env["TQ_TEST_HOST"] = std::to_string(host);
    return std::make_unique<ChildProcess>("lock", std::move(env));
  }

  std::string dir_;
};

TEST_F(LockTest, OneInstancePerHostIdUntilTheHolderEnds) {
  auto first = Instance(7);
  ASSERT_TRUE(first->WaitReady());
  struct stat st;
  const std::string file = dir_ + "/run/locks/tq-mongo-metrics_7";
  // lstat doesn't follow links, so the S_ISREG check would fail on a link to a regular file.
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  ASSERT_EQ(stat((dir_ + "/run/locks").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0700, 0700u);
  EXPECT_EQ(st.st_mode & 0022, 0u);  // 0755 at most (the umask may take more)

  // The first child is still running here and holds the lock for host 7.
  auto second = Instance(7);
  ChildProcess::Result r = second->Wait();
  EXPECT_EQ(r.exit_code, kLockHeldExitCode);
  EXPECT_EQ(r.err, kHeld);

  // An empty marker is no marker; a set one skips the lock.
  r = Instance(7, {{"__TQ_SUPERVISOR", ""}})->Wait();
  EXPECT_EQ(r.exit_code, kLockHeldExitCode);
  EXPECT_TRUE(Instance(7, {{"__TQ_SUPERVISOR", "1"}})->WaitReady());

  EXPECT_TRUE(Instance(8)->WaitReady());  // another host id, another lock

  // SIGKILL can't be caught, so the child gets no chance to clean up; the lock must go because the
  // kernel closes its files.
  first->Signal(SIGKILL);
  // Waiting for the end comes first, as an instance started earlier could still find the lock
  // held.
  first->Wait();
  EXPECT_TRUE(Instance(7)->WaitReady());
}

TEST_F(LockTest, ADirectoryThatCannotBeMadeIsFatal) {
  // A regular file stands where a parent directory is needed. MakeDirs fails to stat "file/locks",
  // recurses to "file" and finds it is no directory, which is why the expected message names the
  // parent after "mkdir" but the full path in parentheses.
  ASSERT_TRUE(support::WriteTextFile(dir_ + "/file", "x"));
  auto child = Instance(7, {}, dir_ + "/file/locks");
  const ChildProcess::Result r = child->Wait();
  // Status 1 comes from the fatal log call, before LockInstance could report a held lock with
  // status 5.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "[FATAL] pid[" + std::to_string(child->pid()) +
                       "] error creating locking directory (" + dir_ + "/file/locks): mkdir " +
                       dir_ + "/file: not a directory\n");
}

TEST_F(LockTest, ExistingFileIsLockedUnreadAndASecondLockFailsAtOnce) {
  const std::string file = dir_ + "/agent_1";
  ASSERT_TRUE(support::WriteTextFile(file, "left by someone"));
  ASSERT_TRUE(LockProcess(dir_, "agent_1").ok());
  EXPECT_EQ(support::ReadTextFile(file), "left by someone");

  // flock locks of two opens conflict, within one process too.
  kit::Status again = LockProcess(dir_ + "/", "./agent_1");
  // The joined path is dir_ followed by "//./agent_1"; CleanPath reduces it to the same file, so
  // the lock conflicts and the error shows the clean name.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "flock " + file + ": resource temporarily unavailable");
}

TEST_F(LockTest, ASymbolicLinkInPlaceOfTheLockFileIsRefused) {
  // The target exists, so a failure comes from the link itself and not from a dangling name.
  ASSERT_TRUE(support::WriteTextFile(dir_ + "/target", "x"));
  ASSERT_EQ(symlink((dir_ + "/target").c_str(), (dir_ + "/agent_2").c_str()), 0);
  kit::Status s = LockProcess(dir_, "agent_2");
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().text(), HasSubstr("open " + dir_ + "/agent_2: "));
}

}  // namespace
}  // namespace tq::signals
