// The database-agent table's own rules and the metric-name component of object names.
#include "runtime/dbagent/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/config/config.h"
#include "foundation/digest/digest.h"

namespace tq::dbagent {
namespace {

using ::testing::ElementsAre;

// A registry with the database-agent table (environment prefix TQDBAGENTTEST).
std::unique_ptr<config::Config> Registry() {
  // Each registry goes through Init before RegisterOptions, which needs it. Registering also puts
  // the process-wide `options` back to its defaults, so building a registry doubles as the reset
  // between cases.
  auto cfg = std::make_unique<config::Config>();
  cfg->Name = "tq-mongo-metrics";
  cfg->EnvPrefix = "TQDBAGENTTEST";
  cfg->Init();
  RegisterOptions(*cfg);
  return cfg;
}

class DbagentOptionsTest : public ::testing::Test {
 protected:
  // The environment outlives a test, so the variable is removed here, where it also happens after
  // an ASSERT has left the test body early.
  ~DbagentOptionsTest() override { ::unsetenv("TQDBAGENTTEST_TAG_BLACKLIST"); }

  // Declared before `cfg_`, which binds to the object it owns; members are initialised in
  // declaration order.
  std::unique_ptr<config::Config> owned_ = Registry();
  config::Config& cfg_ = *owned_;
};

TEST_F(DbagentOptionsTest, DenylistAndBlacklistAreOneListAndTheLastGivenWins) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"uuid"}},
      {{"--tag-denylist=a,b"}, {"a", "b"}},
      {{"--tag-blacklist=a,b"}, {"a", "b"}},
      {{"--tag-denylist=x", "--tag-blacklist=a,b"}, {"a", "b"}},
      {{"--tag-blacklist=a,b", "--tag-denylist=x"}, {"x"}},
  };
  for (const Case& c : cases) {
    // A new registry per case, because a list given by the previous case would otherwise still
    // stand in `options`. With both names given, "x" then "a,b" must leave just a and b: the later
    // list replaces the earlier one and is not appended to it.
    const auto cfg = Registry();
    ASSERT_TRUE(cfg->Parse(c.args).ok());
    EXPECT_EQ(options.tag_denylist.Items(), c.want) << ::testing::PrintToString(c.args);
    EXPECT_EQ(cfg->CurrentConfig().at("tag-blacklist").Value,
              cfg->CurrentConfig().at("tag-denylist").Value);
  }
}

TEST_F(DbagentOptionsTest, DeprecatedNameFromTheEnvironmentYieldsToTheCommandLine) {
  ::setenv("TQDBAGENTTEST_TAG_BLACKLIST", "env1,env2", 1);
  ASSERT_TRUE(cfg_.Parse(std::vector<std::string>{}).ok());
  EXPECT_THAT(options.tag_denylist.Items(), ElementsAre("env1", "env2"));

  // The variable is still set while this second registry parses, so both sources compete for the
  // one list. The old name reports "args" although the command line gave the new name.
  const auto cfg = Registry();
  ASSERT_TRUE(cfg->Parse({"--tag-denylist=cmd"}).ok());
  EXPECT_THAT(options.tag_denylist.Items(), ElementsAre("cmd"));
  EXPECT_EQ(cfg->CurrentConfig().at("tag-blacklist").Source, "args");
}

TEST_F(DbagentOptionsTest, TagDelimitersTakeAtMostTwoBytes) {
  const kit::Status refused = cfg_.Parse({"--tag-delimiters=:;,"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "invalid value \":;,\" for flag -tag-delimiters: too many delimiters provided");
  // Three bytes were refused, and the delimiters in force before the call are still there.
  EXPECT_EQ(digest::TagDelimiters().String(), "= ");
  ASSERT_TRUE(cfg_.Parse({"--tag-delimiters=:"}).ok());
  // A single delimiter is filled up with a blank as the second byte.
  EXPECT_EQ(digest::TagDelimiters().String(), ": ");
}

TEST_F(DbagentOptionsTest, ObjectNamesBecomeOneMetricNameComponent) {
  struct Case {
    const char* name;
    const char* digested;  // digest-metrics on
    const char* plain;     // digest-metrics off
  } cases[] = {
      {"  db12 ", "db?", "db12"},
      {"Orders.2024-01", "orders_?_?", "orders_2024_01"},
      {"log\xC2\xA0\xE3\x80\x80", "log", "log"},  // Unicode blanks at the end are trimmed too
      {"\tshop \n", "shop", "shop"},
      {"$%&", "_", "_"},
      {"", "_", "_"},
      {"   ", "_", "_"},
      {"42", "?", "42"},
  };
  // Every name runs under both settings, on the same registry, since the later Parse replaces the
  // flag. "Orders.2024-01" becomes "orders_2024_01" with digesting off; with it on, each run of
  // digits turns into one "?", giving "orders_?_?".
  for (const Case& c : cases) {
    ASSERT_TRUE(cfg_.Parse({"--digest-metrics=true"}).ok());
    EXPECT_EQ(ObjectNameToMetricComponent(c.name), c.digested) << c.name;
    ASSERT_TRUE(cfg_.Parse({"--digest-metrics=false"}).ok());
    EXPECT_EQ(ObjectNameToMetricComponent(c.name), c.plain) << c.name;
  }
}

}  // namespace
}  // namespace tq::dbagent
