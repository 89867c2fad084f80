// The usage text, the JSON usage and the current configuration, with secrets hidden.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "foundation/config/config.h"
#include "foundation/config/config_test_util.h"

namespace tq::config {
namespace {

std::string B(size_t n) { return std::string(n, ' '); }

// A small registry covering the layout rules: heads of 30 and 31 bytes, a long name, a
// default with escapes and a two-byte character, a hidden and sensitive option, a URI with a
// password.
class UsageTest : public ::testing::Test {
 protected:
  UsageTest() {
    cfg_.Name = "prog";
    cfg_.Version = "1.2.3";
    cfg_.BuildVersion = "b42";
    cfg_.Synopsis = "watches things & reports <them>.";
    cfg_.EnvPrefix = "TQUSAGETEST";
    cfg_.Init();
    cfg_.Add(&x_, "x", "an x");
    cfg_.Add(&thirty_, "thirty", "head of 30 bytes");
    cfg_.Add(&thirty_one_, "thirty-one", "head of 31 bytes");
    cfg_.Add(&esc_, "esc", "escapes");
    cfg_.Add(&multi_, "multi", "two lines");
    cfg_.Add(&secret_, "secret-opt", "hidden and sensitive");
    cfg_.Hide({"secret-opt"});
    cfg_.Sensitive({"secret-opt"});
    cfg_.Add(&token_, "api-token", "The token to use for API communications");
    cfg_.Sensitive({"api-token"});
    cfg_.Add(&proxy_, "proxy-uri", "a proxy");
    cfg_.Add(&long_, "a-very-long-option-name-beyond-27", "a long name");
  }

  Config cfg_;
  std::string x_ = "a";
  std::string thirty_ = "123456789012345678";
  std::string thirty_one_ = "123456789012345";
  std::string esc_ = "q\"b\\s\nl \xC3\xA9";
  std::string multi_;
  std::string secret_ = "s";
  std::string token_;
  std::string proxy_ = "http://u:p@proxy:3128";
  bool long_ = false;
};

TEST_F(UsageTest, UsageTextLayout) {
  ASSERT_TRUE(cfg_.Parse({"-api-token", "tok", "-multi", "l1\nl2", "-proxy-uri",
                          "socks5://me:pw@h:1080/", "-secret-opt=hush"})
                  .ok());
  const std::string want =
      "prog is watches things & reports <them>.\n"
      "\n"
      "  -a-very-long-option-name-beyond-27=\"false\"\n" +
      B(30) + " a long name\n" +                                                    //
      "  -api-token=\"\"" + B(15) + " The token to use for API communications\n" +  //
      "  -config-file=\"\"" + B(13) + " Read configuration from this array of files\n" +
      "  -esc=\"q\\\"b\\\\s\\nl \xC3\xA9\"" + B(9) + " escapes\n" +  // 21 characters, 22 bytes
      "  -help=\"false\"" + B(15) + " Show this usage message\n" + "  -help-json=\"false\"" +
      B(10) + " Show this usage message as JSON\n" + "  -multi=\"\"" + B(19) + " two lines\n" +
      "  -parameter-store-prefix=\"\"" + B(2) + " Parameter store prefixes comma separated\n" +
      "  -proxy-uri=\"http://u:****@proxy:3128\"\n" + B(30) + " a proxy\n" +
      "  -thirty=\"123456789012345678\" head of 30 bytes\n" +
      "  -thirty-one=\"123456789012345\"\n" + B(30) + " head of 31 bytes\n" +
      "  -version=\"false\"" + B(12) + " Show version and exit\n" +  //
      "  -x=\"a\"" + B(22) + " an x\n" +                             //
      "\n"
      "  Flag                         Current value\n"
      "--------------------------------------------\n"
      "  -a-very-long-option-name-beyond-27 \"false\"\n"
      "  -api-token" +
      B(18) + " \"<sensitive>\"\n" +  //
      "  -config-file" + B(16) + " \"\"\n" + "  -esc" + B(24) +
      " \"q\\\"b\\\\s\\nl \xC3\xA9\"\n" +               //
      "  -help" + B(23) + " \"false\"\n" +              //
      "  -help-json" + B(18) + " \"false\"\n" +         //
      "  -multi" + B(22) + " \"l1\\nl2\"\n" +           //
      "  -parameter-store-prefix" + B(5) + " \"\"\n" +  //
      "  -proxy-uri" + B(18) + " \"socks5://me:****@h:1080/\"\n" + "  -thirty" + B(21) +
      " \"123456789012345678\"\n" +                         //
      "  -thirty-one" + B(17) + " \"123456789012345\"\n" +  //
      "  -version" + B(20) + " \"false\"\n" +               //
      "  -x" + B(26) + " \"a\"\n";
  EXPECT_EQ(cfg_.UsageText(false), want);
}

TEST_F(UsageTest, HiddenOptionsOnlyWhenAskedForAndStillMasked) {
  ASSERT_TRUE(cfg_.Parse({"-secret-opt=hush"}).ok());
  const std::string pub = cfg_.UsageText(false);
  const std::string all = cfg_.UsageText(true);
  for (const std::string name : {"h", "build-version", "secret-opt"}) {
    EXPECT_THAT(pub, ::testing::Not(::testing::HasSubstr("  -" + name + "=")));
    EXPECT_THAT(all, ::testing::HasSubstr("  -" + name + "="));
  }
  EXPECT_THAT(all, ::testing::HasSubstr("  -secret-opt=\"s\"" + B(13) + " hidden and sensitive\n"));
  EXPECT_THAT(all, ::testing::HasSubstr("  -secret-opt" + B(17) + " \"<sensitive>\"\n"));
  EXPECT_THAT(all, ::testing::Not(::testing::HasSubstr("hush")));
}

TEST_F(UsageTest, EmptySynopsis) {
  cfg_.Synopsis = "";
  EXPECT_THAT(cfg_.UsageText(false), ::testing::StartsWith("prog is \n\n  -a-very-long"));
  EXPECT_THAT(cfg_.UsageJSONText(false, false),
              ::testing::StartsWith(R"({"name":"prog","version":"1.2.3","buildVersion":"b42",)"));
}

TEST_F(UsageTest, JsonUsageOnOneLine) {
  const std::string want =
      R"({"name":"prog","version":"1.2.3","synopsis":"watches things & reports <them>.",)"
      R"("buildVersion":"b42","options":[)"
      R"({"name":"a-very-long-option-name-beyond-27","description":"a long name","default":"false"},)"
      R"({"name":"api-token","description":"The token to use for API communications","default":""},)"
      R"({"name":"config-file","description":"Read configuration from this array of files",)"
      R"("default":""},)"
      R"({"name":"esc","description":"escapes","default":"q\"b\\s\nl )"
      "\xC3\xA9"
      R"("},)"
      R"({"name":"help","description":"Show this usage message","default":"false"},)"
      R"({"name":"help-json","description":"Show this usage message as JSON","default":"false"},)"
      R"({"name":"multi","description":"two lines","default":""},)"
      R"({"name":"parameter-store-prefix","description":"Parameter store prefixes comma separated",)"
      R"("default":""},)"
      R"({"name":"proxy-uri","description":"a proxy","default":"http://u:****@proxy:3128"},)"
      R"({"name":"thirty","description":"head of 30 bytes","default":"123456789012345678"},)"
      R"({"name":"thirty-one","description":"head of 31 bytes","default":"123456789012345"},)"
      R"({"name":"version","description":"Show version and exit","default":"false"},)"
      R"({"name":"x","description":"an x","default":"a"}]})"
      "\n";
  EXPECT_EQ(cfg_.UsageJSONText(false, false), want);
}

TEST(UsageJson, IndentedWithScopes) {
  Config cfg;
  cfg.Name = "prog";
  cfg.Version = "1.2.3";
  cfg.BuildVersion = "b42";
  cfg.ConfigFile = "/etc/a.conf";
  cfg.Init();
  std::string x = "<&>";
  cfg.Add(&x, "x", "use <x> & more");
  const std::string want = R"({
  "name": "prog",
  "version": "1.2.3",
  "buildVersion": "b42",
  "options": [
    {
      "name": "build-version",
      "description": "Show build version and exit",
      "default": "false",
      "scope": "hidden"
    },
    {
      "name": "config-file",
      "description": "Read configuration from this array of files",
      "default": "/etc/a.conf",
      "scope": "public"
    },
    {
      "name": "h",
      "description": "Show this usage message",
      "default": "false",
      "scope": "hidden"
    },
    {
      "name": "help",
      "description": "Show this usage message",
      "default": "false",
      "scope": "public"
    },
    {
      "name": "help-json",
      "description": "Show this usage message as JSON",
      "default": "false",
      "scope": "public"
    },
    {
      "name": "parameter-store-prefix",
      "description": "Parameter store prefixes comma separated",
      "default": "",
      "scope": "public"
    },
    {
      "name": "version",
      "description": "Show version and exit",
      "default": "false",
      "scope": "public"
    },
    {
      "name": "x",
      "description": "use <x> & more",
      "default": "<&>",
      "scope": "public"
    }
  ]
}
)";
  EXPECT_EQ(cfg.UsageJSONText(true, true), want);
}

TEST_F(UsageTest, UsageAndJsonUsageGoToStandardOutput) {
  auto r = testing::RunChild([&] { cfg_.Usage(false); });
  EXPECT_EQ(r.out, cfg_.UsageText(false));
  r = testing::RunChild([&] { cfg_.UsageJSON(true, true); });
  EXPECT_EQ(r.out, cfg_.UsageJSONText(true, true));
}

TEST_F(UsageTest, CurrentConfigurationHidesSecrets) {
  ASSERT_TRUE(cfg_.Parse({"-api-token", "tok", "-proxy-uri", "socks5://me:pw@h:1080"}).ok());
  cfg_.SetMultipleWithSource("api", {{"x", "from-api"}});
  const CurrentOptions current = cfg_.CurrentConfig();
  EXPECT_EQ(current.size(), 16u);  // every option, hidden ones included
  const auto& token = current.at("api-token");
  EXPECT_EQ(token.Value, "<sensitive>");
  EXPECT_EQ(token.Source, "args");
  EXPECT_TRUE(token.Sensitive);
  const auto& proxy = current.at("proxy-uri");
  EXPECT_EQ(proxy.Value, "socks5://me:****@h:1080");
  EXPECT_EQ(proxy.Source, "args");
  EXPECT_FALSE(proxy.Sensitive);
  EXPECT_EQ(current.at("x").Value, "from-api");
  EXPECT_EQ(current.at("x").Source, "api");
  EXPECT_EQ(current.at("secret-opt").Value, "<sensitive>");
  EXPECT_EQ(current.at("h").Value, "false");
  EXPECT_EQ(current.at("build-version").Source, "");
}

// An option that names an address is read as the one host or URL text it is (aggr-uri as a list
// of them): its password is everything between the user and the last '@' before the host,
// blanks, ':' and '@' included. Other options keep the free-text reading.
TEST(MaskOptionValue, ReadsAnAddressOptionAsOneAddressPerItem) {
  const struct {
    const char* name;
    const char* in;
    const char* out;
  } cases[] = {
      {"binding", "mon:pa ss@127.0.0.1:27017", "mon:****@127.0.0.1:27017"},
      {"binding", "mon: pa ss @127.0.0.1:27017", "mon:****@127.0.0.1:27017"},
      {"binding", "mon:p:a@b c@db1:27017", "mon:****@db1:27017"},
      {"binding", "mon:pa ss@h1:1,h2:2", "mon:****@h1:1,h2:2"},
      {"binding", "h1:27017,h2:27017", "h1:27017,h2:27017"},
      {"binding", "[::1]:27017,0:27018", "[::1]:27017,0:27018"},
      {"binding", "blue:s3 cr3t@(10.0.0.5:27017)", "blue:****@(10.0.0.5:27017)"},
      {"binding", "blue@(10.0.0.5:27017)", "blue@(10.0.0.5:27017)"},
      {"binding", "", ""},
      {"proxy-uri", "socks5://pu:PX SECRET@127.0.0.1:1080", "socks5://pu:****@127.0.0.1:1080"},
      {"proxy-uri", "http:// u: a:b@c @proxy:3128", "http:// u:****@proxy:3128"},
      {"proxy-uri", "http://proxy:3128", "http://proxy:3128"},
      {"security-gateway", "https://g:GW SECRET@gw.test:1237/", "https://g:****@gw.test:1237/"},
      {"security-gateway", "https://g:a ://b @gw.test/v1", "https://g:****@gw.test/v1"},
      {"api-uri", "https://api:a b/c@api.test/api", "https://api:****@api.test/api"},
      {"api-uri", "https://api.test/api?next=a@b", "https://api.test/api?next=a@b"},
      // A scheme the option does not take is part of the user information.
      {"api-uri", "mongodb://u:a b@h1,h2/db", "mongodb:****@h1,h2/db"},
      {"aggr-uri", "udp://a:p w@h1:8034,udp://b:q x@h2:8034", "udp:****@h1:8034,udp:****@h2:8034"},
      {"aggr-uri", "{RUNDIR}/tq-aggregator/ipc.gob,127.0.0.1:8034",
       "{RUNDIR}/tq-aggregator/ipc.gob,127.0.0.1:8034"},
      {"aggr-uri", "a:p w@h1:1,,h2:2,", "a:****@h1:1,,h2:2,"},
      // Other options show as written but for the password of a URL inside a word.
      {"host-tags", "env:prod,team", "env:prod,team"},
      {"host-tags", "env:prod,owner:dba@example.com", "env:prod,owner:dba@example.com"},
      {"host-tags", "env:prod,mongodb://mon:pw@h", "env:prod,mongodb://mon:****@h"},
      {"host-tags", "a:b@c,//mon:p@ss/x@h", "a:b@c,//mon:****@h"},
      {"host-tags", "mongodb://mon:pw@h1,team:dba@example.com",
       "mongodb://mon:****@h1,team:dba@example.com"},
      {"x", "see u:pw@h and //v:pw@i", "see u:pw@h and //v:****@i"},
      {"x", "https://h/a?next=x@y https://u@h", "https://h/a?next=x@y https://u@h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskOptionValue(c.name, c.in), c.out) << c.name << " " << c.in;
  }
}

// The usage text (defaults and current values), the JSON usage and the current configuration
// show an address option's password masked, blanks and all.
TEST(MaskOptionValue, EveryViewOfTheRegistryMasksAddressOptions) {
  Config cfg;
  cfg.Name = "prog";
  cfg.EnvPrefix = "TQMASKTEST";
  cfg.Init();
  std::string binding = "mon:DEF1 x@127.0.0.1:27017", proxy, gateway, api = "https://api.test/api";
  StringSlice aggr({"udp://a:DEF2 x@h1:8034", "h2:8034"});
  cfg.Add(&binding, "binding", "b");
  cfg.Add(&proxy, "proxy-uri", "p");
  cfg.Add(&gateway, "security-gateway", "g");
  cfg.Add(&api, "api-uri", "a");
  cfg.Add(&aggr, "aggr-uri", "ag");
  {
    testing::ScopedEnv env(
        {std::pair<std::string, std::string>("TQMASKTEST_BINDING", "mon:pa SS7 x@db2:27017")});
    const kit::Status parsed = cfg.Parse({"-proxy-uri=socks5://pu:PX7 SECRET@127.0.0.1:1080",
                                          "-security-gateway=https://g:GW7 SECRET@gw.test:1237/",
                                          "-aggr-uri=udp://a:AG7 x@h1:8034,h2:8034"});
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  }
  // Before the usage texts, which forget the sources.
  const CurrentOptions options = cfg.CurrentConfig();
  EXPECT_EQ(options.at("binding").Value, "mon:****@db2:27017");
  EXPECT_EQ(options.at("binding").Source, "environ");
  EXPECT_EQ(options.at("aggr-uri").Value, "udp:****@h1:8034,h2:8034");
  std::string current;
  for (const auto& [name, option] : options) current += option.Value + "\n";
  const std::string usage = cfg.UsageText(true);
  const std::string json = cfg.UsageJSONText(true, false);
  for (const std::string& shown : {usage, json, current}) {
    for (const char* secret : {"DEF1", "DEF2", "SS7", "PX7", "GW7", "AG7"}) {
      EXPECT_THAT(shown, ::testing::Not(::testing::HasSubstr(secret))) << shown;
    }
  }
  EXPECT_THAT(usage, ::testing::HasSubstr("  -binding=\"mon:****@127.0.0.1:27017\""));
  EXPECT_THAT(usage, ::testing::HasSubstr("  -aggr-uri=\"udp:****@h1:8034,h2:8034\""));
  EXPECT_THAT(usage, ::testing::HasSubstr("  -binding" + B(20) + " \"mon:****@db2:27017\"\n"));
  EXPECT_THAT(usage, ::testing::HasSubstr("  -proxy-uri" + B(18) +
                                          " \"socks5://pu:****@127.0.0.1:1080\"\n"));
  EXPECT_THAT(usage, ::testing::HasSubstr("  -security-gateway" + B(11) +
                                          " \"https://g:****@gw.test:1237/\"\n"));
  EXPECT_THAT(usage, ::testing::HasSubstr("  -api-uri" + B(20) + " \"https://api.test/api\"\n"));
  EXPECT_THAT(json, ::testing::HasSubstr(R"("default":"udp:****@h1:8034,h2:8034")"));
}

TEST(CommandLineErrors, DoNotShowSecrets) {
  // An option value object that refuses everything, holding a secret or a URI.
  class Refusing : public Value {
   public:
    kit::Status Set(std::string_view) override { return kit::Error("bad"); }
    std::string String() const override { return ""; }
  };
  Config cfg;
  cfg.Name = "prog";
  cfg.Init();
  Refusing token, uri;
  cfg.Var(&token, "token", "");
  cfg.Sensitive({"token"});
  cfg.Var(&uri, "uri", "");
  auto status = cfg.Parse({"-token", "hunter2"});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "invalid value \"<sensitive>\" for flag -token: bad");
  status = cfg.Parse({"-uri", "http://u:hunter2@h"});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "invalid value \"http://u:****@h\" for flag -uri: bad");
  // An error reads a value that is no address as any text that may hold a login.
  status = cfg.Parse({"-uri", "u:hunter2@h"});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "invalid value \"u:****@h\" for flag -uri: bad");
}

}  // namespace
}  // namespace tq::config
