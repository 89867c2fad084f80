#include "transport/aggregator/pacer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tq::aggregator {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;

constexpr uint32_t kSecond = 1609459200;  // the fake clock's start, at a whole second

// A pacer on a fake clock that records which samples (by their "id" point) were sent when.
class PacerTest : public ::testing::Test {
 protected:
  PacerTest() : pacer_([this](telemetry::Sample& s) { sent_.push_back(Id(s)); }) {}

  static int Id(const telemetry::Sample& s) { return static_cast<int>(s.Get("id")->Value); }

  // A sample stamped `second` with `points` points (the first one named "id").
  static telemetry::Sample Make(int id, uint32_t second, int points = 1) {
    telemetry::Sample s = telemetry::NewSample(1, ts::Ts(second));
    s.Add("id", id, 'g');
    for (int i = 1; i < points; ++i) s.Add(std::string("p").append(std::to_string(i)), i, 'g');
    return s;
  }

  // Moves the clock to `ms` into second kSecond + `plus`.
  void At(int ms, uint32_t plus = 0) {
    const kit::WallTime t = kit::WallTime(seconds(kSecond + plus)) + milliseconds(ms);
    clock_.Advance(t - clock_.Now());
  }
  void Queue(int first_id, int count, int points = 1, uint32_t plus = 0) {
    for (int i = 0; i < count; ++i) {
      pacer_.OnSample(Make(first_id + i, kSecond + plus, points), clock_.Now());
    }
  }
  // A tick at `ms` into the second; returns how many samples it released.
  size_t TickAt(int ms, uint32_t plus = 0) {
    At(ms, plus);
    const size_t before = sent_.size();
    pacer_.OnTick(clock_.Now());
    return sent_.size() - before;
  }

  kit::FakeClock clock_;
  std::vector<int> sent_;
  Pacer pacer_;
};

// QuietTick must name exactly the ticks that release nothing: the sender sleeps through them.
TEST_F(PacerTest, QuietTicksAreThoseThatReleaseNothing) {
  At(1);
  Queue(1, 1);
  const kit::WallTime start = kit::WallTime(seconds(kSecond));
  struct Case {
    kit::Duration at;  // from the start of the held samples' second
    bool quiet;
  };
  for (const Case& c : {Case{milliseconds(2), true}, Case{milliseconds(29), true},
                        Case{milliseconds(29) + kit::Duration(1), false},
                        Case{seconds(1) + milliseconds(5), false}}) {
    SCOPED_TRACE(testing::PrintToString(c.at.count()));
    EXPECT_EQ(pacer_.QuietTick(start + c.at), c.quiet);
  }
  // What the ticks do agrees: nothing at 29 ms, the held sample just after.
  EXPECT_EQ(TickAt(29), 0u);
  clock_.Advance(kit::Duration(1));
  pacer_.OnTick(clock_.Now());
  EXPECT_THAT(sent_, ElementsAre(1));
  // Before any sample the pacer is in no second: no tick is known to be quiet.
  Pacer fresh([](telemetry::Sample&) {});
  EXPECT_FALSE(fresh.QuietTick(start + milliseconds(2)));
}

TEST_F(PacerTest, SpreadsABurstAtMostCapPerTick) {
  // Average 100: cap = (300 + 25) div 50 = 6. Queued at 100 ms; allowances at the ticks are
  // trunc(100/725*100) = 13, trunc(129/725*100) - 6 = 11, 21 - 12 = 9, 25 - 18 = 7.
  At(100);
  Queue(0, 20);
  EXPECT_EQ(pacer_.held(), 20u);
  EXPECT_TRUE(sent_.empty());
  std::vector<size_t> per_tick;
  for (int ms : {129, 158, 187, 216, 245}) per_tick.push_back(TickAt(ms));
  EXPECT_THAT(per_tick, ElementsAre(6, 6, 6, 2, 0));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(sent_[i], i);  // oldest first
}

TEST_F(PacerTest, EarlyTicksFollowTheAllowance) {
  At(5);
  Queue(0, 20);
  EXPECT_EQ(TickAt(10), 0u);  // at or below 29 ms nothing leaves
  EXPECT_EQ(TickAt(29), 0u);
  EXPECT_EQ(TickAt(58), 4u);  // trunc(29/725*100) = 4 < cap
  EXPECT_EQ(TickAt(87), 4u);  // trunc(8) - 4
  EXPECT_EQ(TickAt(90), 1u);  // allowance 0: still one sample per release
}

TEST_F(PacerTest, PointsCountNotSamples) {
  At(100);
  Queue(0, 3, /*points=*/5);
  // Budget 6: the first sample brings 5 (< 6), the second 10; then it stops.
  EXPECT_EQ(TickAt(129), 2u);
  EXPECT_EQ(pacer_.released_this_second(), 10);
}

TEST_F(PacerTest, FirstTickAfterTheWindowReleasesEverything) {
  At(100);
  Queue(0, 200);
  size_t before_window = 0;
  for (int ms = 129; ms <= 725; ms += 29) {
    const size_t n = TickAt(ms);
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 6u);
    before_window += n;
  }
  EXPECT_LE(before_window, 100u);  // about the average, never a burst
  EXPECT_EQ(TickAt(754), 200 - before_window);
  EXPECT_EQ(pacer_.held(), 0u);
}

TEST_F(PacerTest, LateAndOldSamples) {
  At(700);
  Queue(0, 3);  // before 725 ms: held
  EXPECT_TRUE(sent_.empty());
  pacer_.OnSample(Make(10, kSecond - 1), clock_.Now());  // an earlier second: at once
  EXPECT_THAT(sent_, ElementsAre(10));
  At(800);
  Queue(20, 1);  // after 725 ms: the queue first, then this one
  EXPECT_THAT(sent_, ElementsAre(10, 0, 1, 2, 20));
  EXPECT_EQ(pacer_.held(), 0u);
}

TEST_F(PacerTest, AverageFollowsThePointsQueuedPerSecond) {
  // 50 points queued, window closed by the tick after 725 ms: (50 + 14 * 100) / 15.
  At(100);
  Queue(0, 50);
  TickAt(754);
  EXPECT_DOUBLE_EQ(pacer_.average(), (50 + 14 * 100.0) / 15);
  // Quiet seconds leave the average alone.
  TickAt(100, 1);
  TickAt(800, 1);
  EXPECT_DOUBLE_EQ(pacer_.average(), (50 + 14 * 100.0) / 15);

  // A steady 200 points per second moves it toward 200, and never past it, however long it
  // runs (each second counts once).
  for (uint32_t sec = 2; sec < 200; ++sec) {
    At(50, sec);
    Queue(0, 200, 1, sec);
    for (int ms = 79; ms < 1000; ms += 29) TickAt(ms, sec);
    ASSERT_LE(pacer_.average(), 200.0);
  }
  EXPECT_GT(pacer_.average(), 199.0);
}

TEST_F(PacerTest, EachSecondStartsWithNothingReleased) {
  // The queue empties well before 725 ms; the next second's allowance starts from 0.
  At(100);
  Queue(0, 6);
  EXPECT_EQ(TickAt(129), 6u);
  EXPECT_EQ(TickAt(754), 0u);
  At(5, 1);
  Queue(100, 20, 1, 1);
  EXPECT_EQ(TickAt(39, 1), 1u);  // trunc(10/725*100) = 1
  EXPECT_EQ(TickAt(68, 1), 4u);  // trunc(39/725*100) - 1 = 4
}

TEST_F(PacerTest, AMissedWindowIsClosedByTheNextSecond) {
  // No tick after 725 ms (a stalled task): the held samples of the earlier second leave at the
  // first event of the next second, and that second's count starts at 0.
  At(700);
  Queue(0, 10);
  EXPECT_EQ(TickAt(10, 1), 10u);
  EXPECT_EQ(pacer_.released_this_second(), 0);
  EXPECT_DOUBLE_EQ(pacer_.average(), (10 + 14 * 100.0) / 15);

  At(700, 2);
  Queue(20, 2, 1, 2);
  At(100, 3);
  Queue(30, 1, 1, 3);  // held (its own second); the older two go first
  EXPECT_THAT(std::vector<int>(sent_.begin() + 10, sent_.end()), ElementsAre(20, 21));
  EXPECT_EQ(pacer_.held(), 1u);
  pacer_.ReleaseAll();
  EXPECT_EQ(sent_.back(), 30);
}

}  // namespace
}  // namespace tq::aggregator
