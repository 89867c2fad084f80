/*
 * Errors are fed in at chosen offsets from a fixed start, so the intervals are tested without
 * sleeping. One test records calls to its own log function; the other reads the lines WarnlnLog
 * produces through a capture.
 */
#include "runtime/prof/explogger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/log/capture.h"

namespace tq::prof {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;

const kit::WallTime kStart = kit::WallTime(std::chrono::seconds(1609459200));

kit::WallTime At(double seconds) {
  return kStart + milliseconds(static_cast<int64_t>(seconds * 1000));
}

TEST(ExpLoggerTest, LogsAPersistingErrorAtGrowingIntervals) {
  struct Case {
    const char* name;
    int64_t max_exponent;
    std::vector<double> errors;  // seconds
    std::vector<double> logged;
  };
  // In the second case the error at 0 s sets the next log time to 2 s, which is itself still
  // silent; 3 s logs and sets 7 s, 8 s logs and sets 16 s, and 17 s logs. In the third the wait
  // stays at 4 s: a third wait of 8 s after the error at 7 s would silence 11.5 s.
  const std::vector<Case> cases = {
      {"next log time is exclusive", 10, {0, 1, 3, 7}, {0, 3}},
      {"every second", 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 16, 17}, {0, 3, 8, 17}},
      {"capped at 2^max seconds", 2, {0, 2.5, 7, 11.5, 16, 20.5}, {0, 2.5, 7, 11.5, 16, 20.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> logged;
    double now = 0;
    expLoggerState state(
        c.max_exponent,
        [&](const std::string& prefix, const kit::Error& err) {
          EXPECT_EQ(prefix, "TrackReplSetStatus:");
          EXPECT_EQ(err.text(), "no reachable servers");
          logged.push_back(now);
        },
        "TrackReplSetStatus:");
    for (double t : c.errors) {
      // The log function is not given the time and reads this variable by reference, so it must be
      // set before the call.
      now = t;
      state.Error(At(t), kit::Error("no reachable servers"));
    }
    EXPECT_EQ(logged, c.logged);
    EXPECT_EQ(state.ErrorCount(), static_cast<int64_t>(c.errors.size()));
  }
}

TEST(ExpLoggerTest, SuccessStartsTheSeriesAnewButKeepsTheCount) {
  log::ScopedCapture capture;
  expLoggerState state(10, WarnlnLog(), "TrackReplSetStatus:");
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(state.VerifyNoError(At(i), kit::Error("timeout")));
  }
  EXPECT_EQ(capture.LinesWithoutPid().size(), 2u);  // at 0 s and 3 s
  EXPECT_TRUE(state.VerifyNoError(At(5), kit::Ok()));
  EXPECT_EQ(state.Exponent(), 0);
  // The line at 3 s had set the next log time to 7 s, so this error is logged only because the
  // success at 5 s cleared it.
  state.Error(At(5.5), kit::Error("timeout"));
  EXPECT_EQ(state.ErrorCount(), 6);
  EXPECT_THAT(capture.LinesWithoutPid(), ElementsAre("[WARN] TrackReplSetStatus: timeout",
                                                     "[WARN] TrackReplSetStatus: timeout",
                                                     "[WARN] TrackReplSetStatus: timeout"));
}

}  // namespace
}  // namespace tq::prof
