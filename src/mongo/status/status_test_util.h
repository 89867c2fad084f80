// Test helpers: the recorded serverStatus replies of tests/fixtures/mongo as the driver hands
// them to the decoder, and small replies written in tests.
#ifndef TQ_MONGO_STATUS_STATUS_TEST_UTIL_H_
#define TQ_MONGO_STATUS_STATUS_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "mongo/cmd/document.h"
#include "mongo/status/status_types.h"
#include "support/mongo/replay_server.h"

namespace tq::status::testing {

inline std::string FixturesDir() { return std::string(TQ_SOURCE_DIR) + "/tests/fixtures/mongo"; }
inline std::string TestdataDir() {
  return std::string(TQ_SOURCE_DIR) + "/src/mongo/status/testdata";
}

// The versions of the recorded serverStatus replies.
inline std::vector<std::string> RecordedVersions() {
  return {"2.6.7", "3.4.8", "3.6.20", "4.0.4", "4.2.8"};
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The recorded reply of `version` as a server sends it: the 2.6.7 document as recorded, the
// others as the replay server answers them (their "ok", which diagnostic captures leave out,
// added).
inline cmd::Document RecordedReply(const std::string& version) {
  if (version == "2.6.7") {
    auto doc = cmd::Document::FromJson(
        ReadFile(FixturesDir() + "/serverStatus/mongodb_exporter/serverStatus_2.6.7.json"));
    EXPECT_TRUE(doc.ok()) << doc.error().text();
    return doc.ok() ? *doc : cmd::Document();
  }
  auto recorded = mongoreplay::LoadServerStatus(FixturesDir(), version);
  EXPECT_TRUE(recorded.ok()) << recorded.error().text();
  if (!recorded.ok()) return cmd::Document();
  cmd::Document doc = cmd::Document::CopyOf(recorded->get());
  if (!doc.view().Has("ok")) doc.Append("ok", 1.0);
  return doc;
}

// A reply from extended JSON written in a test.
inline cmd::Document Reply(std::string_view json) {
  auto doc = cmd::Document::FromJson(json);
  EXPECT_TRUE(doc.ok()) << doc.error().text() << " in " << json;
  return doc.ok() ? *doc : cmd::Document();
}

// Decodes `json`, expecting success.
inline ServerStatus Decoded(std::string_view json) {
  ServerStatus s;
  kit::Status st = DecodeBson(Reply(json).view(), &s);
  EXPECT_TRUE(st.ok()) << st.error().text();
  return s;
}

}  // namespace tq::status::testing

#endif  // TQ_MONGO_STATUS_STATUS_TEST_UTIL_H_
