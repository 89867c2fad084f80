/*
 * Exercises the log file writer on real files in a fresh temporary directory, with a fake clock
 * that makes the minute in each backup's name predictable. Most cases lay out files with Put,
 * start a writer through Open, write, and then compare the directory's names and contents.
 * Rotation, retention and reopening are thus judged by what is on disk, not by the writer's inner
 * state. The last case forks, since capturing the standard streams would otherwise redirect the
 * test program's own output.
 */
#include "foundation/log/logfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace tq::logfile {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// 2024-01-01T12:00:30Z
const kit::WallTime kNoon{std::chrono::seconds(1704110430)};

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so it needs a writable string, which then holds
    // the real name.
    std::string tmpl = (fs::temp_directory_path() / "tq-logfile-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/agent.log";
  }
  void TearDown() override {
    // With an error code, remove_all reports a failed cleanup here instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A missing file reads as an empty string, so comparing with some expected text also proves that
  // the file exists.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Replaces what the file held. The temporary stream closes at the end of the statement, so the
  // content is on disk before a writer looks at it.
  static void Put(const std::string& path, const std::string& content) {
    std::ofstream(path) << content;
  }
  // Names in the directory, without the directory.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename());
    return names;
  }
  // Gives null after recording the failure, because a fatal assertion cannot be used in a function
  // that returns a value. Callers therefore check the pointer before using it.
  std::unique_ptr<LogFileWriter> Open(Options opts) {
    auto w = New(path_, opts, clock_);
    EXPECT_TRUE(w.ok()) << w.error().text();
    return w.ok() ? std::move(w).value() : nullptr;
  }

  std::string dir_;
  std::string path_;
  kit::FakeClock clock_{kNoon};
};

TEST_F(LogFileTest, RotatesWhenAWriteWouldPassTheSizeLimit) {
  // These bytes are there before the writer opens the file and must count towards the limit: 90 +
  // 10 = 100 still fits.
  Put(path_, std::string(90, 'x'));
  auto w = Open({.MaxSize = 100});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write(std::string(10, 'a')).ok());  // exactly 100: appended
  EXPECT_EQ(Names(), std::set<std::string>{"agent.log"});
  EXPECT_EQ(Read(path_), std::string(90, 'x') + std::string(10, 'a'));

  auto n = w->Write("b");  // 101 would pass the limit: rotate first
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(Names(), (std::set<std::string>{"agent.log", "agent.log.20240101.1200"}));
  EXPECT_EQ(Read(path_ + ".20240101.1200"), std::string(90, 'x') + std::string(10, 'a'));
  EXPECT_EQ(Read(path_), "b");
}

TEST_F(LogFileTest, ElevenBytesOnNinetyRotateAndOneLineMayOverfillAFreshFile) {
  Put(path_, std::string(90, 'x'));
  auto w = Open({.MaxSize = 100});
  ASSERT_TRUE(w);
  // 90 + 11 = 101 is over the limit, so the old 90 bytes move away and the new line is not split
  // between the files.
  ASSERT_TRUE(w->Write(std::string(11, 'a')).ok());
  EXPECT_EQ(Read(path_ + ".20240101.1200"), std::string(90, 'x'));
  EXPECT_EQ(Read(path_), std::string(11, 'a'));

  // Moves the clock to 12:01:30, so the next backup gets a stamp of its own rather than an index
  // under 12:00.
  clock_.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(w->Write(std::string(150, 'b')).ok());  // rotates the 11 bytes, then overfills
  EXPECT_EQ(Read(path_ + ".20240101.1201"), std::string(11, 'a'));
  EXPECT_EQ(Read(path_).size(), 150u);
}

TEST_F(LogFileTest, OversizedFileAtStartRotatesOnFirstWriteAndZeroNeverRotates) {
  Put(path_, std::string(500, 'x'));
  {
    // A limit of 0 means no limit. The block ends this writer before the next one opens the same
    // file.
    auto w = Open({.MaxSize = 0});
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Write("more").ok());
    EXPECT_EQ(Names(), std::set<std::string>{"agent.log"});
  }
  auto w = Open({.MaxSize = 100});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("first").ok());
  // The 500 bytes laid out above plus the 4 of "more".
  EXPECT_EQ(Read(path_ + ".20240101.1200").size(), 504u);
  EXPECT_EQ(Read(path_), "first");
}

TEST_F(LogFileTest, RotationsWithinOneMinuteCountUp) {
  auto w = Open({.MaxSize = 10});
  ASSERT_TRUE(w);
  // Each line has 6 bytes and two would make 12, over the limit of 10. So every write after the
  // first rotates: three rotations within 12:00, named without an index, then .1 and .2.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(w->Write("line" + std::to_string(i) + "\n").ok());
  clock_.Advance(std::chrono::seconds(30));  // 12:01:00
  ASSERT_TRUE(w->Write("line4\n").ok());
  EXPECT_EQ(Names(), (std::set<std::string>{
                         "agent.log", "agent.log.20240101.1200", "agent.log.20240101.1200.1",
                         "agent.log.20240101.1200.2", "agent.log.20240101.1201"}));
  EXPECT_EQ(Read(path_ + ".20240101.1200"), "line0\n");
  EXPECT_EQ(Read(path_ + ".20240101.1200.1"), "line1\n");
  EXPECT_EQ(Read(path_ + ".20240101.1200.2"), "line2\n");
  EXPECT_EQ(Read(path_ + ".20240101.1201"), "line3\n");
  EXPECT_EQ(Read(path_), "line4\n");
}

TEST_F(LogFileTest, FirstRotationContinuesTheIndexOfExistingBackups) {
  Put(path_ + ".20240101.1200", "old0");
  Put(path_ + ".20240101.1200.1", "old1");
  Put(path_, std::string(20, 'x'));
  auto w = Open({.MaxSize = 10});
  ASSERT_TRUE(w);
  // The 20 bytes already exceed the limit, so this write rotates. The plain name and .1 are taken,
  // and the backup must become .2 without overwriting either.
  ASSERT_TRUE(w->Write("new").ok());
  EXPECT_EQ(Read(path_ + ".20240101.1200"), "old0");
  EXPECT_EQ(Read(path_ + ".20240101.1200.1"), "old1");
  EXPECT_EQ(Read(path_ + ".20240101.1200.2"), std::string(20, 'x'));
}

// Names that look almost like backups are never counted or deleted.
const char* const kNotBackups[] = {
    "agent.log.2024",
    "agent.log.20240101.1200.x",
    "agent.log.20240101.120",
    "agent.log.20240101x1200",
    "agent.log.20240101.1200.99999999999999999999",
    "other.log.20200101.0000",
    "agent.log.20200101.0000.",
    "xagent.log.20200101.0000",
};

TEST_F(LogFileTest, RetentionDeletesTheOldestAndNothingElse) {
  // Some of these carry a stamp older than any real backup below, so a loose name match would
  // delete them first.
  for (const char* n : kNotBackups) Put(dir_ + "/" + n, "keep");
  const char* stamps[] = {"20230101.0000", "20230101.0001", "20230101.0001.1", "20230101.0002",
                          "20230101.0003"};
  for (const char* s : stamps) Put(path_ + "." + s, s);
  Put(path_, std::string(20, 'x'));
  auto w = Open({.MaxSize = 10, .MaxBackups = 3});
  ASSERT_TRUE(w);
  // The rotation adds a sixth backup to the five above. With three kept, 20240101.1200,
  // 20230101.0003 and 20230101.0002 stay, while 0000, 0001 and 0001.1 go.
  ASSERT_TRUE(w->Write("new").ok());

  std::vector<std::string> want(std::begin(kNotBackups), std::end(kNotBackups));
  for (const char* n : {"agent.log", "agent.log.20230101.0002", "agent.log.20230101.0003",
                        "agent.log.20240101.1200"}) {
    want.push_back(n);
  }
  EXPECT_THAT(Names(), UnorderedElementsAreArray(want));
  for (const char* n : kNotBackups) EXPECT_EQ(Read(dir_ + "/" + n), "keep");
}

TEST_F(LogFileTest, OneBackupKeepsOnlyTheNewest) {
  Put(path_ + ".20230101.0000", "a");
  Put(path_ + ".20230101.0001", "b");
  Put(dir_ + "/agent.log.2024", "keep");
  auto w = Open({.MaxSize = 3, .MaxBackups = 1});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("abc").ok());
  // "abc" filled the file to exactly 3 bytes, so this write rotates it, and the new backup pushes
  // out both from 2023.
  ASSERT_TRUE(w->Write("def").ok());
  EXPECT_EQ(Names(),
            (std::set<std::string>{"agent.log", "agent.log.2024", "agent.log.20240101.1200"}));
  clock_.Advance(std::chrono::minutes(5));
  ASSERT_TRUE(w->Write("ghi").ok());
  EXPECT_EQ(Names(),
            (std::set<std::string>{"agent.log", "agent.log.2024", "agent.log.20240101.1205"}));
  EXPECT_EQ(Read(path_ + ".20240101.1205"), "def");
}

TEST_F(LogFileTest, ListBackupsOrdersNewestFirst) {
  // Indexes compare as numbers: 10 is newer than 2, although it sorts before it as text. A name
  // without an index counts as index 0.
  for (const char* s : {"20230101.0001", "20230101.0001.2", "20230101.0001.10", "20221231.2359"}) {
    Put(path_ + "." + s, "");
  }
  Put(dir_ + "/agent.log.20230101.0001.x", "");
  std::vector<std::string> got;
  for (const Backup& b : LogFileWriter::ListBackups(path_)) {
    // Cutting off only the directory leaves the path's leading slash, hence the double slash in
    // the expected values.
    got.push_back(b.stamp + "/" + std::to_string(b.index) + "/" + b.path.substr(dir_.size()));
  }
  EXPECT_THAT(got, ElementsAre("20230101.0001/10//agent.log.20230101.0001.10",
                               "20230101.0001/2//agent.log.20230101.0001.2",
                               "20230101.0001/0//agent.log.20230101.0001",
                               "20221231.2359/0//agent.log.20221231.2359"));
}

TEST_F(LogFileTest, FileMovedRemovedOrReplacedIsReopenedAtThePath) {
  auto w = Open({});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("a\n").ok());
  // A rename does not affect an open descriptor, so a writer that never looked at the path again
  // would go on filling moved.log.
  fs::rename(path_, dir_ + "/moved.log");
  ASSERT_TRUE(w->Write("b\n").ok());
  EXPECT_EQ(Read(dir_ + "/moved.log"), "a\n");
  EXPECT_EQ(Read(path_), "b\n");

  fs::remove(path_);
  ASSERT_TRUE(w->Write("c\n").ok());
  EXPECT_EQ(Read(path_), "c\n");

  fs::rename(path_, dir_ + "/old.log");
  Put(path_, "fresh\n");  // another file now has the name
  // The file that took over the name is appended to, not truncated.
  ASSERT_TRUE(w->Write("d\n").ok());
  EXPECT_EQ(Read(path_), "fresh\nd\n");
  EXPECT_EQ(Read(dir_ + "/old.log"), "c\n");

  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The present file was created by Put. Removing it makes the writer create the next one, whose
  // permissions are then the writer's own choice.
  fs::remove(path_);
  ASSERT_TRUE(w->Write("e\n").ok());
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(LogFileTest, LogrotateMovingTheFileLosesNoLine) {
  auto w = Open({});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("before\n").ok());
  const std::string conf = dir_ + "/logrotate.conf";
  Put(conf, path_ + " {\n  rotate 2\n  create 0640\n  missingok\n}\n");
  // -f rotates whether or not it is due, -s keeps the state file inside the test directory, and
  // the redirect brings error messages into the pipe.
  const std::string cmd = "logrotate -f -s " + dir_ + "/state " + conf + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  std::string out;
  while (fgets(buf, sizeof(buf), p) != nullptr) out += buf;
  // The shell's exit status comes back here, so a logrotate that is not installed fails the test
  // as well.
  ASSERT_EQ(pclose(p), 0) << out;
  ASSERT_TRUE(w->Write("after\n").ok());
  EXPECT_EQ(Read(path_ + ".1"), "before\n");
  EXPECT_EQ(Read(path_), "after\n");
}

TEST_F(LogFileTest, OpenAndCloseErrors) {
  // The writer does not create missing parent directories; the error names the operation, the path
  // and the reason.
  auto bad = New(dir_ + "/no/such/dir/x.log", {}, clock_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "open " + dir_ + "/no/such/dir/x.log: no such file or directory");

  auto w = Open({});
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->Close().ok());
  // Closing twice is reported as an error.
  EXPECT_FALSE(w->Close().ok());
}

TEST_F(LogFileTest, WriteFailsWhileThePathCannotBeOpenedAndRecoversAfter) {
  const std::string sub = dir_ + "/sub";
  fs::create_directory(sub);
  auto made = New(sub + "/x.log", {}, clock_);
  ASSERT_TRUE(made.ok());
  auto w = std::move(made).value();
  // Takes away the file and its directory, so reopening at the path cannot succeed.
  fs::remove_all(sub);
  auto r = w->Write("lost\n");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), ::testing::HasSubstr("no such file or directory"));
  fs::create_directory(sub);
  ASSERT_TRUE(w->Write("back\n").ok());
  // The failed line was reported to the caller and is not kept for later; only the new one is in
  // the file.
  EXPECT_EQ(Read(sub + "/x.log"), "back\n");
}

TEST_F(LogFileTest, CapturedStandardStreamsFollowTheFileAcrossRotation) {
  // The capture changes descriptors 1 and 2, so it runs in a child process.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto w = New(path_, {.MaxSize = 20, .CaptureStderr = true, .CaptureStdout = true}, clock_);
    // A status of its own tells a failed open from a crash. _exit also keeps the child from
    // running the fixture's teardown, which would delete the directory under the parent.
    if (!w.ok()) _exit(3);
    (void)(*w)->Write("first line 123\n");  // 15 bytes
    std::fprintf(stderr, "err-before\n");
    (void)(*w)->Write("second line 12\n");  // 26 + 15 > 20: rotates first
    // Captured output goes straight to the descriptor, not through Write, so it does not rotate
    // the file even though 15 + 10 bytes pass the limit of 20.
    std::fprintf(stderr, "err-after\n");
    std::fflush(stderr);
    std::printf("out-after\n");
    // _exit does not flush stdio buffers, so without this the line could be lost.
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read(path_ + ".20240101.1200"), "first line 123\nerr-before\n");
  EXPECT_EQ(Read(path_), "second line 12\nerr-after\nout-after\n");
}

}  // namespace
}  // namespace tq::logfile
