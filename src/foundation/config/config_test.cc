// The option registry and its sources: precedence, configuration files, the environment, the
// parameter store, the configuration from the service, registration rules and the exits.
#include "foundation/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "foundation/config/config_test_util.h"
#include "kit/panic.h"

namespace tq::config {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeStoreFactory;
using testing::FakeStoreState;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Param;
using testing::RunChild;
using testing::ScopedEnv;
using testing::TempDir;

constexpr char kPrefix[] = "TQCFGTEST";

std::string EnvName(const std::string& option) {
  std::string name = std::string(kPrefix) + "_";
  for (char c : option) name += c == '-' ? '_' : static_cast<char>(std::toupper(c));
  return name;
}

class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() : store_(std::make_shared<FakeStoreState>()) {
    cfg_.Name = "prog";
    cfg_.Version = "1.2.3";
    cfg_.BuildVersion = "build 42";
    cfg_.Synopsis = "a test program.";
    cfg_.EnvPrefix = kPrefix;
    cfg_.SetWarningSink([this](std::string_view w) { warnings_.emplace_back(w); });
    cfg_.SetParameterStoreFactory(FakeStoreFactory(store_));
  }

  // Registers the options; `ConfigFile` must be set before.
  void Register() {
    cfg_.Init();
    cfg_.Add(&label_, "label", "a label");
    cfg_.Add(&log_level_, "log-level", "Logging level");
    cfg_.Add(&host_id_, "host-id", "Perform work related to this host ID");
    cfg_.Add(&max_tag_slots_, "max-tag-slots", "Max number of query tags");
    cfg_.Add(&ratio_, "ratio", "a ratio");
    cfg_.Add(&period_, "period", "a period");
    cfg_.Add(&tags_, "tags", "tags");
    cfg_.Var(&mode_, "mode", "a mode");
    cfg_.Add(&denylist_, "tag-denylist", "List of comma separated tags to be ignored");
    cfg_.Add(&denylist_, "tag-blacklist", "DEPRECATED");
    cfg_.Add(&api_token_, "api-token", "The token to use for API communications");
    cfg_.Sensitive({"api-token"});
    cfg_.Add(&proxy_uri_, "proxy-uri", "The URI for a http, https or socks5 proxy");
  }

  std::string SourceOf(const std::string& name) { return cfg_.CurrentConfig().at(name).Source; }

  TempDir dir_;
  Config cfg_;
  std::shared_ptr<FakeStoreState> store_;
  std::vector<std::string> warnings_;

  std::string label_;
  int64_t log_level_ = 4;
  uint64_t host_id_ = 0;
  int64_t max_tag_slots_ = 1000000;
  double ratio_ = 1;
  std::chrono::nanoseconds period_ = 15s;
  StringSlice tags_;
  StringChoose mode_ = NewStringChoose("auto", {"true", "false"});
  StringSlice denylist_{{"uuid"}};
  std::string api_token_;
  std::string proxy_uri_;
};

// ---------------------------------------------------------------------------------------------
// Precedence.

struct PrecedenceRow {
  const char* what;
  bool args, env, file1, file2, store, api;
  const char* value;
  const char* source;
};

TEST_F(ConfigTest, EachSourceOutranksTheWeakerOnesAndIsRecorded) {
  const PrecedenceRow rows[] = {
      {"every source", true, true, true, true, true, true, "from-args", "args"},
      {"no arguments", false, true, true, true, true, true, "from-env", "environ"},
      {"files and below", false, false, true, true, true, true, "from-file1", "cfgfile"},
      {"second file and below", false, false, false, true, true, true, "from-file2", "cfgfile"},
      {"store and service", false, false, false, false, true, true, "from-store", "awsps"},
      {"service only", false, false, false, false, false, true, "from-api", "api"},
      {"nothing", false, false, false, false, false, false, "", ""},
      {"arguments and service", true, false, false, false, false, true, "from-args", "args"},
      {"environment and store", false, true, false, false, true, false, "from-env", "environ"},
      {"second file and service", false, false, false, true, false, true, "from-file2", "cfgfile"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Config cfg;
    cfg.Name = "prog";
    cfg.EnvPrefix = kPrefix;
    auto store = std::make_shared<FakeStoreState>();
    cfg.SetParameterStoreFactory(FakeStoreFactory(store));
    const std::string file1 = dir_.Write("1.json", row.file1 ? R"({"label": "from-file1"})" : "{}");
    const std::string file2 = dir_.Write("2.json", row.file2 ? R"({"label": "from-file2"})" : "{}");
    cfg.ConfigFile = file1 + "," + file2;
    cfg.ParameterStorePrefix = "/agent";
    store->pages["/agent/"] = {{.parameters = {}}};
    if (row.store)
      store->pages["/agent/"][0].parameters.push_back(Param("/agent/label", "from-store"));
    std::string label, other = "default";
    cfg.Init();
    cfg.Add(&label, "label", "a label");
    cfg.Add(&other, "other", "an option no source sets");
    std::vector<std::pair<std::string, std::string>> env;
    if (row.env) env.emplace_back(EnvName("label"), "from-env");
    ScopedEnv scoped(env);
    std::vector<std::string> args;
    if (row.args) args = {"-label", "from-args"};
    ASSERT_TRUE(cfg.Parse(args).ok());
    if (row.api) cfg.SetMultipleWithSource("api", {{"label", "from-api"}});
    EXPECT_EQ(label, row.value);
    const auto current = cfg.CurrentConfig();
    EXPECT_EQ(current.at("label").Source, row.source);
    EXPECT_EQ(current.at("label").Value, row.value);
    EXPECT_EQ(current.at("other").Source, "");
    EXPECT_EQ(other, "default");
    EXPECT_EQ(current.at("config-file").Source, "");
  }
}

TEST_F(ConfigTest, ProcessArgumentsAreRecordedAsCmdline) {
  Register();
  cfg_.SetProcessArgs({"-log-level", "6", "--label=x", "rest"});
  ASSERT_TRUE(cfg_.Parse().ok());
  EXPECT_EQ(log_level_, 6);
  EXPECT_EQ(label_, "x");
  EXPECT_EQ(SourceOf("log-level"), "cmdline");
  EXPECT_EQ(SourceOf("label"), "cmdline");
}

TEST_F(ConfigTest, WithoutHandedOverArgumentsParseReadsThisProcesssArguments) {
  Register();
  const std::vector<std::string> argv = ::testing::internal::GetArgvs();
  const auto status = cfg_.Parse();
  if (argv.size() < 2) {
    EXPECT_TRUE(status.ok());
    return;
  }
  // This test program's own options (--gtest_filter=...) are no options of the registry.
  ASSERT_FALSE(status.ok());
  const std::string first = argv[1].substr(argv[1].find_first_not_of('-'));
  EXPECT_EQ(status.error().text(),
            "flag provided but not defined: -" + first.substr(0, first.find('=')));
}

TEST_F(ConfigTest, CommandLineSourceNeedsAChangedText) {
  Register();
  const std::string file = dir_.Write("c.json", R"({"label": "from-file", "log-level": 6})");
  ASSERT_TRUE(cfg_.Parse({"-label=", "-log-level", "4", "-config-file", file}).ok());
  // Given with an empty text: set, so the file does not apply, but without a source.
  EXPECT_EQ(label_, "");
  EXPECT_EQ(SourceOf("label"), "");
  // Given with its default text: set, and recorded.
  EXPECT_EQ(log_level_, 4);
  EXPECT_EQ(SourceOf("log-level"), "args");
}

TEST_F(ConfigTest, ServiceConfigurationNeverOverridesAndDropsWhatItCannotUse) {
  Register();
  ASSERT_TRUE(cfg_.Parse({"-api-token", "secret-token"}).ok());
  cfg_.SetMultipleWithSource("api", {{"api-token", "other"},
                                     {"log-level", "6"},
                                     {"host-id", "not-a-number"},
                                     {"no-such-option", "1"},
                                     {"tags", "a,b"}});
  EXPECT_EQ(api_token_, "secret-token");
  EXPECT_EQ(SourceOf("api-token"), "args");
  EXPECT_EQ(log_level_, 6);
  EXPECT_EQ(SourceOf("log-level"), "api");
  EXPECT_EQ(host_id_, 0u);
  EXPECT_EQ(SourceOf("host-id"), "");
  EXPECT_THAT(tags_.Items(), ElementsAre("a", "b"));
  // The refused value is reported without its text; the unknown name is not reported.
  ASSERT_THAT(warnings_,
              ElementsAre("config: ignoring the api value of option host-id: parse error"));
}

// ---------------------------------------------------------------------------------------------
// Configuration files.

TEST_F(ConfigTest, FileIntegersLoadExactly) {
  cfg_.ConfigFile = dir_.Write("ints.json", R"({"max-tag-slots": 1000000, "log-level": 2000000,
      "host-id": 18446744073709551615, "label": 9007199254740993, "ratio": 1000000})");
  Register();
  max_tag_slots_ = 5;
  ASSERT_TRUE(cfg_.Parse({}).ok());
  EXPECT_EQ(max_tag_slots_, 1000000);
  EXPECT_EQ(log_level_, 2000000);
  EXPECT_EQ(host_id_, 18446744073709551615u);
  EXPECT_EQ(label_, "9007199254740993");
  EXPECT_EQ(ratio_, 1e6);
  EXPECT_EQ(SourceOf("max-tag-slots"), "cfgfile");
}

TEST_F(ConfigTest, FileValueTexts) {
  struct Case {
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      {R"("text")", "text"},
      {"true", "true"},
      {"false", "false"},
      {"-12", "-12"},
      {"0.5", "0.5"},
      {"1e6", "1e+06"},
      {"1.5e-5", "1.5e-05"},
      {"123456789012345678901234", "1.2345678901234569e+23"},
      {"null", "<nil>"},
      {R"(["a", 1, true, null, [2.5]])", "[a 1 true <nil> [2.5]]"},
      {R"({"b": "x", "a": 1, "c": {"d": []}})", "map[a:1 b:x c:map[d:[]]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Config cfg;
    cfg.Name = "prog";
    cfg.EnvPrefix = kPrefix;
    cfg.ConfigFile = dir_.Write("v.json", std::string(R"({"label": )") + c.json + "}");
    std::string label = "unset";
    cfg.Init();
    cfg.Add(&label, "label", "");
    ASSERT_TRUE(cfg.Parse({}).ok());
    EXPECT_EQ(label, c.text);
  }
}

TEST_F(ConfigTest, RefusedFileValueFailsNamingFileAndOption) {
  const std::string file = dir_.Write("bad.json", R"({"label": "ok", "log-level": 1.5e6})");
  cfg_.ConfigFile = file;
  Register();
  // Even though the command line sets the same option: every file is checked on its own.
  const auto status = cfg_.Parse({"-log-level", "6", "-host-id", "7"});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "config file " + file +
                                       ": invalid value \"1.5e+06\" for option log-level: "
                                       "parse error");
  // Nothing half-applied.
  EXPECT_EQ(log_level_, 4);
  EXPECT_EQ(host_id_, 0u);
  EXPECT_EQ(label_, "");
  EXPECT_EQ(SourceOf("host-id"), "");
}

TEST_F(ConfigTest, MalformedFilesFailWithTheirName) {
  const std::string deep =
      std::string(R"({"label": )") + std::string(100, '[') + std::string(100, ']') + "}";
  const struct {
    std::string contents;
    std::string error;
  } cases[] = {
      {R"({"label": "x",)", "parse error at line 1, column 15"},
      {"", "parse error at line 1, column 1"},
      {"[1, 2]", "want a JSON object of option names and values, found array"},
      {R"("text")", "want a JSON object of option names and values, found string"},
      {deep, "value of option label nested too deeply"},
      // Syntax errors give the place and what was expected, never the text read there.
      {R"({"api-token": "s3cr3t)",
       "parse error at line 1, column 22: syntax error while parsing value - invalid string: "
       "missing closing quote"},
      {"{\"api-token\": \"s3cr3t\n\"}",
       "parse error at line 2, column 0: syntax error while parsing value - invalid string: "
       "control character U+000A (LF) must be escaped to \\u000A or \\n"},
      {"{\"label\": \"x\",\n \"api-token\": \"s3cr3t, \"log-level\": trs3cr3t}",
       "parse error at line 2, column 25: syntax error while parsing object - invalid literal; "
       "expected '}'"},
      {R"({"api-token": s3cr3t})",
       "parse error at line 1, column 15: syntax error while parsing value - invalid literal"},
      {R"({"api-token": "a\us3cr3t"})",
       "parse error at line 1, column 19: syntax error while parsing value - invalid string: "
       "'\\u' must be followed by 4 hex digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contents);
    Config cfg;
    cfg.Name = "prog";
    cfg.EnvPrefix = kPrefix;
    const std::string file = dir_.Write("m.json", c.contents);
    cfg.ConfigFile = file;
    std::string label = "default";
    int64_t level = 4;
    cfg.Init();
    cfg.Add(&label, "label", "");
    cfg.Add(&level, "log-level", "");
    std::string token;
    cfg.Add(&token, "api-token", "");
    cfg.Sensitive({"api-token"});
    const auto status = cfg.Parse({"-log-level=6"});
    ASSERT_FALSE(status.ok());
    const std::string named = "config file " + file + ": ";
    ASSERT_THAT(status.error().text(), ::testing::StartsWith(named));
    EXPECT_THAT(status.error().text(), HasSubstr(c.error));
    // Nothing of the value, past the file's name (whose random part may hold any letters).
    EXPECT_THAT(status.error().text().substr(named.size()), Not(HasSubstr("s3")));
    EXPECT_EQ(level, 4);
    EXPECT_EQ(label, "default");
  }
}

TEST_F(ConfigTest, JsonNullFileAndUnknownMembersAreIgnored) {
  const std::string empty = dir_.Write("null.json", "null");
  const std::string other = dir_.Write("o.json", R"({"someone-elses-option": 5, "label": "x"})");
  cfg_.ConfigFile = empty + "," + other;
  Register();
  ASSERT_TRUE(cfg_.Parse({}).ok());
  EXPECT_EQ(label_, "x");
  EXPECT_THAT(warnings_, IsEmpty());
}

TEST_F(ConfigTest, FirstFileWins) {
  const std::string a = dir_.Write("a.json", R"({"label": "a"})");
  const std::string b = dir_.Write("b.json", R"({"label": "b", "log-level": 5})");
  cfg_.ConfigFile = a + "," + b;
  Register();
  ASSERT_TRUE(cfg_.Parse({}).ok());
  EXPECT_EQ(label_, "a");
  EXPECT_EQ(log_level_, 5);
}

TEST_F(ConfigTest, MemberForAnOptionTheEnvironmentSetsIsCheckedButNotApplied) {
  const std::string good = dir_.Write("good.json", R"({"log-level": 2})");
  const std::string bad = dir_.Write("bad.json", R"({"log-level": "x"})");
  ScopedEnv env({{EnvName("log-level"), "6"}});
  {
    cfg_.ConfigFile = good;
    Register();
    ASSERT_TRUE(cfg_.Parse({}).ok());
    EXPECT_EQ(log_level_, 6);
    EXPECT_EQ(SourceOf("log-level"), "environ");
  }
  Config cfg;
  cfg.Name = "prog";
  cfg.EnvPrefix = kPrefix;
  cfg.ConfigFile = bad;
  int64_t level = 4;
  cfg.Init();
  cfg.Add(&level, "log-level", "");
  const auto status = cfg.Parse({});
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().text(), HasSubstr("for option log-level: parse error"));
  EXPECT_EQ(level, 4);
}

TEST_F(ConfigTest, MissingFileIsAnErrorOnlyWhenNamedExplicitly) {
  const std::string missing = (dir_.path() / "missing.json").string();
  const std::string present = dir_.Write("p.json", R"({"label": "p"})");
  cfg_.ConfigFile = missing + "," + present + "," + dir_.path().string();  // a folder: unreadable
  Register();
  ASSERT_TRUE(cfg_.Parse({}).ok());
  EXPECT_EQ(label_, "p");

  for (const bool from_env : {false, true}) {
    SCOPED_TRACE(from_env ? "environment" : "command line");
    Config cfg;
    cfg.Name = "prog";
    cfg.EnvPrefix = kPrefix;
    std::string label = "default";
    cfg.Init();
    cfg.Add(&label, "label", "");
    std::vector<std::pair<std::string, std::string>> vars;
    std::vector<std::string> args = {"-label=x"};
    if (from_env) {
      vars.emplace_back(EnvName("config-file"), present + "," + missing);
    } else {
      args.push_back("-config-file=" + present + "," + missing);
    }
    ScopedEnv env(vars);
    const auto status = cfg.Parse(args);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(), "open " + missing + ": no such file or directory");
    EXPECT_EQ(label, "default");
    EXPECT_EQ(cfg.ConfigFile, "");
  }
}

// A FIFO, a device or a file over the limit is refused wherever it was named; a directory is
// unreadable like a missing file, so an error only when named explicitly. Nothing waits: each
// answer comes within a second.
TEST_F(ConfigTest, OnlyRegularFilesAreReadAndNothingWaits) {
  for (const testing::UnusablePath& p :
       testing::UnusablePaths(dir_, kMaxConfigFileSize, "config file")) {
    for (const bool explicitly : {true, false}) {
      SCOPED_TRACE(p.kind + (explicitly ? " named explicitly" : " by default"));
      Config cfg;
      cfg.Name = "prog";
      cfg.EnvPrefix = kPrefix;
      cfg.ConfigFile = explicitly ? "" : p.path;
      std::string label = "default";
      cfg.Init();
      cfg.Add(&label, "label", "");
      const std::vector<std::string> args = explicitly
                                                ? std::vector<std::string>{"-config-file", p.path}
                                                : std::vector<std::string>{};
      const std::optional<std::string> got = testing::ResultWithin(1, [&] {
        const kit::Status st = cfg.Parse(args);
        return st.ok() ? std::string("ok") : st.error().text();
      });
      ASSERT_TRUE(got.has_value()) << "no answer within a second";
      EXPECT_EQ(*got, !explicitly && p.kind == "directory" ? "ok" : p.error);
    }
  }
}

TEST_F(ConfigTest, CheckingLeavesNoValuesOfFilesThatAreNotRead) {
  // The command line's list outranks the environment's: b.json is never read, so neither its
  // values nor its errors count.
  const std::string a = dir_.Write("a.json", R"({"label": "a"})");
  const std::string b = dir_.Write("b.json", R"({"host-id": 9, "log-level": 6, "ratio": "x"})");
  ScopedEnv env({{EnvName("config-file"), b}});
  Register();
  ASSERT_TRUE(cfg_.Parse({"-config-file", a}).ok());
  EXPECT_EQ(cfg_.ConfigFile, a);
  EXPECT_EQ(label_, "a");
  EXPECT_EQ(host_id_, 0u);
  EXPECT_EQ(log_level_, 4);
  EXPECT_EQ(SourceOf("host-id"), "");
  EXPECT_EQ(SourceOf("config-file"), "args");
}

// ---------------------------------------------------------------------------------------------
// Environment.

TEST_F(ConfigTest, NormalizeTurnsVariablesIntoOptionNames) {
  cfg_.EnvPrefix = "TQ";
  const auto settings =
      cfg_.Normalize({"TQ_HOST_ID=5", "TQ_LOG_LEVEL=1", "TQ_log-level=6", "tq_label=lower",
                      "TQ_LABEL=a=b", "TQ_NOVALUE", "OTHER=1", "TQX_LABEL=no", "TQ_=empty"});
  const std::map<std::string, std::string> want = {
      {"host-id", "5"}, {"log-level", "6"}, {"label", "a=b"}, {"", "empty"}};
  EXPECT_EQ(settings, want);
}

TEST_F(ConfigTest, RefusedEnvironmentValueLeavesTheOptionToWeakerSources) {
  const std::string file = dir_.Write("f.json", R"({"log-level": 2})");
  cfg_.ConfigFile = file;
  ScopedEnv env({{EnvName("log-level"), "x"},
                 {EnvName("tags"), ",,,"},
                 {EnvName("host-id"), "12"},
                 {EnvName("unknown-option"), "1"}});
  Register();
  tags_ = StringSlice({"keep"});
  ASSERT_TRUE(cfg_.Parse({}).ok());
  EXPECT_EQ(log_level_, 2);
  EXPECT_EQ(SourceOf("log-level"), "cfgfile");
  EXPECT_THAT(tags_.Items(), ElementsAre("keep"));
  EXPECT_EQ(SourceOf("tags"), "");
  EXPECT_EQ(host_id_, 12u);
  EXPECT_EQ(SourceOf("host-id"), "environ");
  EXPECT_THAT(warnings_,
              ElementsAre("config: ignoring the environ value of option log-level: parse error",
                          "config: ignoring the environ value of option tags: empty list"));
}

TEST_F(ConfigTest, WarningsWaitForTheSinkAndNeverShowTheValue) {
  cfg_.SetWarningSink(nullptr);  // as before the start-up connects the logger
  ScopedEnv env({{EnvName("log-level"), "s3cr3t"}});
  Register();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(cfg_.Parse({}).ok());
  cfg_.SetMultipleWithSource("api", {{"host-id", "s3cr3t"}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  cfg_.SetWarningSink([this](std::string_view w) { warnings_.emplace_back(w); });
  cfg_.SetMultipleWithSource("api", {{"ratio", "s3cr3t"}});
  EXPECT_THAT(warnings_,
              ElementsAre("config: ignoring the environ value of option log-level: parse error",
                          "config: ignoring the api value of option host-id: parse error",
                          "config: ignoring the api value of option ratio: parse error"));

  // Kept lines are bounded; the sink learns how many were left out.
  warnings_.clear();
  cfg_.SetWarningSink(nullptr);
  for (size_t i = 0; i < Config::kMaxKeptWarnings + 3; ++i) {
    cfg_.SetMultipleWithSource("api", {{"ratio", "x"}});
  }
  cfg_.SetWarningSink([this](std::string_view w) { warnings_.emplace_back(w); });
  ASSERT_EQ(warnings_.size(), Config::kMaxKeptWarnings + 1);
  EXPECT_EQ(warnings_.back(), "config: 3 more warnings left out");
}

TEST_F(ConfigTest, EnvironmentPrefixWithEqualsSignFails) {
  cfg_.EnvPrefix = "T=Q";
  Register();
  const auto status = cfg_.Parse({});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "invalid character in environment prefix: '='");
}

// ---------------------------------------------------------------------------------------------
// Parameter store.

TEST_F(ConfigTest, ParameterStoreReadsEachPrefixPageByPage) {
  cfg_.ParameterStorePrefix = "/a,/b/,";
  store_->pages["/a/"] = {
      {.parameters = {Param("/a/host-id", "5"), std::nullopt, Param("/a/", "skipped"),
                      Parameter{std::nullopt, std::string("no name")}},
       .next_token = "t1"},
      {.parameters = {Param("/a/label", "from-a"), Parameter{std::string("/a/tags"), std::nullopt}},
       .next_token = "t2"},
      {.parameters = {Param("/a/log-level", "7")}, .next_token = "t2"},  // same token: last page
  };
  store_->pages["/b/"] = {{.parameters = {Param("/b/host-id", "6"), Param("/b/ratio", "0.5"),
                                          Param("ratio-outside", "9"), Param("/b/mode", "bad")}}};
  store_->pages["/"] = {{.parameters = {Param("/api-token", "tok")}}};
  Register();
  ASSERT_TRUE(cfg_.Parse({}).ok());
  EXPECT_EQ(store_->clients_made, 1);
  EXPECT_EQ(host_id_, 5u);
  EXPECT_EQ(label_, "from-a");
  EXPECT_EQ(log_level_, 7);
  EXPECT_EQ(ratio_, 0.5);
  EXPECT_TRUE(mode_.Is("auto"));
  EXPECT_EQ(api_token_, "tok");
  EXPECT_EQ(SourceOf("host-id"), "awsps");
  // A parameter without value sets an empty text: "empty list" for tags, which stays unset.
  EXPECT_EQ(SourceOf("tags"), "");
  std::vector<std::string> requested;
  for (const auto& r : store_->requests) {
    EXPECT_TRUE(r.with_decryption);
    EXPECT_FALSE(r.recursive);
    requested.push_back(r.path + (r.next_token ? "@" + *r.next_token : ""));
  }
  EXPECT_THAT(requested, ElementsAre("/a/", "/a/@t1", "/a/@t2", "/b/", "/"));
  // Stored values never reach the warnings.
  for (const auto& w : warnings_) EXPECT_THAT(w, ::testing::Not(HasSubstr("bad")));
}

TEST_F(ConfigTest, ParameterStoreFailuresEndParse) {
  struct Case {
    const char* what;
    std::function<void(FakeStoreState&, Config&)> arrange;
    const char* error;
  };
  const Case cases[] = {
      {"request error",
       [](FakeStoreState& s, Config&) { s.errors.emplace("/b/", kit::Error("AccessDenied")); },
       "AccessDenied"},
      {"reply without content",
       [](FakeStoreState& s, Config&) { s.empty_replies.push_back("/b/"); }, "unexpected EOF"},
      {"no client factory", [](FakeStoreState&, Config& c) { c.SetParameterStoreFactory(nullptr); },
       "failed to create ssm client"},
      {"factory makes no client",
       [](FakeStoreState&, Config& c) {
         c.SetParameterStoreFactory([]() -> kit::Result<std::unique_ptr<ParameterStore>> {
           return std::unique_ptr<ParameterStore>();
         });
       },
       "failed to create ssm client"},
      {"client settings error",
       [](FakeStoreState&, Config& c) {
         c.SetParameterStoreFactory([]() -> kit::Result<std::unique_ptr<ParameterStore>> {
           return kit::Error("no region");
         });
       },
       "no region"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto state = std::make_shared<FakeStoreState>();
    state->pages["/a/"] = {{.parameters = {Param("/a/label", "from-a")}}};
    Config cfg;
    cfg.Name = "prog";
    cfg.EnvPrefix = kPrefix;
    cfg.SetParameterStoreFactory(FakeStoreFactory(state));
    c.arrange(*state, cfg);
    std::string label = "default";
    cfg.Init();
    cfg.Add(&label, "label", "");
    const auto status = cfg.Parse({"-parameter-store-prefix=/a,/b"});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(), c.error);
    EXPECT_EQ(label, "default");
    EXPECT_EQ(cfg.ParameterStorePrefix, "");
  }
}

TEST_F(ConfigTest, NoParameterStoreClientWithoutAPrefix) {
  Register();
  ASSERT_TRUE(cfg_.Parse({}).ok());
  EXPECT_EQ(store_->clients_made, 0);
  EXPECT_THAT(store_->requests, IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Registration, option value types and aliases.

TEST_F(ConfigTest, RegistrationMistakesPanic) {
  Register();
  const auto panic_text = [](const std::function<void()>& fn) -> std::string {
    try {
      fn();
    } catch (const kit::Panic& p) {
      return p.text();
    }
    return "no panic";
  };
  int32_t narrow = 0;
  float single = 0;
  std::string text;
  EXPECT_EQ(panic_text([&] { cfg_.Add(&narrow, "narrow", ""); }),
            "variable type not supported for option narrow");
  EXPECT_EQ(panic_text([&] { cfg_.Add(&single, "single", ""); }),
            "variable type not supported for option single");
  EXPECT_EQ(panic_text([&] { cfg_.Add(&text, "label", ""); }), "prog flag redefined: label");
  EXPECT_EQ(panic_text([&] { cfg_.String("help", "", ""); }), "prog flag redefined: help");
  EXPECT_EQ(panic_text([&] { cfg_.Add(&text, "-x", ""); }), "flag \"-x\" begins with -");
  EXPECT_EQ(panic_text([&] { cfg_.Add(&text, "a=b", ""); }), "flag \"a=b\" contains =");
  EXPECT_EQ(panic_text([] {
              NewStringChooseMap({{"none", 0}, {"all", 1}}, "some");
            }),
            "Invalid StringChoose map default option [some]");
  Config fresh;
  EXPECT_EQ(panic_text([&] { fresh.Add(&text, "x", ""); }),
            "config: options registered before Init");
}

enum class Level : int64_t { kLow = 1, kHigh = 9 };
enum class Mask : uint64_t { kNone = 0 };

TEST_F(ConfigTest, TypedRegistrationsAndProgramDefinedKinds) {
  Register();
  bool* flag = cfg_.Bool("flag", true, "");
  int64_t* count = cfg_.Int64("count", -3, "");
  uint64_t* big = cfg_.Uint64("big", 7, "");
  double* rate = cfg_.Float64("rate", 0.25, "");
  std::string* name = cfg_.String("name", "n", "");
  std::chrono::nanoseconds* wait = cfg_.Duration("wait", 90s, "");
  Level level = Level::kLow;
  Mask mask = Mask::kNone;
  std::chrono::seconds seconds{5};
  cfg_.Add(&level, "level", "");
  cfg_.Add(&mask, "mask", "");
  cfg_.Add(&seconds, "seconds", "");
  const auto defaults = cfg_.CurrentConfig();
  EXPECT_EQ(defaults.at("flag").Value, "true");
  EXPECT_EQ(defaults.at("count").Value, "-3");
  EXPECT_EQ(defaults.at("rate").Value, "0.25");
  EXPECT_EQ(defaults.at("wait").Value, "1m30s");
  EXPECT_EQ(defaults.at("period").Value, "15s");
  EXPECT_EQ(defaults.at("seconds").Value, "5");
  ASSERT_TRUE(cfg_.Parse({"-flag=false", "-count=0x10", "-big", "1_000", "-rate=Inf",
                          "-name=", "-wait=1.5ms", "-level=9", "-mask=0b11", "-seconds=60"})
                  .ok());
  EXPECT_FALSE(*flag);
  EXPECT_EQ(*count, 16);
  EXPECT_EQ(*big, 1000u);
  EXPECT_TRUE(std::isinf(*rate));
  EXPECT_EQ(*name, "");
  EXPECT_EQ(*wait, 1500us);
  EXPECT_EQ(level, Level::kHigh);
  EXPECT_EQ(static_cast<uint64_t>(mask), 3u);
  EXPECT_EQ(seconds, 60s);
}

TEST_F(ConfigTest, StringChooseAndStringSlice) {
  StringChoose sort =
      NewStringChooseMap({{"none", 0}, {"polite", 1}, {"aggressive", 2}}, "aggressive");
  EXPECT_EQ(sort.Int(), 2);
  EXPECT_TRUE(sort.Is("aggressive"));
  EXPECT_FALSE(sort.Is("Aggressive"));
  auto refused = sort.Set("everything");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "value not allowed (allowed: aggressive, none, polite)");
  EXPECT_EQ(sort.String(), "aggressive");
  ASSERT_TRUE(sort.Set("polite").ok());
  EXPECT_EQ(sort.Int(), 1);

  StringChoose offhost = NewStringChoose("false", {"top", "profiler"});
  ASSERT_TRUE(offhost.Set("top").ok());
  EXPECT_EQ(offhost.Int(), 0);

  StringSlice list({"x"});
  ASSERT_TRUE(list.Set("a, b,,c,").ok());
  EXPECT_THAT(list.Items(), ElementsAre("a", " b", "c"));
  EXPECT_EQ(list.String(), "a, b,c");
  auto empty = list.Set(",,,");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "empty list");
  EXPECT_THAT(list.Items(), IsEmpty());
}

TEST_F(ConfigTest, TwoNamesOfOneVariableShareValueMarkAndSource) {
  const std::string file = dir_.Write("f.json", R"({"tag-denylist": "from-file"})");
  cfg_.ConfigFile = file;
  ScopedEnv env({{EnvName("tag-blacklist"), "from-env"}});
  Register();
  ASSERT_TRUE(cfg_.Parse({}).ok());
  EXPECT_THAT(denylist_.Items(), ElementsAre("from-env"));
  EXPECT_EQ(SourceOf("tag-denylist"), "environ");
  EXPECT_EQ(SourceOf("tag-blacklist"), "environ");
  EXPECT_TRUE(cfg_.IsSet("tag-denylist"));

  Config cfg;
  cfg.Name = "prog";
  cfg.EnvPrefix = "TQCFGTEST_NONE";
  StringSlice list({"uuid"});
  cfg.Init();
  cfg.Add(&list, "tag-denylist", "");
  cfg.Add(&list, "tag-blacklist", "");
  EXPECT_EQ(cfg.CurrentConfig().at("tag-blacklist").Value, "uuid");
  ASSERT_TRUE(cfg.Parse({"-tag-blacklist=a,b", "-tag-denylist=c"}).ok());
  EXPECT_THAT(list.Items(), ElementsAre("c"));
}

// ---------------------------------------------------------------------------------------------
// Command-line errors through the registry.

TEST_F(ConfigTest, CommandLineErrorsLeaveEverythingAsItWas) {
  Register();
  std::string token_file;
  cfg_.Add(&token_file, "api-token-file", "a file");
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-label=x", "-nope"}, "flag provided but not defined: -nope"},
      {{"-label=x", "-log-level"}, "flag needs an argument: -log-level"},
      {{"-label=x", "-mode", "sometimes"},
       "invalid value \"sometimes\" for flag -mode: value not allowed (allowed: auto, false, "
       "true)"},
      {{"-label=x", "-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      // The argument's value part is never shown: it may be a secret.
      {{"-label=x", "---label=y"}, "bad flag syntax: ---label"},
      {{"-label=x", "---api-token=s3cr3t"}, "bad flag syntax: ---api-token"},
      {{"-label=x", "--=s3cr3t"}, "bad flag syntax: --"},
      // Nor is a value typed after a character that no option name holds, in place of '='.
      {{"-label=x", "---api-token:s3cr3t"}, "bad flag syntax: ---api-token"},
      {{"-label=x", "--api-token:s3cr3t"},
       "flag provided but not defined: -api-token followed by \":\" (an option's name and value "
       "are joined by \"=\")"},
      {{"-label=x", "--proxy-uri:http://u:s3cr3t@h:1"},
       "flag provided but not defined: -proxy-uri followed by \":\" (an option's name and value "
       "are joined by \"=\")"},
      {{"-label=x", "-api-token\u00a0s3cr3t"},
       "flag provided but not defined: -api-token followed by \"\\u00a0\" (an option's name and "
       "value are joined by \"=\")"},
      {{"-label=x", "-api-token\xc2s3cr3t"},
       "flag provided but not defined: -api-token followed by \"\\xc2\" (an option's name and "
       "value are joined by \"=\")"},
      // Nor is a value run on into the name of an option that takes one, whatever follows it;
      // the longest such name is the one shown.
      {{"-label=x", "--api-token-s3cr3t"},
       "flag provided but not defined: -api-token followed by \"-\" (an option's name and value "
       "are joined by \"=\")"},
      {{"-label=x", "--api-token_s3cr3t"},
       "flag provided but not defined: -api-token followed by \"_\" (an option's name and value "
       "are joined by \"=\")"},
      {{"-label=x", "-api-token.s3cr3t"},
       "flag provided but not defined: -api-token followed by \".\" (an option's name and value "
       "are joined by \"=\")"},
      {{"-label=x", "--api-tokens3cr3t"},
       "flag provided but not defined: -api-token followed by a letter (an option's name and "
       "value are joined by \"=\")"},
      {{"-label=x", "--api-token7s3cr3t=x"},
       "flag provided but not defined: -api-token followed by a digit (an option's name and value "
       "are joined by \"=\")"},
      {{"-label=x", "--api-token-files3cr3t"},
       "flag provided but not defined: -api-token-file followed by a letter (an option's name "
       "and value are joined by \"=\")"},
      {{"-label=x", "---api-token-s3cr3t"}, "bad flag syntax: ---api-token"},
      // A name typed in other case is still the option's.
      {{"-label=x", "--API-TOKEN-s3cr3t"},
       "flag provided but not defined: -API-TOKEN followed by \"-\" (an option's name and value "
       "are joined by \"=\")"},
      {{"-label=x", "--Api-Token_s3cr3t"},
       "flag provided but not defined: -Api-Token followed by \"_\" (an option's name and value "
       "are joined by \"=\")"},
      {{"-label=x", "---API-TOKEN-s3cr3t"}, "bad flag syntax: ---API-TOKEN"},
      // A boolean option takes no value to run on: a longer name is shown as typed.
      {{"-label=x", "-versions"}, "flag provided but not defined: -versions"},
      {{"-label=x", "-hots-id=1"}, "flag provided but not defined: -hots-id"},
  };
  for (const auto& c : cases) {
    const auto status = cfg_.Parse(c.args);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(), c.error);
    EXPECT_EQ(label_, "");
    EXPECT_FALSE(cfg_.IsSet("label"));
  }
}

// ---------------------------------------------------------------------------------------------
// The exits: version, build version, help and JSON help.

TEST_F(ConfigTest, VersionExitsBeforeEnvironmentAndFilesAreApplied) {
  const std::string missing = (dir_.path() / "missing.json").string();
  ScopedEnv env({{EnvName("log-level"), "x"}});
  Register();
  auto r = RunChild([&] { (void)cfg_.Parse({"-version", "-config-file", missing}); });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "prog version 1.2.3\n");

  r = RunChild([&] { (void)cfg_.Parse({"--build-version"}); });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "build 42\n");

  // A bad command line or a bad file member is reported instead.
  r = RunChild([&] { ::_exit(cfg_.Parse({"-version", "-nope"}).ok() ? 0 : 3); });
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "");
  const std::string bad = dir_.Write("bad.json", R"({"log-level": true})");
  r = RunChild([&] { ::_exit(cfg_.Parse({"-version", "-config-file", bad}).ok() ? 0 : 3); });
  EXPECT_EQ(r.exit_code, 3);
}

TEST_F(ConfigTest, HelpShowsTheFinalValuesAndJsonHelpWins) {
  cfg_.ConfigFile = dir_.Write("h.json", R"({"label": "from-file"})");
  ScopedEnv env({{EnvName("log-level"), "6"}});
  Register();
  for (const char* flag : {"-help", "-h", "--help=true"}) {
    SCOPED_TRACE(flag);
    const auto r = RunChild([&] { (void)cfg_.Parse({flag}); });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_THAT(r.out, ::testing::StartsWith("prog is a test program.\n\n"));
    EXPECT_THAT(r.out, HasSubstr("\n  -label" + std::string(23, ' ') + "\"from-file\"\n"));
    EXPECT_THAT(r.out, HasSubstr("\n  -log-level" + std::string(19, ' ') + "\"6\"\n"));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("-build-version")));
  }
  const auto r = RunChild([&] { (void)cfg_.Parse({"-help", "-help-json"}); });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, ::testing::StartsWith(R"({"name":"prog","version":"1.2.3",)"));
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
}

}  // namespace
}  // namespace tq::config
