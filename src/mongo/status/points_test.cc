// The points of every recorded serverStatus reply, pinned by the golden files of testdata/
// (name, kind, value per line), and the status_points program around them.
#include "mongo/status/points.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "mongo/status/status_test_util.h"
#include "support/mongo/replay_server.h"  // the recorded replies

namespace tq::status {
namespace {

using testing::ReadFile;
using testing::TestdataDir;

std::string GoldenPath(const std::string& version) {
  return TestdataDir() + "/points_" + version + ".tsv";
}

TEST(StatusPointsTest, RecordedRepliesMatchTheGoldenFiles) {
  for (const std::string& v : testing::RecordedVersions()) {
    SCOPED_TRACE(v);
    cmd::Document reply = testing::RecordedReply(v);
    auto text = StatusPointsText(reply.view());
    ASSERT_TRUE(text.ok()) << text.error().text();
    const std::string golden = ReadFile(GoldenPath(v));
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(*text, golden);
  }
}

TEST(StatusPointsTest, FormatsSortedLinesWithGoValues) {
  telemetry::Sample s = telemetry::NewSample(1, ts::Ts(2));
  s.Add("b", 1724156, 'd');
  s.Add("a", 0.25, 'g');
  s.Add("c", -3, 'g');
  s.Add("d", 1e-05, 'g');
  EXPECT_EQ(FormatPoints(s), "a\tg\t0.25\nb\td\t1.724156e+06\nc\tg\t-3\nd\tg\t1e-05\n");
}

class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/status_points_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    path_ = name;
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(StatusPointsTest, ProgramPrintsPointsOrTheErrorWithStatus2) {
  const std::string fixture =
      testing::FixturesDir() + "/serverStatus/mongodb_exporter/serverStatus_2.6.7.json";
  std::ostringstream out, err;
  EXPECT_EQ(RunStatusPoints(fixture, out, err), 0);
  EXPECT_EQ(out.str(), ReadFile(GoldenPath("2.6.7")));
  EXPECT_EQ(err.str(), "");

  struct Case {
    const char* content;  // nullptr: no such file
    const char* error;
  } cases[] = {
      {nullptr, "status_points: cannot read "},
      {"{not json", "status_points: "},
      {R"({"ok": 0, "errmsg": "not authorized on admin"})",
       "status_points: error running serverStatus: unauthorized\n"},
      {R"({"ok": 1, "version": "4.4"})", "status_points: bad version: 4.4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::ostringstream o, e;
    int code;
    if (c.content == nullptr) {
      code = RunStatusPoints("/nonexistent/reply.json", o, e);
    } else {
      TempFile f(c.content);
      code = RunStatusPoints(f.path(), o, e);
    }
    EXPECT_EQ(code, 2);
    EXPECT_EQ(o.str(), "");
    EXPECT_EQ(e.str().rfind(c.error, 0), 0u) << e.str();
  }
}

}  // namespace
}  // namespace tq::status
