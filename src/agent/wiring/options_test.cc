// This agent's option table as the registry shows it, the mode rules, the clamps and the first
// feature states.
#include "agent/wiring/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/config/clamp.h"
#include "foundation/config/config.h"
#include "foundation/log/capture.h"
#include "runtime/features/features.h"

namespace tq::wiring {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Builds a registry that is ready for Parse. Registration resets the shared `options` object, so
// each call also discards what earlier cases parsed or the mode rules changed. Several registries
// write to that one object, so a test should read `options` only after parsing the registry it
// built last.
std::unique_ptr<config::Config> Registry() {
  auto cfg = std::make_unique<config::Config>();
  FillIdentity(*cfg);
  cfg->EnvPrefix = "TQWIRINGTEST";  // no variable of the machine running the test applies
  // Removes the two paths FillIdentity set, so configuration files on the test machine don't take
  // part. Both overrides have to follow FillIdentity, which would overwrite them, and are in place
  // before Init.
  cfg->ConfigFile.clear();
  cfg->Init();
  RegisterOptions(*cfg);
  return cfg;
}

// Names, defaults and help texts are spelled out again instead of being shared with the
// registration code, so an accidental change to one of them fails here. An intended change has to
// be made in both places.
TEST(OptionsTest, EveryOptionWithItsDefaultHelpTextAndVisibility) {
  struct Row {
    const char* name;
    // Defaults are compared as the registry's text, whatever the type of the field: 47 seconds is
    // "47s", a zero duration is "0s" and an empty list is "".
    const char* def;
    const char* help;
    bool hidden;
  } rows[] = {
      {"enable-cluster", "true", "Aggregate metrics from Replica Set nodes to a virtual host",
       true},
      {"enable-processlist", "true", "Enable polling for currently running queries", true},
      {"enable-tablesize", "auto", "Enable polling for table and index sizes", false},
      {"enable-replset", "true", "Enable tracking of replica set status, including state and delay",
       false},
      {"disable-pileup-detector", "true", "Disable pile-up fault detector", true},
      {"send-faults", "true", "Send events to the API when we detect a new fault.", true},
      {"digest-sort", "aggressive",
       "What to sort; polite sorts highly variable fields of insert/update, and aggresive all "
       "field of find/insert/update",
       false},
      {"digest-strip", "aggressive",
       "What to digest down to '?'; polite strips 2nd level of highly variable fields of "
       "insert/update, and aggressive all levels",
       false},
      {"digest-tags", "", "UNUSED", true},
      {"enable-explains", "auto", "Enable explain() of sample queries", false},
      {"enable-offhost", "false", "Fetch query metrics by polling `top`, `profiler` or `slow-log`",
       false},
      {"enable-offhost-top", "false", "DEPRECATED, will be removed Aug 2019", true},
      {"profiler-block-dbs", "",
       "List of comma separated database names to ignore when polling profile", false},
      {"profiler-allow-dbs", "",
       "List of comma separated database names to monitor when polling profile, excluding all "
       "others. Disables `profiler-block-dbs`",
       false},
      {"get-databases-int", "47s", "Time to wait between updates to the list of tracked databases",
       false},
      {"get-tables-int", "53s", "Time to wait between updates to the list of tracked tables",
       false},
      {"max-tables-per-ranking", "0", "DEPRECATED", true},
      {"get-tables-per-int", "20", "Max number of database table list updates per interval.",
       false},
      {"get-table-data-per-int", "1", "Max number of table data updates per interval.", false},
      {"time-size-abort", "2s",
       "Max execution time for an individual query before aborting polling for size metrics",
       false},
      {"max-db-conns-threshold", "95",
       "Percent threshold for db connections event detector. Defaults to 95", false},
      {"update-variables", "15", "How frequently to capture update variables in seconds.", false},
      {"long-running-event-threshold", "0s",
       "The threshold time for triggering events on long running queries. Defaults to 0 which "
       "means disabled",
       false},
  };
  // Nothing is parsed in this test, so what the registry shows are the plain defaults.
  const auto cfg = Registry();
  const std::string all = cfg->UsageText(/*show_hidden=*/true);
  const std::string shown = cfg->UsageText(/*show_hidden=*/false);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const config::Flag* flag = cfg->Lookup(r.name);
    // Ends the test on a missing option, because the next lines read through the pointer.
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(flag->def_value, r.def);
    EXPECT_EQ(flag->usage, r.help);
    // The leading dash and the closing "=" keep the search exact. A bare "enable-offhost" would
    // also be found inside "enable-offhost-top", and "profiler-block-dbs" also occurs in the help
    // text of another option.
    const std::string entry = std::string("  -") + r.name + "=";
    EXPECT_THAT(all, HasSubstr(entry));
    // A hidden option must be in the full text and missing from the short one. Checking both tells
    // a hidden option from one that was never registered.
    if (r.hidden) {
      EXPECT_THAT(shown, Not(HasSubstr(entry)));
    } else {
      EXPECT_THAT(shown, HasSubstr(entry));
    }
  }
}

// Covers the identity, then one accepted and one refused text for each of the five choices. The
// accepted texts go through a single Parse, the refused ones through a registry each.
TEST(OptionsTest, IdentityAndChoices) {
  const auto cfg = Registry();
  EXPECT_EQ(cfg->Name, "tq-mongo-metrics");
  EXPECT_EQ(cfg->Version, "1.8.438");
  EXPECT_THAT(cfg->Synopsis, HasSubstr("--license"));
  // The usage names the program once, then reads on into the synopsis.
  EXPECT_THAT(cfg->UsageText(/*show_hidden=*/false),
              ::testing::StartsWith("tq-mongo-metrics is a long-running agent that watches one "
                                    "MongoDB server"));
  // A separate object is needed because Registry() replaces the configuration files and the
  // environment prefix that are checked here.
  config::Config identity;
  FillIdentity(identity);
  EXPECT_EQ(identity.ConfigFile,
            "/etc/tessaloquin/tq-mongo-metrics.conf,/etc/tessaloquin/global.conf");
  EXPECT_EQ(identity.EnvPrefix, "TQ");
  EXPECT_EQ(identity.ParameterStorePrefix, "");

  // Every choice takes its allowed texts and refuses others with the loader's error.
  ASSERT_TRUE(cfg->Parse({"--enable-offhost=slow-log", "--enable-tablesize=true",
                          "--enable-explains=false", "--digest-sort=none", "--digest-strip=polite",
                          "--profiler-allow-dbs=a,b", "--get-databases-int=5m"})
                  .ok());
  EXPECT_TRUE(options.enable_offhost.Is("slow-log"));
  EXPECT_TRUE(options.enable_tablesize.Is("true"));
  EXPECT_TRUE(options.enable_explains.Is("false"));
  // "none" is level 0 and "polite" is level 1 in the maps RegisterOptions installs.
  EXPECT_EQ(options.digest_sort.Int(), 0);
  EXPECT_EQ(options.digest_strip.Int(), 1);
  // The single argument "a,b" is split at the comma and keeps its order.
  EXPECT_EQ(options.profiler_allow_dbs.Items(), (std::vector<std::string>{"a", "b"}));
  // "5m" is read as five minutes, and chrono converts the units for the comparison with the
  // nanosecond field.
  EXPECT_EQ(options.get_databases_int, std::chrono::minutes(5));

  // The refusal names every allowed text, in byte order.
  const struct {
    const char* arg;
    // The whole message is compared. Its list includes the default as well as the texts passed
    // next to it: enable-offhost is built from "false" plus three others, and all four are named.
    const char* error;
  } refused[] = {
      {"--enable-offhost=foo",
       R"(invalid value "foo" for flag -enable-offhost: value not allowed (allowed: false, )"
       "profiler, slow-log, top)"},
      {"--enable-explains=yes",
       R"(invalid value "yes" for flag -enable-explains: value not allowed (allowed: auto, )"
       "false, true)"},
      {"--enable-tablesize=maybe",
       R"(invalid value "maybe" for flag -enable-tablesize: value not allowed (allowed: auto, )"
       "false, true)"},
      {"--digest-sort=everything2",
       R"(invalid value "everything2" for flag -digest-sort: value not allowed (allowed: )"
       "aggressive, everything, none, polite)"},
      {"--digest-strip=everything",
       R"(invalid value "everything" for flag -digest-strip: value not allowed (allowed: )"
       "aggressive, none, polite)"},
  };
  for (const auto& c : refused) {
    // A new registry for each case, so a failed parse can't influence the next one.
    const auto again = Registry();
    const kit::Status st = again->Parse({c.arg});
    // Has to stop here on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(st.ok()) << c.arg;
    EXPECT_EQ(st.error().text(), c.error);
  }
}

// One row of the rule table: arguments and runtime view go in, the final option texts and derived
// values come out. Arguments are parsed on top of the defaults, so a row names only what it
// changes.
struct ModeCase {
  const char* name;
  std::vector<std::string> args;
  RuntimeModeView runtime;
  // Expected after the rules.
  const char* offhost;
  const char* explains;
  // Sort levels run from 0 to 3 and strip levels from 0 to 2. Only the sort level can be raised by
  // a rule, which is why the slow-log row expects 3 next to 0.
  int64_t sort_level;
  int64_t strip_level;
  size_t capacity;
  // Read back from the runtime view the rules were given, since ModeResult doesn't carry it.
  bool disable_sampling_text;
  const char* line;
};

// Several rows check how rules act on each other. The deprecated switch alone yields "top",
// capacity 40 and explains "false", while together with "profiler" it changes nothing and the
// capacity stays 400. The two rows with sampling off differ only in dyn_sample_text, which decides
// between "false" and the untouched "auto".
TEST(ModeRulesTest, Table) {
  const ModeCase cases[] = {
      {"defaults", {}, {}, "false", "auto", 2, 2, 400, false, "Query capture mode: sniffer"},
      {"slow-log sorts everything whatever was given",
       {"--enable-offhost=slow-log", "--digest-sort=none", "--digest-strip=none"},
       {},
       "slow-log",
       "false",
       3,
       0,
       400,
       false,
       "Query capture mode: slow-log"},
      {"the deprecated top switch turns sniffer mode into top",
       {"--enable-offhost-top"},
       {},
       "top",
       "false",
       2,
       2,
       40,
       false,
       "Query capture mode: top"},
      {"the deprecated top switch leaves another off-host mode alone",
       {"--enable-offhost-top", "--enable-offhost=profiler", "--enable-explains=true"},
       {},
       "profiler",
       "false",
       2,
       2,
       400,
       false,
       "Query capture mode: profiler"},
      {"explains forced on stay on in sniffer mode",
       {"--enable-explains=true", "--digest-sort=polite"},
       {},
       "false",
       "true",
       1,
       2,
       400,
       false,
       "Query capture mode: sniffer"},
      {"sampling off means no explain",
       {},
       {.disable_sampling = true},
       "false",
       "false",
       2,
       2,
       400,
       false,
       "Query capture mode: sniffer"},
      {"sampling off with dyn-sample-text keeps explains",
       {},
       {.disable_sampling = true, .dyn_sample_text = true},
       "false",
       "auto",
       2,
       2,
       400,
       false,
       "Query capture mode: sniffer"},
      {"comment mode carries no sample text",
       {},
       {.comment_mode = true, .disable_sampling_text = false},
       "false",
       "auto",
       2,
       2,
       400,
       true,
       "Query capture mode: sniffer"},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Registers anew for each row, because the rules write into `options` and would otherwise
    // leave, for example, explains switched off for the next row.
    const auto cfg = Registry();
    ASSERT_TRUE(cfg->Parse(c.args).ok());
    // A copy, because the rules may set disable_sampling_text and the table is const.
    RuntimeModeView runtime = c.runtime;
    const ModeResult r = ApplyModeRules(options, runtime);
    EXPECT_EQ(options.enable_offhost.String(), c.offhost);
    EXPECT_EQ(options.enable_explains.String(), c.explains);
    EXPECT_EQ(r.digest_sort_level, c.sort_level);
    EXPECT_EQ(r.digest_strip_level, c.strip_level);
    EXPECT_EQ(r.sample_channel_capacity, c.capacity);
    EXPECT_EQ(runtime.disable_sampling_text, c.disable_sampling_text);
    EXPECT_EQ(r.capture_mode_line, c.line);
  }
}

// Each clamped option at the smallest value it takes, -1, 0 and the largest (run under UBSan in
// the sanitizer build, where an overflow ends the test).
TEST(ClampOptionsTest, PeriodsAndCountsAreKeptUsableWithOneWarningEach) {
  using std::chrono::nanoseconds;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    const char* option;
    // Pointers to members let one loop cover both field types. Each row sets exactly one of the
    // two and leaves the other null.
    int64_t Options::*count;
    nanoseconds Options::*period;
    int64_t given;
    // The value expected after the clamp. For periods both numbers are nanosecond counts, so one
    // second is 1'000'000'000.
    int64_t used;
  } cases[] = {
      {"get-databases-int", nullptr, &Options::get_databases_int, kMin, 1'000'000'000},
      {"get-databases-int", nullptr, &Options::get_databases_int, -1, 1'000'000'000},
      {"get-databases-int", nullptr, &Options::get_databases_int, 0, 1'000'000'000},
      {"get-databases-int", nullptr, &Options::get_databases_int, kMax, config::kMaxPeriod.count()},
      {"get-tables-int", nullptr, &Options::get_tables_int, kMin, 1'000'000'000},
      {"get-tables-int", nullptr, &Options::get_tables_int, -1, 1'000'000'000},
      {"get-tables-int", nullptr, &Options::get_tables_int, 0, 1'000'000'000},
      {"get-tables-int", nullptr, &Options::get_tables_int, kMax, config::kMaxPeriod.count()},
      {"get-tables-per-int", &Options::get_tables_per_int, nullptr, kMin, 1},
      {"get-tables-per-int", &Options::get_tables_per_int, nullptr, -1, 1},
      {"get-tables-per-int", &Options::get_tables_per_int, nullptr, 0, 1},
      {"get-tables-per-int", &Options::get_tables_per_int, nullptr, kMax, config::kMaxCapacity},
      {"get-table-data-per-int", &Options::get_table_data_per_int, nullptr, kMin, 1},
      {"get-table-data-per-int", &Options::get_table_data_per_int, nullptr, -1, 1},
      {"get-table-data-per-int", &Options::get_table_data_per_int, nullptr, 0, 1},
      {"get-table-data-per-int", &Options::get_table_data_per_int, nullptr, kMax,
       config::kMaxCapacity},
      {"update-variables", &Options::update_variables, nullptr, kMin, 1},
      {"update-variables", &Options::update_variables, nullptr, -1, 1},
      {"update-variables", &Options::update_variables, nullptr, 0, 1},
      {"update-variables", &Options::update_variables, nullptr, kMax, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + std::to_string(c.given));
    // The other fields stay at their defaults, which are within range, so a warning can only come
    // from the field under test.
    Options o;
    if (c.count != nullptr) o.*c.count = c.given;
    if (c.period != nullptr) o.*c.period = nanoseconds(c.given);
    // Starts right before the clamps so that only their lines are counted.
    log::ScopedCapture capture;
    ClampOptions(o);
    EXPECT_EQ(c.count != nullptr ? o.*c.count : (o.*c.period).count(), c.used);
    // An unchanged value must log nothing. That is so for update-variables at kMax, whose upper
    // bound is the type's maximum.
    if (c.given == c.used) {
      EXPECT_TRUE(capture.Lines().empty());
    } else {
      ASSERT_EQ(capture.Lines().size(), 1u);
      EXPECT_THAT(capture.Text(), HasSubstr(std::string("option ") + c.option + ": "));
    }
  }
  // The loop checks only the start of the message, so the full wording, with the old and the new
  // value, is checked once here.
  log::ScopedCapture capture;
  Options o;
  o.update_variables = 0;
  ClampOptions(o);
  EXPECT_THAT(capture.Text(), HasSubstr("option update-variables: 0 is out of range, using 1"));

  // Drops the line logged above. The defaults must pass without a warning, or an agent started
  // with no options would log one whenever it clamps.
  capture.Clear();
  Options defaults;
  ClampOptions(defaults);
  EXPECT_TRUE(capture.Lines().empty());
  EXPECT_EQ(defaults.get_databases_int, std::chrono::seconds(47));
}

// The feature registry is shared by the whole process, so it is emptied before and after each test
// to keep features from leaking into others.
class FeaturesTest : public ::testing::Test {
 protected:
  void SetUp() override { features::ResetForTesting(); }
  void TearDown() override { features::ResetForTesting(); }

  // Turns the snapshot into a map from name to state, so the checks don't depend on the order of
  // registration.
  static std::map<std::string, std::string> States() {
    std::map<std::string, std::string> states;
    for (const api::AgentFeature& f : features::Snapshot()) states[f.Name] = f.State;
    return states;
  }
};

// Follows the start-up order of register, parse, apply the rules and set up the features, and
// checks the states at its end.
TEST_F(FeaturesTest, FirstStatesFollowTheFinalOptions) {
  struct Case {
    std::vector<std::string> args;
    const char* query_metrics;
    const char* explain;
    const char* processlist;
  } cases[] = {
      {{}, "Disabled", "Initializing", "Initializing"},
      {{"--enable-offhost=profiler", "--enable-explains=true", "--enable-processlist=false"},
       "Initializing",
       "Disabled",
       "Disabled"},
      {{"--enable-explains=false"}, "Disabled", "Disabled", "Initializing"},
  };
  for (const Case& c : cases) {
    // SetUp runs once for the whole test, but each pass of this loop registers the same names
    // again.
    features::ResetForTesting();
    const auto cfg = Registry();
    ASSERT_TRUE(cfg->Parse(c.args).ok());
    // The default view has sampling on and comment mode off, so only the arguments decide the
    // outcome.
    RuntimeModeView runtime;
    // Must run before InitFeatures. In the profiler case the argument asks for explains, the rules
    // turn them off, and the expected state is therefore "Disabled".
    ApplyModeRules(options, runtime);
    // A null ticker means no report loop runs.
    const AgentFeatures f = InitFeatures({}, nullptr, options);
    ASSERT_TRUE(f.query_metrics && f.explain && f.processlist && f.runtime.db_connection);
    const auto states = States();
    // at() throws for a missing name, so an unregistered feature fails the test instead of
    // comparing as an empty text.
    EXPECT_EQ(states.at("Query Metrics"), c.query_metrics);
    EXPECT_EQ(states.at("Explain Query Samples"), c.explain);
    EXPECT_EQ(states.at("DB Processlist"), c.processlist);
    // For the runtime's own features only their presence is checked, since their states don't
    // depend on this agent's options.
    EXPECT_EQ(states.count("DB Connection"), 1u);
    EXPECT_EQ(states.count("Query Samples"), 1u);
  }
}

}  // namespace
}  // namespace tq::wiring
