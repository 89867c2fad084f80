/*
 * Checks which query events the sampling stage turns into samples, what those samples hold, and
 * which counts and log lines go with them. Small builders make an ordinary or a slow event, and
 * the stage tests hand such events to a Stage one by one under a fake clock, then drain its output
 * channels on the same thread. Nothing runs concurrently there, so the channels need room for what
 * one step puts into them. The last test instead runs SampleStats as a task over a closed channel,
 * to show that it finishes when nobody reads the samples.
 */
#include "query/samplestats/samplestats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log/capture.h"
#include "kit/signal.h"
#include "kit/task.h"
#include "query/queryevent/queryevent.h"
#include "query/samplestats/testutil.h"

namespace tq::samplestats {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const kit::WallTime kNoon{seconds(1609502400)};  // 2021-01-01T12:00:00Z

// An ordinary event (5 ms: only the probability filter can select it).
std::shared_ptr<queryevent::QueryEvent> Ev(uint64_t id, std::string text = "{\"find\":\"c\"}") {
  auto e = std::make_shared<queryevent::QueryEvent>();
  e->Qid = id;
  e->Qdatabase = "shop";
  e->Qtext = std::move(text);
  // The digest text is the same for events of every id, so tests tell query families apart by Qid
  // alone.
  e->Qdigest = "c.find(filter:{a:?})";
  e->Qduration = milliseconds(5);
  e->Qtimestamp = kNoon - seconds(1);
  return e;
}

// An event the long-running filter selects as important.
std::shared_ptr<queryevent::QueryEvent> Slow(uint64_t id, std::string text = "{\"find\":\"c\"}") {
  auto e = Ev(id, std::move(text));
  // Two seconds is above the default sample_min_family_time of 1 second, which the test settings
  // leave as it is.
  e->Qduration = seconds(2);
  return e;
}

Settings TestSettings() {
  Settings s;
  // A fixed seed makes the probability filter's draws the same on every run.
  s.seed = 7;
  s.host_id = 42;
  return s;
}

// Takes what is in the channel now and stops at the first status other than kValue, so an empty
// channel gives an empty vector instead of a wait. Since the values are removed, a later call
// returns only what was sent in between.
template <class T>
std::vector<T> Drain(kit::Chan<T>& ch) {
  std::vector<T> out;
  T v;
  while (ch.TryRecv(&v) == kit::RecvStatus::kValue) out.push_back(std::move(v));
  return out;
}

TEST(SampleFilterChainTest, SwitchedOffFiltersAreLeftOut) {
  const struct {
    const char* name;
    void (*set)(Settings&);
    size_t want;
  } cases[] = {
      {"defaults", [](Settings&) {}, 7},
      {"min family time 0", [](Settings& s) { s.sample_min_family_time = 0; }, 6},
      {"interval below 1", [](Settings& s) { s.sample_interval = 0.5; }, 6},
      {"no slots", [](Settings& s) { s.max_sample_slots = 0; }, 6},
      {"no rate limit", [](Settings& s) { s.sample_rate_limit = 0; }, 6},
      {"all off",
       [](Settings& s) {
         // Three settings are enough to reach 4 of 7 filters: the interval alone already removes
         // the probability filter, so max_sample_slots can keep its default. The values here lie
         // further below the thresholds than those of the single cases.
         s.sample_min_family_time = -1;
         s.sample_interval = 0;
         s.sample_rate_limit = -5;
       },
       4},
  };
  for (const auto& c : cases) {
    Settings s = TestSettings();
    c.set(s);
    EXPECT_EQ(NewSampleFilterChain(s).filters().size(), c.want) << c.name;
  }
}

TEST(SampleFilterChainTest, WithoutTheProbabilityFilterOnlyImportantEventsAreSampled) {
  kit::FakeClock clock(kNoon);
  Settings s = TestSettings();
  // With the probability filter in place the 5 ms event would be selected on its first sighting,
  // as CountsWhatHappensToEachEvent shows, so its absence proves that the filter is out.
  s.sample_interval = 0.5;
  SampleChan samples(10);
  Stage stage(nullptr, &samples, nullptr, false, s, clock);
  stage.Handle(*Ev(1));
  stage.Handle(*Slow(2));
  auto got = Drain(samples);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Query, 2u);
}

// Ordinary and important samples, below, at and above their byte limit, with and without a
// cut digest (counted only when the stage is told to).
TEST(StageTest, TruncationMatrix) {
  Settings s = TestSettings();
  s.max_sample_length = 8;
  s.max_important_sample_length = 16;
  log::ScopedCapture capture;
  uint64_t id = 100;
  for (bool important : {false, true}) {
    const size_t limit = important ? 16 : 8;
    // Gives lengths 7, 8 and 9 for ordinary samples and 15, 16 and 17 for important ones; a text
    // exactly at the limit must stay whole.
    for (size_t n : {limit - 1, limit, limit + 1}) {
      for (bool cut : {false, true}) {
        for (bool stage_flag : {false, true}) {
          SCOPED_TRACE(testing::Message() << "important=" << important << " n=" << n
                                          << " cut=" << cut << " flag=" << stage_flag);
          // Clock, channel and stage are new for each combination and the id grows by one, so no
          // earlier sighting or used-up rate limit can keep an event from being selected.
          kit::FakeClock clock(kNoon);
          SampleChan samples(1);
          Stage stage(nullptr, &samples, nullptr, stage_flag, s, clock);
          std::string text;
          for (size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
          auto e = important ? Slow(++id, text) : Ev(++id, text);
          e->QdigestTrunc = cut;
          // Clearing right before Handle leaves only that call's lines for the exact match below.
          capture.Clear();
          stage.Handle(*e);

          auto got = Drain(samples);
          ASSERT_EQ(got.size(), 1u);
          ASSERT_TRUE(got[0].Text.has_value());
          EXPECT_EQ(*got[0].Text, text.substr(0, limit));
          const bool too_long = n > limit;
          EXPECT_EQ(got[0].Truncated, too_long || (cut && stage_flag));

          const std::string what = important ? "important query" : "query";
          // The id is printed as 16 hex digits: the first event has id 101, so its line names
          // 0000000000000065/query.
          const std::string qid = fmt::format("{:016x}/query", id);
          std::string want_line;
          // The three lines exclude each other, and the byte limit is judged first: a text of 9
          // bytes with a cut digest logs "is too long", not "was truncated".
          if (too_long) {
            want_line =
                "[DEBUG] Sample text for " + what + " " + qid + " is too long, truncating sample.";
          } else if (cut && stage_flag) {
            want_line = "[DEBUG] Sample text for " + what + " " + qid + " was truncated.";
          } else {
            want_line = fmt::format(
                "[DEBUG] capturing sample for {} db=\"shop\" len={} warn=false error=false "
                "tags=0",
                qid, n);
          }
          EXPECT_THAT(capture.LinesWithoutPid(), ElementsAre(want_line));
        }
      }
    }
  }
}

TEST(StageTest, SampleCarriesTheEventsFields) {
  kit::FakeClock clock(kNoon);
  SampleChan samples(1);
  Stage stage(nullptr, &samples, nullptr, false, TestSettings(), clock);
  auto e = Slow(0xfeed, "{\"find\":\"orders\",\"filter\":{\"status\":\"A\"}}");
  // The odd nanosecond shows that the latency in seconds keeps its full precision.
  e->Qduration = std::chrono::nanoseconds(2'500'000'001);
  e->Quser = "reporting";
  e->Qorigin = "10.1.2.3";
  e->QappName = "billing";
  e->QconnID = "4711";
  // The 475 ms must disappear, because the sample's Ts holds whole seconds.
  e->Qtimestamp = kit::WallTime(seconds(1695500713) + milliseconds(475));
  e->Qplan = R"({"stage":"COLLSCAN"})";
  stage.Handle(*e);

  auto got = Drain(samples);
  ASSERT_EQ(got.size(), 1u);
  const api::QuerySample& s = got[0];
  EXPECT_EQ(s.Query, 0xfeedu);
  EXPECT_EQ(s.Database, "shop");
  EXPECT_EQ(s.User, "reporting");
  EXPECT_EQ(s.Origin, "10.1.2.3");
  EXPECT_EQ(s.ApplicationName, "billing");
  EXPECT_EQ(s.Host, 42u);
  EXPECT_EQ(s.Ts.value(), 1695500713u);
  EXPECT_DOUBLE_EQ(s.Latency, 2.500000001);
  EXPECT_EQ(s.Text, e->Qtext);
  EXPECT_FALSE(s.Truncated);
  EXPECT_EQ(s.SampleError, "");
  EXPECT_EQ(s.SampleWarnings, 0u);
  // Built from a string, this json value is a JSON string and not a parsed object: the plan
  // travels as text.
  EXPECT_EQ(s.Plan, nlohmann::json(R"({"stage":"COLLSCAN"})"));
  EXPECT_EQ(s.ConnectionId, "4711");
  EXPECT_EQ(s.TextEmptyReason, "");

  // An event without a plan leaves the sample's plan out.
  stage.Handle(*Slow(0xbeef));
  got = Drain(samples);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].Plan.is_null());
}

// Every counted happening, in order, on a counters channel.
TEST(StageTest, CountsWhatHappensToEachEvent) {
  kit::FakeClock clock(kNoon);
  // The queue's sender never ticks, so its three places stay taken: ids 1, 2 and 3 fill them, and
  // ids 4 and 5 are reported as kDigestQueueFull.
  testutil::Queue queue(/*queue_size=*/3);
  Settings s = TestSettings();
  s.sample_rate_limit = 1;
  SampleChan samples(10);
  // Sends on the counters channel wait for room, and the thread that calls Handle is also the one
  // that drains, so the capacity must cover all codes of one Handle call.
  CountChan counts(100);
  Stage stage(queue.get(), &samples, &counts, false, s, clock);

  stage.Handle(*Ev(1));  // new digest, first sighting
  EXPECT_THAT(Drain(counts), ElementsAre(kNewDigest, kSampleSent));
  stage.Handle(*Ev(1));  // known digest, judged this second already: not sampled
  EXPECT_THAT(Drain(counts), ElementsAre(kDroppedEvent));

  auto zmt = Ev(2);
  zmt->QappName = "ZMT";  // digest registered, never sampled
  stage.Handle(*zmt);
  EXPECT_THAT(Drain(counts), ElementsAre(kNewDigest, kDroppedEvent));

  stage.Handle(*Slow(3));  // important
  EXPECT_THAT(Drain(counts), ElementsAre(kNewDigest, kImportantSample, kSampleSent));
  stage.Handle(*Slow(4));  // important, over the limit of 1 a minute
  EXPECT_THAT(Drain(counts),
              ElementsAre(kDigestQueueFull, kImportantSample, kRateLimitedSample, kDroppedEvent));

  // A new minute frees the limit of 1 that id 3 used up; otherwise the next slow event would also
  // count as rate limited and dropped.
  clock.Advance(seconds(60));
  stage.Handle(*Slow(0));  // selected, but id 0 makes neither a sample nor a digest
  EXPECT_THAT(Drain(counts), ElementsAre(kImportantSample));

  auto fetch = Ev(5);
  fetch->Qaction = "fetch";
  stage.Handle(*fetch);
  EXPECT_THAT(Drain(counts), ElementsAre(kDigestQueueFull, kDroppedEvent));

  std::vector<uint64_t> ids;
  for (const auto& sample : Drain(samples)) ids.push_back(sample.Query);
  EXPECT_THAT(ids, ElementsAre(1, 3));
  // Id 2 is known although it was never sampled, since registering a digest does not depend on the
  // filters' verdict.
  EXPECT_EQ(queue.KnownIds(), "1 2 3");
}

TEST(StageTest, DryRunQueuesNoDigestsButStillSamples) {
  kit::FakeClock clock(kNoon);
  testutil::Queue queue;
  testutil::TempDir dir;
  Settings s = TestSettings();
  s.dry_run = true;
  // A log path is set so that the missing file can be put down to dry_run, not to an empty
  // setting.
  s.query_log = dir.path() + "/queries.csv";
  SampleChan samples(10);
  Stage stage(queue.get(), &samples, nullptr, false, s, clock);
  stage.Handle(*Ev(1));
  stage.Handle(*Slow(2));
  EXPECT_EQ(Drain(samples).size(), 2u);
  EXPECT_EQ(queue.KnownIds(), "");
  EXPECT_FALSE(testutil::Exists(s.query_log));
}

TEST(StageTest, WithoutASampleChannelOnlyDigestsAreRegistered) {
  kit::FakeClock clock(kNoon);
  testutil::Queue queue;
  CountChan counts(10);
  Stage stage(queue.get(), nullptr, &counts, false, TestSettings(), clock);
  // A slow event would count as kImportantSample if it were judged, so the single kNewDigest shows
  // that filtering leaves no trace here.
  stage.Handle(*Slow(9));
  EXPECT_THAT(Drain(counts), ElementsAre(kNewDigest));
  EXPECT_EQ(queue.KnownIds(), "9");
}

// The sample channel is never waited on: with no room and no reader, every selected sample is
// dropped with a line and the stage runs through to the end of its input.
TEST(SampleStatsTest, AFullSampleChannelNeverBlocks) {
  for (size_t cap : {0, 1}) {
    log::ScopedCapture capture;
    // Room for 200 lets the test queue all 100 events and close the channel before any task reads
    // them.
    EventChan events(200);
    SampleChan samples(cap);
    // Nobody takes this filler sample, so the one place stays occupied for the whole run.
    if (cap > 0) samples.Send(api::QuerySample{});
    // Must stay below the default limit of 120 important samples a minute; beyond it, events could
    // be dropped by the filter and never reach the full channel, and the count of lost samples
    // would fall short.
    constexpr int kEvents = 100;
    for (int i = 1; i <= kEvents; ++i) events.Send(Slow(i));
    events.Close();
    kit::Signal done;
    // Runs as a task so that a blocked stage shows up as a failed wait after 20 seconds and not as
    // a hang in the test's own thread.
    kit::Task task = kit::Go("stage", [&] {
      SampleStats(events, nullptr, &samples, nullptr, false, TestSettings());
      done.Close();
    });
    ASSERT_TRUE(done.WaitFor(seconds(20))) << "the stage blocked on the sample channel";
    task.Join();
    int lost = 0;
    for (const std::string& line : capture.LinesWithoutPid()) {
      if (line.starts_with("[DEBUG] unable to send sample for ")) ++lost;
    }
    EXPECT_EQ(lost, kEvents) << "capacity " << cap;
  }
}

}  // namespace
}  // namespace tq::samplestats
