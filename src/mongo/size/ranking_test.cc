/*
 * Exercises the size bookkeeping on small hand-made objects: ranking order, top lists, merging
 * under metric names, database totals, the gauges written for an object, and the published
 * database list. The ranking tests build values with Measured, pass pointers from Ptrs to the
 * function under test and mostly compare the outcome as "db.table" strings from Names. The last
 * test publishes from one thread while three others read, to show that a list and its generation
 * number change together. Merging depends on the process-wide digest-metrics option, so those
 * tests set it through a scoped guard.
 */
#include "mongo/size/ranking.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mongo/size/dblist.h"
#include "runtime/dbagent/options.h"

namespace tq::size {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Sets `digest-metrics` for one test.
class DigestMetrics {
 public:
  // saved_ is initialised before the body overwrites the option, so the destructor can put the
  // earlier value back; otherwise the setting would leak into later tests of the same process.
  explicit DigestMetrics(bool on) : saved_(dbagent::options.digest_metrics) {
    dbagent::options.digest_metrics = on;
  }
  ~DigestMetrics() { dbagent::options.digest_metrics = saved_; }

 private:
  bool saved_;
};

// Leaves `key` empty, so getObjectsToSample works out the metric-name key itself under the
// digest-metrics value then in force. That is why one test can reuse the same objects with the
// option on and then off.
TableWork Measured(std::string db, std::string table, int64_t updated, TableData d) {
  return TableWork{{std::move(db), std::move(table)}, updated, d, {}};
}

// The pointers refer to elements of `v`, so they hold only until that vector is destroyed or
// reallocates.
std::vector<const TableWork*> Ptrs(const std::vector<TableWork>& v) {
  std::vector<const TableWork*> out;
  for (const TableWork& w : v) out.push_back(&w);
  return out;
}

std::vector<std::string> Names(const std::vector<const TableWork*>& v) {
  std::vector<std::string> out;
  for (const TableWork* w : v) out.push_back(w->ns.database + "." + w->ns.table);
  return out;
}

std::vector<std::string> Names(const std::vector<TableWork>& v) { return Names(Ptrs(v)); }

TEST(RankLimitTest, LeastRecentlyUpdatedFirstTiesByNamesAtMostLimit) {
  std::vector<TableWork> objects = {
      Measured("b", "x", 3, {}),   Measured("a", "z", 3, {}),   Measured("a", "y", 3, {}),
      Measured("c", "new", 0, {}), Measured("z", "old", 1, {}),
  };
  // Updated 0 comes first, then 1; the three objects at 3 tie and are settled by names, database
  // before collection, so a.z precedes b.x.
  EXPECT_THAT(Names(rankLimit(Ptrs(objects), 10)),
              ElementsAre("c.new", "z.old", "a.y", "a.z", "b.x"));
  EXPECT_THAT(Names(rankLimit(Ptrs(objects), 2)), ElementsAre("c.new", "z.old"));
  EXPECT_THAT(rankLimit(Ptrs(objects), 0), IsEmpty());

  std::vector<DatabaseWork> dbs = {{"shop", 2, {}}, {"app", 2, {}}, {"new", 0, {}}};
  std::vector<DatabaseWork*> dptrs = {&dbs[0], &dbs[1], &dbs[2]};
  std::vector<std::string> order;
  // The limit of 2 falls inside the tie between shop and app, so here the name decides who is
  // chosen, not just the order: app stays and shop is left out.
  for (DatabaseWork* d : rankLimit(dptrs, 2)) order.push_back(d->database);
  EXPECT_THAT(order, ElementsAre("new", "app"));
}

TEST(GetTopNTest, LargestFirstTiesByNames) {
  std::vector<TableWork> objects = {
      Measured("b", "t", 1, {.size = 10}),
      Measured("a", "t", 1, {.size = 10}),
      Measured("a", "s", 1, {.size = 5}),
      Measured("c", "t", 1, {.size = 30}),
  };
  // Size 30 leads; a.t and b.t tie at 10 and go by database name although b.t comes first in the
  // input; a.s with 5 misses the third place.
  EXPECT_THAT(Names(getTopN(Ptrs(objects), Measure::kSize, 3)), ElementsAre("c.t", "a.t", "b.t"));
  EXPECT_THAT(getTopN(Ptrs(objects), Measure::kSize, -1), IsEmpty());
}

TEST(GetObjectsToSampleTest, UnionOfTheTopObjectsOfEachMeasure) {
  DigestMetrics digest(true);
  // Each collection leads exactly one measure; "quiet" leads none and "new" is unmeasured.
  std::vector<TableWork> objects = {
      Measured("db", "rows", 1, {.count = 900}),
      Measured("db", "big", 1, {.size = 900}),
      Measured("db", "fat", 1, {.avgObjSize = 900}),
      Measured("db", "disk", 1, {.storageSize = 900}),
      Measured("db", "indexed", 1, {.indexCount = 9}),
      Measured("db", "idxsize", 1, {.totalIndexSize = 900}),
      Measured("db", "quiet", 1, {1, 1, 1, 1, 1, 1}),
      Measured("db", "new", 0, {.count = 5000}),
  };
  EXPECT_THAT(
      Names(getObjectsToSample(Ptrs(objects), 1)),
      UnorderedElementsAre("db.rows", "db.big", "db.fat", "db.disk", "db.indexed", "db.idxsize"));
  // With two places per measure, quiet comes second in each, its 1 beating the 0 of the others,
  // and the union drops the repeats: 6 leaders + quiet = 7. The unmeasured collection stays out
  // despite its count of 5000.
  EXPECT_EQ(getObjectsToSample(Ptrs(objects), 2).size(), 7u);
  EXPECT_THAT(getObjectsToSample(Ptrs(objects), 0), IsEmpty());
}

TEST(GetObjectsToSampleTest, NamesThatMakeOneMetricAreMerged) {
  std::vector<TableWork> objects = {
      Measured("Shop", "events_1", 2, {1, 100, 10, 400, 1, 50}),
      Measured("Shop", "events_22", 5, {3, 300, 99, 800, 2, 70}),
      Measured("Shop", "Orders 2024", 1, {7, 7, 1, 7, 1, 7}),
  };
  {
    DigestMetrics digest(true);
    std::vector<TableWork> got = getObjectsToSample(Ptrs(objects), 50);
    ASSERT_THAT(Names(got), ElementsAre("shop.events_?", "shop.orders_?"));
    const TableWork& events = got[0];
    EXPECT_EQ(events.updated, 5);
    EXPECT_EQ(events.data.count, 4);
    EXPECT_EQ(events.data.size, 400);
    EXPECT_EQ(events.data.storageSize, 1200);
    EXPECT_EQ(events.data.indexCount, 3);
    EXPECT_EQ(events.data.totalIndexSize, 120);
    // Neither summed nor recomputed: 10 + 99 would give 109, and size over count, 400 / 4, would
    // give 100.
    EXPECT_EQ(events.data.avgObjSize, 10);  // the first one's
  }
  {
    // With digesting off the digits stay, so the two events collections keep separate keys;
    // lower-casing and the change of a space to an underscore still apply.
    DigestMetrics digest(false);
    EXPECT_THAT(Names(getObjectsToSample(Ptrs(objects), 50)),
                ElementsAre("shop.events_1", "shop.events_22", "shop.orders_2024"));
  }
}

TEST(TablesDataToDbsTest, TotalsOnlyOnceEveryCollectionIsMeasured) {
  std::vector<TableWork> objects = {
      Measured("shop", "a", 1, {1, 10, 10, 100, 1, 20}),
      Measured("shop", "b", 3, {2, 20, 10, 200, 2, 40}),
      Measured("app", "c", 2, {4, 40, 10, 400, 1, 80}),
  };
  std::vector<TableWork> dbs = tablesDataToDbs(Ptrs(objects));
  ASSERT_EQ(dbs.size(), 2u);
  EXPECT_EQ(dbs[0].ns.database, "app");
  EXPECT_EQ(dbs[1].ns.database, "shop");
  EXPECT_EQ(dbs[1].ns.table, "");
  // The later of shop's two ticks, 1 and 3; the sums below take in both collections, for example
  // storage 100 + 200 = 300.
  EXPECT_EQ(dbs[1].updated, 3);
  EXPECT_EQ(dbs[1].data.count, 3);
  EXPECT_EQ(dbs[1].data.size, 30);
  EXPECT_EQ(dbs[1].data.storageSize, 300);
  EXPECT_EQ(dbs[1].data.indexCount, 3);
  EXPECT_EQ(dbs[1].data.totalIndexSize, 60);
  EXPECT_EQ(dbs[1].data.avgObjSize, 0);

  // One unmeasured collection in app withholds shop's total too. Ptrs is called afresh below
  // because push_back may move the elements.
  objects.push_back(Measured("app", "fresh", 0, {}));
  EXPECT_THAT(tablesDataToDbs(Ptrs(objects)), IsEmpty());
}

TEST(AddObjectSizeMetricsTest, SevenGauges) {
  telemetry::Sample s = telemetry::NewSample(7, ts::Ts(100));
  // data_length is the storage size and mem_length the data size (300); total_length is storage
  // plus index size, 4096 + 8192 = 12288.
  addObjectSizeMetrics(s, Measured("d", "t", 1, {3, 300, 100, 4096, 2, 8192}), "host.tables.d_t");
  std::vector<std::pair<std::string, double>> want = {
      {"host.tables.d_t.data_length", 4096},   {"host.tables.d_t.index_length", 8192},
      {"host.tables.d_t.total_length", 12288}, {"host.tables.d_t.avg_obj_length", 100},
      {"host.tables.d_t.mem_length", 300},     {"host.tables.d_t.row_count", 3},
      {"host.tables.d_t.index_count", 2},
  };
  // The count catches a gauge that is not in the list, which the lookups by name would miss.
  EXPECT_EQ(s.GetNumMetrics(), want.size());
  for (const auto& [name, value] : want) {
    const telemetry::Specimen* p = s.Get(name);
    ASSERT_NE(p, nullptr) << name;
    EXPECT_EQ(p->Value, value) << name;
    EXPECT_EQ(p->Type, telemetry::kGauge) << name;
  }
}

TEST(DatabaseListTest, ExcludedNamesInAnyCase) {
  for (const char* name : {"", "admin", "ADMIN", " Admin ", "config", "Local", "system"}) {
    EXPECT_TRUE(IsExcludedDatabase(name)) << name;
  }
  // The whole name must match: sharing a beginning with admin, local or system is not enough.
  for (const char* name : {"shop", "admins", "localhost", "system.x"}) {
    EXPECT_FALSE(IsExcludedDatabase(name)) << name;
  }
}

TEST(DatabaseListTest, EachPublishRaisesTheGenerationAndHandsOutAFixedSet) {
  DatabaseListCell cell;
  // Before the first publish a reader already gets an empty set at generation 0, so `names` can be
  // dereferenced.
  DatabaseList first = cell.Get();
  EXPECT_EQ(first.generation, 0);
  EXPECT_THAT(*first.names, IsEmpty());

  EXPECT_EQ(cell.Publish({"shop", "app"}), 1);
  DatabaseList held = cell.Get();
  EXPECT_EQ(cell.Publish({}), 2);  // an empty listing still counts as a refresh
  DatabaseList now = cell.Get();
  EXPECT_EQ(now.generation, 2);
  EXPECT_THAT(*now.names, IsEmpty());
  EXPECT_THAT(*held.names, ElementsAre("app", "shop"));  // what a reader holds stays as it was
}

TEST(DatabaseListTest, ReadersSeeWholeSetsWhileAWriterPublishes) {
  DatabaseListCell cell;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      int64_t last = 0;
      while (!stop.load()) {
        // The last generation seen is kept as well, so a step backwards also counts as torn.
        DatabaseList l = cell.Get();
        // Generation g is published with g names: a torn read would show another count.
        if (static_cast<int64_t>(l.names->size()) != l.generation || l.generation < last) ++torn;
        last = l.generation;
      }
    });
  }
  DatabaseSet names;
  for (int g = 1; g <= 300; ++g) {
    // One new name per publish keeps the set size equal to the generation, which the readers'
    // check relies on: after g = 3 the set holds db1 to db3.
    names.insert("db" + std::to_string(g));
    cell.Publish(names);
  }
  stop = true;
  // The threads use cell, stop and torn by reference, so they must be joined before these go out
  // of scope and before the final count is read.
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(cell.Get().generation, 300);
}

}  // namespace
}  // namespace tq::size
