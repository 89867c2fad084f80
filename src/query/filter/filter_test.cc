/*
 * Exercises the result bits, the chain and the individual filters, mostly with tables of one
 * changed event field and the expected result. FakeEvent stands in for a query event, and time
 * comes from a fixed noon or a fake clock, so nothing waits. The probability tests replace the
 * random source with ScriptedDraw or a seeded one, which makes each outcome repeatable. Filters
 * that keep state, such as the probability and limit filters, are checked by sequences of calls in
 * which every step depends on the ones before.
 */
#include "query/filter/filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "foundation/common/ids.h"
#include "foundation/log/capture.h"
#include "query/filter/filters.h"

namespace tq::filter {
namespace {

using std::chrono::seconds;

// An event with settable fields.
struct FakeEvent : Event {
  // The defaults describe an ordinary query that the eligibility and error filters pass unchanged,
  // so a test sets only the field it is about.
  std::string action = "query";
  std::string database = "shop";
  kit::Duration duration{std::chrono::milliseconds(5)};
  std::string error;
  bool cursor_op = false;
  uint64_t id = 0x1234;
  std::vector<digest::Tag> tags;
  std::string text = "{\"find\":\"orders\"}";
  uint32_t warnings = 0;

  std::string_view Action() const override { return action; }
  std::string_view Database() const override { return database; }
  kit::Duration Duration() const override { return duration; }
  std::string_view Error() const override { return error; }
  bool IsCursorOp() const override { return cursor_op; }
  std::string_view Origin() const override { return "10.0.0.1"; }
  uint64_t QueryID() const override { return id; }
  const std::vector<digest::Tag>& Tags() const override { return tags; }
  std::string_view Text() const override { return text; }
  bool TextIsEmpty() const override { return text.empty(); }
  // A fixed value is enough, since the tests hand the time of judgement to Check as its own
  // argument.
  kit::WallTime Timestamp() const override { return {}; }
  std::string_view User() const override { return "app"; }
  uint32_t Warnings() const override { return warnings; }
};

// The probability and limit filters tell query families apart by this id; the other fields keep
// their defaults.
FakeEvent WithId(uint64_t id) {
  FakeEvent e;
  e.id = id;
  return e;
}

const kit::WallTime kNoon{seconds(1609502400)};  // 2021-01-01T12:00:00Z, a minute's start

TEST(ResultTest, StringNamesTheTestsThatHold) {
  const struct {
    uint8_t bits;
    const char* want;
  } cases[] = {
      {0x00, "[PASSTHROUGH]"},
      {0x06, "[SAMPLE|IMPORTANT]"},
      {0x21, "[DROP|UNIMPORTANT]"},
      {0x24, "[IMPORTANT]"},  // UNIMPORTANT hidden by IMPORTANT
      {0x0C, "[IMPORTANT|AUDIT]"},
      {0x12, "[SAMPLE|RATELIMITED]"},
      {0x08, "[]"},
      {0x28, "[UNIMPORTANT]"},  // AUDIT needs IMPORTANT
      {0x3F, "[DROP|SAMPLE|IMPORTANT|AUDIT|RATELIMITED]"},
  };
  // The cast makes a failure print a number, because a uint8_t would be streamed as a character.
  for (const auto& c : cases) EXPECT_EQ(Result(c.bits).String(), c.want) << int(c.bits);
}

// Records that it ran and adds its bits.
class Adds : public Filter {
 public:
  Adds(Result bits, std::vector<int>* calls, int name) : bits_(bits), calls_(calls), name_(name) {}
  Result Check(kit::WallTime, const Event&, Result r) override {
    calls_->push_back(name_);
    return r | bits_;
  }

 private:
  Result bits_;
  // Borrowed from the test and shared by its filters, so the order of the entries is the order in
  // which the filters ran. The vector must outlive the chain.
  std::vector<int>* calls_;
  int name_;
};

TEST(FilterChainTest, LeavesOutAbsentAndDummyEntriesAndStopsAtTheFirstDrop) {
  std::vector<int> calls;
  std::vector<std::unique_ptr<Filter>> fs;
  fs.push_back(std::make_unique<Adds>(kUnimportant, &calls, 1));
  fs.push_back(nullptr);
  fs.push_back(limit::New(0));  // switched off: a DummyFilter
  fs.push_back(std::make_unique<DummyFilter>());
  fs.push_back(std::make_unique<Adds>(kSample, &calls, 2));
  fs.push_back(std::make_unique<Adds>(kDrop, &calls, 3));
  fs.push_back(std::make_unique<Adds>(kImportant, &calls, 4));
  FilterChain chain = NewFilterChain(std::move(fs));
  // Seven entries went in; the null one, the switched-off limit and the DummyFilter are left out.
  ASSERT_EQ(chain.filters().size(), 4u);

  FakeEvent e;
  // The dropping result keeps the bits gathered before it, and IMPORTANT is missing because the
  // fourth filter never ran.
  EXPECT_EQ(chain.Check(kNoon, e), kUnimportant | kSample | kDrop);
  EXPECT_THAT(calls, ::testing::ElementsAre(1, 2, 3)) << "the walk ends at the first DROP";

  EXPECT_EQ(NewFilterChain({}).Check(kNoon, e), kPassThrough);
}

TEST(FilterChainTest, LimitNewGivesADummyBelowOne) {
  // Zero and negative limits both mean switched off; 1 is the smallest limit that gives a real
  // filter.
  for (int64_t max : {-1, 0}) {
    EXPECT_NE(dynamic_cast<DummyFilter*>(limit::New(max).get()), nullptr) << max;
  }
  EXPECT_NE(dynamic_cast<limit::LimitFilter*>(limit::New(1).get()), nullptr);
}

TEST(EligibleFilterTest, DropsWhatCannotBeSampled) {
  eligible::EligibleFilter f;
  const struct {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*set)(FakeEvent&);
    // Some rows start with SAMPLE to show that the filter adds DROP to the incoming bits and does
    // not replace them.
    Result in;
    Result want;
  } cases[] = {
      {"query", [](FakeEvent&) {}, kPassThrough, kPassThrough},
      {"execute", [](FakeEvent& e) { e.action = "execute"; }, kSample, kSample},
      {"update", [](FakeEvent& e) { e.action = "update"; }, kSample, kSample | kDrop},
      {"fetch", [](FakeEvent& e) { e.action = "fetch"; }, kPassThrough, kDrop},
      {"Query", [](FakeEvent& e) { e.action = "Query"; }, kPassThrough, kDrop},
      {"cursor op", [](FakeEvent& e) { e.cursor_op = true; }, kPassThrough, kDrop},
      {"empty text", [](FakeEvent& e) { e.text.clear(); }, kPassThrough, kUnimportant},
      {"explain tag",
       [](FakeEvent& e) {
         e.tags = {{"app", "x"}, {"tqopts", "sampleexplain"}};
       },
       kPassThrough, kDrop},
      {"explain tag, empty text",
       [](FakeEvent& e) {
         // Both conditions hold here, and both bits are expected: the empty text does not keep the
         // tag from being looked at.
         e.text.clear();
         e.tags = {{"tqopts", "sampleexplain"}};
       },
       kPassThrough, kUnimportant | kDrop},
      {"tag case differs",
       [](FakeEvent& e) {
         e.tags = {{"tqopts", "SampleExplain"}};
       },
       kPassThrough, kPassThrough},
  };
  for (const auto& c : cases) {
    // A fresh event for each row keeps one row's change from leaking into the next.
    FakeEvent e;
    c.set(e);
    EXPECT_EQ(f.Check(kNoon, e, c.in), c.want) << c.name;
  }
}

TEST(LongRunningFilterTest, ThresholdAndTheUnimportantDurations) {
  long_running::LongRunningFilter f(1.0);
  using std::chrono::nanoseconds;
  // The threshold is strict, so exactly one second passes and one nanosecond more is sampled. The
  // unimportant durations are exact values too: 0 and 1000 ns are marked, while 999 and 2000 ns
  // are not.
  const struct {
    kit::Duration d;
    Result want;
  } cases[] = {
      {seconds(1), kPassThrough},  // not above the threshold
      {nanoseconds(1'000'000'001), kSample | kImportant},
      {seconds(90), kSample | kImportant},
      {nanoseconds(0), kUnimportant},
      {nanoseconds(1000), kUnimportant},  // the text log's floor for fast operations
      {nanoseconds(999), kPassThrough},
      {nanoseconds(2000), kPassThrough},
  };
  for (const auto& c : cases) {
    FakeEvent e;
    e.duration = c.d;
    EXPECT_EQ(f.Check(kNoon, e, kPassThrough), c.want) << c.d.count();
  }
  // An event marked unimportant earlier stops being so once it is long.
  FakeEvent slow;
  slow.duration = seconds(2);
  const Result r = f.Check(kNoon, slow, kUnimportant);
  // Tests the accessors, not the exact bits: Unimportant() is false whenever IMPORTANT is set, so
  // this holds whether or not the filter clears the old bit.
  EXPECT_TRUE(r.Sample() && r.Important());
  EXPECT_FALSE(r.Unimportant());
}

// Draws scripted values and counts the draws.
struct ScriptedDraw {
  std::deque<double> values;
  int draws = 0;
  probability::ProbabilityFilter::Draw Fn() {
    // The function captures this, so the script must outlive the filter and stay in place. In
    // return, a test can assign new values after the filter has been built.
    return [this] {
      ++draws;
      // An exhausted script yields 0.0, the hardest draw: it passes only when the age has reached
      // the whole interval.
      double u = values.empty() ? 0.0 : values.front();
      if (!values.empty()) values.pop_front();
      return u;
    };
  }
};

TEST(ProbabilityFilterTest, FirstSightingsPassAtMostFivePerSecond) {
  kit::FakeClock clock(kNoon);
  ScriptedDraw draw;
  draw.values.assign(20, 0.0);  // u = 0: only age / interval >= 1 passes
  probability::ProbabilityFilter f(360, lastseen32::NewSketch(100), draw.Fn());
  std::vector<Result> got;
  // The clock stands still, so all six families compete for the same second's budget of five; the
  // sixth is refused although it is new.
  for (uint64_t id = 1; id <= 6; ++id) got.push_back(f.Check(clock.Now(), WithId(id), {}));
  EXPECT_THAT(got,
              ::testing::ElementsAre(kSample, kSample, kSample, kSample, kSample, kPassThrough));
  // A second check of a family in the same second is left as it is, with no draw.
  const int draws = draw.draws;
  // The incoming IMPORTANT comes back untouched, with no SAMPLE added.
  EXPECT_EQ(f.Check(clock.Now(), WithId(1), kImportant), kImportant);
  EXPECT_EQ(draw.draws, draws);
  // The next second has a fresh budget; family 6 was judged (and recorded) a second ago, so
  // its odds are 1/360.
  clock.Advance(seconds(1));
  EXPECT_EQ(f.Check(clock.Now(), WithId(7), {}), kSample);
  EXPECT_EQ(f.Check(clock.Now(), WithId(6), {}), kPassThrough);
}

TEST(ProbabilityFilterTest, OddsGrowWithTheAgeOfTheFamily) {
  kit::FakeClock clock(kNoon);
  ScriptedDraw draw;
  probability::ProbabilityFilter f(100, lastseen32::NewSketch(100), draw.Fn());
  draw.values = {0.0};
  // This sighting sets the time from which the next check measures the family's age.
  ASSERT_EQ(f.Check(clock.Now(), WithId(9), {}), kSample);

  clock.Advance(seconds(50));  // age / interval = 0.5: sampled when u >= 0.5
  // The draw passes when age / interval >= 1 - u. Here 0.5 is less than 0.51, so it just fails;
  // with u = 0.5 below, both sides are 0.5 and it passes.
  draw.values = {0.49};
  EXPECT_EQ(f.Check(clock.Now(), WithId(9), {}), kPassThrough);
  clock.Advance(seconds(50));  // the failed draw still recorded the family: 0.5 again
  draw.values = {0.5};
  EXPECT_EQ(f.Check(clock.Now(), WithId(9), {}), kSample);
}

TEST(ProbabilityFilterTest, YoungUnimportantFamiliesAreLeftAloneUntouched) {
  kit::FakeClock clock(kNoon);
  ScriptedDraw draw;
  probability::ProbabilityFilter f(100, lastseen32::NewSketch(100), draw.Fn());
  draw.values = {0.0};
  ASSERT_EQ(f.Check(clock.Now(), WithId(9), {}), kSample);

  // One second short of the interval of 100, so the family still counts as young.
  clock.Advance(seconds(99));
  EXPECT_EQ(f.Check(clock.Now(), WithId(9), kUnimportant), kUnimportant);
  EXPECT_EQ(draw.draws, 1) << "no draw for a young unimportant event";
  // The sketch kept the first sighting: at 100 s the family is old enough for anything.
  clock.Advance(seconds(1));
  draw.values = {0.0};
  // With u = 0 the ratio must reach 1, and 100 / 100 does. Had the check at 99 s recorded the
  // family, its age would now be 1 s and the draw would fail.
  EXPECT_EQ(f.Check(clock.Now(), WithId(9), kUnimportant), kUnimportant | kSample);
  // An important result is judged even when the family is young.
  clock.Advance(seconds(10));
  draw.values = {0.95};  // 10 / 100 >= 1 - 0.95
  EXPECT_EQ(f.Check(clock.Now(), WithId(9), kUnimportant | kImportant),
            kUnimportant | kImportant | kSample);
}

TEST(ProbabilityFilterTest, SeededGeneratorsRepeatAndSampleInProportion) {
  // Clock, filter and generator are created anew on each call, so the seed is the only thing that
  // differs between runs.
  auto run = [](uint64_t seed) {
    kit::FakeClock clock(kNoon);
    probability::ProbabilityFilter f(360, lastseen32::NewSketch(5000),
                                     probability::ProbabilityFilter::SeededDraw(seed));
    for (uint64_t id = 1; id <= 2000; ++id) {
      f.Check(clock.Now(), WithId(id), {});
      clock.Advance(seconds(1));
    }
    // Each family is judged again 90 s later, one a second: odds 1/4.
    clock.SetWall(kNoon + seconds(90));
    std::vector<bool> sampled;
    for (uint64_t id = 1; id <= 2000; ++id) {
      sampled.push_back(f.Check(clock.Now(), WithId(id), {}).Sample());
      clock.Advance(seconds(1));
    }
    return sampled;
  };
  const std::vector<bool> a = run(42);
  EXPECT_EQ(a, run(42));
  EXPECT_NE(a, run(43));
  const long n = std::count(a.begin(), a.end(), true);
  // The expected count is 500 with a standard deviation of about 19, so the bounds lie roughly
  // four deviations away. The seed is fixed, so the count does not vary from run to run.
  EXPECT_GT(n, 420);  // about a quarter of 2000
  EXPECT_LT(n, 580);
}

TEST(ErrorFilterTest, ErrorsAndMalformedQueries) {
  query_error::ErrorFilter f;
  const struct {
    const char* name;
    void (*set)(FakeEvent&);
    Result want;
  } cases[] = {
      {"plain", [](FakeEvent&) {}, kPassThrough},
      {"error", [](FakeEvent& e) { e.error = "E11000"; }, kSample | kImportant},
      {"warnings", [](FakeEvent& e) { e.warnings = 1; }, kSample | kImportant},
      {"malformed with text", [](FakeEvent& e) { e.id = common::MalformedQueryID; },
       kSample | kImportant},
      {"malformed without text",
       [](FakeEvent& e) {
         // A malformed query without text is dropped, whereas the row above, with text, is sampled
         // as important.
         e.id = common::MalformedQueryID;
         e.text.clear();
       },
       kDrop},
  };
  for (const auto& c : cases) {
    FakeEvent e;
    c.set(e);
    EXPECT_EQ(f.Check(kNoon, e, kPassThrough), c.want) << c.name;
  }
}

TEST(LimitFilterTest, BudgetsPerMinuteAndOneSamplePerFamily) {
  log::ScopedCapture capture;
  // Starts five seconds into a minute, so the 55 seconds added later land exactly on the next one.
  kit::FakeClock clock(kNoon + seconds(5));
  auto f = limit::New(2);
  const Result important = kSample | kImportant;
  // Being held back takes away SAMPLE and adds RATELIMITED, while IMPORTANT stays.
  const Result held = kImportant | kRateLimited;

  EXPECT_EQ(f->Check(clock.Now(), WithId(0xa), kSample), kSample) << "not important: unlimited";
  // Passing the unimportant sample above did not count as this family's one sample, so the
  // important one still goes through.
  EXPECT_EQ(f->Check(clock.Now(), WithId(0xa), important), important);
  // The same family again while budget is left: held back, silently, no budget used.
  EXPECT_EQ(f->Check(clock.Now(), WithId(0xa), important), held);
  EXPECT_TRUE(capture.Lines().empty());
  EXPECT_EQ(f->Check(clock.Now(), WithId(0xb), important), important);
  // Budget spent: held back with a line.
  EXPECT_EQ(f->Check(clock.Now(), WithId(0xc), important), held);
  EXPECT_THAT(capture.LinesWithoutPid(),
              ::testing::ElementsAre("[DEBUG] rate limiting sample for 000000000000000c/query"));

  // Audited samples have their own budget and no per-family check.
  const Result audited = important | kAudit;
  // The normal budget is already spent and this family was already sampled, yet the audited sample
  // passes twice. The third is refused because the audit budget is also 2.
  EXPECT_EQ(f->Check(clock.Now(), WithId(0xa), audited), audited);
  EXPECT_EQ(f->Check(clock.Now(), WithId(0xa), audited), audited);
  EXPECT_EQ(f->Check(clock.Now(), WithId(0xa), audited), audited.Without(kSample) | kRateLimited);

  // The next minute: both budgets back to 2.
  clock.Advance(seconds(55));
  // Forgets the lines of the first minute, so the count at the end covers only the new one.
  capture.Clear();
  EXPECT_EQ(f->Check(clock.Now(), WithId(0xc), important), important);
  // Family 0xa was sampled in the previous minute and passes again, so the per-family record is
  // also cleared with the minute. Together with 0xc it uses up the budget, which leaves none for
  // 0xb.
  EXPECT_EQ(f->Check(clock.Now(), WithId(0xa), important), important);
  EXPECT_EQ(f->Check(clock.Now(), WithId(0xb), important), held);
  EXPECT_EQ(f->Check(clock.Now(), WithId(0xa), audited), audited);
  // The one line comes from 0xb, held back on a spent budget.
  EXPECT_EQ(capture.Lines().size(), 1u);
}

TEST(DropFiltersTest, UnsampledAndOwnExplainQueries) {
  drop_unsampled::DropUnsampledFilter unsampled;
  FakeEvent e;
  EXPECT_EQ(unsampled.Check(kNoon, e, kPassThrough), kDrop);
  // DROP is added to the incoming bits, so the result still tells that a rate limit was the
  // reason.
  EXPECT_EQ(unsampled.Check(kNoon, e, kImportant | kRateLimited),
            kImportant | kRateLimited | kDrop);
  EXPECT_EQ(unsampled.Check(kNoon, e, kSample), kSample);

  drop_tessaloquin_queries::DropTessaloquinQueriesFilter own;
  e.text = R"({"find":"c","comment":"tqopts=sampleexplain"})";
  EXPECT_EQ(own.Check(kNoon, e, kSample), kSample | kDrop);
  // This text has neither the "tqopts=" prefix nor the lower-case spelling, and the result stays
  // as it came.
  e.text = R"({"find":"c","comment":"SampleExplain"})";
  EXPECT_EQ(own.Check(kNoon, e, kSample), kSample);
}

}  // namespace
}  // namespace tq::filter
