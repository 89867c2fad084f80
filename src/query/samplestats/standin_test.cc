// The stage against the real digest queue and the service's API stand-in, fed with events made
// from recorded "Slow query" lines of a mongod 6.0.11 JSON log (tests/fixtures). The log parsers
// and the command normaliser live elsewhere, so the events are built here from the lines' fields,
// with a digest text shaped like the normaliser's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "foundation/ident/ident.h"
#include "kit/task.h"
#include "query/digestqueue/digestqueue.h"
#include "query/queryevent/queryevent.h"
#include "query/samplestats/samplestats.h"
#include "query/samplestats/testutil.h"
#include "support/api_standin.h"
#include "transport/api/api_testing.h"

namespace tq::samplestats {
namespace {

using Json = nlohmann::ordered_json;

// "2023-09-23T16:25:13.367-04:00" as an instant.
kit::WallTime ParseLogTime(const std::string& s) {
  int y, mo, d, h, mi, sec, ms, oh, om;
  char sign;
  if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d.%d%c%d:%d", &y, &mo, &d, &h, &mi, &sec, &ms, &sign,
                  &oh, &om) != 10) {
    ADD_FAILURE() << "time " << s;
    return {};
  }
  using namespace std::chrono;
  const sys_days day{year(y) / month(mo) / d};
  const auto offset = (sign == '-' ? -1 : 1) * (hours(oh) + minutes(om));
  return kit::WallTime(day.time_since_epoch() + hours(h) + minutes(mi) + seconds(sec) +
                       milliseconds(ms) - offset);
}

// The shape of a command's arguments as a digest shows them: keys sorted, nested documents in
// braces, "?" for every other value.
std::string Shape(const Json& v, bool top = true) {
  if (!v.is_object()) return "?";
  std::vector<std::string> parts;
  for (const auto& [k, inner] : v.items()) {
    if (k == "lsid" || k == "$db") continue;
    parts.push_back(k + ":" + Shape(inner, false));
  }
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return top ? out : "{" + out + "}";
}

// Lines `wanted` (1-based, ascending) of a gzip-compressed text file.
std::vector<std::string> GzipLines(const std::string& path, const std::vector<int>& wanted) {
  std::vector<std::string> out;
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  std::string line;
  char buf[1 << 16];
  int n = 1;
  size_t next = 0;
  while (next < wanted.size() && gzgets(f, buf, sizeof buf) != nullptr) {
    line += buf;
    if (line.back() != '\n') continue;
    line.pop_back();
    if (n++ == wanted[next]) {
      out.push_back(line);
      ++next;
    }
    line.clear();
  }
  gzclose(f);
  return out;
}

std::shared_ptr<queryevent::QueryEvent> EventFromLine(const std::string& line) {
  const Json j = Json::parse(line);
  const Json& attr = j["attr"];
  const Json& cmd = attr["command"];
  const std::string ns = attr["ns"];
  auto e = std::make_shared<queryevent::QueryEvent>();
  e->Qdatabase = ns.substr(0, ns.find('.'));
  const std::string remote = attr["remote"];
  e->Qorigin = remote.substr(0, remote.rfind(':'));
  e->QconnID = j["ctx"].get<std::string>().substr(4);  // "conn225"
  e->QappName = attr["appName"];
  e->Qduration = std::chrono::milliseconds(attr["durationMillis"].get<int64_t>());
  e->Qtimestamp = ParseLogTime(j["t"]["$date"]);
  e->Qtext = cmd.dump();

  // The verb is the command's first key; an update statement ("q", "u") is logged on its own.
  std::string verb = cmd.begin().key();
  std::string coll = cmd.begin()->is_string() ? cmd.begin()->get<std::string>() : "";
  Json args = cmd;
  if (verb == "q") {
    verb = "update";
    coll = ns.substr(ns.find('.') + 1);
  } else {
    args.erase(cmd.begin().key());
  }
  std::transform(verb.begin(), verb.end(), verb.begin(), ::tolower);
  e->Qverb = verb;
  e->Qdigest = (coll.empty() ? "" : coll + ".") + verb + "(" + Shape(args) + ")";
  e->Qid = ident::IDFromString(e->Qdigest);
  return e;
}

TEST(SampleStatsStandinTest, DigestsOfLoggedQueriesReachTheServiceOnce) {
  // Inserts, updates, finds of two shapes and a serverStatus, some from two connections, and a
  // find 36 s later.
  const std::vector<std::string> lines =
      GzipLines(TQ_SOURCE_DIR "/tests/fixtures/mongo/logs/json/hatchet/sample-mongod_6.0.11.log.gz",
                {242, 246, 247, 248, 384, 385, 396, 397, 582, 583, 584, 585, 590, 3991});
  std::vector<std::shared_ptr<queryevent::QueryEvent>> logged;
  for (const std::string& line : lines) logged.push_back(EventFromLine(line));
  ASSERT_EQ(logged.size(), 14u);
  std::map<uint64_t, std::string> digests;  // id -> digest text
  for (const auto& e : logged) digests[e->Qid] = e->Qdigest;
  ASSERT_EQ(digests.size(), 8u);
  EXPECT_EQ(
      logged[8]->Qdigest,
      "vehicles.find(filter:{color:?}, projection:{_id:?, brand:?, color:?}, sort:{brand:?})");

  api::testing::StandinScope standin(false);
  ASSERT_TRUE(standin.ok());
  api::SetBaseURL(standin->api_uri());
  auto client = std::make_shared<digestqueue::QueriesClient>(api::NewClient(api::testing::kToken));
  polytick::TickChan ticks(1);
  auto queue = digestqueue::DigestQueue::NewDigestQueue(2000, 20000, 0, client, ticks, nullptr);

  testutil::TempDir dir;
  Settings s;
  s.seed = 3;
  s.host_id = 9;
  s.query_log = dir.path() + "/queries.csv";
  kit::FakeClock clock(logged[0]->Qtimestamp);
  EventChan events(4);
  SampleChan samples(100);
  kit::Task stage = kit::Go("SampleStats", [&] {
    SampleStats(events, queue.get(), &samples, nullptr, /*truncated_digest=*/true, s, clock);
  });
  for (const auto& e : logged) events.Send(e);
  // The same lines again, as a source that read them twice would send them.
  for (const auto& e : logged) events.Send(std::make_shared<queryevent::QueryEvent>(*e));
  events.Close();
  stage.Join();

  ticks.Send(kit::WallTime{});
  ticks.Close();
  queue->Close();
  ASSERT_TRUE(queue->WaitDone(std::chrono::seconds(20)));

  std::map<uint64_t, int> uploaded;
  for (const auto& req : standin->RequestsTo("PUT", "/api/v2/queries")) {
    for (const auto& q : req.Json()) {
      const uint64_t id = std::stoull(q["id"].get<std::string>());
      ++uploaded[id];
      EXPECT_EQ(q["digest"], digests[id]);
    }
  }
  ASSERT_EQ(uploaded.size(), digests.size());
  for (const auto& [id, n] : uploaded) EXPECT_EQ(n, 1) << digests[id];

  // The query log has one row per digest, the recorded commands read back byte for byte.
  const nlohmann::json rows = testutil::ReadCsvWithPython(s.query_log);
  ASSERT_TRUE(rows.is_array());
  ASSERT_EQ(rows.size(), digests.size());
  std::set<uint64_t> first_of_family;
  for (const auto& e : logged) {
    if (!first_of_family.insert(e->Qid).second) continue;
    const auto& row = rows[first_of_family.size() - 1];
    EXPECT_EQ(row[1], std::to_string(e->Qid));
    EXPECT_EQ(row[2], e->Qdigest);
    EXPECT_EQ(row[3], e->Qtext);
  }
  EXPECT_EQ(rows[0][0], "2023-09-23 20:25:13.367 +0000 UTC");

  // The sampled events kept their logged second and their origin.
  std::vector<api::QuerySample> got;
  for (api::QuerySample sample; samples.TryRecv(&sample) == kit::RecvStatus::kValue;) {
    got.push_back(sample);
  }
  ASSERT_FALSE(got.empty());
  for (const auto& sample : got) {
    EXPECT_TRUE(sample.Ts.value() == 1695500713u || sample.Ts.value() == 1695500749u);
    EXPECT_EQ(sample.Host, 9u);
    EXPECT_TRUE(digests.contains(sample.Query));
  }
  api::SetBaseURL(std::string(api::kDefaultBaseURL));
}

}  // namespace
}  // namespace tq::samplestats
