// The option registry reading the parameter store through the real client, against the
// stand-in service on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/config/config.h"
#include "foundation/config/config_test_util.h"
#include "foundation/log/capture.h"
#include "support/loopback_server.h"
#include "support/ssm_standin.h"
#include "transport/awsps/awsps_test_util.h"
#include "transport/awsps/sigv4.h"
#include "transport/awsps/ssm.h"

namespace tq::awsps {
namespace {

using config::testing::ScopedEnv;
using config::testing::TempDir;
using support::SsmStandin;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kEnvPrefix[] = "TQAWSPSTEST";
constexpr char kKeyId[] = "AKIDLOADER";
constexpr char kSecret[] = "loader-secret-key";

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }

  // A new stand-in, environment and registry, with the options at their defaults.
  void Reset() {
    from_args_ = from_env_ = from_file_ = nested_ = untouched_ = "default";
    host_id_ = 0;
    log_level_ = 4;
    api_token_.clear();
    warnings_.clear();
    cfg_ = std::make_unique<config::Config>();
    auto started = SsmStandin::Start({.region = "us-east-2", .page_size = 10, .clock = &clock_});
    ASSERT_TRUE(started.ok()) << started.error().text();
    ssm_ = std::move(*started);
    ssm_->AddCredentials(kKeyId, kSecret);
    env_ = {{"AWS_DEFAULT_REGION", "us-east-2"},
            {"AWS_ENDPOINT_URL", ssm_->endpoint()},
            {"AWS_ACCESS_KEY_ID", kKeyId},
            {"AWS_SECRET_ACCESS_KEY", kSecret},
            {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials"},
            {"AWS_CONFIG_FILE", "/nonexistent/config"},
            {"AWS_EC2_METADATA_DISABLED", "true"}};

    cfg_->Name = "prog";
    cfg_->EnvPrefix = kEnvPrefix;
    cfg_->SetWarningSink([this](std::string_view w) { warnings_.emplace_back(w); });
    cfg_->Init();
    cfg_->Add(&from_args_, "from-args", "");
    cfg_->Add(&from_env_, "from-env", "");
    cfg_->Add(&from_file_, "from-file", "");
    cfg_->Add(&host_id_, "host-id", "");
    cfg_->Add(&log_level_, "log-level", "");
    cfg_->Add(&api_token_, "api-token", "");
    cfg_->Sensitive({"api-token"});
    cfg_->Add(&nested_, "nested", "");
    cfg_->Add(&untouched_, "untouched", "");
    for (int i = 0; i < 25; ++i) cfg_->String(fmt::format("bulk-{:02}", i), "", "");
  }

  void Install(std::chrono::seconds response_header_timeout = std::chrono::seconds(5)) {
    Options options;
    options.getenv = testing::MapEnv(env_);
    options.clock = &clock_;
    options.transport = testing::DirectTransport(response_header_timeout);
    options.retry_delay = std::chrono::nanoseconds(0);
    InstallParameterStore(*cfg_, std::move(options));
  }

  std::string SourceOf(const std::string& name) { return cfg_->CurrentConfig().at(name).Source; }

  kit::FakeClock clock_{kit::WallTime(std::chrono::seconds(1700000000))};
  std::unique_ptr<SsmStandin> ssm_;
  std::map<std::string, std::string> env_;
  TempDir dir_;
  std::unique_ptr<config::Config> cfg_;
  std::vector<std::string> warnings_;

  std::string from_args_ = "default", from_env_ = "default", from_file_ = "default";
  uint64_t host_id_ = 0;
  int64_t log_level_ = 4;
  std::string api_token_, nested_ = "default", untouched_ = "default";
};

TEST_F(LoaderTest, FillsOptionsFromSeveralPrefixesBelowTheOtherSources) {
  // Every option is in the store; stronger sources win where they set it.
  for (const char* prefix : {"/agent/", "/fleet/"}) {
    for (const char* name : {"from-args", "from-env", "from-file"}) {
      ssm_->Put(std::string(prefix) + name, std::string("store") + prefix);
    }
  }
  ssm_->Put("/agent/host-id", "4711");
  ssm_->Put("/fleet/host-id", "1");    // the first prefix wins
  ssm_->Put("/fleet/log-level", "6");  // only in the second prefix
  ssm_->Put("/agent/api-token", "tok-3e8f", /*secure=*/true);
  ssm_->Put("/agent/sub/nested", "deeper");  // below the prefix: not read
  ssm_->Put("/agent/no-such-option", "x");   // unknown names are left out
  for (int i = 0; i < 25; ++i) ssm_->Put(fmt::format("/bulk/bulk-{:02}", i), std::to_string(i));
  Install();

  const std::string file = dir_.Write("c.json", R"({"from-file": "file", "from-env": "file"})");
  ScopedEnv env({{std::string(kEnvPrefix) + "_FROM_ENV", "env"},
                 {std::string(kEnvPrefix) + "_FROM_ARGS", "env"}});
  auto st = cfg_->Parse(
      {"-from-args=args", "-config-file", file, "-parameter-store-prefix", "/agent,/fleet/,/bulk"});
  ASSERT_TRUE(st.ok()) << st.error().text();

  EXPECT_EQ(from_args_, "args");
  EXPECT_EQ(SourceOf("from-args"), "args");
  EXPECT_EQ(from_env_, "env");
  EXPECT_EQ(SourceOf("from-env"), "environ");
  EXPECT_EQ(from_file_, "file");
  EXPECT_EQ(SourceOf("from-file"), "cfgfile");
  EXPECT_EQ(host_id_, 4711u);
  EXPECT_EQ(SourceOf("host-id"), "awsps");
  EXPECT_EQ(log_level_, 6);
  EXPECT_EQ(SourceOf("log-level"), "awsps");
  EXPECT_EQ(api_token_, "tok-3e8f");
  EXPECT_EQ(cfg_->CurrentConfig().at("api-token").Value, "<sensitive>");
  EXPECT_EQ(nested_, "default");
  EXPECT_EQ(SourceOf("nested"), "");
  EXPECT_EQ(untouched_, "default");
  for (int i = 0; i < 25; ++i) {
    const std::string name = fmt::format("bulk-{:02}", i);
    EXPECT_EQ(cfg_->CurrentConfig().at(name).Value, std::to_string(i)) << name;
    EXPECT_EQ(SourceOf(name), "awsps");
  }
  EXPECT_TRUE(warnings_.empty());

  // The service's configuration comes after the store.
  cfg_->SetMultipleWithSource("api", {{"host-id", "9"}, {"untouched", "api"}});
  EXPECT_EQ(host_id_, 4711u);
  EXPECT_EQ(untouched_, "api");

  // One request per page: /agent/, /fleet/, and three pages of /bulk/.
  std::vector<std::string> paths;
  for (const auto& call : ssm_->calls()) {
    EXPECT_TRUE(call.signature_ok);
    EXPECT_EQ(call.input["Recursive"], false);
    EXPECT_EQ(call.input["WithDecryption"], true);
    paths.push_back(call.input["Path"].get<std::string>() +
                    (call.input.contains("NextToken") ? "+" : ""));
  }
  EXPECT_THAT(paths, ::testing::ElementsAre("/agent/", "/fleet/", "/bulk/", "/bulk/+", "/bulk/+"));
}

TEST_F(LoaderTest, StoreFailuresEndParseNamingThePrefix) {
  ssm_->Put("/agent/host-id", "4711");
  ssm_->Put("/agent/api-token", "tok-secret-value", /*secure=*/true);
  // An AWS address whose password a URL parser would read as a port and a path is dialled
  // nowhere, least of all at the host read out of the password: this catcher.
  auto catcher = support::LoopbackServer::Start([](int) {});
  ASSERT_TRUE(catcher.ok()) << catcher.error().text();
  const std::string caught = "http://" + (*catcher)->addr() + "/QX9w@";
  const std::string kNotUserInfo =
      "\": the text before its last '@' does not read as a URL's user information";
  auto without_keys = [&] {
    env_.erase("AWS_ACCESS_KEY_ID");
    env_.erase("AWS_SECRET_ACCESS_KEY");
  };
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"throttled throughout", [&] { ssm_->InjectFault(SsmStandin::Fault::kThrottle, 3); },
       "ssm GetParametersByPath \"/agent/\": ThrottlingException: Rate exceeded"},
      {"unknown key", [&] { env_["AWS_ACCESS_KEY_ID"] = "AKIDUNKNOWN"; },
       "ssm GetParametersByPath \"/agent/\": UnrecognizedClientException: The security token "
       "included in the request is invalid."},
      {"no credentials", without_keys,
       "ssm GetParametersByPath \"/agent/\": no AWS credentials found (environment: "
       "AWS_ACCESS_KEY_ID not set; web identity: AWS_WEB_IDENTITY_TOKEN_FILE not set; shared "
       "files: no profile \"default\" in /nonexistent/credentials or /nonexistent/config; "
       "container: "
       "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and AWS_CONTAINER_CREDENTIALS_FULL_URI not set; "
       "instance metadata: disabled by AWS_EC2_METADATA_DISABLED)"},
      {"no region", [&] { env_.erase("AWS_DEFAULT_REGION"); },
       "parameter store: no AWS region set"},
      {"truncated reply", [&] { ssm_->InjectFault(SsmStandin::Fault::kMalformedBody); },
       "ssm GetParametersByPath \"/agent/\": malformed reply: not JSON"},
      {"service endpoint whose password reads as a path",
       [&] { env_["AWS_ENDPOINT_URL"] = caught + "ssm.invalid"; },
       "parameter store: AWS_ENDPOINT_URL \"http://127.0.0.1:****@ssm.invalid" + kNotUserInfo},
      {"container endpoint whose password reads as a path",
       [&] {
         without_keys();
         env_["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = caught + "169.254.170.2/creds";
       },
       "ssm GetParametersByPath \"/agent/\": container credentials: "
       "AWS_CONTAINER_CREDENTIALS_FULL_URI \"http://127.0.0.1:****@169.254.170.2/creds" +
           kNotUserInfo},
      {"instance metadata endpoint whose password reads as a path",
       [&] {
         without_keys();
         env_["AWS_EC2_METADATA_DISABLED"] = "false";
         env_["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = caught + "169.254.169.254";
       },
       "ssm GetParametersByPath \"/agent/\": instance metadata: "
       "AWS_EC2_METADATA_SERVICE_ENDPOINT \"http://127.0.0.1:****@169.254.169.254" +
           kNotUserInfo},
  };
  log::ScopedCapture capture(log::kDebug);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    c.arrange();
    Install();
    auto st = cfg_->Parse({"-parameter-store-prefix", "/agent"});
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().text(), HasSubstr(c.error));
    EXPECT_THAT(st.error().text(), Not(HasSubstr(kSecret)));
    EXPECT_THAT(st.error().text(), Not(HasSubstr("tok-secret-value")));
    EXPECT_THAT(st.error().text(), Not(HasSubstr("QX9")));
    EXPECT_EQ(host_id_, 0u) << "a failed Parse leaves the options as they were";
  }
  EXPECT_EQ((*catcher)->accepted(), 0);
  for (const std::string& line : capture.Lines()) {
    EXPECT_THAT(line, Not(HasSubstr(kSecret)));
    EXPECT_THAT(line, Not(HasSubstr(kKeyId)));
    EXPECT_THAT(line, Not(HasSubstr("tok-secret-value")));
  }
}

// A value the option refuses is left out with a warning that does not show the value.
TEST_F(LoaderTest, RefusedStoreValuesAreLeftOutWithoutShowingThem) {
  ssm_->Put("/agent/host-id", "not-a-number-7f3a");
  Install();
  auto st = cfg_->Parse({"-parameter-store-prefix=/agent"});
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(host_id_, 0u);
  EXPECT_EQ(SourceOf("host-id"), "");
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_THAT(warnings_[0], HasSubstr("host-id"));
  EXPECT_THAT(warnings_[0], Not(HasSubstr("not-a-number-7f3a")));
}

// The same reading against the machine's moto_server, an implementation of the service that
// was written apart from ours (skipped where it is not installed).
TEST_F(LoaderTest, ReadsPrefixesPagesAndSecureStringsFromMoto) {
  if (support::MotoServer::Find().empty()) GTEST_SKIP() << "moto_server is not installed";
  auto moto = support::MotoServer::Start();
  ASSERT_TRUE(moto.ok()) << moto.error().text();
  env_["AWS_ENDPOINT_URL"] = (*moto)->endpoint();

  // moto answers slowly on a busy machine: its replies are awaited far longer than the stand-in's.
  constexpr std::chrono::seconds kMotoWait{60};
  auto put = [&](const std::string& name, const std::string& value, bool secure = false) {
    const kit::Status stored = testing::PutParameter((*moto)->endpoint(), "us-east-2", kKeyId,
                                                     kSecret, name, value, secure);
    ASSERT_TRUE(stored.ok()) << stored.error().text();
  };
  for (int i = 0; i < 12; ++i) put(fmt::format("/moto/app/bulk-{:02}", i), std::to_string(i));
  put("/moto/app/api-token", "moto-secure-token", /*secure=*/true);
  put("/moto/app/host-id", "77");
  put("/moto/app/sub/nested", "deeper");
  put("/moto/other/host-id", "1");
  put("/moto/other/log-level", "2");
  Install(kMotoWait);

  auto st = cfg_->Parse({"-parameter-store-prefix=/moto/app,/moto/other"});
  ASSERT_TRUE(st.ok()) << st.error().text();
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(cfg_->CurrentConfig().at(fmt::format("bulk-{:02}", i)).Value, std::to_string(i));
  }
  EXPECT_EQ(api_token_, "moto-secure-token");
  EXPECT_EQ(host_id_, 77u);
  EXPECT_EQ(log_level_, 2);
  EXPECT_EQ(SourceOf("log-level"), "awsps");
  EXPECT_EQ(nested_, "default");
}

}  // namespace
}  // namespace tq::awsps
