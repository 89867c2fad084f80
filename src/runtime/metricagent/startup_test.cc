// The start-up sequence, run whole in child processes of this test program against the API
// stand-in (each child is one agent start: ConfigInit ends or sets up its process), and its
// pure steps in process.
#include "runtime/metricagent/startup.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/common/fatal.h"
#include "foundation/config/config.h"
#include "foundation/digest/digest.h"
#include "foundation/log/log.h"
#include "foundation/polytick/ticker.h"
#include "kit/clock.h"
#include "kit/panic.h"
#include "runtime/dbagent/options.h"
#include "runtime/metricagent/options.h"
#include "runtime/metricagent/shutdown_hook.h"
#include "runtime/prof/runtime.h"
#include "runtime/robust/robust.h"
#include "runtime/signals/child_testing.h"
#include "runtime/signals/signals.h"
#include "runtime/tags/tags.h"
#include "support/api_standin.h"

namespace tq::metricagent {
namespace {

using signals::testing::ChildProcess;
using std::chrono::milliseconds;
using support::ApiStandin;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kToken[] = "startup-test-token";
constexpr char kArgsVar[] = "STARTUP_TEST_ARGS";     // the child's arguments, one per line
constexpr char kNameVar[] = "STARTUP_TEST_NAME";     // present: the registry's Name
constexpr char kFileVar[] = "STARTUP_TEST_CFGFILE";  // the registry's ConfigFile
constexpr char kDirVar[] = "STARTUP_TEST_DIR";       // the child's output files
// Present: the child marks itself as the heap-profile restart marks the program it starts.
constexpr char kStartedAnewVar[] = "STARTUP_TEST_STARTED_ANEW";
constexpr uint64_t kWhitelistProbes[] = {0xfedcba9876543210, 42, 255, 0};
constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

std::string Env(const char* name, const char* otherwise = "") {
  const char* v = std::getenv(name);
  return v == nullptr ? otherwise : v;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// How many processors each thread of this process may run on.
std::vector<int> ProcessorsPerThread() {
  std::vector<int> counts;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    const std::string name = entry.path().filename().string();
    pid_t tid = 0;
    std::from_chars(name.data(), name.data() + name.size(), tid);
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(tid, sizeof set, &set) == 0) counts.push_back(CPU_COUNT(&set));
  }
  return counts;
}

// The tag syncer's sources once the host tags were taken in: a source sent once and closed shows
// false while the syncer keeps its tags (an empty one is dropped).
std::map<std::string, bool> TagSources() {
  auto syncer = std::dynamic_pointer_cast<tags::tagSyncer>(tagSyncer);
  if (!syncer) return {};
  std::map<std::string, bool> sources = syncer->Sources();
  for (int i = 0; i < 5000 && sources.contains("HostTags") && sources["HostTags"]; ++i) {
    std::this_thread::sleep_for(milliseconds(1));
    sources = syncer->Sources();
  }
  return sources;
}

// What the child set up, as JSON.
nlohmann::json Report() {
  nlohmann::json r;
  r["max_sample_length"] = dbagent::options.max_sample_length;
  r["max_important_sample_length"] = dbagent::options.max_important_sample_length;
  r["max_digest_length"] = digest::MaxDigestLen();
  r["log_level"] = log::Level();
  r["binding"] = options.binding;
  r["aggr_uri"] = options.aggr_uri.Items();
  r["credentials_file"] = options.credentials_file;
  r["dyn_sample_text"] = options.dyn_sample_text;
  r["disable_metrics"] = {dbagent::options.disable_db_metrics,
                          dbagent::options.disable_user_metrics,
                          dbagent::options.disable_caller_metrics};
  r["allowed"] = nlohmann::json::array();
  for (uint64_t id : kWhitelistProbes) r["allowed"].push_back(sampleTextWhitelist->Get(id));
  r["comment_mode"] = commentMode;
  r["comment_regexp"] = commentRegexp ? nlohmann::json(commentRegexp->pattern()) : nullptr;
  r["gateway"] = securityGateway != nullptr;
  r["filter_blocks_select"] = !patternFilter.CanSample("select 1");
  r["deny_set"] = queryTagDenySet;
  r["read_only"] = apiClient->ReadOnly();
  r["robust"] = {robust::agentRunOptions.RateLimit,
                 std::chrono::duration_cast<milliseconds>(robust::agentRunOptions.Timeout).count(),
                 robust::agentRunOptions.PrintStack};
  r["tag_syncer_on_ticker"] = agentTicker && tagSyncer && agentTicker->IsSubscribed("TagSyncer");
  r["tag_sources"] = TagSources();
  std::thread later([&r] { r["processors_of_a_later_thread"] = ProcessorsPerThread(); });
  later.join();
  r["processors_per_thread"] = ProcessorsPerThread();
  r["executor"] = agentExecutor != nullptr;
  r["handover_left"] =
      std::getenv(kHandedOverConfigVar) != nullptr || std::getenv(prof::kRestartMarker) != nullptr;
  return r;
}

// The child: an agent start as the entry point makes it, with the arguments of STARTUP_TEST_ARGS
// and a shutdown function that only logs. Its standard output goes to the file "stdout" of
// STARTUP_TEST_DIR; after the start-up it writes its report to the file "report" there, tells
// the test it is ready and waits for a signal.
TEST(ChildScenario, DISABLED_Run) {
  if (Env(signals::testing::kScenarioVar) != "startup") GTEST_SKIP() << "only run as a child";
  const std::string dir = Env(kDirVar);
  const int out = open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(97);
  // The stack reader loads this large test program's debug information once per thread; done
  // now, a panic's fatal line is written well within the fatal watchdog's 5 s on a busy
  // machine and under sanitizers.
  (void)kit::CurrentStack();
  common::CatchPanic([&dir] {
    static config::Config cfg;
    cfg.Name = Env(kNameVar, "tq-mongo-metrics");
    cfg.Version = "1.8.438";
    cfg.BuildVersion = "1.8.438 0a1b2c3";
    cfg.Synopsis = "Monitors one MongoDB server for the test. See --license.";
    cfg.EnvPrefix = "TQ";
    cfg.ConfigFile = Env(kFileVar);
    cfg.Init();
    cfg.String("secret-key", "", "An option of the agent itself");
    cfg.SetProcessArgs(SplitLines(Env(kArgsVar)));
    dbagent::DatabaseType = "mongo";
    if (!Env(kStartedAnewVar).empty()) {
      setenv(prof::kRestartMarker, std::to_string(getpid()).c_str(), 1);
    }
    // A task that runs before the start-up, as the entry point's may: limited too.
    std::thread([] {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }).detach();
    ShutdownHook = [](int signal, signals::Progress& progress) {
      log::Println("shutdown hook called on", signals::SignalName(signal));
      progress.Set("agentTicker");
      return true;
    };
    ConfigInit(cfg);
    std::ofstream(dir + "/report") << Report().dump();
    signals::testing::TellReady();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  });
}

std::string TempDir(const std::string& tag) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("startup-" + tag + "-XXXXXX")).string();
  return mkdtemp(pattern.data());
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One agent start in a child process, with `args` and the variables of `env` (a value "\x01"
// removes one; the supervisor marker is not inherited).
class Agent {
 public:
  struct Result {
    int exit_code = -1;  // -1: killed or ended by a signal
    std::string out;
    std::string err;
  };

  Agent(const std::vector<std::string>& args, std::map<std::string, std::string> env = {})
      : dir_(TempDir("agent")) {
    std::string joined;
    for (const std::string& a : args) joined += a + "\n";
    env[kArgsVar] = joined;
    env[kDirVar] = dir_;
    child_ = std::make_unique<ChildProcess>("startup", std::move(env));
  }
  ~Agent() {
    child_.reset();
    std::filesystem::remove_all(dir_);
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The report once the start-up is done; none when the child ended first.
  std::optional<nlohmann::json> WaitReport() {
    if (!child_->WaitReady()) return std::nullopt;
    return nlohmann::json::parse(ReadFile(dir_ + "/report"));
  }
  void Signal(int sig) { child_->Signal(sig); }
  // Waits for the end of the child (killing it after 30 s).
  Result Wait() {
    const ChildProcess::Result r = child_->Wait();
    return Result{r.exit_code, ReadFile(dir_ + "/stdout"), r.err};
  }
  pid_t pid() const { return child_->pid(); }

 private:
  std::string dir_;
  std::unique_ptr<ChildProcess> child_;
};

// The arguments every start in these tests shares: host 7, the token, the stand-in, logging to
// standard error, the lock in `lock_dir`.
std::vector<std::string> BaseArgs(const ApiStandin& standin, const std::string& lock_dir) {
  return {"--host-id=7", std::string("--api-token=") + kToken, "--api-uri=" + standin.api_uri(),
          "--log-type=stderr", "--lock-dir=" + lock_dir};
}

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ApiStandin::Options options;
    options.api_token = kToken;
    auto standin = ApiStandin::Start(std::move(options));
    ASSERT_TRUE(standin.ok()) << standin.error().text();
    standin_ = std::move(*standin);
    lock_dir_ = TempDir("lock");
  }
  void TearDown() override { std::filesystem::remove_all(lock_dir_); }

  std::vector<std::string> Args(const std::vector<std::string>& more = {}) const {
    return With(BaseArgs(*standin_, lock_dir_), more);
  }

  std::unique_ptr<ApiStandin> standin_;
  std::string lock_dir_;
};

// Every way the start-up ends the process, in the order of the start-up.
TEST_F(StartupTest, EachFailureEndsTheProcessWithItsCodeAndText) {
  const std::vector<std::string> base = Args();
  const std::vector<std::string> no_host = {std::string("--api-uri=") + standin_->api_uri(),
                                            "--log-type=stderr", "--lock-dir=" + lock_dir_};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string text;  // in standard error (standard output for exit 0)
    std::map<std::string, std::string> env = {};
    std::string absent = "";                               // never in either output
    std::map<std::string, std::string> agent_config = {};  // the service's configuration
  };
  // No region anywhere, whatever the machine's environment and files hold.
  const std::map<std::string, std::string> kNoAwsRegion = {
      {"AWS_REGION", "\x01"},
      {"AWS_DEFAULT_REGION", "\x01"},
      {"AWS_PROFILE", "\x01"},
      {"AWS_DEFAULT_PROFILE", "\x01"},
      {"AWS_CONFIG_FILE", "/nonexistent/config"}};
  const Case cases[] = {
      {"registry not initialised", base, 125, "PANIC: Config not set", {{kNameVar, ""}}},
      {"parse error",
       With(base, {"--max-sample-length=many"}),
       1,
       "] invalid value \"many\" for flag -max-sample-length: parse error\n",
       {},
       std::string(kToken)},
      {"help-secret",
       With(base, {"--help-secret"}),
       0,
       "\n  -robust-rate=\"1\"",
       {},
       std::string(kToken)},
      {"license", With(base, {"--license"}), 0, std::string(kLicenseNotice)},
      {"help-secret with license",
       With(base, {"--license", "--help-secret"}),
       0,
       "\n  -dry-run=\"false\"",
       {},
       std::string(kLicenseNotice)},
      {"no host-id and no token",
       no_host,
       1,
       "] host-id flag required.\n",
       {},
       "api-token flag required."},
      {"host-id refused from the environment",
       no_host,
       1,
       "] config: ignoring the environ value of option host-id: parse error\n",
       {{"TQ_HOST_ID", "seven"}}},
      {"no token", {"--host-id=7", "--log-type=stderr"}, 3, "] api-token flag required.\n"},
      // The store's settings are read with the store: the version answers without them.
      {"version with a parameter-store prefix and no region",
       With(base, {"--parameter-store-prefix=/x/", "--version"}), 0,
       "tq-mongo-metrics version 1.8.438\n", kNoAwsRegion},
      {"parameter-store prefix and no region", With(base, {"--parameter-store-prefix=/x/"}), 1,
       "] parameter store: no AWS region set (AWS_REGION, AWS_DEFAULT_REGION or region of "
       "profile \"default\" in the shared config file)\n",
       kNoAwsRegion},
      {"bad proxy",
       With(base, {"--proxy-uri=socks5://u:pr0xy-pw@[::1"}),
       4,
       "] bad proxy: ",
       {},
       "pr0xy-pw"},
      {"unknown proxy scheme", With(base, {"--proxy-uri=ftp://proxy.invalid"}), 4,
       "] bad proxy: unknown scheme ftp\n"},
      {"bad log type", With(base, {"--log-type=Stderr"}), 1,
       "] illegal value for --log-type:Stderr\n"},
      {"bad tags-sync-mode", With(base, {"--tags-sync-mode=Merge"}), 1,
       "] Illegal value for --tags-sync-mode: \"Merge\"\n"},
      {"binding with a namespace", With(base, {"--binding=blue@(10.0.0.5:27017)"}), 1,
       "] invalid binding namespace blue@(10.0.0.5:27017)\n"},
      {"binding with a namespace and a password",
       With(base, {"--binding=blue:s3cr3t@(10.0.0.5:27017)"}),
       1,
       "] invalid binding namespace blue:****@(10.0.0.5:27017)\n",
       {},
       "s3cr3t"},
      // Passwords holding blanks: the address is masked as the one address it is.
      {"binding with a namespace and a password with blanks",
       With(base, {"--binding=blue:s3 SS7 x@(10.0.0.5:27017)"}),
       1,
       "] invalid binding namespace blue:****@(10.0.0.5:27017)\n",
       {},
       "SS7"},
      {"bad proxy with a blank in its password",
       With(base, {"--proxy-uri=socks5://pu:PX SS7@127.0.0.1:1080"}),
       4,
       "] bad proxy: proxy-uri \"socks5://pu:****@127.0.0.1:1080\": the text before its last "
       "'@' does not read as a URL's user information: write a password's '/', '?', '#', '@', "
       "'%' and blanks, and an '@' in a path or query, percent-encoded (%2F, %3F, %23, %40, %25, "
       "%20)\n",
       {},
       "SS7"},
      {"api-uri with a blank in its password",
       With(base, {"--api-uri=http://u:AP SS7@127.0.0.1:1/api"}),
       1,
       "] api-uri \"http://u:****@127.0.0.1:1/api\": the text before its last '@'",
       {},
       "SS7"},
      {"help with the binding's password in the environment",
       With(base, {"--help"}),
       0,
       "\n  -binding" + std::string(21, ' ') + "\"mon:****@127.0.0.1:27017\"\n",
       {{"TQ_BINDING", "mon:pa SS7 x@127.0.0.1:27017"}},
       "SS7"},
      {"help-secret with passwords holding blanks",
       With(base, {"--help-secret", "--proxy-uri=socks5://pu:PX SS7@127.0.0.1:1080",
                   "--security-gateway=https://g:GW SS7@gw.test:1237/",
                   "--aggr-uri=udp://a:AG SS7@127.0.0.1:8034,127.0.0.1:8035"}),
       0,
       "\n  -proxy-uri" + std::string(19, ' ') + "\"socks5://pu:****@127.0.0.1:1080\"\n",
       {{"TQ_BINDING", "mon:pa SS7 x@127.0.0.1:27017"}},
       "SS7"},
      // Passwords that a URL parser would read as a port, a path, a query or a fragment: the
      // address is refused before anything is dialled, with one masked line; the proxy's
      // parser error about the part before the last '@' quotes none of it.
      {"proxy whose password reads as a port and a path",
       With(base, {"--proxy-uri=http://pu:12/QX9w@127.0.0.1:9"}),
       4,
       "] bad proxy: proxy-uri \"http://pu:****@127.0.0.1:9\": the text before its last '@' does "
       "not read as a URL's user information: write a password's '/', '?', '#', '@', '%' and "
       "blanks, and an '@' in a path or query, percent-encoded (%2F, %3F, %23, %40, %25, %20)\n",
       {},
       "QX9"},
      {"proxy with a login and a scheme it does not take",
       With(base, {"--proxy-uri=socks5h://pu:QX9@127.0.0.1:1080"}),
       4,
       "] bad proxy: proxy-uri \"socks5h:****@127.0.0.1:1080\": unknown scheme socks5h\n",
       {},
       "QX9"},
      {"api-uri with an '@' in its query",
       With(base, {"--api-uri=http://127.0.0.1:1/api?next=QX9@b"}),
       1,
       "] api-uri \"http://127.0.0.1:****@b\": the text before its last '@' does not read as a "
       "URL's user information: write a password's",
       {},
       "QX9"},
      {"proxy whose password holds a bad escape",
       With(base, {"--proxy-uri=socks5://pu:QX9%zz@127.0.0.1:1080"}),
       4,
       "] bad proxy: proxy-uri \"socks5://pu:****@127.0.0.1:1080\": the text before",
       {},
       "%zz"},
      {"gateway whose password reads as a port and a path",
       With(base, {"--security-gateway=https://g:12/QX9w@127.0.0.1:1/"}),
       1,
       "] security-gateway \"https://g:****@127.0.0.1:1/\": the text before its last '@'",
       {},
       "QX9"},
      // The same refusal for a gateway the service's configuration sets.
      {"gateway from the service whose password reads as a port and a path",
       base,
       1,
       "] security-gateway \"https://g:****@127.0.0.1:1/\": ",
       {},
       "QX9",
       {{"security-gateway", "https://g:12/QX9w@127.0.0.1:1/"}}},
      {"api-uri whose password reads as a fragment",
       With(base, {"--api-uri=https://a:7#QX9w@127.0.0.1:1/api"}),
       1,
       "] api-uri \"https://a:****@127.0.0.1:1/api\": the text before its last '@'",
       {},
       "QX9"},
      {"SOCKS5 password over 255 bytes",
       With(base, {"--proxy-uri=socks5://pu:" + std::string(300, 'Q') + "@127.0.0.1:1080"}),
       4,
       "] bad proxy: proxy: a SOCKS5 user name or password holds more than 255 bytes, the most "
       "the protocol can carry\n",
       {},
       "QQQ"},
      {"log-level by name", With(base, {"--log-level=DEBUG"}), 1,
       "invalid value \"DEBUG\" for flag -log-level: parse error: log-level takes a number "
       "(0=DISABLED, 1=FATAL, 2=ERROR, 3=WARN, 4=INFO, 5=VERBOSE, 6=DEBUG)\n"},
      {"log-level given an address with a password",
       With(base, {"--log-level=mongodb://mon:12/QX9w@127.0.0.1:1/"}),
       1,
       "invalid value \"mongodb://mon:****@127.0.0.1:1/\" for flag -log-level: parse error: "
       "log-level takes a number",
       {},
       "QX9"},
      {"strip-columns-regexp", With(base, {"--strip-columns-regexp=a(b"}), 1,
       "] Invalid strip-columns-regexp regexp \"a(b\" : "},
      {"strip-columns-regexp-insert", With(base, {"--strip-columns-regexp-insert=[x"}), 1,
       "] Invalid strip-columns-regexp-insert regexp \"[x\" : "},
      {"strip-columns-regexp-select", With(base, {"--strip-columns-regexp-select=*x"}), 1,
       "] Invalid strip-columns-regexp-select regexp \"*x\" : "},
      {"strip-columns-regexp-update", With(base, {"--strip-columns-regexp-update=x{2,1}"}), 1,
       "] Invalid strip-columns-regexp-update regexp \"x{2,1}\" : "},
      {"digest-protect-regexp", With(base, {"--digest-protect-regexp=(?P<n"}), 1,
       "] Invalid digest-protect-regexp regexp \"(?P<n\" : "},
      {"query-comment-pattern", With(base, {"--query-comment-pattern=[unclosed"}), 1,
       "] Invalid query-comment-pattern regexp \"[unclosed\" : "},
      {"query-whitelist-pattern", With(base, {"--query-whitelist-pattern=(select"}), 1,
       "] Invalid whitelist pattern: "},
      {"query-blacklist-pattern", With(base, {"--query-blacklist-pattern=select)"}), 1,
       "] Invalid blacklist pattern: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->SetAgentConfig(c.agent_config);
    Agent agent(c.args, c.env);
    const Agent::Result r = agent.Wait();
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_THAT(c.code == 0 ? r.out : r.err, HasSubstr(c.text)) << r.err;
    if (!c.absent.empty()) {
      EXPECT_THAT(r.out + r.err, Not(HasSubstr(c.absent)));
    }
  }
}

TEST_F(StartupTest, AFailedConfigurationFetchEndsWithSevenBeforeAnythingElse) {
  standin_->SetReply("GET", "/api/v2/hosts/{host}/agents/{agent}/config",
                     ApiStandin::Reply::Json(500, R"({"error":"down"})"));
  Agent agent(Args());
  const Agent::Result r = agent.Wait();
  EXPECT_EQ(r.exit_code, kFetchConfigExitCode) << r.err;
  EXPECT_THAT(r.err, HasSubstr("] failed to get config from the API: HTTP Status Code: 500"));
  EXPECT_THAT(r.err, Not(HasSubstr("starting (binding")));
  // Nothing after the fetch: no report, no check-in.
  EXPECT_EQ(standin_->Requests().size(), 1u);
}

// The service's configuration handed over by a heap-profile restart counts only in the program
// that restart started; set by hand, even with a marker, it is ignored and the service is asked.
// Either way neither variable stays in the environment for a program the agent starts.
TEST_F(StartupTest, AHandedOverConfigurationCountsOnlyInTheRestartedProgram) {
  standin_->SetAgentConfig({{"max-sample-length", "300"}});
  const std::string handed_over = R"({"max-sample-length": "200"})";
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    bool taken;
  } cases[] = {
      {"set by hand", {{kHandedOverConfigVar, handed_over}}, false},
      {"set by hand with a marker",
       {{kHandedOverConfigVar, handed_over}, {prof::kRestartMarker, "1"}},
       false},
      {"handed over by the restart",
       {{kHandedOverConfigVar, handed_over}, {kStartedAnewVar, "1"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->ClearRequests();
    Agent agent(Args(), c.env);
    const std::optional<nlohmann::json> report = agent.WaitReport();
    ASSERT_TRUE(report.has_value()) << agent.Wait().err;
    EXPECT_EQ((*report)["max_sample_length"], c.taken ? 200 : 300);
    EXPECT_EQ(standin_->RequestsTo("GET", "/api/v2/hosts/{host}/agents/{agent}/config").size(),
              c.taken ? 0u : 1u);
    EXPECT_EQ((*report)["handover_left"], false);
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait().exit_code, 0);
  }
}

TEST_F(StartupTest, AFailedConfigurationReportIsOnlyAWarning) {
  standin_->SetReply("PUT", "/api/v2/hosts/{host}/agents/{agent}/config/current",
                     ApiStandin::Reply::Json(503, "{}"));
  Agent agent(Args());
  ASSERT_TRUE(agent.WaitReport().has_value()) << agent.Wait().err;
  agent.Signal(SIGTERM);
  const Agent::Result r = agent.Wait();
  EXPECT_THAT(r.err, HasSubstr("[WARN] pid[" + std::to_string(agent.pid()) +
                               "] can't report config to API: HTTP Status Code: 503"));
  EXPECT_EQ(standin_->RequestsTo("POST", "/api/v2/events").size(), 2u);  // start-up and shutdown
}

// A second instance for the same host finds the lock held; with log-type "file" its message
// lands in the log file, where standard error now goes, after the loader's warning about a value
// it refused. A child of the supervisor takes no lock.
TEST_F(StartupTest, ASecondInstanceFindsTheLockHeld) {
  Agent first(Args());
  ASSERT_TRUE(first.WaitReport().has_value()) << first.Wait().err;

  const std::string log_dir = TempDir("log");
  Agent second(Args({"--log-type=file", "--log-dir=" + log_dir}),
               {{"TQ_LOG_MAX_BACKUPS", "many-backups"}});
  const Agent::Result r = second.Wait();
  EXPECT_EQ(r.exit_code, 5) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("another instance")));
  EXPECT_THAT(r.err, Not(HasSubstr("log-max-backups")));
  const std::string logged = ReadFile(log_dir + "/tq-mongo-metrics_7.log");
  EXPECT_THAT(logged, HasSubstr("] config: ignoring the environ value of option log-max-backups: "
                                "parse error\n"));
  EXPECT_THAT(logged, HasSubstr("\nanother instance appears to be running\n"));
  EXPECT_THAT(logged, Not(HasSubstr("many-backups")));
  std::filesystem::remove_all(log_dir);

  Agent supervised(Args(), {{"__TQ_SUPERVISOR", "1"}});
  EXPECT_TRUE(supervised.WaitReport().has_value()) << supervised.Wait().err;

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait().exit_code, 0);
}

// An "http://" API address is warned about; an "https://" one is not. skip-certs (needed here
// for the stand-in's own certificate) is warned about once, by the transport set-up.
TEST_F(StartupTest, OnlyAPlainHttpApiAddressIsWarnedAbout) {
  const std::string http_warning = "[WARN] pid[";
  Agent plain(Args());
  ASSERT_TRUE(plain.WaitReport().has_value());
  plain.Signal(SIGTERM);
  const Agent::Result p = plain.Wait();
  EXPECT_THAT(p.err, HasSubstr("] api-uri \"" + standin_->api_uri() +
                               "\" is plain http: the API token travels unencrypted\n"));
  EXPECT_THAT(p.err, Not(HasSubstr("skip-certs")));

  ApiStandin::Options options;
  options.api_token = kToken;
  options.tls = true;
  auto tls = ApiStandin::Start(std::move(options));
  ASSERT_TRUE(tls.ok()) << tls.error().text();
  Agent secure(With(BaseArgs(**tls, lock_dir_), {"--skip-certs"}));
  ASSERT_TRUE(secure.WaitReport().has_value()) << secure.Wait().err;
  secure.Signal(SIGTERM);
  const Agent::Result s = secure.Wait();
  EXPECT_THAT(s.err, Not(HasSubstr("plain http")));
  const std::string skip = "skip-certs is set";
  const size_t at = s.err.find(skip);
  ASSERT_NE(at, std::string::npos) << s.err;
  EXPECT_EQ(s.err.find(skip, at + 1), std::string::npos) << s.err;
  EXPECT_EQ((*tls)->RequestsTo("POST", "/api/v2/events").size(), 2u);  // start-up and shutdown
}

// One full start with options from every source, then a termination signal. The tests of this
// suite read what it recorded.
class StartedAgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ApiStandin::Options standin_options;
    standin_options.api_token = kToken;
    standin_ = ApiStandin::Start(std::move(standin_options)).value().release();
    standin_->SetAgentConfig({{"max-sample-length", "100"},  // the command line's value stays
                              {"api-token", "api-given-token"},
                              {"dyn-sample-text", "true"},  // never taken from the service
                              {"log-level", "5"},           // in force from the log set-up on
                              {"sample-rate-limit", "60"},
                              {"unknown-option", "x"}});
    lock_dir_ = new std::string(TempDir("lock"));
    const std::string cfg_file = *lock_dir_ + "/agent.conf";
    std::ofstream(cfg_file) << R"({"top-table-limit": 7, "sample-interval": 30})";

    Agent agent(
        With(BaseArgs(*standin_, *lock_dir_),
             {"--run-dir=/run/tq", "--max-sample-length=5000", "--max-important-sample-length=100",
              "--max-digest-length=-1", "--sample-text-whitelist=fedcba9876543210, 42",
              "--tag-denylist=uuid,db", "--binding=[0:0:0:0:0:0:0:1]:27017,0:27018",
              "--credentials-file=/etc/tq/%t-%h-%h.json",
              "--host-tags=env:prod,team,owner:dba@example.com,mongodb://mon:QX9w@h",
              "--query-comment-pattern=*", "--query-blacklist-pattern=^select",
              "--profiling=cpu/thirty"}),
        {{"TQ_SECRET_KEY", "hunter2"},
         {"TQ_SECURITY_GATEWAY", "https://sg:sg-pass@127.0.0.1:1/"},
         {kFileVar, cfg_file}});
    report_ = new nlohmann::json(agent.WaitReport().value_or(nullptr));
    agent.Signal(SIGTERM);
    result_ = new Agent::Result(agent.Wait());
    pid_ = agent.pid();
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*lock_dir_);
    delete standin_;
    delete lock_dir_;
    delete report_;
    delete result_;
  }
  void SetUp() override { ASSERT_FALSE(report_->is_null()) << result_->err; }

  std::string Line(const std::string& level, const std::string& text) const {
    return "[" + level + "] pid[" + std::to_string(pid_) + "] " + text + "\n";
  }

  static ApiStandin* standin_;
  static std::string* lock_dir_;
  static nlohmann::json* report_;
  static Agent::Result* result_;
  static pid_t pid_;
};

ApiStandin* StartedAgentTest::standin_;
std::string* StartedAgentTest::lock_dir_;
nlohmann::json* StartedAgentTest::report_;
Agent::Result* StartedAgentTest::result_;
pid_t StartedAgentTest::pid_;

TEST_F(StartedAgentTest, TheServiceSeesTheFetchTheReportTheCheckInAndTheEventsInOrder) {
  std::vector<std::string> calls;
  for (const ApiStandin::Request& r : standin_->Requests())
    calls.push_back(r.method + " " + r.route);
  EXPECT_THAT(calls, ElementsAre("GET /api/v2/hosts/{host}/agents/{agent}/config",
                                 "PUT /api/v2/hosts/{host}/agents/{agent}/config/current",
                                 "POST /api/v2/hosts/{host}/agents/{agent}/checkin",
                                 "POST /api/v2/events", "POST /api/v2/events"));
  const auto events = standin_->RequestsTo("POST", "/api/v2/events");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Json()["type"], "Agent Startup");
  EXPECT_EQ(events[0].Json()["message"], "tq-mongo-metrics starting version 1.8.438");
  EXPECT_EQ(events[1].Json()["type"], "Agent Shutdown");
  const auto checkin = standin_->RequestsTo("POST", "/api/v2/hosts/{host}/agents/{agent}/checkin");
  EXPECT_EQ(checkin[0].vars.at("host"), "7");
  EXPECT_EQ(checkin[0].vars.at("agent"), "tq-mongo-metrics");
}

TEST_F(StartedAgentTest, TheConfigurationReportMasksSecretsAndNamesEachSource) {
  const auto reports =
      standin_->RequestsTo("PUT", "/api/v2/hosts/{host}/agents/{agent}/config/current");
  ASSERT_EQ(reports.size(), 1u);
  for (const char* secret : {kToken, "api-given-token", "hunter2", "sg-pass"}) {
    EXPECT_THAT(reports[0].body, Not(HasSubstr(secret)));
  }
  const nlohmann::json elems = reports[0].Json()["Elems"];
  const auto elem = [&](const char* name) {
    const nlohmann::json& e = elems.at(name);
    return std::make_tuple(e.value("value", std::string("<null>")), e.value("source", ""),
                           e.value("sensitive", false));
  };
  using T = std::tuple<std::string, std::string, bool>;
  EXPECT_EQ(elem("api-token"), T("<sensitive>", "cmdline", true));
  EXPECT_EQ(elem("secret-key"), T("secret", "environ", false));
  EXPECT_EQ(elem("security-gateway"), T("https://sg:****@127.0.0.1:1/", "environ", false));
  EXPECT_EQ(elem("top-table-limit"), T("7", "cfgfile", false));
  EXPECT_EQ(elem("sample-rate-limit"), T("60", "api", false));
  EXPECT_EQ(elem("max-sample-length"), T("5000", "cmdline", false));
  EXPECT_EQ(elem("dyn-sample-text"), T("false", "", false));
  EXPECT_EQ(elem("query-log"), T("", "", false));
  EXPECT_EQ(elem("host-tags"),
            T("env:prod,team,owner:dba@example.com,mongodb://mon:****@h", "cmdline", false));
  EXPECT_FALSE(elems.contains("unknown-option"));
}

TEST_F(StartedAgentTest, OptionsBecomeTheSettingsOfThePackages) {
  const nlohmann::json& r = *report_;
  // The command line beats the service; the important length follows the sample length.
  EXPECT_EQ(r["max_sample_length"], 5000);
  EXPECT_EQ(r["max_important_sample_length"], 5000);
  EXPECT_EQ(r["max_digest_length"], kMaxDigestLength);
  EXPECT_EQ(r["dyn_sample_text"], false);
  EXPECT_EQ(r["log_level"], 5);
  EXPECT_EQ(r["binding"], "[::1]:27017,[::]:27018");
  EXPECT_EQ(r["aggr_uri"], nlohmann::json({"/run/tq/tq-aggregator/ipc.gob", "127.0.0.1:8034"}));
  EXPECT_EQ(r["credentials_file"], "/etc/tq/mongo-7-7.json");
  EXPECT_EQ(r["disable_metrics"], nlohmann::json({true, false, false}));  // db, user, origin
  EXPECT_EQ(r["deny_set"], nlohmann::json({"db", "uuid"}));
  EXPECT_EQ(r["allowed"], nlohmann::json({true, true, false, false}));
  EXPECT_EQ(r["comment_mode"], true);
  EXPECT_EQ(r["comment_regexp"], nullptr);
  EXPECT_EQ(r["gateway"], true);
  EXPECT_EQ(r["filter_blocks_select"], true);
  EXPECT_EQ(r["read_only"], false);
  EXPECT_EQ(r["robust"], nlohmann::json({1.0, 5000, true}));
  EXPECT_EQ(r["tag_syncer_on_ticker"], true);
  // The host tags were handed to the syncer once, and the source closed with its tags kept.
  EXPECT_EQ(r["tag_sources"], nlohmann::json({{"HostTags", false}}));
  // The tasks share the executor's one processor; no thread, not even one started afterwards, is
  // held to fewer processors than the process was given.
  EXPECT_EQ(r["executor"], true);
  cpu_set_t given;
  CPU_ZERO(&given);
  ASSERT_EQ(sched_getaffinity(0, sizeof given, &given), 0);
  EXPECT_THAT(r["processors_per_thread"].get<std::vector<int>>(),
              AllOf(Not(IsEmpty()), Each(CPU_COUNT(&given))));
  EXPECT_THAT(r["processors_of_a_later_thread"].get<std::vector<int>>(), Each(CPU_COUNT(&given)));
}

TEST_F(StartedAgentTest, TheLogTellsTheStartAndTheEnd) {
  const std::string& err = result_->err;
  EXPECT_THAT(err, HasSubstr(Line("INFO",
                                  "tq-mongo-metrics version 1.8.438 on host 7 starting "
                                  "(binding [0:0:0:0:0:0:0:1]:27017,0:27018), sending to "
                                  "[{RUNDIR}/tq-aggregator/ipc.gob 127.0.0.1:8034] and " +
                                      standin_->api_uri())));
  EXPECT_THAT(err, HasSubstr(Line("INFO", "Disabling 'db' query tag metrics")));
  EXPECT_THAT(err, Not(HasSubstr("Disabling 'user'")));
  EXPECT_THAT(err, HasSubstr(Line("INFO",
                                  "Host tagged as: [{env:prod } {team } {owner:dba@example.com } "
                                  "{mongodb://mon:****@h }]")));
  EXPECT_THAT(err, Not(HasSubstr("QX9")));
  EXPECT_THAT(err, HasSubstr(Line("INFO",
                                  "Sample text will be sent to Security Gateway at "
                                  "https://sg:****@127.0.0.1:1/")));
  EXPECT_THAT(err, HasSubstr(Line("INFO",
                                  "prof: bad duration in option 'cpu/thirty': "
                                  "time: invalid duration \"thirty\"")));
  EXPECT_THAT(err, Not(HasSubstr("RT signals unsupported")));
  EXPECT_THAT(err, HasSubstr(Line("INFO", "shutdown hook called on terminated")));
  EXPECT_THAT(err, HasSubstr(Line("INFO",
                                  "tq-mongo-metrics version 1.8.438 exiting on "
                                  "terminated [event:sent] [extra:clean]")));
  EXPECT_EQ(result_->exit_code, 0);
}

// A binding with a password, which the start-up cannot read and keeps as written, shows the
// password masked in the start line and sends it nowhere.
TEST_F(StartupTest, APasswordInTheBindingIsMasked) {
  Agent agent(Args({"--binding=mon:s3cr3t@db1.example:27017"}));
  const std::optional<nlohmann::json> report = agent.WaitReport();
  ASSERT_TRUE(report.has_value()) << agent.Wait().err;
  // The login is never used: only the hosts after it count.
  EXPECT_EQ((*report)["binding"], "db1.example:27017");
  agent.Signal(SIGTERM);
  const Agent::Result r = agent.Wait();
  EXPECT_THAT(r.err, HasSubstr("] tq-mongo-metrics version 1.8.438 on host 7 starting (binding "
                               "mon:****@db1.example:27017), sending to "));
  EXPECT_THAT(r.err, HasSubstr("] binding \"mon:****@db1.example:27017\" holds a login, which "
                               "is not used (the login comes from the credentials): only its "
                               "hosts \"db1.example:27017\" count\n"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("s3cr3t")));
  ASSERT_FALSE(standin_->Requests().empty());
  for (const ApiStandin::Request& req : standin_->Requests()) {
    EXPECT_THAT(req.body, Not(HasSubstr("s3cr3t"))) << req.target;
  }
}

// Passwords holding blanks, ':' and '@' in every option that names an address (the gateway's, a
// URL's, without blanks): masked in the start line, the gateway line and the configuration
// report, and sent nowhere.
TEST_F(StartupTest, PasswordsWithBlanksInAddressesAreMasked) {
  Agent agent(Args({"--binding=mon:pa SS7 x@db1.example:27017",
                    "--aggr-uri=udp://a:AG SS7@127.0.0.1:8034,127.0.0.1:8035",
                    "--security-gateway=https://g:GW:a@b%20SS7@127.0.0.1:1/"}));
  ASSERT_TRUE(agent.WaitReport().has_value()) << agent.Wait().err;
  agent.Signal(SIGTERM);
  const Agent::Result r = agent.Wait();
  EXPECT_THAT(r.err, HasSubstr("] tq-mongo-metrics version 1.8.438 on host 7 starting (binding "
                               "mon:****@db1.example:27017), sending to [udp:****@127.0.0.1:8034 "
                               "127.0.0.1:8035] and " +
                               standin_->api_uri() + "\n"));
  EXPECT_THAT(
      r.err,
      HasSubstr("] Sample text will be sent to Security Gateway at https://g:****@127.0.0.1:1/\n"));
  const auto reports =
      standin_->RequestsTo("PUT", "/api/v2/hosts/{host}/agents/{agent}/config/current");
  ASSERT_EQ(reports.size(), 1u);
  const nlohmann::json elems = reports[0].Json()["Elems"];
  EXPECT_EQ(elems["binding"]["value"], "mon:****@db1.example:27017");
  EXPECT_EQ(elems["aggr-uri"]["value"], "udp:****@127.0.0.1:8034,127.0.0.1:8035");
  EXPECT_EQ(elems["security-gateway"]["value"], "https://g:****@127.0.0.1:1/");
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("SS7")));
  for (const ApiStandin::Request& req : standin_->Requests()) {
    EXPECT_THAT(req.body, Not(HasSubstr("SS7"))) << req.target;
  }
}

// An API address with a password holding a blank, written percent-encoded as a URL takes it:
// without fetch-config the agent starts, and every line that names the address, or a request to
// it, masks the password.
TEST_F(StartupTest, APasswordWithABlankInTheApiAddressIsMasked) {
  std::string api = standin_->api_uri();
  api.insert(std::string_view("http://").size(), "u:AP%20SS7@");
  std::string masked = standin_->api_uri();
  masked.insert(std::string_view("http://").size(), "u:****@");
  Agent agent(Args({"--api-uri=" + api, "--fetch-config=false"}));
  ASSERT_TRUE(agent.WaitReport().has_value()) << agent.Wait().err;
  agent.Signal(SIGTERM);
  const Agent::Result r = agent.Wait();
  EXPECT_THAT(r.err, HasSubstr("] api-uri \"" + masked + "\" is plain http"));
  EXPECT_THAT(r.err, HasSubstr("starting (binding ), sending to [{RUNDIR}/tq-aggregator/ipc.gob "
                               "127.0.0.1:8034] and " +
                               masked + "\n"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("SS7")));
  for (const ApiStandin::Request& req : standin_->Requests()) {
    EXPECT_THAT(req.target + req.body, Not(HasSubstr("SS7"))) << req.target;
  }
}

// dyn-sample-text given to the agent itself is switched off, with a line that says so.
TEST_F(StartupTest, DynSampleTextNeverStaysOn) {
  Agent agent(Args({"--dyn-sample-text", "--fetch-config=false"}));
  const std::optional<nlohmann::json> report = agent.WaitReport();
  ASSERT_TRUE(report.has_value()) << agent.Wait().err;
  EXPECT_EQ((*report)["dyn_sample_text"], false);
  EXPECT_EQ((*report)["tag_sources"], nlohmann::json::object());  // no host-tags, no source
  agent.Signal(SIGTERM);
  EXPECT_THAT(agent.Wait().err, HasSubstr("] RT signals unsupported; ignoring dyn-sample-text\n"));
  // Without fetch-config the service is neither asked nor told about the configuration.
  EXPECT_THAT(standin_->RequestsTo("*", "/api/v2/hosts/{host}/agents/{agent}/config/current"),
              IsEmpty());
  EXPECT_THAT(standin_->RequestsTo("*", "/api/v2/hosts/{host}/agents/{agent}/config"), IsEmpty());
}

TEST(ClampTest, SampleLengths) {
  struct Case {
    int64_t sample, important, want_sample, want_important;
  } cases[] = {
      {4096, 16384, 4096, 16384},
      {0, 16384, 63488, 63488},
      {5000, 100, 5000, 5000},
      {4096, 70000, 4096, 63488},
      {-1, 0, 63488, 63488},
      {63488, 63488, 63488, 63488},
      {1, 1, 1, 1},
      {63489, 2, 63488, 63488},
      {kMinInt64, kMinInt64, 63488, 63488},
      {kMaxInt64, kMaxInt64, 63488, 63488},
  };
  for (const Case& c : cases) {
    int64_t sample = c.sample, important = c.important;
    ClampSampleLengths(sample, important);
    EXPECT_EQ(sample, c.want_sample) << c.sample << " " << c.important;
    EXPECT_EQ(important, c.want_important) << c.sample << " " << c.important;
  }
}

TEST(ClampTest, DigestLength) {
  const std::pair<int64_t, int64_t> cases[] = {
      {kMinInt64, 65000}, {-1, 65000}, {0, 65000},   {70000, 65000},    {65001, 65000},
      {65000, 65000},     {1, 1},      {2048, 2048}, {kMaxInt64, 65000}};
  for (const auto& [given, want] : cases) EXPECT_EQ(ClampDigestLength(given), want) << given;
}

// log-max-size is in megabytes: a product beyond the int64_t range saturates (run under UBSan in
// the sanitizer build, where an overflow ends the test); log-max-backups beyond int is clamped.
TEST(LogFileLimitsTest, SizesSaturateAndCountsClamp) {
  const struct {
    int64_t size_mb, backups;
    int64_t max_size;
    int max_backups;
  } cases[] = {
      {kMinInt64, kMinInt64, kMinInt64, std::numeric_limits<int>::min()},
      {-1, -1, -1'000'000, -1},
      {0, 0, 0, 0},
      {50, 5, 50'000'000, 5},
      {9'223'372'036'854, 7, 9'223'372'036'854'000'000, 7},
      {9'223'372'036'855, 7, kMaxInt64, 7},
      {-9'223'372'036'855, 7, kMinInt64, 7},
      {kMaxInt64, kMaxInt64, kMaxInt64, std::numeric_limits<int>::max()},
  };
  for (const auto& c : cases) {
    const logfile::Options o = LogFileLimits(c.size_mb, c.backups);
    EXPECT_EQ(o.MaxSize, c.max_size) << c.size_mb;
    EXPECT_EQ(o.MaxBackups, c.max_backups) << c.backups;
    EXPECT_FALSE(o.CaptureStderr || o.CaptureStdout);
  }
}

TEST(CredentialsFilePathTest, PlaceholdersTakeTheHostAndTheDatabaseType) {
  EXPECT_EQ(CredentialsFilePath("/etc/%t/%h/%h.json", 7, "mongo"), "/etc/mongo/7/7.json");
  EXPECT_EQ(CredentialsFilePath("/etc/creds.json", 7, "mongo"), "/etc/creds.json");
  // A replacement is not read again for placeholders.
  EXPECT_EQ(CredentialsFilePath("/x/%t", 7, "%h"), "/x/%h");
}

// The shared ticker ticks on whole seconds (offset 1 s of a 1 s period), once a second.
TEST(AgentTickerTest, TicksOnEachWholeSecond) {
  using std::chrono::seconds;
  const kit::WallTime start = kit::WallTime(seconds(1609459200)) + milliseconds(300);
  kit::FakeClock clock(start);
  kit::Result<std::shared_ptr<polytick::Ticker>> ticker = NewAgentTicker(clock);
  ASSERT_TRUE(ticker.ok());
  polytick::Subscriber probe = (*ticker)->Subscribe("probe");
  probe.C();
  for (const kit::WallTime want : {start + milliseconds(700), start + milliseconds(1700)}) {
    ASSERT_TRUE(clock.AwaitWaiters(1));
    ASSERT_TRUE(clock.AdvanceToNextDeadline());
    kit::WallTime tick;
    ASSERT_EQ(probe.C().RecvFor(seconds(10), &tick), kit::RecvStatus::kValue);
    EXPECT_EQ(tick, want);
    EXPECT_EQ(clock.Now(), want);
  }
  (*ticker)->Stop();
}

TEST(HostTagsPayloadTest, EachEntryIsAKeyWithAnEmptyValueInOrder) {
  const api::TagsPayload p = HostTagsPayload({"team", "env:prod"});
  ASSERT_TRUE(p.Additions.has_value());
  ASSERT_EQ(p.Additions->size(), 2u);
  EXPECT_EQ((*p.Additions)[0].Key, "team");
  EXPECT_EQ((*p.Additions)[1].Key, "env:prod");
  EXPECT_EQ((*p.Additions)[1].Value, "");
  EXPECT_FALSE(p.Removals.has_value());
}

}  // namespace
}  // namespace tq::metricagent
