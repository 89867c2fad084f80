// Test helpers of the variables package: a table-driven resolver, the replay server with the
// profiler settings a server reports by default, and golden maps.
#ifndef TQ_MONGO_VARIABLES_TEST_UTIL_H_
#define TQ_MONGO_VARIABLES_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "mongo/cmd/replay_test_util.h"
#include "mongo/variables/dns.h"
#include "mongo/variables/records.h"
#include "support/mongo/replay_server.h"

namespace tq::variables::testing {

// Answers from tables; a name in neither table fails like an unknown name. Counts the look-ups.
class TableResolver : public Resolver {
 public:
  kit::Result<std::vector<std::string>> LookupAddr(const std::string& addr) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++lookups_;
    auto it = reverse.find(addr);
    if (it == reverse.end()) return kit::Error("lookup " + addr + ": Name or service not known");
    return it->second;
  }
  kit::Result<std::string> LookupCNAME(const std::string& host) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++lookups_;
    auto it = canonical.find(host);
    if (it == canonical.end()) return kit::Error("lookup " + host + ": Name or service not known");
    return it->second;
  }
  int lookups() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lookups_;
  }

  std::map<std::string, std::vector<std::string>> reverse;
  std::map<std::string, std::string> canonical;

 private:
  mutable std::mutex mu_;
  int lookups_ = 0;
};

// The profiler settings of a server left at its defaults.
inline constexpr char kDefaultProfile[] =
    R"({"was": 0, "slowms": 100, "sampleRate": 1.0, "ok": 1})";

// A replay server of `role` that also answers {profile: -1} with the default settings.
inline std::unique_ptr<mongoreplay::Server> StartServer(
    mongoreplay::Role role = mongoreplay::Role::kStandalone, std::string version = "4.2.8",
    std::string state = "PRIMARY") {
  auto server = cmd::testing::StartReplay(role, std::move(version), std::move(state));
  server->SetReply("profile", mongoreplay::Doc::Json(kDefaultProfile));
  return server;
}

inline std::filesystem::path TestData(const std::string& name) {
  return std::filesystem::path(TQ_SOURCE_DIR) / "src/mongo/variables/testdata" / name;
}

// A golden map: one JSON object of text values.
inline Vars LoadGolden(const std::string& name) {
  std::ifstream in(TestData(name));
  EXPECT_TRUE(in.good()) << "missing golden file " << name;
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str()).get<Vars>();
}

// Compares `got` with the golden map `name`, naming every key that differs.
inline void ExpectGolden(const Vars& got, const std::string& name) {
  const Vars want = LoadGolden(name);
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    if (it == got.end()) {
      ADD_FAILURE() << name << ": missing " << k;
    } else {
      EXPECT_EQ(it->second, v) << name << ": key " << k;
    }
  }
  for (const auto& [k, v] : got) {
    if (want.count(k) == 0) ADD_FAILURE() << name << ": unexpected " << k << " = " << v;
  }
}

}  // namespace tq::variables::testing

#endif  // TQ_MONGO_VARIABLES_TEST_UTIL_H_
