// The start-up's version probe and explain decision against the MongoDB replay server. The
// start-up as a whole runs in the end-to-end tests (tests/e2e), on the real program.
#include "agent/wiring/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "foundation/log/capture.h"
#include "mongo/cmd/replay_test_util.h"
#include "support/mongo/replay_server.h"

namespace tq::wiring {
namespace {

using mongoreplay::Doc;
using ::testing::ElementsAre;

version::Version V(std::string_view text) { return *version::NewGeneric(text); }

TEST(ExplainDecisionTest, AutoNeedsVersion3AndWireVersion3) {
  struct Case {
    const char* choice;
    const char* version;
    int64_t wire;
    std::optional<std::string> line;
  } cases[] = {
      {"auto", "4.2.8", 8, std::nullopt},
      {"auto", "3.0.0", 3, std::nullopt},
      {"auto", "2.6.12", 8,
       "explain() not supported: MongoDB version 2.6.12 < 3.0.0 or wire protocol version 8 < 3"},
      {"auto", "4.2.8", 2,
       "explain() not supported: MongoDB version 4.2.8 < 3.0.0 or wire protocol version 2 < 3"},
      {"auto", "0.0.0", 0,
       "explain() not supported: MongoDB version 0.0.0 < 3.0.0 or wire protocol version 0 < 3"},
      // "true" forces explain without looking; "false" never reaches the decision.
      {"true", "2.6.12", 2, std::nullopt},
      {"false", "2.6.12", 2, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExplainUnsupported(c.choice, V(c.version), c.wire), c.line)
        << c.choice << " " << c.version << " " << c.wire;
  }
}

TEST(MongoVersionTest, ServerVersionOrZeroWithAWarning) {
  std::unique_ptr<mongoreplay::Server> mongo = cmd::testing::StartReplay();
  cmd::MongoDBConnector db = cmd::testing::Connector(mongo->port());
  log::ScopedCapture logs;

  EXPECT_EQ(getMongoVersion(db).String(), "4.2.8");

  const Doc recorded = *mongoreplay::LoadServerStatus(cmd::testing::FixturesDir(), "3.6.20");
  mongo->SetReply("serverStatus",
                  mongoreplay::Edit(recorded, Doc::Json(R"({"ok": 1, "version": "3.6.20"})")), 1);
  EXPECT_EQ(getMongoVersion(db).String(), "3.6.20");
  EXPECT_THAT(logs.Lines(), ElementsAre());

  mongo->SetReply("serverStatus",
                  mongoreplay::Edit(recorded, Doc::Json(R"({"ok": 1, "version": "next"})")), 1);
  EXPECT_EQ(getMongoVersion(db).String(), "0.0.0");
  mongo->InjectError("serverStatus", 13, "not authorized", 1);
  EXPECT_EQ(getMongoVersion(db).String(), "0.0.0");
  std::vector<std::string> lines = logs.LinesWithoutPid();
  ASSERT_EQ(lines.size(), 2u);
  // The status decoder refuses the text already, so the probe sees no version at all.
  EXPECT_THAT(lines[0], ::testing::HasSubstr("[WARN] can't parse MongoDB version []: "));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("[WARN] can't parse MongoDB version []: "));
}

}  // namespace
}  // namespace tq::wiring
