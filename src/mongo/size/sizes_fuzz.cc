// libFuzzer target of the size collector's replies: the bytes are a reply as the driver hands
// it over (its framing checked, its contents not), read as a {collStats: ...} reply whose "ns"
// names the collection, and, for the names the database listing gives, as the "name" of each
// item of "databases" (listDatabases). Each item of "collections", a collStats reply of its
// own, adds one more collection. The collections are ranked and reported as the collection
// stage does, and the databases trimmed and filtered as the database stage publishes them. The
// input is copied into a heap block of exactly its size, so that the address sanitizer reports
// any read past it. Checked: no excluded database is kept, a top list is no longer than asked,
// and a reported object adds no more than its seven gauges.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/telemetry/sample.h"
#include "kit/fuzz.h"
#include "mongo/cmd/document.h"
#include "mongo/size/dblist.h"
#include "mongo/size/ranking.h"
#include "mongo/size/stages.h"

namespace {

// One measured collection from a collStats reply.
tq::size::TableWork Measured(const tq::cmd::DocView& reply) {
  tq::size::CollectionStatsResponse stats;
  tq::fuzz::Check(tq::size::DecodeBson(reply, &stats).ok());
  tq::size::TableWork work;
  const std::string ns = reply.String("ns");
  const size_t dot = ns.find('.');
  work.ns.database = ns.substr(0, dot);
  work.ns.table = dot == std::string::npos ? "" : ns.substr(dot + 1);
  work.updated = 1;
  work.data = {stats.count,       stats.size,     stats.avgObjSize,
               stats.storageSize, stats.nindexes, stats.totalIndexSize};
  return work;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq;
  const tq::fuzz::ExactCopy input(data, size);
  const cmd::DocView reply(input.data(), static_cast<uint32_t>(input.size()));

  size::DatabaseSet kept;
  for (const cmd::Value& item : reply.Doc("databases").Elements()) {
    const std::string name = item.Doc().String("name");
    if (size::IsExcludedDatabase(name)) continue;
    kept.insert(std::string(size::TrimDatabaseName(name)));
  }
  for (const std::string& name : kept) tq::fuzz::Check(!size::IsExcludedDatabase(name));

  std::vector<size::TableWork> tables{Measured(reply)};
  for (const cmd::Value& item : reply.Doc("collections").Elements()) {
    if (item.IsDocument()) tables.push_back(Measured(item.Doc()));
  }
  std::vector<const size::TableWork*> objects;
  for (const size::TableWork& t : tables) objects.push_back(&t);
  for (size::Measure m : size::kMeasures) tq::fuzz::Check(size::getTopN(objects, m, 2).size() <= 2);
  (void)size::rankLimit(objects, 3);

  telemetry::Sample sample;
  const std::vector<size::TableWork> reported = size::getObjectsToSample(objects, 2);
  for (const size::TableWork& t : reported) {
    const size_t before = sample.GetNumMetrics();
    size::addObjectSizeMetrics(sample, t, "host.tables." + t.key.database + "." + t.key.table);
    tq::fuzz::Check(sample.GetNumMetrics() <= before + 7);
  }
  std::vector<const size::TableWork*> measured;
  for (const size::TableWork& t : reported) measured.push_back(&t);
  for (const size::TableWork& d : size::tablesDataToDbs(measured)) {
    size::addObjectSizeMetrics(sample, d, "host.dbs." + d.ns.database);
  }
  return 0;
}
