// The shared option tables as the registry shows and fills them, and the clamps of the sizing
// options.
#include "runtime/metricagent/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/config/clamp.h"
#include "foundation/config/config.h"
#include "foundation/digest/digest.h"
#include "foundation/log/capture.h"
#include "runtime/dbagent/options.h"

namespace tq::metricagent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::string ReadTestdata(const std::string& name) {
  const std::filesystem::path path =
      std::filesystem::path(TQ_SOURCE_DIR) / "src/runtime/metricagent/testdata" / name;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A registry of the program `name` (environment prefix TQOPTIONSTEST) with both tables.
std::unique_ptr<config::Config> Registry(std::string name = "tq-mongo-metrics",
                                         StartupOptions* startup = nullptr) {
  auto cfg = std::make_unique<config::Config>();
  cfg->Name = std::move(name);
  cfg->Synopsis = "a test agent.";
  cfg->EnvPrefix = "TQOPTIONSTEST";
  cfg->Init();
  const StartupOptions s = RegisterOptions(*cfg);
  if (startup != nullptr) *startup = s;
  return cfg;
}

class OptionsTest : public ::testing::Test {
 protected:
  OptionsTest() : owned_(Registry("tq-mongo-metrics", &startup_)), cfg_(*owned_) {}

  StartupOptions startup_;
  std::unique_ptr<config::Config> owned_;
  config::Config& cfg_;
};

TEST_F(OptionsTest, UsageTextsShowEveryOptionWithItsDefaultAndUsage) {
  ASSERT_TRUE(cfg_.Parse(std::vector<std::string>{}).ok());
  EXPECT_EQ(cfg_.UsageText(/*show_hidden=*/true), ReadTestdata("usage_all.golden"));
  EXPECT_EQ(cfg_.UsageText(/*show_hidden=*/false), ReadTestdata("usage_public.golden"));
}

TEST(BindingUsageTest, NamesTheQueryAgentOfTheProgram) {
  struct Case {
    const char* program;
    const char* usage;
  } cases[] = {
      {"tq-mongo-metrics", "The bindings given to tq-mongo-query for this host"},
      {"tq-metrics-metrics", "The bindings given to tq-query-metrics for this host"},
      {"tq-mongo-agent", "The bindings given to tq-mongo-agent for this host"},
  };
  for (const Case& c : cases) {
    const auto cfg = Registry(c.program);
    ASSERT_NE(cfg->Lookup("binding"), nullptr);
    EXPECT_EQ(cfg->Lookup("binding")->usage, c.usage);
  }
}

template <class T>
std::string Text(const T& v) {
  if constexpr (std::is_base_of_v<config::Value, T>) {
    return v.String();
  } else {
    return config::internal::KindText(v);
  }
}

// Each option set on the command line reaches the variable the start-up and the tasks read.
TEST_F(OptionsTest, EachOptionFillsItsOwnVariable) {
  const Options& m = options;
  const dbagent::Options& d = dbagent::options;
  const StartupOptions& s = startup_;
  struct Case {
    const char* option;
    const char* value;  // in its text form
    std::function<std::string()> variable;
  } cases[] = {
      {"credentials-file", "/etc/c_%h.json", [&] { return Text(m.credentials_file); }},
      {"aggr-bin-proto", "false", [&] { return Text(m.aggr_bin_proto); }},
      {"sample-batch-size", "3", [&] { return Text(*s.sample_batch_size); }},
      {"fault-duration", "1m30s", [&] { return Text(m.fault_duration); }},
      {"fault-interlude", "3m0s", [&] { return Text(m.fault_interlude); }},
      {"robust-rate", "2.5", [&] { return Text(m.robust_rate); }},
      {"robust-timeout", "7s", [&] { return Text(m.robust_timeout); }},
      {"aggr-uri", "127.0.0.1:9,/run/a.gob", [&] { return Text(m.aggr_uri); }},
      {"binding", "b1", [&] { return Text(m.binding); }},
      {"proxy-uri", "http://proxy:3128", [&] { return Text(m.proxy_uri); }},
      {"api-uri", "https://api.test/api", [&] { return Text(m.api_uri); }},
      {"override-os-certs", "true", [&] { return Text(m.override_os_certs); }},
      {"skip-certs", "true", [&] { return Text(m.skip_certs); }},
      {"api-token", "tok", [&] { return Text(m.api_token); }},
      {"query-obfuscation", "2", [&] { return Text(m.query_obfuscation); }},
      {"max-digest-length", "-1", [&] { return Text(*s.max_digest_length); }},
      {"log-dir", "/tmp/logs", [&] { return Text(m.log_dir); }},
      {"log-type", "stderr", [&] { return Text(m.log_type); }},
      {"log-max-size", "11", [&] { return Text(m.log_max_size); }},
      {"log-max-backups", "12", [&] { return Text(m.log_max_backups); }},
      {"profiling", "cpu/30s", [&] { return Text(m.profiling); }},
      {"fetch-config", "false", [&] { return Text(m.fetch_config); }},
      {"lock-dir", "/tmp/lock", [&] { return Text(m.lock_dir); }},
      {"pid-dir", "/tmp/pid", [&] { return Text(m.pid_dir); }},
      {"run-dir", "/tmp/run", [&] { return Text(m.run_dir); }},
      {"event-resend-period", "10m0s", [&] { return Text(m.event_resend_period); }},
      {"max-query-slots", "13", [&] { return Text(m.max_query_slots); }},
      {"strip-columns-regexp", "all", [&] { return Text(*s.strip_columns_regexp); }},
      {"strip-columns-regexp-insert", "ins", [&] { return Text(*s.strip_columns_regexp_insert); }},
      {"strip-columns-regexp-select", "sel", [&] { return Text(*s.strip_columns_regexp_select); }},
      {"strip-columns-regexp-update", "upd", [&] { return Text(*s.strip_columns_regexp_update); }},
      {"digest-protect-regexp", "prot", [&] { return Text(*s.digest_protect_regexp); }},
      {"top-table-limit", "14", [&] { return Text(m.top_table_limit); }},
      {"top-schema-limit", "15", [&] { return Text(m.top_schema_limit); }},
      {"disable-sampling", "true", [&] { return Text(m.disable_sampling); }},
      {"dyn-sample-text", "true", [&] { return Text(m.dyn_sample_text); }},
      {"query-whitelist-pattern", "white", [&] { return Text(m.query_whitelist_pattern); }},
      {"query-blacklist-pattern", "black", [&] { return Text(m.query_blacklist_pattern); }},
      {"disable-sampling-text", "true", [&] { return Text(m.disable_sampling_text); }},
      {"security-gateway", "https://gw:1237", [&] { return Text(*s.security_gateway); }},
      {"query-comment-pattern", "*", [&] { return Text(*s.query_comment_pattern); }},
      {"sample-text-whitelist", "42, ff", [&] { return Text(*s.sample_text_whitelist); }},
      {"host-tags", "t1,t2", [&] { return Text(m.host_tags); }},
      {"tags-sync-mode", "mirror", [&] { return Text(*s.tags_sync_mode); }},
      {"license", "true", [&] { return Text(d.license); }},
      {"help-secret", "true", [&] { return Text(d.help_secret); }},
      {"log-level", "6", [&] { return Text(d.log_level); }},
      {"disable-tagging", "true", [&] { return Text(d.disable_tagging); }},
      {"disable-db-metrics", "true", [&] { return Text(d.disable_db_metrics); }},
      {"disable-user-metrics", "true", [&] { return Text(d.disable_user_metrics); }},
      {"disable-caller-metrics", "true", [&] { return Text(d.disable_caller_metrics); }},
      {"host-id", "18446744073709551615", [&] { return Text(d.host_id); }},
      {"digest-metrics", "false", [&] { return Text(d.digest_metrics); }},
      {"digest-hex-in-object-names", "false", [&] { return Text(d.digest_hex_in_object_names); }},
      {"digest-stopwords", "stop,halt", [&] { return Text(d.digest_stopwords); }},
      {"max-sample-slots", "16", [&] { return Text(d.max_sample_slots); }},
      {"tag-delimiters", ":;", [&] { return Text(digest::TagDelimiters()); }},
      {"max-tag-slots", "17", [&] { return Text(d.max_tag_slots); }},
      {"tag-denylist", "db,user", [&] { return Text(d.tag_denylist); }},
      {"tag-allowlist", "app", [&] { return Text(d.tag_allowlist); }},
      {"enable-query-tags", "false", [&] { return Text(d.enable_query_tags); }},
      {"dry-run", "true", [&] { return Text(d.dry_run); }},
      {"max-avg-digest-rate", "12.5", [&] { return Text(d.max_avg_digest_rate); }},
      {"sample-interval", "60", [&] { return Text(d.sample_interval); }},
      {"sample-min-family-time", "0.5", [&] { return Text(d.sample_min_family_time); }},
      {"sample-rate-limit", "18", [&] { return Text(d.sample_rate_limit); }},
      {"max-sample-length", "19", [&] { return Text(d.max_sample_length); }},
      {"max-important-sample-length", "20", [&] { return Text(d.max_important_sample_length); }},
      {"query-log", "/tmp/q.csv", [&] { return Text(d.query_log); }},
  };
  std::vector<std::string> args;
  for (const Case& c : cases) args.push_back(std::string("--") + c.option + "=" + c.value);
  args.push_back("--enable-cardinality-metrics");  // accepted, read by nothing
  args.push_back("--max-cardinality-slots=9");
  const kit::Status parsed = cfg_.Parse(args);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  for (const Case& c : cases) EXPECT_EQ(c.variable(), c.value) << c.option;

  // 69 names set here, plus the two deprecated ones and the alias tag-blacklist: every option
  // of both tables was set on the command line.
  size_t from_args = 0;
  for (const auto& [name, current] : cfg_.CurrentConfig()) from_args += current.Source == "args";
  EXPECT_EQ(from_args, 72u);

  // A new registration starts again from the defaults.
  StartupOptions fresh;
  const auto again = Registry("tq-mongo-metrics", &fresh);
  EXPECT_EQ(options.max_query_slots, 20000);
  EXPECT_EQ(options.aggr_uri.String(), "{RUNDIR}/tq-aggregator/ipc.gob,127.0.0.1:8034");
  EXPECT_EQ(dbagent::options.host_id, 0u);
  EXPECT_EQ(dbagent::options.tag_denylist.String(), "uuid");
  EXPECT_EQ(digest::TagDelimiters().String(), "= ");
  EXPECT_EQ(*fresh.tags_sync_mode, "merge");
}

TEST_F(OptionsTest, SecretsAreNeverShown) {
  ASSERT_TRUE(cfg_.Parse({"--api-token=tok-SECRET0", "--proxy-uri=socks5://me:SECRET1@px:1080",
                          "--security-gateway=https://gw:SECRET2@gw.test:1237/",
                          "--api-uri=https://api:SECRET3@api.test/api",
                          "--aggr-uri=udp://agg:SECRET4@127.0.0.1:8034"})
                  .ok());
  std::string shown = cfg_.UsageText(true) + cfg_.UsageJSONText(true, false);
  for (const auto& [name, current] : cfg_.CurrentConfig()) shown += current.Value + "\n";
  EXPECT_THAT(shown, Not(HasSubstr("SECRET")));
  EXPECT_THAT(shown, HasSubstr("\"<sensitive>\""));
  EXPECT_THAT(shown, HasSubstr("socks5://me:****@px:1080"));
  EXPECT_THAT(shown, HasSubstr("https://gw:****@gw.test:1237/"));
  EXPECT_EQ(cfg_.CurrentConfig().at("api-token").Value, "<sensitive>");
  EXPECT_TRUE(cfg_.CurrentConfig().at("api-token").Sensitive);
}

// Every clamped option at the smallest value it takes, -1, 0 and the largest (run under UBSan
// in the sanitizer build, where an overflow ends the test).
TEST_F(OptionsTest, SizingOptionsAndPeriodsAreClampedWithOneWarnLine) {
  constexpr const char* kMinInt = "-9223372036854775808";
  constexpr const char* kMaxInt = "9223372036854775807";
  constexpr const char* kMinDuration = "-2562047h47m16.854775808s";
  constexpr const char* kMaxDuration = "2562047h47m16.854775807s";
  constexpr const char* kMaxPeriod = "876000h0m0s";
  struct Case {
    const char* option;
    const char* given;
    const char* used;
    bool warn;  // "option <option>: <given> is out of range, using <used>"
  } cases[] = {
      {"max-query-slots", kMinInt, "1", true},
      {"max-query-slots", "-1", "1", true},
      {"max-query-slots", "0", "1", true},
      {"max-query-slots", "2000000", "1048588", true},
      {"max-query-slots", kMaxInt, "1048588", true},
      {"max-tag-slots", kMinInt, "1", true},
      {"max-tag-slots", "-1", "1", true},
      {"max-tag-slots", "0", "1", true},
      {"max-tag-slots", kMaxInt, "1048588", true},
      // 0 has a meaning of its own: no probability sample filter, no top-N objects.
      {"max-sample-slots", kMinInt, "0", true},
      {"max-sample-slots", "-1", "0", true},
      {"max-sample-slots", "0", "0", false},
      {"max-sample-slots", kMaxInt, "1048588", true},
      {"top-table-limit", kMinInt, "0", true},
      {"top-table-limit", "-1", "0", true},
      {"top-table-limit", "0", "0", false},
      {"top-table-limit", kMaxInt, "1048588", true},
      {"top-schema-limit", kMinInt, "0", true},
      {"top-schema-limit", "-1", "0", true},
      {"top-schema-limit", "0", "0", false},
      {"top-schema-limit", kMaxInt, "1048588", true},
      // The runner reads 0 as its defaults.
      {"robust-rate", "-Inf", "0", true},
      {"robust-rate", "-1", "0", true},
      {"robust-rate", "0", "0", false},
      {"robust-rate", "1.7976931348623157e+308", "1.7976931348623157e+308", false},
      {"robust-rate", "NaN", "0", true},
      {"robust-timeout", kMinDuration, "0s", true},
      {"robust-timeout", "-1ns", "0s", true},
      {"robust-timeout", "0s", "0s", false},
      {"robust-timeout", kMaxDuration, kMaxPeriod, true},
      {"fault-interlude", kMinDuration, "-876000h0m0s", true},
      {"fault-interlude", "-1ns", "-1ns", false},
      {"fault-interlude", "0s", "0s", false},
      {"fault-interlude", kMaxDuration, kMaxPeriod, true},
  };
  const std::map<std::string, std::function<std::string()>> variables = {
      {"max-query-slots", [] { return Text(options.max_query_slots); }},
      {"max-tag-slots", [] { return Text(dbagent::options.max_tag_slots); }},
      {"max-sample-slots", [] { return Text(dbagent::options.max_sample_slots); }},
      {"top-table-limit", [] { return Text(options.top_table_limit); }},
      {"top-schema-limit", [] { return Text(options.top_schema_limit); }},
      {"robust-rate", [] { return Text(options.robust_rate); }},
      {"robust-timeout", [] { return Text(options.robust_timeout); }},
      {"fault-interlude", [] { return Text(options.fault_interlude); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + "=" + c.given);
    const auto cfg = Registry();
    ASSERT_TRUE(cfg->Parse({std::string("--") + c.option + "=" + c.given}).ok());
    log::ScopedCapture capture(log::kWarn);
    ClampOptions();
    EXPECT_EQ(variables.at(c.option)(), c.used);
    if (c.warn) {
      EXPECT_THAT(capture.Lines(), ElementsAre(std::string("[WARN] option ") + c.option + ": " +
                                               c.given + " is out of range, using " + c.used));
    } else {
      EXPECT_THAT(capture.Lines(), IsEmpty());
    }
  }
}

TEST_F(OptionsTest, DefaultsNeedNoClamp) {
  log::ScopedCapture capture(log::kWarn);
  ClampOptions();
  EXPECT_THAT(capture.Lines(), IsEmpty());
  EXPECT_EQ(options.max_query_slots, 20000);
  EXPECT_EQ(dbagent::options.max_tag_slots, 1000000);
}

}  // namespace
}  // namespace tq::metricagent
