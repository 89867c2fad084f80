// The golden corpus: every distinct command shape of a real 6.0 server's JSON log with its digest
// and query id at the default levels (2/2) and at the slow-log mode's levels (3/2). The corpus
// is frozen: a changed digest or query id fails, and so does a shape of the log that it lacks.
// After a reviewed, intended change, TQ_UPDATE_GOLDEN=1 writes it again.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/ident/ident.h"
#include "query/bsonv/json.h"
#include "query/parsebson/test_util.h"

namespace tq::parsebson {
namespace {

constexpr char kLog[] =
    TQ_SOURCE_DIR "/tests/fixtures/mongo/logs/json/hatchet/sample-mongod_6.0.11.log.gz";
constexpr char kGolden[] = TQ_SOURCE_DIR "/src/query/parsebson/testdata/golden_commands.jsonl";

struct Row {
  std::string command;  // JSON text of the command document
  std::string digest;
  std::string id;
  std::string digest_sort3;
  std::string id_sort3;
};

// Digest and query id of a command at the given levels (from a fresh document each time).
std::pair<std::string, std::string> DigestAndId(const std::string& json, digestlevel::Level sort,
                                                digestlevel::Level strip) {
  testing::ScopedLevels levels(sort, strip);
  bsonv::Document doc = testing::Doc(json);
  std::string buf;
  ParseBSON(doc, buf, false, 2048);
  return {buf, fmt::format("{:016x}", ident::IDFromString(buf))};
}

std::vector<nlohmann::ordered_json> LogCommands() {
  std::vector<nlohmann::ordered_json> out;
  gzFile f = gzopen(kLog, "rb");
  EXPECT_NE(f, nullptr) << kLog;
  if (f == nullptr) return out;
  std::string line;
  std::vector<char> buf(1 << 16);
  while (gzgets(f, buf.data(), static_cast<int>(buf.size())) != nullptr) {
    line += buf.data();
    if (line.empty() || line.back() != '\n') continue;
    const auto j = nlohmann::ordered_json::parse(line, nullptr, false);
    line.clear();
    if (j.is_discarded() || !j.contains("attr") || !j["attr"].contains("command")) continue;
    if (j["attr"]["command"].is_object()) out.push_back(j["attr"]["command"]);
  }
  gzclose(f);
  return out;
}

TEST(GoldenCorpus, EveryCommandShapeOfTheRealLogKeepsItsQueryId) {
  // The distinct shapes of the log, the first command of each.
  std::map<std::string, Row> shapes;
  std::vector<std::string> order;
  for (const auto& command : LogCommands()) {
    Row r;
    r.command = command.dump();
    std::tie(r.digest, r.id) = DigestAndId(r.command, 2, 2);
    std::tie(r.digest_sort3, r.id_sort3) = DigestAndId(r.command, 3, 2);
    const std::string key = r.digest + "\t" + r.digest_sort3;
    if (shapes.emplace(key, r).second) order.push_back(key);
  }
  ASSERT_GT(shapes.size(), 20u);

  if (std::getenv("TQ_UPDATE_GOLDEN") != nullptr) {
    std::ofstream out(kGolden, std::ios::trunc);
    for (const std::string& key : order) {
      const Row& r = shapes[key];
      nlohmann::ordered_json j;
      j["command"] = r.command;
      j["digest"] = r.digest;
      j["id"] = r.id;
      j["digest_sort3"] = r.digest_sort3;
      j["id_sort3"] = r.id_sort3;
      out << j.dump() << "\n";
    }
    GTEST_SKIP() << "golden corpus written: " << kGolden;
  }

  std::ifstream in(kGolden);
  ASSERT_TRUE(in) << kGolden;
  std::string line;
  size_t rows = 0;
  while (std::getline(in, line)) {
    const auto j = nlohmann::json::parse(line);
    const std::string command = j["command"];
    SCOPED_TRACE(command);
    const auto [digest, id] = DigestAndId(command, 2, 2);
    EXPECT_EQ(digest, j["digest"]);
    EXPECT_EQ(id, j["id"]);
    const auto [digest3, id3] = DigestAndId(command, 3, 2);
    EXPECT_EQ(digest3, j["digest_sort3"]);
    EXPECT_EQ(id3, j["id_sort3"]);
    EXPECT_EQ(shapes.erase(digest + "\t" + digest3), 1u) << "a shape the log does not have";
    ++rows;
  }
  EXPECT_GT(rows, 20u);
  for (const auto& [key, r] : shapes) ADD_FAILURE() << "shape missing from the corpus: " << key;
}

}  // namespace
}  // namespace tq::parsebson
