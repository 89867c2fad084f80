// Ordered documents on the server-log path: a real command read from JSON line after line into
// one reused document (allocations per line should be 0), the same through a whole log line with
// the on-demand parser, BSON bytes both ways, and the sample-text writer.
#include <benchmark/benchmark.h>

#include <string>

#include "alloc_count.h"
#include "query/bsonv/bson.h"
#include "query/bsonv/json.h"
#include "query/bsonv/json_ondemand.h"
#include "query/bsonv/write.h"

namespace tq::bsonv {
namespace {

// From a 6.0 server's log (find with projection and sort).
constexpr char kFindLine[] =
    R"({"t":{"$date":"2023-09-23T16:25:13.475-04:00"},"s":"I",  "c":"COMMAND",  "id":51803,   )"
    R"("ctx":"conn225","msg":"Slow query","attr":{"type":"command","ns":"testdb.vehicles",)"
    R"("appName":"Keyhole Lib","command":{"find":"vehicles","filter":{"color":"Red"},)"
    R"("projection":{"_id":0,"color":1,"brand":11},"sort":{"brand":-1},"lsid":{"id":{"$uuid":)"
    R"("ce6eb0b2-d85f-4ab2-a0dd-c3f0fc889b17"}},"$db":"testdb"},"planSummary":)"
    R"("IXSCAN { color: 1, brand: 1 }","cursorid":454407657411521589,"keysExamined":101,)"
    R"("docsExamined":0,"fromMultiPlanner":true,"numYields":0,"nreturned":101,)"
    R"("queryHash":"7C953B42","planCacheKey":"8F9FC8CC","queryFramework":"classic",)"
    R"("reslen":4397,"locks":{"FeatureCompatibilityVersion":{"acquireCount":{"r":1}},)"
    R"("Global":{"acquireCount":{"r":1}},"Mutex":{"acquireCount":{"r":1}}},"storage":{"data":)"
    R"({"bytesRead":237273,"timeReadingMicros":56}},"remote":"172.31.255.125:62755",)"
    R"("protocol":"op_msg","durationMillis":90}})";

// The same command object that sits under attr.command in kFindLine, so the two JSON benchmarks
// fill the document with the same content and differ in how they reach it.
constexpr char kFindCommand[] =
    R"({"find":"vehicles","filter":{"color":"Red"},"projection":{"_id":0,"color":1,)"
    R"("brand":11},"sort":{"brand":-1},"lsid":{"id":{"$uuid":)"
    R"("ce6eb0b2-d85f-4ab2-a0dd-c3f0fc889b17"}},"$db":"testdb"})";

void BM_JsonCommandIntoReusedDocument(benchmark::State& state) {
  JsonReader reader;
  Document doc;
  (void)reader.Read(kFindCommand, doc);
  // Counting starts only after one untimed read has filled the document, so storage grown by that
  // first read is not charged to the loop.
  bench::CountAllocations allocs(state);
  for (auto _ : state) {
    if (!reader.Read(kFindCommand, doc).ok()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(doc.size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonCommandIntoReusedDocument);

void BM_JsonCommandFromWholeLine(benchmark::State& state) {
  simdjson::ondemand::parser parser;
  // simdjson may read past the end of its input, so the line is copied once into a padded buffer,
  // outside the timing.
  const simdjson::padded_string line(std::string_view{kFindLine});
  Document doc;
  // No read comes before this, so whatever the parser and the document allocate on the first pass
  // falls inside the counted stretch.
  bench::CountAllocations allocs(state);
  for (auto _ : state) {
    // On-demand parsing is lazy: values are read from the line as they are asked for, so the
    // command has to be consumed before the next iterate reuses the parser.
    auto json = parser.iterate(line);
    simdjson::ondemand::value command;
    // A failed lookup of either key is carried along and surfaces in get, so one check covers
    // both, and the short circuit keeps FromJsonValue from seeing an unset value.
    if (json["attr"]["command"].get(command) != simdjson::SUCCESS ||
        !FromJsonValue(command, doc).ok()) {
      state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(doc.size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonCommandFromWholeLine);

void BM_BsonBytesBothWays(benchmark::State& state) {
  auto doc = FromJson(kFindCommand);
  std::string bytes;
  (void)AppendBsonBytes(*doc, bytes);
  Document back;
  bench::CountAllocations allocs(state);
  for (auto _ : state) {
    // Clearing keeps the capacity grown by the encoding before the loop, so each round writes into
    // storage already there.
    bytes.clear();
    (void)AppendBsonBytes(*doc, bytes);
    (void)FromBsonBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), back);
    benchmark::DoNotOptimize(back.size());
  }
}
BENCHMARK(BM_BsonBytesBothWays);

void BM_LegacySampleText(benchmark::State& state) {
  auto doc = FromJson(kFindCommand);
  std::string out;
  for (auto _ : state) {
    out.clear();
    // One call per top-level field, six for this command (find, filter, projection, sort, lsid,
    // $db); nested documents go in whole as the value of their field.
    for (const Element& e : *doc) (void)AppendLegacyElement(out, e.key, e.value);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_LegacySampleText);

}  // namespace
}  // namespace tq::bsonv
