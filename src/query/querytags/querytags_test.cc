// The query-tag processor on a fake clock, fed through its channels, uploading to the API
// stand-in over a real socket.
#include "query/querytags/querytags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/log/capture.h"
#include "kit/signal.h"
#include "kit/task.h"
#include "support/api_standin.h"
#include "transport/api/api_testing.h"

namespace tq::querytags {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr uint64_t kHost = 11;
constexpr char kProgram[] = "tq-mongo-metrics";
constexpr char kPrefix[] = "agents.tq_mongo_metrics.querytag.";
// A key that every list of these tests ignores: sending a record with it returns once the
// processor has finished whatever it was doing, and changes nothing.
constexpr char kSyncKey[] = "sync-marker";
constexpr char kQueriesRoute[] = "/api/v2/queries";

// Point suffix (after kPrefix) -> value.
using Points = std::map<std::string, double>;

class RecordingReporter : public ResultReporter {
 public:
  void Report(const std::vector<api::Query>& payload) override {
    std::lock_guard<std::mutex> l(mu_);
    payloads_.push_back(payload);
  }
  std::vector<std::vector<api::Query>> payloads() const {
    std::lock_guard<std::mutex> l(mu_);
    return payloads_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<api::Query>> payloads_;
};

// ProcessTags on its own task, with rendezvous channels so that every step of a test happens
// in order.
class Harness {
 public:
  Harness(Settings settings, std::shared_ptr<api::Client> client, ResultReporter* reporter) {
    settings.host_id = kHost;
    settings.clock = &clock_;
    settings.random = [this] { return r_.load(); };
    settings.uploads = &uploads_;
    settings.denylist.push_back(kSyncKey);
    if (settings.max_tag_slots == Settings().max_tag_slots) settings.max_tag_slots = 20000;
    ResultReporter& rep = reporter != nullptr ? *reporter : recorder_;
    task_ = kit::Go("ProcessTags", [this, settings, client, &rep] {
      ProcessTags(tags_, ticks_, client, rep, kProgram, &metrics_, settings);
      ended_.Close();
    });
  }
  ~Harness() { Stop(); }

  void Tag(uint64_t query, std::string key, std::string value) {
    tags_.Send(QueryTag{query, std::move(key), std::move(value)});
  }
  // Moves the clock on by `d`, ticks, and returns the points of the sample the tick sent (none:
  // empty).
  Points Tick(kit::Duration d) {
    clock_.Advance(d);
    ticks_.Send(clock_.Now());
    Tag(0, kSyncKey, "");
    telemetry::Sample s;
    if (metrics_.TryRecv(&s) != kit::RecvStatus::kValue) return {};
    EXPECT_EQ(s.Host, kHost);
    EXPECT_EQ(s.Timestamp.value(), ts::FromTime(clock_.Now()).value());
    Points out;
    for (const auto& p : s.Points) {
      const std::string name = p.Name.str();
      EXPECT_THAT(name, StartsWith(kPrefix));
      EXPECT_EQ(p.Type, telemetry::kGauge) << name;
      out[name.substr(std::strlen(kPrefix))] = p.Value;
    }
    return out;
  }
  // Ends the processor by closing its tick channel and waits for uploads in flight.
  void Stop() {
    if (!task_.Joinable()) return;
    ticks_.Close();
    task_.Join();
    EXPECT_TRUE(uploads_.WaitFor(seconds(20)));
  }
  // Waits (real time) until ProcessTags has returned.
  bool AwaitEnd() { return ended_.WaitFor(seconds(20)); }
  // Waits (real time) until no upload runs.
  bool AwaitUploads() { return uploads_.WaitFor(seconds(20)); }
  void SetRandom(double r) { r_ = r; }

  TagChan tags_{0};
  polytick::TickChan ticks_{0};
  RecordingReporter recorder_;

 private:
  kit::FakeClock clock_;
  std::atomic<double> r_{0.5};  // a flush interval of exactly 60 s
  kit::WaitGroup uploads_;
  kit::Signal ended_;
  SampleChan metrics_{100};
  kit::Task task_;
};

// The tag keys of a payload, per query id.
std::map<uint64_t, std::map<std::string, std::vector<std::string>>> Grouped(
    const std::vector<api::Query>& payload) {
  std::map<uint64_t, std::map<std::string, std::vector<std::string>>> out;
  for (const api::Query& q : payload) {
    EXPECT_TRUE(q.Tags.has_value());
    for (const auto& [k, v] : q.Tags.value_or(decltype(q.Tags)::value_type())) {
      out[q.Id][k] = v.value_or(std::vector<std::string>());
    }
  }
  return out;
}

class QueryTagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.ok());
    api::SetBaseURL(standin_->api_uri());
    client_ = api::NewClient(api::testing::kToken);
  }
  void TearDown() override { api::SetBaseURL(std::string(api::kDefaultBaseURL)); }

  std::vector<support::ApiStandin::Request> Uploads() {
    return standin_->RequestsTo("PUT", kQueriesRoute);
  }

  api::testing::StandinScope standin_{false};
  std::shared_ptr<api::Client> client_;
};

TEST_F(QueryTagsTest, RepeatsAreUploadedOnceGroupedByQuery) {
  Harness h(Settings(), client_, nullptr);
  h.Tag(7, "db", "shop");
  h.Tag(7, "user", "app");
  h.Tag(7, "db", "shop");
  h.Tag(7, "db", "archive");
  h.Tag(8, "db", "shop");
  EXPECT_EQ(h.Tick(seconds(1)),
            (Points{{"sketch.never_seen.tput", 4}, {"sketch.definitely_seen.tput", 1}}));
  // The first flush falls due strictly after 60 s.
  EXPECT_THAT(h.Tick(seconds(59)), IsEmpty());
  EXPECT_EQ(h.Tick(milliseconds(1)), (Points{{"new.tput", 4}}));
  ASSERT_TRUE(h.AwaitUploads());

  std::vector<support::ApiStandin::Request> reqs = Uploads();
  ASSERT_EQ(reqs.size(), 1u);
  nlohmann::json body = reqs[0].Json();
  ASSERT_TRUE(body.is_array());
  std::sort(body.begin(), body.end(),
            [](const nlohmann::json& a, const nlohmann::json& b) { return a["id"] < b["id"]; });
  EXPECT_EQ(body, nlohmann::json::parse(R"([
      {"id": "7", "created": 0, "type": "", "digest": "",
       "tags": {"db": ["shop", "archive"], "user": ["app"]}},
      {"id": "8", "created": 0, "type": "", "digest": "", "tags": {"db": ["shop"]}}])"));
  ASSERT_EQ(h.recorder_.payloads().size(), 1u);
  EXPECT_EQ(Grouped(h.recorder_.payloads()[0]).size(), 2u);

  // The sketch outlives the flush: the same tag later is still known.
  h.Tag(7, "db", "shop");
  EXPECT_EQ(h.Tick(seconds(1)), (Points{{"sketch.definitely_seen.tput", 1}}));
}

TEST_F(QueryTagsTest, AllowAndDenyLists) {
  struct Case {
    std::vector<std::string> allow, deny;
    std::set<std::string> kept;
  };
  const std::vector<Case> cases = {
      {{}, {"uuid"}, {"db", "user", "origin"}},
      {{"db"}, {}, {"db"}},
      // A list of allowed keys replaces the denied ones.
      {{"db", "uuid"}, {"uuid", "db"}, {"db", "uuid"}},
      {{}, {}, {"db", "user", "origin", "uuid"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.allow) + " " + ::testing::PrintToString(c.deny));
    Settings s;
    s.allowlist = c.allow;
    s.denylist = c.deny;
    Harness h(s, nullptr, nullptr);
    for (const char* key : {"db", "user", "origin", "uuid"}) h.Tag(1, key, "v");
    // Ignored records change no counter.
    const double kept = static_cast<double>(c.kept.size());
    EXPECT_EQ(h.Tick(seconds(61)), (Points{{"sketch.never_seen.tput", kept}, {"new.tput", kept}}));
    ASSERT_EQ(h.recorder_.payloads().size(), 1u);
    std::set<std::string> keys;
    const auto grouped = Grouped(h.recorder_.payloads()[0]);
    ASSERT_EQ(grouped.size(), 1u);
    for (const auto& [k, v] : grouped.at(1)) keys.insert(k);
    EXPECT_EQ(keys, c.kept);
  }
}

TEST_F(QueryTagsTest, FullPendingListDiscardsBeforeTheSketchAndCapacityGrowsPerFlush) {
  Harness h(Settings(), nullptr, nullptr);
  uint64_t id = 0;
  auto send_new = [&](int n) {
    for (int i = 0; i < n; ++i) h.Tag(++id, "db", "d");
  };
  send_new(301);
  EXPECT_EQ(h.Tick(seconds(1)), (Points{{"sketch.never_seen.tput", 300}, {"discarded.tput", 1}}));
  EXPECT_EQ(h.Tick(seconds(60)), (Points{{"new.tput", 300}}));

  // The discarded record never reached the sketch: it is new when it comes again.
  h.Tag(301, "db", "d");
  send_new(345);  // 345 pending now, capacity 345
  EXPECT_EQ(h.Tick(seconds(1)), (Points{{"sketch.never_seen.tput", 345}, {"discarded.tput", 1}}));
  EXPECT_EQ(h.Tick(seconds(60)), (Points{{"new.tput", 345}}));

  send_new(391);  // capacity 390
  EXPECT_EQ(h.Tick(seconds(1)), (Points{{"sketch.never_seen.tput", 390}, {"discarded.tput", 1}}));
  EXPECT_EQ(h.Tick(seconds(60)), (Points{{"new.tput", 390}}));

  // Flushes 4 to 61: the capacity reaches 3000 after the 60th and stays there.
  for (int flush = 4; flush <= 61; ++flush) {
    send_new(1);
    ASSERT_EQ(h.Tick(seconds(61)), (Points{{"sketch.never_seen.tput", 1}, {"new.tput", 1}}))
        << "flush " << flush;
  }
  send_new(3001);
  EXPECT_EQ(h.Tick(seconds(1)), (Points{{"sketch.never_seen.tput", 3000}, {"discarded.tput", 1}}));
}

TEST_F(QueryTagsTest, FlushIntervalVariesFrom54To66Seconds) {
  struct Case {
    double r;
    kit::Duration interval;
  };
  for (const Case& c :
       {Case{0, seconds(54)}, Case{0.5, seconds(60)}, Case{0.999, milliseconds(65988)}}) {
    SCOPED_TRACE(c.r);
    Harness h(Settings(), nullptr, nullptr);
    h.SetRandom(c.r);
    h.Tag(1, "db", "a");
    EXPECT_EQ(h.Tick(seconds(61)), (Points{{"sketch.never_seen.tput", 1}, {"new.tput", 1}}));
    h.Tag(2, "db", "a");
    EXPECT_EQ(h.Tick(c.interval - milliseconds(1)), (Points{{"sketch.never_seen.tput", 1}}));
    EXPECT_THAT(h.Tick(milliseconds(1)), IsEmpty());  // at the deadline, not past it
    EXPECT_EQ(h.Tick(milliseconds(1)), (Points{{"new.tput", 1}}));
  }
}

TEST_F(QueryTagsTest, FlushWaitsWhileTheServiceHoldsTheUploadBack) {
  // A service of its own that holds the first upload until it goes away: the upload stays in
  // flight for as long as the test needs, however slow the machine.
  support::ApiStandin::Options options;
  options.api_token = api::testing::kToken;
  auto held = support::ApiStandin::Start(std::move(options));
  ASSERT_TRUE(held.ok()) << held.error().text();
  (*held)->QueueReply("PUT", kQueriesRoute, support::ApiStandin::Reply::Hang());
  api::SetBaseURL((*held)->api_uri());
  log::ScopedCapture capture;
  Harness h(Settings(), api::NewClient(api::testing::kToken), nullptr);
  h.Tag(1, "db", "a");
  EXPECT_EQ(h.Tick(seconds(61)), (Points{{"sketch.never_seen.tput", 1}, {"new.tput", 1}}));
  ASSERT_EQ((*held)->WaitForRequests("PUT", kQueriesRoute, 1, seconds(10)).size(), 1u);

  // The next flush is due while the first upload is still held: it waits, records kept.
  h.Tag(2, "db", "b");
  EXPECT_EQ(h.Tick(seconds(61)), (Points{{"sketch.never_seen.tput", 1}, {"send_wait.tput", 1}}));
  EXPECT_EQ(h.Tick(seconds(1)), (Points{{"send_wait.tput", 1}}));
  EXPECT_EQ(h.recorder_.payloads().size(), 1u);

  // The service goes away: the held upload fails and is not retried; the next tick flushes.
  held->reset();
  ASSERT_TRUE(h.AwaitUploads());
  EXPECT_EQ(h.Tick(seconds(1)), (Points{{"new.tput", 1}}));
  const auto payloads = h.recorder_.payloads();
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(Grouped(payloads[0]), (decltype(Grouped(payloads[0])){{1, {{"db", {"a"}}}}}));
  EXPECT_EQ(Grouped(payloads[1]), (decltype(Grouped(payloads[1])){{2, {{"db", {"b"}}}}}));
  h.Stop();
  EXPECT_THAT(capture.LinesWithoutPid(), Contains(StartsWith("[WARN] can't update tags: ")));
}

TEST_F(QueryTagsTest, NoRequestInDryRunOrWithoutClient) {
  for (bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run ? "dry-run" : "no client");
    log::ScopedCapture capture(log::kDebug);
    ResultLogger logger;
    Settings s;
    s.dry_run = dry_run;
    Harness h(s, dry_run ? client_ : nullptr, &logger);
    h.Tag(1, "db", "a");
    h.Tag(2, "db", "a");
    EXPECT_EQ(h.Tick(seconds(61)), (Points{{"sketch.never_seen.tput", 2}, {"new.tput", 2}}));
    h.Stop();
    EXPECT_THAT(capture.LinesWithoutPid(), ElementsAre("[DEBUG] Sent tags for 2 queries"));
    EXPECT_THAT(standin_->Requests(), IsEmpty());
  }
}

TEST_F(QueryTagsTest, EveryTwoHundredIsSuccessOtherStatusesLoseTheRecords) {
  struct Case {
    int status;
    std::vector<std::string> warnings;  // prefixes
  };
  for (const Case& c : {Case{204, {}}, Case{201, {}},
                        Case{500, {"[WARN] can't update tags: HTTP Status Code: 500"}}}) {
    SCOPED_TRACE(c.status);
    standin_->ClearRequests();
    standin_->QueueReply("PUT", kQueriesRoute, support::ApiStandin::Reply::Json(c.status, ""));
    log::ScopedCapture capture(log::kWarn);
    Harness h(Settings(), client_, nullptr);
    h.Tag(1, "db", "a");
    EXPECT_EQ(h.Tick(seconds(61)), (Points{{"sketch.never_seen.tput", 1}, {"new.tput", 1}}));
    ASSERT_TRUE(h.AwaitUploads());
    ASSERT_EQ(Uploads().size(), 1u);
    std::vector<std::string> lines = capture.LinesWithoutPid();
    ASSERT_EQ(lines.size(), c.warnings.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], StartsWith(c.warnings[i]));

    // Nothing is retried, and the sketch still counts the record as seen.
    h.Tag(1, "db", "a");
    EXPECT_EQ(h.Tick(seconds(61)), (Points{{"sketch.definitely_seen.tput", 1}}));
    h.Stop();
    EXPECT_EQ(Uploads().size(), 1u);
  }
}

TEST_F(QueryTagsTest, EndsWhenTheTagChannelClosesDroppingPendingRecords) {
  Harness h(Settings(), client_, nullptr);
  h.Tag(1, "db", "a");
  h.tags_.Close();
  EXPECT_TRUE(h.AwaitEnd());
  h.Stop();
  EXPECT_THAT(h.recorder_.payloads(), IsEmpty());
  EXPECT_THAT(standin_->Requests(), IsEmpty());
}

TEST(BuildPayloadTest, OneQueryPerIdWithValuesInRecordOrder) {
  PendingMap pending;
  pending[7] = {{7, "db", "shop"}, {7, "user", "app"}, {7, "db", "archive"}};
  pending[9] = {{9, "origin", "10_0_0_5"}};
  std::vector<api::Query> payload = buildPayload(pending);
  ASSERT_EQ(payload.size(), 2u);
  using Tags = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(Grouped(payload),
            (std::map<uint64_t, Tags>{{7, {{"db", {"shop", "archive"}}, {"user", {"app"}}}},
                                      {9, {{"origin", {"10_0_0_5"}}}}}));
  for (const api::Query& q : payload) {
    EXPECT_EQ(q.Created.value(), 0u);
    EXPECT_EQ(q.Type, "");
    EXPECT_EQ(q.Digest, "");
  }
  EXPECT_THAT(buildPayload(PendingMap()), IsEmpty());
}

}  // namespace
}  // namespace tq::querytags
