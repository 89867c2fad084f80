// Real server logs of both forms, line by line through one parser, tracker and LastSeen (one
// first batch per file, at slow-log mode's digest levels), against frozen results: per line
// the time-stamp text, the new flag and the event's fields, or none.
//
// To refreeze after a reviewed change: TQ_UPDATE_GOLDEN=1 query_slowlog_test
// --gtest_filter='Golden.*', then review the diff of testdata/golden/.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kit/json_writer.h"
#include "query/parsebson/digestlevel.h"
#include "query/slowlog/log_events.h"
#include "query/slowlog/logline.h"

namespace tq::slowlog {
namespace {

const std::filesystem::path kSource(TQ_SOURCE_DIR);
const std::filesystem::path kLogs = kSource / "tests/fixtures/mongo/logs";
const std::filesystem::path kGolden = kSource / "src/query/slowlog/testdata/golden";

iso8601::Time Utc(kit::WallTime w) {
  const int64_t ns = w.time_since_epoch().count();
  return iso8601::Time(ns / 1000000000, static_cast<int32_t>(ns % 1000000000),
                       iso8601::Location::UTC());
}

std::string Render(const std::string& line, int n, const LineResult& r) {
  kit::JsonWriter w;
  w.BeginObject().Key("n").Int(n).Key("ts").String(r.time_stamp).Key("new").Bool(r.is_new);
  if (r.event != nullptr) {
    const queryevent::QueryEvent& e = *r.event;
    w.Key("event").BeginObject();
    w.Key("time").String(FormatRfc3339(Utc(e.Qtimestamp)));
    w.Key("db").String(e.Qdatabase).Key("conn").String(e.QconnID);
    w.Key("origin").String(e.Qorigin).Key("user").String(e.Quser);
    w.Key("action").String(e.Qaction).Key("verb").String(e.Qverb);
    w.Key("digest").String(e.Qdigest).Key("query_id").String(fmt::format("{:016x}", e.Qid));
    w.Key("truncated").Bool(e.QdigestTrunc);
    w.Key("affected").Uint(e.QrowsAffected).Key("examined").Uint(e.QrowsExamined);
    w.Key("sent").Uint(e.QrowsSent).Key("duration_ns").Int(e.Qduration.count());
    w.Key("app").String(e.QappName).Key("cursor").Bool(e.QisCursorOp);
    // The JSON form's sample text is the whole line; the text form's is a part of it.
    if (e.Qtext == line) {
      w.Key("text_is_line").Bool(true);
    } else {
      w.Key("text").String(e.Qtext);
    }
    w.EndObject();
  }
  w.EndObject();
  return std::string(w.text());
}

// With `in_place`, each line is given to the parser followed by kLineSlack bytes that are not
// part of it (characters that would change a JSON text if they were read as part of it), so a
// JSON line is read where it stands; without, the parser copies it.
std::string RunFile(const std::filesystem::path& path, bool in_place) {
  kit::Result<std::vector<std::string>> lines = ReadLogLines(path.string());
  EXPECT_TRUE(lines.ok()) << path;
  if (!lines.ok()) return {};
  connection::Tracker tracker;
  Counters counters;
  LineParser parser(tracker, counters);
  LastSeen seen;
  seen.BeginBatch();
  std::string out;
  int n = 0;
  std::string buffer;
  for (const std::string& line : *lines) {
    buffer.assign(line);
    for (size_t i = 0; i < kLineSlack; ++i) buffer += "\"\\}]:,0{"[i % 8];
    const std::string_view text =
        in_place ? std::string_view(buffer).substr(0, line.size()) : std::string_view(line);
    const LineResult r = parser.ParseLogLine(text, seen, in_place ? buffer.size() : line.size());
    out += Render(line, ++n, r);
    out += '\n';
  }
  out += fmt::format(
      "{{\"truncated_digests\":{},\"truncated_durations\":{},\"token_durations\":{}}}\n",
      counters.truncated_digests.load(), counters.truncated_durations.load(),
      counters.token_durations.load());
  return out;
}

TEST(Golden, RealLogsLineByLine) {
  digestlevel::SetLevels(digestlevel::kSortEverything, digestlevel::kStripAggressive);
  const std::vector<std::string> files = {
      "text/mtools/mongod_4.0.10.log",         // 4.0: commands, updates, getmore, tracking
      "text/mtools/sharding_3.6.0_shard.log",  // 3.6 shard: commands with originatingCommand
      "text/mtools/mongod_4.2.11.log",         // 4.2: padded severity, accepted/auth/end lines
      "text/mtools/mongod_3.4.2.log",           "text/mtools/issue-636.log",
      "text/mtools/mongod_3.0.6_ctime.log",  // ctime stamps: not read
      "json/hatchet/mongod_6.0.11_shapes.log",  "json/beats/mongodb-debian-4.4.4-json.log",
      "json/ops-agent/mongod_8.0.11_input.log",  // a text line, then JSON lines
      "json/otel-atlas/atlas_5.0.log",
  };
  const bool update = std::getenv("TQ_UPDATE_GOLDEN") != nullptr;
  // A line read where it stands gives what its copy gives.
  for (const bool in_place : {false, true}) {
    for (const std::string& f : files) {
      const std::string what = in_place ? f + " (read in place)" : f;
      const std::string got = RunFile(kLogs / f, in_place);
      const std::filesystem::path golden =
          kGolden / (std::filesystem::path(f).filename().string() + ".golden");
      if (update) {
        if (in_place) continue;
        std::filesystem::create_directories(kGolden);
        std::ofstream(golden) << got;
        continue;
      }
      std::ifstream in(golden);
      ASSERT_TRUE(in) << golden;
      std::stringstream want;
      want << in.rdbuf();
      // Line by line, so a failure names the line.
      std::istringstream g(got), w(want.str());
      std::string gl, wl;
      int n = 0;
      while (std::getline(w, wl)) {
        ++n;
        ASSERT_TRUE(std::getline(g, gl)) << what << ": missing line " << n;
        EXPECT_EQ(gl, wl) << what << " line " << n;
      }
      EXPECT_FALSE(std::getline(g, gl)) << what << ": extra line " << gl;
    }
  }
}

// The tool's output lines keep their members and spelling.
TEST(LogEvents, OutputIsStable) {
  std::ostringstream out, err;
  const int rc = RunLogEvents(
      {(kLogs / "text/mtools/mongod_4.0.10.log").string(),
       (kLogs / "json/hatchet/mongod_6.0.11_shapes.log").string(), "/nonexistent/x.log"},
      out, err);
  EXPECT_EQ(rc, 2);
  EXPECT_NE(err.str().find("/nonexistent/x.log"), std::string::npos) << err.str();
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            R"j({"time":"2019-06-18T10:59:16.516Z","verb":"profile","db":"admin","user":"",)j"
            R"j("origin":"127.0.0.1:54540","duration_ns":1000,"digest":"profile(slowms:?)",)j"
            R"j("query_id":"8143dfbb61c4e363"})j");
  EXPECT_EQ(lines[44], R"({"file":"mongod_4.0.10.log","lines":128,"events":44,"query_ids":18,)"
                       R"("unreadable":6})");
  EXPECT_TRUE(lines.back().starts_with(R"({"file":"mongod_6.0.11_shapes.log","lines":56,)"))
      << lines.back();
}

}  // namespace
}  // namespace tq::slowlog
