/*
 * Drives the stages that list databases, list their collections and measure them, by calling their
 * tick and trigger methods directly against a server in memory. In production order each stage's
 * output feeds the next, but here a test hands each stage its input itself, so one stage can be
 * checked alone. For the two stages with a queue, a tick returns what earlier work found and
 * queues new work, and each trigger then does one piece of it. The outcome is read from the
 * returned step, the calls the server recorded and the captured log. Fake clocks decide how long a
 * listing took and how old the last answer is, so the fixture installs them before a stage runs.
 */
#include "mongo/size/stages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/common/dbstatus.h"
#include "foundation/log/capture.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "mongo/cmd/errcodes.h"

namespace tq::size {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Both errors run through the tests as a pair: a stage stops for good on this refusal, while after
// kBroken it logs a warning and carries on at a later tick.
const kit::Error kRefused("(Unauthorized) not authorized on shop to execute command", 13);
const kit::Error kBroken("connection reset by peer", cmd::kCodeNetwork);

// A server in memory: what each operation answers, what it was asked, and how long it takes
// on the timers' fake clock.
struct FakeServer {
  std::vector<std::string> databases;
  // When set, it wins over `databases`, which may stay filled. The two error maps below win over
  // their data in the same way.
  std::optional<kit::Error> databases_error;
  std::map<std::string, std::vector<std::string>> collections;
  std::map<std::string, kit::Error> collections_error;
  std::map<Namespace, CollectionStatsResponse> stats;
  std::map<Namespace, kit::Error> stats_error;
  // Null means that listings take no time. The fixture points it at the timers' clock, so the time
  // a listing takes is what the abort timers measure.
  kit::FakeClock* clock = nullptr;
  // Applies to both kinds of listing but not to CollStats, which leaves the clock alone.
  kit::Duration listing_time{0};

  std::vector<std::string> listed;  // databases whose collections were listed
  // Filled before the error lookup, so failed measurements are recorded too.
  std::vector<Namespace> measured;

  // The closures hold `this` and read the fields at call time. A test can therefore change the
  // server after building a stage, but the server must stay in place for as long as the stage is
  // used.
  ServerOps Ops() {
    ServerOps ops;
    ops.ListDatabaseNames = [this]() -> kit::Result<std::vector<std::string>> {
      // Time passes before the error is looked at, so a failing listing is as slow as a good one.
      if (clock != nullptr) clock->Advance(listing_time);
      if (databases_error) return *databases_error;
      return databases;
    };
    ops.ListCollectionNames =
        [this](const std::string& db) -> kit::Result<std::vector<std::string>> {
      listed.push_back(db);
      if (clock != nullptr) clock->Advance(listing_time);
      if (auto e = collections_error.find(db); e != collections_error.end()) return e->second;
      // A database without an entry lists as empty instead of failing, because operator[] adds an
      // empty vector.
      return collections[db];
    };
    ops.CollStats = [this](const std::string& db,
                           const std::string& coll) -> kit::Result<CollectionStatsResponse> {
      Namespace ns{db, coll};
      measured.push_back(ns);
      if (auto e = stats_error.find(ns); e != stats_error.end()) return e->second;
      return stats[ns];
    };
    return ops;
  }
};

// Action timers and the liveness window on fake clocks; log lines captured.
class StageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    action::SetClock(&timer_clock_);
    action::Setup(nullptr, 0);
    // A second clock keeps the two measures of time apart: a slow listing does not age the last
    // answer, and ageing the answer does not lengthen a listing.
    dbstatus::SetClock(&live_clock_);
    server_.clock = &timer_clock_;
  }
  // The clocks are members of the fixture and end with it, so the process-wide pointers to them
  // have to be reset first.
  void TearDown() override {
    action::SetClock(nullptr);
    dbstatus::SetClock(nullptr);
  }

  std::vector<std::string> Lines() const { return capture_.LinesWithoutPid(); }

  kit::FakeClock timer_clock_;
  kit::FakeClock live_clock_;
  FakeServer server_;
  log::ScopedCapture capture_;
};

// ---- stage 1

// Keeps the events a timer posts.
class RecordingClient : public action::eventClient {
 public:
  // Copies the event, so a test can inspect it after the timer has finished with its own.
  api::Outcome Create(api::Event& event) override {
    events.push_back(event);
    return {};
  }
  std::vector<api::Event> events;
};

// The generation counts successful listings, not changes: it reaches 1 although the first listing
// holds nothing but system databases. Those are recognised without regard to case, as "ADMIN"
// shows.
TEST_F(StageTest, DatabaseListHandsOverUserDatabasesAndPublishesEveryListing) {
  action::ewmaContext ctx(AbortTimerOptions(seconds(2), "DatabaseNames"), ewma::NewMovingAverage());
  DatabaseListCell cell;
  DatabaseSet out;

  server_.databases = {"admin", "config", "local", "ADMIN"};
  EXPECT_EQ(databaseListTick(ctx, server_.Ops(), cell, &out), Step::kContinue);
  EXPECT_THAT(out, IsEmpty());  // nothing to hand over
  EXPECT_EQ(cell.Get().generation, 1);

  // The spaces around Shop are trimmed but its case is kept. The debug line below prints the names
  // as the server sent them, hence its double spaces.
  server_.databases = {"admin", " Shop ", "app", "local"};
  EXPECT_EQ(databaseListTick(ctx, server_.Ops(), cell, &out), Step::kContinue);
  EXPECT_THAT(out, ElementsAre("Shop", "app"));
  EXPECT_EQ(cell.Get().generation, 2);
  EXPECT_THAT(*cell.Get().names, ElementsAre("Shop", "app"));
  EXPECT_THAT(Lines(), Contains("[DEBUG] DB List [admin  Shop  app local]"));
}

TEST_F(StageTest, DatabaseListErrors) {
  action::ewmaContext ctx(AbortTimerOptions(seconds(2), "DatabaseNames"), ewma::NewMovingAverage());
  DatabaseListCell cell;
  DatabaseSet out;

  server_.databases_error = kBroken;
  EXPECT_EQ(databaseListTick(ctx, server_.Ops(), cell, &out), Step::kContinue);
  EXPECT_EQ(cell.Get().generation, 0);  // a failed listing publishes nothing
  EXPECT_THAT(Lines(), Contains("[WARN] genDatabaseList failed: mongo.NetworkError{Code:-2, "
                                "Message:\"connection reset by peer\"}"));

  // The same context and cell go on after the network error, which shows that the earlier failure
  // did not end the polling.
  server_.databases_error = kRefused;
  EXPECT_EQ(databaseListTick(ctx, server_.Ops(), cell, &out), Step::kStop);
  EXPECT_THAT(Lines(),
              Contains("[WARN] genDatabaseList: no privileges for listDatabases; exiting"));
}

// The first listing is the whole average, so 2.5 s passes the 2 s limit at once. The result is
// still published before the tick reports the stop.
TEST_F(StageTest, SlowFirstDatabaseListingAbortsButIsStillPublished) {
  action::TimerOptions opts = AbortTimerOptions(seconds(2), "DatabaseNames");
  auto events = std::make_shared<RecordingClient>();
  action::SetEventClient(opts, events);
  action::ewmaContext ctx(opts, ewma::NewMovingAverage());
  DatabaseListCell cell;
  DatabaseSet out;

  server_.databases = {"shop"};
  server_.listing_time = milliseconds(2500);
  EXPECT_EQ(databaseListTick(ctx, server_.Ops(), cell, &out), Step::kStop);
  EXPECT_EQ(cell.Get().generation, 1);
  EXPECT_THAT(*cell.Get().names, ElementsAre("shop"));
  const std::string message =
      "DatabaseNames poll time exceeded, lasting 2.5s. Disabling size metrics";
  EXPECT_THAT(Lines(), Contains("[WARN] Size Metrics Aborted: " + message));
  // ASSERT rather than EXPECT, since the lines below index the first event.
  ASSERT_EQ(events->events.size(), 1u);
  EXPECT_EQ(events->events[0].Type, "Size Metrics Aborted");
  EXPECT_EQ(events->events[0].Level, "warn");
  EXPECT_EQ(events->events[0].Message, message);
}

TEST_F(StageTest, DatabaseListingTimeIsJudgedOnTheAverage) {
  action::ewmaContext ctx(AbortTimerOptions(seconds(2), "DatabaseNames"), ewma::NewMovingAverage());
  DatabaseListCell cell;
  DatabaseSet out;
  server_.databases = {"shop"};
  server_.listing_time = seconds(1);
  EXPECT_EQ(databaseListTick(ctx, server_.Ops(), cell, &out), Step::kContinue);
  // One slow listing among fast ones: 1 s + (5 s - 1 s) * 2/31 stays below 2 s.
  server_.listing_time = seconds(5);
  // The average is now 1 + 4 * 2/31, about 1.26 s.
  EXPECT_EQ(databaseListTick(ctx, server_.Ops(), cell, &out), Step::kContinue);
  // Slow ones in a row lift the average over the limit: 5 s - 4 s * (29/31)^k passes 2 s at
  // the fifth.
  int ticks = 0;
  // The bound ends the test with a failure if the average never passes the limit, where the loop
  // would otherwise spin for ever.
  while (databaseListTick(ctx, server_.Ops(), cell, &out) == Step::kContinue)
    ASSERT_LT(++ticks, 30);
  // The listing before the loop was the first slow one. The loop then sees averages of about 1.50,
  // 1.73 and 1.94 s, which continue, and 2.13 s, which stops before the counter is raised.
  EXPECT_EQ(ticks, 3);
}

// ---- stage 2

TEST_F(StageTest, TableListWorksThroughTheLeastRecentlyListedDatabases) {
  // Two databases are listed per tick, with a limit of 2 s on the average listing time.
  tableListStage stage(server_.Ops(), 2, seconds(2));
  server_.collections = {{"a", {"one"}}, {"b", {"two"}}, {"c", {"three"}}};
  stage.OnDatabaseSet({"a", "b", "c"});
  // Each trigger lists one queued database, so the queue has to be drained before the next tick
  // can hand over what was found.
  auto work_queue = [&] {
    while (!stage.QueueEmpty()) EXPECT_EQ(stage.OnTrigger(), Step::kContinue);
  };

  EXPECT_THAT(stage.OnTick(), IsEmpty());  // nothing listed yet
  work_queue();
  EXPECT_THAT(server_.listed, ElementsAre("a", "b"));

  // The collections found reach the next tick's hand-over; c (never listed) comes first now.
  EXPECT_THAT(stage.OnTick(), ElementsAre(Namespace{"a", "one"}, Namespace{"b", "two"}));
  work_queue();
  // With two places per tick, c takes the first and a, listed longest ago, the second; b has to
  // wait.
  EXPECT_THAT(server_.listed, ElementsAre("a", "b", "c", "a"));

  // A database gone from the listing is forgotten with its collections.
  stage.OnDatabaseSet({"b", "c"});
  EXPECT_THAT(stage.OnTick(), ElementsAre(Namespace{"b", "two"}, Namespace{"c", "three"}));
}

TEST_F(StageTest, TableListLeavesOutSystemCollectionsAndKeepsTheListOnError) {
  tableListStage stage(server_.Ops(), 20, seconds(2));
  // The filter compares the prefix "system." without regard to case, so "System.Views" goes, while
  // "systemic" has no dot after "system" and stays.
  server_.collections = {{"shop", {"orders", "system.profile", "System.Views", "systemic"}}};
  stage.OnDatabaseSet({"shop"});
  stage.OnTick();
  EXPECT_EQ(stage.OnTrigger(), Step::kContinue);
  EXPECT_THAT(stage.databases().at("shop").tables, ElementsAre("orders", "systemic"));

  // The collections are still set on the server, but the error wins. The names checked below are
  // thus those kept from the first listing.
  server_.collections_error.emplace("shop", kBroken);
  stage.OnTick();
  EXPECT_EQ(stage.OnTrigger(), Step::kContinue);
  EXPECT_THAT(stage.databases().at("shop").tables, ElementsAre("orders", "systemic"));
  EXPECT_THAT(Lines(), Contains(HasSubstr("[WARN] genTableList failed: mongo.NetworkError{")));
}

TEST_F(StageTest, TableListEnds) {
  {
    tableListStage stage(server_.Ops(), 20, seconds(2));
    server_.collections_error.emplace("secret", kRefused);
    // app has no entry on the server, so it lists as empty and continues; the refusal comes with
    // the second trigger.
    stage.OnDatabaseSet({"app", "secret"});
    stage.OnTick();
    EXPECT_EQ(stage.OnTrigger(), Step::kContinue);
    EXPECT_EQ(stage.OnTrigger(), Step::kStop);
    EXPECT_THAT(Lines(), Contains("[WARN] genTableList: no privileges for listCollections "
                                  "[readAnyDatabase] on secret; exiting"));
  }
  {
    tableListStage stage(server_.Ops(), 20, seconds(2));
    // One listing of 3 s is the whole average of this new stage and passes its 2 s limit.
    server_.listing_time = seconds(3);
    stage.OnDatabaseSet({"app"});
    stage.OnTick();
    EXPECT_EQ(stage.OnTrigger(), Step::kStop);
    EXPECT_THAT(Lines(), Contains("[WARN] Size Metrics Aborted: CollectionNames poll time "
                                  "exceeded, lasting 3s. Disabling size metrics"));
  }
}

// ---- stage 3

CollectionStatsResponse Stats(double count, double size, double storage, double nindexes,
                              double index_size) {
  // The average is derived as the server would report it, 1000 / 10 = 100 for app.users below, and
  // an empty collection gets 0 instead of a division by zero.
  return {1, count, size, count > 0 ? size / count : 0, storage, nindexes, index_size};
}

class TableDataTest : public StageTest {
 protected:
  tableDataStage Stage(tableDataStage::Options o = {}) {
    // Set after the caller's options, so it holds whichever options a test passes.
    o.host_id = 42;
    return tableDataStage(server_.Ops(), o);
  }
  // One tick at `at` seconds after the epoch of the test, and the work it triggers.
  std::optional<telemetry::Sample> Tick(tableDataStage& stage, int at) {
    // One second per tick keeps the answers well inside the 15 s window. `at` sets just the
    // sample's timestamp and is independent of this clock.
    live_clock_.Advance(seconds(1));
    // The sample is taken before the queue is worked, so it shows the measurements of earlier
    // ticks only.
    auto sample = stage.OnTick(kit::WallTime(seconds(1700000000 + at)));
    while (!stage.QueueEmpty()) {
      // A pause leaves entries in the queue, so without this break the loop would go straight on
      // to work meant for the next tick.
      if (stage.OnTrigger() != Step::kContinue) break;
    }
    return sample;
  }
};

TEST_F(TableDataTest, MeasuresOneCollectionPerTickAndAddsDatabaseTotalsOnceAllAreMeasured) {
  server_.stats[{"Shop-EU", "Orders 2024"}] = Stats(4, 400, 8192, 2, 4096);
  server_.stats[{"Shop-EU", "carts"}] = Stats(1, 50, 4096, 1, 4096);
  server_.stats[{"app", "users"}] = Stats(10, 1000, 16384, 3, 12288);
  tableDataStage stage = Stage();
  EXPECT_EQ(
      stage.OnCollectionSet({{"Shop-EU", "Orders 2024"}, {"Shop-EU", "carts"}, {"app", "users"}}),
      Step::kContinue);

  EXPECT_FALSE(Tick(stage, 1).has_value());  // nothing measured yet
  EXPECT_THAT(server_.measured, ElementsAre(Namespace{"Shop-EU", "Orders 2024"}));

  std::optional<telemetry::Sample> s = Tick(stage, 2);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Host, 42u);
  EXPECT_EQ(s->Timestamp, ts::Ts(1700000002));
  // Each measured collection contributes seven metrics.
  EXPECT_EQ(s->GetNumMetrics(), 7u);  // one collection, no database totals yet
  // In the metric name letters are lowered, the hyphen and the space become underscores, and the
  // digits 2024 become a single question mark.
  const telemetry::Specimen* rows = s->Get("host.tables.shop_eu_orders_?.row_count");
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->Value, 4);

  s = Tick(stage, 3);
  ASSERT_TRUE(s.has_value());
  // The third collection is measured during this tick, after its sample was built, so totals have
  // to wait one tick more.
  EXPECT_EQ(s->Get("host.dbs.shop_eu.row_count"), nullptr);
  EXPECT_THAT(server_.measured,
              ElementsAre(Namespace{"Shop-EU", "Orders 2024"}, Namespace{"Shop-EU", "carts"},
                          Namespace{"app", "users"}));

  s = Tick(stage, 4);  // the tick after the third measurement
  ASSERT_TRUE(s.has_value());
  // Three collections and two databases, with seven metrics each.
  EXPECT_EQ(s->GetNumMetrics(), 5u * 7u);
  const telemetry::Specimen* total = s->Get("host.dbs.shop_eu.total_length");
  ASSERT_NE(total, nullptr);
  // Storage plus index size of both collections, 20480 in all.
  EXPECT_EQ(total->Value, 8192 + 4096 + 4096 + 4096);
  EXPECT_EQ(s->Get("host.dbs.shop_eu.row_count")->Value, 5);
  // A database total carries no average, although its collections have averages of 100 and 50.
  EXPECT_EQ(s->Get("host.dbs.shop_eu.avg_obj_length")->Value, 0);
  EXPECT_EQ(s->Get("host.dbs.app.index_count")->Value, 3);
  EXPECT_EQ(s->Get("host.tables.app_users.avg_obj_length")->Value, 100);
  // The fourth tick measures the least recently measured collection again.
  EXPECT_EQ(server_.measured.back(), (Namespace{"Shop-EU", "Orders 2024"}));
}

TEST_F(TableDataTest, NoSampleWhileTheDatabaseDoesNotAnswer) {
  server_.stats[{"app", "users"}] = Stats(1, 1, 1, 1, 1);
  tableDataStage stage = Stage();
  ASSERT_EQ(stage.OnCollectionSet({{"app", "users"}}), Step::kContinue);
  Tick(stage, 1);
  EXPECT_TRUE(Tick(stage, 2).has_value());
  live_clock_.Advance(seconds(20));  // the last answer is now older than 15 s
  server_.stats_error.emplace(Namespace{"app", "users"}, kBroken);
  // The last answer came in tick 2. The 20 s above and the second this tick adds make it 21 s old.
  EXPECT_FALSE(Tick(stage, 3).has_value());
  EXPECT_EQ(server_.measured.size(), 3u);  // measuring goes on
}

TEST_F(TableDataTest, CollStatsErrorKeepsTheMeasuresAndLeavesTheRestToTheNextTick) {
  server_.stats[{"app", "a"}] = Stats(1, 10, 10, 1, 10);
  server_.stats[{"app", "b"}] = Stats(2, 20, 20, 1, 20);
  tableDataStage stage = Stage({.table_data_per_interval = 2});
  ASSERT_EQ(stage.OnCollectionSet({{"app", "a"}, {"app", "b"}}), Step::kContinue);
  Tick(stage, 1);  // measures both

  // These new figures are hidden by the error set next. A count of 1 further down therefore proves
  // that the old measures were kept.
  server_.stats[{"app", "a"}] = Stats(5, 50, 50, 1, 50);
  server_.stats_error.emplace(Namespace{"app", "a"}, kBroken);
  // Calls the stage directly, because the Tick helper would swallow the step that the next line
  // checks.
  stage.OnTick(kit::WallTime(seconds(1700000002)));
  EXPECT_EQ(stage.OnTrigger(), Step::kPause);
  EXPECT_FALSE(stage.QueueEmpty());  // b waits for the next tick
  EXPECT_EQ(stage.tables().at({"app", "a"}).data.count, 1);
  EXPECT_THAT(Lines(),
              Contains("[WARN] genTableData failed: connection reset by peer for {app a}"));

  // a moved to the back: the next tick starts with b.
  server_.measured.clear();
  stage.OnTick(kit::WallTime(seconds(1700000003)));
  EXPECT_EQ(stage.OnTrigger(), Step::kContinue);
  EXPECT_THAT(server_.measured, ElementsAre(Namespace{"app", "b"}));
}

TEST_F(TableDataTest, RefusedCollStatsEndsTheStage) {
  server_.stats_error.emplace(Namespace{"app", "a"}, kRefused);
  tableDataStage stage = Stage();
  ASSERT_EQ(stage.OnCollectionSet({{"app", "a"}}), Step::kContinue);
  stage.OnTick(kit::WallTime(seconds(1700000001)));
  EXPECT_EQ(stage.OnTrigger(), Step::kStop);
  EXPECT_THAT(Lines(),
              Contains("[WARN] genTableData: no privileges for collStats on {app a}; exiting"));
}

TEST_F(TableDataTest, DroppedCollectionsLeaveAtTheNextHandOver) {
  server_.stats[{"app", "a"}] = Stats(1, 1, 1, 1, 1);
  server_.stats[{"app", "b"}] = Stats(1, 1, 1, 1, 1);
  tableDataStage stage = Stage({.table_data_per_interval = 2});
  ASSERT_EQ(stage.OnCollectionSet({{"app", "a"}, {"app", "b"}}), Step::kContinue);
  Tick(stage, 1);
  // Both collections were measured in the first tick, so b is in this sample and its absence from
  // the next one comes from the new set.
  ASSERT_NE(Tick(stage, 2)->Get("host.tables.app_b.row_count"), nullptr);
  ASSERT_EQ(stage.OnCollectionSet({{"app", "a"}}), Step::kContinue);
  std::optional<telemetry::Sample> s = Tick(stage, 3);
  EXPECT_EQ(s->Get("host.tables.app_b.row_count"), nullptr);
  EXPECT_NE(s->Get("host.tables.app_a.row_count"), nullptr);
}

TEST_F(TableDataTest, TooManyCollectionsEndTheStageUnlessForced) {
  NamespaceSet many;
  // Runs up to and including the limit, which makes 50001 collections, one too many.
  for (size_t i = 0; i <= tableDataStage::kMaxCollections; ++i) {
    // Starting at 1000000 gives each number seven digits, so the names sort in the order they are
    // made and the end() hint stays right.
    many.insert(many.end(), Namespace{"db", "c" + std::to_string(1000000 + i)});
  }
  tableDataStage limited = Stage();
  EXPECT_EQ(limited.OnCollectionSet(many), Step::kStop);
  EXPECT_THAT(Lines(), Contains("[INFO] too many collections 50001 > 50000; size metrics aborted"));

  tableDataStage forced = Stage({.force = true});
  EXPECT_EQ(forced.OnCollectionSet(many), Step::kContinue);
  EXPECT_EQ(forced.tables().size(), 50001u);
}

// Code 13 gives the CommandError form, whereas the network error in the tests above prints as
// NetworkError. No fixture is needed, as neither clock nor log is involved.
TEST(ErrorDetailTest, TypeCodeAndQuotedText) {
  EXPECT_EQ(ErrorDetail(kRefused),
            "mongo.CommandError{Code:13, Message:\"(Unauthorized) not authorized on shop to "
            "execute command\"}");
}

}  // namespace
}  // namespace tq::size
