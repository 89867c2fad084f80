// The command normaliser on real commands of a 6.0 server's log (insert, update statement, find,
// aggregate): digests per second with their query ids, from a document already read and from the
// command's JSON text (the server-log path), with allocations per digest; and a 1 MB insert,
// which costs what its first L bytes cost.
#include <benchmark/benchmark.h>

#include <string>

#include "alloc_count.h"
#include "foundation/ident/ident.h"
#include "query/bsonv/json.h"
#include "query/parsebson/digestlevel.h"
#include "query/parsebson/parsebson.h"
#include "query/parsebson/stringer.h"

namespace tq::parsebson {
namespace {

// Every digest benchmark passes this limit to ParseBSON and, where it reserves a buffer, reserves
// one byte more, 2049.
constexpr int64_t kLimit = 2048;  // the option's default

// Runs pick an entry by index through state.range(0), and kNames labels it by the same index, so
// both arrays need the same order. A fifth command also needs DenseRange(0, 4) in both digest
// benchmarks.
const char* const kCommands[] = {
    R"({"insert":"lookups","ordered":true,"lsid":{"id":{"$uuid":"829b14b2-0a55-4ec5-9130-4ef7f1837581"}},"$db":"testdb"})",
    R"({"q":{"_id":"DEALER-1"},"u":{"$set":{"name":"Atlanta Auto"}},"multi":false,"upsert":true})",
    R"({"find":"vehicles","filter":{"color":"Red"},"projection":{"_id":0,"color":1,"brand":11},"sort":{"brand":-1},"lsid":{"id":{"$uuid":"ce6eb0b2-d85f-4ab2-a0dd-c3f0fc889b17"}},"$db":"testdb"})",
    R"({"aggregate":"favorites","cursor":{},"pipeline":[{"$collStats":{"count":{}}},{"$group":{"_id":1,"n":{"$sum":"$count"}}}],"lsid":{"id":{"$uuid":"829b14b2-0a55-4ec5-9130-4ef7f1837581"}},"$db":"testdb"})",
};
const char* const kNames[] = {"insert", "update", "find", "aggregate"};

void BM_DigestDocument(benchmark::State& state) {
  auto doc = bsonv::FromJson(kCommands[state.range(0)]);
  std::string buf;
  // Reserved before allocation counting starts; clear() in the loop keeps the capacity, so the
  // buffer does not grow again for a digest that fits.
  buf.reserve(kLimit + 1);
  bench::CountAllocations allocs(state);
  for (auto _ : state) {
    buf.clear();
    ParseResult r = ParseBSON(*doc, buf, false, kLimit);
    benchmark::DoNotOptimize(ident::IDFromString(buf));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_DigestDocument)->DenseRange(0, 3);

void BM_DigestFromJson(benchmark::State& state) {
  // Reader, document and buffer live outside the loop so that storage they keep from one read can
  // serve the next.
  bsonv::JsonReader reader;
  bsonv::Document doc;
  std::string buf;
  buf.reserve(kLimit + 1);
  (void)reader.Read(kCommands[state.range(0)], doc);
  // Counting starts after one untimed read, which leaves first-use allocations out of the
  // per-digest figure.
  bench::CountAllocations allocs(state);
  for (auto _ : state) {
    (void)reader.Read(kCommands[state.range(0)], doc);
    buf.clear();
    ParseResult r = ParseBSON(doc, buf, false, kLimit);
    benchmark::DoNotOptimize(ident::IDFromString(buf));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_DigestFromJson)->DenseRange(0, 3);

// An insert of about 1 MB: 4,000 documents of about 250 bytes.
bsonv::Document BigInsert() {
  bsonv::Document d;
  d.AppendString("insert", "orders");
  d.AppendBool("ordered", true);
  // The returned handle writes into d itself: nothing is attached afterwards, so d is complete
  // once the loops end.
  bsonv::Elements docs = d.AppendArray("documents");
  for (int i = 0; i < 4000; ++i) {
    bsonv::Elements o = docs.AppendDocument("");
    o.AppendInt64("_id", i);
    o.AppendString("customer", std::string(120, 'c'));
    o.AppendDouble("total", i * 1.5);
    bsonv::Elements items = o.AppendArray("items");
    for (int k = 0; k < 3; ++k) {
      bsonv::Elements it = items.AppendDocument("");
      it.AppendString("sku", "SKU-000000");
      it.AppendInt32("qty", k);
    }
  }
  return d;
}

void BM_DigestOneMegabyteInsert(benchmark::State& state) {
  // The levels are shared state that ParseBSON takes no argument for, so they are set before the
  // first digest.
  digestlevel::SetLevels(static_cast<digestlevel::Level>(state.range(0)),
                         static_cast<digestlevel::Level>(state.range(1)));
  bsonv::Document doc = BigInsert();
  std::string buf;
  for (auto _ : state) {
    buf.clear();
    ParseResult r = ParseBSON(doc, buf, false, kLimit);
    benchmark::DoNotOptimize(r);
  }
  // Puts both levels back to aggressive, because the other digest benchmarks set none themselves
  // and would otherwise run at this one's last levels.
  digestlevel::SetLevels(digestlevel::kSortAggressive, digestlevel::kStripAggressive);
  state.SetLabel(state.range(1) == 2 ? "payload stripped" : "payload written, cut at L");
}
// Each pair is the sort level, then the strip level; the label depends on the second alone.
BENCHMARK(BM_DigestOneMegabyteInsert)->Args({2, 2})->Args({0, 0});

void BM_SampleText(benchmark::State& state) {
  // Entry 2 is the find on vehicles, matching the collection name given to the stringer.
  auto proto = bsonv::FromJson(kCommands[2]);
  for (auto _ : state) {
    // The stringer takes its document by move, so each pass needs its own clone, and the cloning
    // is part of the measured time.
    auto copy = proto->Clone();
    BsonStringer s(std::move(copy).value(), "vehicles", false);
    benchmark::DoNotOptimize(s.String());
  }
}
BENCHMARK(BM_SampleText);

}  // namespace
}  // namespace tq::parsebson
