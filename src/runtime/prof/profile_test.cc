#include "runtime/prof/profile.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "foundation/log/capture.h"
#include "kit/clock.h"
#include "kit/json_writer.h"
#include "kit/signal.h"
#include "kit/task.h"
#include "runtime/prof/runtime.h"
#include "support/api_standin.h"
#include "transport/api/api_testing.h"
#include "transport/api/client.h"

namespace tq::prof {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using support::ApiStandin;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr uint64_t kHost = 42;
constexpr char kAgent[] = "tq-mongo-metrics";
constexpr char kProfilesRoute[] = "/api/v2/hosts/{host}/agents/{agent}/profiles/{name}";
constexpr auto kWait = milliseconds(10000);  // only bounds waits for other tasks

// Thrown by a test runtime to end a loop that has no failure of its own.
struct EndLoop {};

// Records every call; its profiles are "<kind>-<n>". The n-th CPU start fails when
// `fail_cpu_start` is n; the n-th write throws EndLoop when `end_at_write` is n.
class FakeRuntime : public Runtime {
 public:
  kit::Status StartCPUProfile() override {
    Record("start cpu");
    if (++starts_ == fail_cpu_start) return kit::Error("profiler busy");
    running_ = true;
    return kit::Ok();
  }
  void StopCPUProfile(std::string* out) override {
    Record("stop cpu");
    if (running_) out->append("cpu-" + std::to_string(starts_));
    running_ = false;
  }
  int SetMemProfileRate(int rate) override {
    Record("mem rate " + std::to_string(rate));
    return std::exchange(mem_rate_, rate);
  }
  void SetBlockProfileRate(int rate) override { Record("block rate " + std::to_string(rate)); }
  void SetMutexProfileFraction(int rate) override {
    Record("mutex fraction " + std::to_string(rate));
  }
  bool WriteProfile(std::string_view name, std::string* out) override {
    Record("write " + std::string(name));
    if (++writes_ == end_at_write) throw EndLoop{};
    out->append(std::string(name) + "-" + std::to_string(writes_));
    return true;
  }

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }

  int fail_cpu_start = 0;
  int end_at_write = 0;

 private:
  void Record(std::string call) {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  int starts_ = 0;
  int writes_ = 0;
  bool running_ = false;
  int mem_rate_ = 512 * 1024;
};

// The profile loop on its own task, on a fake clock, uploading to the service stand-in.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.ok());
    api::SetBaseURL(standin_->api_uri());
    client_ = api::NewClient(api::testing::kToken);
  }
  void TearDown() override {
    if (task_.Joinable()) task_.Join();
    api::SetBaseURL(std::string(api::kDefaultBaseURL));
  }

  // Starts the loop; `ended` closes when it ends, with its error in `error_` (none when a test
  // runtime ended it).
  void Start(std::string spec, Runtime* runtime) {
    ended_ = std::make_shared<kit::Signal>();
    error_.reset();
    task_ = kit::Go("profile", [this, spec, runtime, ended = ended_] {
      try {
        error_ = Profile(*client_, kHost, kAgent, spec, runtime, clock_);
      } catch (const EndLoop&) {
      }
      ended->Close();
    });
  }

  // Lets one interval pass and returns the bodies of the uploads so far, decoded.
  std::vector<std::string> Interval(kit::Duration interval, size_t uploads) {
    EXPECT_TRUE(clock_.AwaitWaiters(1));
    clock_.Advance(interval);
    return Uploads(uploads);
  }
  std::vector<std::string> Uploads(size_t n) {
    std::vector<std::string> bodies;
    for (const ApiStandin::Request& r :
         standin_->WaitForRequests("POST", kProfilesRoute, n, kWait)) {
      kit::Result<std::string> bytes = kit::DecodeBase64(r.Json().get<std::string>());
      EXPECT_TRUE(bytes.ok()) << r.body;
      bodies.push_back(bytes.ok() ? *bytes : "");
      paths_.push_back(r.path);
    }
    EXPECT_EQ(bodies.size(), n);
    return bodies;
  }

  kit::FakeClock clock_;
  api::testing::StandinScope standin_{false};
  std::shared_ptr<api::Client> client_;
  kit::Task task_;
  std::shared_ptr<kit::Signal> ended_;
  std::optional<kit::Error> error_;
  std::vector<std::string> paths_;
};

TEST_F(ProfileTest, BadOptionFailsAtOnceTouchingNothing) {
  struct Case {
    std::string spec;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/30s/x", "prof: option 'cpu/30s/x' isn't type/duration"},
      {"cpu/thirty",
       "prof: bad duration in option 'cpu/thirty': time: invalid duration \"thirty\""},
      {"heap/30", "prof: bad duration in option 'heap/30': time: missing unit in duration \"30\""},
      {"disk/30s", "prof: bad profile type in option 'disk/30s'"},
      {"/30s", "prof: bad profile type in option '/30s'"},
  };
  log::ScopedCapture capture;
  FakeRuntime runtime;
  for (const Case& c : cases) {
    EXPECT_EQ(Profile(*client_, kHost, kAgent, c.spec, &runtime, clock_).text(), c.error);
  }
  EXPECT_THAT(runtime.Calls(), IsEmpty());
  EXPECT_THAT(capture.Lines(), IsEmpty());
  EXPECT_THAT(standin_->Requests(), IsEmpty());
}

TEST_F(ProfileTest, UploadsOneProfilePerIntervalAndPutsSettingsBack) {
  struct Case {
    std::string type;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"heap", {"mem rate 4096", "write heap", "write heap", "write heap", "mem rate 524288"}},
      {"block", {"block rate 10", "write block", "write block", "write block", "block rate 0"}},
      {"mutex",
       {"mutex fraction 10", "write mutex", "write mutex", "write mutex", "mutex fraction 0"}},
      {"goroutine", {"write goroutine", "write goroutine", "write goroutine"}},
      {"threadcreate", {"write threadcreate", "write threadcreate", "write threadcreate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    standin_->ClearRequests();
    paths_.clear();
    log::ScopedCapture capture;
    // The second upload fails; the loop goes on and the third write ends it.
    standin_->QueueReply("POST", kProfilesRoute, ApiStandin::Reply::Json(200, "{}"));
    standin_->QueueReply("POST", kProfilesRoute, ApiStandin::Reply::Json(500, "{}"));
    FakeRuntime runtime;
    runtime.end_at_write = 3;
    Start(c.type + "/1m", &runtime);
    EXPECT_THAT(Interval(std::chrono::minutes(1), 1), ElementsAre(c.type + "-1"));
    EXPECT_THAT(Interval(std::chrono::minutes(1), 2), ElementsAre(c.type + "-1", c.type + "-2"));
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    clock_.Advance(std::chrono::minutes(1));
    ASSERT_TRUE(ended_->WaitFor(kWait));
    task_.Join();

    EXPECT_EQ(runtime.Calls(), c.calls);
    EXPECT_EQ(paths_[0], "/api/v2/hosts/42/agents/tq-mongo-metrics/profiles/" + c.type);
    std::vector<std::string> lines = capture.LinesWithoutPid();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[INFO] will send " + c.type + " profile every 1m0s");
    EXPECT_EQ(lines[1], "[INFO] sent " + c.type + " profile");
    EXPECT_THAT(lines[2],
                StartsWith("[WARN] error sending " + c.type + " profile: HTTP Status Code: 500"));
  }
}

TEST_F(ProfileTest, CpuProfileCoversEachIntervalUntilItCannotStart) {
  log::ScopedCapture capture;
  FakeRuntime runtime;
  runtime.fail_cpu_start = 3;
  Start("cpu/30s", &runtime);
  EXPECT_THAT(Interval(seconds(30), 1), ElementsAre("cpu-1"));
  EXPECT_THAT(Interval(seconds(30), 2), ElementsAre("cpu-1", "cpu-2"));
  ASSERT_TRUE(ended_->WaitFor(kWait));
  task_.Join();
  ASSERT_TRUE(error_.has_value());
  EXPECT_EQ(error_->text(), "prof: error starting CPU profile: profiler busy");
  EXPECT_THAT(runtime.Calls(), ElementsAre("start cpu", "stop cpu", "start cpu", "stop cpu",
                                           "start cpu", "stop cpu"));
  EXPECT_THAT(capture.LinesWithoutPid(),
              ElementsAre("[INFO] will send cpu profile every 30s", "[INFO] sent cpu profile",
                          "[INFO] sent cpu profile"));
}

// An interval of 0 or less is raised to a second, one beyond a century cut to a century: the
// loop then waits exactly that long (the longest wait ends in its own time, not at once).
TEST_F(ProfileTest, AnIntervalOutOfRangeIsClampedWithOneWarning) {
  const struct {
    const char* interval;
    kit::Duration used;
    const char* used_text;
  } cases[] = {
      {"0s", seconds(1), "1s"},
      {"-2562047h47m16.854775808s", seconds(1), "1s"},
      {"2562047h47m16.854775807s", kMaxInterval, "876000h0m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    log::ScopedCapture capture;
    FakeRuntime runtime;
    runtime.end_at_write = 1;
    Start(std::string("goroutine/") + c.interval, &runtime);
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    clock_.Advance(c.used - milliseconds(1));
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    EXPECT_THAT(runtime.Calls(), IsEmpty());
    clock_.Advance(milliseconds(1));
    ASSERT_TRUE(ended_->WaitFor(kWait));
    task_.Join();
    EXPECT_THAT(runtime.Calls(), ElementsAre("write goroutine"));
    EXPECT_THAT(
        capture.LinesWithoutPid(),
        ElementsAre(fmt::format("[WARN] option profiling: {} is out of range, using {}", c.interval,
                                c.used_text),
                    fmt::format("[INFO] will send goroutine profile every {}", c.used_text)));
  }
}

// Passes everything to the real runtime, except that the n-th CPU start fails and the n-th
// write ends the loop, so a test can end it.
class EndingRuntime : public Runtime {
 public:
  explicit EndingRuntime(int end_at) : end_at_(end_at) {}
  kit::Status StartCPUProfile() override {
    if (++starts_ == end_at_) return kit::Error("enough");
    return real_.StartCPUProfile();
  }
  void StopCPUProfile(std::string* out) override { real_.StopCPUProfile(out); }
  int SetMemProfileRate(int rate) override { return real_.SetMemProfileRate(rate); }
  void SetBlockProfileRate(int rate) override { real_.SetBlockProfileRate(rate); }
  void SetMutexProfileFraction(int rate) override { real_.SetMutexProfileFraction(rate); }
  bool WriteProfile(std::string_view name, std::string* out) override {
    if (++writes_ == end_at_) throw EndLoop{};
    return real_.WriteProfile(name, out);
  }

 private:
  Runtime& real_ = DefaultRuntime();
  int end_at_;
  int starts_ = 0;
  int writes_ = 0;
};

// Keeps a processor busy for about `d` of its time.
void Burn(std::chrono::milliseconds d) {
  volatile uint64_t x = 0;
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 10000; ++i) x = x * 31 + static_cast<uint64_t>(i);
  }
}

// The samples of a gperftools CPU profile (64-bit words: header 0, 3, 0, period, 0; then
// records of count, depth and that many addresses; the trailer 0, 1, 0; then the memory map as
// text); -1 when the bytes are not such a profile.
int64_t CpuProfileSamples(const std::string& bytes, std::string* maps) {
  std::vector<uint64_t> w(bytes.size() / 8);
  std::memcpy(w.data(), bytes.data(), w.size() * 8);
  if (w.size() < 8 || w[0] != 0 || w[1] != 3 || w[2] != 0 || w[3] == 0 || w[4] != 0) return -1;
  int64_t samples = 0;
  for (size_t i = 5; i + 2 < w.size();) {
    const uint64_t count = w[i];
    const uint64_t depth = w[i + 1];
    if (count == 0 && depth == 1 && w[i + 2] == 0) {
      *maps = bytes.substr((i + 3) * 8);
      return samples;
    }
    samples += static_cast<int64_t>(count);
    i += 2 + depth;
  }
  return -1;
}

TEST_F(ProfileTest, CpuProfileOfTheRealRuntimeIsReadableByPprof) {
  if (!HaveGperftools()) {
    // Sanitizer builds leave gperftools out: the loop cannot start.
    log::ScopedCapture capture;
    kit::Error err = Profile(*client_, kHost, kAgent, "cpu/30s", nullptr, clock_);
    EXPECT_EQ(err.text(),
              "prof: error starting CPU profile: CPU profiles are not available in this build "
              "(no gperftools)");
    return;
  }
  EndingRuntime runtime(2);
  Start("cpu/30s", &runtime);
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  Burn(milliseconds(400));
  clock_.Advance(seconds(30));
  std::vector<std::string> bodies = Uploads(1);
  ASSERT_TRUE(ended_->WaitFor(kWait));
  EXPECT_EQ(error_->text(), "prof: error starting CPU profile: enough");
  ASSERT_EQ(bodies.size(), 1u);
  std::string maps;
  EXPECT_GT(CpuProfileSamples(bodies[0], &maps), 0);
  EXPECT_THAT(maps, HasSubstr("runtime_prof_test"));

  // pprof itself, where the machine has it.
  if (access("/usr/bin/google-pprof", X_OK) != 0) return;
  char path[] = "/tmp/tq-prof-test-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bodies[0].data(), bodies[0].size()), static_cast<ssize_t>(bodies[0].size()));
  close(fd);
  char exe[4096];
  const ssize_t exe_len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(exe_len, 0);
  const std::string cmd =
      "/usr/bin/google-pprof --text " + std::string(exe, exe_len) + " " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  unlink(path);
  EXPECT_THAT(out, ContainsRegex("Total: [1-9][0-9]* samples"));
  EXPECT_THAT(out, HasSubstr("CpuProfileOfTheRealRuntimeIsReadableByPprof"));
}

TEST_F(ProfileTest, HeapProfileOfTheRealRuntime) {
  EndingRuntime runtime(2);
  Start("heap/1m", &runtime);
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  std::vector<std::unique_ptr<char[]>> kept;
  for (int i = 0; i < 64; ++i) kept.push_back(std::make_unique<char[]>(64 * 1024));
  std::vector<std::string> bodies = Interval(std::chrono::minutes(1), 1);
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(ended_->WaitFor(kWait));
  ASSERT_EQ(bodies.size(), 1u);
  std::string after;
  ASSERT_TRUE(DefaultRuntime().WriteProfile("heap", &after));
  if (!HaveGperftools()) {
    EXPECT_EQ(bodies[0], "heap profile: not available in this build (no gperftools)\n");
    return;
  }
  EXPECT_THAT(bodies[0], StartsWith("heap profile:"));
  EXPECT_THAT(bodies[0], HasSubstr("MAPPED_LIBRARIES"));
  // The loop switched memory profiling off again on its way out.
  EXPECT_EQ(after, "heap profile: memory profiling is off\n");
}

TEST(PlatformRuntimeTest, WritesTaskStacksAndThreadsAndSaysWhatItLacks) {
  kit::Signal started;
  kit::Signal release;
  kit::Task parked = kit::Go("prof-parked", [&] {
    started.Close();
    release.Wait();
  });
  ASSERT_TRUE(started.WaitFor(kWait));
  PlatformRuntime rt;
  std::string stacks;
  ASSERT_TRUE(rt.WriteProfile("goroutine", &stacks));
  EXPECT_THAT(stacks, HasSubstr("task prof-parked:"));
  std::string threads;
  ASSERT_TRUE(rt.WriteProfile("threadcreate", &threads));
  EXPECT_THAT(threads, StartsWith("threadcreate profile: total "));
  EXPECT_THAT(threads, HasSubstr(" prof-parked\n"));
  release.Close();
  parked.Join();

  for (const char* kind : {"block", "mutex"}) {
    std::string text;
    ASSERT_TRUE(rt.WriteProfile(kind, &text));
    EXPECT_EQ(text, std::string(kind) + " profile: not recorded by this agent\n");
  }
  std::string none;
  EXPECT_FALSE(rt.WriteProfile("disk", &none));
  EXPECT_EQ(rt.SetMemProfileRate(4096), 0);
  EXPECT_EQ(rt.SetMemProfileRate(0), 4096);
  EXPECT_FALSE(rt.StartCPUProfile().ok());
}

// Whether a process counts as started anew for heap profiles, in a fresh child process each (the
// answer is kept for the life of a process): only a marker holding the process's own id counts,
// the first look takes the marker out of the environment, and the answer does not change after.
TEST(StartedAnewTest, OnlyAMarkerOfThisProcessCountsAndLeavesTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto own_id = [] { return std::to_string(getpid()); };
  const struct {
    const char* name;
    std::function<std::optional<std::string>()> marker;
    bool started_anew;
  } cases[] = {
      {"no marker", [] { return std::nullopt; }, false},
      {"a marker set by hand", [] { return "1"; }, false},
      {"another process's marker", [] { return std::to_string(getppid()); }, false},
      {"this process's marker", own_id, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exit code: 1 when started anew; 2 more when the marker stayed; 4 more when a later look,
    // with this process's marker in place, answered otherwise.
    EXPECT_EXIT(
        {
          if (const std::optional<std::string> marker = c.marker()) {
            setenv(kRestartMarker, marker->c_str(), 1);
          }
          const bool first = StartedAnewForHeapProfiles();
          const bool stayed = std::getenv(kRestartMarker) != nullptr;
          setenv(kRestartMarker, own_id().c_str(), 1);
          const bool later = StartedAnewForHeapProfiles();
          _exit((first ? 1 : 0) | (stayed ? 2 : 0) | (later != first ? 4 : 0));
        },
        ::testing::ExitedWithCode(c.started_anew ? 1 : 0), "");
  }
}

}  // namespace
}  // namespace tq::prof
