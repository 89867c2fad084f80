#include "transport/awsps/ssm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/capture.h"
#include "support/ssm_standin.h"
#include "transport/awsps/awsps_test_util.h"

namespace tq::awsps {
namespace {

using support::SsmStandin;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MapEnv;
using ::testing::Not;

constexpr char kKeyId[] = "AKIDSTANDIN0001";
constexpr char kSecret[] = "standin/Secret+Key0001";
constexpr char kToken[] = "FwoGZXIvYXdzEStandinSessionToken==";

// Region, endpoint and shared files are read when a client is made, so a test has to change env_
// before MakeClient or NewParameterStore.
class SsmClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The region must equal AWS_REGION below, as it is part of what gets signed. The page size of
    // 10 decides where the paging test expects its split.
    auto started = SsmStandin::Start({.region = "eu-west-1", .page_size = 10, .clock = &clock_});
    ASSERT_TRUE(started.ok()) << started.error().text();
    ssm_ = std::move(*started);
    ssm_->AddCredentials(kKeyId, kSecret, kToken);
    // The nonexistent files and the disabled metadata lookup keep settings and credentials of the
    // machine running the tests out of the results.
    env_ = {{"AWS_REGION", "eu-west-1"},
            {"AWS_ENDPOINT_URL_SSM", ssm_->endpoint()},
            {"AWS_ACCESS_KEY_ID", kKeyId},
            {"AWS_SECRET_ACCESS_KEY", kSecret},
            {"AWS_SESSION_TOKEN", kToken},
            {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials"},
            {"AWS_CONFIG_FILE", "/nonexistent/config"},
            {"AWS_EC2_METADATA_DISABLED", "true"}};
  }

  Options ClientOptions() {
    Options options;
    options.getenv = MapEnv(env_);
    options.clock = &clock_;
    options.transport = testing::DirectTransport();
    // With no delay Pause returns zero, so retries go on without anyone advancing the fake clock.
    options.retry_delay = std::chrono::nanoseconds(0);
    return options;
  }

  // Uses EXPECT because ASSERT cannot return from a function with a result; on failure the caller
  // gets null.
  std::unique_ptr<config::ParameterStore> MakeClient() {
    auto client = NewParameterStore(ClientOptions());
    EXPECT_TRUE(client.ok()) << client.error().text();
    return client.ok() ? std::move(*client) : nullptr;
  }

  // Not recursive, so only parameters directly under the path are asked for.
  static config::ParametersByPathRequest Request(std::string path,
                                                 std::optional<std::string> token = {}) {
    return {.path = std::move(path),
            .with_decryption = true,
            .recursive = false,
            .next_token = std::move(token)};
  }

  kit::FakeClock clock_;
  std::unique_ptr<SsmStandin> ssm_;
  std::map<std::string, std::string> env_;
};

TEST_F(SsmClientTest, SignedRequestsPageThroughThePath) {
  // Twelve options and the token below make 13 parameters directly under the path, hence pages of
  // 10 and 3. The two-digit names keep the order by name equal to the order by number.
  for (int i = 0; i < 12; ++i) ssm_->Put(fmt::format("/agent/opt-{:02}", i), std::to_string(i));
  ssm_->Put("/agent/api-token", "s3cure-value", /*secure=*/true);
  // One level deeper, so a request that is not recursive must leave it out of the 13.
  ssm_->Put("/agent/sub/deeper", "not-read");
  auto client = MakeClient();
  ASSERT_NE(client, nullptr);

  auto first = client->GetParametersByPath(Request("/agent/"));
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(first->has_value());
  const config::ParametersPage& page1 = **first;
  ASSERT_EQ(page1.parameters.size(), 10u);
  // "api-token" sorts before "opt-", so page one is the token and opt-00 to opt-08, and page two
  // is opt-09 to opt-11.
  EXPECT_EQ(page1.parameters[0]->name, "/agent/api-token");
  EXPECT_EQ(page1.parameters[0]->value, "s3cure-value") << "SecureString not decrypted";
  ASSERT_TRUE(page1.next_token.has_value());

  auto second = client->GetParametersByPath(Request("/agent/", page1.next_token));
  ASSERT_TRUE(second.ok()) << second.error().text();
  const config::ParametersPage& page2 = **second;
  ASSERT_EQ(page2.parameters.size(), 3u);
  EXPECT_EQ(page2.parameters[2]->name, "/agent/opt-11");
  EXPECT_EQ(page2.parameters[2]->value, "11");
  EXPECT_FALSE(page2.next_token.has_value());

  const auto calls = ssm_->calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_TRUE(call.signature_ok);
    EXPECT_TRUE(call.session_token);
    EXPECT_EQ(call.operation, "GetParametersByPath");
    EXPECT_EQ(call.access_key_id, kKeyId);
    // The client sets only the content type and target itself; the date and security token in this
    // list come from signing.
    EXPECT_THAT(call.signed_headers, ElementsAre("content-type", "host", "x-amz-date",
                                                 "x-amz-security-token", "x-amz-target"));
    EXPECT_EQ(call.input["Path"], "/agent/");
    EXPECT_EQ(call.input["Recursive"], false);
    EXPECT_EQ(call.input["WithDecryption"], true);
    EXPECT_FALSE(call.input.contains("MaxResults")) << "the service's default page size";
  }
  // The first request must leave the key out altogether, and the second must return the token
  // exactly as it was received.
  EXPECT_FALSE(calls[0].input.contains("NextToken"));
  EXPECT_EQ(calls[1].input["NextToken"], *page1.next_token);
}

TEST_F(SsmClientTest, RepliesAsTheLoaderSeesThem) {
  // The expected pairs leave out null entries, so the four entries of the second case give three
  // pairs. The token is optional to tell an absent or null one from an empty one.
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> want;
    std::optional<std::string> token;
  } cases[] = {
      {"empty object", "{}", {}, std::nullopt},
      {"absent entries and parts",
       R"({"Parameters":[null,{"Name":"/p/a"},{"Value":"v"},{"Name":null,"Value":"w"}],"NextToken":null})",
       {{"/p/a", std::nullopt}, {std::nullopt, "v"}, {std::nullopt, "w"}},
       std::nullopt},
      {"token", R"({"Parameters":[],"NextToken":""})", {}, ""},
  };
  auto client = MakeClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ssm_->InjectReply(200, c.body);
    auto page = client->GetParametersByPath(Request("/p/"));
    ASSERT_TRUE(page.ok()) << page.error().text();
    ASSERT_TRUE(page->has_value());
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> got;
    for (const auto& p : (*page)->parameters) {
      // Skips the empty optionals that stand for null entries.
      if (p) got.emplace_back(p->name, p->value);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ((*page)->next_token, c.token);
  }
}

TEST_F(SsmClientTest, FailuresAreRetriedOrReportedWithThePath) {
  // What the request finds once the injected faults are used up.
  ssm_->Put("/agent/host-id", "42");
  using Fault = SsmStandin::Fault;
  struct Case {
    std::string name;
    std::function<void(SsmStandin&)> inject;
    size_t calls;
    std::string error;  // "" when the request succeeds in the end
  } cases[] = {
      {"throttled once", [](SsmStandin& s) { s.InjectFault(Fault::kThrottle); }, 2, ""},
      {"server errors twice", [](SsmStandin& s) { s.InjectFault(Fault::kServerError, 2); }, 3, ""},
      {"unavailable, not JSON", [](SsmStandin& s) { s.InjectReply(503, "<html>busy</html>"); }, 2,
       ""},
      {"credentials expired", [](SsmStandin& s) { s.InjectFault(Fault::kExpiredToken); }, 2, ""},
      {"throttled throughout", [](SsmStandin& s) { s.InjectFault(Fault::kThrottle, 3); }, 3,
       "ssm GetParametersByPath \"/agent/\": ThrottlingException: Rate exceeded (HTTP 400 Bad "
       "Request) (after 3 attempts)"},
      {"bad signature", [](SsmStandin& s) { s.InjectFault(Fault::kBadSignature); }, 1,
       "ssm GetParametersByPath \"/agent/\": InvalidSignatureException: The request signature we "
       "calculated does not match"},
      {"access denied", [](SsmStandin& s) { s.InjectFault(Fault::kAccessDenied); }, 1,
       "ssm GetParametersByPath \"/agent/\": AccessDeniedException: User: "
       "arn:aws:iam::123456789012:user/standin is not authorized"},
      {"empty reply", [](SsmStandin& s) { s.InjectFault(Fault::kEmptyBody); }, 1,
       "ssm GetParametersByPath \"/agent/\": empty reply: unexpected EOF"},
      {"truncated reply", [](SsmStandin& s) { s.InjectFault(Fault::kMalformedBody); }, 1,
       "ssm GetParametersByPath \"/agent/\": malformed reply: not JSON (cut short after 44 bytes)"},
      {"not an object", [](SsmStandin& s) { s.InjectReply(200, "[1]"); }, 1,
       "malformed reply: a JSON array in place of an object"},
      {"parameters not a list", [](SsmStandin& s) { s.InjectReply(200, R"({"Parameters":{}})"); },
       1, "malformed reply: Parameters is not a list"},
      {"number beyond a double",
       [](SsmStandin& s) {
         // Version is not a field the client reads, yet the number fails the whole parse, and with
         // an exception type other than that of a syntax error.
         s.InjectReply(200, R"({"Parameters":[{"Name":"/a","Value":"42","Version":1e400}]})");
       },
       1, "ssm GetParametersByPath \"/agent/\": malformed reply: a number out of range"},
      {"value not a text",
       [](SsmStandin& s) { s.InjectReply(200, R"({"Parameters":[{"Name":"/a","Value":1}]})"); }, 1,
       "malformed reply: a parameter's Value is not a text"},
      {"service error with namespace and two lines",
       [](SsmStandin& s) {
         // The raw string leaves \n as a JSON escape, so the parsed message has two lines. Only
         // the first may show, and the namespace before '#' must be gone.
         s.InjectReply(400,
                       R"({"__type":"com.amazonaws.ssm#ValidationException","message":"bad path)"
                       R"(\nsecond line"})");
       },
       1,
       "ssm GetParametersByPath \"/agent/\": ValidationException: bad path (HTTP 400 Bad Request)"},
      {"error without body", [](SsmStandin& s) { s.InjectReply(404, ""); }, 1,
       "ssm GetParametersByPath \"/agent/\": HTTP 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = MakeClient();
    const size_t before = ssm_->calls().size();
    c.inject(*ssm_);
    auto page = client->GetParametersByPath(Request("/agent/"));
    EXPECT_EQ(ssm_->calls().size() - before, c.calls);
    if (c.error.empty()) {
      ASSERT_TRUE(page.ok()) << page.error().text();
      ASSERT_EQ((*page)->parameters.size(), 1u);
      EXPECT_EQ((*page)->parameters[0]->value, "42");
    } else {
      ASSERT_FALSE(page.ok());
      EXPECT_THAT(page.error().text(), HasSubstr(c.error));
    }
  }
}

TEST_F(SsmClientTest, UnreachableEndpointIsTriedAgainAndNamed) {
  testing::RefusingPort refusing;
  // Set before the client is made, since the endpoint is read only then.
  env_["AWS_ENDPOINT_URL_SSM"] = refusing.url();
  auto page = MakeClient()->GetParametersByPath(Request("/agent/"));
  ASSERT_FALSE(page.ok());
  EXPECT_THAT(page.error().text(),
              HasSubstr("ssm GetParametersByPath \"/agent/\": Post \"" + refusing.url() + "/\""));
  // A refused connection counts as worth retrying, so all three default attempts are used.
  EXPECT_THAT(page.error().text(), HasSubstr("(after 3 attempts)"));
}

TEST_F(SsmClientTest, PausesGrowBetweenAttemptsOnTheClock) {
  ssm_->Put("/agent/host-id", "42");
  ssm_->InjectFault(SsmStandin::Fault::kThrottle, 2);
  Options options = ClientOptions();
  // With a base of one second the first pause lies in 0.5 to 1 s and the second in 1 to 2 s.
  options.retry_delay = std::chrono::seconds(1);
  auto client = NewParameterStore(options);
  ASSERT_TRUE(client.ok());

  std::optional<kit::Result<std::optional<config::ParametersPage>>> result;
  std::atomic<bool> done{false};
  // The call blocks in its pauses until the fake clock moves, so it needs a thread of its own
  // while the test advances the time.
  std::thread caller([&] {
    result.emplace((*client)->GetParametersByPath(Request("/agent/")));
    // Set after the result is stored, so that a reader who sees true may read the result.
    done = true;
  });
  // A failed ASSERT returns early, and destroying a thread that was not joined would end the
  // process. Advancing by an hour at a time gets the caller through any pause that is left.
  // Declared after everything the thread uses, so it is destroyed first.
  struct Finish {  // lets the caller end whatever happens below
    kit::FakeClock& clock;
    std::atomic<bool>& done;
    std::thread& caller;
    ~Finish() {
      while (!done) {
        clock.Advance(std::chrono::hours(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      caller.join();
    }
  } finish{clock_, done, caller};
  // Waits up to 2000 times 5 ms, about 10 s, for the n-th call, and then for the client to be
  // asleep on the clock. Advancing before it sleeps would not count towards the pause.
  auto await_calls = [&](size_t n) {
    for (int i = 0; i < 2000 && ssm_->calls().size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ssm_->calls().size() == n && clock_.AwaitWaiters(1);
  };

  // First pause: between half a second and a second.
  ASSERT_TRUE(await_calls(1));
  // One millisecond short of the least first pause, so no second call may appear yet; the next 501
  // ms complete the full second, the longest this pause can be.
  clock_.Advance(std::chrono::milliseconds(499));
  EXPECT_EQ(ssm_->calls().size(), 1u);
  clock_.Advance(std::chrono::milliseconds(501));
  // Second pause: one to two seconds.
  ASSERT_TRUE(await_calls(2));
  // Again one millisecond short, now of the second pause's least length of 1 s.
  clock_.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(ssm_->calls().size(), 2u);
  clock_.Advance(std::chrono::seconds(1));
  for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(done);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->ok()) << result->error().text();
  EXPECT_EQ(ssm_->calls().size(), 3u);
}

TEST_F(SsmClientTest, SettingsErrorsComeFromTheFactory) {
  env_.erase("AWS_REGION");
  // Making the factory succeeds even without a region; the error appears only when it is called.
  auto factory = NewParameterStoreFactory(ClientOptions());
  auto made = factory();
  ASSERT_FALSE(made.ok());
  EXPECT_THAT(made.error().text(), HasSubstr("parameter store: no AWS region set"));

  // Put back because the region is resolved before the endpoint, and its error would hide the one
  // expected here.
  env_["AWS_REGION"] = "eu-west-1";
  env_["AWS_ENDPOINT_URL_SSM"] = "http://ssm.example.com";
  made = NewParameterStoreFactory(ClientOptions())();
  ASSERT_FALSE(made.ok());
  EXPECT_THAT(made.error().text(), HasSubstr("plain http is allowed only to a loopback"));
}

// Neither error texts nor log lines (at the most verbose level) carry a key, a secret, a session
// token or a parameter value, whatever the service answers.
TEST_F(SsmClientTest, NoSecretOrValueReachesErrorsOrLogs) {
  const std::string value = "p4ramValue-CONFIDENTIAL";
  ssm_->Put("/agent/api-token", value, /*secure=*/true);
  log::ScopedCapture capture(log::kSource);
  std::vector<std::string> errors;
  // Makes a new client per run, so changes to env_ between runs take effect. Only failures are
  // collected, which the count of seven below relies on.
  auto run = [&](const std::function<void()>& inject) {
    inject();
    auto page = MakeClient()->GetParametersByPath(Request("/agent/"));
    if (!page.ok()) errors.push_back(page.error().text());
  };
  using Fault = SsmStandin::Fault;
  run([&] { ssm_->InjectFault(Fault::kThrottle, 3); });
  run([&] { ssm_->InjectFault(Fault::kBadSignature); });
  run([&] { ssm_->InjectFault(Fault::kMalformedBody); });
  // A service message that quotes the request's credentials.
  run([&] {
    // Fourth run, so its text is errors[3]; each of the three quoted credentials must come out as
    // "****".
    ssm_->InjectReply(400, nlohmann::json{{"__type", "UnrecognizedClientException"},
                                          {"message", std::string("token ") + kToken + " of " +
                                                          kKeyId + " with " + kSecret}}
                               .dump());
  });
  // Three times, because a 500 is retried and a fourth answer would let the request succeed.
  run([&] { ssm_->InjectReply(500, "", 3); });
  // Credentials that the service does not know.
  env_["AWS_SECRET_ACCESS_KEY"] = "other-secret-value";
  run([] {});
  env_.erase("AWS_ACCESS_KEY_ID");
  run([] {});  // half a key pair

  // One error per run; fewer would mean that a request succeeded and its text went unchecked.
  ASSERT_EQ(errors.size(), 7u);
  EXPECT_THAT(errors[3], HasSubstr("UnrecognizedClientException: token **** of **** with ****"));
  std::vector<std::string> texts = errors;
  for (const auto& line : capture.Lines()) texts.push_back(line);
  // The throttled run and the run of 500 replies each fail three times with two pauses between,
  // which gives at least 2 + 2 lines.
  EXPECT_GE(capture.Lines().size(), 4u) << "retries are logged at DEBUG";
  for (const std::string& text : texts) {
    // "other-secret" is the start of the secret set for the sixth run, so a shortened form of it
    // would be found too.
    for (const std::string& secret : {std::string(kKeyId), std::string(kSecret),
                                      std::string(kToken), value, std::string("other-secret")}) {
      EXPECT_THAT(text, Not(HasSubstr(secret)));
    }
  }
}

}  // namespace
}  // namespace tq::awsps
