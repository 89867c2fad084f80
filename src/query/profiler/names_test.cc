// The database names the profiler source reads: the fixed databases once, the published lists,
// and its own listings while size polling is off or silent.
#include "query/profiler/names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/log/capture.h"
#include "mongo/cmd/replay_test_util.h"
#include "support/mongo/replay_server.h"

namespace tq::profiler {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Names = std::vector<std::string>;

// The task on a fake clock. Each step sends two ticks: once the second has been taken, the
// first is done with; the second changes nothing as long as the published list stays as it
// was, which Publish ensures by waiting until the second tick has read it.
class NamesHarness {
 public:
  NamesHarness(GateKeeper gate, DatabaseNamesSettings s) {
    s.clock = &clock_;
    s.published = [this] {
      std::lock_guard<std::mutex> l(mu_);
      ++reads_;
      cv_.notify_all();
      return std::make_pair(generation_, std::make_shared<const size::DatabaseSet>(published_));
    };
    names_ = getDatabaseNames(ticks_, std::move(gate), std::move(s));
  }
  ~NamesHarness() { CloseTicks(); }

  void Publish(size::DatabaseSet names) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return reads_ == 2 * steps_; });
    ++generation_;
    published_ = std::move(names);
  }
  // Advances the clock, ticks, and returns the names the tick gave.
  Names Tick(kit::Duration d) {
    clock_.Advance(d);
    ticks_.Send(clock_.Now());
    ticks_.Send(clock_.Now());
    ++steps_;
    Names out;
    std::string n;
    while (names_->TryRecv(&n) == kit::RecvStatus::kValue) out.push_back(n);
    return out;
  }
  std::shared_ptr<NamesChan> names() { return names_; }
  // Closes the tick channel and waits for the task to end (it closes the names channel last).
  void CloseTicks() {
    if (closed_) return;
    closed_ = true;
    ticks_.Close();
    while (names_->Recv()) {
    }
  }

 private:
  kit::FakeClock clock_;
  polytick::TickChan ticks_{0};
  std::shared_ptr<NamesChan> names_;
  std::mutex mu_;
  std::condition_variable cv_;
  int reads_ = 0;  // guarded by mu_
  int steps_ = 0;  // written by the test's task only
  int64_t generation_ = 0;
  bool closed_ = false;
  size::DatabaseSet published_;
};

TEST(DatabaseNamesTest, FixedDatabasesOnceThenEveryNewPublishedList) {
  NamesHarness h(NewAllowBlockProfilerGateKeeper({}, {}), DatabaseNamesSettings());
  // The first tick returns once the fixed names are in the channel.
  EXPECT_THAT(h.Tick(seconds(1)), ElementsAre("admin", "config", "local", "system"));
  EXPECT_THAT(h.Tick(seconds(100)), IsEmpty());  // nothing published, no listing of its own
  h.Publish({"crm", "shop"});
  EXPECT_THAT(h.Tick(seconds(1)), ElementsAre("crm", "shop"));
  EXPECT_THAT(h.Tick(seconds(1)), IsEmpty());
  h.Publish({"crm", "shop"});  // the same names again: still a refresh
  EXPECT_THAT(h.Tick(seconds(1)), ElementsAre("crm", "shop"));

  h.CloseTicks();
  EXPECT_TRUE(h.names()->Closed());
}

TEST(DatabaseNamesTest, GateAppliesToEveryName) {
  NamesHarness h(NewAllowBlockProfilerGateKeeper({}, {"local", "crm"}), DatabaseNamesSettings());
  EXPECT_THAT(h.Tick(seconds(1)), ElementsAre("admin", "config", "system"));
  h.Publish({"crm", "shop"});
  EXPECT_THAT(h.Tick(seconds(1)), ElementsAre("shop"));
}

TEST(DatabaseNamesTest, ListsItselfWhileSizePollingIsOffOrSilent) {
  struct Case {
    bool size_polling;
    int first_listing_after;  // seconds of ticks
  };
  for (const Case& c : {Case{false, 0}, Case{true, 94}}) {
    SCOPED_TRACE(c.size_polling);
    std::atomic<int> calls = 0;
    std::atomic<bool> fail = false;
    DatabaseNamesSettings s;
    s.size_polling = c.size_polling;
    s.list = [&]() -> kit::Result<std::vector<std::string>> {
      ++calls;
      if (fail) return kit::Error("connection refused");
      return std::vector<std::string>{"admin", " shop ", "crm", "local"};
    };
    NamesHarness h(NewAllowBlockProfilerGateKeeper({}, {"crm"}), std::move(s));
    EXPECT_THAT(h.Tick(seconds(1)), ::testing::Contains("admin"));
    if (c.first_listing_after > 0) {
      EXPECT_THAT(h.Tick(seconds(c.first_listing_after - 1)), IsEmpty());
      EXPECT_EQ(calls, 0);
      EXPECT_THAT(h.Tick(seconds(1)), ElementsAre("shop"));
    } else {
      // The first tick listed at once: the server's own databases are not listed again.
      EXPECT_EQ(calls, 1);
    }
    const int listed = calls;
    EXPECT_THAT(h.Tick(seconds(46)), IsEmpty());
    EXPECT_EQ(calls, listed);
    EXPECT_THAT(h.Tick(seconds(1)), ElementsAre("shop"));

    fail = true;
    log::ScopedCapture capture(log::kWarn);
    EXPECT_THAT(h.Tick(seconds(47)), IsEmpty());
    EXPECT_THAT(capture.LinesWithoutPid(),
                ElementsAre("[WARN] GetProfilerQueryMetrics: can't list databases: connection "
                            "refused"));
    fail = false;

    if (c.size_polling) {
      // A published list is read as it comes, and silences the listing for two periods.
      h.Publish({"sales"});
      EXPECT_THAT(h.Tick(seconds(47)), ElementsAre("sales"));
      const int before = calls;
      EXPECT_THAT(h.Tick(seconds(93)), IsEmpty());
      EXPECT_EQ(calls, before);
      EXPECT_THAT(h.Tick(seconds(1)), ElementsAre("shop"));
    }
  }
}

TEST(DatabaseNamesTest, ListingThroughTheDriverAsksForAuthorisedNamesOnly) {
  std::unique_ptr<mongoreplay::Server> server = cmd::testing::StartReplay();
  server->SetCollection("shop", "orders", {});
  cmd::MongoDBConnector conn = cmd::testing::Connector(server->port());
  kit::Result<std::vector<std::string>> names = ListThrough(conn.client())();
  ASSERT_TRUE(names.ok()) << names.error().text();
  EXPECT_THAT(*names, ::testing::Contains("shop"));
  std::vector<mongoreplay::Request> reqs = server->RequestsFor("listDatabases");
  ASSERT_EQ(reqs.size(), 1u);
  bson_iter_t it;
  ASSERT_TRUE(reqs[0].body.Find("nameOnly", &it));
  EXPECT_TRUE(bson_iter_as_bool(&it));
  ASSERT_TRUE(reqs[0].body.Find("authorizedDatabases", &it));
  EXPECT_TRUE(bson_iter_as_bool(&it));
}

}  // namespace
}  // namespace tq::profiler
