/*
 * Drives the logger with a fake clock and checks both the return value, which marks a new error,
 * and the captured lines, which also include interval repeats. Time moves only through Advance, so
 * updates without one between them happen at the same instant.
 */
#include "foundation/common/errlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "foundation/log/capture.h"

namespace tq::common {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ErrLoggerTest : public ::testing::Test {
 protected:
  log::ScopedCapture capture_{log::kDebug};
  kit::FakeClock clock_;
};

TEST_F(ErrLoggerTest, SameErrorIsRepeatedOncePerInterval) {
  currentError e = ErrLogger("ConnectToDB: ", seconds(600), false, clock_);
  EXPECT_TRUE(e.Update(kit::Error("refused")));
  clock_.Advance(seconds(599));
  EXPECT_FALSE(e.Update(kit::Error("refused")));
  clock_.Advance(seconds(1));
  // Logged again yet still false: the return value reports a change of error, not a written line.
  EXPECT_FALSE(e.Update(kit::Error("refused")));  // 600 s since the first line: again
  clock_.Advance(seconds(10));
  EXPECT_FALSE(e.Update(kit::Error("refused")));  // renewed: 10 s since the last line
  EXPECT_TRUE(e.Update(kit::Error("timeout")));
  EXPECT_THAT(capture_.Lines(),
              ElementsAre("[WARN] pid[" + std::to_string(getpid()) + "] ConnectToDB: refused",
                          "[WARN] pid[" + std::to_string(getpid()) + "] ConnectToDB: refused",
                          "[WARN] pid[" + std::to_string(getpid()) + "] ConnectToDB: timeout"));
}

TEST_F(ErrLoggerTest, ZeroIntervalRepeatsAtDebug) {
  log::ScopedCapture capture(log::kWarn);  // no pid below INFO
  currentError e = ErrLogger("p: ", kit::Duration::zero(), false, clock_);
  EXPECT_TRUE(e.Update(kit::Error("x")));
  // This repeat goes out at DEBUG, which the WARN capture drops, so it is missing from the
  // expected lines.
  EXPECT_FALSE(e.Update(kit::Error("x")));
  // Lowering the threshold to DEBUG also brings in the pid, hence the two line formats below.
  log::SetLevel(log::kDebug);
  EXPECT_FALSE(e.Update(kit::Error("x")));
  EXPECT_THAT(capture.Lines(),
              ElementsAre("[WARN] p: x", "[DEBUG] pid[" + std::to_string(getpid()) + "] p: x"));
}

TEST_F(ErrLoggerTest, SuccessForgetsTheErrorUnlessSticky) {
  currentError plain = ErrLogger("a: ", seconds(300), false, clock_);
  EXPECT_TRUE(plain.Update(kit::Error("A")));
  EXPECT_FALSE(plain.Update(kit::Status()));
  // No time has passed, so only the forgotten code can make this new again.
  EXPECT_TRUE(plain.Update(kit::Error("A")));

  currentError sticky = ErrLogger("s: ", seconds(300), true, clock_);
  EXPECT_TRUE(sticky.Update(kit::Error("A")));
  EXPECT_FALSE(sticky.Update(kit::Status()));
  // A failed Status takes the same path as a bare error; A is still current and its interval has
  // not run out, so nothing is logged.
  EXPECT_FALSE(sticky.Update(kit::Status(kit::Error("A"))));
  EXPECT_TRUE(sticky.Update(kit::Error("B")));
  EXPECT_EQ(capture_.Lines().size(), 4u);  // a: A, a: A, s: A, s: B
}

TEST_F(ErrLoggerTest, CodedErrorsCompareByCode) {
  currentError e = ErrLogger("", seconds(60), false, clock_);
  EXPECT_TRUE(e.Update(codedError{kit::Error("throttled at 10:00"), "Throttling"}));
  EXPECT_FALSE(e.Update(codedError{kit::Error("throttled at 10:01"), "Throttling"}));
  // The text equals the previous call's; the new code alone makes it a new error.
  EXPECT_TRUE(e.Update(codedError{kit::Error("throttled at 10:01"), "Other"}));
  // Numeric codes of plain errors do not make them the same: the text decides.
  EXPECT_TRUE(e.Update(kit::Error("x", 5)));
  EXPECT_TRUE(e.Update(kit::Error("y", 5)));
  auto lines = capture_.Lines();
  // Five updates give four lines, as the repeated "Throttling" is silent; lines[1] therefore comes
  // from "Other".
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[1], ::testing::EndsWith("] throttled at 10:01"));
}

}  // namespace
}  // namespace tq::common
