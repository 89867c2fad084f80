/*
 * Checks the shared flag, the fixed query ids and the database liveness window. The liveness test
 * swaps the clock that dbstatus uses for the whole process, so it has to put the default back at
 * its end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "foundation/common/atomicbool.h"
#include "foundation/common/dbstatus.h"
#include "foundation/common/ids.h"
#include "foundation/ident/ident.h"
#include "kit/task.h"

namespace tq::common {
namespace {

TEST(AtomicBoolTest, SetReturnsThePreviousValueAcrossTasks) {
  std::shared_ptr<AtomicBool> b = NewAtomicBool();
  EXPECT_FALSE(b->Get());
  EXPECT_FALSE(b->Set(true));
  EXPECT_TRUE(b->Get());
  EXPECT_TRUE(b->Set(true));
  EXPECT_TRUE(b->Set(false));
  EXPECT_FALSE(b->Get());

  // Of many tasks racing to raise the flag, exactly one sees it low.
  std::atomic<int> winners{0};
  std::vector<kit::Task> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(kit::Go("raiser", [&] {
      if (!b->Set(true)) winners.fetch_add(1);
    }));
  }
  // Joining comes before the count is read, and before b and winners, which the tasks hold by
  // reference, go out of scope.
  for (auto& t : tasks) t.Join();
  EXPECT_EQ(winners.load(), 1);
}

TEST(WellKnownIdsTest, AreTheIdsOfTheirTexts) {
  EXPECT_EQ(LoginID, ident::IDFromString("login"));
  EXPECT_EQ(MalformedQueryID, ident::IDFromString("malformed query"));
  EXPECT_EQ(UnknownPreparedStatementID, ident::IDFromString("unknown prepared statement"));
  // MD5("") begins d41d8cd98f00b204.
  EXPECT_EQ(EmptyTextID, 0xd41d8cd98f00b204ull);
}

TEST(DbStatusTest, AliveForFifteenSecondsAfterACheckPoint) {
  kit::FakeClock clock;
  dbstatus::SetClock(&clock);
  // Holds only while nothing earlier in this process has set a check point.
  EXPECT_FALSE(dbstatus::IsAlive());  // never answered
  dbstatus::SetCheckPoint();
  EXPECT_TRUE(dbstatus::IsAlive());
  clock.Advance(std::chrono::milliseconds(14999));
  EXPECT_TRUE(dbstatus::IsAlive());
  // 14999 + 1 ms is exactly 15 s, which already counts as not alive.
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(dbstatus::IsAlive());
  dbstatus::SetCheckPoint();
  EXPECT_TRUE(dbstatus::IsAlive());
  dbstatus::SetClock(nullptr);
}

}  // namespace
}  // namespace tq::common
