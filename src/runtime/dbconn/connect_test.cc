#include "runtime/dbconn/connect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/config/config_test_util.h"
#include "foundation/log/capture.h"
#include "kit/clock.h"
#include "kit/task.h"
#include "support/api_standin.h"
#include "transport/api/api_testing.h"
#include "transport/checkin/checkin.h"

namespace tq::dbconn {
namespace {

using namespace std::chrono_literals;
using support::ApiStandin;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Json = nlohmann::json;

constexpr uint64_t kHost = 77;
constexpr uint32_t kClockStart = 1609459200;  // the fake clock's start
constexpr char kCredsRoute[] = "/api/v2/hosts/{host}/credentials";
constexpr char kAssertsRoute[] = "/api/v2/asserts/asserts";
constexpr char kCheckinRoute[] = "/api/v2/hosts/{host}/agents/{agent}/checkin";
constexpr auto kRealWait = 10s;  // bounds waits for the loop's task, in real time

// A fake clock that records every wait begun on it, so a test can see each wait's length and
// end it.
class RecordingClock : public kit::FakeClock {
 public:
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 kit::Instant deadline, const std::function<bool()>& done) override {
    {
      std::lock_guard<std::mutex> l(rec_mu_);
      waits_.push_back(deadline - Monotonic());
      rec_cv_.notify_all();
    }
    return FakeClock::WaitUntil(lock, cv, deadline, done);
  }

  // Waits (in real time) until wait number `n` (from 1) has begun; its length, or -1 s when it
  // does not come.
  kit::Duration AwaitWait(size_t n) {
    std::unique_lock<std::mutex> l(rec_mu_);
    if (!rec_cv_.wait_for(l, kRealWait, [&] { return waits_.size() >= n; })) return -1s;
    return waits_[n - 1];
  }
  // Lets wait number `n` run out; its length.
  kit::Duration EndWait(size_t n) {
    const kit::Duration d = AwaitWait(n);
    if (d < kit::Duration::zero()) return d;
    EXPECT_TRUE(AwaitWaiters(1));
    Advance(d);
    return d;
  }
  size_t WaitCount() {
    std::lock_guard<std::mutex> l(rec_mu_);
    return waits_.size();
  }

 private:
  std::mutex rec_mu_;
  std::condition_variable rec_cv_;
  std::vector<kit::Duration> waits_;
};

// A connector whose answers the test scripts; it records what it is given.
class FakeConnector : public Connector {
 public:
  std::string HostType() override { return "mongo"; }

  kit::Result<Creds> SetupUser(const Creds& admin, const std::string&) override {
    std::lock_guard<std::mutex> l(mu_);
    setup_calls_.push_back(admin);
    if (setup_results_.empty()) return kit::Error("error creating user in SetupUser: denied");
    kit::Result<Creds> r = setup_results_.front();
    setup_results_.pop_front();
    return r;
  }

  TryResult TryConnecting(const Creds& creds, const std::string& binding) override {
    if (on_try_) on_try_();
    std::lock_guard<std::mutex> l(mu_);
    try_calls_.push_back(creds);
    bindings_.push_back(binding);
    if (failures_ > 0) {
      --failures_;
      return TryResult{{}, kit::Error(failure_text_), std::nullopt};
    }
    return TryResult{std::any(42), std::nullopt, Variation(creds, {{"db", "admin"}})};
  }

  // The next `n` tries fail with `text`; the tries after them succeed.
  void FailTries(int n, std::string text = "boom") {
    std::lock_guard<std::mutex> l(mu_);
    failures_ = n;
    failure_text_ = std::move(text);
  }
  // Runs `f` at the start of every try. REQUIRES: before the loop starts.
  void OnTry(std::function<void()> f) { on_try_ = std::move(f); }
  void QueueSetup(kit::Result<Creds> r) {
    std::lock_guard<std::mutex> l(mu_);
    setup_results_.push_back(std::move(r));
  }
  std::vector<Creds> try_calls() {
    std::lock_guard<std::mutex> l(mu_);
    return try_calls_;
  }
  std::vector<std::string> bindings() {
    std::lock_guard<std::mutex> l(mu_);
    return bindings_;
  }
  std::vector<Creds> setup_calls() {
    std::lock_guard<std::mutex> l(mu_);
    return setup_calls_;
  }

 private:
  std::function<void()> on_try_;
  std::mutex mu_;
  int failures_ = 0;
  std::string failure_text_;
  std::deque<kit::Result<Creds>> setup_results_;
  std::vector<Creds> try_calls_;
  std::vector<std::string> bindings_;
  std::vector<Creds> setup_calls_;
};

// What the loop set on the feature "DB Connection".
using FeatureCall = std::tuple<int, int, std::string>;
const FeatureCall kSetupRequired{kFeatureStateSetupRequired, kFeatureSeverityError,
                                 "Can't connect to DB; check credentials"};
const FeatureCall kFeatureOk{kFeatureStateOk, kFeatureSeverityDefault, ""};

// Every test: the API stand-in over HTTP with a client pointed at it, check-in set up with that
// client, a recording fake clock, the uptime the test sets, and the process's first call.
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.ok());
    api::SetBaseURL(standin_->api_uri());
    client_ = api::NewClient(api::testing::kToken);
    checkin::ResetForTesting();
    checkin::Setup("tq-mongo-metrics", "1.0", "1.0 abc", client_);
    detail::ResetCallsForTesting();
    settings_.host_id = kHost;
    settings_.client = client_;
    settings_.clock = &clock_;
    settings_.uptime = [this] { return uptime_.load(); };
    settings_.db_connection_feature = [this](int state, int severity, std::string_view extra) {
      std::lock_guard<std::mutex> l(mu_);
      features_.emplace_back(state, severity, std::string(extra));
    };
    settings_.start_checkin = [this](uint64_t host) {
      std::lock_guard<std::mutex> l(mu_);
      checkin_sends_.push_back(kit::Go("checkinSend", [host] { checkin::Send(host); }));
    };
  }
  void TearDown() override {
    if (task_.Joinable()) {
      stop_.Close();
      task_.Join();
    }
    JoinCheckinSends();
    checkin::ResetForTesting();
    api::SetBaseURL(std::string(api::kDefaultBaseURL));
  }

  // Runs ConnectToDB on its own task.
  void Start(Creds base = {}) {
    task_ = kit::Go("connectToDB", [this, base] {
      ConnectResult r = ConnectToDB(connector_, base, stop_, settings_);
      std::lock_guard<std::mutex> l(mu_);
      result_ = std::move(r);
    });
  }
  ConnectResult Finish() {
    task_.Join();
    std::lock_guard<std::mutex> l(mu_);
    return result_;
  }
  ConnectResult Run(Creds base = {}) {
    Start(std::move(base));
    return Finish();
  }

  // The API answers the credentials poll with `creds` of credential type `type`.
  void ApiGives(const Json& creds, const std::string& type) {
    ApiStandin::Reply r = ApiStandin::Reply::Json(200, creds.dump());
    r.headers.emplace_back("X-Tq-Meta-Credential-Type", type);
    standin_->SetReply("GET", kCredsRoute, r);
  }
  void ApiAnswers(int status) {
    standin_->SetReply("GET", kCredsRoute, ApiStandin::Reply::Json(status, R"({"error":"x"})"));
  }
  size_t Polls() { return standin_->RequestsTo("GET", kCredsRoute).size(); }
  // The asserts posted, each the one element of its list, without its time stamp (checked to
  // be a time of the fake clock).
  std::vector<Json> Asserts() {
    std::vector<Json> out;
    for (const ApiStandin::Request& r : standin_->RequestsTo("POST", kAssertsRoute)) {
      Json list = r.Json();
      EXPECT_EQ(list.size(), 1u);
      if (list.empty()) continue;
      Json a = list[0];
      EXPECT_GE(a.value("checkTs", 0u), kClockStart);
      EXPECT_LE(a.value("checkTs", 0u), kClockStart + 600);
      a.erase("checkTs");
      out.push_back(std::move(a));
    }
    return out;
  }
  // A connection assert: every field but these zero or empty.
  static Json AssertOf(const std::string& message, bool passed, const std::string& severity) {
    return Json{{"id", 0},
                {"host", kHost},
                {"assertType", 0},
                {"lastSeen", 0},
                {"passed", passed},
                {"suppressed", 0},
                {"userSuppressed", 0},
                {"condition", "agent.db.connection"},
                {"message", message},
                {"severity", severity}};
  }
  std::vector<FeatureCall> features() {
    std::lock_guard<std::mutex> l(mu_);
    return features_;
  }
  // The status of the check-in task "connectToDB" in a check-in sent now.
  std::string CheckinStatus() {
    standin_->ClearRequests();
    checkin::Send(kHost);
    return StatusIn(standin_->RequestsTo("POST", kCheckinRoute));
  }
  // Waits for the check-ins that successful first calls sent; how many there were.
  size_t JoinCheckinSends() {
    std::vector<kit::Task> sends;
    {
      std::lock_guard<std::mutex> l(mu_);
      sends.swap(checkin_sends_);
    }
    for (kit::Task& t : sends) t.Join();
    return sends.size();
  }
  // The one check-in that a successful first call sent by itself.
  std::string SentCheckinStatus() {
    EXPECT_EQ(JoinCheckinSends(), 1u);
    return StatusIn(standin_->RequestsTo("POST", kCheckinRoute));
  }
  static std::string StatusIn(const std::vector<ApiStandin::Request>& reqs) {
    if (reqs.size() != 1) return "<" + std::to_string(reqs.size()) + " check-ins>";
    const Json body = reqs[0].Json();
    for (const Json& t : body["tasks"]) {
      if (t["name"] == "connectToDB") return t["status"];
    }
    return "<none>";
  }
  std::vector<std::string> SourcesLines(const log::ScopedCapture& capture) {
    std::vector<std::string> out;
    for (const std::string& line : capture.LinesWithoutPid()) {
      if (line.find("credentials sources:") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  api::testing::StandinScope standin_{false};
  std::shared_ptr<api::Client> client_;
  RecordingClock clock_;
  std::atomic<int32_t> uptime_{5};
  FakeConnector connector_;
  kit::Signal stop_;
  ConnectSettings settings_;
  config::testing::TempDir dir_;
  kit::Task task_;
  std::mutex mu_;
  ConnectResult result_;
  std::vector<FeatureCall> features_;
  std::vector<kit::Task> checkin_sends_;
};

TEST(NextRetryDelayTest, Table) {
  const std::pair<int, kit::Duration> cases[] = {{-5, 0s}, {-1, 0s}, {0, 5s},  {1, 10s},
                                                 {2, 30s}, {3, 61s}, {4, 61s}, {100, 61s}};
  for (const auto& [n, want] : cases) EXPECT_EQ(NextRetryDelay(n), want) << n;
}

TEST_F(ConnectTest, FailingApiIsPolledOnTheRetryScheduleUntilStopped) {
  log::ScopedCapture capture;
  ApiAnswers(502);
  Start();
  const kit::Duration want[] = {5s, 10s, 30s, 61s, 61s};
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(clock_.AwaitWait(i + 1), want[i]) << "wait " << i + 1;
    EXPECT_EQ(Polls(), i + 1);  // one poll before each wait
    clock_.EndWait(i + 1);
  }
  ASSERT_EQ(clock_.AwaitWait(6), 61s);
  stop_.Close();
  ConnectResult r = Finish();
  EXPECT_FALSE(r.conn.has_value());
  EXPECT_FALSE(r.creds.has_value());
  EXPECT_EQ(Polls(), 6u);
  EXPECT_THAT(connector_.try_calls(), IsEmpty());
  // The poll never ended, so no pass began again: no feature change, no Unfinished.
  EXPECT_THAT(features(), IsEmpty());
  EXPECT_EQ(CheckinStatus(), "ExitedOK");
  // The same error is logged once (again only after 600 s).
  std::vector<std::string> logged;
  for (const std::string& line : capture.LinesWithoutPid()) {
    if (line.find("ConnectToDB: ") != std::string::npos) logged.push_back(line);
  }
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], ::testing::StartsWith("[WARN] ConnectToDB: HTTP 502 can't get "
                                               "credentials: HTTP Status Code: 502"));
}

TEST_F(ConnectTest, Api404WithoutFileUsesTheBaseMapAndReportsTheConnection) {
  log::ScopedCapture capture;
  ApiAnswers(404);
  ConnectResult r = Run({{"host", "base"}});
  ASSERT_TRUE(r.conn.has_value());
  EXPECT_EQ(std::any_cast<int>(r.conn), 42);
  EXPECT_EQ(r.creds, (Creds{{"host", "base"}, {"db", "admin"}}));
  EXPECT_THAT(connector_.try_calls(), ElementsAre(Creds{{"host", "base"}}));
  EXPECT_EQ(Polls(), 1u);
  EXPECT_EQ(clock_.WaitCount(), 0u);
  // An empty sources text is not logged.
  EXPECT_THAT(SourcesLines(capture), IsEmpty());
  EXPECT_THAT(Asserts(),
              ElementsAre(AssertOf("Connected to the database successfully.", true, "warn")));
  EXPECT_THAT(features(), ElementsAre(kFeatureOk));
  EXPECT_EQ(SentCheckinStatus(), "ExitedOK");
}

TEST_F(ConnectTest, FlatFileMatchedByBindingWinsOverTheApi) {
  log::ScopedCapture capture;
  settings_.credentials_file =
      dir_.Write("creds.json", R"({"host":"fh","port":"27017","user":"fu","pass":"s3cr3t"})");
  settings_.binding = "bad, :27017, 127.0.0.1 : 27017";
  ApiGives({{"host", "ah"}, {"port", "1"}, {"user", "au"}, {"pass", "ap"}, {"db", "adb"}},
           "manual");
  ConnectResult r = Run();
  ASSERT_TRUE(r.conn.has_value());
  const Creds want = {{"host", "fh"}, {"port", "27017"},  {"user", "fu"},      {"pass", "s3cr3t"},
                      {"db", "adb"},  {"source", "file"}, {"source_db", "adb"}};
  EXPECT_THAT(connector_.try_calls(), ElementsAre(want));
  EXPECT_THAT(connector_.bindings(), ElementsAre(settings_.binding));
  EXPECT_THAT(capture.LinesWithoutPid(),
              Contains("[INFO] credentials sources: [file] 1 credentials, "
                       "invalid binding \"bad\", invalid binding \" :27017\", "
                       "[file] binding 127.0.0.1:27017 matches (host,pass,port,user), "
                       "[api] manual (db,host,pass,port,user), "
                       "[file] API ah:1 matches (host,pass,port,user)"));
  EXPECT_THAT(capture.LinesWithoutPid(),
              Contains("[DEBUG] base credentials: map[string]string{\"db\":\"adb\", "
                       "\"host\":\"fh\", \"pass\":\"****\", \"port\":\"27017\", "
                       "\"source\":\"file\", \"source_db\":\"adb\", \"user\":\"fu\"}"));
  EXPECT_THAT(capture.Text(), Not(HasSubstr("s3cr3t")));
}

TEST_F(ConnectTest, ApiHostAndPortPickTheSpecificFileEntry) {
  log::ScopedCapture capture;
  settings_.credentials_file = dir_.Write("creds.json", R"({
      "db1:27017": {"user": "a", "pass": "pa"},
      "*:*": {"user": "any", "pass": "pany", "db": "x"}})");
  ApiGives({{"host", "db1"}, {"port", "27017"}, {"user", "au"}, {"pass", "ap"}, {"db", "adb"}},
           "manual");
  ASSERT_TRUE(Run().conn.has_value());
  EXPECT_THAT(connector_.try_calls(), ElementsAre(Creds{{"host", "db1"},
                                                        {"port", "27017"},
                                                        {"user", "a"},
                                                        {"pass", "pa"},
                                                        {"db", "x"},
                                                        {"source", "file"},
                                                        {"source_db", "adb"}}));
  EXPECT_THAT(SourcesLines(capture),
              ElementsAre("[INFO] credentials sources: [file] 2 credentials, "
                          "[file] using catch-all (db,pass,user), "
                          "[api] manual (db,host,pass,port,user), "
                          "[file] API db1:27017 matches (pass,user)"));
}

TEST_F(ConnectTest, FileCredentialsGoOnWhenTheApiHasNoneOrFails) {
  struct Case {
    const char* name;
    ApiStandin::Reply reply;
    const char* sources;
  };
  const std::string file_sources = "[file] 1 credentials, [file] using catch-all (host,pass)";
  const Case cases[] = {
      {"404", ApiStandin::Reply::Json(404, "{}"), ", [api] no creds"},
      {"500", ApiStandin::Reply::Json(500, "{}"), ""},
      {"503", ApiStandin::Reply::Json(503, "{}"), ""},
      {"no reply", ApiStandin::Reply::Close(), ""},
  };
  settings_.credentials_file = dir_.Write("creds.json", R"({"host":"fh","pass":"fp"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::ResetCallsForTesting();
    FakeConnector connector;
    standin_->ClearRequests();
    standin_->SetReply("GET", kCredsRoute, c.reply);
    log::ScopedCapture capture;
    ConnectResult r = ConnectToDB(connector, {}, stop_, settings_);
    ASSERT_TRUE(r.conn.has_value());
    EXPECT_GE(Polls(), 1u);
    EXPECT_EQ(clock_.WaitCount(), 0u);  // no second poll
    EXPECT_THAT(connector.try_calls(),
                ElementsAre(Creds{{"host", "fh"}, {"pass", "fp"}, {"source", "file"}}));
    EXPECT_THAT(SourcesLines(capture),
                ElementsAre("[INFO] credentials sources: " + file_sources + c.sources));
    EXPECT_EQ(JoinCheckinSends(), 1u);
  }
}

TEST_F(ConnectTest, UnreadableFileIsReportedAndItsPartialEntriesIgnored) {
  log::ScopedCapture capture;
  // "a:1" is read before the bad key "b"; the API's a:1 must not pick it up.
  settings_.credentials_file =
      dir_.Write("creds.json", R"({"a:1": {"user": "fu", "pass": "fp"}, "b": {}})");
  ApiGives({{"host", "a"}, {"port", "1"}, {"user", "au"}}, "manual");
  ASSERT_TRUE(Run().conn.has_value());
  EXPECT_THAT(
      connector_.try_calls(),
      ElementsAre(Creds{
          {"host", "a"}, {"port", "1"}, {"user", "au"}, {"source", "manual"}, {"source_db", ""}}));
  EXPECT_THAT(
      SourcesLines(capture),
      ElementsAre("[INFO] credentials sources: [file] credentials file " +
                  settings_.credentials_file +
                  ": invalid host:port \"b\" (expected ':'), [api] manual (host,port,user)"));
}

TEST_F(ConnectTest, RootCredentialsBecomeAStoredMonitoringUser) {
  ApiGives({{"host", "h"},
            {"port", "1"},
            {"user", "admin"},
            {"pass", "ap"},
            {"root", "true"},
            {"db", "admin"},
            {"sslEnabled", "true"},
            {"sslCA", "/ca.pem"}},
           "manual");
  standin_->SetReply("PUT", kCredsRoute, ApiStandin::Reply::Json(204, ""));
  connector_.QueueSetup(
      Creds{{"user", "tessaloquin"}, {"pass", "gen"}, {"host", "h"}, {"port", "1"}});
  ASSERT_TRUE(Run().conn.has_value());

  ASSERT_EQ(connector_.setup_calls().size(), 1u);
  EXPECT_EQ(Get(connector_.setup_calls()[0], "root"), "true");
  EXPECT_EQ(Get(connector_.setup_calls()[0], "source"), "manual");
  // The monitoring user keeps the administrator map's settings, but not its credentials, its
  // root mark or the loop's bookkeeping.
  const Creds monitoring = {{"user", "tessaloquin"}, {"pass", "gen"}, {"host", "h"},
                            {"port", "1"},           {"db", "admin"}, {"sslEnabled", "true"},
                            {"sslCA", "/ca.pem"}};
  EXPECT_THAT(connector_.try_calls(), ElementsAre(monitoring));
  std::vector<ApiStandin::Request> puts = standin_->RequestsTo("PUT", kCredsRoute);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].target, "/api/v2/hosts/77/credentials?type=mongo");
  EXPECT_EQ(puts[0].Json(), Json(monitoring));
}

TEST_F(ConnectTest, FailedStoreOfTheMonitoringUserTriesAgainNextPass) {
  log::ScopedCapture capture;
  ApiGives({{"host", "h"}, {"user", "admin"}, {"root", "true"}}, "manual");
  standin_->QueueReply("PUT", kCredsRoute, ApiStandin::Reply::Json(500, "{}"));
  const Creds user = {{"user", "tessaloquin"}, {"pass", "gen"}, {"host", "h"}};
  connector_.QueueSetup(user);
  connector_.QueueSetup(user);
  Start();
  EXPECT_EQ(clock_.EndWait(1), 5s);
  ASSERT_TRUE(Finish().conn.has_value());
  EXPECT_EQ(connector_.setup_calls().size(), 2u);
  EXPECT_THAT(connector_.try_calls(), ElementsAre(user));
  EXPECT_EQ(standin_->RequestsTo("PUT", kCredsRoute).size(), 2u);
  bool warned = false;
  for (const std::string& line : capture.LinesWithoutPid()) {
    warned = warned || line.rfind(
                           "[WARN] error setting monitoring user credentials in the API "
                           "(http status 500): HTTP Status Code: 500",
                           0) == 0;
  }
  EXPECT_TRUE(warned);
  EXPECT_THAT(features(), ElementsAre(kSetupRequired, kFeatureOk));
}

TEST_F(ConnectTest, FailedMonitoringUserSetupIsAssertedAndRetried) {
  log::ScopedCapture capture;
  ApiGives({{"host", "h"}, {"user", "admin"}, {"root", "true"}}, "manual");
  connector_.QueueSetup(kit::Error("error creating user in SetupUser: denied"));
  connector_.QueueSetup(Creds{{"user", "tessaloquin"}, {"pass", "gen"}, {"host", "h"}});
  Start();
  EXPECT_EQ(clock_.EndWait(1), 5s);
  ASSERT_TRUE(Finish().conn.has_value());
  EXPECT_THAT(capture.LinesWithoutPid(),
              Contains("[WARN] error creating user in SetupUser: denied"));
  EXPECT_THAT(Asserts(),
              ElementsAre(AssertOf("Could not setup monitoring-user using provided "
                                   "root credentials: error creating user in "
                                   "SetupUser: denied",
                                   false, "warn"),
                          AssertOf("Connected to the database successfully.", true, "warn")));
}

TEST_F(ConnectTest, RootCredentialsFromTheEnvironmentAreUsedAsTheyAre) {
  ApiGives({{"host", "h"}, {"user", "admin"}, {"root", "true"}}, "environment");
  ASSERT_TRUE(Run().conn.has_value());
  EXPECT_THAT(connector_.setup_calls(), IsEmpty());
  ASSERT_EQ(connector_.try_calls().size(), 1u);
  EXPECT_EQ(Get(connector_.try_calls()[0], "root"), "true");
}

TEST_F(ConnectTest, WithoutFetchConfigFailedSetupWaitsTheRetryDelays) {
  settings_.fetch_config = false;
  settings_.credentials_file =
      dir_.Write("creds.json", R"({"host":"h","user":"admin","pass":"p","root":"true"})");
  Start();
  EXPECT_EQ(clock_.EndWait(1), 5s);
  EXPECT_EQ(clock_.EndWait(2), 10s);
  ASSERT_EQ(clock_.AwaitWait(3), 30s);
  EXPECT_EQ(connector_.setup_calls().size(), 3u);
  stop_.Close();
  ConnectResult r = Finish();
  EXPECT_FALSE(r.conn.has_value());
  EXPECT_FALSE(r.creds.has_value());
  EXPECT_EQ(Polls(), 0u);
  EXPECT_THAT(connector_.try_calls(), IsEmpty());
  EXPECT_EQ(Asserts().size(), 3u);
}

TEST_F(ConnectTest, FailureAssertsAreHeldBackEarlyForMissingOrEnvironmentCredentials) {
  struct Case {
    const char* name;
    int32_t uptime;
    std::optional<std::string> api_type;  // none: the API has no credentials
    std::optional<std::string> message;   // none: no failure assert
  };
  const Case cases[] = {
      {"early, no credentials", 300, std::nullopt, std::nullopt},
      {"late, no credentials", 301, std::nullopt,
       "Did not find any credentials for connecting to the database."},
      {"early, environment", 10, "environment", std::nullopt},
      {"late, environment", 301, "environment",
       "Could not connect to database using provided environment credentials: boom"},
      {"early, from the API", 10, "manual",
       "Could not connect to database using provided manual credentials: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::ResetCallsForTesting();
    standin_->ClearRequests();
    uptime_ = c.uptime;
    if (c.api_type) {
      ApiGives({{"host", "h"}}, *c.api_type);
    } else {
      ApiGives(Json::object(), "");
    }
    RecordingClock clock;
    settings_.clock = &clock;
    FakeConnector connector;
    connector.FailTries(1);
    ConnectResult r;
    kit::Task t = kit::Go("connectToDB", [&] { r = ConnectToDB(connector, {}, stop_, settings_); });
    EXPECT_EQ(clock.EndWait(1), 5s);
    t.Join();
    ASSERT_TRUE(r.conn.has_value());
    std::vector<Json> want;
    if (c.message) want.push_back(AssertOf(*c.message, false, "crit"));
    want.push_back(AssertOf("Connected to the database successfully.", true, "warn"));
    EXPECT_EQ(Asserts(), want);
    EXPECT_EQ(JoinCheckinSends(), 1u);
  }
}

TEST_F(ConnectTest, SourcesAreLoggedByTheFirstCallOnlyAndOnlyWhenChanged) {
  log::ScopedCapture capture;
  settings_.credentials_file = dir_.Write("creds.json", R"({"host":"fh"})");
  ApiAnswers(404);
  connector_.FailTries(1);
  Start();
  EXPECT_EQ(clock_.EndWait(1), 5s);
  ASSERT_TRUE(Finish().conn.has_value());
  EXPECT_EQ(connector_.try_calls().size(), 2u);
  EXPECT_EQ(SentCheckinStatus(), "ExitedOK");
  EXPECT_THAT(features(), ElementsAre(kSetupRequired, kFeatureOk));

  // A later call logs nothing and sends no check-in of its own.
  ASSERT_TRUE(Run().conn.has_value());
  EXPECT_THAT(SourcesLines(capture),
              ElementsAre("[INFO] credentials sources: [file] 1 credentials, [file] using "
                          "catch-all (host), [api] no creds"));
  EXPECT_EQ(JoinCheckinSends(), 0u);
}

// The lines of `capture` about the credentials file itself (not the sources lines).
std::vector<std::string> FileLines(const log::ScopedCapture& capture) {
  std::vector<std::string> out;
  for (const std::string& line : capture.LinesWithoutPid()) {
    if (line.find("ConnectToDB: credentials file") != std::string::npos ||
        line.rfind("[WARN] credentials file ", 0) == 0) {
      out.push_back(line);
    }
  }
  return out;
}

constexpr char kNotUsed[] = "[WARN] ConnectToDB: credentials file not used: ";

// Every way a credentials file cannot be used is logged at WARN with the file and the cause, and
// the call goes on with the API's credentials.
TEST_F(ConnectTest, AnUnusableFileIsLoggedNamingItAndTheCause) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    bool directory;
    std::string cause;  // after the path
  };
  const Case cases[] = {
      {"missing", nullptr, false, ": no such file or directory"},
      {"a directory", nullptr, true, ": is a directory"},
      {"invalid json", "{\"user\": \"u\",", false,
       ": invalid json: parse error at line 1, column 14: syntax error while parsing object key - "
       "unexpected end of input; expected string literal"},
      {"port of the wrong type", R"({"host": "h", "port": true})", false,
       ": json: member \"port\" of the file is a boolean, expected a text or an integer"},
      {"bad key", R"({"a:1": {}, "b": {}})", false, ": invalid host:port \"b\" (expected ':')"},
  };
  ApiGives({{"host", "ah"}, {"port", "1"}}, "manual");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::ResetCallsForTesting();
    const std::string path = (dir_.path() / ("creds" + std::to_string(++n) + ".json")).string();
    if (c.content != nullptr) {
      dir_.Write(path, c.content);
      ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    }
    if (c.directory) std::filesystem::create_directory(path);
    settings_.credentials_file = path;
    std::string want = kNotUsed;
    if (c.content == nullptr) {
      want += (c.directory ? "read " : "open ") + path + c.cause;
    } else {
      want += "credentials file " + path + c.cause;
    }
    FakeConnector connector;
    log::ScopedCapture capture;
    ConnectResult r = ConnectToDB(connector, {}, stop_, settings_);
    ASSERT_TRUE(r.conn.has_value());
    EXPECT_THAT(FileLines(capture), ElementsAre(want));
    EXPECT_THAT(
        connector.try_calls(),
        ElementsAre(Creds{{"host", "ah"}, {"port", "1"}, {"source", "manual"}, {"source_db", ""}}));
    EXPECT_EQ(JoinCheckinSends(), 1u);
  }
}

// While the file cannot be used, each attempt reads it again and the back-off logger logs it at
// once, then after 2, 4, 8, ... s; its mode is warned of once. Once it can be used, one INFO
// line says so and its credentials are used.
TEST_F(ConnectTest, AnUnusableFileIsLoggedWithBackOffUntilItCanBeUsed) {
  const std::string path = dir_.Write("creds.json", "{");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  settings_.credentials_file = path;
  ApiAnswers(404);
  connector_.FailTries(1000);
  log::ScopedCapture capture;
  Start();
  // One pass (and one read of the file) after each wait: at 5, 15, 45, 106, 167, 228, 289 s.
  // The file was logged at 0 s, next after 2 s, then 4, 8, 16, 32, 64 and 128 s: the read at
  // 228 s comes before 167 + 64 s and is not logged.
  const kit::Duration want[] = {5s, 10s, 30s, 61s, 61s, 61s, 61s};
  for (size_t i = 0; i < std::size(want); ++i) {
    ASSERT_EQ(clock_.EndWait(i + 1), want[i]) << "wait " << i + 1;
  }
  ASSERT_EQ(clock_.AwaitWait(8), 61s);
  const std::string cause = "credentials file " + path +
                            ": invalid json: parse error at line 1, column 2: syntax error while "
                            "parsing object key - unexpected end of input; expected string literal";
  const std::string warn = kNotUsed + cause;
  const std::string mode =
      "[WARN] credentials file " + path + " has mode 0644: group or others can read or write it";
  EXPECT_THAT(FileLines(capture), ElementsAre(mode, warn, warn, warn, warn, warn, warn, warn));
  EXPECT_EQ(connector_.try_calls().size(), 8u);

  // Fixed during the wait: taken up after it.
  dir_.Write(path, R"({"host": "fh", "pass": " p "})");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  connector_.FailTries(0);
  clock_.EndWait(8);
  ASSERT_TRUE(Finish().conn.has_value());
  EXPECT_EQ(connector_.try_calls().back(),
            (Creds{{"host", "fh"}, {"pass", " p "}, {"source", "file"}}));
  const std::vector<std::string> lines = FileLines(capture);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines.back(), "[INFO] ConnectToDB: credentials file " + path + " can be used again");
  EXPECT_THAT(SourcesLines(capture),
              ElementsAre("[INFO] credentials sources: [file] " + cause,
                          "[INFO] credentials sources: [file] 1 credentials, [file] using "
                          "catch-all (host,pass), [api] no creds"));
}

// With the API unreachable the loop never leaves the API stage; the file is still read after
// every wait, and taken up as soon as it can be used.
TEST_F(ConnectTest, AFileFixedWhileTheApiIsUnreachableIsTakenUp) {
  const std::string path = (dir_.path() / "creds.json").string();
  settings_.credentials_file = path;
  standin_->SetReply("GET", kCredsRoute, ApiStandin::Reply::Close());
  log::ScopedCapture capture;
  Start();
  ASSERT_EQ(clock_.EndWait(1), 5s);
  ASSERT_EQ(clock_.AwaitWait(2), 10s);
  EXPECT_THAT(connector_.try_calls(), IsEmpty());
  dir_.Write(path, R"({"host": "fh"})");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  clock_.EndWait(2);
  ASSERT_TRUE(Finish().conn.has_value());
  EXPECT_THAT(connector_.try_calls(), ElementsAre(Creds{{"host", "fh"}, {"source", "file"}}));
  EXPECT_THAT(FileLines(capture),
              ElementsAre(std::string(kNotUsed) + "open " + path + ": no such file or directory",
                          std::string(kNotUsed) + "open " + path + ": no such file or directory",
                          "[INFO] ConnectToDB: credentials file " + path + " can be used again"));
}

// A file that can be used is read once per call and adds no line of its own, pass after pass,
// even when it is gone after the first pass.
TEST_F(ConnectTest, AUsableFileAddsNoLogLine) {
  const std::string path = dir_.Write("creds.json", R"({"host": "fh", "pass": "p"})");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  settings_.credentials_file = path;
  ApiAnswers(404);
  connector_.FailTries(2);
  log::ScopedCapture capture;
  Start();
  ASSERT_EQ(clock_.AwaitWait(1), 5s);
  std::filesystem::remove(path);
  clock_.EndWait(1);
  ASSERT_EQ(clock_.EndWait(2), 10s);
  ASSERT_TRUE(Finish().conn.has_value());
  EXPECT_EQ(connector_.try_calls().size(), 3u);
  EXPECT_EQ(connector_.try_calls().back(),
            (Creds{{"host", "fh"}, {"pass", "p"}, {"source", "file"}}));
  // The check-in sent in the background once connected may log its line or not yet.
  std::vector<std::string> lines = capture.LinesWithoutPid();
  std::erase(lines, "[INFO] checkin OK");
  EXPECT_THAT(
      lines, ElementsAre("[DEBUG] checkin start for connectToDB",
                         "[INFO] credentials sources: [file] 1 credentials, [file] using catch-all "
                         "(host,pass), [api] no creds",
                         "[DEBUG] base credentials: map[string]string{\"host\":\"fh\", "
                         "\"pass\":\"****\", \"source\":\"file\"}"));
}

// A whole connection URI written into credentials values, and errors quoting one: its password
// shows as "****" in every log line and in every assert the service receives.
class UriPasswordTest : public ConnectTest {
 protected:
  static constexpr const char* kSecrets[] = {"hunter2", "s3cr3t", "k3y-pw", "us3r-pw", "typ3-pw"};
  const std::string uri_ = "mongodb://admin:hunter2@db1:27017/admin";
  const std::string masked_ = "mongodb://admin:****@db1:27017/admin";

  // A catch-all entry holding URIs (with `more` members), and an entry keyed by a URI that the
  // API's host and port pick; the API's credential type is a URI as well.
  void SetUpSources(const std::string& more) {
    settings_.credentials_file =
        dir_.Write("creds.json",
                   R"({"mongodb://u:k3y-pw@db2:27017": {"pass": "x"}, "*:*": {"host": ")" + uri_ +
                       R"(", "user": "mongodb://v:us3r-pw@h", "pass": "s3cr3t")" + more + "}}");
    ApiGives({{"host", "mongodb://u:k3y-pw@db2"}, {"port", "27017"}}, "mongodb://t:typ3-pw@x");
    uptime_ = 301;  // failure asserts at once
  }
  void ExpectNoSecretIn(const log::ScopedCapture& capture) {
    for (const char* secret : kSecrets) {
      EXPECT_THAT(capture.Text(), Not(HasSubstr(secret)));
      for (const ApiStandin::Request& r : standin_->RequestsTo("POST", kAssertsRoute)) {
        EXPECT_THAT(r.body, Not(HasSubstr(secret)));
      }
    }
  }
};

TEST_F(UriPasswordTest, FailedMonitoringUserSetup) {
  SetUpSources(R"(, "root": "true")");
  connector_.QueueSetup(kit::Error("error connecting to DB as admin in SetupUser: " + uri_ +
                                   ": no reachable servers"));
  log::ScopedCapture capture;
  Start();
  ASSERT_EQ(clock_.AwaitWait(1), 5s);  // the next pass waits for the API
  stop_.Close();
  EXPECT_FALSE(Finish().conn.has_value());
  EXPECT_THAT(capture.LinesWithoutPid(),
              Contains("[WARN] error connecting to DB as admin in SetupUser: " + masked_ +
                       ": no reachable servers"));
  const std::vector<Json> asserts = Asserts();
  ASSERT_EQ(asserts.size(), 1u);
  EXPECT_EQ(asserts[0]["message"],
            "Could not setup monitoring-user using provided root credentials: error connecting "
            "to DB as admin in SetupUser: " +
                masked_ + ": no reachable servers");
  ExpectNoSecretIn(capture);
}

TEST_F(UriPasswordTest, FailedConnection) {
  SetUpSources("");
  connector_.FailTries(1, "server selection error: " + uri_ + ": no reachable servers");
  log::ScopedCapture capture;
  Start();
  ASSERT_EQ(clock_.EndWait(1), 5s);
  ASSERT_TRUE(Finish().conn.has_value());
  const std::vector<Json> asserts = Asserts();
  ASSERT_EQ(asserts.size(), 2u);
  EXPECT_EQ(asserts[0]["message"],
            "Could not connect to database using provided file credentials: server selection "
            "error: " +
                masked_ + ": no reachable servers");
  EXPECT_THAT(SourcesLines(capture),
              ElementsAre("[INFO] credentials sources: [file] 2 credentials, [file] using "
                          "catch-all (host,pass,user), [api] mongodb://t:****@x (host,port), "
                          "[file] API mongodb://u:****@db2:27017 matches (pass)"));
  EXPECT_THAT(capture.LinesWithoutPid(),
              Contains("[DEBUG] base credentials: map[string]string{\"host\":\"" + masked_ +
                       "\", \"pass\":\"****\", \"port\":\"27017\", \"source\":\"file\", "
                       "\"source_db\":\"\", \"user\":\"mongodb://v:****@h\"}"));
  ExpectNoSecretIn(capture);
}

// User information in every form a person may write it in a credentials host, and an error that
// quotes the host as written: the password reaches no log line and no assert, where the host
// shows masked.
TEST_F(ConnectTest, PasswordsInHostTextsAreMasked) {
  const struct {
    const char* host;
    const char* secret;
    const char* masked;
  } cases[] = {
      {"admin:pw-one@db1", "pw-one", "admin:****@db1"},
      {"//admin:pw-two@db1:27017", "pw-two", "//admin:****@db1:27017"},
      {"mongodb://admin:pw://three@db1/admin", "three", "mongodb://admin:****@db1/admin"},
      {"admin:pw@four@db1", "four", "admin:****@db1"},
      {"admin:pw-five@[::1]", "pw-five", "admin:****@[::1]"},
      {"mongodb+srv://admin:pw-six@c0.example.net/?w=1", "pw-six",
       "mongodb+srv://admin:****@c0.example.net/?w=1"},
  };
  size_t waits = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    detail::ResetCallsForTesting();
    standin_->ClearRequests();
    settings_.credentials_file =
        dir_.Write("creds.json", Json{{"host", c.host}, {"port", "27017"}}.dump());
    connector_.FailTries(1, std::string("invalid host \"") + c.host + "\": not a host name");
    log::ScopedCapture capture;
    Start();
    ASSERT_EQ(clock_.EndWait(++waits), 5s);
    ASSERT_TRUE(Finish().conn.has_value());
    const std::vector<Json> asserts = Asserts();
    ASSERT_EQ(asserts.size(), 2u);
    EXPECT_EQ(asserts[0]["message"],
              std::string("Could not connect to database using provided file credentials: "
                          "invalid host \"") +
                  c.masked + "\": not a host name");
    EXPECT_THAT(capture.LinesWithoutPid(),
                Contains(HasSubstr(std::string("base credentials: map[string]string{\"host\":\"") +
                                   c.masked + "\"")));
    EXPECT_THAT(capture.Text(), Not(HasSubstr(c.secret)));
    for (const ApiStandin::Request& r : standin_->Requests()) {
      EXPECT_THAT(r.target + r.body, Not(HasSubstr(c.secret)));
    }
  }
}

// The fatal exit runs in a child process (fork and exec of this test program).
class ConnectDeathTest : public ConnectTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ConnectTest::SetUp();
  }
};

// `text` as a regular expression that matches it alone, but for each "<dir>", which matches any
// folder (a death test's child makes its own temporary folder).
std::string Literal(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 5, "<dir>") == 0) {
      out += "[^ ]+";
      i += 4;
      continue;
    }
    if (std::string_view("\\.[]{}()*+?^$|").find(text[i]) != std::string_view::npos) out += '\\';
    out += text[i];
  }
  return out;
}

// The fatal line shows the credentials the loop had, masked, the binding, masked as the option's
// value, and the cause: the connection's error, or the credentials file's when it could not be
// used (the loop then had none of its credentials).
TEST_F(ConnectDeathTest, WithoutFetchConfigAFailedConnectionExitsWithStatus2) {
  settings_.fetch_config = false;
  const std::string missing = (dir_.path() / "missing.json").string();
  const std::string invalid = dir_.Write("invalid.json", R"({"host": "h", "port": 1.5})");
  struct Case {
    std::string path;
    const char* file;  // nullptr: as it is
    std::string dsn;
    std::string cause;  // "<dir>" for the temporary folder
    std::string binding = "127.0.0.1:27017";
    std::string shown_binding = "127.0.0.1:27017";
  };
  const Case cases[] = {
      {"", R"({"user":"u","pass":"s3cr3t","host":"h","port":"1","db":"d"})", "u:****@h:1/d",
       "boom"},
      {"", R"({"user":"u","pass":"","host":"h","port":"1"})", "u:***@h:1/", "boom"},
      {"", R"({"user":"u","pass":"p","host":"mongodb://a:hunter2@h","port":"1"})",
       "u:****@mongodb://a:****@h:1/", "boom"},
      // No password written: no password marker; no user either: no user information.
      {"", R"({"user":"u","host":"h","port":"1"})", "u@h:1/", "boom"},
      {"", R"({"host":"h","port":27017})", "h:27017/", "boom"},
      {missing, nullptr, "", "open <dir>/missing.json: no such file or directory"},
      {invalid, nullptr, "",
       "credentials file <dir>/invalid.json: json: member \"port\" of the file is a floating-point "
       "number, expected a text "
       "or an integer"},
      // A password in the binding, blanks, ':' and '@' in it.
      {"", R"({"host":"h","port":"1"})", "h:1/", "boom", "mon:pa SS7 x@127.0.0.1:27017",
       "mon:****@127.0.0.1:27017"},
      {"", R"({"host":"h","port":"1"})", "h:1/", "boom", "mon: p:a@SS7 @h1:1,h2:2",
       "mon:****@h1:1,h2:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn + " / " + c.cause + " / " + c.binding);
    settings_.binding = c.binding;
    settings_.credentials_file = c.file ? dir_.Write("creds.json", c.file) : c.path;
    EXPECT_EXIT(
        {
          log::SetOutput(nullptr);
          log::SetLevel(log::kInfo);
          log::SetFlags(log::Flags{false, false, false});
          connector_.FailTries(1);
          // The child's own temporary folder (it ends without running destructors): the file
          // has been read by now.
          connector_.OnTry([this] {
            std::error_code ignored;
            std::filesystem::remove_all(dir_.path(), ignored);
          });
          ConnectToDB(connector_, {}, stop_, settings_);
        },
        ::testing::ExitedWithCode(2),
        "\\[FATAL\\] pid\\[[0-9]+\\] " +
            Literal("cannot connect to db @ {" + c.dsn + "} + {" + c.shown_binding +
                    "} : " + c.cause) +
            "\n");
  }
}

}  // namespace
}  // namespace tq::dbconn
