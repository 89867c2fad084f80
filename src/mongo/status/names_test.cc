// The serverStatus name tables and the adders that walk them.
#include "mongo/status/names.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>

#include "mongo/status/points.h"
#include "mongo/status/status_test_util.h"
#include "support/mongo/replay_server.h"  // the recorded replies

namespace tq::status {
namespace {

using testing::Decoded;

// The zero initializers matter: CountsByGroup creates entries through the map's operator[] and
// increments them straight away.
struct Counts {
  size_t rows = 0, counters = 0, levels = 0;
};

// Adds up by group name, so several tables that share a group are counted together.
std::map<std::string, Counts> CountsByGroup() {
  std::map<std::string, Counts> out;
  for (const NameTable& t : NameTables()) {
    Counts& c = out[std::string(t.group)];
    for (const auto& [suffix, kind] : t.rows) {
      // The split below takes every kind other than 'd' for a level; it is
      // NamesAreUniqueAndWellFormed that rejects a kind which is neither 'd' nor 'g'.
      ++c.rows;
      (kind == 'd' ? c.counters : c.levels) += 1;
    }
  }
  return out;
}

// Pins the size of each group, so that a row lost, added or given the other kind shows up. For
// "metrics" the four tables give 6 + 36 + 3 + 2 = 47 rows, of which 1 + 30 + 3 + 2 = 36 are
// counters and 5 + 6 = 11 levels.
TEST(NameTablesTest, RowCountsAndKinds) {
  auto counts = CountsByGroup();
  struct Want {
    const char* group;
    size_t rows, counters, levels;
  } wants[] = {
      {"sections", 139, 89, 50},
      {"metrics", 47, 36, 11},
      {"cursors fallback", 4, 1, 3},
      {"locks24", 8, 8, 0},
      {"locks30", 16, 16, 0},
      {"wired_tiger", 136, 110, 26},
      {"wired_tiger cache", 109, 87, 22},
      {"wired_tiger connection", 10, 9, 1},
  };
  // Must come before the loop, where counts[w.group] would insert an empty entry for a missing
  // group. With the sizes equal, a renamed group then fails as one with 0 rows.
  ASSERT_EQ(counts.size(), std::size(wants));
  for (const Want& w : wants) {
    SCOPED_TRACE(w.group);
    const Counts& c = counts[w.group];
    EXPECT_EQ(c.rows, w.rows);
    EXPECT_EQ(c.counters, w.counters);
    EXPECT_EQ(c.levels, w.levels);
  }
}

// Uniqueness holds across tables, not just within one: both lock layouts share the prefix
// "locks.", so their suffixes must differ as well. The names compared lack "mongo.status." and,
// for keyed sections, the key.
TEST(NameTablesTest, NamesAreUniqueAndWellFormed) {
  std::set<std::string> seen;
  for (const NameTable& t : NameTables()) {
    if (t.group == "cursors fallback") continue;  // the same names as "metrics", other sources
    for (const auto& [suffix, kind] : t.rows) {
      const std::string name = std::string(t.prefix) + std::string(suffix);
      EXPECT_TRUE(seen.insert(name).second) << "twice: " << name;
      EXPECT_TRUE(kind == 'd' || kind == 'g') << name;
      EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_."), std::string::npos)
          << name;
    }
  }
  // Rows whose names do not follow the key paths, kept as the service knows them.
  for (const char* name :
       {"transactions.retried_statememts_count", "global_lock.total_time_us",
        "global_lock.lock_time_us", "network.tcp_fastopen.kernel_setting",
        "background_flushing.since_last_finished_ms", "metrics.cursor.open.multitarget",
        "metrics.cursor.open.singletarget", "inflight_ops.total", "write_backs_queued",
        "wired_tiger.transaction.checkpoint_max_time_us",
        "wired_tiger.cache.forced_eviction_pages_unable_to_evict.time_us"}) {
    EXPECT_TRUE(seen.count(name)) << name;
  }
}

// The near misses differ from a known statistic by one capital, a trailing space and a doubled
// space; each must give nullptr, as the lookup does no folding or trimming. The last check shows
// that the two translations are separate: that statistic is known for the cache but not for the
// connection.
TEST(NameTablesTest, TranslationIsExact) {
  const metricType* t = WiredTigerCacheMetric("tracked dirty bytes in the cache");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->metric, "dirty_bytes_in_cache");
  EXPECT_EQ(t->obsType, 'g');
  EXPECT_EQ(WiredTigerCacheMetric("Tracked dirty bytes in the cache"), nullptr);
  EXPECT_EQ(WiredTigerCacheMetric("tracked dirty bytes in the cache "), nullptr);
  EXPECT_EQ(WiredTigerCacheMetric("tracked  dirty bytes in the cache"), nullptr);
  ASSERT_NE(WiredTigerConnectionMetric("total read I/Os"), nullptr);
  EXPECT_EQ(WiredTigerConnectionMetric("total read I/Os")->metric, "total_read_ios");
  EXPECT_EQ(WiredTigerConnectionMetric("bytes currently in the cache"), nullptr);
}

// name -> (kind, value) of the sample of a reply.
std::map<std::string, std::pair<char, double>> Points(const ServerStatus& s) {
  telemetry::Sample sample = StatusSample(s, 7, ts::Ts(100));
  std::map<std::string, std::pair<char, double>> out;
  for (const auto& p : sample.Points) {
    // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function
    // returning void. The prefix is cut off below, so the tests name points as the tables do.
    EXPECT_TRUE(p.Name.view().starts_with(kStatusPrefix)) << p.Name;
    out[p.Name.str().substr(kStatusPrefix.size())] = {static_cast<char>(p.Type), p.Value};
  }
  return out;
}

size_t CountPrefix(const std::map<std::string, std::pair<char, double>>& points,
                   std::string_view prefix) {
  // Searching backwards from position 0 can match only at the start, so rfind serves as a
  // starts-with test, and each comparison adds 0 or 1. Callers end the prefix with a dot to match
  // whole name components.
  size_t n = 0;
  for (const auto& [name, p] : points) n += name.rfind(prefix, 0) == 0;
  return n;
}

// A reply with none of the sections still gets every unconditional name, each 0.
TEST(StatusMetricsTest, MissingSectionsGiveZeros) {
  // Only the uptime carries a value, so every other point must come from a row written for a
  // section the reply lacks.
  auto points = Points(Decoded(R"({"ok": 1, "version": "4.2.8", "uptime": 12})"));
  // 139 plain names less the conditional one, the 4 fallback cursor names, 36 + 2 metrics
  // names and the uptime.
  EXPECT_EQ(points.size(), 138u + 4 + 38 + 1);
  EXPECT_EQ(points.at("uptime"), std::make_pair('g', 12.0));
  for (const auto& [name, p] : points) {
    if (name != "uptime") {
      EXPECT_EQ(p.second, 0) << name;
    }
  }
  // These are the names that must be absent rather than 0: the conditional row, a cursor name the
  // fallback table does not have, and the groups that need a key or a record of their own.
  EXPECT_EQ(points.count("background_flushing.since_last_finished_ms"), 0u);
  EXPECT_EQ(points.count("metrics.cursor.open.multitarget"), 0u);
  EXPECT_EQ(CountPrefix(points, "locks."), 0u);
  EXPECT_EQ(CountPrefix(points, "wired_tiger."), 0u);
  EXPECT_EQ(CountPrefix(points, "record_stats.database."), 0u);
  EXPECT_EQ(CountPrefix(points, "metrics.storage."), 0u);
}

TEST(StatusMetricsTest, ComputedAndRenamedPoints) {
  auto points = Points(Decoded(R"({"ok": 1, "version": "2.6.7",
    "localTime": {"$date": {"$numberLong": "1423272567458"}},
    "backgroundFlushing": {"average_ms": 7.25,
                           "last_finished": {"$date": {"$numberLong": "1423272565958"}}},
    "opcounters": {"insert": 1, "query": 2, "update": 3, "delete": 4, "getmore": 5, "command": 6},
    "opcountersRepl": {"insert": 100},
    "globalLock": {"totalTime": {"$numberLong": "9000000000"}, "lockTime": 5,
                   "currentQueue": {"total": 3, "readers": 7},
                   "activeClients": {"readers": 2, "writers": 1}},
    "writeBacksQueued": true, "flowControl": {"enabled": true},
    "network": {"tcpFastOpen": {"kernelSetting": 1, "clientSupported": true}},
    "hedgingMetrics": {"numAdvantageouslyHedgedOperations": 5},
    "transactions": {"retriedStatementsCount": 9, "totalAborted": 4},
    "recordStats": {"accessesNotInMemory": 1, "My-DB": {"accessesNotInMemory": 2,
                                                       "pageFaultExceptionsThrown": 3}}})"));
  // The computed values: 1423272567458 - 1423272565958 = 1500 ms since the last flush; the
  // opcounters 1 + 2 + 3 + 4 + 5 + 6 = 21; and in flight 3 queued + 2 readers + 1 writer = 6,
  // where the 7 queued readers are not added to the queue's total. The 9e9 does not fit in 32
  // bits, so it also checks that the long is carried whole.
  const std::pair<const char*, std::pair<char, double>> want[] = {
      {"background_flushing.since_last_finished_ms", {'g', 1500}},
      {"background_flushing.average_ms", {'g', 7.25}},
      {"opcounters.total", {'d', 21}},
      {"opcounters_repl.insert", {'d', 100}},
      {"inflight_ops.total", {'g', 6}},
      {"global_lock.total_time_us", {'d', 9e9}},
      {"global_lock.lock_time_us", {'d', 5}},
      {"write_backs_queued", {'g', 1}},
      {"flow_control.enabled", {'g', 1}},
      {"network.tcp_fastopen.kernel_setting", {'g', 1}},
      {"network.tcp_fastopen.client_supported", {'g', 1}},
      {"network.tcp_fastopen.server_supported", {'g', 0}},
      {"hedging_metrics.num_advantageously_hedged_operations", {'d', 5}},
      {"transactions.retried_statememts_count", {'d', 9}},
      {"transactions.total_aborted", {'d', 4}},
      {"record_stats.totals.accesses_not_in_memory", {'d', 1}},
      {"record_stats.database.my_db.accesses_not_in_memory", {'d', 2}},
      {"record_stats.database.my_db.page_fault_exceptions_thrown", {'d', 3}},
  };
  for (const auto& [name, p] : want) {
    // ASSERT stops at a missing name with its text; without it, at() below would throw.
    ASSERT_TRUE(points.count(name)) << name;
    EXPECT_EQ(points.at(name), p) << name;
  }
  // One database gives two names; the figure at the top of recordStats goes to
  // "record_stats.totals." and is not counted here.
  EXPECT_EQ(CountPrefix(points, "record_stats.database."), 2u);
}

// Without `localTime` the time since the last flush is unknown, so it is not written.
TEST(StatusMetricsTest, SinceLastFinishedNeedsBothInstants) {
  auto points = Points(Decoded(R"({"ok": 1, "version": "2.6.7",
    "backgroundFlushing": {"last_finished": {"$date": {"$numberLong": "1423272565958"}}}})"));
  EXPECT_EQ(points.count("background_flushing.since_last_finished_ms"), 0u);
  // Only the conditional row drops out. The rest of the section is still written, including
  // flushes, which this reply does not give.
  EXPECT_EQ(points.count("background_flushing.flushes"), 1u);
}

TEST(StatusMetricsTest, Cursors) {
  // Both cursor sources are present, and the 99 must not appear: the total has to be the 5 from
  // `metrics.cursor`.
  auto current = Points(Decoded(R"({"ok": 1, "version": "3.6.20",
    "metrics": {"cursor": {"timedOut": 2, "open": {"total": 5, "multiTarget": 1}},
                "storage": {"freelist": {"search": {"requests": 4}}}},
    "cursors": {"totalOpen": 99}})"));
  EXPECT_EQ(current.at("metrics.cursor.timed_out"), std::make_pair('d', 2.0));
  EXPECT_EQ(current.at("metrics.cursor.open.total"), std::make_pair('g', 5.0));
  EXPECT_EQ(current.at("metrics.cursor.open.multitarget"), std::make_pair('g', 1.0));
  EXPECT_EQ(current.at("metrics.cursor.open.singletarget"), std::make_pair('g', 0.0));
  EXPECT_EQ(current.at("metrics.storage.freelist.search.requests"), std::make_pair('d', 4.0));
  // All four tables take part, 6 + 36 + 3 + 2. The reply gives a single storage field, yet all
  // three storage rows are written once the group exists.
  EXPECT_EQ(CountPrefix(current, "metrics."), 47u);

  // With no `metrics` at all, the four fallback names come from `cursors`, the storage names are
  // missing and the two TTL names are still there.
  auto fallback = Points(Decoded(R"({"ok": 1, "version": "2.6.7",
    "cursors": {"totalOpen": 7, "totalNoTimeout": 1, "pinned": 0, "timedOut": 3}})"));
  EXPECT_EQ(fallback.at("metrics.cursor.open.total"), std::make_pair('g', 7.0));
  EXPECT_EQ(fallback.at("metrics.cursor.open.no_timeout"), std::make_pair('g', 1.0));
  EXPECT_EQ(fallback.at("metrics.cursor.open.pinned"), std::make_pair('g', 0.0));
  EXPECT_EQ(fallback.at("metrics.cursor.timed_out"), std::make_pair('d', 3.0));
  EXPECT_EQ(CountPrefix(fallback, "metrics.cursor."), 4u);
  EXPECT_EQ(CountPrefix(fallback, "metrics.storage."), 0u);
  EXPECT_EQ(CountPrefix(fallback, "metrics.ttl."), 2u);
}

TEST(StatusMetricsTest, Locks) {
  auto old = Points(Decoded(R"({"ok": 1, "version": "2.6.12", "locks": {
    ".": {"timeLockedMicros": {"R": 1, "W": 2}, "timeAcquiringMicros": {"R": 3, "W": 4}},
    "admin": {"timeLockedMicros": {"r": 5, "w": 6}},
    "local": {"timeAcquiringMicros": {"w": 8}}}})"));
  // Three entries of eight names: "." becomes the totals, "admin" and "local" are databases. Times
  // an entry lacks are written as 0, as the last check on "local" shows.
  EXPECT_EQ(CountPrefix(old, "locks."), 24u);
  EXPECT_EQ(CountPrefix(old, "locks.totals."), 8u);
  EXPECT_EQ(old.at("locks.totals.time_locked_us.global_w"), std::make_pair('d', 2.0));
  EXPECT_EQ(old.at("locks.totals.time_acquiring_us.global_r"), std::make_pair('d', 3.0));
  EXPECT_EQ(old.at("locks.database.admin.time_locked_us.db_r"), std::make_pair('d', 5.0));
  EXPECT_EQ(old.at("locks.database.local.time_acquiring_us.db_w"), std::make_pair('d', 8.0));
  EXPECT_EQ(old.at("locks.database.local.time_locked_us.db_r"), std::make_pair('d', 0.0));

  // The case of the mode letters carries meaning: here "r" and "w" are the intent modes and "R"
  // and "W" the shared and exclusive ones, while in the older layout above they separate database
  // from global locks.
  auto now = Points(Decoded(R"({"ok": 1, "version": "4.0.4", "locks": {
    "Global": {"acquireCount": {"r": 1, "W": 2}}, "Database": {"deadlockCount": {"R": 3}},
    "Collection": {"timeAcquiringMicros": {"w": 4}}, "oplog": {},
    "Replication-State": {"acquireWaitCount": {"r": 5}}}})"));
  // Five types of sixteen names make 80, the empty "oplog" included. Together with the 16 checked
  // for each type below, this leaves no room for a stray name under "locks.".
  EXPECT_EQ(CountPrefix(now, "locks."), 5u * 16);
  for (const char* type : {"global.", "database.", "collection.", "oplog.", "replication_state."}) {
    EXPECT_EQ(CountPrefix(now, std::string("locks.") + type), 16u) << type;
  }
  EXPECT_EQ(now.at("locks.global.acquire_count.intent_shared"), std::make_pair('d', 1.0));
  EXPECT_EQ(now.at("locks.global.acquire_count.exclusive"), std::make_pair('d', 2.0));
  EXPECT_EQ(now.at("locks.global.time_acquiring_us.intent_exclusive"), std::make_pair('d', 0.0));
  EXPECT_EQ(now.at("locks.database.deadlock_count.shared"), std::make_pair('d', 3.0));
  EXPECT_EQ(now.at("locks.collection.time_acquiring_us.intent_exclusive"),
            std::make_pair('d', 4.0));
  EXPECT_EQ(now.at("locks.replication_state.acquire_wait_count.intent_shared"),
            std::make_pair('d', 5.0));
}

TEST(StatusMetricsTest, WiredTiger) {
  // The raw string needs the delimiter j because the key ending in "(msecs)" puts a closing
  // parenthesis right before a quote, which would end a plain raw string there.
  auto points = Points(Decoded(R"j({"ok": 1, "version": "4.0.4", "wiredTiger": {
    "cache": {"bytes currently in the cache": 1048576, "tracked dirty bytes in the cache": 2048,
              "a statistic nobody names": 3, "Bytes currently in the cache": 4},
    "connection": {"total read I/Os": 10},
    "transaction": {"transaction checkpoint max time (msecs)": 250},
    "thread-yield": {"page acquire busy blocked": 6},
    "concurrentTransactions": {"read": {"out": 1, "available": 127, "totalTickets": 128}}}})j"));
  EXPECT_EQ(points.at("wired_tiger.cache.bytes_in_cache"), std::make_pair('g', 1048576.0));
  EXPECT_EQ(points.at("wired_tiger.cache.dirty_bytes_in_cache"), std::make_pair('g', 2048.0));
  // Four cache statistics go in and two come out: the cache group writes only what it can
  // translate. The key with a capital B is dropped too, so bytes_in_cache keeps 1048576 and does
  // not become 4.
  EXPECT_EQ(CountPrefix(points, "wired_tiger.cache."), 2u);
  EXPECT_EQ(points.at("wired_tiger.connection.total_read_ios"), std::make_pair('d', 10.0));
  EXPECT_EQ(points.at("wired_tiger.transaction.checkpoint_max_time_us"),
            std::make_pair('g', 250.0));
  // In contrast to the cache, a transaction group that is present writes its whole table: one
  // statistic in the reply, 17 names out, the others 0.
  EXPECT_EQ(CountPrefix(points, "wired_tiger.transaction."), 17u);
  EXPECT_EQ(points.at("wired_tiger.thread_yield.page_acquire_busy_blocked"),
            std::make_pair('d', 6.0));
  EXPECT_EQ(CountPrefix(points, "wired_tiger.thread_yield."), 7u);
  EXPECT_EQ(points.at("wired_tiger.concurrent_transactions.read.total_tickets"),
            std::make_pair('g', 128.0));
  // Only "read" is in the reply, so only its three names appear; the count would be higher if an
  // absent side were filled with zeros.
  EXPECT_EQ(CountPrefix(points, "wired_tiger.concurrent_transactions."), 3u);
  // A storage-engine group the reply lacks gives no names at all, unlike the plain sections, which
  // give zeros.
  for (const char* absent : {"wired_tiger.lsm.", "wired_tiger.async.", "wired_tiger.log.",
                             "wired_tiger.block_manager.", "wired_tiger.session."}) {
    EXPECT_EQ(CountPrefix(points, absent), 0u) << absent;
  }
}

}  // namespace
}  // namespace tq::status
