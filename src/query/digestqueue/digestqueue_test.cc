#include "query/digestqueue/digestqueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "kit/panic.h"
#include "kit/task.h"
#include "support/api_standin.h"
#include "transport/api/api_testing.h"

namespace tq::digestqueue {
namespace {

using std::chrono::seconds;

api::Query Q(uint64_t id, std::string digest = "find t") {
  api::Query q;
  q.Id = id;
  q.Digest = std::move(digest);
  return q;
}

// Records each upload (the ids in order) and answers as scripted (success by default).
class FakeApi : public ApiClient {
 public:
  api::Outcome BulkCreate(const std::vector<api::Query>& queries) override {
    std::vector<uint64_t> ids;
    for (const api::Query& q : queries) ids.push_back(q.Id);
    bool fail = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!failures_.empty()) {
        fail = failures_.front();
        failures_.pop_front();
      }
    }
    uploads.Send(std::move(ids));
    api::Outcome out;
    if (fail) out.error = kit::Error("HTTP Status Code: 500");
    return out;
  }
  // The answers to the next uploads: true fails one.
  void Script(std::initializer_list<bool> failures) {
    std::lock_guard<std::mutex> l(mu_);
    failures_.insert(failures_.end(), failures);
  }
  // The next upload's ids (empty when none came within 20 s).
  std::vector<uint64_t> Next() {
    std::vector<uint64_t> ids;
    EXPECT_EQ(uploads.RecvFor(seconds(20), &ids), kit::RecvStatus::kValue) << "no upload came";
    return ids;
  }

  kit::Chan<std::vector<uint64_t>> uploads{1000};

 private:
  std::mutex mu_;
  std::deque<bool> failures_;
};

// A queue whose sender ticks only when the test says so.
class DigestQueueTest : public ::testing::Test {
 protected:
  void Make(int queue_size, int lru_size, int obfuscation = 1) {
    ticks_ = std::make_unique<polytick::TickChan>(1);
    queue_ = DigestQueue::NewDigestQueue(queue_size, lru_size, obfuscation, api_, *ticks_,
                                         [this] { quit_called_ = true; });
  }
  void Tick() { ticks_->Send(kit::WallTime{}); }
  // Ends the sender as the shutdown does: the ticks stop, then the input closes.
  void Stop() {
    ticks_->Close();
    queue_->Close();
    ASSERT_TRUE(queue_->WaitDone(seconds(20)));
  }
  void TearDown() override {
    if (queue_ && !queue_->WaitDone(kit::Duration::zero())) Stop();
  }
  void QueueRange(uint64_t from, uint64_t to) {
    for (uint64_t id = from; id < to; ++id) ASSERT_EQ(queue_->QueueQueryDigest(Q(id)), kQueued);
  }

  std::shared_ptr<FakeApi> api_ = std::make_shared<FakeApi>();
  std::unique_ptr<polytick::TickChan> ticks_;
  std::shared_ptr<DigestQueue> queue_;
  std::atomic<bool> quit_called_{false};
};

TEST_F(DigestQueueTest, InvalidLruSizePanicsWhenTheQueueIsMade) {
  EXPECT_THROW(Make(3, 0), kit::Panic);
}

TEST_F(DigestQueueTest, StatusOfEachOffer) {
  Make(3, 20000);
  // The set of known ids is made at the first record; before it the queue reads as empty.
  EXPECT_EQ(queue_->String(), "queue[3]:0 lru[20000]:{}");
  EXPECT_EQ(queue_->QueueQueryDigest(Q(0)), kKnown) << "id 0";
  EXPECT_EQ(queue_->QueueQueryDigest(Q(7, "")), kKnown) << "empty digest";
  EXPECT_EQ(queue_->QueueQueryDigest(Q(7)), kQueued);
  EXPECT_EQ(queue_->QueueQueryDigest(Q(7)), kKnown) << "second time";
  EXPECT_EQ(queue_->QueueQueryDigest(Q(8)), kQueued);
  EXPECT_EQ(queue_->QueueQueryDigest(Q(9)), kQueued);
  EXPECT_EQ(queue_->QueueQueryDigest(Q(10)), kFull);
  EXPECT_EQ(queue_->QueueQueryDigest(Q(10)), kFull) << "a refused id is not remembered";
  EXPECT_EQ(queue_->String(), "queue[3]:3 lru[20000]:{9 8 7}");

  Tick();
  EXPECT_THAT(api_->Next(), ::testing::ElementsAre(7, 8, 9));
  EXPECT_EQ(queue_->QueueQueryDigest(Q(10)), kQueued) << "the queue has room again";

  Stop();
  EXPECT_EQ(queue_->QueueQueryDigest(Q(11)), kKnown) << "after Close";
  EXPECT_TRUE(quit_called_);
}

TEST_F(DigestQueueTest, LeastRecentlyUsedIdsAreForgotten) {
  Make(100, 2);
  const uint64_t a = 1, b = 2, c = 3;
  QueueRange(a, c);
  ASSERT_EQ(queue_->QueueQueryDigest(Q(c)), kQueued);
  EXPECT_EQ(queue_->QueueQueryDigest(Q(a)), kQueued) << "A was crowded out by C";

  // Touching A before C comes makes B the one forgotten.
  Stop();
  Make(100, 2);
  QueueRange(a, c);
  ASSERT_EQ(queue_->QueueQueryDigest(Q(a)), kKnown);
  ASSERT_EQ(queue_->QueueQueryDigest(Q(c)), kQueued);
  EXPECT_EQ(queue_->QueueQueryDigest(Q(a)), kKnown);
  EXPECT_EQ(queue_->QueueQueryDigest(Q(b)), kQueued);
}

TEST_F(DigestQueueTest, BatchesDoubleAfterThreeFullSuccessesWhileMoreIsPending) {
  Make(2000, 20000);
  uint64_t next = 1;
  size_t pending = 0;
  std::vector<size_t> batches;
  for (int tick = 0; tick < 5; ++tick) {
    QueueRange(next, next + (200 - pending));  // keep 200 pending at every tick
    next += 200 - pending;
    Tick();
    batches.push_back(api_->Next().size());
    pending = 200 - batches.back();
  }
  EXPECT_THAT(batches, ::testing::ElementsAre(64, 64, 64, 128, 128));
}

TEST_F(DigestQueueTest, FailuresHalveTheBatchAndKeepOrDropThePending) {
  Make(2000, 20000);
  QueueRange(1, 101);
  api_->Script({true, false});
  Tick();
  EXPECT_EQ(api_->Next().size(), 64u);
  Tick();
  std::vector<uint64_t> retry = api_->Next();
  ASSERT_EQ(retry.size(), 32u) << "halved, and the same records again";
  EXPECT_EQ(retry.front(), 1u);

  // More than half of the pending capacity: everything pending is dropped and forgotten.
  QueueRange(1000, 2500);
  api_->Script({true});
  Tick();
  EXPECT_EQ(api_->Next().size(), 32u);
  // Two ticks with nothing pending: once the second is taken, the drop has happened.
  Tick();
  Tick();
  EXPECT_EQ(queue_->QueueQueryDigest(Q(1000)), kQueued) << "forgotten after the drop";
  EXPECT_EQ(queue_->QueueQueryDigest(Q(2499)), kQueued);
  Tick();
  std::vector<uint64_t> after;
  while (after.size() < 2) {
    std::vector<uint64_t> ids = api_->Next();
    if (ids.empty()) break;
    after.insert(after.end(), ids.begin(), ids.end());
  }
  EXPECT_THAT(after, ::testing::ElementsAre(1000, 2499)) << "nothing else was kept";
}

// The agent's shutdown stops the ticks before it closes the queue: what is pending and what
// still arrives in between goes up in one last upload.
TEST_F(DigestQueueTest, ShutdownUploadsEverythingQueued) {
  Make(2000, 20000);
  QueueRange(1, 101);
  api_->Script({true});
  Tick();
  EXPECT_EQ(api_->Next().size(), 64u) << "failed: 100 stay pending";
  ticks_->Close();
  QueueRange(101, 121);
  EXPECT_FALSE(queue_->WaitDone(std::chrono::milliseconds(50))) << "waits for the input to close";
  queue_->Close();
  ASSERT_TRUE(queue_->WaitDone(seconds(20)));
  std::vector<uint64_t> last = api_->Next();
  EXPECT_EQ(last.size(), 120u);
  EXPECT_EQ(std::set<uint64_t>(last.begin(), last.end()).size(), 120u);
  EXPECT_TRUE(quit_called_);
}

// Closing first: the sender's next tick uploads everything in one call, whatever the batch.
TEST_F(DigestQueueTest, CloseThenTickUploadsAllAtOnce) {
  Make(2000, 20000);
  QueueRange(1, 301);
  queue_->Close();
  Tick();
  EXPECT_EQ(api_->Next().size(), 300u);
  ASSERT_TRUE(queue_->WaitDone(seconds(20)));
}

// Many producers against the real service stand-in: each digest arrives exactly once, and
// with obfuscation 2 without its text.
TEST(DigestQueueStandinTest, EachDigestArrivesOnceFromManyProducers) {
  api::testing::StandinScope standin(false);
  ASSERT_TRUE(standin.ok());
  api::SetBaseURL(standin->api_uri());
  auto client = std::make_shared<QueriesClient>(api::NewClient(api::testing::kToken));
  polytick::TickChan ticks(1);
  auto queue = DigestQueue::NewDigestQueue(2000, 20000, 2, client, ticks, nullptr);

  constexpr int kProducers = 8;
  constexpr uint64_t kIds = 1500;
  std::vector<kit::Task> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(kit::Go("producer", [&queue, p] {
      for (uint64_t i = 0; i < kIds; ++i) {
        const uint64_t id = 1 + (i * 7 + p * 13) % kIds;  // every producer offers every id
        while (queue->QueueQueryDigest(Q(id, "find t")) == kFull) std::this_thread::yield();
      }
    }));
  }
  // Tick until the producers are done, then let the shutdown path send the rest.
  kit::Signal produced;
  kit::Task ticker = kit::Go("ticker", [&] {
    while (!produced.WaitFor(std::chrono::milliseconds(5))) ticks.TrySend(kit::WallTime{});
  });
  for (auto& t : producers) t.Join();
  produced.Close();
  ticker.Join();
  ticks.Close();
  queue->Close();
  ASSERT_TRUE(queue->WaitDone(seconds(30)));

  std::map<uint64_t, int> seen;
  for (const auto& req : standin->RequestsTo("PUT", "/api/v2/queries")) {
    for (const auto& q : req.Json()) {
      ++seen[std::stoull(q["id"].get<std::string>())];
      EXPECT_EQ(q["digest"], "") << "obfuscation 2 removes the text";
    }
  }
  EXPECT_EQ(seen.size(), kIds);
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
  api::SetBaseURL(std::string(api::kDefaultBaseURL));
}

// Uploads the service refuses are retried with smaller batches until every digest is in.
TEST(DigestQueueStandinTest, RefusedUploadsAreRetried) {
  api::testing::StandinScope standin(false);
  ASSERT_TRUE(standin.ok());
  api::SetBaseURL(standin->api_uri());
  standin->QueueReply("PUT", "/api/v2/queries", support::ApiStandin::Reply::Json(503, "{}"), 2);
  auto client = std::make_shared<QueriesClient>(api::NewClient(api::testing::kToken));
  polytick::TickChan ticks(1);
  auto queue = DigestQueue::NewDigestQueue(2000, 20000, 1, client, ticks, nullptr);
  for (uint64_t id = 1; id <= 100; ++id) ASSERT_EQ(queue->QueueQueryDigest(Q(id)), kQueued);

  std::vector<size_t> accepted, refused;
  while (std::accumulate(accepted.begin(), accepted.end(), size_t{0}) < 100) {
    ticks.Send(kit::WallTime{});
    auto reqs = standin->WaitForRequests("PUT", "/api/v2/queries",
                                         accepted.size() + refused.size() + 1, seconds(20));
    ASSERT_GT(reqs.size(), accepted.size() + refused.size()) << "no upload after a tick";
    const auto& req = reqs.back();
    (req.status < 300 ? accepted : refused).push_back(req.Json().size());
    for (const auto& q : req.Json()) EXPECT_EQ(q["digest"], "find t");
  }
  EXPECT_THAT(refused, ::testing::ElementsAre(64, 32));
  EXPECT_THAT(accepted, ::testing::ElementsAre(16, 16, 16, 32, 20));
  ticks.Close();
  queue->Close();
  EXPECT_TRUE(queue->WaitDone(seconds(20)));
  api::SetBaseURL(std::string(api::kDefaultBaseURL));
}

}  // namespace
}  // namespace tq::digestqueue
