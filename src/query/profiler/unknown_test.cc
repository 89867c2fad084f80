// Rows of operations without an event: logged once per operation name, from any task.
#include "query/profiler/unknown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/log/capture.h"
#include "kit/task.h"
#include "query/bsonv/driver.h"
#include "support/mongo/doc.h"

namespace tq::profiler {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds a row from JSON by way of BSON, using the real decoder. A failed step marks the test as
// failed but does not stop it, so a row is returned in any case.
profilerRow Decode(std::string_view json) {
  auto doc = std::make_shared<bsonv::Document>();
  EXPECT_TRUE(bsonv::FromBson(mongoreplay::Doc::Json(json).get(), *doc).ok());
  profilerRow row;
  EXPECT_TRUE(decodeProfilerRow(doc, &row).ok());
  return row;
}

// The INFO entries of a captured log.
std::vector<std::string> Entries(const std::string& text) {
  std::vector<std::string> out;
  // Each entry runs from its marker up to the next one, so line breaks inside an entry stay
  // visible to the caller. For "[INFO] a\n[INFO] b\n" the result is "[INFO] a\n" and "[INFO] b\n";
  // text before the first marker is dropped.
  for (size_t at = text.find("[INFO]"); at != std::string::npos;) {
    const size_t next = text.find("[INFO]", at + 1);
    out.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return out;
}

// The set of logged names lasts as long as the process, so it is cleared around each test;
// otherwise "killcursors", which both tests use, would be logged only in the first to run.
class UnknownOpTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetUnknownOpsForTesting(); }
  void TearDown() override { ResetUnknownOpsForTesting(); }
};

TEST_F(UnknownOpTest, EachNameIsLoggedOnceWithItsCommand) {
  log::ScopedCapture capture(log::kDebug);
  constexpr char kRow[] = R"({"op": "killcursors", "ns": "shop.orders",
      "command": {"killCursors": "orders", "cursors": [{"$numberLong": "7"}]},
      "millis": 0, "ts": {"$date": "2023-09-23T20:25:13.475Z"}, "client": "127.0.0.1",
      "user": "app@shop"})";
  profilerRow row = Decode(kRow);
  EXPECT_EQ(parseUnknown(row), nullptr);
  EXPECT_FALSE(row.Command.has_value());
  profilerRow again = Decode(kRow);
  EXPECT_EQ(parseUnknown(again), nullptr);
  EXPECT_TRUE(again.Command.has_value());  // not logged: left as it was

  profilerRow other = Decode(R"({"op": "mapreduce", "ns": "shop.orders"})");
  EXPECT_EQ(parseUnknown(other), nullptr);

  // One INFO line per name: the row, then its command.
  std::vector<std::string> entries = Entries(capture.Text());
  ASSERT_EQ(entries.size(), 2u) << capture.Text();
  // The row shows a nil Command because parseUnknown empties it before describing the row; the
  // command itself follows after the closing brace.
  EXPECT_THAT(entries[0],
              AllOf(HasSubstr("statements.profilerRow{Op: \"killcursors\", "),
                    HasSubstr(", Command: map[string]interface{}(nil), "),
                    HasSubstr(", Ts: time.Time{\"2023-09-23 20:25:13.475 +0000 UTC\"}, "),
                    HasSubstr(", User: \"app@shop\"} map[string]interface{}{\"cursors\": "
                              "[]interface{}{7}, \"killCursors\": \"orders\"}\n")));
  EXPECT_THAT(entries[1], AllOf(HasSubstr("Op: \"mapreduce\""), Not(HasSubstr("killCursors"))));
  // The first line break must be the last character, which also fails an entry that has none.
  for (const std::string& entry : entries) EXPECT_EQ(entry.find('\n'), entry.size() - 1) << entry;
}

TEST_F(UnknownOpTest, LoggedOnceWhenSeenByManyTasksAtOnce) {
  log::ScopedCapture capture(log::kInfo);
  std::vector<kit::Task> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(kit::Go("poll", [] {
      for (int j = 0; j < 20; ++j) {
        // Each call decodes a row of its own, since parseUnknown may change the row it is given.
        // Of the 80 calls, one may log.
        profilerRow row = Decode(R"({"op": "killcursors", "command": {"killCursors": "c"}})");
        parseUnknown(row);
      }
    }));
  }
  for (kit::Task& t : tasks) t.Join();
  EXPECT_EQ(Entries(capture.Text()).size(), 1u);
}

}  // namespace
}  // namespace tq::profiler
