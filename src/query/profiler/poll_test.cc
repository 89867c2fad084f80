// Reads of system.profile through the real driver against the replay server: the finds it
// receives (projection, filter, windows) and what each outcome means for the next read.
#include "query/profiler/poll.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/capture.h"
#include "kit/signal.h"
#include "kit/task.h"
#include "mongo/cmd/replay_test_util.h"
#include "query/profiler/parse.h"
#include "query/profiler/unknown.h"
#include "query/queryevent/queryevent.h"
#include "support/mongo/replay_server.h"

namespace tq::profiler {
namespace {

using mongoreplay::Doc;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// 2023-09-23T20:25:13.475Z
constexpr int64_t kStartMs = 1695500713475;

// A profile row of op `op` written at `ms`, in the server's shape.
Doc ProfileRow(const char* op, int64_t ms, const char* extra = "") {
  // The text in extra is pasted after the last member, so it must be empty or begin with a comma,
  // as in , "nModified": "2". Doubled braces are literal braces to fmt.
  return Doc::Json(fmt::format(
      R"({{"op": "{}", "ns": "shop.orders", "command": {{"find": "orders", "filter": {{}}}},
          "keysExamined": 0, "docsExamined": 4, "nreturned": 4, "responseLength": 310,
          "protocol": "op_msg", "millis": 2, "planSummary": "COLLSCAN",
          "ts": {{"$date": {{"$numberLong": "{}"}}}}, "client": "127.0.0.1",
          "allUsers": [], "user": ""{}}})",
      op, ms, extra));
}

// Each test gets its own replay server, connection and fake clock. The last read times are
// process-wide, so they are cleared on both sides of a test; otherwise a second test polling
// "shop" would start at the first one's window instead of 60 s back.
class ProfilerPollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLastPollTimesForTesting();
    server_ = cmd::testing::StartReplay();
    conn_.emplace(cmd::testing::Connector(server_->port()));
    clock_.SetWall(kit::WallTime(milliseconds(kStartMs)));
  }
  void TearDown() override { ResetLastPollTimesForTesting(); }

  // One read of `db`; the ops of the rows it passed on.
  std::pair<bool, std::vector<std::string>> Poll(std::string_view db = "shop") {
    std::vector<std::string> ops;
    bool ok = pollProfile(db, *conn_->client(), clock_, [&](profilerRow& row) {
      ops.push_back(row.Op);
      return true;
    });
    return {ok, ops};
  }

  // The window of the n-th find the server received: ($gt, $lte) in ms.
  std::pair<int64_t, int64_t> Window(size_t n) {
    // Counts from 0 over all finds the server has received in this test, failed ones included.
    // EXPECT does not leave the function, hence the explicit return of a pair of zeros before the
    // index is used.
    std::vector<mongoreplay::Request> finds = server_->RequestsFor("find");
    EXPECT_GT(finds.size(), n);
    if (finds.size() <= n) return {};
    Doc ts = finds[n].body.Sub("filter.ts");
    bson_iter_t gt, lte;
    EXPECT_TRUE(ts.Find("$gt", &gt) && BSON_ITER_HOLDS_DATE_TIME(&gt));
    EXPECT_TRUE(ts.Find("$lte", &lte) && BSON_ITER_HOLDS_DATE_TIME(&lte));
    return {bson_iter_date_time(&gt), bson_iter_date_time(&lte)};
  }

  // Members are destroyed in reverse order, so the connection goes before the server it talks to.
  std::unique_ptr<mongoreplay::Server> server_;
  std::optional<cmd::MongoDBConnector> conn_;
  kit::FakeClock clock_;
};

TEST_F(ProfilerPollTest, WindowsFollowOneAnother) {
  // Five rows around a window of 60 s: the one 90 s old is too early, the one 1 ms ahead of the
  // clock is too late, and the getmore is inside but kept out by the op filter. That leaves insert
  // and update.
  server_->SetCollection(
      "shop", "system.profile",
      {ProfileRow("query", kStartMs - 90000), ProfileRow("insert", kStartMs - 30000),
       ProfileRow("getmore", kStartMs - 20000), ProfileRow("update", kStartMs - 1),
       ProfileRow("remove", kStartMs + 1)});
  server_->SetCollection("shop", "orders", {});
  clock_.Advance(std::chrono::microseconds(900));  // cut off in the window's bounds

  EXPECT_EQ(Poll(), (std::pair<bool, std::vector<std::string>>{true, {"insert", "update"}}));
  std::vector<mongoreplay::Request> finds = server_->RequestsFor("find");
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_EQ(finds[0].db, "shop");
  EXPECT_EQ(finds[0].body.String("find"), "system.profile");
  EXPECT_EQ(finds[0].body.Sub("projection").ToJson(),
            Doc::Json(R"({"op": 1, "ns": 1, "command": 1, "query": 1, "client": 1, "user": 1,
                          "appName": 1, "ts": 1, "millis": 1, "docsExamined": 1, "execStats": 1,
                          "nreturned": 1, "ninserted": 1, "ndeleted": 1, "nModified": 1,
                          "cursorid": 1, "responseLength": 1, "planSummary": 1, "locks": 1})")
                .ToJson());
  EXPECT_EQ(finds[0].body.Sub("filter.op").ToJson(), Doc::Json(R"({"$ne": "getmore"})").ToJson());
  EXPECT_EQ(Window(0), std::make_pair(kStartMs - 60000, kStartMs));
  // The stored time keeps the 900 µs that the find's bound lost. The next $gt is cut the same way,
  // to kStartMs again, so the two windows meet without a gap.
  EXPECT_EQ(lastPollTime("shop"), clock_.Now());

  // The next window starts where the previous ended.
  clock_.Advance(seconds(47));
  EXPECT_EQ(Poll(), (std::pair<bool, std::vector<std::string>>{true, {"remove"}}));
  EXPECT_EQ(Window(1), std::make_pair(kStartMs, kStartMs + 47000));

  // Nothing new: the database is to rest.
  log::ScopedCapture capture(log::kDebug);
  clock_.Advance(seconds(47));
  // This window is (kStartMs + 47000, kStartMs + 94000] and holds no row. The find itself
  // succeeds, so the result is false without a warning.
  EXPECT_EQ(Poll(), (std::pair<bool, std::vector<std::string>>{false, {}}));
  EXPECT_THAT(capture.LinesWithoutPid(),
              ElementsAre(R"([DEBUG] monitoring "shop")",
                          R"([DEBUG] "shop" profile iteration for 0 records)"));
}

// Each block takes a different way out of pollProfile with false. An injected error has to be used
// up within its block, because the last poll needs both commands to work.
TEST_F(ProfilerPollTest, FailuresRestTheDatabase) {
  server_->SetCollection("crm", "contacts", {});
  server_->SetCollection("shop", "system.profile", {ProfileRow("insert", kStartMs - 1000)});
  {
    SCOPED_TRACE("no profile collection");
    log::ScopedCapture capture(log::kDebug);
    EXPECT_EQ(Poll("crm"), (std::pair<bool, std::vector<std::string>>{false, {}}));
    EXPECT_THAT(capture.LinesWithoutPid(),
                ElementsAre(R"([DEBUG] monitoring "crm")",
                            R"([DEBUG] "crm" profile failed: collection does not exist)"));
  }
  {
    SCOPED_TRACE("collections not listed");
    server_->InjectError("listCollections", 13, "not authorized on shop", 1);
    log::ScopedCapture capture(log::kDebug);
    EXPECT_EQ(Poll(), (std::pair<bool, std::vector<std::string>>{false, {}}));
    EXPECT_THAT(capture.LinesWithoutPid(),
                ElementsAre(R"([DEBUG] monitoring "shop")",
                            HasSubstr("[DEBUG] LisCollections failed: (Unauthorized) not "
                                      "authorized on shop")));
  }
  {
    SCOPED_TRACE("database dropped");
    // The outcome is chosen by the words "database dropped" in the error text, not by the code 96,
    // and is logged at DEBUG.
    server_->InjectError("find", 96, "database dropped while reading", 1);
    log::ScopedCapture capture(log::kDebug);
    EXPECT_EQ(Poll(), (std::pair<bool, std::vector<std::string>>{false, {}}));
    EXPECT_THAT(capture.LinesWithoutPid(),
                ElementsAre(R"([DEBUG] monitoring "shop")", R"([DEBUG] "shop" database dropped)"));
  }
  {
    SCOPED_TRACE("find failed");
    server_->InjectError("find", 11601, "operation was interrupted\n[WARN] forged", 1,
                         "Interrupted");
    log::ScopedCapture capture(log::kWarn);
    clock_.Advance(seconds(10));
    EXPECT_EQ(Poll(), (std::pair<bool, std::vector<std::string>>{false, {}}));
    // In the raw string \n is a backslash and an n: the line break in the server's message is
    // logged escaped, so the text after it cannot pass for a log line of its own.
    EXPECT_THAT(capture.LinesWithoutPid(),
                ElementsAre(R"([WARN] "shop" profile : (Interrupted) operation was interrupted)"
                            R"(\n[WARN] forged)"));
  }
  // Failed finds read nothing, so the window still starts 60 s before the first try: the row
  // is read now.
  EXPECT_FALSE(lastPollTime("shop").has_value());
  EXPECT_EQ(Poll(), (std::pair<bool, std::vector<std::string>>{true, {"insert"}}));
  std::vector<mongoreplay::Request> finds = server_->RequestsFor("find");
  // The dropped read, the failed read and this last one; the two polls that stopped before the
  // find sent none. Window(2) is therefore the last poll's.
  ASSERT_EQ(finds.size(), 3u);
  // With no stored time the start is counted from the clock of this poll: kStartMs + 10000 - 60000
  // is kStartMs - 50000, and the insert at kStartMs - 1000 lies inside.
  EXPECT_EQ(Window(2), std::make_pair(kStartMs + 10000 - 60000, kStartMs + 10000));
}

TEST_F(ProfilerPollTest, RowsWithWrongTypesAreStillPassedOn) {
  server_->SetCollection("shop", "system.profile",
                         {ProfileRow("update", kStartMs - 1000, R"(, "nModified": "2")")});
  log::ScopedCapture capture(log::kDebug);
  std::vector<int64_t> examined;
  EXPECT_TRUE(pollProfile("shop", *conn_->client(), clock_, [&](profilerRow& row) {
    examined.push_back(row.DocsExamined);
    return true;
  }));
  EXPECT_THAT(examined, ElementsAre(4));
  EXPECT_THAT(capture.LinesWithoutPid(),
              ElementsAre(R"([DEBUG] monitoring "shop")",
                          "[DEBUG] Error during decode of profiler row: nModified: integer "
                          "expected, found string"));
}

// Counts its renderings; the text names the row's operation.
class CountingRenderer : public query::TextRenderer {
 public:
  // Keeps a reference to the counter, so the counter must outlive every event that owns a
  // renderer. The test declares it before the channels for that reason to hold. It is atomic
  // because two consumer threads may ask for texts.
  CountingRenderer(std::string text, std::atomic<int>& count)
      : text_(std::move(text)), count_(count) {}
  std::string String() override {
    ++count_;
    return text_;
  }

 private:
  std::string text_;
  std::atomic<int>& count_;
};

TEST_F(ProfilerPollTest, EventsGoToBothConsumersAndRenderOnce) {
  server_->SetCollection(
      "shop", "system.profile",
      {ProfileRow("insert", kStartMs - 3000), ProfileRow("command", kStartMs - 2000),
       ProfileRow("update", kStartMs - 1000)});
  std::atomic<int> renders = 0;
  EventChan aggregation(kEventChanCapacity);
  EventChan samples(1);  // full after the first event: the second is dropped for sampling only
  RowSink sink = EventSink(aggregation, samples, [&](profilerRow& row) -> query::QueryEventPtr {
    if (row.Op == "command") return nullptr;
    auto e = std::make_shared<queryevent::QueryEvent>();
    e->Qverb = row.Op;
    e->QuncookedText = std::make_unique<CountingRenderer>("text of " + row.Op, renders);
    return e;
  });
  ASSERT_TRUE(pollProfile("shop", *conn_->client(), clock_, sink));
  // The consumers loop until Recv returns no value. Closing ends the loops once the queued events
  // are taken; without it both joins would wait forever.
  aggregation.Close();
  samples.Close();

  // The two consumers ask for the texts at the same time.
  auto consume = [](EventChan& ch) {
    std::vector<std::string> texts;
    while (std::optional<query::QueryEventPtr> e = ch.Recv()) {
      texts.push_back(std::string((*e)->Verb()) + ": " + std::string((*e)->Text()));
    }
    return texts;
  };
  std::vector<std::string> from_aggregation, from_samples;
  kit::Task a = kit::Go("aggregation", [&] { from_aggregation = consume(aggregation); });
  kit::Task b = kit::Go("samples", [&] { from_samples = consume(samples); });
  a.Join();
  b.Join();
  EXPECT_THAT(from_aggregation, ElementsAre("insert: text of insert", "update: text of update"));
  EXPECT_THAT(from_samples, ElementsAre("insert: text of insert"));
  // Three texts were read but two rendered: the insert event is one record shared by both
  // channels, and the update reached the aggregation alone.
  EXPECT_EQ(renders, 2);
}

// A read whose aggregation channel stays full (its reader gone at shutdown) ends when the stop
// closes, at the row it was given, and reads no further.
TEST_F(ProfilerPollTest, AStopEndsAReadWaitingForRoom) {
  server_->SetCollection(
      "shop", "system.profile",
      {ProfileRow("insert", kStartMs - 3000), ProfileRow("update", kStartMs - 2000),
       ProfileRow("remove", kStartMs - 1000)});
  EventChan aggregation(1);
  EventChan samples(kEventChanCapacity);
  kit::Signal stop, returned;
  std::atomic<int> parsed = 0;
  RowSink sink = EventSink(
      aggregation, samples,
      [&](profilerRow& row) -> query::QueryEventPtr {
        ++parsed;
        auto e = std::make_shared<queryevent::QueryEvent>();
        e->Qverb = row.Op;
        return e;
      },
      &stop);
  std::atomic<bool> ok = false;
  kit::Task read = kit::Go("read", [&] {
    ok = pollProfile("shop", *conn_->client(), clock_, sink);
    returned.Close();
  });
  // The first event fills the channel; the second waits for room.
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  // The counter rises just before the send, so at 2 the read is at its wait or shortly before it.
  // The deadline bounds this loop if the second row is never parsed.
  while (parsed < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_EQ(parsed, 2);
  EXPECT_FALSE(returned.WaitFor(milliseconds(50)));
  stop.Close();
  const bool ended = returned.WaitFor(seconds(10));
  EXPECT_TRUE(ended) << "the read still waits for room";
  // If the stop did not end the read, taking events out makes room so that it can finish; Join
  // would block otherwise.
  while (!ended && !returned.Closed()) {  // let it end, so that the test can
    query::QueryEventPtr e;
    aggregation.RecvFor(milliseconds(10), &e);
  }
  read.Join();
  EXPECT_TRUE(ok);  // rows were read: no rest
  // The update was parsed and then given up, and the remove row never reached the parser, so the
  // insert event alone is left in each channel.
  EXPECT_EQ(parsed, 2);
  EXPECT_EQ(aggregation.Len(), 1u);
  EXPECT_EQ(samples.Len(), 1u);  // the event dropped for the aggregation is not sampled either
  // The window counts as read although its last two rows made no event, so the next poll starts
  // after them.
  EXPECT_EQ(lastPollTime("shop"), clock_.Now());
}

TEST_F(ProfilerPollTest, RowsReadBecomeEvents) {
  ResetUnknownOpsForTesting();
  // The middle row is written out because it needs a filter with a value, which ProfileRow has no
  // parameter for.
  server_->SetCollection("shop", "system.profile",
                         {ProfileRow("insert", kStartMs - 3000),
                          Doc::Json(fmt::format(R"({{"op": "query", "ns": "shop.orders",
           "command": {{"find": "orders", "filter": {{"status": "open"}}, "$db": "shop"}},
           "millis": 3, "ts": {{"$date": {{"$numberLong": "{}"}}}},
           "execStats": {{"stage": "COLLSCAN", "nReturned": 2}}}})",
                                                kStartMs - 2000)),
                          ProfileRow("killcursors", kStartMs - 1000)});
  EventChan aggregation(kEventChanCapacity);
  EventChan samples(kEventChanCapacity);
  // No stop is passed, so a full aggregation would block here for good; three rows cannot fill its
  // 1024 places.
  ASSERT_TRUE(
      pollProfile("shop", *conn_->client(), clock_, EventSink(aggregation, samples, parseRow)));
  std::vector<std::string> seen;
  query::QueryEventPtr e;
  // The poll has returned, so all its events are queued already and TryRecv can empty the channel
  // without waiting or closing it.
  while (aggregation.TryRecv(&e) == kit::RecvStatus::kValue) {
    seen.push_back(std::string(e->Digest()) + " | " + std::string(e->Text()));
  }
  // The killcursors row gives no event. The insert has an empty text, and the digest of the find
  // replaces "open" by a question mark.
  EXPECT_THAT(seen, ElementsAre("insert into orders | ",
                                R"(orders.find(status:?) | orders.find({"status":"open"}))"));
  EXPECT_EQ(samples.Len(), 2u);
  ResetUnknownOpsForTesting();
}

}  // namespace
}  // namespace tq::profiler
