// The driver's counters segment of this test program: its name goes, its mapping stays, and the
// driver counts on in it.
#include "mongo/cmd/driver_counters.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "mongo/cmd/replay_test_util.h"

namespace tq::cmd {
namespace {

// The address range of this process's mapping of `path` as /proc/self/maps names it.
std::optional<std::pair<uintptr_t, uintptr_t>> Mapping(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.size() < path.size() || line.compare(line.size() - path.size(), path.size(), path)) {
      continue;
    }
    char* end = nullptr;
    const uintptr_t lo = std::strtoull(line.c_str(), &end, 16);
    const uintptr_t hi = std::strtoull(end + 1, nullptr, 16);
    return std::make_pair(lo, hi);
  }
  return std::nullopt;
}

TEST(DriverCountersTest, TheNameGoesAndTheDriverCountsOnInItsMapping) {
  if (std::getenv("MONGOC_DISABLE_SHM") != nullptr) {
    GTEST_SKIP() << "MONGOC_DISABLE_SHM is set: the driver makes no segment";
  }
  const std::string file = "/dev/shm" + DriverCountersName();
  EXPECT_EQ(DriverCountersName(), "/mongoc-" + std::to_string(getpid()));
  // The driver made it as the program loaded (or found a file of a dead process there, and
  // then counts in memory of its own: the file is still removed).
  ASSERT_TRUE(std::filesystem::exists(file));
  const bool mapped = Mapping(file).has_value();

  UnlinkDriverCounters();
  EXPECT_FALSE(std::filesystem::exists(file));
  UnlinkDriverCounters();  // nothing left to remove
  if (!mapped) return;

  const auto range = Mapping(file + " (deleted)");
  ASSERT_TRUE(range.has_value()) << "the driver's mapping went with the name";
  const auto* counters = reinterpret_cast<const char*>(range->first);
  const std::string before(counters, range->second - range->first);
  auto server = testing::StartReplay();
  auto client = testing::Connect(testing::AgentSettings(server->port()));
  ASSERT_NE(client, nullptr);
  auto ping = client->RunCommand("admin", Document().Append("ping", 1));
  ASSERT_TRUE(ping.ok()) << ping.error().text();
  client.reset();  // its threads end: the counters are read while nothing writes them
  EXPECT_NE(std::string(counters, range->second - range->first), before)
      << "no counter moved with a client, a connection and a command";
  server->Stop();
}

}  // namespace
}  // namespace tq::cmd
