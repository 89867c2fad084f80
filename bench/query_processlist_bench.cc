// The process list: one tick's work on 1000 current operations (the recorded ones of a 7.0
// server and composed legacy, remove and inactive entries, in turn), from the decoded reply and
// from the reply's BSON, with allocations per entry.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "query/processlist/processlist.h"

namespace tq::processlist {
namespace {

constexpr int kEntries = 1000;

cmd::Document Reply() {
  std::ifstream in(std::string(TQ_SOURCE_DIR) +
                   "/tests/fixtures/mongo/currentOp/currentOp_7.0_datadog.json");
  std::stringstream s;
  s << in.rdbuf();
  std::string recorded = s.str();
  // Keeps only what lies between the first '[' and the last ']', so {"inprog":[A,B],"ok":1}
  // becomes A,B, ready to be joined with the composed entries. The fixture must contain both
  // brackets: without a ']' the erase below throws std::out_of_range.
  recorded = recorded.substr(recorded.find('[') + 1);
  recorded.erase(recorded.find_last_of(']'));
  const std::string composed =
      R"({"active": true, "op": "query", "ns": "shop.orders", "client": "10.0.0.6:2",
          "connectionId": 14, "query": {"status": "A", "qty": {"$lt": 30}},
          "locks": {"Global": "r", "Database": "r", "Collection": "r"}},
         {"active": true, "op": "remove", "ns": "shop.orders", "client": "10.0.0.6:3",
          "connectionId": 15, "command": {"q": {"sku": "x"}, "limit": 1}},
         {"active": false, "op": "query", "ns": "shop.orders", "client": "10.0.0.5:5000",
          "connectionId": 11, "effectiveUsers": [{"user": "alice", "db": "shop"}]})";
  auto doc = cmd::Document::FromJson(R"({"inprog": [)" + recorded + "," + composed + "]}");
  std::vector<cmd::Document> kinds;
  // Copies each entry into a document of its own, which the list below can repeat.
  for (const cmd::Value& v : doc->view().Doc("inprog").Elements()) kinds.push_back(v.Doc().Copy());
  std::vector<cmd::Document> entries;
  // Cycles through the kinds: with 5 of them, entry 7 would be kind 2.
  for (int i = 0; i < kEntries; ++i) entries.push_back(kinds[i % kinds.size()]);
  cmd::Document reply;
  reply.Append("ok", int32_t{1});
  reply.AppendArray("inprog", entries);
  return reply;
}

void BM_ClassifyDecoded(benchmark::State& state) {
  // Decoded once, before timing, so the loop measures classification and the building of the
  // sample.
  ProcessList list;
  (void)DecodeBson(Reply().view(), &list);
  Classifier c(nullptr, nullptr, false, std::chrono::seconds(10), Options{.host_id = 1});
  bench::CountAllocations allocs(state);
  for (auto _ : state) {
    // Fresh per pass, so that one tick's sample does not add up the entries of earlier ticks.
    aggregationsData aggs;
    TickCounts counts;
    c.Classify(list.InProg, aggs, counts);
    benchmark::DoNotOptimize(TickSample(1, ts::Ts(0), aggs, counts));
  }
  // Items are entries, not ticks: 10 passes count as 10,000.
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_ClassifyDecoded);

void BM_DecodeAndClassify(benchmark::State& state) {
  // Built once outside the loop; only decoding its bytes is repeated.
  const cmd::Document reply = Reply();
  Classifier c(nullptr, nullptr, false, std::chrono::seconds(10), Options{.host_id = 1});
  bench::CountAllocations allocs(state);
  for (auto _ : state) {
    // A new list each pass puts its allocations into the count, unlike in BM_ClassifyDecoded; the
    // difference between the two results is the cost of decoding.
    ProcessList list;
    (void)DecodeBson(reply.view(), &list);
    aggregationsData aggs;
    TickCounts counts;
    c.Classify(list.InProg, aggs, counts);
    benchmark::DoNotOptimize(TickSample(1, ts::Ts(0), aggs, counts));
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_DecodeAndClassify);

}  // namespace
}  // namespace tq::processlist
