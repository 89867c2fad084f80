#include "transport/awsps/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "foundation/config/config_test_util.h"
#include "support/ssm_standin.h"
#include "transport/awsps/awsps_test_util.h"

namespace tq::awsps {
namespace {

using config::testing::TempDir;
using support::MetadataStandin;
using ::testing::AllOf;
using ::testing::HasSubstr;
using testing::MapEnv;
using ::testing::Not;

class CredentialChainTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the bodies can use metadata_ without
  // checking it.
  void SetUp() override {
    auto started = MetadataStandin::Start();
    ASSERT_TRUE(started.ok()) << started.error().text();
    metadata_ = std::move(*started);
    options_.transport = testing::DirectTransport();
    options_.container_base = metadata_->endpoint();
  }

  // The environment of every case: no home directory, shared files in the temporary folder,
  // and the instance metadata service off unless the case turns it on.
  std::map<std::string, std::string> BaseEnv() const {
    // The two paths name files that need not exist: a test that writes neither leaves the shared
    // files source with nothing to offer. Metadata is disabled here so that a case which falls
    // through the whole chain ends in an error instead of trying the real metadata address.
    return {{"AWS_SHARED_CREDENTIALS_FILE", (dir_.path() / "credentials").string()},
            {"AWS_CONFIG_FILE", (dir_.path() / "config").string()},
            {"AWS_EC2_METADATA_DISABLED", "true"}};
  }

  // Builds a new chain on every call, so nothing cached by one case can answer the next. A failure
  // to load the shared files is returned the same way as a failure of the chain, so callers check
  // one error text without caring which of the two steps refused.
  kit::Result<Credentials> Resolve(const std::map<std::string, std::string>& extra) {
    auto env = BaseEnv();
    // Assignment through the index replaces a base value, where insert would keep it. That is how
    // a case turns "AWS_EC2_METADATA_DISABLED" from "true" to "false" or points the credentials
    // file elsewhere.
    for (const auto& [k, v] : extra) env[k] = v;
    const Getenv getenv = MapEnv(env);
    auto shared = LoadSharedConfig(getenv);
    if (!shared.ok()) return shared.error();
    return NewDefaultCredentialChain(getenv, *shared, options_, clock_)->Get();
  }

  TempDir dir_;
  // Chains keep a reference to this clock, not a copy, so advancing it is seen by a chain that
  // already exists, and no chain may outlive the fixture.
  kit::FakeClock clock_;
  MetadataOptions options_;
  std::unique_ptr<MetadataStandin> metadata_;
};

// Success cases for every source. The credentials file has a default profile that would win over
// the container and instance sources, so the cases for those two point AWS_SHARED_CREDENTIALS_FILE
// at a path that does not exist. The config file can stay in place because it has no default
// profile.
TEST_F(CredentialChainTest, EachSourceInTurn) {
  // The "role" profile has both keys and a role_arn. It is selected only together with environment
  // keys, which must win before the chain reaches the profile and refuses it.
  dir_.Write("credentials",
             "[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = file-secret\n"
             "[agent]\naws_access_key_id = AKIDAGENT\naws_secret_access_key = agent-secret\n"
             "aws_session_token = agent-token\n"
             "[process]\naws_access_key_id = AKIDPROCESS\naws_secret_access_key = p-secret\n"
             "[role]\naws_access_key_id = AKIDROLE\naws_secret_access_key = role-secret\n"
             "role_arn = arn:aws:iam::123456789012:role/x\nsource_profile = role\n");
  // Values such as "config-only" and "overridden" are there to lose: if one turns up in a result,
  // the config file was wrongly preferred. Sections here are written "profile name", while the
  // credentials file uses the bare name.
  dir_.Write(
      "config",
      "[profile split]\naws_access_key_id = AKIDCONFIG\naws_secret_access_key = config-only\n"
      "[profile agent]\naws_secret_access_key = overridden\n"
      "[profile process]\ncredential_process = /bin/false\n");
  // Holds a secret but no key ID, which shows that the two files are merged key by key and not
  // profile by profile: the ID comes out as AKIDCONFIG from the config file and the secret as
  // split-secret from this one.
  dir_.Write("split-credentials", "[split]\naws_secret_access_key = split-secret\n");
  // The blanks and the newline around the token matter: a header value cannot contain a line
  // break, so the content cannot be sent exactly as it stands in the file.
  const std::string token_file = dir_.Write("token", "  container-auth\n");

  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string key_id, secret, token, source;
  } cases[] = {
      {"environment first",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"},
        {"AWS_SECRET_ACCESS_KEY", "env-secret"},
        {"AWS_SESSION_TOKEN", "env-token"}},
       "AKIDENV",
       "env-secret",
       "env-token",
       "environment"},
      {"environment keys before web identity and a profile's role",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"},
        {"AWS_SECRET_ACCESS_KEY", "env-secret"},
        {"AWS_WEB_IDENTITY_TOKEN_FILE", (dir_.path() / "web-token").string()},
        {"AWS_PROFILE", "role"}},
       "AKIDENV",
       "env-secret",
       "",
       "environment"},
      {"older variable names",
       {{"AWS_ACCESS_KEY", "AKIDOLD"}, {"AWS_SECRET_KEY", "old-secret"}},
       "AKIDOLD",
       "old-secret",
       "",
       "environment"},
      {"default profile", {}, "AKIDFILE", "file-secret", "", "profile \"default\""},
      {"profile by name; credentials file over config file",
       {{"AWS_PROFILE", "agent"}},
       "AKIDAGENT",
       "agent-secret",
       "agent-token",
       "profile \"agent\""},
      {"profile by AWS_DEFAULT_PROFILE",
       {{"AWS_DEFAULT_PROFILE", "agent"}},
       "AKIDAGENT",
       "agent-secret",
       "agent-token",
       "profile \"agent\""},
      {"the credentials file's keys before the config file's credential_process",
       {{"AWS_PROFILE", "process"}},
       "AKIDPROCESS",
       "p-secret",
       "",
       "profile \"process\""},
      {"keys split over both files",
       {{"AWS_PROFILE", "split"},
        {"AWS_SHARED_CREDENTIALS_FILE", (dir_.path() / "split-credentials").string()}},
       "AKIDCONFIG",
       "split-secret",
       "",
       "profile \"split\""},
      {"container, relative URI",
       {{"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"},
        {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/standin"}},
       "ASIAMETADATA",
       "metadata-secret",
       "metadata-session-token",
       "container credentials"},
      {"container, full URI with a token file",
       {{"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"},
        {"AWS_CONTAINER_CREDENTIALS_FULL_URI", metadata_->container_url()},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", token_file}},
       "ASIAMETADATA",
       "metadata-secret",
       "metadata-session-token",
       "container credentials"},
      {"instance metadata",
       {{"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"},
        {"AWS_EC2_METADATA_DISABLED", "false"},
        {"AWS_EC2_METADATA_SERVICE_ENDPOINT", metadata_->endpoint() + "/"}},
       "ASIAMETADATA",
       "metadata-secret",
       "metadata-session-token",
       "instance metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto creds = Resolve(c.env);
    // Fatal, because the checks below dereference the result. It leaves the whole test, so cases
    // after the first failing one do not run.
    ASSERT_TRUE(creds.ok()) << creds.error().text();
    EXPECT_EQ(creds->access_key_id, c.key_id);
    EXPECT_EQ(creds->secret_access_key, c.secret);
    EXPECT_EQ(creds->session_token, c.token);
    EXPECT_EQ(creds->source, c.source);
  }
}

TEST_F(CredentialChainTest, InstanceMetadataIsAskedWithASessionToken) {
  auto creds = Resolve({{"AWS_EC2_METADATA_DISABLED", ""},
                        {"AWS_EC2_METADATA_SERVICE_ENDPOINT", metadata_->endpoint()}});
  ASSERT_TRUE(creds.ok()) << creds.error().text();
  // Without this check the comparison below would also pass if both sides were empty.
  ASSERT_TRUE(creds->expiration.has_value());
  // The year 2999 is past what WallTime can hold, so both sides are the clamped maximum. Such
  // credentials are in effect never renewed.
  EXPECT_EQ(creds->expiration, ParseTimestamp("2999-01-01T00:00:00Z"));

  const auto calls = metadata_->calls();
  // One request each for the token, the role name and the role's credentials. Fatal, since the
  // lines below index into the list.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "PUT");
  EXPECT_EQ(calls[0].path, "/latest/api/token");
  EXPECT_EQ(calls[0].status, 200);
  EXPECT_EQ(calls[1].path, "/latest/meta-data/iam/security-credentials/");
  // The last path segment is the role name that the previous request returned, so the order of
  // these two requests is fixed.
  EXPECT_EQ(calls[2].path, "/latest/meta-data/iam/security-credentials/agent-role");
  // The token from the first reply has to accompany both later requests, not just the first of
  // them.
  EXPECT_TRUE(calls[1].had_token && calls[2].had_token);
}

// Asks the same endpoint without and with the token it demands, to show that a refusal ends the
// chain with an error and that the configured value is what gets the request accepted.
TEST_F(CredentialChainTest, ContainerEndpointWantsItsAuthorization) {
  metadata_.reset();
  auto started = MetadataStandin::Start({.container_authorization = "Bearer pod-token"});
  ASSERT_TRUE(started.ok());
  metadata_ = std::move(*started);
  options_.container_base = metadata_->endpoint();
  const std::map<std::string, std::string> base = {
      {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"},
      {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/standin"}};

  auto without = Resolve(base);
  ASSERT_FALSE(without.ok());
  EXPECT_THAT(without.error().text(), HasSubstr("answered HTTP 403"));

  auto with = base;
  with["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "Bearer pod-token";
  auto creds = Resolve(with);
  ASSERT_TRUE(creds.ok()) << creds.error().text();
  EXPECT_EQ(creds->access_key_id, "ASIAMETADATA");
}

// Error cases: each names a configuration that must stop the chain, or leave it with nothing, and
// the text the user should see. Where a method is unsupported, working sources are placed behind
// it to prove that they are not used instead.
TEST_F(CredentialChainTest, BrokenSourcesEndTheChainWithAClearError) {
  // There is no default profile here, so cases that select no profile pass through the shared
  // files and reach the container or instance source they are about. Several profiles hold a
  // complete key pair beside one unsupported setting, so that only that setting can be the cause
  // of the refusal.
  dir_.Write("credentials",
             "[half]\naws_access_key_id = AKIDHALF\n"
             "[assume]\nrole_arn = arn:aws:iam::123456789012:role/x\nsource_profile = half\n"
             "[self]\naws_access_key_id = AKIDSELF\naws_secret_access_key = self-secret\n"
             "role_arn = arn:aws:iam::123456789012:role/x\nsource_profile = self\n"
             "[sourced]\naws_access_key_id = AKIDSOURCED\naws_secret_access_key = s-secret\n"
             "role_arn = arn:aws:iam::123456789012:role/x\ncredential_source = Environment\n"
             "[sso]\naws_access_key_id = AKIDSSO\naws_secret_access_key = sso-secret\n"
             "[ssourl]\naws_access_key_id = AKIDSSOURL\naws_secret_access_key = u-secret\n"
             "sso_start_url = https://example.awsapps.com/start\n"
             "[ssoaccount]\naws_access_key_id = AKIDSSOACCOUNT\naws_secret_access_key = a-secret\n"
             "sso_account_id = 123456789012\n"
             "[webfile]\naws_access_key_id = AKIDWEBFILE\naws_secret_access_key = w-secret\n"
             "web_identity_token_file = /var/run/token\n");
  // The "sso" profile has its keys in the credentials file and its sso_session here, so the
  // refusal has to look at both files together. The "process" profile has its keys in this file,
  // where credential_process goes before them; with keys in the credentials file the same setting
  // is harmless, as EachSourceInTurn shows.
  dir_.Write("config",
             "[profile sso]\nsso_session = corp\nsso_account_id = 123456789012\n"
             "[profile ssorole]\nsso_role_name = ReadOnly\n"
             "[profile process]\naws_access_key_id = AKIDPROCESS\n"
             "aws_secret_access_key = p-secret\ncredential_process = /bin/false\n");
  // Kept in a separate file so that only the two web identity cases that ask for it see a usable
  // default profile.
  const std::string default_keys = dir_.Write(
      "default-credentials",
      "[default]\naws_access_key_id = AKIDDEFAULT\naws_secret_access_key = default-secret\n");
  testing::RefusingPort refusing;
  // Sources further down the chain, all of which would answer: none of them may be asked in
  // place of a method the chain reached first.
  auto beside_fallbacks = [&](std::map<std::string, std::string> env) {
    // The map is taken by value, so each case gets its own copy. These assignments also undo the
    // base environment's "true" for the metadata switch.
    env["AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"] = "/v2/credentials/standin";
    env["AWS_EC2_METADATA_DISABLED"] = "false";
    env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = metadata_->endpoint();
    return env;
  };
  // This file is never written. The chain must stop because the variable is set, before it tries
  // to read the token.
  const std::string web_token = (dir_.path() / "web-token").string();
  // The expected text is matched as a part of the error, so a case can leave out endings that
  // vary, such as the system's wording for a failed connection.
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {"half a key pair in the environment",
       {{"AWS_ACCESS_KEY_ID", "AKIDONLY"}},
       "AWS credentials from the environment: AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY "
       "is not"},
      {"a profile named by AWS_PROFILE that no file has",
       {{"AWS_PROFILE", "nosuch"}},
       "AWS profile \"nosuch\" (from AWS_PROFILE) not found in"},
      {"a profile named by AWS_DEFAULT_PROFILE that no file has",
       {{"AWS_DEFAULT_PROFILE", "nosuch"}},
       "AWS profile \"nosuch\" (from AWS_DEFAULT_PROFILE) not found in"},
      {"half a key pair in a profile",
       {{"AWS_PROFILE", "half"}},
       "AWS profile \"half\" in " + (dir_.path() / "credentials").string() + " or " +
           (dir_.path() / "config").string() + ": aws_secret_access_key is missing"},
      {"a profile that assumes a role",
       {{"AWS_PROFILE", "assume"}},
       "AWS profile \"assume\" uses role_arn, which this agent does not support"},
      // The AWS tools take a role, SSO or web identity before a profile's keys, and web identity
      // in the environment before any profile: none of them is taken, and no other identity
      // signs in its place, neither the profile's keys nor the container's or the instance's.
      {"keys beside a role whose source is the profile itself",
       beside_fallbacks({{"AWS_PROFILE", "self"}}),
       "AWS profile \"self\" uses role_arn, which this agent does not support and which the AWS "
       "tools take before the profile's aws_access_key_id: give AWS_ACCESS_KEY_ID and "
       "AWS_SECRET_ACCESS_KEY in the environment or a profile with aws_access_key_id and "
       "aws_secret_access_key and no role_arn, or use the container or instance credentials"},
      {"keys beside a role with a credential source",
       beside_fallbacks({{"AWS_PROFILE", "sourced"}}),
       "AWS profile \"sourced\" uses role_arn, which this agent does not support and which the "
       "AWS tools take before"},
      {"keys beside SSO in the config file", beside_fallbacks({{"AWS_PROFILE", "sso"}}),
       "AWS profile \"sso\" uses sso_session, which this agent does not support and which the "
       "AWS tools take before"},
      {"keys beside an SSO start URL", beside_fallbacks({{"AWS_PROFILE", "ssourl"}}),
       "AWS profile \"ssourl\" uses sso_start_url, which this agent does not support and which "
       "the AWS tools take before"},
      {"keys beside an SSO account", beside_fallbacks({{"AWS_PROFILE", "ssoaccount"}}),
       "AWS profile \"ssoaccount\" uses sso_account_id, which this agent does not support and "
       "which the AWS tools take before"},
      {"an SSO role without keys", beside_fallbacks({{"AWS_PROFILE", "ssorole"}}),
       "AWS profile \"ssorole\" uses sso_role_name, which this agent does not support: give the "
       "profile aws_access_key_id and aws_secret_access_key"},
      {"keys beside the profile's web identity token file",
       beside_fallbacks({{"AWS_PROFILE", "webfile"}}),
       "AWS profile \"webfile\" uses web_identity_token_file, which this agent does not support "
       "and which the AWS tools take before"},
      {"keys in the config file beside a credential process",
       beside_fallbacks({{"AWS_PROFILE", "process"}}),
       "AWS profile \"process\" uses credential_process, which this agent does not support and "
       "which the AWS tools take before keys in the shared config file: give AWS_ACCESS_KEY_ID "
       "and AWS_SECRET_ACCESS_KEY in the environment or the profile's aws_access_key_id and "
       "aws_secret_access_key in the shared credentials file, or use the container or instance "
       "credentials"},
      {"web identity in the environment",
       beside_fallbacks({{"AWS_WEB_IDENTITY_TOKEN_FILE", web_token},
                         {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/pod"}}),
       "AWS credentials: AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN ask for web identity, which "
       "this agent does not support and which the AWS tools take before a profile's keys: give "
       "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY in the environment, or unset "
       "AWS_WEB_IDENTITY_TOKEN_FILE to use a profile with aws_access_key_id and "
       "aws_secret_access_key or the container or instance credentials"},
      {"web identity beside the default profile's keys",
       beside_fallbacks({{"AWS_SHARED_CREDENTIALS_FILE", default_keys},
                         {"AWS_WEB_IDENTITY_TOKEN_FILE", web_token},
                         {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/pod"}}),
       "AWS credentials: AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN ask for web identity"},
      {"web identity beside a profile's plain keys, by its token file alone",
       beside_fallbacks({{"AWS_SHARED_CREDENTIALS_FILE", default_keys},
                         {"AWS_WEB_IDENTITY_TOKEN_FILE", web_token}}),
       "AWS credentials: AWS_WEB_IDENTITY_TOKEN_FILE asks for web identity, which this agent does "
       "not support"},
      {"container full URI over plain http to another host",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://10.1.2.3/creds"}},
       "AWS_CONTAINER_CREDENTIALS_FULL_URI \"http://10.1.2.3/creds\" must be https"},
      {"container endpoint that cannot be reached",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", refusing.url() + "/creds"}},
       "container credentials: Get \"" + refusing.url() + "/creds\""},
      {"nothing anywhere",
       {},
       "no AWS credentials found (environment: AWS_ACCESS_KEY_ID not set; web identity: "
       "AWS_WEB_IDENTITY_TOKEN_FILE not set; shared files: no profile \"default\" in " +
           (dir_.path() / "credentials").string() + " or " + (dir_.path() / "config").string() +
           "; container: "
           "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and "
           "AWS_CONTAINER_CREDENTIALS_FULL_URI not set; instance metadata: disabled by "
           "AWS_EC2_METADATA_DISABLED)"},
      {"instance metadata unreachable",
       {{"AWS_EC2_METADATA_DISABLED", "false"},
        {"AWS_EC2_METADATA_SERVICE_ENDPOINT", refusing.url()}},
       "instance metadata: unreachable: Put \"" + refusing.url() + "/latest/api/token\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto creds = Resolve(c.env);
    // Not fatal, unlike in the success table: the case is reported with the source that wrongly
    // answered, and the remaining cases still run. The continue is needed because a successful
    // result has no error to read below.
    if (creds.ok()) {
      ADD_FAILURE() << "credentials taken from " << creds->source;
      continue;
    }
    EXPECT_THAT(creds.error().text(), HasSubstr(c.want));
    // Every key ID configured in this test starts with AKID, so one check covers them all.
    EXPECT_THAT(creds.error().text(), Not(HasSubstr("AKID")));
    // The configured secrets all end in "-secret". The hyphen keeps this from matching setting
    // names such as aws_secret_access_key, which the messages are meant to mention.
    EXPECT_THAT(creds.error().text(), Not(HasSubstr("-secret")));
  }
  EXPECT_TRUE(metadata_->calls().empty()) << "a source past the chain's end was asked";
}

// An instance without a role is not a broken source: it passes with a reason. As it is the last
// source, that reason appears in the final error listing what each source lacked.
TEST_F(CredentialChainTest, InstanceWithoutRoleHasNoCredentials) {
  metadata_.reset();
  auto started = MetadataStandin::Start({.role = ""});
  ASSERT_TRUE(started.ok());
  metadata_ = std::move(*started);
  // "FALSE" in capitals leaves the source on, which the expected text proves: a disabled source
  // would give a different reason.
  auto creds = Resolve({{"AWS_EC2_METADATA_DISABLED", "FALSE"},
                        {"AWS_EC2_METADATA_SERVICE_ENDPOINT", metadata_->endpoint()}});
  ASSERT_FALSE(creds.ok());
  EXPECT_THAT(creds.error().text(),
              HasSubstr("instance metadata: no IAM role attached to the instance"));
}

// Follows one chain through a cached answer, a renewal near expiry and a forced renewal. With an
// expiry at 00:10 and a margin of five minutes, the cached credentials serve until 00:05.
TEST_F(CredentialChainTest, TemporaryCredentialsAreRenewedBeforeTheyExpire) {
  // The fake clock starts at 2021-01-01T00:00:00Z; these expire ten minutes later.
  metadata_->SetCredentials("ASIAFIRST", "first-secret", "first-token", "2021-01-01T00:10:00Z");
  auto env = BaseEnv();
  env["AWS_EC2_METADATA_DISABLED"] = "false";
  env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = metadata_->endpoint();
  const Getenv getenv = MapEnv(env);
  // Built directly and not through Resolve, which discards its chain, and the cache with it, after
  // one call.
  auto chain = NewDefaultCredentialChain(getenv, *LoadSharedConfig(getenv), options_, clock_);

  ASSERT_EQ(chain->Get()->access_key_id, "ASIAFIRST");
  // Changed only after the first Get has filled the cache, so from here on the key ID shows
  // whether an answer was cached or fetched. The "+00:00" ending also sends the offset form
  // through the real path.
  metadata_->SetCredentials("ASIASECOND", "second-secret", "second-token",
                            "2021-01-01T01:00:00+00:00");
  // The time is now 00:04, a minute before renewal is due.
  clock_.Advance(std::chrono::minutes(4));
  EXPECT_EQ(chain->Get()->access_key_id, "ASIAFIRST") << "renewed too early";
  // Still the three requests of the first Get, so the second one was answered without touching the
  // network.
  EXPECT_EQ(metadata_->calls().size(), 3u);
  // The time is now 00:06, past 00:05, though the old credentials would be valid for four more
  // minutes.
  clock_.Advance(std::chrono::minutes(2));  // within five minutes of the expiry
  EXPECT_EQ(chain->Get()->access_key_id, "ASIASECOND");

  // The second credentials last until 01:00 and would be served from the cache until 00:55, so the
  // third can appear at 00:06 only because the cache was dropped.
  chain->Invalidate();
  metadata_->SetCredentials("ASIATHIRD", "third-secret", "third-token", "2021-01-01T01:00:00Z");
  EXPECT_EQ(chain->Get()->access_key_id, "ASIATHIRD");
}

TEST(TimestampTest, ReadsTheFormsTheEndpointsUse) {
  const kit::WallTime base{std::chrono::seconds(1609459200)};  // 2021-01-01T00:00:00Z
  EXPECT_EQ(ParseTimestamp("2021-01-01T00:00:00Z"), base);
  // The fraction is accepted but dropped: the result equals the whole second exactly.
  EXPECT_EQ(ParseTimestamp("2021-01-01T00:00:00.123Z"), base);
  // The offset is subtracted to get UTC: 02:00 at +02:00 is 00:00. The next line does the opposite
  // across a year's end, where 23:00 at -01:00 becomes 00:00 of the following day.
  EXPECT_EQ(ParseTimestamp("2021-01-01T02:00:00+02:00"), base);
  EXPECT_EQ(ParseTimestamp("2020-12-31T23:00:00-01:00"), base);
  // A date beyond the representable range becomes the maximum instead of wrapping round to a past
  // time, which would make far-off expiries look already expired.
  EXPECT_EQ(ParseTimestamp("2999-01-01T00:00:00Z"), kit::WallTime::max());
  // Among the refused forms are a date without a time, a time without a zone, a month 13, text
  // after the zone, and a decimal point with no digits. A missing zone is an error and is not
  // taken as UTC.
  for (const char* bad : {"", "2021-01-01", "2021-01-01T00:00:00", "2021-13-01T00:00:00Z",
                          "2021-01-01T00:00:00Zjunk", "2021-01-01T00:00:00.Z"}) {
    EXPECT_FALSE(ParseTimestamp(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tq::awsps
