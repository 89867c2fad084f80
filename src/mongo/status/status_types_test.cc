// Decoding of serverStatus replies: the three checks that fail a reply, the two layouts of
// `locks`, and the lenient reading of every other field.
#include "mongo/status/status_types.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mongo/status/status_test_util.h"
#include "support/mongo/replay_server.h"  // the recorded replies

namespace tq::status {
namespace {

using testing::Decoded;
using testing::Reply;

TEST(ServerStatusDecodeTest, OkVersionAndLockLayout) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;  // "" for success
    LockMode mode;
    bool locks24, locks30;
  } cases[] = {
      {"release candidate", R"({"ok": 1, "version": "4.2.1-rc0",
         "locks": {"Global": {"acquireCount": {"r": 5}}, "Database": {}}})",
       "", LockMode::k30, false, true},
      {"old layout", R"({"ok": 1, "version": "2.6.12",
         "locks": {".": {"timeLockedMicros": {"R": 1}}, "admin": {"timeLockedMicros": {"r": 2}}}})",
       "", LockMode::k24, true, false},
      {"exactly 3.0.0", R"({"ok": 1, "version": "3.0.0", "locks": {"Global": {}}})", "",
       LockMode::k30, false, true},
      {"no locks (a router)", R"({"ok": 1, "version": "4.2.8"})", "", LockMode::k24, false, false},
      {"locks not a document", R"({"ok": 1, "version": "4.2.8", "locks": 7})", "", LockMode::k24,
       false, false},
      {"git describe suffix", R"({"ok": 1, "version": "4.4.0-rc1-12-g1234", "locks": {}})", "",
       LockMode::k30, false, true},
      {"two parts", R"({"ok": 1, "version": "4.4"})", "bad version: 4.4", LockMode::k24, false,
       false},
      {"bad part after the cut", R"({"ok": 1, "version": "4.x.0-rc1"})", "bad version: 4.x.0-rc1",
       LockMode::k24, false, false},
      {"no version", R"({"ok": 1})", "bad version: ", LockMode::k24, false, false},
      {"not authorized", R"({"ok": 0, "errmsg": "not authorized on admin to execute command"})",
       "error running serverStatus: unauthorized", LockMode::k24, false, false},
      {"other refusal", R"({"ok": 0, "errmsg": "interrupted", "version": "bad"})",
       "error running serverStatus", LockMode::k24, false, false},
      {"the search is case-sensitive", R"({"ok": 0, "errmsg": "Authorization failed"})",
       "error running serverStatus", LockMode::k24, false, false},
      {"no ok, a key speaks of it", R"({"version": "4.2.8", "authorizationInfo": {}})",
       "error running serverStatus: unauthorized", LockMode::k24, false, false},
      {"no ok at all", R"({"version": "4.2.8"})", "error running serverStatus", LockMode::k24,
       false, false},
      {"ok as a double", R"({"ok": {"$numberDouble": "1.0"}, "version": "3.6.20"})", "",
       LockMode::k24, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerStatus s;
    kit::Status st = DecodeBson(Reply(c.json).view(), &s);
    if (*c.error == '\0') {
      ASSERT_TRUE(st.ok()) << st.error().text();
      EXPECT_EQ(s.LocksVersion, c.mode);
      EXPECT_EQ(s.Locks24.has_value(), c.locks24);
      EXPECT_EQ(s.Locks30.has_value(), c.locks30);
      EXPECT_EQ(s.Locks.empty(), !c.locks24 && !c.locks30);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

TEST(ServerStatusDecodeTest, FailedRepliesAreTheTwoFixedErrors) {
  ServerStatus s;
  kit::Status st = DecodeBson(Reply(R"({"ok": 0, "errmsg": "unauthorized"})").view(), &s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), ErrServerStatusUnauthorized());
  st = DecodeBson(Reply(R"({"ok": 0})").view(), &s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), ErrServerStatusFailed());
}

TEST(ServerStatusDecodeTest, LockContainers) {
  ServerStatus old = Decoded(R"({"ok": 1, "version": "2.6.12", "locks": {
      ".": {"timeLockedMicros": {"R": 1, "W": 2}, "timeAcquiringMicros": {"R": 3, "W": 4}},
      "admin": {"timeLockedMicros": {"r": 5, "w": 6}, "timeAcquiringMicros": {"r": 7, "w": 8}}}})");
  ASSERT_TRUE(old.Locks24.has_value());
  EXPECT_EQ(old.Locks24->Totals.TimeLockedMicros.GlobalR, 1);
  EXPECT_EQ(old.Locks24->Totals.TimeAcquiringMicros.GlobalW, 4);
  ASSERT_EQ(old.Locks24->Database.size(), 1u);
  const Locks24Data& admin = old.Locks24->Database.at("admin");
  EXPECT_EQ(admin.TimeLockedMicros.DbR, 5);
  EXPECT_EQ(admin.TimeAcquiringMicros.DbW, 8);
  EXPECT_EQ(admin.TimeLockedMicros.GlobalR, 0);  // the keys are case-sensitive

  ServerStatus now = Decoded(R"({"ok": 1, "version": "4.0.4", "locks": {
      "Global": {"acquireCount": {"r": 1, "w": 2, "R": 3, "W": 4},
                 "acquireWaitCount": {"W": 5}, "deadlockCount": {"w": 6},
                 "timeAcquiringMicros": {"r": 7}},
      "oplog": {"acquireCount": {"r": 9}}}})");
  ASSERT_TRUE(now.Locks30.has_value());
  ASSERT_EQ(now.Locks30->M.size(), 2u);
  const Locks30Data& global = now.Locks30->M.at("Global");
  EXPECT_EQ(global.AcquireCount.IntentShared, 1);
  EXPECT_EQ(global.AcquireCount.IntentExclusive, 2);
  EXPECT_EQ(global.AcquireCount.Shared, 3);
  EXPECT_EQ(global.AcquireCount.Exclusive, 4);
  EXPECT_EQ(global.AcquireWaitCount.Exclusive, 5);
  EXPECT_EQ(global.DeadlockCount.IntentExclusive, 6);
  EXPECT_EQ(global.TimeAcquiringMicros.IntentShared, 7);
  EXPECT_EQ(now.Locks30->M.at("oplog").AcquireCount.IntentShared, 9);
}

// A field of an unexpected type is coerced where it is numeric and skipped otherwise; the rest
// of the reply is still read.
TEST(ServerStatusDecodeTest, LenientFields) {
  ServerStatus s = Decoded(R"({
    "ok": 1, "version": "4.0.4", "uptime": {"$numberDouble": "64054.9"},
    "localTime": {"$date": {"$numberLong": "0"}},
    "connections": {"current": "12", "available": {"$numberLong": "51200"}, "totalCreated": true},
    "dur": {"journaledMB": 0.5, "compression": -2.7},
    "globalLock": {"totalTime": {"$numberLong": "127859430000"}, "lockTime": 3},
    "asserts": 42,
    "writeBacksQueued": 1,
    "transactions": {"lastCommittedTransaction": {"writeConcern": {"w": 1, "wtimeout": 0}}},
    "repl": {"setName": "rs0", "ismaster": true, "hosts": ["a:1", 7, "b:2"]},
    "backgroundFlushing": {"average_ms": 7, "last_finished": "2015-02-06T21:25:57.012Z"},
    "network": {"bytesIn": -7, "bytesOut": {"$numberLong": "-9000000000"}, "numRequests": false},
    "opWriteConcernCounters": {"insert": {"wnum": {"1": 4, "2": "x"}, "wmajority": 3}}
  })");
  EXPECT_EQ(s.Uptime, 64054);
  EXPECT_FALSE(s.LocalTime.has_value());  // the epoch means never
  EXPECT_EQ(s.Connections.Current, 0);
  EXPECT_EQ(s.Connections.Available, 51200);
  EXPECT_EQ(s.Connections.TotalCreated, 1);
  EXPECT_EQ(s.Dur.JournaledMB, 0);
  EXPECT_EQ(s.Dur.Compression, -2);
  EXPECT_EQ(s.GlobalLock.TotalTime, 127859430000);
  EXPECT_EQ(s.GlobalLock.LockTime, 3);
  EXPECT_EQ(s.Asserts.Regular, 0);
  EXPECT_TRUE(s.WriteBacksQueued);
  EXPECT_EQ(s.Transactions.LastCommittedTransaction.WriteConcern.W, "1");
  EXPECT_EQ(s.Repl.SetName, "rs0");
  EXPECT_TRUE(s.Repl.IsMaster);
  EXPECT_EQ(s.Repl.Hosts, (std::vector<std::string>{"a:1", "7", "b:2"}));
  EXPECT_EQ(s.BackgroundFlushing.AverageMs, 7.0);
  EXPECT_EQ(s.Network.BytesIn, -7);
  EXPECT_EQ(s.Network.BytesOut, -9000000000);
  EXPECT_EQ(s.Network.NumRequests, 0);
  EXPECT_FALSE(s.BackgroundFlushing.LastFinished.has_value());  // a text is no date
  EXPECT_EQ(s.OpWriteConcernCounters.Insert.WMajority, 3);
  EXPECT_EQ(s.OpWriteConcernCounters.Insert.WNum, (Int64Map{{"1", 4}, {"2", 0}}));
}

// Records are found by key whatever order the reply writes them in.
TEST(ServerStatusDecodeTest, KeysInAnyOrder) {
  ServerStatus s = Decoded(R"({"connections": {"active": 4, "totalCreated": 3, "available": 2,
      "current": 1}, "version": "4.2.8", "uptime": 9, "ok": 1, "host": "h"})");
  EXPECT_EQ(s.Connections.Current, 1);
  EXPECT_EQ(s.Connections.Available, 2);
  EXPECT_EQ(s.Connections.TotalCreated, 3);
  EXPECT_EQ(s.Connections.Active, 4);
  EXPECT_EQ(s.Uptime, 9);
  EXPECT_EQ(s.Host, "h");
}

TEST(ServerStatusDecodeTest, OptionalAndInlineRecords) {
  ServerStatus s = Decoded(R"({"ok": 1, "version": "3.6.20",
    "metrics": {"document": {"inserted": 3}},
    "cursors": {"totalOpen": 7, "totalNoTimeout": 1, "pinned": 0, "timedOut": 3},
    "network": {"tcpFastOpen": {"kernelSetting": 1, "serverSupported": true}},
    "hedgingMetrics": {"numAdvantageouslyHedgedOperations": 5},
    "recordStats": {"accessesNotInMemory": 11, "pageFaultExceptionsThrown": 12,
                    "local": {"accessesNotInMemory": 13}, "My-DB": {"pageFaultExceptionsThrown": 14},
                    "note": "not a database"},
    "wiredTiger": {"cache": {"bytes currently in the cache": 1048576},
                   "concurrentTransactions": {"read": {"out": 1}}, "async": 5}})");
  EXPECT_FALSE(s.Metrics.Cursor.has_value());
  EXPECT_FALSE(s.Metrics.Storage.has_value());
  EXPECT_EQ(s.Metrics.Document.Inserted, 3);
  EXPECT_EQ(s.DeprecatedCursors.TotalOpen, 7);
  EXPECT_EQ(s.DeprecatedCursors.TimedOut, 3);
  EXPECT_EQ(s.Network.TcpFastOpen.KernelSetting, 1);
  EXPECT_TRUE(s.Network.TcpFastOpen.ServerSupported);
  EXPECT_EQ(s.HedgingMetrics.NumAdvantageouslyHedgedOperations, 5);
  EXPECT_EQ(s.RecordStats.Totals.AccessesNotInMemory, 11);
  EXPECT_EQ(s.RecordStats.Totals.PageFaultExceptionsThrown, 12);
  ASSERT_EQ(s.RecordStats.Database.size(), 2u);
  EXPECT_EQ(s.RecordStats.Database.at("local").AccessesNotInMemory, 13);
  EXPECT_EQ(s.RecordStats.Database.at("My-DB").PageFaultExceptionsThrown, 14);

  ASSERT_TRUE(s.WiredTiger.has_value());
  EXPECT_FALSE(s.WiredTiger->Lsm.has_value());
  EXPECT_FALSE(s.WiredTiger->Async.has_value());  // not a document
  EXPECT_EQ(s.WiredTiger->Cache.Get("bytes currently in the cache"), 1048576);
  EXPECT_TRUE(s.WiredTiger->Connection.empty());
  ASSERT_TRUE(s.WiredTiger->ConcTransactions.has_value());
  EXPECT_TRUE(s.WiredTiger->ConcTransactions->Read.has_value());
  EXPECT_FALSE(s.WiredTiger->ConcTransactions->Write.has_value());

  ServerStatus none = Decoded(R"({"ok": 1, "version": "3.6.20"})");
  EXPECT_FALSE(none.WiredTiger.has_value());
}

TEST(ServerStatusDecodeTest, RecordedRepliesDecode) {
  for (const std::string& v : testing::RecordedVersions()) {
    SCOPED_TRACE(v);
    cmd::Document reply = testing::RecordedReply(v);
    ServerStatus s;
    kit::Status st = DecodeBson(reply.view(), &s);
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(s.Version, v);
    EXPECT_GT(s.Uptime, 0);
    EXPECT_GT(s.Connections.Available, 0);
    EXPECT_EQ(s.LocksVersion, v == "2.6.7" ? LockMode::k24 : LockMode::k30);
    EXPECT_EQ(s.WiredTiger.has_value(), v != "2.6.7");
    // The debug form is one line that starts with the version.
    std::string text = s.String();
    EXPECT_EQ(text.rfind("{\"" + v + "\" ", 0), 0u) << text.substr(0, 80);
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
}

// A storage engine's statistics are listed with a walker of their own: it lists what a BSON
// iterator lists, element for element and with the values cmd::Value reads, on a group holding
// every type and on every corruption of one of its bytes (where both stop early, or list
// nothing).
TEST(StatMapTest, ListsWhatTheBsonIteratorLists) {
  bson_t group = BSON_INITIALIZER;
  bson_append_int64(&group, "bytes currently in the cache", -1, 1048576);
  bson_append_int32(&group, "pages evicted", -1, 7);
  bson_append_int32(&group, "negative", -1, -5);
  bson_append_int64(&group, "large", -1, -(int64_t{1} << 40) - 3);
  bson_append_bool(&group, "unset", -1, false);
  bson_append_double(&group, "ratio", -1, 0.5);
  bson_append_utf8(&group, "text", -1, "value", -1);
  const uint8_t bytes[3] = {1, 2, 3};
  bson_append_binary(&group, "binary", -1, BSON_SUBTYPE_BINARY, bytes, 3);
  bson_append_binary(&group, "old binary", -1, BSON_SUBTYPE_BINARY_DEPRECATED, bytes, 3);
  bson_append_regex(&group, "regex", -1, "^a.*", "i");
  bson_append_code(&group, "code", -1, "f()");
  bson_t scope = BSON_INITIALIZER;
  bson_append_int32(&scope, "x", -1, 1);
  bson_append_code_with_scope(&group, "scoped code", -1, "g(x)", &scope);
  bson_destroy(&scope);
  bson_append_symbol(&group, "symbol", -1, "s", -1);
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "0123456789abcdef01234567");
  bson_append_dbpointer(&group, "pointer", -1, "db.c", &oid);
  bson_append_oid(&group, "oid", -1, &oid);
  bson_append_bool(&group, "flag", -1, true);
  bson_append_date_time(&group, "when", -1, 1700000000000);
  bson_append_timestamp(&group, "op", -1, 5, 6);
  bson_decimal128_t dec;
  bson_decimal128_from_string("1.5", &dec);
  bson_append_decimal128(&group, "decimal", -1, &dec);
  bson_append_null(&group, "null", -1);
  bson_append_undefined(&group, "undefined", -1);
  bson_append_minkey(&group, "min", -1);
  bson_append_maxkey(&group, "max", -1);
  bson_t child = BSON_INITIALIZER;
  bson_append_int32(&child, "0", -1, 1);
  bson_append_document(&group, "document", -1, &child);
  bson_append_array(&group, "array", -1, &child);
  bson_destroy(&child);
  bson_append_int64(&group, "last", -1, 42);
  const std::vector<uint8_t> whole(bson_get_data(&group), bson_get_data(&group) + group.len);
  bson_destroy(&group);

  using Listed = std::vector<std::pair<std::string, int64_t>>;
  const auto by_iterator = [](const std::vector<uint8_t>& doc) {
    Listed keys;
    bson_t b;
    bson_iter_t it;
    if (doc.size() < 5 || !bson_init_static(&b, doc.data(), doc.size()) ||
        !bson_iter_init(&it, &b)) {
      return keys;
    }
    while (bson_iter_next(&it)) keys.emplace_back(bson_iter_key(&it), cmd::Value(it).Int64());
    return keys;
  };
  const auto by_stat_map = [](const std::vector<uint8_t>& doc) {
    Listed keys;
    StatMap stats(cmd::DocView(doc.data(), static_cast<uint32_t>(doc.size())));
    stats.ForEach([&](std::string_view key, int64_t v) { keys.emplace_back(key, v); });
    EXPECT_EQ(stats.size(), keys.size());
    return keys;
  };
  const Listed all = by_iterator(whole);
  ASSERT_EQ(all.size(), 26u);
  EXPECT_EQ(all[3].second, -(int64_t{1} << 40) - 3);
  EXPECT_EQ(by_stat_map(whole), all);
  int stopped_early = 0;
  for (size_t at = 0; at < whole.size(); ++at) {
    for (const int delta : {1, -1, 0x40, 0x80}) {
      std::vector<uint8_t> bad = whole;
      bad[at] = static_cast<uint8_t>(bad[at] + delta);
      const Listed expected = by_iterator(bad);
      if (expected.size() < all.size()) ++stopped_early;
      ASSERT_EQ(by_stat_map(bad), expected) << "byte " << at << " changed by " << delta;
    }
  }
  EXPECT_GT(stopped_early, 0);
  for (size_t len = 0; len < whole.size(); ++len) {  // cut short, its length fixed up
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(len));
    if (len >= 5) {
      cut.back() = 0;
      const auto n = static_cast<uint32_t>(len);
      for (int i = 0; i < 4; ++i) cut[i] = static_cast<uint8_t>(n >> (8 * i));
    }
    ASSERT_EQ(by_stat_map(cut), by_iterator(cut)) << "cut to " << len;
  }
}

}  // namespace
}  // namespace tq::status
