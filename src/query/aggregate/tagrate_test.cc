#include "query/aggregate/tagrate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/config/clamp.h"
#include "foundation/log/capture.h"
#include "kit/clock.h"
#include "query/aggregate/ratedetector.h"
#include "support/api_standin.h"
#include "transport/api/api_testing.h"
#include "transport/api/client.h"

namespace tq::aggregate {
namespace {

using std::chrono::seconds;
using support::ApiStandin;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

constexpr char kEventsRoute[] = "/api/v2/events";
constexpr uint64_t kHost = 42;

// The table is one running history, not separate cases: each row builds on the state left by the
// rows before it, so inserting or reordering rows changes the expected values further down. The
// sums and averages are small whole numbers, which is why exact comparison of doubles works.
TEST(RateDetector, BucketsAveragePerSecondWithNewValuesAndStreaks) {
  kit::FakeClock clock;
  const kit::WallTime t0 = clock.Now();
  ratedetector::Detector d = ratedetector::New(10, clock);
  EXPECT_EQ(d.startingTime(), 1609459200);
  // The fake start time is a multiple of 90 (17882880 * 90), so bucket n covers the offsets 90n to
  // 90n + 89 from t0. That is why 90, 180 and 270 each open a bucket, and why 459 and 460 both
  // fall into bucket 5.
  EXPECT_EQ(d.bucketWidth(), 90);

  struct Step {
    int64_t at;  // seconds after t0
    // The expected decay is the newest closed average minus the one closed before it: when the
    // bucket holding 12 closes after one averaging 30, decay is 12 - 30 = -18.
    double value;
    // after the call:
    double current, seconds, previous, decay;
    int64_t streak;
  } steps[] = {
      // The first call closes the empty bucket of time 0: average 0, no streak.
      {1, 20, 20, 1, 0, 0, 0},
      {1, 20, 40, 1, 0, 0, 0},  // the same second again: no new second
      {2, 20, 60, 2, 0, 0, 0},
      // Bucket 1: closes bucket 0 (60 over 2 seconds = 30); 0 was below the threshold.
      {90, 12, 12, 1, 30, 30, 0},
      // Bucket 2: the average 30 before reached the threshold, so the streak starts.
      {180, 5, 5, 1, 12, -18, 1},
      // Bucket 3: 12 still reached it.
      {270, 1, 1, 1, 5, -7, 2},
      // Bucket 5 after a silent bucket 4: one bucket closes (bucket 3's), 5 is below 10.
      {460, 1, 1, 1, 1, -4, 0},
      // An earlier time adds its value but no second.
      {459, 1, 2, 1, 1, -4, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    d.Inc(s.value, t0 + seconds(s.at));
    EXPECT_EQ(d.currentValue(), s.current);
    EXPECT_EQ(d.numSeconds(), s.seconds);
    EXPECT_EQ(d.previousAvgRate(), s.previous);
    EXPECT_EQ(d.decay(), s.decay);
    EXPECT_EQ(d.iterationsOverThreshold(), s.streak);
  }
}

// With buckets of 90 s the limits are 180 s and 360 s, and each is tested at the last second
// before it and at the second itself. A streak removes the early exit at 180 s but not the one at
// 360 s.
TEST(RateDetector, PrimedAfterTwoBucketsWithoutStreakAndAlwaysAfterFour) {
  struct Case {
    int64_t elapsed;
    bool streak;
    bool primed;
  } cases[] = {
      {0, false, false},  {179, false, false}, {180, false, true},
      {359, false, true}, {360, false, true},  {181, true, false},
      {359, true, false}, {360, true, true},   {3600, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.elapsed << (c.streak ? " with a streak" : ""));
    kit::FakeClock clock;
    const kit::WallTime t0 = clock.Now();
    ratedetector::Detector d = ratedetector::New(10, clock);
    if (c.streak) {
      // Inc gets its time as an argument, so these calls build a streak while the fake clock still
      // stands at t0. Primed reads the clock, which lets the same elapsed times serve both kinds
      // of case.
      d.Inc(20, t0 + seconds(1));
      d.Inc(1, t0 + seconds(91));   // closes bucket 0 with 20
      d.Inc(1, t0 + seconds(181));  // 20 reached 10: streak 1
      // A fatal check, because without the streak the rows below would test the other rule and
      // could pass or fail for the wrong reason.
      ASSERT_EQ(d.iterationsOverThreshold(), 1);
    }
    clock.Advance(seconds(c.elapsed));
    EXPECT_EQ(d.Primed(), c.primed);
  }
}

// Names and values are compared with their case, so "App" is a different name from "app". The
// limit is inclusive: a gap of 59 s is still a repeat, one of 60 s makes the pair new.
TEST(TagRate, APairCountsAsNewAgainAfterTheTimeThreshold) {
  struct Case {
    const char* what;
    std::string key2, value2;
    uint32_t gap;
    double counted;  // pairs counted new, of the two calls
  } cases[] = {
      {"the same pair after 59 s", "app", "web", 59, 1},
      {"the same pair after exactly 60 s", "app", "web", 60, 2},
      {"the same pair in the same second", "app", "web", 0, 1},
      {"another value", "app", "api", 1, 2},
      {"another name", "App", "web", 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kit::FakeClock clock;
    auto d = tagrate::NewDetector(7500, tagrate::kTimeThreshold, 10, clock);
    // The longest gap puts the second call at offset 61, short of the 90 s bucket, so currentValue
    // still holds the sum of both calls and can be read as the number of new pairs.
    const ts::Ts t0 = ts::Now(clock).Add(ts::Ts(1));  // both calls in one bucket
    d->AddTag("app", "web", t0);
    d->AddTag(c.key2, c.value2, t0.Add(ts::Ts(c.gap)));
    EXPECT_EQ(d->rateDetector().currentValue(), c.counted);
  }
}

// The larger of the slots and 2 * rate * 60 wins: rate 100 gives 12000, which beats 10 slots. A
// rate that is NaN or negative leaves the slots in charge, and a result above kMaxCapacity is cut
// down to it with one warning, whichever of the two inputs caused it.
TEST(TagRate, SketchSizeFollowsSlotsAndRateWithinTheLargestCapacity) {
  struct Case {
    int64_t size;
    double rate;
    uint64_t capacity;
    bool warned;
  } cases[] = {
      {7500, 10, 7500, false},  // the defaults: 2 * 10 * 60 = 1200 is smaller
      {10, 100, 12000, false},  // the rate asks for more
      {0, 0, 0, false},         // no slots and no rate: the smallest sketch
      {7500, std::nan(""), 7500, false},
      {7500, -5, 7500, false},
      {7500, 1e300, config::kMaxCapacity, true},
      {2'000'000, 10, config::kMaxCapacity, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " slots, rate " << c.rate);
    // Has to exist before NewDetector, since the warning is logged while the detector is being
    // built.
    log::ScopedCapture capture;
    kit::FakeClock clock;
    auto d = tagrate::NewDetector(c.size, tagrate::kTimeThreshold, c.rate, clock);
    EXPECT_EQ(d->sketchSize(), c.capacity);
    if (c.warned) {
      EXPECT_THAT(capture.LinesWithoutPid(),
                  ElementsAre(MatchesRegex("\\[WARN\\] tag-rate sketch: .* is beyond the largest "
                                           "capacity, using 1048588")));
    } else {
      EXPECT_THAT(capture.LinesWithoutPid(), IsEmpty());
    }
    // Even the sketch that reports capacity 0 must take a pair and count it as new.
    d->AddTag("a", "b", ts::Now(clock));  // the sketch is usable
    EXPECT_EQ(d->rateDetector().currentValue(), 1);
  }
}

// handleHighTagRate with the service stand-in, a fake clock and its own flag and misfires.
class HighTagRate : public ::testing::Test {
 protected:
  void SetUp() override {
    // When this fails, the test body is skipped but TearDown still runs, so the base URL is put
    // back in that case too.
    ASSERT_TRUE(standin_.ok());
    api::SetBaseURL(standin_->api_uri());
    client_ = api::NewClient(api::testing::kToken);
    // The settings hold pointers into this fixture, so the flag and the misfire counter start
    // fresh for each test and nothing leaks from one test to the next.
    settings_.clock = &clock_;
    settings_.disable_tagging = &tagging_off_;
    settings_.misfires = &misfires_;
    settings_.host_id = kHost;
  }
  void TearDown() override { api::SetBaseURL(std::string(api::kDefaultBaseURL)); }

  // `values` families for each name.
  static TagFamilies Families(const std::vector<std::pair<std::string, int>>& names) {
    TagFamilies f;
    for (const auto& [name, values] : names) {
      // Indexing alone inserts a default family under the key. The values v0, v1, ... are
      // distinct, so {"req", 99} yields 99 entries under one name.
      for (int i = 0; i < values; ++i) f[digest::Tag{name, "v" + std::to_string(i)}];
    }
    return f;
  }
  std::vector<nlohmann::json> Events() const {
    std::vector<nlohmann::json> out;
    for (const ApiStandin::Request& r : standin_->RequestsTo("POST", kEventsRoute)) {
      out.push_back(r.Json());
    }
    return out;
  }
  std::vector<std::string> Lines() const { return capture_.LinesWithoutPid(); }

  kit::FakeClock clock_;
  bool tagging_off_ = false;
  Misfires misfires_;
  Settings settings_;
  api::testing::StandinScope standin_{false};
  std::shared_ptr<api::Client> client_;
  log::ScopedCapture capture_;
  std::vector<std::string> blocked_;
  // Only notes the name and leaves tagging_off_ alone, so a test using it can tell a single
  // blocked tag from tagging switched off altogether.
  TagBlocker recorder_ = [this](const std::string& name) { blocked_.push_back(name); };
};

// The third call comes only 1 s after the second but is logged at info again: the 300 s run from
// the last info line, and a debug line does not restart them. The fourth follows at the same
// instant and drops back to debug. Null families count as 0 tags, and the counter goes up whatever
// the level.
TEST_F(HighTagRate, FewerFamiliesThanTheLimitIsAMisfireLoggedAtInfoOncePer300s) {
  const TagFamilies f = Families({{"req", 99}});
  EXPECT_FALSE(handleHighTagRate(&f, recorder_, kHost, client_.get(), settings_));
  clock_.Advance(seconds(299));
  EXPECT_FALSE(handleHighTagRate(&f, recorder_, kHost, client_.get(), settings_));
  clock_.Advance(seconds(1));
  EXPECT_FALSE(handleHighTagRate(&f, recorder_, kHost, client_.get(), settings_));
  EXPECT_FALSE(handleHighTagRate(nullptr, recorder_, kHost, client_.get(), settings_));

  EXPECT_EQ(misfires_.count, 4u);
  EXPECT_THAT(Lines(),
              ElementsAre("[INFO] tagrate detector misfire: 99 < 100 tags; misfire number 1",
                          "[DEBUG] tagrate detector misfire: 99 < 100 tags; misfire number 2",
                          "[INFO] tagrate detector misfire: 99 < 100 tags; misfire number 3",
                          "[DEBUG] tagrate detector misfire: 0 < 100 tags; misfire number 4"));
  EXPECT_THAT(blocked_, IsEmpty());
  EXPECT_FALSE(tagging_off_);
  EXPECT_THAT(Events(), IsEmpty());
}

// With 100 families a name may have 10 (the square root), so req with 100 is over the limit. The
// default blocker cannot block one name and sets the flag instead, and that turns the event from
// info into warn.
TEST_F(HighTagRate, OneNameWithManyValuesAndTheDefaultBlockerSwitchesTagsOffWithOneWarnEvent) {
  const TagFamilies f = Families({{"req", 100}});
  EXPECT_TRUE(handleHighTagRate(&f, DefaultTagBlocker(settings_), kHost, client_.get(), settings_));
  EXPECT_TRUE(tagging_off_);
  EXPECT_THAT(
      Lines(),
      ElementsAre("[INFO] tag req triggered the Tag Rate detector [100 in 100; 1 tag "
                  "names], blocking",
                  "[WARN] cannot blacklist individual tags [\"req\"]; disabling tag metrics"));
  // Read straight after the call with no waiting, so the post must be finished by the time
  // handleHighTagRate returns.
  const std::vector<nlohmann::json> events = Events();
  ASSERT_EQ(events.size(), 1u);
  const nlohmann::json& e = events[0];
  EXPECT_EQ(e["type"], "High Distinct Tag Rate");
  EXPECT_EQ(e["level"], "warn");
  EXPECT_EQ(e["message"],
            "High distinct tag rate detected. Tag metrics disabled. Please contact Tessaloquin "
            "for support.");
  EXPECT_EQ(e["metric"], "agents.tq_mongo_metrics.tags.avg_tput");
  EXPECT_EQ(e["host"], kHost);
  // The fake clock has not moved, so this is its start time.
  EXPECT_EQ(e["start"], 1609459200);
  // Differs from run to run, so only its shape is checked: 32 lower-case hex digits with no
  // dashes.
  EXPECT_THAT(e["uuid"].get<std::string>(), MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(misfires_.count, 0u);
}

// Each name has a single value, far below the 10 allowed for 100 families, so no name can be
// singled out. The reaction then sets the flag itself without asking the blocker, which is why
// blocked_ stays empty.
TEST_F(HighTagRate, ManyNamesWithOneValueEachSwitchTagsOff) {
  std::vector<std::pair<std::string, int>> names;
  for (int i = 0; i < 100; ++i) names.emplace_back("n" + std::to_string(i), 1);
  const TagFamilies f = Families(names);
  EXPECT_TRUE(handleHighTagRate(&f, recorder_, kHost, client_.get(), settings_));
  EXPECT_THAT(blocked_, IsEmpty());
  EXPECT_TRUE(tagging_off_);
  EXPECT_THAT(Lines(), ElementsAre("[WARN] too many tag names [100 names for 100 tags], "
                                   "disabling tag metrics"));
  const std::vector<nlohmann::json> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "warn");
}

// The limit is strict: a has exactly 11 = sqrt(121) and passes, b with 110 does not. As the
// recorder leaves the flag unset, the event stays at info and names the tag.
TEST_F(HighTagRate, OnlyTheNameAboveTheSquareRootIsBlockedWithAnInfoEvent) {
  const TagFamilies f = Families({{"a", 11}, {"b", 110}});  // 121 families: 11 allowed
  EXPECT_TRUE(handleHighTagRate(&f, recorder_, kHost, client_.get(), settings_));
  EXPECT_THAT(blocked_, ElementsAre("b"));
  EXPECT_FALSE(tagging_off_);
  EXPECT_THAT(Lines(), ElementsAre("[INFO] tag b triggered the Tag Rate detector [110 in 121; 2 "
                                   "tag names], blocking"));
  const std::vector<nlohmann::json> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "info");
  EXPECT_EQ(events[0]["message"],
            "High distinct tag rate detected for \"b\". Tag metrics disabled for that particular "
            "tag.");
}

// A null client is a normal setup, not an error: the same two lines are logged, with no third one
// about a failed send.
TEST_F(HighTagRate, WithoutAClientTheSameHappensWithoutEvents) {
  const TagFamilies f = Families({{"req", 100}});
  EXPECT_TRUE(handleHighTagRate(&f, DefaultTagBlocker(settings_), kHost, nullptr, settings_));
  EXPECT_TRUE(tagging_off_);
  EXPECT_EQ(Lines().size(), 2u);
  EXPECT_THAT(standin_->Requests(), IsEmpty());
}

// Tagging goes off whether or not the service hears of it, so a 500 costs only a warning that
// carries the message and the cause.
TEST_F(HighTagRate, AFailedPostIsLoggedAndTheReactionStands) {
  standin_->SetReply("POST", kEventsRoute, ApiStandin::Reply::Json(500, "{}"));
  std::vector<std::pair<std::string, int>> names;
  for (int i = 0; i < 100; ++i) names.emplace_back("n" + std::to_string(i), 1);
  const TagFamilies f = Families(names);
  EXPECT_TRUE(handleHighTagRate(&f, recorder_, kHost, client_.get(), settings_));
  EXPECT_TRUE(tagging_off_);
  EXPECT_THAT(Lines(), ElementsAre(::testing::StartsWith("[WARN] too many tag names"),
                                   MatchesRegex("\\[WARN\\] Failed to send high distinct tag rate "
                                                "event \\[High distinct tag rate detected\\. Tag "
                                                "metrics disabled\\. .*\\]: .+")));
  EXPECT_EQ(Events().size(), 1u);
}

}  // namespace
}  // namespace tq::aggregate
