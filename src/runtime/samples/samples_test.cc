#include "runtime/samples/samples.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/common/atomicbool.h"
#include "foundation/log/capture.h"
#include "kit/executor.h"
#include "kit/signal.h"
#include "kit/task.h"
#include "runtime/sniffer/gob_encoder.h"
#include "runtime/sniffer/gob_io.h"
#include "runtime/sniffer/gob_records.h"
#include "support/api_standin.h"
#include "transport/api/api_testing.h"
#include "transport/awsps/sigv4.h"
#include "transport/gateway/client.h"

namespace tq::samples {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Json = nlohmann::json;

std::shared_ptr<const RE2> Re(const char* expr) { return std::make_shared<const RE2>(expr); }

api::QuerySample Sample(uint64_t query, std::string text) {
  api::QuerySample s;
  s.Query = query;
  s.Text = std::move(text);
  return s;
}

// The process id differs from run to run, so it is stripped before lines are compared.
std::vector<std::string> Lines(const log::ScopedCapture& logs) { return logs.LinesWithoutPid(); }

// ---------------------------------------------------------------------------------------------
// The sample text rules.

TEST(ApplySampleRules, TextRulesInTheirOrder) {
  // Only id 7 is allowed; the rows that use id 1 with the same settings show what happens to an id
  // that is not on the list.
  auto allowed = std::make_shared<sampleTextWhitelist>();
  allowed->Set(7, true);
  auto flag_on = std::make_shared<common::atomicBool>();
  flag_on->Set(true);

  // Each variant is a copy of an earlier one with one or two fields changed. The table below keeps
  // references to them, so they have to stay alive as named locals until the loop is done.
  Settings plain;
  Settings off = plain;
  off.disable_sampling = true;
  Settings off_flag = off;
  off_flag.sample_text = flag_on;
  Settings filtered = plain;
  // The first pattern has to match for a sample to stay, the second one drops it. A text matching
  // both, such as db.orders.find({secret: 1}), is dropped.
  filtered.filter = *pattern::New("orders", "secret");
  Settings no_text = plain;
  no_text.disable_sampling_text = true;
  no_text.text_whitelist = allowed;
  Settings no_text_flag = no_text;
  no_text_flag.sample_text = flag_on;
  Settings comments = plain;
  comments.comment_mode = true;
  Settings word = comments;
  word.comment_regexp = Re("[a-z]+");
  Settings team = comments;
  team.comment_regexp = Re("team:\\w+");
  Settings whole = comments;
  whole.comment_regexp = Re("/\\*.*\\*/");
  Settings single = comments;
  single.comment_regexp = Re("b");
  Settings none = comments;
  none.comment_regexp = Re("zzz");
  Settings empty_match = comments;
  // This matches the empty string at the start of any text, so there is a match but nothing in it;
  // the result has to be the same as for no match.
  empty_match.comment_regexp = Re("q*");

  const std::string two = "select 1 /*a*/ from t /* b */";
  struct Case {
    const char* name;
    const Settings& settings;
    uint64_t query;
    std::string text;
    std::string reason;  // before
    bool kept;
    std::string want_text;
    std::string want_reason;
    // The flag survives only where a non-empty text passes unchanged. Once the text is blanked or
    // reduced to its comments it has to be false, because what is left was not cut off.
    bool want_truncated;  // every input is truncated
  };
  const Case cases[] = {
      {"plain text passes", plain, 1, "db.x.find()", "", true, "db.x.find()", "", true},
      {"empty marker", plain, 1, "/**/", "", true, "", "text-empty", false},
      {"empty text", plain, 1, "", "", true, "", "text-empty", false},
      {"a reason stays", plain, 1, "/**/", "sniffer-skipped", true, "", "sniffer-skipped", false},
      {"sampling off", off, 1, "db.x.find()", "", false, "", "", false},
      {"sampling off, flag on", off_flag, 1, "db.x.find()", "", true, "db.x.find()", "", true},
      {"allowed", filtered, 1, "db.orders.find()", "", true, "db.orders.find()", "", true},
      {"not allowed", filtered, 1, "db.users.find()", "", false, "", "", false},
      {"denied wins", filtered, 1, "db.orders.find({secret: 1})", "", false, "", "", false},
      {"text off", no_text, 1, "db.x.find()", "old", true, "", "text-disabled", false},
      {"text off, id allowed", no_text, 7, "db.x.find()", "", true, "db.x.find()", "", true},
      {"text off, flag on", no_text_flag, 1, "db.x.find()", "", true, "db.x.find()", "", true},
      {"text off, allowed, empty", no_text, 7, "/**/", "", true, "", "text-empty", false},
      {"all comments", comments, 1, two, "", true, "/* a  b */", "", false},
      {"no comments", comments, 1, "db.x.find()", "", true, "", "comments-empty", false},
      {"empty before comments", comments, 1, "/**/", "", true, "", "text-empty", false},
      {"first match", word, 1, "select 1 /* team:core */", "", true, "/* team */", "", false},
      {"match", team, 1, "x /* app:shop */ /* team:core */", "", true, "/* team:core */", "",
       false},
      {"match is a comment", whole, 1, two, "", true, "/* a  b */", "", false},
      {"one byte", single, 1, two, "", true, "/* b */", "", false},
      {"no match", none, 1, two, "", true, "", "comments-mismatch", false},
      {"empty match", empty_match, 1, two, "", true, "", "comments-mismatch", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::QuerySample s = Sample(c.query, c.text);
    s.TextEmptyReason = c.reason;
    s.Truncated = true;
    // The call edits the sample in place, and its result says whether the sample is kept.
    ASSERT_EQ(ApplySampleRules(s, c.settings), c.kept);
    // For a dropped sample the wanted text, reason and flag in the table are only fillers, so they
    // are not compared.
    if (!c.kept) continue;
    EXPECT_EQ(s.Text, c.want_text);
    EXPECT_EQ(s.TextEmptyReason, c.want_reason);
    EXPECT_EQ(s.Truncated, c.want_truncated);
  }
}

// ---------------------------------------------------------------------------------------------
// The intake.

std::string Stream(const std::vector<api::QuerySample>& samples) {
  // One encoder writes all the samples, so the gob type definitions appear once, ahead of the
  // first value, as they do on a long-lived connection.
  sniffer::StringSink sink;
  sniffer::GobEncoder enc(sink);
  for (const api::QuerySample& s : samples) EXPECT_TRUE(enc.Encode(s).ok());
  return sink.bytes();
}

// Covers a stream that ends normally: both samples pass the callback and are queued in order, with
// the optional plan and explain error intact. Even this ordinary end is logged as a warning with
// EOF.
TEST(CollectQuerySamples, QueuesUntilTheStreamEnds) {
  log::ScopedCapture logs;
  api::QuerySample rich = Sample(1, "db.x.find()");
  rich.Plan = "COLLSCAN";
  rich.ExplainError = api::ExplainError{2, "BadValue", "bad"};
  const std::string bytes = Stream({rich, Sample(2, "b")});
  sniffer::StringSource source(bytes, 7);  // the stream arrives in small pieces
  SampleChan out(8);
  std::vector<uint64_t> seen;
  CollectQuerySamples(
      source, out, false, [&](api::QuerySample& s) { seen.push_back(s.Query); }, Settings());
  EXPECT_THAT(seen, ElementsAre(1, 2));
  ASSERT_EQ(out.Len(), 2u);
  api::QuerySample got;
  // TryRecv does not wait, so a missing sample fails the test instead of hanging it.
  ASSERT_EQ(out.TryRecv(&got), kit::RecvStatus::kValue);
  EXPECT_EQ(got.Text, "db.x.find()");
  EXPECT_EQ(got.Plan, "COLLSCAN");
  ASSERT_TRUE(got.ExplainError.has_value());
  EXPECT_EQ(got.ExplainError->Message, "bad");
  EXPECT_THAT(Lines(logs), ElementsAre("[WARN] error reading sample: EOF"));
}

// The first drop of a run warns and later ones are only counted. The next sample that fits reports
// the count, here 2 for samples 3 and 4. Sample 7 starts a new run, which gets its own warning but
// no closing report because the stream ends first.
TEST(CollectQuerySamples, AFullChannelDropsWithOneWarningPerRun) {
  log::ScopedCapture logs;
  std::vector<api::QuerySample> in;
  for (uint64_t q = 1; q <= 7; ++q) in.push_back(Sample(q, "t"));
  const std::string bytes = Stream(in);
  sniffer::StringSource source(bytes);
  SampleChan out(2);
  std::vector<uint64_t> taken;
  // Samples 1 and 2 fill the channel, 3 and 4 are dropped, 5 finds it drained, 6 fills it
  // again, 7 is dropped.
  auto drain_before_5 = [&](api::QuerySample& s) {
    // Draining here works only because the callback runs before the sample is queued: sample 5
    // then finds both places free. Were it called afterwards, 5 would be dropped as well.
    if (s.Query != 5) return;
    api::QuerySample x;
    while (out.TryRecv(&x) == kit::RecvStatus::kValue) taken.push_back(x.Query);
  };
  CollectQuerySamples(source, out, false, drain_before_5, Settings());
  // Collects what was queued after the drain, samples 5 and 6.
  api::QuerySample x;
  while (out.TryRecv(&x) == kit::RecvStatus::kValue) taken.push_back(x.Query);
  EXPECT_THAT(taken, ElementsAre(1, 2, 5, 6));
  EXPECT_THAT(Lines(logs),
              ElementsAre("[WARN] collectQuerySamples: cannot queue sample",
                          "[INFO] collectQuerySamples: queued sample successfully after "
                          "discarding 2",
                          "[WARN] collectQuerySamples: cannot queue sample",
                          "[WARN] error reading sample: EOF"));
}

// With sampling off the callback must not see the samples either, so a count of 0 matters as much
// as the empty channel.
TEST(CollectQuerySamples, SamplingOffReadsAndDropsEverySample) {
  const std::string bytes = Stream({Sample(1, "a"), Sample(2, "b")});
  sniffer::StringSource source(bytes);
  SampleChan out(8);
  Settings s;
  s.disable_sampling = true;
  int calls = 0;
  CollectQuerySamples(
      source, out, true, [&](api::QuerySample&) { ++calls; }, s);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(out.Len(), 0u);
}

// An undecodable message ends the intake for good. The good sample behind it is not looked for, so
// only the first one is queued.
TEST(CollectQuerySamples, BadDataEndsTheIntake) {
  struct Case {
    const char* name;
    std::string bad;
    const char* want;
  };
  // The explicit lengths are needed because the literals contain zero bytes; without them the
  // string would stop at the first one.
  const Case cases[] = {
      {"a value of an undefined type", std::string("\x03\xff\x81\x00", 4),
       "[WARN] error reading sample: gob: "},
      // A count of 17 MiB, far more than one sample may take, and no bytes behind it.
      {"a message over the limit", std::string("\xfc\x01\x10\x00\x00", 5),
       "[WARN] error reading sample: gob: message too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture logs;
    const std::string bytes = Stream({Sample(1, "a")}) + c.bad + Stream({Sample(2, "never read")});
    sniffer::StringSource source(bytes);
    SampleChan out(8);
    // A null callback is allowed and means that nobody looks at the samples.
    CollectQuerySamples(source, out, true, nullptr, Settings());
    EXPECT_EQ(out.Len(), 1u);
    // Exactly one line is expected, so no EOF warning may follow the decoding error. Only its
    // start is compared, which leaves the decoder's detail open.
    EXPECT_THAT(Lines(logs), ElementsAre(::testing::StartsWith(c.want)));
  }
}

// ---------------------------------------------------------------------------------------------
// Upload to the API and the security gateway, against the service stand-in.

constexpr char kSamplesRoute[] = "/api/v2/queries/samples";
constexpr char kGatewayRoute[] = "/v1/queries/samples";

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.ok());
    // The base URLs are global to the process, which is why TearDown puts the defaults back for
    // the tests that follow.
    api::SetBaseURL(standin_->api_uri());
    settings_.api = api::NewClient(api::testing::kToken);
    gateway::SetBaseURL(standin_->base_url());
    state_ = checkin::StartWithTimeout("sendQuerySamplesToAPI", kit::Duration(0));
    // TrySend keeps the task from blocking on a test that does not read its statuses.
    state_->Subscribe([this](const std::string& status) { statuses_.TrySend(status); });
  }
  void TearDown() override {
    // Reached with a running task when an assertion left the test early. Closing the ticks ends
    // the task, so Join returns; a channel the test has already closed is left alone.
    if (task_.Joinable()) {
      if (!ticks_.Closed()) ticks_.Close();
      task_.Join();
    }
    api::SetBaseURL(std::string(api::kDefaultBaseURL));
    gateway::SetBaseURL(std::string(gateway::kDefaultBaseURL));
  }

  void Start() {
    // The settings are read on the task's thread, so a test has to fill them in before this point.
    task_ = kit::Go("upload", [this] { SendQuerySamplesToAPI(in_, ticks_, *state_, settings_); });
  }
  // One tick; returns once the task has taken it.
  void Tick() { ticks_.Send(kit::WallTime{}); }
  // The next status the task checks in.
  std::string NextStatus() {
    std::string status;
    // The word "none" turns a timeout into a failed comparison that shows up in the test output.
    return statuses_.RecvFor(10s, &status) == kit::RecvStatus::kValue ? status : "none";
  }
  // The log lines once there are `n`, or after 10 s.
  static std::vector<std::string> LinesWhen(const log::ScopedCapture& logs, size_t n) {
    // The task logs on its own thread, possibly after the request or status the test has just
    // seen, so the lines are polled for: 1000 rounds of 10 ms. On a timeout the shorter list is
    // returned and the caller's matcher fails.
    for (int i = 0; i < 1000 && Lines(logs).size() < n; ++i) std::this_thread::sleep_for(10ms);
    return Lines(logs);
  }
  // The count is the total since the start of the test, not the number of new requests: after
  // Posted(1), Posted(2) returns the first batch again at index 0.
  std::vector<Json> Posted(size_t count) {
    std::vector<Json> out;
    for (const auto& r : standin_->WaitForRequests("POST", kSamplesRoute, count, 10s)) {
      out.push_back(r.Json());
    }
    return out;
  }

  api::testing::StandinScope standin_{false};
  Settings settings_;
  std::shared_ptr<checkin::State> state_;
  // Has room for the 152 samples that the largest test queues before its first tick.
  SampleChan in_{256};
  // With no buffer a send completes only when the task takes the tick, which is what lets Tick
  // serve as a meeting point.
  polytick::TickChan ticks_{0};
  kit::Chan<std::string> statuses_{1024};
  kit::Task task_;
};

// Of the 152 samples queued, 151 is dropped by the filter and 152 is kept with its text blanked.
// That makes 151 entries, and query 152 moves up to index 150.
TEST_F(UploadTest, EverySampleWaitingAtATickGoesInOneRequest) {
  settings_.filter = *pattern::New("", "drop me");
  Start();
  for (uint64_t q = 1; q <= 150; ++q)
    in_.Send(Sample(q, "db.c.find({n: " + std::to_string(q) + "})"));
  in_.Send(Sample(151, "drop me"));
  in_.Send(Sample(152, "/**/"));
  Tick();
  std::vector<Json> posted = Posted(1);
  ASSERT_EQ(posted.size(), 1u);
  ASSERT_TRUE(posted[0].is_array()) << posted[0].dump();
  ASSERT_EQ(posted[0].size(), 151u);
  EXPECT_EQ(posted[0][0]["query"], "1");
  EXPECT_EQ(posted[0][0]["text"], "ZGIuYy5maW5kKHtuOiAxfSk=");  // base64 of the text
  EXPECT_EQ(posted[0][149]["query"], "150");
  EXPECT_EQ(posted[0][150]["query"], "152");
  EXPECT_EQ(posted[0][150]["text"], "");
  EXPECT_EQ(posted[0][150]["textEmptyReason"], "text-empty");
  EXPECT_EQ(NextStatus(), "OK");

  Tick();  // nothing waiting: no request
  in_.Close();
  ticks_.Close();
  // Joining first makes sure that no request is still on its way when they are counted.
  task_.Join();
  EXPECT_EQ(standin_->RequestsTo("POST", kSamplesRoute).size(), 1u);
}

TEST_F(UploadTest, AFailedPostDropsItsBatchAndTheSummaryComesAfterSixtyTicks) {
  log::ScopedCapture logs(log::kInfo);
  // Only the first post gets this answer; the later ones succeed.
  standin_->QueueReply("POST", kSamplesRoute, support::ApiStandin::Reply::Json(500, "{}"));
  Start();
  // One sample per tick; each pass has posted before the next sample is queued.
  for (size_t tick = 1; tick <= 61; ++tick) {
    in_.Send(Sample(tick, "t"));
    Tick();
    // Waiting for the status of each pass keeps the next sample out of the current batch, so 61
    // ticks give 61 batches of one sample.
    ASSERT_EQ(NextStatus(), tick == 1 ? "Error" : "OK");
    if (tick == 1) {
      EXPECT_THAT(LinesWhen(logs, 1),
                  ElementsAre(HasSubstr("[WARN] error sending 1 samples to API: ")));
      // Removes the warning so that the summary is the only line left to match.
      logs.Clear();
    }
  }
  EXPECT_EQ(Posted(61).size(), 61u);
  // The summary of the pass at which 60 ticks had passed covers the batches sent until then,
  // the failed one not counted.
  EXPECT_THAT(LinesWhen(logs, 1), ElementsAre("[INFO] sent 60 query samples (60 bundles) to API"));

  // The end of the ticks runs one last pass, which posts what is waiting and sums up.
  logs.Clear();
  in_.Send(Sample(62, "t"));
  ticks_.Close();
  task_.Join();
  EXPECT_EQ(Posted(62).size(), 62u);
  // The counters restart after each summary, so this one reports 1 and not 61.
  EXPECT_THAT(Lines(logs), ElementsAre("[INFO] sent 1 query samples (1 bundles) to API"));
}

// The tick channel stays open here, so it is the closed sample channel alone that ends the task. A
// sample queued before the close is still delivered and posted, and the summary is written without
// waiting for 60 ticks.
TEST_F(UploadTest, AClosedSampleChannelEndsTheTaskAfterItsLastBatch) {
  log::ScopedCapture logs(log::kInfo);
  Start();
  in_.Send(Sample(1, "a"));
  in_.Close();
  ticks_.Send(kit::WallTime{});
  task_.Join();
  std::vector<Json> posted = Posted(1);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].size(), 1u);
  EXPECT_THAT(Lines(logs),
              ElementsAre("[INFO] Samples channel closed, exiting SendQuerySamplesToAPI",
                          "[INFO] sent 1 query samples (1 bundles) to API"));
}

// The upload as a coroutine task on an executor: what waits at a tick goes in one request
// (the rules applied), and a closed sample channel ends the task after that last pass.
TEST_F(UploadTest, UploadTaskOnAnExecutorPostsWhatWaitsAtEachTick) {
  log::ScopedCapture logs(log::kInfo);
  kit::Signal ended;
  std::exception_ptr error;
  // Declared after the signal and the error, so it is destroyed before them and its completion
  // callback cannot outlive what it refers to.
  kit::Executor executor({});
  executor.Spawn("upload", SendQuerySamplesToAPITask(in_, ticks_, *state_, settings_),
                 [&](std::exception_ptr e) {
                   // The error is stored before the signal closes, so the test may read it once
                   // the wait has returned.
                   error = e;
                   ended.Close();
                 });
  in_.Send(Sample(1, "a"));
  in_.Send(Sample(2, ""));
  Tick();
  // Marks the end of the first pass. Without this wait sample 3 could join the first request, and
  // there would be one batch instead of two.
  EXPECT_EQ(NextStatus(), "OK");
  in_.Send(Sample(3, "b"));
  in_.Close();
  Tick();
  ASSERT_TRUE(ended.WaitFor(10s));
  EXPECT_EQ(error, nullptr);
  std::vector<Json> posted = Posted(2);
  ASSERT_EQ(posted.size(), 2u);
  ASSERT_EQ(posted[0].size(), 2u);
  EXPECT_EQ(posted[0][1]["textEmptyReason"], "text-empty");
  ASSERT_EQ(posted[1].size(), 1u);
  EXPECT_EQ(posted[1][0]["query"], "3");
  EXPECT_THAT(Lines(logs),
              ElementsAre("[INFO] Samples channel closed, exiting SendQuerySamplesToAPI",
                          "[INFO] sent 3 query samples (2 bundles) to API"));
}

// Calls the save step directly, without the task, to look at the batch afterwards. What the
// gateway takes over is removed from the sample, and its text becomes "TQSG:" followed by the
// returned id.
TEST_F(UploadTest, TextsPlansAndExplainErrorsGoToTheGateway) {
  settings_.gateway = gateway::NewClient("");
  // The stand-in's gateway gives each stored sample the SHA-256 of its text as its id.
  const std::string want_id = awsps::Sha256Hex("db.a.find()");

  std::vector<api::QuerySample> batch;
  batch.push_back(Sample(1, "db.a.find()"));
  batch[0].Plan = R"({"stage": "COLLSCAN"})";
  batch[0].ExplainError = api::ExplainError{2, "BadValue", "partial"};
  batch.push_back(Sample(2, ""));  // nothing to move
  batch[1].TextEmptyReason = "text-empty";
  batch.push_back(Sample(3, ""));
  // A plan given as text is sent as JSON if it parses, as in the first sample; this one does not,
  // so it travels as a plain string.
  batch[2].Plan = "plan {not json";
  batch.push_back(Sample(4, "db.b.find()"));
  batch[3].Plan = Json{{"stage", "IXSCAN"}};
  batch[3].ExplainError = api::ExplainError{5, "X", ""};  // no message: stays
  SaveSamplesToGateway(batch, *settings_.gateway);

  std::vector<support::ApiStandin::Request> saved = standin_->RequestsTo("POST", kGatewayRoute);
  ASSERT_EQ(saved.size(), 1u);
  // Three entries for four samples: the second has neither text nor plan and is left out. The
  // returned ids therefore have to be matched to batch entries 0, 2 and 3, not simply by position.
  const Json want = Json::array({
      {{"text", "db.a.find()"}, {"plan", {{"stage", "COLLSCAN"}}}, {"planErrMsg", "partial"}},
      {{"text", ""}, {"plan", "plan {not json"}, {"planErrMsg", ""}},
      {{"text", "db.b.find()"}, {"plan", {{"stage", "IXSCAN"}}}, {"planErrMsg", ""}},
  });
  EXPECT_EQ(saved[0].Json(), want);
  EXPECT_EQ(batch[0].Text, "TQSG:" + want_id);
  EXPECT_TRUE(batch[0].Plan.is_null());
  EXPECT_FALSE(batch[0].ExplainError.has_value());
  EXPECT_EQ(batch[1].Text, "");
  // This sample had only a plan, yet it still gets an id in its text, the one of the empty string;
  // otherwise nothing would point to the stored plan.
  EXPECT_EQ(batch[2].Text, "TQSG:" + awsps::Sha256Hex(""));
  EXPECT_TRUE(batch[2].Plan.is_null());
  EXPECT_EQ(batch[3].Text, "TQSG:" + awsps::Sha256Hex("db.b.find()"));
  EXPECT_TRUE(batch[3].Plan.is_null());
  ASSERT_TRUE(batch[3].ExplainError.has_value());
}

// A gateway failure must not hold back the upload: the samples are still posted, but with empty
// texts, so no text reaches the API that the gateway did not store. Two failures are tried, a
// success reply with too few ids and an error status.
TEST_F(UploadTest, AGatewayThatDoesNotAnswerInFullLeavesTheTextsOut) {
  log::ScopedCapture logs;
  settings_.gateway = gateway::NewClient("");
  standin_->QueueReply("POST", kGatewayRoute,
                       support::ApiStandin::Reply::Json(201, R"({"hashes": ["only-one"]})"));
  standin_->QueueReply("POST", kGatewayRoute, support::ApiStandin::Reply::Json(503, "busy"));
  Start();
  in_.Send(Sample(1, "db.a.find()"));
  in_.Send(Sample(2, "db.b.find()"));
  Tick();
  // The first batch has to be out before sample 3 is queued, so that the second prepared reply
  // meets a batch of its own.
  ASSERT_EQ(Posted(1).size(), 1u);
  in_.Send(Sample(3, "db.c.find()"));
  Tick();
  std::vector<Json> posted = Posted(2);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].size(), 2u);
  EXPECT_EQ(posted[1].size(), 1u);
  for (const Json& batch : posted) {
    for (const Json& s : batch) EXPECT_EQ(s["text"], "") << s.dump();
  }
  std::vector<std::string> lines = Lines(logs);
  ASSERT_EQ(lines.size(), 2u);
  // The brackets hold the samples sent and the ids received: 2 sent and 1 returned, with no
  // transport error to show. The 503 reply gives 1 and 0.
  EXPECT_EQ(lines[0], "[WARN] SG SaveSamples failed [2/1]: <nil>");
  EXPECT_THAT(lines[1], HasSubstr("[WARN] SG SaveSamples failed [1/0]: HTTP Status Code: 503"));
}

}  // namespace
}  // namespace tq::samples
