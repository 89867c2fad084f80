#include "transport/awsps/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "foundation/config/config_test_util.h"
#include "transport/awsps/awsps_test_util.h"

namespace tq::awsps {
namespace {

using config::testing::TempDir;
using ::testing::HasSubstr;
using testing::MapEnv;

TEST(SharedFileTest, ReadsProfilesOfBothFileKinds) {
  const std::string text =
      "# a comment\n"
      "[default]\n"
      "aws_access_key_id = AKIDDEFAULT\n"
      "  AWS_Secret_Access_Key=  s3cr3t = with equals  \n"
      "aws_session_token: tok:en = x\n"
      "sso_start_url = https://example.com/start\n"
      "; another comment\n"
      "s3 =\n"
      "  max_concurrent_requests = 20\n"
      "region=eu-west-1\r\n"
      "[profile agent]\n"
      "region = us-west-2\n"
      "[sso-session corp]\n"
      "sso_region = us-east-1\n"
      "[ profile  spaced ]\n"
      "output = json\n";

  const SharedFile config = ParseSharedFile(text, /*config_file=*/true);
  EXPECT_EQ(config.size(), 3u);
  EXPECT_EQ(config.at("default"), (Section{{"aws_access_key_id", "AKIDDEFAULT"},
                                           {"aws_secret_access_key", "s3cr3t = with equals"},
                                           {"aws_session_token", "tok:en = x"},
                                           {"sso_start_url", "https://example.com/start"},
                                           {"region", "eu-west-1"}}));
  EXPECT_EQ(config.at("agent"), (Section{{"region", "us-west-2"}}));
  EXPECT_EQ(config.at("spaced"), (Section{{"output", "json"}}));

  // In the credentials file a section is the profile's name as it stands.
  const SharedFile credentials = ParseSharedFile(text, /*config_file=*/false);
  EXPECT_TRUE(credentials.count("profile agent"));
  EXPECT_TRUE(credentials.count("sso-session corp"));
  EXPECT_FALSE(credentials.count("agent"));
}

TEST(SharedFileTest, LoadsTheChosenProfileFromFilesAtTheirPaths) {
  TempDir dir;
  dir.Write("credentials", "[agent]\naws_access_key_id = AKIDAGENT\n");
  dir.Write("config", "[profile agent]\nregion = ap-south-1\n[default]\nregion = us-east-2\n");
  const std::string home = dir.path().string();

  auto by_profile = LoadSharedConfig(MapEnv({{"HOME", "/nonexistent"},
                                             {"AWS_PROFILE", "agent"},
                                             {"AWS_SHARED_CREDENTIALS_FILE", home + "/credentials"},
                                             {"AWS_CONFIG_FILE", home + "/config"}}));
  ASSERT_TRUE(by_profile.ok()) << by_profile.error().text();
  EXPECT_EQ(by_profile->profile, "agent");
  EXPECT_EQ(by_profile->profile_from, "AWS_PROFILE");
  ASSERT_TRUE(by_profile->credentials_section.has_value());
  EXPECT_EQ(by_profile->credentials_section->at("aws_access_key_id"), "AKIDAGENT");
  ASSERT_TRUE(by_profile->config_section.has_value());
  EXPECT_EQ(by_profile->config_section->at("region"), "ap-south-1");

  // Default paths below HOME, default profile; a missing file counts as empty.
  ::mkdir((home + "/.aws").c_str(), 0700);
  dir.Write(".aws/config", "[default]\nregion = sa-east-1\n");
  auto by_home = LoadSharedConfig(MapEnv({{"HOME", home}}));
  ASSERT_TRUE(by_home.ok());
  EXPECT_EQ(by_home->profile, "default");
  EXPECT_EQ(by_home->credentials_path, home + "/.aws/credentials");
  EXPECT_FALSE(by_home->credentials_section.has_value());
  EXPECT_EQ(by_home->config_section->at("region"), "sa-east-1");

  // "~/" in a path names the home directory.
  auto tilde = LoadSharedConfig(MapEnv({{"HOME", home}, {"AWS_CONFIG_FILE", "~/config"}}));
  ASSERT_TRUE(tilde.ok());
  EXPECT_EQ(tilde->config_path, home + "/config");
  EXPECT_EQ(tilde->config_section->at("region"), "us-east-2");
}

TEST(SharedFileTest, ProfileComesFromAwsProfileThenAwsDefaultProfile) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want;  // the profile and the variable that named it, or the error
  } cases[] = {
      {"neither", {}, "default from "},
      {"AWS_DEFAULT_PROFILE alone",
       {{"AWS_DEFAULT_PROFILE", "alt"}},
       "alt from AWS_DEFAULT_PROFILE"},
      {"AWS_PROFILE empty",
       {{"AWS_PROFILE", ""}, {"AWS_DEFAULT_PROFILE", "alt"}},
       "alt from AWS_DEFAULT_PROFILE"},
      {"both alike",
       {{"AWS_PROFILE", "alt"}, {"AWS_DEFAULT_PROFILE", "alt"}},
       "alt from AWS_PROFILE"},
      {"both different",
       {{"AWS_PROFILE", "alt"}, {"AWS_DEFAULT_PROFILE", "default"}},
       "AWS_PROFILE \"alt\" and AWS_DEFAULT_PROFILE \"default\" name different profiles: unset "
       "one of them"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    env["AWS_SHARED_CREDENTIALS_FILE"] = "/nonexistent/credentials";
    env["AWS_CONFIG_FILE"] = "/nonexistent/config";
    auto shared = LoadSharedConfig(MapEnv(env));
    EXPECT_EQ(shared.ok() ? shared->profile + " from " + std::string(shared->profile_from)
                          : shared.error().text(),
              c.want);
  }
}

TEST(SharedFileTest, AFileThatExistsButCannotBeReadIsAnError) {
  TempDir dir;
  const std::string path = (dir.path() / "credentials").string();
  ::mkdir(path.c_str(), 0700);  // opens, but does not read
  auto shared = LoadSharedConfig(MapEnv({{"AWS_SHARED_CREDENTIALS_FILE", path}}));
  ASSERT_FALSE(shared.ok());
  EXPECT_EQ(shared.error().text(), "read shared credentials file " + path + ": Is a directory");
}

TEST(SettingsTest, RegionComesFromTheEnvironmentThenTheConfigFile) {
  SharedConfig with_region;
  with_region.profile = "default";
  with_region.config_section = Section{{"region", "eu-north-1"}};
  const SharedConfig without_region{.profile = "ops"};

  struct Case {
    std::map<std::string, std::string> env;
    const SharedConfig* shared;
    std::string want;  // the region, or a part of the error
    bool ok;
  } cases[] = {
      {{{"AWS_REGION", "us-west-1"}, {"AWS_DEFAULT_REGION", "us-west-2"}},
       &with_region,
       "us-west-1",
       true},
      {{{"AWS_REGION", ""}, {"AWS_DEFAULT_REGION", "us-west-2"}}, &with_region, "us-west-2", true},
      {{}, &with_region, "eu-north-1", true},
      {{},
       &without_region,
       "no AWS region set (AWS_REGION, AWS_DEFAULT_REGION or region of profile \"ops\" in the "
       "shared config file)",
       false},
      {{{"AWS_REGION", "us-east-1.example.com/x"}},
       &with_region,
       "invalid AWS region \"us-east-1.example.com/x\" from AWS_REGION",
       false},
  };
  for (const Case& c : cases) {
    auto region = ResolveRegion(MapEnv(c.env), *c.shared);
    ASSERT_EQ(region.ok(), c.ok) << c.want;
    if (c.ok) {
      EXPECT_EQ(*region, c.want);
    } else {
      EXPECT_EQ(region.error().text(), c.want);
    }
  }
}

TEST(SettingsTest, EndpointOverridesAndTheirLimits) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string region;
    std::string want;  // scheme://host/path, or a part of the error
    bool ok;
  } cases[] = {
      {{}, "eu-west-1", "https://ssm.eu-west-1.amazonaws.com", true},
      {{}, "cn-north-1", "https://ssm.cn-north-1.amazonaws.com.cn", true},
      {{{"AWS_ENDPOINT_URL", "https://vpce.example.com"}},
       "us-east-1",
       "https://vpce.example.com",
       true},
      {{{"AWS_ENDPOINT_URL", "https://general.example.com"},
        {"AWS_ENDPOINT_URL_SSM", "http://127.0.0.1:4566/ssm"}},
       "us-east-1",
       "http://127.0.0.1:4566/ssm",
       true},
      {{{"AWS_ENDPOINT_URL_SSM", "http://[::1]:8080"}}, "us-east-1", "http://[::1]:8080", true},
      {{{"AWS_ENDPOINT_URL_SSM", "http://localhost:8080"}},
       "us-east-1",
       "http://localhost:8080",
       true},
      {{{"AWS_ENDPOINT_URL_SSM", "http://ssm.example.com"}},
       "us-east-1",
       "plain http is allowed only to a loopback address",
       false},
      {{{"AWS_ENDPOINT_URL", "ftp://127.0.0.1"}}, "us-east-1", "want an https URL", false},
      {{{"AWS_ENDPOINT_URL_SSM", "https://user:pw@ssm.example.com"}},
       "us-east-1",
       "SSM endpoint https://user:****@ssm.example.com from AWS_ENDPOINT_URL_SSM",
       false},
      {{{"AWS_ENDPOINT_URL_SSM", "https://ssm.example.com/?x=1"}},
       "us-east-1",
       "want scheme, host and optional port and path only",
       false},
  };
  for (const Case& c : cases) {
    auto url = ResolveEndpoint(MapEnv(c.env), c.region);
    ASSERT_EQ(url.ok(), c.ok) << c.want;
    if (c.ok) {
      EXPECT_EQ(url->scheme + "://" + url->host + url->raw_path, c.want);
    } else {
      EXPECT_THAT(url.error().text(), HasSubstr(c.want));
      EXPECT_THAT(url.error().text(), ::testing::Not(HasSubstr("pw@")));
    }
  }
}

}  // namespace
}  // namespace tq::awsps
