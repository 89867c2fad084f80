// The per-database polls of a run: which names start a poll, and the end of a run.
#include "query/profiler/schedule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/log/capture.h"
#include "kit/signal.h"
#include "kit/task.h"

namespace tq::profiler {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;

TEST(DatabaseStatesTest, PollingAndRestingDatabasesAreSkipped) {
  DatabaseStates s;
  const kit::Instant t0{};
  EXPECT_TRUE(s.Begin("shop", t0));
  EXPECT_FALSE(s.Begin("shop", t0 + seconds(500)));  // its poll still runs
  EXPECT_TRUE(s.Begin("crm", t0));
  s.End("shop", false, t0 + seconds(10));
  EXPECT_FALSE(s.Begin("shop", t0 + seconds(189)));
  EXPECT_TRUE(s.Begin("shop", t0 + seconds(190)));
  s.End("shop", true, t0 + seconds(191));
  EXPECT_TRUE(s.Begin("shop", t0 + seconds(191)));
  s.End("crm", true, t0 + seconds(1));
  EXPECT_TRUE(s.Begin("crm", t0 + seconds(1)));
}

TEST(PollDatabasesTest, OnePollPerDatabaseAtATimeAndTheRunWaitsForThem) {
  NamesChan names(10);
  kit::Signal release;
  std::mutex mu;
  std::map<std::string, int> polls;
  kit::FakeClock clock;
  log::ScopedCapture capture(log::kInfo);
  kit::Signal returned;
  // The run gets a task of its own because pollDatabases blocks until its polls end, and they are
  // held until this test closes `release`.
  kit::Task run = kit::Go("run", [&] {
    pollDatabases(
        names,
        [&](const std::string& db) {
          {
            std::lock_guard<std::mutex> l(mu);
            ++polls[db];
          }
          EXPECT_TRUE(release.WaitFor(seconds(20)));
          return db == "shop";
        },
        clock);
    returned.Close();
  });
  // The second "shop" is checked before the second "crm" is taken, so it arrives while the first
  // "shop" poll is held and is skipped.
  for (const char* db : {"shop", "crm", "shop", "crm"}) names.Send(db);
  names.Close();
  // Every name taken (the loop handles them in order) while the first polls are held.
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  // An empty channel shows that the last name was taken, not that Begin has already judged it.
  // That name is "crm", whose poll returns false, so it is skipped either way: as polling before
  // the release, or as resting afterwards, since the test never advances the clock.
  while (names.Len() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(names.Len(), 0u);
  EXPECT_FALSE(returned.WaitFor(std::chrono::milliseconds(100)));
  release.Close();
  run.Join();
  // Read without `mu`: pollDatabases returned only after each poll task called Done, so nothing
  // writes the map any more.
  EXPECT_EQ(polls, (std::map<std::string, int>{{"crm", 1}, {"shop", 1}}));
  EXPECT_THAT(capture.LinesWithoutPid(), ElementsAre("[INFO] GetProfilerQueryMetrics active"));
}

}  // namespace
}  // namespace tq::profiler
