// The server-log source against the MongoDB replay server through the real driver, with getLog
// replies made of real log lines of a 6.0.11 server, and its configuration check.
#include "query/slowlog/source/source.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/common/dbstatus.h"
#include "foundation/digest/digest.h"
#include "foundation/log/capture.h"
#include "kit/panic.h"
#include "mongo/cmd/replay_test_util.h"
#include "query/samplestats/querylog.h"
#include "support/aggregator_listener.h"
#include "support/api_standin.h"
#include "support/mongo/replay_server.h"
#include "transport/aggregator/sender.h"
#include "transport/api/api_testing.h"
#include "transport/checkin/checkin.h"
#include "transport/hostvars/hostvars.h"

namespace tq::slowlog {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto kWait = seconds(10);  // only bounds waits for other tasks

std::vector<std::string> ExcerptLines() {
  std::ifstream in(cmd::testing::FixturesDir() +
                   "/logs/json/hatchet/mongod_6.0.11_slowlog_excerpt.log");
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  EXPECT_EQ(lines.size(), 28u);
  return lines;
}

std::vector<std::string> TextLogLines(size_t from, size_t to) {  // 1-based, inclusive
  std::ifstream in(cmd::testing::FixturesDir() + "/logs/text/mtools/mongod_4.0.10.log");
  std::vector<std::string> lines;
  size_t n = 0;
  for (std::string l; std::getline(in, l);) {
    if (++n >= from && n <= to) lines.push_back(l);
  }
  EXPECT_EQ(lines.size(), to - from + 1);
  return lines;
}

// Lines [from, to] (1-based) of the gzip-compressed 6.0.11 server log the excerpt was cut from.
std::vector<std::string> FullLogLines(int from, int to) {
  std::vector<std::string> out;
  gzFile f = gzopen(
      (cmd::testing::FixturesDir() + "/logs/json/hatchet/sample-mongod_6.0.11.log.gz").c_str(),
      "rb");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot open the 6.0.11 log";
    return out;
  }
  std::string line;
  char buf[1 << 16];
  for (int n = 1; n <= to && gzgets(f, buf, sizeof buf) != nullptr;) {
    line += buf;
    if (line.back() != '\n') continue;
    line.pop_back();
    if (n++ >= from) out.push_back(line);
    line.clear();
  }
  gzclose(f);
  EXPECT_EQ(out.size(), static_cast<size_t>(to - from + 1));
  return out;
}

// The events of `lines` read as one first batch by a parser of their own.
std::vector<std::shared_ptr<queryevent::QueryEvent>> ParseOnce(
    const std::vector<std::string>& lines) {
  connection::Tracker tracker;
  Counters counters;
  LineParser parser(tracker, counters);
  LastSeen seen;
  seen.BeginBatch();
  std::vector<std::shared_ptr<queryevent::QueryEvent>> out;
  for (const std::string& l : lines) {
    if (LineResult r = parser.ParseLogLine(l, seen); r.event) out.push_back(std::move(r.event));
  }
  return out;
}

mongoreplay::Doc GetLogReply(const std::vector<std::string>& lines) {
  nlohmann::json reply = {{"totalLinesWritten", lines.size()}, {"log", lines}, {"ok", 1.0}};
  return mongoreplay::Doc::Json(reply.dump());
}

std::vector<std::string> Slice(const std::vector<std::string>& v, size_t from, size_t to) {
  return {v.begin() + static_cast<std::ptrdiff_t>(from),
          v.begin() + static_cast<std::ptrdiff_t>(to)};
}

std::vector<query::QueryEventPtr> Drain(aggregate::EventChan& c) {
  std::vector<query::QueryEventPtr> out;
  query::QueryEventPtr e;
  while (c.TryRecv(&e) == kit::RecvStatus::kValue) out.push_back(e);
  return out;
}

TEST(PauseAfterTest, ShortensWithTheShareOfNewLines) {
  struct Case {
    FetchCounts c;
    kit::Duration want;
  } cases[] = {
      {{0, 0, 0}, milliseconds(250)},   // empty reply
      {{10, 0, 0}, milliseconds(250)},  // nothing new
      {{10, 10, 4}, milliseconds(40)},  // all new
      {{24, 14, 14}, std::chrono::microseconds(127'500)},
      {{3, 1, 0}, std::chrono::nanoseconds(180'000'000)},  // 70,000,000 after truncation
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PauseAfter(c.c), c.want) << c.c.fetched << "/" << c.c.fresh;
  }
}

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = cmd::testing::StartReplay();
    connector_.emplace(cmd::testing::Connector(server_->port()));
    src_.connector = &*connector_;
    src_.tracker = &tracker_;
    src_.digest_database = [](std::string_view db) { return "d:" + std::string(db); };
    src_.clock = &clock_;
    src_.last_seen = &seen_;
    src_.counters = &counters_;
    lines_ = ExcerptLines();
  }

  struct Outcome {
    kit::Result<FetchCounts> result = FetchCounts{};
    std::optional<kit::Duration> pause;  // none: returned without pausing
  };

  // One fetchLogLines; the pause it takes on the fake clock is measured and let pass.
  Outcome Fetch() {
    Outcome out;
    kit::Chan<int> done(1);
    kit::Task t = kit::Go("fetch", [&] {
      out.result = fetchLogLines(to_aggregation_, to_samples_, src_, read_, nullptr);
      done.Close();
    });
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    int v;
    while (done.RecvFor(milliseconds(2), &v) != kit::RecvStatus::kClosed) {
      if (!out.pause && clock_.Waiters() > 0) {
        const kit::Instant before = clock_.Monotonic();
        clock_.AdvanceToNextDeadline();
        out.pause = clock_.Monotonic() - before;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "fetchLogLines did not return";
        break;
      }
    }
    t.Join();
    return out;
  }

  // Events told apart by time, verb and sample text.
  using Events = std::multiset<std::tuple<int64_t, std::string, std::string>>;
  static void Take(aggregate::EventChan& c, Events& out) {
    for (const query::QueryEventPtr& e : Drain(c)) {
      out.emplace(e->Timestamp().time_since_epoch().count(), e->Verb(), e->Text());
    }
  }
  // The events of `lines` read as one first batch by a parser of their own.
  static Events OneRead(const std::vector<std::string>& lines) {
    connection::Tracker tracker;
    Counters counters;
    LineParser parser(tracker, counters);
    LastSeen seen;
    seen.BeginBatch();
    Events out;
    for (const std::string& l : lines) {
      LineResult r = parser.ParseLogLine(l, seen);
      if (r.event)
        out.emplace(r.event->Timestamp().time_since_epoch().count(), r.event->Verb(),
                    r.event->Text());
    }
    return out;
  }

  std::unique_ptr<mongoreplay::Server> server_;
  std::optional<cmd::MongoDBConnector> connector_;
  kit::FakeClock clock_;
  LastSeen seen_;
  SourceCounters counters_;
  connection::Tracker tracker_;
  LineParser parser_{tracker_, counters_.parsers};
  // As a run reads: lines followed by the rest of the reply are read where they stand.
  LineReader read_ = [this](std::string_view line, size_t readable, LastSeen& seen) {
    return parser_.ParseLogLine(line, seen, readable);
  };
  Source src_;
  std::vector<std::string> lines_;
  aggregate::EventChan to_aggregation_{aggregate::kEventChanCapacity};
  aggregate::EventChan to_samples_{aggregate::kEventChanCapacity};
};

TEST_F(FetchTest, TheFirstBatchYieldsEveryQueryLine) {
  server_->SetReply("getLog", GetLogReply(lines_));
  Outcome o = Fetch();
  ASSERT_TRUE(o.result.ok()) << o.result.error().text();
  EXPECT_EQ(o.result->fetched, 28u);
  EXPECT_EQ(o.result->fresh, 28u);
  EXPECT_EQ(o.result->events, 20u);
  EXPECT_EQ(o.pause, milliseconds(40));
  iso8601::Time newest;
  ASSERT_TRUE(seen_.Newest(newest));
  EXPECT_EQ(FormatRfc3339(newest), "2023-09-23T16:25:13.323-04:00");

  // The aggregation sees the database in normal form, the sample stage the event as built; both
  // read the same line text.
  std::vector<query::QueryEventPtr> agg = Drain(to_aggregation_);
  std::vector<query::QueryEventPtr> samples = Drain(to_samples_);
  ASSERT_EQ(agg.size(), 20u);
  ASSERT_EQ(samples.size(), 20u);
  for (size_t i = 0; i < agg.size(); ++i) {
    EXPECT_EQ(agg[i]->Database(), "d:testdb");
    EXPECT_EQ(samples[i]->Database(), "testdb");
    EXPECT_EQ(agg[i]->QueryID(), samples[i]->QueryID());
    EXPECT_EQ(agg[i]->Timestamp(), samples[i]->Timestamp());
    EXPECT_EQ(agg[i]->Text().data(), samples[i]->Text().data());
    EXPECT_EQ(agg[i]->Verb(), "insert");
  }
  EXPECT_EQ(samples.front()->Timestamp(), samples[1]->Timestamp());  // lines 8 and 9: one instant
  // The counters are the run's to add.
  EXPECT_EQ(counters_.fetched_lines.load(), 0u);
}

TEST_F(FetchTest, OverlappingBatchesYieldEachEventOnce) {
  // The ring as read three times: up to the middle of the lines that share .319, then moved on
  // by four lines, then unchanged. Lines 12 to 15 share one millisecond.
  server_->SetSequence("getLog",
                       {GetLogReply(Slice(lines_, 0, 14)), GetLogReply(Slice(lines_, 4, 28)),
                        GetLogReply(Slice(lines_, 4, 28))});
  // The server wrote some lines twice at one instant (lines 12 and 13, 14 and 15): each copy
  // is an event of its own, and each is read once.
  ASSERT_EQ(lines_[12], lines_[13]);
  Events got;
  const auto take = [&] { Take(to_aggregation_, got); };

  Outcome o = Fetch();
  ASSERT_TRUE(o.result.ok());
  EXPECT_EQ(o.result->events, 6u);
  take();

  o = Fetch();
  ASSERT_TRUE(o.result.ok());
  EXPECT_EQ(o.result->fetched, 24u);
  EXPECT_EQ(o.result->fresh, 14u);  // from the first line not read before to the end
  EXPECT_EQ(o.result->events, 14u);
  EXPECT_EQ(o.pause, std::chrono::microseconds(127'500));
  take();

  o = Fetch();
  ASSERT_TRUE(o.result.ok());
  EXPECT_EQ(o.result->fresh, 0u);
  EXPECT_EQ(o.result->events, 0u);
  EXPECT_EQ(o.pause, milliseconds(250));
  take();

  EXPECT_EQ(got, OneRead(lines_));
}

// The server's threads write lines a little out of order: lines 18 to 21 (.321) come after
// line 22 (.322). A poll may fall between line 22 and the late lines, which then come only in
// the next reply: being within a second of the newest line read and not read before, they are
// read there, and once only however many replies repeat them. A line more than a second older
// than the newest read is old, wherever it comes.
TEST_F(FetchTest, LinesWrittenOutOfOrderAcrossReplyEdges) {
  std::vector<std::string> ring = Slice(lines_, 0, 18);
  for (size_t i : {22, 18, 19, 20, 21, 23, 24, 25, 26, 27}) ring.push_back(lines_[i]);
  // A query line of the same server ten seconds before the others.
  const std::string long_before = FullLogLines(158, 158).front();
  ASSERT_EQ(OneRead({long_before}).size(), 1u);
  std::vector<std::string> rest_and_long_before = Slice(ring, 4, ring.size());
  rest_and_long_before.insert(rest_and_long_before.begin() + 10, long_before);
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> replies;
    std::vector<uint64_t> events;  // per reply
  };
  const std::vector<Case> cases = {
      {"the late lines in the same reply as line 22",
       {Slice(ring, 0, 23), Slice(ring, 4, ring.size()), Slice(ring, 4, ring.size())},
       {15, 5, 0}},
      {"the late lines in the next reply, and again in the reply after",
       {Slice(ring, 0, 19), Slice(ring, 4, ring.size()), Slice(ring, 4, ring.size())},
       {11, 9, 0}},
      {"the reply after also holds a line from ten seconds before",
       {Slice(ring, 0, 19), Slice(ring, 4, ring.size()), rest_and_long_before},
       {11, 9, 0}},
      {"that line alone first, then the ring",
       {{long_before}, Slice(ring, 0, 19), rest_and_long_before},
       {1, 11, 9}},
  };
  const Events want = OneRead(ring);
  ASSERT_EQ(want.size(), 20u);  // every query line once
  for (const Case& c : cases) {
    seen_ = LastSeen();
    std::vector<mongoreplay::Doc> replies;
    for (const auto& r : c.replies) replies.push_back(GetLogReply(r));
    server_->SetSequence("getLog", replies);
    Events got;
    for (const uint64_t want_events : c.events) {
      const Outcome o = Fetch();
      ASSERT_TRUE(o.result.ok()) << c.what;
      EXPECT_EQ(o.result->events, want_events) << c.what;
      Take(to_aggregation_, got);
      Drain(to_samples_);
    }
    Events want_here = want;
    if (c.replies.front().front() == long_before) want_here.merge(OneRead({long_before}));
    EXPECT_EQ(got, want_here) << c.what;
  }
}

TEST_F(FetchTest, OverlappingBatchesOfTextFormLines) {
  // Lines 38 to 60 of a 4.0.10 server's log: commands, and connection lines among them.
  const std::vector<std::string> text = TextLogLines(38, 60);
  server_->SetSequence("getLog",
                       {GetLogReply(Slice(text, 0, 13)), GetLogReply(Slice(text, 6, 23))});
  Events got;
  Outcome o = Fetch();
  ASSERT_TRUE(o.result.ok());
  EXPECT_EQ(o.result->fresh, 13u);
  Take(to_aggregation_, got);
  o = Fetch();
  ASSERT_TRUE(o.result.ok());
  EXPECT_EQ(o.result->fetched, 17u);
  EXPECT_EQ(o.result->fresh, 10u);
  Take(to_aggregation_, got);

  const Events want = OneRead(text);
  EXPECT_EQ(got, want);
  EXPECT_EQ(want.size(), 20u);  // every command line
}

TEST_F(FetchTest, ALaterLineTurnsEveryFollowingLineNew) {
  // Old lines, then new ones at the same instant, then an older one: the new count runs from
  // the first new line to the end of the batch.
  server_->SetSequence("getLog",
                       {GetLogReply(Slice(lines_, 0, 20)),
                        GetLogReply({lines_[18], lines_[19], lines_[20], lines_[21], lines_[17]})});
  ASSERT_TRUE(Fetch().result.ok());
  Drain(to_aggregation_);
  Outcome o = Fetch();
  ASSERT_TRUE(o.result.ok());
  EXPECT_EQ(o.result->fetched, 5u);
  EXPECT_EQ(o.result->fresh, 3u);
  EXPECT_EQ(o.result->events, 2u);
  EXPECT_EQ(o.pause, milliseconds(250) - milliseconds(126));
}

TEST_F(FetchTest, RepliesAreReadLeniently) {
  // Items that are not text are fetched and skipped; a reply without "log" holds no lines.
  server_->SetSequence(
      "getLog", {mongoreplay::Doc::Json(R"({"log": [)" + nlohmann::json(lines_[8]).dump() +
                                        R"(, 5, null, {"a": 1}, "", "not json"], "ok": 1.0})"),
                 mongoreplay::Doc::Json(R"({"totalLinesWritten": 0, "ok": 1.0})")});
  Outcome o = Fetch();
  ASSERT_TRUE(o.result.ok());
  EXPECT_EQ(o.result->fetched, 6u);
  EXPECT_EQ(o.result->fresh, 6u);
  EXPECT_EQ(o.result->events, 1u);
  o = Fetch();
  ASSERT_TRUE(o.result.ok());
  EXPECT_EQ(o.result->fetched, 0u);
  EXPECT_EQ(o.pause, milliseconds(250));
}

TEST_F(FetchTest, AFailedGetLogIsAnErrorWithoutPause) {
  server_->InjectError("getLog", 13, "not authorized on admin to execute command");
  Outcome o = Fetch();
  ASSERT_FALSE(o.result.ok());
  EXPECT_THAT(o.result.error().text(),
              ::testing::AllOf(::testing::StartsWith("getLog failed: "),
                               ::testing::HasSubstr("not authorized on admin")));
  EXPECT_EQ(o.pause, std::nullopt);
  iso8601::Time newest;
  EXPECT_FALSE(seen_.Newest(newest));
}

TEST_F(FetchTest, AFullSampleChannelOnlyCostsTheSamples) {
  aggregate::EventChan one(1);
  server_->SetReply("getLog", GetLogReply(lines_));
  kit::Result<FetchCounts> r = FetchCounts{};
  kit::Task t =
      kit::Go("fetch", [&] { r = fetchLogLines(to_aggregation_, one, src_, read_, nullptr); });
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.AdvanceToNextDeadline();
  t.Join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->events, 20u);
  EXPECT_EQ(Drain(to_aggregation_).size(), 20u);
  EXPECT_EQ(Drain(one).size(), 1u);
}

TEST_F(FetchTest, EventsKeepTheZoneTheirLineWasWrittenIn) {
  // A 4.0.10 text-form line of zone "+0100" and a 6.0.11 JSON line of offset -04:00, then each
  // with its instant written at offset zero (as a server on UTC writes it): the query log writes
  // each time as the server wrote it, under the zone's name as the text form gives it.
  const std::string text = TextLogLines(38, 38).front();
  const std::string json = lines_[8];
  const auto rewritten = [](std::string line, const std::string& from, const std::string& to) {
    const size_t at = line.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? line : line.replace(at, from.size(), to);
  };
  server_->SetReply(
      "getLog",
      GetLogReply(
          {text, rewritten(text, "2019-06-18T11:59:16.516+0100", "2019-06-18T10:59:16.516+0000"),
           json,
           rewritten(json, "2023-09-23T16:25:13.317-04:00", "2023-09-23T20:25:13.317+00:00")}));
  Outcome o = Fetch();
  ASSERT_TRUE(o.result.ok());
  ASSERT_EQ(o.result->events, 4u);

  // The query log keeps its file open while the path is unchanged: a new path for every run.
  static int runs = 0;
  const std::string path = ::testing::TempDir() + "slowlog_zones_" + std::to_string(::getpid()) +
                           "_" + std::to_string(++runs) + ".csv";
  std::remove(path.c_str());
  for (const query::QueryEventPtr& e : Drain(to_samples_)) samplestats::logQuery(*e, path);
  std::vector<std::string> times;
  std::ifstream in(path);
  for (std::string row; std::getline(in, row);) times.push_back(row.substr(0, row.find(',')));
  std::remove(path.c_str());
  EXPECT_THAT(
      times,
      ElementsAre("2019-06-18 11:59:16.516 +0100 +0100", "2019-06-18 10:59:16.516 +0000 +0000",
                  "2023-09-23 16:25:13.317 -0400 -0400", "2023-09-23 20:25:13.317 +0000 UTC"));

  // The aggregation's copies carry the zones as well.
  std::vector<int> offsets;
  for (const query::QueryEventPtr& e : Drain(to_aggregation_)) {
    const auto* z = dynamic_cast<const samplestats::EventWithZone*>(e.get());
    ASSERT_NE(z, nullptr);
    offsets.push_back(z->TimestampZone().offset_seconds);
  }
  EXPECT_THAT(offsets, ElementsAre(3600, 0, -14400, 0));
}

// The configuration check over a table of host variables.
TEST(CheckSlowlogConfigTest, WarnsWhenTheLogCannotGiveTheLines) {
  const std::map<std::string, std::string> ready = {{"profiler_sample_rate", "0.5"},
                                                    {"opts_parsed_config", "/etc/mongod.conf"},
                                                    {"profiler_slow_query_ms", "100"}};
  const std::string head =
      "[WARN] GetSlowlogQueryMetrics: MISCONFIGURED, slow log requires one of-";
  const std::string profiling =
      "[WARN]   operationProfiling:  slowOpThresholdMs=100 (expected 0) ; slowOpSampleRate=0.5 "
      "(expected 1)";
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing set: every component reads \"0\"",
       {},
       {head, profiling, R"([WARN]   systemLog:  command verbosity is "0", slowlog requires "1")",
        R"([WARN]   systemLog:  network verbosity is "0", slowlog requires "2")",
        R"([WARN]   systemLog:  accessControl verbosity is "0", slowlog requires "1")",
        R"([WARN]   systemLog:  write verbosity is "0", slowlog requires "1")"}},
      {"the global level covers all but network",
       {{"opts_parsed_systemLog_verbosity", "1"}},
       {head, profiling, R"([WARN]   systemLog:  network verbosity is "1", slowlog requires "2")"}},
      {"components set over a low global level",
       {{"opts_parsed_systemLog_component_command_verbosity", "2"},
        {"opts_parsed_systemLog_component_network_verbosity", "2"},
        {"opts_parsed_systemLog_component_accessControl_verbosity", "1"},
        {"opts_parsed_systemLog_component_write_verbosity", "1"}},
       {}},
      {"a component below its level next to a high global level",
       {{"opts_parsed_systemLog_verbosity", "5"},
        {"opts_parsed_systemLog_component_write_verbosity", "0"}},
       {head, profiling, R"([WARN]   systemLog:  write verbosity is "0", slowlog requires "1")"}},
      {"the profiler logs every operation",
       {{"profiler_sample_rate", "1"}, {"profiler_slow_query_ms", "0"}},
       {}},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars = ready;
    for (const auto& [k, v] : c.vars) vars[k] = v;
    const HostVarReader read = [&vars](std::string_view name) -> std::pair<std::string, bool> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return {"", false};
      return {it->second, true};
    };
    polytick::TickChan ticks(1);
    ticks.Send(kit::WallTime{});
    log::ScopedCapture capture;
    checkSlowlogConfig(ticks, read);
    EXPECT_EQ(capture.LinesWithoutPid(), c.want) << c.name;
  }
}

// The check reads the host-variable cache when no reader is given: the variables are those the
// sender took from the server-variables poller.
TEST(CheckSlowlogConfigTest, ReadsTheHostVariableCache) {
  sendstuff::ResetForTesting();
  checkin::ResetForTesting();
  api::SetBaseURL("https://127.0.0.1:9/api");  // never called: the ticker never ticks
  std::shared_ptr<api::Client> client = api::NewClient("token");
  checkin::Setup("agent", "1", "1 x", client);
  kit::FakeClock clock;
  auto ticker = polytick::New(seconds(1), seconds(1), clock);
  ASSERT_TRUE(ticker.ok());
  sendstuff::VarsChan vars(0);
  kit::Task sender = kit::Go(sendstuff::kSenderName,
                             [&] { sendstuff::SendVarsToAPI(vars, *client, 1, **ticker, true); });
  vars.Send({{"profiler_sample_rate", "0"},
             {"profiler_slow_query_ms", "200"},
             {"opts_parsed_config", "/etc/mongod.conf"},
             {"opts_parsed_systemLog_verbosity", "1"},
             {"opts_parsed_systemLog_component_network_verbosity", "2"},
             {"opts_parsed_systemLog_component_write_verbosity", "0"}});
  vars.Send({});  // taken once the map before it is in the cache

  polytick::TickChan ticks(1);
  ticks.Send(kit::WallTime{});
  log::ScopedCapture capture;
  checkSlowlogConfig(ticks);
  EXPECT_THAT(capture.LinesWithoutPid(),
              ElementsAre("[WARN] GetSlowlogQueryMetrics: MISCONFIGURED, slow log requires one of-",
                          "[WARN]   operationProfiling:  slowOpThresholdMs=200 (expected 0) ; "
                          "slowOpSampleRate=0 (expected 1)",
                          R"([WARN]   systemLog:  write verbosity is "0", slowlog requires "1")"));
  (*ticker)->Stop();
  sender.Join();
  checkin::ResetForTesting();
  sendstuff::ResetForTesting();
  api::SetBaseURL(std::string(api::kDefaultBaseURL));
}

TEST(WaitForConfigVarsTest, EndsWhenTheVariablesExistOnTheSixthTickOrWhenTheTicksClose) {
  std::map<std::string, std::string> vars;
  int lookups = 0;
  const HostVarReader read = [&](std::string_view name) -> std::pair<std::string, bool> {
    ++lookups;
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::pair<std::string, bool>{"", false}
                            : std::pair<std::string, bool>{it->second, true};
  };
  // Never there: five look-ups, and the sixth tick ends the wait.
  polytick::TickChan ticks(10);
  for (int i = 0; i < 8; ++i) ticks.Send(kit::WallTime{});
  waitForConfigVars(ticks, read);
  EXPECT_EQ(ticks.Len(), 2u);
  EXPECT_EQ(lookups, 5);

  // There from the start: one tick.
  vars = {{"profiler_sample_rate", "1"}, {"opts_parsed_config", "x"}};
  waitForConfigVars(ticks, read);
  EXPECT_EQ(ticks.Len(), 1u);

  // A closed channel ends the wait.
  vars.clear();
  ticks.Close();
  waitForConfigVars(ticks, read);
  EXPECT_EQ(ticks.Len(), 0u);
}

// Whole runs on a 1-second ticker driven by the fake clock.
class RunTest : public FetchTest {
 protected:
  void SetUp() override {
    FetchTest::SetUp();
    checkin::ResetForTesting();
    checkin::SetClock(&clock_);
    dbstatus::SetClock(&clock_);
    src_.host_id = 7;
    src_.aggregation.clock = &clock_;
    src_.aggregation.host_id = 7;
    src_.aggregation.disable_tagging = &tagging_off_;
    // Variables there, and the profiler logging every operation: no warning.
    src_.host_var = [](std::string_view name) {
      return std::pair<std::string, bool>{name == "profiler_slow_query_ms" ? "0" : "1", true};
    };
    src_.sample_stage = [this](aggregate::EventChan& in) {
      while (in.Recv()) ++sampled_;
      sample_stage_ended_ = true;
    };
    auto ticker = polytick::New(seconds(1), seconds(1), clock_);
    ASSERT_TRUE(ticker.ok());
    ticker_ = *ticker;
    state_ = checkin::StartWithTimeout(kSourceName, {});
  }
  void TearDown() override {
    if (task_.Joinable()) {
      StopAndEnd();
      task_.Join();
    }
    if (ticker_) ticker_->Stop();
    checkin::SetClock(nullptr);
    dbstatus::SetClock(nullptr);
    checkin::ResetForTesting();
  }

  void Start() {
    done_ = std::make_unique<kit::Chan<int>>(0);
    task_ = kit::Go(kSourceName, [this, done = done_.get()] {
      try {
        GetSlowlogQueryMetrics(out_, *ticker_, nullptr, *state_, src_);
      } catch (const kit::Panic& p) {
        panic_ = p.what();
      }
      done->Close();
    });
  }
  // Stops the ticker and waits for the run to end, taking what it still sends to the aggregator
  // (the self-telemetry of a last tick, the aggregation's last flush) meanwhile.
  bool StopAndEnd() {
    std::atomic<bool> ended{false};
    kit::Task drain = kit::Go("drain", [&] {
      telemetry::Sample s;
      while (!ended && out_.RecvFor(milliseconds(5), &s) != kit::RecvStatus::kClosed) {
      }
    });
    ticker_->Stop();
    const bool ok = Ended();
    ended = true;
    drain.Join();
    return ok;
  }
  bool Ended(kit::Duration wait = kWait) {
    int v;
    return done_->RecvFor(wait, &v) == kit::RecvStatus::kClosed;
  }

  // Ticks until the configuration check has passed and the first getLog has been sent. The
  // clock moves by whole seconds, and only while the ticker is the one waiter: a jump to the
  // next deadline could be the aggregation's minute timer's.
  void TickUntilFirstGetLog() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (server_->Count("getLog") == 0 && std::chrono::steady_clock::now() < deadline) {
      if (clock_.Waiters() == 1) clock_.Advance(seconds(1));
      std::this_thread::sleep_for(milliseconds(2));
    }
  }

  // Moves the fake clock on (ticks and pauses alike) until `pred` holds for the samples sent
  // so far, which it collects.
  bool AdvanceUntil(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      telemetry::Sample s;
      while (out_.RecvFor(milliseconds(5), &s) == kit::RecvStatus::kValue) {
        (s.Get("agents.tq_mongo_metrics.slowlog.fetched_lines.tput") ? self_ : agg_).push_back(s);
      }
      if (pred()) return true;
      if (clock_.Waiters() > 0) clock_.AdvanceToNextDeadline();
    }
    return false;
  }

  double Sum(const std::vector<telemetry::Sample>& v, const std::string& name) const {
    double n = 0;
    for (const telemetry::Sample& s : v) {
      if (const telemetry::Specimen* p = s.Get(name)) n += p->Value;
    }
    return n;
  }

  const std::string head_ = "agents.tq_mongo_metrics.slowlog.";
  std::atomic<int> sampled_{0};
  std::atomic<bool> sample_stage_ended_{false};
  std::string panic_;  // what a panic through the run said
  bool tagging_off_ = true;
  std::shared_ptr<polytick::Ticker> ticker_;
  std::shared_ptr<checkin::State> state_;
  // Takes what the run sends to the aggregator until the channel closes; returns the task.
  kit::Task DrainOutput() {
    return kit::Go("drain", [this] {
      while (out_.Recv()) {
      }
    });
  }

  aggregate::SampleChan out_{0};
  std::unique_ptr<kit::Chan<int>> done_;  // closed when the run returns
  kit::Task task_;
  std::vector<telemetry::Sample> agg_, self_;
};

TEST_F(RunTest, EventsReachTheAggregationAndTheCountersGoOutAsLevels) {
  server_->SetReply("getLog", GetLogReply(lines_));  // the same ring every time
  log::ScopedCapture capture(log::kInfo);
  Start();

  ASSERT_TRUE(
      AdvanceUntil([&] { return Sum(agg_, "host.totals.queries.tput") == 20 && !self_.empty(); }));
  // The first sample (a later one may have come in the same wait).
  ASSERT_FALSE(self_.empty());
  const telemetry::Sample& s = self_.front();
  EXPECT_EQ(s.Host, 7u);
  const std::string head = "agents.tq_mongo_metrics.slowlog.";
  std::map<std::string, std::pair<double, uint8_t>> points;
  for (const auto& p : s.Points) points[p.Name.str()] = {p.Value, p.Type};
  using P = std::pair<double, uint8_t>;
  // Every fetch of the run so far: the first 28 lines new, later batches only fetched.
  const double fetched = points[head + "fetched_lines.tput"].first;
  EXPECT_EQ(static_cast<uint64_t>(fetched) % 28, 0u);
  EXPECT_EQ(points, (std::map<std::string, P>{
                        {head + "fetched_lines.tput", {fetched, 'g'}},
                        {head + "new_lines.tput", {28, 'g'}},
                        {head + "parsed_queries.tput", {20, 'g'}},
                        {head + "truncated_digests.tput", {0, 'g'}},
                        {head + "truncated_durations.tput", {0, 'g'}},
                        {head + "token_durations.tput", {0, 'g'}},
                    }));

  // Seconds without a fetched line send nothing; a parser's counter waits for the next sample.
  // Two calls answered empty, and two seconds for a sample of the calls before them.
  server_->SetReply("getLog", GetLogReply({}));
  const size_t gets = server_->Count("getLog");
  ASSERT_TRUE(AdvanceUntil([&] { return server_->Count("getLog") > gets + 1; }));
  kit::WallTime from = clock_.Now();
  ASSERT_TRUE(AdvanceUntil([&] { return clock_.Now() - from >= seconds(2); }));
  self_.clear();
  counters_.parsers.truncated_digests += 3;
  from = clock_.Now();
  ASSERT_TRUE(AdvanceUntil([&] { return clock_.Now() - from >= seconds(3); }));
  EXPECT_THAT(self_, IsEmpty());
  server_->SetReply("getLog", GetLogReply({lines_[0]}));
  ASSERT_TRUE(AdvanceUntil([&] { return !self_.empty(); }));
  EXPECT_EQ(self_.front().Get(head + "truncated_digests.tput")->Value, 3);
  EXPECT_EQ(state_->Get(), "OK");

  ASSERT_TRUE(StopAndEnd());
  // The sample stage had every event and had ended before the run returned.
  EXPECT_EQ(sampled_.load(), 20);
  EXPECT_TRUE(sample_stage_ended_.load());
  std::vector<std::string> lines = capture.LinesWithoutPid();
  EXPECT_EQ(lines.front(), "[INFO] GetSlowlogQueryMetrics started");
  EXPECT_EQ(lines.back(), "[INFO] GetSlowlogQueryMetrics exiting");
  EXPECT_FALSE(ticker_->IsSubscribed(kSourceName));
}

TEST_F(RunTest, AFailedGetLogPausesTenSecondsAndAStopEndsThePause) {
  server_->InjectError("getLog", 13, "not authorized");
  log::ScopedCapture capture(log::kWarn);
  Start();
  // The first tick ends the configuration check; then getLog fails and the pause begins
  // (waiting beside the ticker and the aggregation's minute timer). A tick that comes before the
  // source has subscribed is not delivered, so ticks go on until the pause has begun.
  // The clock moves by whole seconds only: a jump to the next deadline could be the minute
  // timer's while the ticker is between two waits.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (clock_.Waiters() < 3 && std::chrono::steady_clock::now() < deadline) {
    if (clock_.Waiters() == 1 && server_->Count("getLog") == 0) clock_.Advance(seconds(1));
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_EQ(clock_.Waiters(), 3u);
  EXPECT_EQ(state_->Get(), "Error");
  EXPECT_EQ(server_->Count("getLog"), 1u);
  // Nine ticks pass, no second call within the 10 s.
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(clock_.AwaitWaiters(3));
    clock_.Advance(seconds(1));
  }
  ASSERT_TRUE(clock_.AwaitWaiters(3));
  EXPECT_EQ(server_->Count("getLog"), 1u);
  EXPECT_THAT(capture.LinesWithoutPid(),
              ElementsAre(::testing::AllOf(::testing::StartsWith("[WARN] getLog failed: "),
                                           ::testing::HasSubstr("not authorized"))));

  // Stopping the ticker inside the pause ends the run without the clock moving.
  const kit::Instant stopped = clock_.Monotonic();
  ASSERT_TRUE(StopAndEnd());
  EXPECT_EQ(clock_.Monotonic(), stopped);
}

TEST_F(RunTest, APanicWindsTheRunDownWhileTheTickerRuns) {
  // The ticker goes on: the self-telemetry task's subscription must be closed by the wind-down.
  src_.parse = [](std::string_view, size_t, LastSeen&) -> LineResult {
    throw kit::Panic("unreadable");
  };
  server_->SetReply("getLog", GetLogReply(lines_));
  log::ScopedCapture capture(log::kInfo);
  Start();
  ASSERT_TRUE(AdvanceUntil([&] { return done_->Closed(); }));
  EXPECT_EQ(panic_, "unreadable");
  EXPECT_TRUE(sample_stage_ended_.load());
  EXPECT_THAT(capture.LinesWithoutPid(), ElementsAre("[INFO] GetSlowlogQueryMetrics started",
                                                     "[INFO] GetSlowlogQueryMetrics exiting"));
  for (const std::string name : {"", "_m", "_t"}) {
    EXPECT_FALSE(ticker_->IsSubscribed(kSourceName + name)) << name;
  }
  EXPECT_FALSE(ticker_->Stopped());
}

TEST_F(RunTest, SelfMetricsReachTheAggregatorAsLevels) {
  auto listener = support::AggregatorListener::Start();
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  kit::Task sender = kit::Go("SendGobsToAggregator", [&] {
    aggregator::SendGobsToAggregator(out_, nullptr, (*listener)->addr(), "agent", nullptr);
  });
  server_->SetReply("getLog", GetLogReply(lines_));
  Start();

  const std::string head = "agents.tq_mongo_metrics.slowlog.";
  const auto self_points = [&] {
    std::vector<support::AggregatorPoint> out;
    for (const support::AggregatorPoint& p : (*listener)->Points()) {
      if (p.name.starts_with(head)) out.push_back(p);
    }
    return out;
  };
  // Each sample carries the counts since the one before: a tick may fall between the fetch of
  // the lines and their parsing, so the counts add up over the samples.
  std::map<std::string, std::pair<double, char>> got;
  const auto add_up = [&] {
    got.clear();
    for (const support::AggregatorPoint& p : self_points()) {
      EXPECT_EQ(p.host, 7u);
      std::pair<double, char>& sum = got[p.name.substr(head.size())];
      sum.first += p.value;
      sum.second = p.kind;
    }
    return got["parsed_queries.tput"].first >= 20;
  };
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!add_up() && std::chrono::steady_clock::now() < deadline) {
    if (clock_.Waiters() > 0) clock_.AdvanceToNextDeadline();
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_EQ(got.size(), 6u);
  for (const auto& [name, p] : got) EXPECT_EQ(p.second, 'g') << name;
  EXPECT_EQ(got["new_lines.tput"].first, 28);
  EXPECT_EQ(got["parsed_queries.tput"].first, 20);

  ticker_->Stop();
  ASSERT_TRUE(Ended());
  out_.Close();
  sender.Join();
}

TEST_F(RunTest, ALaterRunContinuesAfterTheLinesAlreadyRead) {
  server_->SetReply("getLog", GetLogReply(lines_));
  Start();
  ASSERT_TRUE(AdvanceUntil([&] { return Sum(self_, head_ + "parsed_queries.tput") == 20; }));
  ASSERT_TRUE(StopAndEnd());
  task_.Join();

  // The run starts again (as after a panic) over the same ring: every line was read before.
  auto ticker = polytick::New(seconds(1), seconds(1), clock_);
  ASSERT_TRUE(ticker.ok());
  ticker_ = *ticker;
  self_.clear();
  Start();
  ASSERT_TRUE(AdvanceUntil([&] { return Sum(self_, head_ + "fetched_lines.tput") >= 56; }));
  EXPECT_EQ(Sum(self_, head_ + "new_lines.tput"), 0);
  EXPECT_EQ(Sum(self_, head_ + "parsed_queries.tput"), 0);
  EXPECT_EQ(sampled_.load(), 20);
}

TEST_F(RunTest, DigestsReachTheServiceOnceAndEachEventIsSampledOnce) {
  // The digest limit cuts the aggregations' digests and leaves the inserts' whole.
  const int64_t saved_limit = digest::MaxDigestLen();
  digest::SetMaxDigestLen(60);
  // Connection lines, two aggregations, then inserts into two collections from two
  // connections, many sharing a millisecond; the ring is read four times, moving on by overlaps.
  const std::vector<std::string> lines = FullLogLines(236, 300);
  server_->SetSequence("getLog",
                       {GetLogReply(Slice(lines, 0, 30)), GetLogReply(Slice(lines, 12, 45)),
                        GetLogReply(Slice(lines, 40, 65)), GetLogReply(Slice(lines, 40, 65))});
  const std::vector<std::shared_ptr<queryevent::QueryEvent>> want = ParseOnce(lines);
  digest::SetMaxDigestLen(saved_limit);
  std::map<uint64_t, std::string> digests;
  size_t cut = 0;
  for (const auto& e : want) {
    digests[e->Qid] = e->Qdigest;
    if (e->QdigestTrunc) ++cut;
  }
  ASSERT_EQ(want.size(), 59u);
  ASSERT_EQ(cut, 2u);
  ASSERT_GE(digests.size(), 3u);

  api::testing::StandinScope standin(false);
  ASSERT_TRUE(standin.ok());
  api::SetBaseURL(standin->api_uri());
  polytick::TickChan digest_ticks(1);
  auto queue = digestqueue::DigestQueue::NewDigestQueue(
      2000, 20000, 0,
      std::make_shared<digestqueue::QueriesClient>(api::NewClient(api::testing::kToken)),
      digest_ticks, nullptr);
  // Every event is sampled: each ran longer than the family threshold, and neither the
  // probability filter nor the rate limit takes part.
  samplestats::Settings settings;
  settings.host_id = 7;
  settings.sample_min_family_time = 1e-6;
  settings.sample_interval = 0;
  settings.sample_rate_limit = 0;
  settings.max_sample_length = 1 << 20;
  samplestats::SampleChan samples(1000);
  src_.sample_stage = StandardSampleStage(queue, &samples, settings, &clock_);

  digest::SetMaxDigestLen(60);
  Start();
  const bool read = AdvanceUntil([&] { return server_->Count("getLog") >= 5; });
  ASSERT_TRUE(StopAndEnd());
  digest::SetMaxDigestLen(saved_limit);
  ASSERT_TRUE(read);
  digest_ticks.Send(clock_.Now());
  digest_ticks.Close();
  queue->Close();
  ASSERT_TRUE(queue->WaitDone(seconds(20)));

  std::map<uint64_t, int> uploaded;
  for (const auto& req : standin->RequestsTo("PUT", "/api/v2/queries")) {
    for (const auto& q : req.Json()) {
      const uint64_t id = std::stoull(q["id"].get<std::string>());
      ++uploaded[id];
      EXPECT_EQ(q["digest"], digests[id]);
    }
  }
  EXPECT_EQ(uploaded.size(), digests.size());
  for (const auto& [id, n] : uploaded) EXPECT_EQ(n, 1) << digests[id];

  // One sample per event, with the database as the server named it; a cut digest marks the
  // whole text as cut.
  using Key = std::tuple<uint64_t, uint32_t, std::string, std::string, bool>;
  std::multiset<Key> want_samples, got_samples;
  for (const auto& e : want) {
    want_samples.emplace(
        e->Qid,
        static_cast<uint32_t>(
            std::chrono::duration_cast<seconds>(e->Qtimestamp.time_since_epoch()).count()),
        e->QconnID, e->Qtext, e->QdigestTrunc);
  }
  for (api::QuerySample s; samples.TryRecv(&s) == kit::RecvStatus::kValue;) {
    EXPECT_EQ(s.Host, 7u);
    EXPECT_EQ(s.Database, "testdb");
    got_samples.emplace(s.Query, s.Ts.value(), s.ConnectionId, s.Text.value_or(""), s.Truncated);
  }
  EXPECT_EQ(got_samples, want_samples);
  api::SetBaseURL(std::string(api::kDefaultBaseURL));
}

TEST_F(RunTest, ATickThatWaitedThroughASlowPassGetsNoPassOfItsOwn) {
  // The first getLog is held until the test lets it go; the later ones answer at once. The
  // handler owns what it uses: it may still be answering when the test body has returned.
  auto release = std::make_shared<kit::Signal>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  server_->SetHandler("getLog", [release, calls, lines = lines_](const mongoreplay::Request&) {
    if ((*calls)++ == 0) release->WaitFor(kWait);
    return GetLogReply(lines);
  });
  kit::Task drain = DrainOutput();
  Start();
  TickUntilFirstGetLog();
  ASSERT_EQ(server_->Count("getLog"), 1u);
  const auto deadline = std::chrono::steady_clock::now() + kWait;

  // Ticks while the pass runs: the first waits in the source's tick slot, each later one takes
  // the place of the one waiting and is counted as dropped.
  const auto dropped = [&] { return ticker_->DroppedDetails()[kSourceName]; };
  const int64_t base = dropped();
  while (dropped() < base + 2 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(clock_.AwaitWaiters(2));  // the ticker and the aggregation's minute timer
    clock_.AdvanceToNextDeadline();
    std::this_thread::sleep_for(milliseconds(2));
  }
  ASSERT_GE(dropped(), base + 2);
  ASSERT_EQ(server_->Count("getLog"), 1u);

  // The held batch is all new: a 40 ms pause. After it the waiting tick is taken and gives no
  // getLog of its own: the next getLog is followed by its own pause before any other.
  release->Close();
  ASSERT_TRUE(clock_.AwaitWaiters(3));
  EXPECT_EQ(server_->Count("getLog"), 1u);
  const kit::Instant paused = clock_.Monotonic();
  clock_.AdvanceToNextDeadline();
  EXPECT_EQ(clock_.Monotonic() - paused, milliseconds(40));
  ASSERT_TRUE(server_->WaitForCount("getLog", 2, kWait));
  ASSERT_TRUE(clock_.AwaitWaiters(3));  // the 250 ms pause of a batch with nothing new
  EXPECT_EQ(server_->Count("getLog"), 2u);

  // The passes go on after their 250 ms pauses, not on ticks; over the next tick, which is
  // delivered without a drop (it would replace a tick left waiting in the slot).
  const int64_t after = dropped();
  for (size_t n = 3; n <= 7; ++n) {
    clock_.Advance(milliseconds(250));  // the pause begun when the clock was last moved
    ASSERT_TRUE(server_->WaitForCount("getLog", n, kWait)) << n;
    ASSERT_TRUE(clock_.AwaitWaiters(3));
  }
  EXPECT_EQ(dropped(), after);

  ticker_->Stop();
  ASSERT_TRUE(Ended());
  out_.Close();
  drain.Join();
}

// The aggregation ends with the ticker, while a getLog may still be answered: a batch with more
// events than the aggregation's channel holds must not keep the run from ending.
TEST_F(RunTest, ABatchReadAfterTheAggregationEndedDoesNotHoldTheRunUp) {
  // 1200 events: a slow query of the excerpt, a millisecond apart.
  std::string query;
  for (const std::string& l : lines_) {
    if (l.find(R"("msg":"Slow query")") != std::string::npos) query = l;
  }
  ASSERT_FALSE(query.empty());
  const size_t at = query.find(R"("$date":")") + 9;
  const size_t len = query.find('"', at) - at;
  std::vector<std::string> many;
  for (int i = 0; i < 1200; ++i) {
    many.push_back(query);
    many.back().replace(at, len, fmt::format("2023-09-24T00:00:{:02}.{:03}Z", i / 1000, i % 1000));
  }
  // The handler owns what it uses: it may still be answering when the test body has returned.
  auto release = std::make_shared<kit::Signal>();
  server_->SetHandler("getLog", [release, many = std::move(many)](const mongoreplay::Request&) {
    release->WaitFor(kWait);
    return GetLogReply(many);
  });
  kit::Task drain = DrainOutput();
  Start();
  TickUntilFirstGetLog();
  ASSERT_EQ(server_->Count("getLog"), 1u);
  ticker_->Stop();
  const auto gone = std::chrono::steady_clock::now() + kWait;
  while (ticker_->IsSubscribed(std::string(kSourceName) + "_m") &&
         std::chrono::steady_clock::now() < gone) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  EXPECT_FALSE(ticker_->IsSubscribed(std::string(kSourceName) + "_m"));
  release->Close();
  const bool ended = Ended();
  EXPECT_TRUE(ended) << "the run did not end with the ticker:\n" << kit::AllTaskStacks();
  if (!ended) task_ = kit::Task();  // left behind: joining it would hang the test program
  out_.Close();
  drain.Join();
  if (!ended) return;
  task_.Join();
  EXPECT_TRUE(ticker_->FinishCh().WaitFor(kWait));
  EXPECT_TRUE(sample_stage_ended_.load());
}

}  // namespace
}  // namespace tq::slowlog
