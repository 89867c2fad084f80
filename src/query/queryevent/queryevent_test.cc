/*
 * Checks how a QueryEvent turns its public fields into the answers of the query::QueryEvent
 * interface, above all when it runs the deferred renderers behind Text and Plan. A test keeps the
 * call counter of the renderer it gives away, so it can compare the number of renderings with the
 * texts it got back. Repeated calls, four threads at once and a copied event must each end with
 * one rendering at most.
 */
#include "query/queryevent/queryevent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tq::queryevent {
namespace {

// Counts its calls and answers a fixed text (after a pause that widens the race window).
class CountingRenderer : public query::TextRenderer {
 public:
  CountingRenderer(std::string text, std::shared_ptr<std::atomic<int>> calls)
      : text_(std::move(text)), calls_(std::move(calls)) {}
  // The count rises before the yield, so a second thread that enters during the pause is counted
  // too.
  std::string String() override {
    calls_->fetch_add(1);
    std::this_thread::yield();
    return text_;
  }

 private:
  std::string text_;
  std::shared_ptr<std::atomic<int>> calls_;
};

struct Rendered {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<query::TextRenderer> Make(std::string text) {
    return std::make_unique<CountingRenderer>(std::move(text), calls);
  }
};

TEST(QueryEvent, TextAndPlanRenderAtMostOnce) {
  struct Case {
    std::string name;
    std::string qtext;                    // set by the builder
    std::optional<std::string> rendered;  // the renderer's text, when there is one
    std::string want_text;
    bool want_empty_before;  // TextIsEmpty before the first Text
    bool want_empty_after;
    int want_calls;  // after two Text calls
  };
  // Last row: with a renderer and no text, TextIsEmpty says false without rendering. The first
  // Text call renders an empty text and drops the renderer, so the second adds no call (1, not 2)
  // and TextIsEmpty turns true.
  const std::vector<Case> cases = {
      {"builder text wins over a renderer", "db.find()", "other", "db.find()", false, false, 0},
      {"no renderer, no text", "", std::nullopt, "", true, true, 0},
      {"rendered text is kept", "", "users.find({})", "users.find({})", false, false, 1},
      {"an empty rendering drops the renderer", "", "", "", false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rendered text;
    Rendered plan;
    QueryEvent ev;
    ev.Qtext = c.qtext;
    // Text and plan get the same input but separate counters, so one set of expectations serves
    // both and a rendering of the wrong one shows.
    ev.Qplan = c.qtext;
    if (c.rendered) {
      ev.QuncookedText = text.Make(*c.rendered);
      ev.QuncookedPlan = plan.Make(*c.rendered);
    }
    EXPECT_EQ(ev.TextIsEmpty(), c.want_empty_before);
    EXPECT_EQ(text.calls->load(), 0) << "TextIsEmpty must not render";
    EXPECT_EQ(ev.Text(), c.want_text);
    EXPECT_EQ(ev.Text(), c.want_text);
    EXPECT_EQ(ev.TextIsEmpty(), c.want_empty_after);
    EXPECT_EQ(text.calls->load(), c.want_calls);
    EXPECT_EQ(plan.calls->load(), 0) << "the plan renders only when asked";
    EXPECT_EQ(ev.Plan(), c.want_text);
    EXPECT_EQ(ev.Plan(), c.want_text);
    EXPECT_EQ(plan.calls->load(), c.want_calls);
  }
}

TEST(QueryEvent, FixedAnswersAndDerivedFields) {
  QueryEvent ev;
  // The slow flag starts at exactly 100 ms: one nanosecond less is not slow yet.
  ev.Qduration = std::chrono::nanoseconds(99'999'999);
  EXPECT_FALSE(ev.SlowQueryFlag());
  ev.Qduration = std::chrono::nanoseconds(100'000'000);
  EXPECT_TRUE(ev.SlowQueryFlag());

  EXPECT_EQ(ev.Action(), "query");
  ev.Qaction = "fetch";
  EXPECT_EQ(ev.Action(), "fetch");

  EXPECT_TRUE(ev.Tags().empty());
  EXPECT_EQ(ev.Error(), "");
  EXPECT_EQ(ev.TextEmptyReason(), "");
  EXPECT_EQ(ev.Warnings(), 0u);
  EXPECT_FALSE(ev.BadIndexFlag());
  EXPECT_FALSE(ev.IsBlacklisted());

  // Every field reaches its operation (none crossed with another).
  ev.Qid = 0xd0b8165f339b6111;
  ev.Qdatabase = "db";
  ev.Qorigin = "10.0.0.5:999";
  ev.Quser = "u";
  ev.QconnID = "17";
  ev.Qverb = "find";
  ev.Qdigest = "users.find(filter:{age:?})";
  // Three different counts, so that two swapped fields would fail.
  ev.QrowsAffected = 1;
  ev.QrowsExamined = 2;
  ev.QrowsSent = 3;
  ev.QlockTime = std::chrono::microseconds(5);
  ev.Qtimestamp = kit::WallTime(std::chrono::seconds(1700000000));
  ev.QisCursorOp = true;
  ev.QdigestTrunc = true;
  ev.QnoIndex = true;
  ev.QappName = "app";
  const query::QueryEvent& q = ev;
  EXPECT_EQ(q.QueryID(), 0xd0b8165f339b6111u);
  EXPECT_EQ(q.Database(), "db");
  EXPECT_EQ(q.Origin(), "10.0.0.5:999");
  EXPECT_EQ(q.User(), "u");
  EXPECT_EQ(q.ConnectionId(), "17");
  EXPECT_EQ(q.Verb(), "find");
  EXPECT_EQ(q.Digest(), "users.find(filter:{age:?})");
  EXPECT_EQ(q.AffectedRows(), 1u);
  EXPECT_EQ(q.ExaminedRows(), 2u);
  EXPECT_EQ(q.SentRows(), 3u);
  // Still the 100,000,000 ns set for the slow flag above.
  EXPECT_EQ(q.Duration(), std::chrono::milliseconds(100));
  EXPECT_EQ(q.LockTime(), std::chrono::microseconds(5));
  EXPECT_EQ(q.Timestamp(), kit::WallTime(std::chrono::seconds(1700000000)));
  EXPECT_TRUE(q.IsCursorOp());
  EXPECT_TRUE(q.DigestIsTruncated());
  EXPECT_TRUE(q.NoIndexFlag());
  EXPECT_EQ(q.ApplicationName(), "app");
}

TEST(QueryEvent, ConcurrentTextRendersOnceForAll) {
  // One round can miss a bad interleaving, so a fresh event is raced 50 times.
  for (int round = 0; round < 50; ++round) {
    Rendered text;
    auto ev = std::make_shared<QueryEvent>();
    ev->QuncookedText = text.Make("users.find({\"a\":1})");
    const query::QueryEventPtr shared = ev;
    constexpr int kTasks = 4;
    // Releases the four threads together, so that their first calls overlap.
    std::barrier start(kTasks);
    std::vector<std::string> seen(kTasks);
    std::vector<std::thread> tasks;
    for (int i = 0; i < kTasks; ++i) {
      // The index is captured by value since the loop changes it while the threads run; each
      // thread writes only its own element of seen, which needs no lock.
      tasks.emplace_back([&, i] {
        start.arrive_and_wait();
        // Tasks 0 and 2 ask for emptiness while others may be rendering; this must not add a call.
        if (i % 2 == 0) (void)shared->TextIsEmpty();
        seen[i] = std::string(shared->Text());
      });
    }
    for (auto& t : tasks) t.join();
    EXPECT_EQ(text.calls->load(), 1);
    for (const std::string& s : seen) EXPECT_EQ(s, "users.find({\"a\":1})");
  }
}

TEST(QueryEvent, CopiesAnswerTheSameTextWithoutRenderingTwice) {
  Rendered text;
  QueryEvent ev;
  ev.Qdatabase = "db";
  ev.QuncookedText = text.Make("rendered");
  // Copied before any rendering: the first Text call, on the copy, must also settle the answer of
  // ev, or the count would be 2.
  QueryEvent copy = ev;
  copy.Qdatabase = "digested";
  EXPECT_EQ(copy.Text(), "rendered");
  EXPECT_EQ(ev.Text(), "rendered");
  EXPECT_EQ(text.calls->load(), 1);
  EXPECT_EQ(ev.Qdatabase, "db");
  EXPECT_FALSE(copy.TextIsEmpty());
}

}  // namespace
}  // namespace tq::queryevent
