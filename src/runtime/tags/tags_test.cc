#include "runtime/tags/tags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/log/capture.h"
#include "foundation/polytick/ticker.h"
#include "kit/clock.h"
#include "kit/executor.h"
#include "support/api_standin.h"
#include "transport/api/api_testing.h"
#include "transport/api/client.h"

namespace tq::tags {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using support::ApiStandin;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using Tags = std::vector<std::pair<std::string, std::string>>;

constexpr uint64_t kHost = 42;
constexpr char kTagsRoute[] = "/api/v2/hosts/{host}/tags";
constexpr auto kWait = milliseconds(10000);  // only bounds waits for other tasks

std::vector<api::Tag> ToTags(const Tags& tags) {
  std::vector<api::Tag> out;
  for (const auto& [k, v] : tags) out.push_back(api::Tag{k, v});
  return out;
}

Tags FromTags(const std::vector<api::Tag>& tags) {
  Tags out;
  for (const api::Tag& t : tags) out.emplace_back(t.Key, t.Value);
  return out;
}

TEST(CleanTest, ReplacesDisallowedCharactersAndKeepsTheGreatestValuePerKey) {
  struct Case {
    const char* name;
    Tags in;
    Tags want;
  };
  const std::vector<Case> cases = {
      {"allowed characters", {{"Az09.,:_#-", "Az09.,:_#-"}}, {{"Az09.,:_#-", "Az09.,:_#-"}}},
      {"blank in key, slash in value", {{"data center", "eu/west"}}, {{"data_center", "eu_west"}}},
      {"key of disallowed characters only", {{"%%", "v"}}, {{"__", "v"}}},
      {"empty key dropped", {{"", "v"}, {"k", ""}}, {{"k", ""}}},
      {"a multi-byte character is one", {{"k", "é日本🙂"}}, {{"k", "____"}}},
      {"invalid bytes one each",
       {{"k", "\xff\xc3"}, {"o", "\xe0\x80\x80"}},
       {{"k", "__"}, {"o", "___"}}},
      {"greatest value wins", {{"k", "10"}, {"k", "2"}, {"k", "1"}}, {{"k", "2"}}},
      {"keys equal once cleaned", {{"a b", "1"}, {"a_b", "0"}}, {{"a_b", "1"}}},
      {"sorted by key", {{"b", "1"}, {"a", "2"}}, {{"a", "2"}, {"b", "1"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FromTags(Clean(ToTags(c.in))), c.want) << c.name;
  }
}

// What was sent shows as sent but for a URL's password, whose "//" and '@' the cleaning made
// into '_'; where a '_' stood for something else, more is hidden, never less.
TEST(CleanedTagsTextTest, MasksAURLPasswordInTheCleanedText) {
  const struct {
    const char* raw;
    const char* shown;
  } cases[] = {
      {"mongodb://mon:QX9w@db1", "mongodb:__mon:****_db1"},
      {"//mon:p@ss/x@h", "__mon:****_h"},
      {"a://u:p@h b://v:q@i", "a:__u:****_i"},
      {"http://h:80/x@y?z", "http:__h:****_z"},
      {"mongodb://mon@db1", "mongodb:__mon_db1"},
      {"owner:dba@example.com", "owner:dba_example.com"},
      {"env:prod", "env:prod"},
  };
  for (const auto& c : cases) {
    const std::vector<api::Tag> cleaned = Clean({{"0", c.raw}, {c.raw, ""}});
    ASSERT_EQ(cleaned.size(), 2u) << c.raw;
    EXPECT_EQ(CleanedTagsText(cleaned), "[{0 " + std::string(c.shown) + "} {" + c.shown + " }]")
        << c.raw;
  }
}

// The syncer on a 1-second ticker driven by a fake clock, sending to the service stand-in.
class SyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.ok());
    api::SetBaseURL(standin_->api_uri());
    client_ = api::NewClient(api::testing::kToken);
    auto ticker = polytick::New(seconds(1), seconds(1), clock_);
    ASSERT_TRUE(ticker.ok());
    ticker_ = *ticker;
    probe_.emplace(ticker_->Subscribe("probe"));
    probe_->C();
  }
  void TearDown() override {
    for (auto& ch : open_) {
      if (!ch->Closed()) ch->Close();
    }
    if (ticker_) {
      ticker_->Stop();
      probe_->Unsubscribe();
      EXPECT_TRUE(ticker_->FinishCh().WaitFor(kWait));
    }
    api::SetBaseURL(std::string(api::kDefaultBaseURL));
  }

  void Start(std::string_view mode) {
    sub_.emplace(ticker_->Subscribe("TagSyncer"));
    syncer_ =
        std::dynamic_pointer_cast<tagSyncer>(NewSyncer(kHost, *sub_, client_, std::string(mode)));
    ASSERT_NE(syncer_, nullptr);
  }

  std::shared_ptr<PayloadChan> Source(std::string name) {
    open_.push_back(syncer_->AddSource(std::move(name)));
    return open_.back();
  }

  // Hands the tags to a source and waits until its task has stored them. The channel holds one
  // payload: the third hand-over returns once the second was taken, so the first was stored by
  // then (and the later copies change nothing).
  static void Feed(PayloadChan& ch, const Tags& tags) {
    api::TagsPayload p;
    p.Additions = ToTags(tags);
    p.Removals = std::vector<std::string>{"ignored"};
    for (int i = 0; i < 3; ++i) ch.Send(p);
  }

  // Moves the clock on by `n` ticks.
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(clock_.AwaitWaiters(1));
      ASSERT_TRUE(clock_.AdvanceToNextDeadline());
      kit::WallTime t;
      ASSERT_EQ(probe_->C().RecvFor(kWait, &t), kit::RecvStatus::kValue);
    }
  }

  // Moves the clock on by one minute of ticks; the syncer gets the last one. Waits until it has
  // taken that tick, so it has dealt with it before it takes the next.
  void Minute() {
    Ticks(60);
    for (auto deadline = std::chrono::steady_clock::now() + kWait; sub_->C().Len() != 0;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(milliseconds(1));
    }
  }

  // The bodies the service received; with `stop`, once the syncer has ended.
  std::vector<nlohmann::json> Sent(bool stop = false) {
    if (stop) {
      ticker_->Stop();
      probe_->Unsubscribe();
      EXPECT_TRUE(ticker_->FinishCh().WaitFor(kWait));
    }
    std::vector<nlohmann::json> bodies;
    for (const ApiStandin::Request& r : standin_->RequestsTo("PUT", kTagsRoute)) {
      EXPECT_EQ(r.path, "/api/v2/hosts/42/tags");
      bodies.push_back(r.Json());
    }
    return bodies;
  }
  std::vector<nlohmann::json> AwaitSent(size_t n) {
    EXPECT_EQ(standin_->WaitForRequests("PUT", kTagsRoute, n, kWait).size(), n);
    return Sent();
  }

  static nlohmann::json Additions(const Tags& tags) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& [k, v] : tags) a.push_back({{"key", k}, {"value", v}});
    return a;
  }

  kit::FakeClock clock_;
  api::testing::StandinScope standin_{false};
  std::shared_ptr<api::Client> client_;
  std::shared_ptr<polytick::Ticker> ticker_;
  std::optional<polytick::Subscriber> probe_;
  std::optional<polytick::Subscriber> sub_;
  std::shared_ptr<tagSyncer> syncer_;
  std::vector<std::shared_ptr<PayloadChan>> open_;
};

TEST_F(SyncerTest, MergesSourcesAndSendsOnceAMinuteWhenChanged) {
  log::ScopedCapture capture;
  Start(kMergeMode);
  std::shared_ptr<PayloadChan> a = Source("HostTags");
  std::shared_ptr<PayloadChan> b = Source("other");
  Feed(*a, {{"env", "prod"}, {"k", "1"}, {"", "dropped"}});
  Feed(*b, {{"role", "db"}, {"k", "2"}});

  Minute();
  std::vector<nlohmann::json> sent = AwaitSent(1);
  EXPECT_EQ(sent[0]["additions"], Additions({{"env", "prod"}, {"k", "2"}, {"role", "db"}}));
  EXPECT_TRUE(sent[0]["removals"].is_null());

  // The same tags in another order are no change.
  Feed(*a, {{"k", "1"}, {"env", "prod"}});
  Minute();
  Feed(*b, {{"role", "primary"}, {"k", "2"}});
  Minute();
  sent = AwaitSent(2);
  EXPECT_EQ(sent[1]["additions"], Additions({{"env", "prod"}, {"k", "2"}, {"role", "primary"}}));
  Minute();
  EXPECT_EQ(Sent(true).size(), 2u);
  EXPECT_THAT(capture.LinesWithoutPid(),
              ElementsAre("[INFO] updated tags to [{env prod} {k 2} {role db}]",
                          "[INFO] updated tags to [{env prod} {k 2} {role primary}]"));
}

TEST_F(SyncerTest, MirrorWaitsForEverySourceAndRemovesTheRest) {
  Start(kMirrorMode);
  std::shared_ptr<PayloadChan> a = Source("a");
  std::shared_ptr<PayloadChan> b = Source("b");
  Feed(*a, {{"env", "prod"}});
  Minute();  // b has not reported: nothing goes out
  Feed(*b, {{"role", "db"}});
  Minute();
  std::vector<nlohmann::json> sent = AwaitSent(1);
  EXPECT_EQ(sent[0]["additions"], Additions({{"env", "prod"}, {"role", "db"}}));
  EXPECT_EQ(sent[0]["removals"], nlohmann::json::array({"*"}));

  // A source that closes with tags keeps them; one that closes without, silent or after an
  // empty list, goes away and holds back nobody.
  b->Close();
  std::shared_ptr<PayloadChan> silent = Source("silent");
  std::shared_ptr<PayloadChan> empty = Source("empty");
  Feed(*empty, {});
  silent->Close();
  empty->Close();
  for (auto deadline = std::chrono::steady_clock::now() + kWait;
       syncer_->Sources() != std::map<std::string, bool>{{"a", true}, {"b", false}};) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(milliseconds(1));
  }
  Feed(*a, {{"env", "test"}});
  Minute();
  sent = AwaitSent(2);
  EXPECT_EQ(sent[1]["additions"], Additions({{"env", "test"}, {"role", "db"}}));
  EXPECT_EQ(sent[1]["removals"], nlohmann::json::array({"*"}));
}

TEST_F(SyncerTest, FailedUpdateIsRetriedNextMinute) {
  log::ScopedCapture capture;
  standin_->QueueReply("PUT", kTagsRoute, ApiStandin::Reply::Json(500, "{}"));
  Start(kMergeMode);
  Feed(*Source("HostTags"), {{"env", "prod"}, {"mongodb://mon:QX9w@db1", ""}});
  Minute();
  AwaitSent(1);
  Minute();
  std::vector<nlohmann::json> sent = AwaitSent(2);
  EXPECT_EQ(sent[1], sent[0]);
  EXPECT_EQ(sent[1]["additions"], Additions({{"env", "prod"}, {"mongodb:__mon:QX9w_db1", ""}}));
  Minute();
  EXPECT_EQ(Sent(true).size(), 2u);
  std::vector<std::string> lines = capture.LinesWithoutPid();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith("[WARN] can't update tags: HTTP Status Code: 500"));
  EXPECT_EQ(lines[1], "[INFO] updated tags to [{env prod} {mongodb:__mon:****_db1 }]");
}

TEST_F(SyncerTest, FirstUpdateComesOnTheSixtiethTick) {
  Start(kMergeMode);
  Feed(*Source("a"), {{"env", "prod"}});
  Ticks(59);
  EXPECT_THAT(Sent(), IsEmpty());
  Ticks(1);
  EXPECT_EQ(AwaitSent(1)[0]["additions"], Additions({{"env", "prod"}}));
}

// The loops as tasks of an executor: the merged tags go out at the minute, a closed source
// keeps its tags, and every loop ends with its channel.
TEST_F(SyncerTest, LoopsOnAnExecutorMergeSendAndEnd) {
  kit::Executor executor({});
  sub_.emplace(ticker_->Subscribe("TagSyncer"));
  syncer_ = std::dynamic_pointer_cast<tagSyncer>(
      NewSyncer(kHost, *sub_, client_, std::string(kMergeMode), executor));
  ASSERT_NE(syncer_, nullptr);
  std::shared_ptr<PayloadChan> a = Source("HostTags");
  std::shared_ptr<PayloadChan> b = Source("other");
  Feed(*a, {{"env", "prod"}, {"k", "1"}});
  Feed(*b, {{"role", "db"}, {"k", "2"}});
  Minute();
  std::vector<nlohmann::json> sent = AwaitSent(1);
  EXPECT_EQ(sent[0]["additions"], Additions({{"env", "prod"}, {"k", "2"}, {"role", "db"}}));

  a->Close();
  b->Close();
  for (auto deadline = std::chrono::steady_clock::now() + kWait;
       syncer_->Sources() != std::map<std::string, bool>{{"HostTags", false}, {"other", false}};) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(Sent(true).size(), 1u);  // the sync loop ended and unsubscribed
}

TEST(SyncerDeathTest, DuplicateSourceIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        kit::FakeClock clock;
        auto ticker = polytick::New(seconds(1), seconds(1), clock);
        std::shared_ptr<Syncer> s =
            NewSyncer(kHost, (*ticker)->Subscribe("TagSyncer"), nullptr, std::string(kMergeMode));
        s->AddSource("HostTags");
        s->AddSource("HostTags");
      },
      ::testing::ExitedWithCode(1), "tag source HostTags already registered: true");
}

}  // namespace
}  // namespace tq::tags
