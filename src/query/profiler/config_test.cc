// The database gate and the check of the server's profiler set-up.
#include "query/profiler/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/log/capture.h"

namespace tq::profiler {
namespace {

using ::testing::ElementsAre;

// An allow list settles the matter alone: with "shop" in both lists, shop still passes and the log
// line speaks only of the allow list. Names match by exact case, so blocking "shop" lets "Shop"
// through. The server's own databases have no exemption: allowing only shop shuts admin out.
TEST(GateKeeperTest, AllowListWinsOverBlockList) {
  struct Case {
    std::vector<std::string> allow, block;
    std::vector<std::string> passed;  // of admin, config, local, system, shop, Shop, crm
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {{}, {}, {"admin", "config", "local", "system", "shop", "Shop", "crm"}, {}},
      {{"shop"}, {"shop"}, {"shop"}, {"[INFO] will attempt profile monitoring of only DBs [shop]"}},
      {{"shop", "crm"},
       {},
       {"shop", "crm"},
       {"[INFO] will attempt profile monitoring of only DBs [shop crm]"}},
      {{},
       {"admin", "shop"},
       {"config", "local", "system", "Shop", "crm"},
       {"[INFO] will attempt profile monitoring of all DBs not in [admin shop]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.allow) + " " + ::testing::PrintToString(c.block));
    // Opened before the gate is built and kept through the seven calls, so a gate that logged once
    // per checked name would fail the comparison below.
    log::ScopedCapture capture(log::kDebug);
    GateKeeper gate = NewAllowBlockProfilerGateKeeper(c.allow, c.block);
    std::vector<std::string> passed;
    // The expected lists follow this order, because the passed names are compared as a sequence.
    for (const char* db : {"admin", "config", "local", "system", "shop", "Shop", "crm"}) {
      if (gate(db)) passed.push_back(db);
    }
    EXPECT_EQ(passed, c.passed);
    EXPECT_EQ(capture.LinesWithoutPid(), c.log);
  }
}

TEST(ProfilingLevelTest, Names) {
  EXPECT_EQ(profilingLevel{"0"}.String(), "off");
  EXPECT_EQ(profilingLevel{"1"}.String(), "slowOp");
  EXPECT_EQ(profilingLevel{"2"}.String(), "all");
  EXPECT_EQ(profilingLevel{"3"}.String(), "?\?\?(3)");
  EXPECT_EQ(profilingLevel{""}.String(), "?\?\?()");
}

// Two set-ups count as recording everything: level 2 with rate 1, whatever the threshold, or level
// 1 with rate 1 and threshold 0. Otherwise the check returns false and logs a headline plus one
// line per set-up, showing the values found beside the expected ones.
TEST(ProfilerConfigTest, WarnsUnlessEveryOperationIsRecorded) {
  const std::string kHead =
      "[WARN] GetProfilerQueryMetrics: MISCONFIGURED, profiler requires one of-";
  auto all = [](const char* mode, const char* rate) {
    return std::string(R"([WARN]   operationProfiling:  mode=")") + mode +
           R"(" (expected "all") ; slowOpSampleRate=)" + rate + " (expected 1)";
  };
  // Adds the threshold, which the other set-up does not depend on. It goes in as raw text, so "00"
  // must reappear as "00".
  auto slow = [](const char* mode, const char* rate, const char* ms) {
    return std::string(R"([WARN]   operationProfiling:  mode=")") + mode +
           R"(" (expected "slowOp") ; slowOpSampleRate=)" + rate +
           " (expected 1) ; slowOpThresholdMs=" + ms + " (expected 0)";
  };
  struct Case {
    std::map<std::string, std::string> vars;
    std::vector<std::string> log;
  };
  // A variable left out takes its default, so level 2 alone passes with rate 1. The last case
  // shows that the threshold is matched as text too: "00" is refused where "0" passes.
  const std::vector<Case> cases = {
      {{{"profiler_level", "2"}, {"profiler_sample_rate", "1"}, {"profiler_slow_query_ms", "100"}},
       {}},
      {{{"profiler_level", "2"}}, {}},
      {{{"profiler_level", "1"}, {"profiler_slow_query_ms", "0"}}, {}},
      {{{"profiler_level", "1"}, {"profiler_sample_rate", "1"}, {"profiler_slow_query_ms", "100"}},
       {kHead, all("slowOp", "1"), slow("slowOp", "1", "100")}},
      // Nothing known yet: level 0, rate 1, threshold 100.
      {{}, {kHead, all("off", "1"), slow("off", "1", "100")}},
      {{{"profiler_level", "2"}, {"profiler_sample_rate", "0.5"}},
       {kHead, all("all", "0.5"), slow("all", "0.5", "100")}},
      // Levels compare as texts: "10" is below "2" but not below "1".
      {{{"profiler_level", "10"}, {"profiler_slow_query_ms", "0"}}, {}},
      {{{"profiler_level", "10"}}, {kHead, all("?\?\?(10)", "1"), slow("?\?\?(10)", "1", "100")}},
      {{{"profiler_level", "1"}, {"profiler_slow_query_ms", "00"}},
       {kHead, all("slowOp", "1"), slow("slowOp", "1", "00")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.vars));
    log::ScopedCapture capture(log::kDebug);
    EXPECT_EQ(profilerConfigOK([&](std::string_view name) {
                // The map's default comparison takes only std::string keys, hence the copy of the
                // view.
                auto it = c.vars.find(std::string(name));
                return it == c.vars.end() ? std::pair<std::string, bool>{"", false}
                                          : std::pair<std::string, bool>{it->second, true};
              }),
              c.log.empty());
    EXPECT_EQ(capture.LinesWithoutPid(), c.log);
  }
}

TEST(ProfilerConfigTest, ChecksOnceTheWaitIsOver) {
  polytick::TickChan ticks(1);
  std::vector<std::string> calls;
  log::ScopedCapture capture(log::kWarn);
  // Nothing is sent on the tick channel, so the check has to leave the waiting to the callback,
  // and must do so before it reads a variable.
  checkProfilerConfig(
      ticks, [&](polytick::TickChan& t) { calls.push_back(&t == &ticks ? "wait" : "wrong"); },
      [&](std::string_view name) {
        calls.push_back(std::string(name));
        // Each variable reads as "2": the level is fine but the rate is not 1, which brings the
        // headline and both detail lines.
        return std::pair<std::string, bool>{"2", true};
      });
  EXPECT_THAT(calls, ElementsAre("wait", "profiler_level", "profiler_sample_rate",
                                 "profiler_slow_query_ms"));
  EXPECT_THAT(capture.LinesWithoutPid(),
              ElementsAre(::testing::HasSubstr("MISCONFIGURED"), ::testing::_, ::testing::_));
}

}  // namespace
}  // namespace tq::profiler
