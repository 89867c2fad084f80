#include "query/connection/tracker.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tq::connection {
namespace {

TEST(Tracker, EvictsTheLeastRecentlyRecordedAndLookupsDoNotRefresh) {
  Tracker t;
  for (int i = 0; i < 16000; ++i) t.AddConnectionUserCooked(std::to_string(i), "u");
  ASSERT_EQ(t.Len(), 16000u);
  // Looking id 0 up does not save it.
  EXPECT_EQ(t.GetConnData("0").user, "u");
  t.AddConnectionUserCooked("16000", "u");
  EXPECT_EQ(t.GetConnData("0"), OriginAndUser{});
  EXPECT_EQ(t.GetConnData("1").user, "u");
  EXPECT_EQ(t.Len(), 16000u);
  // Recording id 1 again (any of the adding operations) does save it: id 2 goes next.
  t.AddConnectionOrigin(" connection accepted from 10.0.0.1:1 #1 (2 connections now open)");
  t.AddConnectionMetaFromProcesslist(16001, "10.0.0.2:2", "");
  EXPECT_EQ(t.GetConnData("1"), (OriginAndUser{"10.0.0.1:1", "u"}));
  EXPECT_EQ(t.GetConnData("2"), OriginAndUser{});
  EXPECT_EQ(t.GetConnData("16001").origin, "10.0.0.2:2");
}

TEST(Tracker, RemovedIdsLeaveNoSlotBehind) {
  Tracker t(3);
  t.AddConnectionUserCooked("a", "a");
  t.AddConnectionUserCooked("b", "b");
  t.RemoveConnectionData("b");
  t.RemoveConnectionData("never-seen");
  EXPECT_EQ(t.GetConnData("b"), OriginAndUser{});
  EXPECT_EQ(t.Len(), 1u);
  // Three live ids fit: a stale "b" in the recency list would push "a" out.
  t.AddConnectionUserCooked("c", "c");
  t.AddConnectionUserCooked("d", "d");
  for (const char* id : {"a", "c", "d"}) EXPECT_EQ(t.GetConnData(id).user, id);
}

TEST(Tracker, KeepsWhatEachSourceDoesNotSet) {
  Tracker t;
  // A user recorded after the origin keeps the origin.
  t.AddConnectionOrigin(" connection accepted from 10.0.0.5:999 #17 (3 connections now open)");
  t.AddConnectionUser("17", " Successfully authenticated as principal app on admin");
  EXPECT_EQ(t.GetConnData("17"), (OriginAndUser{"10.0.0.5:999", "app"}));
  // The process list sets the origin always and the user only when it has one.
  t.AddConnectionMetaFromProcesslist(17, "10.0.0.6:1000", "");
  EXPECT_EQ(t.GetConnData("17"), (OriginAndUser{"10.0.0.6:1000", "app"}));
  t.AddConnectionMetaFromProcesslist(17, "", "other");
  EXPECT_EQ(t.GetConnData("17"), (OriginAndUser{"", "other"}));
  // A new record from the process list takes both values as given.
  t.AddConnectionMetaFromProcesslist(9007199254740993, "[::1]:27017", "ops");
  EXPECT_EQ(t.GetConnData("9007199254740993"), (OriginAndUser{"[::1]:27017", "ops"}));
  // The cooked user of a new id comes with an empty origin; a later origin keeps the user.
  t.AddConnectionUserCooked("18", "svc");
  t.AddConnectionOrigin(" connection accepted from 10.0.0.7:1 #18 (4 connections now open)");
  EXPECT_EQ(t.GetConnData("18"), (OriginAndUser{"10.0.0.7:1", "svc"}));
}

TEST(Tracker, MessagesOfAcceptedAndAuthenticatedLines) {
  struct Case {
    const char* message;  // the text after the context's ']'
    const char* id;
    OriginAndUser want;
  };
  // Messages as the servers write them; the first two are from the logs under tests/fixtures.
  const std::vector<Case> accepted = {
      {" connection accepted from 192.168.254.144:38170 #791 (39 connections now open)",
       "791",
       {"192.168.254.144:38170", ""}},
      {" connection accepted from 127.0.0.1:54540 #1 (1 connection now open)",
       "1",
       {"127.0.0.1:54540", ""}},
      {" connection accepted from 1.2.3.4 #5 (1 connection now open)", "5", {"1.2.3.4", ""}},
      {" connection accepted from 1.2.3. #6 (1 connection now open)", "6", {}},
      {" connection accepted from [::1]:50412 #7 (2 connections now open)",
       "7",
       {"[::1]:50412", ""}},
      {" connection accepted from anonymous unix socket #8 (3 connections now open)", "8", {}},
      {" connection accepted from 10.0.0.5:999 17 (3 connections now open)", "17", {}},
      {" connection accepted from 10.0.0.5:999 # (3 connections now open)", "", {}},
      {" connection accepted from 10.0.0.5:999 #19", "19", {}},
      {" connection accepted from 10.0.0.5:999#20 (3 connections now open)", "20", {}},
      {" end connection 10.0.0.5:999 #21 (3 connections now open)", "21", {}},
  };
  Tracker t;
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.message);
    t.AddConnectionOrigin(c.message);
    EXPECT_EQ(t.GetConnData(c.id), c.want);
  }
  EXPECT_EQ(t.Len(), 4u);

  const std::vector<Case> authenticated = {
      {" Successfully authenticated as principal __system on local", "30", {"", "__system"}},
      {" Successfully authenticated as principal service-user on Main from client "
       "10.118.21.82:18194",
       "31",
       {"", "service-user"}},
      {" Successfully authenticated as principal bob on ", "32", {}},
      {" Successfully authenticated as principal bob", "33", {}},
      {" Successfully authenticated as principal  on admin", "34", {}},
      {"Successfully authenticated as principal bob on admin", "35", {}},
      {" SASL SCRAM-SHA-1 authentication failed for bob on admin from client 1.2.3.4:5", "36", {}},
  };
  for (const Case& c : authenticated) {
    SCOPED_TRACE(c.message);
    t.AddConnectionUser(c.id, c.message);
    EXPECT_EQ(t.GetConnData(c.id), c.want);
  }
}

// Replays real text-form logs through the tracker the way the log parser feeds it (accepted
// lines of the listener, authentication lines, end lines) and compares every connection with
// what the lines say.
TEST(Tracker, ReplayOfRealLogs) {
  const RE2 accepted(R"(\[listener\] connection accepted from (\S+) #(\d+) \()");
  const RE2 auth(R"(\[conn(\d+)\] Successfully authenticated as principal (\S+) on \S+)");
  const RE2 ended(R"(NETWORK +\[conn(\d+)\] end connection )");
  const std::filesystem::path dir =
      std::filesystem::path(TQ_SOURCE_DIR) / "tests/fixtures/mongo/logs/text/mtools";
  for (const char* name :
       {"mongod_3.0.15_noclientmetadata.log", "mongod_3.6.23.log", "mongod_4.2.11.log"}) {
    SCOPED_TRACE(name);
    Tracker t;
    std::map<std::string, OriginAndUser> want;
    std::ifstream in(dir / name);
    std::string line;
    int users = 0;
    while (std::getline(in, line)) {
      const size_t close = line.find(']');
      if (close == std::string::npos) continue;
      const std::string context =
          line.substr(line.rfind('[', close) + 1, close - line.rfind('[', close) - 1);
      const std::string message = line.substr(close + 1);
      std::string address, id, user;
      if (RE2::PartialMatch(line, accepted, &address, &id)) {
        t.AddConnectionOrigin(message);
        want[id].origin = address;
      } else if (RE2::PartialMatch(line, auth, &id, &user)) {
        t.AddConnectionUser(context.substr(4), message);
        want[id].user = user;
        ++users;
      } else if (RE2::PartialMatch(line, ended, &id)) {
        t.RemoveConnectionData(context.substr(4));
        want[id] = {};
      }
    }
    EXPECT_GT(users, 0);
    size_t known = 0;
    for (const auto& [conn, data] : want) {
      EXPECT_EQ(t.GetConnData(conn), data) << "conn" << conn;
      if (!(data == OriginAndUser{})) ++known;
    }
    EXPECT_EQ(t.Len(), known);
  }
  // One connection of the 4.2 log, in full.
  Tracker t;
  t.AddConnectionOrigin(
      " connection accepted from 10.118.21.82:18194 #6677826 (6306 connections now open)");
  t.AddConnectionUser("6677826",
                      " Successfully authenticated as principal service-user on Main from client "
                      "10.118.21.82:18194");
  EXPECT_EQ(t.GetConnData("6677826"), (OriginAndUser{"10.118.21.82:18194", "service-user"}));
}

// The log source and the process list use the tracker at the same time; a small capacity makes
// evictions race with look-ups and removals. A record is only ever empty or the one its id was
// given, and the bound holds.
TEST(Tracker, ConcurrentUse) {
  Tracker t(64);
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 4000; ++i) {
        const int64_t n = (i * 7 + w) % 200;
        const std::string id = std::to_string(n);
        switch (i % 4) {
          case 0:
            t.AddConnectionOrigin(" connection accepted from addr-" + id + ":27017 #" + id +
                                  " (x)");
            break;
          case 1:
            t.AddConnectionMetaFromProcesslist(n, "addr-" + id + ":27017", "user-" + id);
            break;
          case 2:
            t.AddConnectionUserCooked(id, "user-" + id);
            break;
          default:
            if (w == 0) t.RemoveConnectionData(id);
            break;
        }
        const OriginAndUser got = t.GetConnData(std::to_string((n + 3) % 200));
        const std::string other = std::to_string((n + 3) % 200);
        if ((!got.origin.empty() && got.origin != "addr-" + other + ":27017") ||
            (!got.user.empty() && got.user != "user-" + other)) {
          bad = true;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
  EXPECT_LE(t.Len(), 64u);
}

TEST(ProcessTracker, OperationsShareOneTracker) {
  AddConnectionOrigin(" connection accepted from 10.9.8.7:65000 #880001 (1 connection now open)");
  AddConnectionUser("880001", " Successfully authenticated as principal ops on admin");
  EXPECT_EQ(GetConnData("880001"), (OriginAndUser{"10.9.8.7:65000", "ops"}));
  EXPECT_EQ(ProcessTracker().GetConnData("880001").user, "ops");
  AddConnectionMetaFromProcesslist(880002, "10.9.8.6:1", "");
  AddConnectionUserCooked("880002", "app");
  EXPECT_EQ(GetConnData("880002"), (OriginAndUser{"10.9.8.6:1", "app"}));
  RemoveConnectionData("880001");
  EXPECT_EQ(GetConnData("880001"), OriginAndUser{});
}

}  // namespace
}  // namespace tq::connection
