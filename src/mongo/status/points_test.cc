// The points of every recorded serverStatus reply, pinned by the golden files of testdata/
// (name, kind, value per line), and the status_points program around them.
#include "mongo/status/points.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/log/capture.h"
#include "mongo/status/names_internal.h"
#include "mongo/status/status_test_util.h"
#include "support/mongo/replay_server.h"  // the recorded replies

namespace tq::status {
namespace {

using testing::ReadFile;
using testing::TestdataDir;

std::string GoldenPath(const std::string& version) {
  return TestdataDir() + "/points_" + version + ".tsv";
}

// Each reply is turned into points after another server's reply, whose names the sample
// remembers, and twice: the points never depend on the sample before.
TEST(StatusPointsTest, RecordedRepliesMatchTheGoldenFiles) {
  for (int round = 0; round < 2; ++round) {
    for (const std::string& v : testing::RecordedVersions()) {
      SCOPED_TRACE(v + " round " + std::to_string(round));
      cmd::Document reply = testing::RecordedReply(v);
      auto text = StatusPointsText(reply.view());
      ASSERT_TRUE(text.ok()) << text.error().text();
      const std::string golden = ReadFile(GoldenPath(v));
      ASSERT_FALSE(golden.empty());
      EXPECT_EQ(*text, golden);
    }
  }
}

// Samples view the names once kept rather than copy them: every point of every recorded reply,
// server-given lock types and database names included, and the same text tick after tick.
TEST(StatusPointsTest, SamplesShareLastingNames) {
  for (const std::string& v : testing::RecordedVersions()) {
    SCOPED_TRACE(v);
    ServerStatus status;
    ASSERT_TRUE(DecodeBson(testing::RecordedReply(v).view(), &status).ok());
    const telemetry::Sample first = StatusSample(status, 1, ts::Ts(1));
    const telemetry::Sample second = StatusSample(status, 1, ts::Ts(2));
    ASSERT_EQ(first.GetNumMetrics(), second.GetNumMetrics());
    for (const telemetry::Specimen& p : second.Points) {
      EXPECT_TRUE(p.Name.lasting()) << p.Name;
      const telemetry::Specimen* before = first.Get(p.Name);
      ASSERT_NE(before, nullptr) << p.Name;
      EXPECT_EQ(before->Name.view().data(), p.Name.view().data()) << p.Name;
    }
  }
}

// Per-database names follow the databases of each reply: a database that appears or goes away
// between samples shifts no other database's values to its names.
TEST(StatusPointsTest, DatabasePointsFollowTheirDatabases) {
  const auto points = [](std::initializer_list<std::pair<const char*, int64_t>> dbs) {
    ServerStatus status;
    for (const auto& [db, accesses] : dbs) {
      status.RecordStats.Database[db].AccessesNotInMemory = accesses;
      status.RecordStats.Database[db].PageFaultExceptionsThrown = accesses + 1;
    }
    return StatusSample(status, 1, ts::Ts(1));
  };
  const auto value = [](const telemetry::Sample& s, const std::string& db, const char* row) {
    const telemetry::Specimen* p = s.Get("mongo.status.record_stats.database." + db + "." + row);
    return p == nullptr ? -1 : p->Value;
  };
  const std::string longer(100, 'x');  // a name longer than most
  for (int round = 0; round < 2; ++round) {
    const telemetry::Sample first = points({{"a", 10}, {"b", 20}});
    EXPECT_EQ(value(first, "a", "accesses_not_in_memory"), 10);
    EXPECT_EQ(value(first, "b", "page_fault_exceptions_thrown"), 21);
    const telemetry::Sample second =
        points({{"Aa", 5}, {"b", 30}, {"c", 40}, {longer.c_str(), 50 + round}});
    EXPECT_EQ(value(second, "a", "accesses_not_in_memory"), -1);
    EXPECT_EQ(value(second, "aa", "accesses_not_in_memory"), 5);
    EXPECT_EQ(value(second, "b", "accesses_not_in_memory"), 30);
    EXPECT_EQ(value(second, "c", "page_fault_exceptions_thrown"), 41);
    EXPECT_EQ(value(second, longer, "accesses_not_in_memory"), 50 + round);
    EXPECT_EQ(second.GetNumMetrics(), first.GetNumMetrics() + 4);
  }
}

// The names kept are bounded: past the bound a name is copied into its sample, unchanged.
TEST(StatusPointsTest, LastingNamesAreBounded) {
  size_t kept = 0;
  bool full = false;
  for (size_t i = 0; i < internal::kMaxLastingNames + 10; ++i) {
    const std::string name = "mongo.status.locks.database.db" + std::to_string(i) + ".x";
    const telemetry::MetricName got = internal::LastingName(name);
    EXPECT_EQ(got, name);
    if (got.lasting()) {
      EXPECT_FALSE(full) << "a name kept after the bound was reached: " << name;
      ++kept;
    } else {
      full = true;
    }
  }
  EXPECT_TRUE(full);
  EXPECT_LE(kept, internal::kMaxLastingNames);
  // A name kept before the bound was reached is still found.
  EXPECT_TRUE(internal::LastingName("mongo.status.locks.database.db0.x").lasting());
}

// `doc` with `add` called on the sub-document at `path` after its own elements (the path is
// made where the document lacks it).
cmd::Document WithEntries(const cmd::DocView& doc, std::span<const std::string_view> path,
                          const std::function<void(cmd::Document&)>& add) {
  cmd::Document out;
  bool found = false;
  for (const cmd::Value& v : doc.Elements()) {
    if (!path.empty() && v.key() == path[0] && v.IsDocument()) {
      found = true;
      out.Append(path[0], WithEntries(v.Doc(), path.subspan(1), add));
    } else {
      out.AppendValue(v.key(), v);
    }
  }
  if (path.empty()) {
    add(out);
  } else if (!found) {
    out.Append(path[0], WithEntries({}, path.subspan(1), add));
  }
  return out;
}

// A section keyed by the server's own names keeps the first keys of the reply up to its bound:
// the section yields kMaxKeyedNames names at most, every other point of the reply is as without
// the extra keys, and the first reply past the bound logs one WARN.
TEST(StatusPointsTest, KeyedSectionsYieldBoundedNames) {
  const size_t per_map = kMaxKeyedNames;
  struct Case {
    const char* version;
    std::vector<std::string_view> path;
    size_t extra;                                       // keys added after the reply's own
    std::function<void(cmd::Document&, size_t)> entry;  // adds the i-th
    std::function<size_t(const ServerStatus&)> kept;    // entries decoded
    size_t want_kept;
    std::string prefix;  // of the section's names
    size_t want_names;   // under `prefix`; 0: as many as without the extra keys
  };
  const auto lock = [](cmd::Document& d, size_t i) {
    d.Append("Extra" + std::to_string(i),
             cmd::Document().Append("acquireCount", cmd::Document().Append("r", 1)));
  };
  const auto database = [](cmd::Document& d, size_t i) {
    d.Append("db" + std::to_string(i), cmd::Document().Append("accessesNotInMemory", int64_t{2}));
  };
  const auto number = [](cmd::Document& d, size_t i) {
    d.Append("extra statistic " + std::to_string(i), int64_t{3});
  };
  const Case cases[] = {
      {"4.2.8",
       {"locks"},
       Locks30DataContainer::kMaxEntries,
       lock,
       [](const ServerStatus& s) { return s.Locks30->M.size(); },
       Locks30DataContainer::kMaxEntries,
       "mongo.status.locks.",
       kMaxKeyedNames},
      {"2.6.7",
       {"locks"},
       Locks24DataContainer::kMaxEntries,
       lock,
       [](const ServerStatus& s) { return s.Locks24->Database.size(); },
       Locks24DataContainer::kMaxEntries,
       "mongo.status.locks.database.",
       kMaxKeyedNames},
      {"2.6.7",
       {"recordStats"},
       RecordStatsContainer::kMaxEntries + 1,
       database,
       [](const ServerStatus& s) { return s.RecordStats.Database.size(); },
       RecordStatsContainer::kMaxEntries,
       "mongo.status.record_stats.database.",
       kMaxKeyedNames},
      {"4.2.8",
       {"wiredTiger", "cache"},
       per_map,
       number,
       [](const ServerStatus& s) { return s.WiredTiger->Cache.size(); },
       per_map,
       "mongo.status.wired_tiger.cache.",
       0},
      {"4.2.8",
       {"opWriteConcernCounters", "insert", "wtag"},
       per_map + 1,
       number,
       [](const ServerStatus& s) { return s.OpWriteConcernCounters.Insert.WTag.size(); },
       per_map,
       "mongo.status.op_write_concern_counters.",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix + " of " + c.version);
    const cmd::Document plain = testing::RecordedReply(c.version);
    const cmd::Document big = WithEntries(plain.view(), c.path, [&](cmd::Document& d) {
      for (size_t i = 0; i < c.extra; ++i) c.entry(d, i);
    });
    ServerStatus plain_status;
    ASSERT_TRUE(DecodeBson(plain.view(), &plain_status).ok());
    const telemetry::Sample want = StatusSample(plain_status, 1, ts::Ts(1));

    ForgetCutSectionsForTesting();
    log::ScopedCapture capture(log::kWarn);
    for (int round = 0; round < 2; ++round) {
      ServerStatus status;
      ASSERT_TRUE(DecodeBson(big.view(), &status).ok());
      EXPECT_EQ(c.kept(status), c.want_kept);
      const telemetry::Sample got = StatusSample(status, 1, ts::Ts(1));
      size_t in_section = 0, in_section_before = 0;
      for (const telemetry::Specimen& p : got.Points) {
        if (p.Name.view().starts_with(c.prefix)) {
          ++in_section;
        } else {
          EXPECT_NE(want.Get(p.Name), nullptr) << "a point the reply alone lacks: " << p.Name;
        }
      }
      for (const telemetry::Specimen& p : want.Points) {
        in_section_before += p.Name.view().starts_with(c.prefix);
        const telemetry::Specimen* same = got.Get(p.Name);
        ASSERT_NE(same, nullptr) << p.Name;
        EXPECT_EQ(same->Value, p.Value) << p.Name;
        EXPECT_EQ(same->Type, p.Type) << p.Name;
      }
      EXPECT_EQ(in_section, c.want_names != 0 ? c.want_names : in_section_before);
    }
    ASSERT_EQ(capture.Lines().size(), 1u) << capture.Text();
    EXPECT_THAT(capture.Lines()[0], ::testing::HasSubstr("\"" + std::string(c.path.back()) +
                                                         "\" of the reply has more than"));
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
