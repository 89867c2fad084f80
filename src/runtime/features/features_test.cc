#include "runtime/features/features.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/capture.h"
#include "foundation/polytick/ticker.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/executor.h"
#include "kit/panic.h"
#include "kit/task.h"
#include "support/api_standin.h"
#include "transport/api/api_testing.h"
#include "transport/api/client.h"
#include "transport/checkin/checkin.h"

namespace tq::features {
namespace {

using std::chrono::seconds;
using support::ApiStandin;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Json = nlohmann::json;
using S = ServiceState;
using V = ServiceStateSeverity;

// Seconds since the Unix epoch; in hex this is 0x5fee6600, the form in which the log line of the
// first-report test shows it. It must equal the time a fresh FakeClock shows, since the time
// stamps below are computed from it.
constexpr uint32_t kStart = 1609459200;  // the fake clock's start
constexpr char kRoute[] = "/api/v2/hosts/{host}/agents/{agent}/features";
constexpr auto kWait = std::chrono::milliseconds(10000);  // bounds waits for other tasks only

// Every test starts from an empty registry on a fake clock.
class FeaturesTest : public ::testing::Test {
 protected:
  // The reset drops features left by an earlier test in the same process, which would otherwise
  // break the counts taken from Snapshot.
  void SetUp() override {
    ResetForTesting();
    SetClock(&clock_);
  }
  void TearDown() override {
    // The package keeps a bare pointer to `clock_`, a member of this fixture, so it goes back to
    // the real clock before the fixture is destroyed.
    SetClock(nullptr);
    ResetForTesting();
  }

  // The one feature of the registry as the report shows it.
  api::AgentFeature Only() {
    std::vector<api::AgentFeature> all = Snapshot();
    EXPECT_EQ(all.size(), 1u);
    // The size check above is not fatal, so an empty registry still gets here; the blank record
    // then fails the caller's comparisons instead of indexing an empty vector. With several
    // features the first in name order is returned.
    return all.empty() ? api::AgentFeature{} : all[0];
  }

  kit::FakeClock clock_;
};

TEST(TextsTest, StatesAndSeverities) {
  // Indexed by the numeric value of the state. Entries 0 and 10 lie just outside the valid range
  // 1..9 and must give "?".
  const char* states[] = {"?",
                          "Uninitialized",
                          "Unsupported",
                          "Disabled",
                          "Initializing",
                          "Cancelled",
                          "Ok",
                          "SetupRequired",
                          "TemporaryFailure",
                          "Failed",
                          "?"};
  for (int v = 0; v <= 10; ++v) EXPECT_EQ(String(static_cast<S>(v)), states[v]) << v;
  // Entry 0 is kDefault: it has no text of its own, which is why a feature that was only
  // registered reports severity "?".
  const char* severities[] = {"?", "info", "warn", "error", "?"};
  for (int v = 0; v <= 4; ++v) EXPECT_EQ(String(static_cast<V>(v)), severities[v]) << v;
}

TEST_F(FeaturesTest, StateRule) {
  // `ops` runs on a newly registered feature, and the other three texts are what the report must
  // show afterwards.
  struct Case {
    const char* what;
    std::function<void(Feature&)> ops;
    const char* state;
    const char* severity;
    const char* extra;
  };
  const Case cases[] = {
      {"only registered", [](Feature&) {}, "Uninitialized", "?", ""},
      {"default severity of a failure", [](Feature& f) { f.SetState(S::kTemporaryFailure); },
       "TemporaryFailure", "warn", ""},
      {"default severity of Failed", [](Feature& f) { f.SetState(S::kFailed); }, "Failed", "error",
       ""},
      {"severity and extra given",
       [](Feature& f) { f.SetStateExtra(S::kTemporaryFailure, V::kError, "x"); },
       "TemporaryFailure", "error", "x"},
      {"same state and severity keep the extra text",
       [](Feature& f) {
         f.SetStateExtra(S::kTemporaryFailure, V::kError, "x");
         // State and severity equal the stored ones, so this counts as no change and "y" is
         // dropped.
         f.SetStateExtra(S::kTemporaryFailure, V::kError, "y");
       },
       "TemporaryFailure", "error", "x"},
      {"a new severity stores the extra text",
       [](Feature& f) {
         // kDefault is resolved before it is stored: TemporaryFailure becomes warn. The error
         // severity in the next call is therefore a change, and its text replaces "x".
         f.SetStateExtra(S::kTemporaryFailure, V::kDefault, "x");
         f.SetStateExtra(S::kTemporaryFailure, V::kError, "y");
       },
       "TemporaryFailure", "error", "y"},
      {"Ok drops the extra text",
       [](Feature& f) { f.SetStateExtra(S::kOk, V::kDefault, "ignored"); }, "Ok", "info", ""},
      {"Ok override",
       [](Feature& f) {
         // The default severity belongs to the replacement state, not to Ok: SetupRequired (7)
         // gives warn where Ok would give info. The override's own text is stored too, although a
         // plain Ok stores none.
         f.OverrideOkState(S::kSetupRequired, V::kDefault, "create the user");
         f.SetState(S::kOk);
       },
       "SetupRequired", "warn", "create the user"},
      {"Ok override leaves the current state alone",
       [](Feature& f) {
         f.SetState(S::kInitializing);
         f.OverrideOkState(S::kSetupRequired, V::kDefault, "create the user");
       },
       "Initializing", "info", ""},
      {"Ok override removed",
       [](Feature& f) {
         f.OverrideOkState(S::kSetupRequired, V::kDefault, "create the user");
         // Uninitialized is accepted here as the request to remove the override, while the
         // SetState calls reject it. The next Ok is then recorded as Ok again.
         f.OverrideOkState(S::kUninitialized, V::kDefault, "");
         f.SetState(S::kOk);
       },
       "Ok", "info", ""},
      {"SetStateIf another state",
       [](Feature& f) {
         f.SetState(S::kInitializing);
         // The current state is Initializing, not Ok, so neither the state nor the text "x" is
         // stored.
         f.SetStateIf(S::kOk, S::kFailed, V::kDefault, "x");
       },
       "Initializing", "info", ""},
      {"SetStateIf this state",
       [](Feature& f) {
         f.SetState(S::kInitializing);
         f.SetStateIf(S::kInitializing, S::kFailed, V::kDefault, "x");
       },
       "Failed", "error", "x"},
      {"SetStateIfNot this state",
       [](Feature& f) {
         f.SetState(S::kDisabled);
         f.SetStateIfNot(S::kDisabled, S::kOk, V::kDefault, "");
       },
       "Disabled", "info", ""},
      {"SetStateIfNot another state",
       [](Feature& f) {
         f.SetState(S::kInitializing);
         // The guard excludes only Disabled, so the call goes through, and the explicit warn wins
         // over the info that Cancelled has by default.
         f.SetStateIfNot(S::kDisabled, S::kCancelled, V::kWarn, "");
       },
       "Cancelled", "warn", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only() expects a single feature, and an Ok override from the previous case must not carry
    // over.
    ResetForTesting();
    std::shared_ptr<Feature> f = Register("f", "a feature");
    c.ops(*f);
    const api::AgentFeature got = Only();
    EXPECT_EQ(got.Name, "f");
    EXPECT_EQ(got.Description, "a feature");
    EXPECT_EQ(got.State, c.state);
    EXPECT_EQ(got.Severity, c.severity);
    EXPECT_EQ(got.StateExtra, c.extra);
  }
}

TEST_F(FeaturesTest, ProgrammingErrorsPanicAndLeaveTheFeatureAsItWas) {
  std::shared_ptr<Feature> f = Register("f", "");
  // The SetStateIf misuse below depends on this: its condition is "currently Ok", so the call gets
  // as far as setting the invalid state. It also gives the final check a known state to compare
  // with.
  f->SetState(S::kOk);
  // Both edges of the ranges are tried: state 10 is one above Failed and severity 4 one above
  // error. OverrideOkState gets state 0 instead of 1, because 1 is a valid argument there.
  const std::pair<const char*, std::function<void()>> misuses[] = {
      {"invalid state", [&] { f->SetState(S::kUninitialized); }},
      {"invalid state", [&] { f->SetState(static_cast<S>(10)); }},
      {"invalid state", [&] { f->SetStateExtra(S::kInitializing, static_cast<V>(4), ""); }},
      {"invalid state", [&] { f->SetStateIf(S::kOk, S::kUninitialized, V::kDefault, ""); }},
      {"invalid state", [&] { f->OverrideOkState(static_cast<S>(0), V::kDefault, ""); }},
      {"invalid state", [&] { f->OverrideOkState(S::kFailed, static_cast<V>(4), ""); }},
      {"blank attributes not allowed", [&] { f->SetAttribute("", "x"); }},
  };
  for (const auto& [text, misuse] : misuses) {
    try {
      misuse();
      ADD_FAILURE() << "no panic, expected " << text;
    } catch (const kit::Panic& p) {
      EXPECT_EQ(p.text(), text);
    }
  }
  // An attribute stored before the panic, or a state half written, would show up in this one
  // snapshot.
  const api::AgentFeature got = Only();  // also: the registry's lock was released each time
  EXPECT_EQ(got.State, "Ok");
  EXPECT_TRUE(got.Attributes.empty());
}

TEST_F(FeaturesTest, ReportTimeIsTheLastSettingAndRegisteringAgainReplaces) {
  // The time stamp follows the last setting even when nothing changes: the clock moves 10, 5 and 5
  // seconds, and the reports show kStart + 10, + 15 and + 20.
  std::shared_ptr<Feature> old = Register("f", "first");
  clock_.Advance(seconds(10));
  old->SetState(S::kInitializing);
  EXPECT_EQ(Only().Ts.value(), kStart + 10);
  clock_.Advance(seconds(5));
  old->SetState(S::kInitializing);  // no change, but a setting
  EXPECT_EQ(Only().Ts.value(), kStart + 15);
  clock_.Advance(seconds(5));
  old->SetAttribute("k", "v");
  EXPECT_EQ(Only().Ts.value(), kStart + 20);

  // The returned handle is dropped, yet the feature stays, because the registry holds it. `old`
  // remains usable but now points to a feature outside the registry.
  Register("f", "second");
  old->SetState(S::kFailed);  // an orphan now
  const api::AgentFeature got = Only();
  EXPECT_EQ(got.Description, "second");
  EXPECT_EQ(got.State, "Uninitialized");
}

// A check-in State whose subscriber the test calls itself.
class FakeState : public checkin::State {
 public:
  void CondOk(bool) override {}
  void Error(std::string_view) override {}
  void Exit() override {}
  std::string Get() const override { return ""; }
  const std::string& Name() const override { return name_; }
  void Ok() override {}
  // Keeps the callback without calling it, so a test decides when a status arrives and can send
  // texts that a real State might not produce. A second subscription would replace the first.
  void Subscribe(std::function<void(const std::string&)> cb) override { cb_ = std::move(cb); }
  void Unfinished(std::string_view) override {}
  void Warn(std::string_view) override {}

  std::function<void(const std::string&)> cb_;

 private:
  std::string name_ = "fake";
};

TEST_F(FeaturesTest, MirrorCheckinMapsEveryStatus) {
  struct Case {
    const char* status;
    const char* state;
    const char* severity;
    const char* extra;
  };
  const Case cases[] = {
      {"OK", "Ok", "info", ""},
      {"Started", "Initializing", "info", ""},
      {"ExitedOK", "Cancelled", "info", ""},
      {"Exited", "Failed", "error", ""},
      {"ExitedWarn", "Failed", "error", ""},
      {"Warn", "TemporaryFailure", "warn", ""},
      {"Error", "TemporaryFailure", "warn", ""},
      {"Timeout", "TemporaryFailure", "warn", "timeout"},
      {"Unfinished", "TemporaryFailure", "warn", "incorrect or missing db credentials"},
      {"Bogus", "Disabled", "info", ""},  // unknown: left as it was
  };
  // Lives across all cases, so the single expected line at the end also proves that the ten known
  // statuses log no warning.
  log::ScopedCapture capture(log::kWarn);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ResetForTesting();
    std::shared_ptr<Feature> f = Register("f", "");
    // No status maps to Disabled, so this starting state shows whether the callback changed the
    // feature; the unknown status must leave it in place.
    f->SetState(S::kDisabled);
    auto state = std::make_shared<FakeState>();
    f->MirrorCheckin(state);
    // Must stop the test here: calling an empty std::function would throw.
    ASSERT_TRUE(state->cb_);
    state->cb_(c.status);
    const api::AgentFeature got = Only();
    EXPECT_EQ(got.State, c.state);
    EXPECT_EQ(got.Severity, c.severity);
    EXPECT_EQ(got.StateExtra, c.extra);
  }
  EXPECT_THAT(capture.LinesWithoutPid(),
              ElementsAre("[WARN] MirrorCheckin: unknown checkin state Bogus"));
}

TEST_F(FeaturesTest, MirrorCheckinFollowsARealCheckinState) {
  // Check-in states outlive a test as well, so they are cleared both before and after this one.
  checkin::ResetForTesting();
  std::shared_ptr<checkin::State> state = checkin::StartWithTimeout("ConnectToDB", {});
  std::shared_ptr<Feature> f = Register("DB Connection", "DB Connection");
  f->MirrorCheckin(state);
  // The reason passed here does not reach the feature: the callback receives only the status, and
  // the mirrored text is a fixed one.
  state->Unfinished("no credentials yet");
  api::AgentFeature got = Only();
  EXPECT_EQ(got.State, "TemporaryFailure");
  EXPECT_EQ(got.Severity, "warn");
  EXPECT_EQ(got.StateExtra, "incorrect or missing db credentials");
  state->Ok();
  EXPECT_EQ(Only().State, "Ok");
  state->Exit();
  EXPECT_EQ(Only().State, "Cancelled");  // "Exited" after "OK" is stored as "ExitedOK"
  checkin::ResetForTesting();
}

TEST_F(FeaturesTest, InitFeaturesFromTheOptions) {
  struct Case {
    const char* what;
    InitOptions options;
    const char* state;
    const char* mode;
    const char* sdv;
  };
  // The argument order is sampling off, dynamic text, no sample text, comment mode, gateway; the
  // rows below are easy to misread without it.
  auto opts = [](bool disable, bool dyn, bool no_text, bool comments, bool gateway) {
    InitOptions o;
    o.disable_sampling = disable;
    o.dyn_sample_text = dyn;
    o.disable_sampling_text = no_text;
    o.comment_mode = comments;
    o.security_gateway = gateway;
    return o;
  };
  // The rows fix the precedence of the mode. Sampling off wins even with no-text and comment mode
  // also set, and no-text wins over comment mode. Dynamic text does not affect the mode; it only
  // keeps the state at Initializing while sampling is off.
  const Case cases[] = {
      {"sampling off", opts(true, false, true, true, false), "Disabled", "disabled", "off"},
      {"sampling off, dynamic text", opts(true, true, false, false, false), "Initializing",
       "disabled", "off"},
      {"metadata only", opts(false, false, true, true, false), "Initializing", "metadata", "off"},
      {"comments", opts(false, false, false, true, false), "Initializing", "comments", "off"},
      {"enabled with gateway", opts(false, false, false, false, true), "Initializing", "enabled",
       "on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetForTesting();
    // Without a ticker no loop is started, so this checks the registration alone.
    RuntimeFeatures rf = InitFeatures(c.options, nullptr);
    ASSERT_TRUE(rf.db_connection && rf.query_samples);
    std::vector<api::AgentFeature> all = Snapshot();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].Name, "DB Connection");
    EXPECT_EQ(all[0].Description, "DB Connection");
    EXPECT_EQ(all[0].State, "Initializing");
    EXPECT_TRUE(all[0].Attributes.empty());
    EXPECT_EQ(all[1].Name, "Query Samples");
    EXPECT_EQ(all[1].Description, "Query samples");
    EXPECT_EQ(all[1].State, c.state);
    // "dyn" stays "forbidden" in the row that turns dynamic text on as well.
    EXPECT_EQ(all[1].Attributes, (std::map<std::string, std::string>{
                                     {"default", c.mode}, {"dyn", "forbidden"}, {"sdv", c.sdv}}));
  }
}

// The report loop against the API stand-in. Ticks are handed over one at a time through a
// channel without buffer; after each tick a tick at the epoch follows, which is always before
// the next report time, so the loop takes it and does nothing: taking it proves the loop has
// finished with the tick before.
class SendLoopTest : public FeaturesTest {
 protected:
  void SetUp() override {
    // Runs first so that the fake clock is in place before a loop can read its start time.
    FeaturesTest::SetUp();
    ASSERT_TRUE(standin_.ok());
    api::SetBaseURL(standin_->api_uri());
    api_ = AgentsApi(api::NewClient(api::testing::kToken));
  }
  void TearDown() override {
    // A test that failed in SetUp or before StartLoop has no task to join. Otherwise the channel
    // is closed before the join, since closing is what makes SendLoop return; joining first would
    // wait forever.
    if (loop_.Joinable()) {
      ticks_.Close();
      loop_.Join();
    }
    api::SetBaseURL(std::string(api::kDefaultBaseURL));
    // Comes after the join because the loop may use the fake clock and the registry until it has
    // ended.
    FeaturesTest::TearDown();
  }

  // Starts the loop at the current time.
  void StartLoop() {
    loop_ = kit::Go("loop", [this] { SendLoop("tq-mongo-metrics", 42, api_.get(), ticks_); });
    // The send returns once the loop has taken the tick, so the loop is running before the test
    // moves the clock. Without it the loop could start late and count its 15 seconds from a later
    // time.
    ticks_.Send(kit::WallTime{});
  }

  // Moves the clock to `s` seconds after the start and delivers a tick of that time.
  void TickAt(uint32_t s) {
    // Advances by the difference to the target, so `s` counts from kStart and must not go
    // backwards between calls. Skipping ahead is fine: no ticks are delivered for the seconds
    // between.
    clock_.Advance(kit::WallTime(seconds(kStart + s)) - clock_.Now());
    ticks_.Send(clock_.Now());
    ticks_.Send(kit::WallTime{});
  }

  // Ticks at each second from `from` to `to`; returns the first second whose tick sent a report
  // (0 when none did).
  uint32_t TicksUntilReport(uint32_t from, uint32_t to) {
    // Reports accumulate over the test, so a new one is recognised by the count growing. The clock
    // stays at the second returned, and the next range must begin after it. `from` has to be at
    // least 1, because 0 means no report.
    const size_t before = Reports().size();
    for (uint32_t s = from; s <= to; ++s) {
      TickAt(s);
      if (Reports().size() > before) return s;
    }
    return 0;
  }

  std::vector<ApiStandin::Request> Reports() { return standin_->RequestsTo("POST", kRoute); }

  api::testing::StandinScope standin_{false};
  std::unique_ptr<ApiClient> api_;
  // Capacity 0 is what the lockstep rests on: with a buffer, Send could return before the loop had
  // taken the tick, and TickAt would no longer prove that the previous one was handled.
  polytick::TickChan ticks_{0};
  kit::Task loop_;
};

TEST_F(SendLoopTest, FirstReportFifteenSecondsAfterTheStartWithEveryFeature) {
  log::ScopedCapture capture(log::kInfo);
  Register("DB Connection", "DB Connection")->SetState(S::kInitializing);
  std::shared_ptr<Feature> samples = Register("Query Samples", "Query samples");
  samples->SetAttribute("dyn", "forbidden");
  // Registered last but expected second in the report, which shows that the order comes from the
  // names.
  Register("Explain Query Samples", "Explain");  // never set
  StartLoop();

  EXPECT_EQ(TicksUntilReport(1, 20), 15u);
  std::vector<ApiStandin::Request> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].vars["host"], "42");
  EXPECT_EQ(reports[0].vars["agent"], "tq-mongo-metrics");
  // A feature without attributes has no "attributes" key at all, and "ts" is still the start time
  // because the clock had not moved when the features were set.
  EXPECT_EQ(reports[0].Json(), Json::parse(R"([
    {"name": "DB Connection", "description": "DB Connection", "state": "Initializing",
     "severity": "info", "extra": "", "ts": 1609459200},
    {"name": "Explain Query Samples", "description": "Explain", "state": "Uninitialized",
     "severity": "?", "extra": "", "ts": 1609459200},
    {"name": "Query Samples", "description": "Query samples", "state": "Uninitialized",
     "severity": "?", "extra": "", "attributes": {"dyn": "forbidden"}, "ts": 1609459200}
  ])"));
  // There is no earlier report to compare with, so all features count as different and the line
  // has the form without "changed".
  EXPECT_THAT(
      capture.LinesWithoutPid(),
      ElementsAre(
          "[INFO] features.SendLoop: []api.AgentFeature{api.AgentFeature{Name:\"DB Connection\", "
          "Description:\"DB Connection\", State:\"Initializing\", Severity:\"info\", "
          "StateExtra:\"\", Attributes:map[string]string(nil), Ts:0x5fee6600}, "
          "api.AgentFeature{Name:\"Explain Query Samples\", Description:\"Explain\", "
          "State:\"Uninitialized\", Severity:\"?\", StateExtra:\"\", "
          "Attributes:map[string]string(nil), Ts:0x5fee6600}, api.AgentFeature{Name:\"Query "
          "Samples\", Description:\"Query samples\", State:\"Uninitialized\", Severity:\"?\", "
          "StateExtra:\"\", Attributes:map[string]string{\"dyn\":\"forbidden\"}, "
          "Ts:0x5fee6600}}"));
}

TEST_F(SendLoopTest, BurstsWaitForThePeriodAndAChangeAfterAQuietSpellForThreeSeconds) {
  std::shared_ptr<Feature> a = Register("a", "");
  std::shared_ptr<Feature> b = Register("b", "");
  std::shared_ptr<Feature> c = Register("c", "");
  StartLoop();
  ASSERT_EQ(TicksUntilReport(1, 15), 15u);

  // A change 1 s after a report goes out with the next period, without the quiet wait.
  log::ScopedCapture capture(log::kInfo);
  TickAt(16);
  a->SetState(S::kOk);
  // The last report went out at 15 and the period is 15 s, so the change made after the tick at 16
  // leaves at 30.
  EXPECT_EQ(TicksUntilReport(17, 40), 30u);
  EXPECT_EQ(Reports().back().Json().size(), 3u);  // every report carries every feature
  ASSERT_EQ(capture.LinesWithoutPid().size(), 1u);
  EXPECT_THAT(capture.LinesWithoutPid()[0],
              StartsWith("[INFO] features.SendLoop changed: []api.AgentFeature{api.AgentFeature{"
                         "Name:\"a\", Description:\"\", State:\"Ok\""));
  EXPECT_THAT(capture.LinesWithoutPid()[0], Not(HasSubstr("Name:\"b\"")));

  // Nothing changed by 45: a quiet spell. The change seen at 50 waits 3 s for company.
  EXPECT_EQ(TicksUntilReport(41, 49), 0u);
  // Made after the tick at 49, so the tick at 50 is the first to see it and the report is due at
  // 50 + 3 = 53. The attribute set on `c` in between does not restart the wait and travels in the
  // same report.
  b->SetState(S::kFailed);
  TickAt(50);
  c->SetAttribute("k", "v");
  EXPECT_EQ(TicksUntilReport(51, 60), 53u);
  const Json sent = Reports().back().Json();
  EXPECT_EQ(sent[1]["state"], "Failed");
  EXPECT_EQ(sent[2]["attributes"], Json({{"k", "v"}}));
}

TEST_F(SendLoopTest, AFailedReportIsLoggedAndTheFullListRetried37SecondsLater) {
  // Only the first request gets this answer; the retry is answered with 200, as checked below.
  standin_->QueueReply("POST", kRoute, ApiStandin::Reply::Json(500, R"({"error":"busy"})"));
  Register("a", "")->SetState(S::kOk);
  Register("b", "")->SetState(S::kOk);
  StartLoop();
  log::ScopedCapture capture(log::kWarn);
  ASSERT_EQ(TicksUntilReport(1, 15), 15u);
  ASSERT_EQ(capture.LinesWithoutPid().size(), 1u);
  EXPECT_THAT(capture.LinesWithoutPid()[0], StartsWith("[WARN] SendLoop error: "));

  // 15 + 37 = 52. Nothing is set in between, so the failure alone causes the retry, and starting
  // the range at 16 shows that none comes earlier.
  EXPECT_EQ(TicksUntilReport(16, 60), 52u);
  std::vector<ApiStandin::Request> reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].status, 200);
  EXPECT_EQ(reports[1].Json(), reports[0].Json());
}

TEST_F(SendLoopTest, OnlyWhatTheReportShowsStartsAReport) {
  std::shared_ptr<Feature> f = Register("f", "");
  f->SetStateExtra(S::kTemporaryFailure, V::kError, "x");
  f->SetAttribute("k", "v");
  StartLoop();
  ASSERT_EQ(TicksUntilReport(1, 15), 15u);

  // None of these three calls marks the registry changed, although the first is a setting and
  // moves the time stamp. The ticks up to 45 cover the period ends at 30 and 45 without a report.
  f->SetStateExtra(S::kTemporaryFailure, V::kError, "y");  // same state and severity
  f->OverrideOkState(S::kSetupRequired, V::kDefault, "z");
  f->SetAttribute("k", "v");
  EXPECT_EQ(TicksUntilReport(16, 45), 0u);

  f->SetAttribute("k", "w");
  EXPECT_EQ(TicksUntilReport(46, 60), 49u);  // after the quiet spell: seen at 46, sent at 49
  const Json sent = Reports().back().Json();
  // The "y" from before was dropped, not kept for later: the next report still carries the first
  // text.
  EXPECT_EQ(sent[0]["extra"], "x");
  EXPECT_EQ(sent[0]["attributes"], Json({{"k", "w"}}));
}

TEST_F(FeaturesTest, InitFeaturesReportsOnItsTickerSubscriptionUntilTheTickerStops) {
  api::testing::StandinScope standin(false);
  ASSERT_TRUE(standin.ok());
  api::SetBaseURL(standin->api_uri());
  auto ticker = polytick::New(seconds(1), seconds(1), clock_);
  ASSERT_TRUE(ticker.ok());
  InitOptions options;
  options.program_name = "tq-mongo-metrics";
  options.host_id = 7;
  options.client = api::NewClient(api::testing::kToken);
  // The returned handles are not kept; the registry alone keeps both features alive for the
  // report.
  InitFeatures(options, ticker->get());
  // Holds as soon as InitFeatures returns, whether or not the loop's task has run yet.
  EXPECT_TRUE((*ticker)->IsSubscribed("FeatureSendLoop"));

  // Seconds pass until a report arrives (the loop's task may start late).
  const char route[] = "/api/v2/hosts/7/agents/tq-mongo-metrics/features";
  // At most 600 fake seconds pass, so a loop that reports nothing ends in a failed check instead
  // of a hang.
  for (int i = 0; i < 600 && standin->RequestsTo("POST", route).empty(); ++i) {
    ASSERT_TRUE(clock_.AwaitWaiters(1));  // the ticker's clock task
    clock_.Advance(seconds(1));
    // A real pause: here no second tick confirms that the loop has finished, so its task needs
    // time to run and send before the next fake second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<ApiStandin::Request> reports = standin->RequestsTo("POST", route);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Json().size(), 2u);

  (*ticker)->Stop();
  EXPECT_TRUE((*ticker)->FinishCh().WaitFor(kWait));  // the loop ended and unsubscribed
  api::SetBaseURL(std::string(api::kDefaultBaseURL));
}

// The same loop started as a task of an executor: the first report, and the end with the ticker.
TEST_F(FeaturesTest, InitFeaturesOnAnExecutorReportsUntilTheTickerStops) {
  api::testing::StandinScope standin(false);
  ASSERT_TRUE(standin.ok());
  api::SetBaseURL(standin->api_uri());
  // Declared before the ticker and therefore destroyed after it, so the executor that runs the
  // loop outlives the ticker the loop is subscribed to.
  kit::Executor executor({});
  auto ticker = polytick::New(seconds(1), seconds(1), clock_);
  ASSERT_TRUE(ticker.ok());
  InitOptions options;
  options.program_name = "tq-mongo-metrics";
  options.host_id = 7;
  options.client = api::NewClient(api::testing::kToken);
  InitFeatures(options, ticker->get(), &executor);
  EXPECT_TRUE((*ticker)->IsSubscribed("FeatureSendLoop"));

  const char route[] = "/api/v2/hosts/7/agents/tq-mongo-metrics/features";
  int seconds_passed = 0;
  for (; seconds_passed < 600 && standin->RequestsTo("POST", route).empty(); ++seconds_passed) {
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    clock_.Advance(seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Only the lower bound is fixed. The first report needs 15 s from the loop's start, and a task
  // that starts late counts from a later second.
  EXPECT_GE(seconds_passed, 15);
  std::vector<ApiStandin::Request> reports = standin->RequestsTo("POST", route);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Json().size(), 2u);

  (*ticker)->Stop();
  EXPECT_TRUE((*ticker)->FinishCh().WaitFor(kWait));
  api::SetBaseURL(std::string(api::kDefaultBaseURL));
}

}  // namespace
}  // namespace tq::features
