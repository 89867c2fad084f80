#include "mongo/size/size.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/common/dbstatus.h"
#include "foundation/log/capture.h"
#include "kit/clock.h"
#include "kit/panic.h"
#include "kit/signal.h"
#include "mongo/cmd/replay_test_util.h"
#include "mongo/size/dblist.h"
#include "support/api_standin.h"
#include "support/mongo/replay_server.h"
#include "transport/api/api_testing.h"
#include "transport/api/client.h"

namespace tq::size {
namespace {

using mongoreplay::Doc;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr uint64_t kHost = 42;
constexpr auto kWait = seconds(20);  // only bounds waits for the pipeline's tasks

std::vector<Doc> Docs(int n, int pad = 0) {
  std::vector<Doc> docs;
  for (int i = 0; i < n; ++i) {
    docs.push_back(Doc::Json(R"({"_id": )" + std::to_string(i) + R"(, "pad": ")" +
                             std::string(pad, 'x') + R"("})"));
  }
  return docs;
}

std::vector<Doc> Indexes(std::vector<std::string> names) {
  std::vector<Doc> out;
  for (const auto& n : names) out.push_back(Doc::Json(R"({"v": 2, "name": ")" + n + R"("})"));
  return out;
}

// The three tickers of the pipeline, fast enough for a test.
struct Tickers {
  std::shared_ptr<polytick::Ticker> databases, tables, agent;

  Tickers(kit::Duration db = milliseconds(30), kit::Duration table = milliseconds(50),
          kit::Duration agent_period = milliseconds(10)) {
    databases = polytick::New(db, seconds(-1)).value();
    tables = polytick::New(table, seconds(-1)).value();
    agent = polytick::New(agent_period, seconds(-1)).value();
  }
  void Stop() {
    databases->Stop();
    tables->Stop();
    agent->Stop();
  }
  bool AllFinished() {
    return databases->FinishCh().WaitFor(kWait) && tables->FinishCh().WaitFor(kWait) &&
           agent->FinishCh().WaitFor(kWait);
  }
  bool AnySubscribed() const {
    return databases->IsSubscribed("genDatabaseList") || tables->IsSubscribed("genTableList") ||
           agent->IsSubscribed("genTableData");
  }
};

// A replay server of several databases, the pipeline over it, and the service stand-in that
// receives its events.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbstatus::SetClock(nullptr);
    ASSERT_TRUE(standin_.ok());
    api::SetBaseURL(standin_->api_uri());
    action::Setup(api::NewClient(api::testing::kToken), kHost);
    server_ = cmd::testing::StartReplay();
    server_->SetCollection("admin", "system.version", Docs(1));
    server_->SetCollection("config", "system.sessions", {});
    server_->SetCollection("local", "startup_log", Docs(2));
  }
  void TearDown() override {
    tickers_.Stop();
    if (pipeline_) {
      EXPECT_TRUE(pipeline_->Finished().WaitFor(kWait));
    }
    action::Setup(nullptr, 0);
    api::SetBaseURL(std::string(api::kDefaultBaseURL));
  }

  void Start(Settings s = {}, kit::Duration timeout = seconds(2)) {
    s.host_id = kHost;
    s.server = ConnectorOps(cmd::testing::Connector(server_->port(), "admin", timeout));
    pipeline_ = GetTableData(samples_, false, *tickers_.databases, *tickers_.tables,
                             *tickers_.agent, std::move(s));
  }

  // The first sample holding every one of `metrics`, if one comes in time. A tick that falls
  // while the first pass still measures (a slow machine) gives a sample of what was measured
  // so far.
  std::optional<telemetry::Sample> WaitForMetrics(const std::vector<std::string>& metrics) {
    const auto deadline = kit::RealClock().Monotonic() + kWait;
    telemetry::Sample s;
    while (samples_->RecvUntil(deadline, &s) == kit::RecvStatus::kValue) {
      if (std::all_of(metrics.begin(), metrics.end(),
                      [&](const std::string& m) { return s.Get(m) != nullptr; })) {
        return s;
      }
    }
    return std::nullopt;
  }

  std::vector<std::string> Lines() const { return capture_.LinesWithoutPid(); }

  log::ScopedCapture capture_{log::kWarn};
  api::testing::StandinScope standin_{false};
  std::unique_ptr<mongoreplay::Server> server_;
  std::shared_ptr<SampleChan> samples_ = std::make_shared<SampleChan>(400);
  Tickers tickers_;
  std::shared_ptr<Pipeline> pipeline_;
};

TEST_F(PipelineTest, ReportsTheLargestCollectionsAndDatabaseTotals) {
  // app.logs leads count, size and storage; app.users the indexes; "Orders 2024" the average
  // document size. Neither app.sessions nor the merged events_? leads anything.
  server_->SetCollection("app", "logs", Docs(30, 600));
  server_->SetCollection("app", "users", Docs(3));
  server_->SetIndexes("app", "users", Indexes({"_id_", "email_1", "name_1"}));
  server_->SetCollection("app", "sessions", Docs(1));
  server_->SetCollection("Shop-EU", "Orders 2024", Docs(5, 2000));
  server_->SetCollection("Shop-EU", "events_1", Docs(2));
  server_->SetCollection("Shop-EU", "events_22", Docs(3));
  server_->SetCollection("Shop-EU", "system.profile", Docs(4));
  const int64_t generation = GetDatabaseNames().first;

  Settings s;
  s.top_table_limit = 1;
  s.top_schema_limit = 5;
  Start(s);

  // "Shop-EU" sorts before "app": its collections are measured first.
  std::optional<telemetry::Sample> got =
      WaitForMetrics({"host.dbs.shop_eu.row_count", "host.dbs.app.row_count",
                      "host.tables.app_logs.row_count", "host.tables.app_users.row_count"});
  ASSERT_TRUE(got.has_value()) << testing::PrintToString(Lines());
  EXPECT_EQ(got->Host, kHost);
  std::map<std::string, double> points;
  for (const auto& p : got->Points) {
    points[p.Name.str()] = p.Value;
    EXPECT_EQ(p.Type, telemetry::kGauge) << p.Name;
  }
  std::vector<std::string> objects;
  for (const auto& [name, v] : points) {
    if (name.ends_with(".row_count")) objects.push_back(name);
  }
  EXPECT_THAT(objects,
              ElementsAre("host.dbs.app.row_count", "host.dbs.shop_eu.row_count",
                          "host.tables.app_logs.row_count", "host.tables.app_users.row_count",
                          "host.tables.shop_eu_orders_?.row_count"));
  EXPECT_EQ(points["host.tables.app_logs.row_count"], 30);
  EXPECT_EQ(points["host.tables.app_users.index_count"], 3);
  EXPECT_EQ(points["host.tables.app_users.index_length"], 3 * 4096);
  EXPECT_EQ(points["host.dbs.app.row_count"], 34);
  EXPECT_EQ(points["host.dbs.shop_eu.row_count"], 10);  // system.profile left out
  EXPECT_EQ(points["host.dbs.shop_eu.index_count"], 3);
  EXPECT_EQ(points["host.dbs.shop_eu.avg_obj_length"], 0);
  EXPECT_EQ(points["host.tables.shop_eu_orders_?.total_length"],
            points["host.tables.shop_eu_orders_?.data_length"] +
                points["host.tables.shop_eu_orders_?.index_length"]);

  // The list for the profiler: user databases only, names as the server gave them.
  auto [now, names] = GetDatabaseNames();
  EXPECT_GT(now, generation);
  EXPECT_THAT(*names, ElementsAre("Shop-EU", "app"));

  // The commands as the server received them.
  auto dbs = server_->RequestsFor("listDatabases");
  ASSERT_FALSE(dbs.empty());
  EXPECT_TRUE(dbs[0].body.Bool("authorizedDatabases"));
  auto colls = server_->RequestsFor("listCollections");
  ASSERT_FALSE(colls.empty());
  EXPECT_EQ(colls[0].body.String("filter.type"), "collection");
  for (const auto& r : server_->RequestsFor("collStats")) {
    EXPECT_NE(r.body.String("collStats"), "system.profile");
    EXPECT_NE(r.db, "admin");
  }

  // Shutdown: the tickers stop, every stage unsubscribes and ends.
  tickers_.Stop();
  EXPECT_TRUE(pipeline_->Finished().WaitFor(kWait));
  EXPECT_TRUE(tickers_.AllFinished());
}

TEST_F(PipelineTest, RefusedDatabaseEndsThePipeline) {
  // Databases are listed in name order, so the refused one comes first and no collection of
  // the readable one is ever handed on to be sized.
  server_->SetCollection("app", "users", Docs(3));
  server_->SetCollection("accounts", "payroll", Docs(3));
  server_->InjectError({"listCollections", std::nullopt, "accounts"}, 13,
                       "not authorized on accounts to execute command { listCollections: 1 }");
  Start();
  ASSERT_TRUE(pipeline_->Finished().WaitFor(kWait));
  EXPECT_FALSE(tickers_.AnySubscribed());
  EXPECT_THAT(Lines(), Contains("[WARN] genTableList: no privileges for listCollections "
                                "[readAnyDatabase] on accounts; exiting"));
  EXPECT_EQ(server_->Count("collStats"), 0u);
}

TEST_F(PipelineTest, SlowListingAbortsWithAnEvent) {
  struct Case {
    const char* command;
    const char* message;
  };
  for (const Case& c : {Case{"listDatabases", "DatabaseNames poll time exceeded, lasting "},
                        Case{"listCollections", "CollectionNames poll time exceeded, lasting "}}) {
    SCOPED_TRACE(c.command);
    standin_->ClearRequests();
    server_->ClearRules();
    server_->SetCollection("app", "users", Docs(3));
    // The limit leaves room for a slow machine (and sanitizers) to answer the other listing.
    server_->SetDelay(c.command, milliseconds(2500));
    const int64_t generation = GetDatabaseNames().first;
    Settings s;
    s.time_size_abort = seconds(1);
    Start(s, seconds(10));

    ASSERT_TRUE(pipeline_->Finished().WaitFor(kWait));
    EXPECT_FALSE(tickers_.AnySubscribed());
    auto events = standin_->WaitForRequests("POST", "/api/v2/events", 1, kWait);
    ASSERT_EQ(events.size(), 1u);
    nlohmann::json e = events[0].Json();
    EXPECT_EQ(e["type"], "Size Metrics Aborted");
    EXPECT_EQ(e["level"], "warn");
    EXPECT_EQ(e["host"], kHost);
    EXPECT_THAT(e["message"].get<std::string>(), StartsWith(c.message));
    EXPECT_THAT(e["message"].get<std::string>(), HasSubstr(". Disabling size metrics"));
    EXPECT_THAT(Lines(),
                Contains(StartsWith(std::string("[WARN] Size Metrics Aborted: ") + c.message)));
    EXPECT_GT(GetDatabaseNames().first, generation);  // the slow listing was still published
    tickers_ = Tickers();
    capture_.Clear();
  }
}

// Settings over a server in memory of one collection, app.a, whose collStats answers `stats`.
Settings OneCollection(std::function<kit::Result<CollectionStatsResponse>()> stats) {
  Settings s;
  s.host_id = kHost;
  s.server.ListDatabaseNames = []() -> kit::Result<std::vector<std::string>> {
    return std::vector<std::string>{"app"};
  };
  s.server.ListCollectionNames = [](const std::string&) -> kit::Result<std::vector<std::string>> {
    return std::vector<std::string>{"a"};
  };
  s.server.CollStats = [stats](const std::string&, const std::string&) { return stats(); };
  return s;
}

// A stage that ends while another is blocked handing a result over to it does not leave that
// one (and the shutdown that waits for it) hanging.
TEST(PipelineStopTest, BlockedHandOverEndsWithThePipeline) {
  log::ScopedCapture capture(log::kWarn);
  dbstatus::SetClock(nullptr);
  action::Setup(nullptr, 0);
  kit::Signal release;
  Settings s = OneCollection([&]() -> kit::Result<CollectionStatsResponse> {
    release.Wait();
    return kit::Error("(Unauthorized) not authorized", 13);
  });
  Tickers tickers(milliseconds(5), milliseconds(5), milliseconds(5));
  auto samples = std::make_shared<SampleChan>(10);
  auto p = GetTableData(samples, false, *tickers.databases, *tickers.tables, *tickers.agent, s);
  // Stage 3 is held in collStats while stage 2 keeps handing collection sets over.
  kit::RealClock().Sleep(milliseconds(300));
  EXPECT_FALSE(p->Finished().Closed());
  release.Close();
  EXPECT_TRUE(p->Finished().WaitFor(kWait));
  EXPECT_FALSE(tickers.AnySubscribed());
  tickers.Stop();
}

// A stage that panics runs again with fresh state on the same subscription; the others go on.
TEST(PipelineStopTest, PanickingStageRunsAgain) {
  log::ScopedCapture capture(log::kWarn);
  dbstatus::SetClock(nullptr);
  action::Setup(nullptr, 0);
  std::atomic<int> calls{0};
  Settings s = OneCollection([&]() -> kit::Result<CollectionStatsResponse> {
    if (calls.fetch_add(1) == 0) throw kit::Panic("collStats reply unreadable");
    return CollectionStatsResponse{1, 3, 30, 10, 4096, 1, 4096};
  });
  Tickers tickers(milliseconds(5), milliseconds(5), milliseconds(5));
  auto samples = std::make_shared<SampleChan>(10);
  auto p = GetTableData(samples, false, *tickers.databases, *tickers.tables, *tickers.agent, s);
  telemetry::Sample got;
  const auto deadline = kit::RealClock().Monotonic() + kWait;
  while (samples->RecvUntil(deadline, &got) == kit::RecvStatus::kValue &&
         got.Get("host.dbs.app.row_count") == nullptr) {
  }
  ASSERT_NE(got.Get("host.dbs.app.row_count"), nullptr);
  EXPECT_EQ(got.Get("host.dbs.app.row_count")->Value, 3);
  EXPECT_GE(calls.load(), 2);
  EXPECT_FALSE(p->Finished().Closed());
  EXPECT_TRUE(tickers.agent->IsSubscribed("genTableData"));
  tickers.Stop();
  EXPECT_TRUE(p->Finished().WaitFor(kWait));  // also with a full sample channel
}

TEST(SizeOptionsTest, UnusableValuesAreClampedWithAWarning) {
  log::ScopedCapture capture(log::kWarn);
  Settings s;
  s.get_tables_per_int = 0;
  s.get_table_data_per_int = -5;
  ClampSettings(s);
  EXPECT_EQ(s.get_tables_per_int, 1);
  EXPECT_EQ(s.get_table_data_per_int, 1);

  kit::FakeClock clock;
  auto t = NewSizeTickers(seconds(0), milliseconds(-3), clock);
  ASSERT_TRUE(t.ok());
  t->databaseListTicker->Stop();
  t->tableListTicker->Stop();
  EXPECT_THAT(capture.LinesWithoutPid(),
              ElementsAre("[WARN] option get-tables-per-int: 0 is out of range, using 1",
                          "[WARN] option get-table-data-per-int: -5 is out of range, using 1",
                          "[WARN] option get-databases-int: 0s is out of range, using 1s",
                          "[WARN] option get-tables-int: -3ms is out of range, using 1s"));
}

}  // namespace
}  // namespace tq::size
