// The agent program end to end: the real binary against the MongoDB replay server, the API
// stand-in and the aggregator listener, all on loopback, started and stopped as an operator
// would, with real signals.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_process.h"
#include "e2e/standins.h"
#include "foundation/ident/ident.h"
#include "kit/json_writer.h"
#include "peers/gobpeer/gobpeer.h"
#include "support/aggregator_listener.h"
#include "support/api_standin.h"
#include "support/daemon_peer.h"
#include "support/mongo/replay_server.h"

namespace tq::e2e {
namespace {

using namespace std::chrono_literals;
using mongoreplay::Doc;
using mongoreplay::Role;

constexpr uint64_t kHost = 4242;

// The last line of an orderly stop on SIGTERM, after the time stamp.
std::string CleanExitLine(pid_t pid) {
  return "[INFO] pid[" + std::to_string(pid) +
         "] tq-mongo-metrics version 1.8.438 exiting on terminated [event:sent] [extra:clean]";
}

// The frozen corpus of the 6.0.11 log's command shapes: digest by query id, at slow-log mode's
// digest levels.
std::map<std::string, std::string> SlowLogCorpus() {
  std::map<std::string, std::string> corpus;
  std::ifstream in(std::string(TQ_SOURCE_DIR) +
                   "/src/query/parsebson/testdata/golden_commands.jsonl");
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json row = nlohmann::json::parse(line);
    corpus[row.at("id_sort3").get<std::string>()] = row.at("digest_sort3").get<std::string>();
  }
  return corpus;
}

// The stand-ins with a MongoDB replay server, and the agent's usual command line for its host.
class AgentTest : public StandinsTest {
 protected:
  void TearDown() override {
    agents_.clear();
    if (mongo_) mongo_->Stop();
    StandinsTest::TearDown();
  }

  void StartMongo(Role role, const std::function<void(mongoreplay::Server&)>& rules = {},
                  const std::function<void(mongoreplay::Server::Options&)>& options = {}) {
    mongo_ = NewMongo(role, "credentials.json", rules, options);
  }
  // A replay server of `role` and the credentials file `name` (in the test's folder) that
  // names it; several may run side by side.
  std::unique_ptr<mongoreplay::Server> NewMongo(
      Role role, const std::string& name,
      const std::function<void(mongoreplay::Server&)>& rules = {},
      const std::function<void(mongoreplay::Server::Options&)>& options = {}) {
    mongoreplay::Server::Options o;
    o.role = role;
    if (options) options(o);
    o.fixtures_dir = Fixtures();
    auto mongo = std::make_unique<mongoreplay::Server>(o);
    if (rules) rules(*mongo);
    EXPECT_TRUE(mongo->Start().ok());
    std::ofstream(dir_ + "/" + name)
        << R"({"host": "127.0.0.1", "port": ")" << mongo->port() << "\"}\n";
    return mongo;
  }

  // A mongod whose log plays a recorded 6.0.11 log as its load, and whose current operations
  // (for the process list) are a recorded set.
  void StartRecordedLoad() {
    const Doc current_ops =
        Doc::Json("{\"inprog\": " + Slurp(Fixtures() + "/currentOp/currentOp_7.0_datadog.json") +
                  ", \"ok\": 1}");
    StartMongo(
        Role::kStandalone, [&](mongoreplay::Server& s) { s.SetReply("currentOp", current_ops); },
        [](mongoreplay::Server::Options& o) {
          o.server_log = Fixtures() + "/logs/json/hatchet/sample-mongod_6.0.11.log.gz";
          o.server_log_rate = 400;
        });
  }

  std::vector<std::string> Args(const std::vector<std::string>& more = {}) const {
    return ArgsFor(kHost, dir_ + "/credentials.json", more);
  }
  using StandinsTest::Run;
  AgentProcess& Run(const std::vector<std::string>& more = {}) { return Run(Args(more), Env()); }

  // The seconds in which `name` arrived.
  std::set<uint32_t> SecondsOf(const std::string& name) const {
    std::set<uint32_t> s;
    for (const support::AggregatorPoint& p : aggr_->Points()) {
      if (p.name == name) s.insert(p.timestamp);
    }
    return s;
  }

  // The digest records the service received (not the query-tag records of the same route, which
  // carry tags).
  std::vector<nlohmann::json> DigestRecords() const {
    std::vector<nlohmann::json> records;
    for (const auto& r : api_->RequestsTo("PUT", "/api/v2/queries")) {
      const nlohmann::json body = r.Json();
      EXPECT_TRUE(body.is_array()) << r.body;
      if (!body.is_array()) continue;
      for (const nlohmann::json& q : body) {
        if (!q.contains("tags") || q["tags"].is_null()) records.push_back(q);
      }
    }
    return records;
  }

  // The state of each feature in the first features report of host `host` (waiting up to
  // `timeout` for it).
  std::map<std::string, std::string> FeatureStates(uint64_t host,
                                                   std::chrono::milliseconds timeout) const {
    std::map<std::string, std::string> states;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (states.empty() && std::chrono::steady_clock::now() < deadline) {
      for (const auto& r :
           api_->RequestsTo("POST", "/api/v2/hosts/{host}/agents/{agent}/features")) {
        const nlohmann::json body = r.Json();
        if (r.vars.at("host") != std::to_string(host) || !body.is_array()) continue;
        for (const nlohmann::json& f : body) {
          if (!f.contains("name") || !f.contains("state")) continue;
          states[f["name"].get<std::string>()] =
              f["state"].is_string() ? f["state"].get<std::string>() : f["state"].dump();
        }
        break;
      }
      if (states.empty()) std::this_thread::sleep_for(200ms);
    }
    return states;
  }

  // SIGTERM, then the exit status 0 and the orderly last line.
  void StopCleanly(AgentProcess& agent) {
    agent.Signal(SIGTERM);
    std::optional<int> rc = agent.WaitExit(10s);
    ASSERT_TRUE(rc.has_value()) << "agent still running after SIGTERM:\n" << agent.Log();
    EXPECT_EQ(*rc, 0) << agent.Log();
    std::vector<std::string> lines = agent.LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(EndsWith(lines.back(), CleanExitLine(agent.pid()))) << lines.back();
  }

  std::unique_ptr<mongoreplay::Server> mongo_;
};

// Each role starts its own collectors; every run checks in, reports its start and stop and ends
// in order on SIGTERM.
TEST_F(AgentTest, DefaultRunPerRole) {
  struct Case {
    Role role;
    std::string role_line;
    std::string replset_line;         // what the start-up says about replica-set tracking
    std::string description;          // the start of the host's new description
    std::vector<std::string> points;  // besides the status points
  };
  const std::vector<Case> cases = {
      {Role::kStandalone, "Mongo Role mongod", "", "MongoDB version 4.2.8 on ", {}},
      {Role::kReplicaSetMember,
       "Mongo Role mongod",
       "",
       "MongoDB version 4.2.8 on ",
       {"mongo.repl.in_error"}},
      {Role::kConfigServer,
       "Mongo Role config-server",
       "",
       "MongoCS version 4.2.8 on ",
       {"mongo.repl.in_error", "mongo.balancer.enabled"}},
      {Role::kMongos,
       "Mongo Role mongos",
       "Cannot track replica set status for role MongoS",
       "MongoS version 4.2.8 on ",
       {"mongo.connpool.totals.inuse"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(mongoreplay::RoleName(c.role)));
    StartMongo(c.role);
    api_->ClearRequests();
    api_->AddHost({{"id", kHost}, {"name", "db1"}, {"description", "Discovered: db1"}});
    aggr_->Take();
    AgentProcess& agent = Run();
    // The explain decision is the last of the start-up's steps checked here.
    ASSERT_TRUE(agent.WaitForLog("Enable Explains", 20s)) << agent.Log();
    // The start-up's steps in their order: options, connection, role, role collectors,
    // replica-set tracking, the version and explain decision.
    {
      const std::string log = agent.Log();
      std::vector<std::string> steps = {"Query capture mode: sniffer",
                                        "credentials sources:", c.role_line};
      if (!c.replset_line.empty()) steps.push_back(c.replset_line);
      steps.push_back("MongoDB version 4.2.8");
      steps.push_back("Enable Explains");
      size_t at = 0;
      for (const std::string& step : steps) {
        const size_t found = log.find(step, at);
        ASSERT_NE(found, std::string::npos) << step << " missing or out of order:\n" << log;
        at = found;
      }
    }
    EXPECT_FALSE(api_->WaitForRequests("PUT", "/api/v2/hosts/{host}", 1, 5s).empty());
    for (const auto& r : api_->RequestsTo("PUT", "/api/v2/hosts/{host}")) {
      EXPECT_EQ(r.Json().value("Description", "").rfind(c.description, 0), 0u) << r.body;
    }
    for (const std::string& name : c.points) {
      EXPECT_TRUE(WaitForPoint(name, 10s)) << name;
    }
    ASSERT_TRUE(WaitForPoint("mongo.status.uptime", 10s));
    std::this_thread::sleep_for(3s);
    // A status sample every second (one second of slack at either end).
    EXPECT_GE(SecondsOf("mongo.status.uptime").size(), 3u);
    EXPECT_FALSE(api_->WaitForRequests("POST", "/api/v2/hosts/{host}/agents/{agent}/checkin", 1, 5s)
                     .empty());
    StopCleanly(agent);
    std::vector<std::string> events;
    for (const auto& r : api_->RequestsTo("POST", "/api/v2/events")) {
      events.push_back(r.Json().value("type", ""));
    }
    EXPECT_NE(std::find(events.begin(), events.end(), "Agent Startup"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "Agent Shutdown"), events.end());
    agents_.clear();
    mongo_->Stop();
  }
}

// Off-host capture modes never explain, and need a mongod. The first features report also
// gives the process list's state, here over a recorded set of current operations. The modes
// run side by side, each agent with a server of its own.
TEST_F(AgentTest, OffHostModes) {
  struct Case {
    Role role;
    std::string mode;
    std::string line;                 // what the start-up says about the query source
    std::string query_metrics_state;  // the reported state of "Query Metrics"
  };
  const std::vector<Case> cases = {
      {Role::kStandalone, "top", "Query capture mode: top", "Ok"},
      {Role::kStandalone, "profiler", "GetProfilerQueryMetrics started", "Ok"},
      {Role::kStandalone, "slow-log", "GetSlowlogQueryMetrics started", "Ok"},
      {Role::kMongos, "profiler", "MongoDB role is [3], [1] required for off-host query metrics",
       "Unsupported"},
  };
  const Doc current_ops =
      Doc::Json("{\"inprog\": " + Slurp(Fixtures() + "/currentOp/currentOp_7.0_datadog.json") +
                ", \"ok\": 1}");
  std::vector<std::unique_ptr<mongoreplay::Server>> servers;
  std::vector<AgentProcess*> agents;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string credentials = "credentials" + std::to_string(i) + ".json";
    servers.push_back(NewMongo(
        cases[i].role, credentials,
        [&](mongoreplay::Server& s) { s.SetReply("currentOp", current_ops); },
        [](mongoreplay::Server::Options& o) {
          o.server_log = Fixtures() + "/logs/json/hatchet/sample-mongod_6.0.11.log.gz";
          o.server_log_rate = 400;
          o.profile_level = 2;
        }));
    agents.push_back(&Run(
        ArgsFor(kHost + 1 + i, dir_ + "/" + credentials, {"--enable-offhost=" + cases[i].mode}),
        Env()));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    AgentProcess& agent = *agents[i];
    SCOPED_TRACE(std::string(mongoreplay::RoleName(c.role)) + " " + c.mode);
    ASSERT_TRUE(agent.WaitForLog(c.line, 20s)) << agent.Log();
    const std::string log = agent.Log();
    EXPECT_NE(log.find("Query capture mode: " + c.mode), std::string::npos);
    EXPECT_EQ(log.find("Enable Explains"), std::string::npos);
    // The first features report goes out 15 s after the start.
    std::map<std::string, std::string> states = FeatureStates(kHost + 1 + i, 25s);
    EXPECT_EQ(states["Query Metrics"], c.query_metrics_state) << agent.Log();
    EXPECT_EQ(states["DB Processlist"], "Ok") << agent.Log();
  }
  for (AgentProcess* agent : agents) StopCleanly(*agent);
}

// Slow-log mode over a recorded 6.0.11 log played as the server's load: every digest is
// uploaded once, the query metrics, the source's self-metrics and the process list reach the
// aggregator, samples reach the service, and SIGTERM still ends in order.
TEST_F(AgentTest, SlowLogModeOverARecordedLog) {
  StartRecordedLoad();
  aggr_->Take();
  AgentProcess& agent = Run({"--enable-offhost=slow-log", "--enable-query-tags"});
  ASSERT_TRUE(agent.WaitForLog("GetSlowlogQueryMetrics started", 20s)) << agent.Log();
  EXPECT_NE(agent.Log().find("Query Tags enabled"), std::string::npos);
  EXPECT_NE(agent.Log().find("Query capture mode: slow-log"), std::string::npos);
  EXPECT_FALSE(api_->WaitForRequests("PUT", "/api/v2/queries", 1, 20s).empty()) << agent.Log();
  EXPECT_FALSE(api_->WaitForRequests("POST", "/api/v2/queries/samples", 1, 20s).empty())
      << agent.Log();
  EXPECT_TRUE(WaitForPoint("agents.tq_mongo_metrics.slowlog.fetched_lines.tput", 10s));
  EXPECT_TRUE(WaitForPoint("mongo.processlist.total_inprog", 10s)) << agent.Log();
  bool query_points = false;
  for (int i = 0; i < 100 && !query_points; ++i) {
    for (const support::AggregatorPoint& p : aggr_->Points()) {
      if (p.name.rfind("host.queries.", 0) == 0) query_points = true;
    }
    if (!query_points) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(query_points);
  // Every digest is one of the frozen corpus of the log's command shapes, at slow-log mode's
  // digest levels, with its query id; or such a digest with the collection of a namespace that
  // is not the command's put in front (a listing of a time-series collection names its buckets
  // in the namespace), its id that of the whole text; or the digest of one of the recorded
  // current operations the process list polled.
  const std::map<std::string, std::string> corpus = SlowLogCorpus();
  ASSERT_GT(corpus.size(), 20u);
  // The log plays at a steady rate: a busy machine reaches more of its shapes only later.
  const auto uploaded_from_corpus = [&] {
    std::set<std::string> ids;
    for (const nlohmann::json& q : DigestRecords()) {
      const std::string id = fmt::format("{:016x}", std::stoull(q.value("id", "0")));
      if (corpus.count(id) != 0) ids.insert(id);
    }
    return ids.size();
  };
  for (int i = 0; i < 300 && uploaded_from_corpus() <= 10; ++i) std::this_thread::sleep_for(100ms);
  StopCleanly(agent);
  // Each digest once, however many times its query ran.
  std::map<std::string, int> uploads;
  for (const nlohmann::json& q : DigestRecords()) {
    ++uploads[q.value("id", "")];
    EXPECT_FALSE(q.value("digest", "").empty()) << q.dump();
  }
  EXPECT_FALSE(uploads.empty());
  for (const auto& [id, n] : uploads) EXPECT_EQ(n, 1) << id;
  std::set<std::string> corpus_texts;
  for (const auto& [id, digest] : corpus) corpus_texts.insert(digest);
  const std::set<std::string> polled_ops = {
      "products.find(comment:?, filter:{$and:{data:{$gt:?}}, {message:?}})",
      "hello(hellook:?, maxawaittimems:?, topologyversion:{counter:?, processid:?})",
      "oplog.rs.getmore($oplogquerydata:?, $repldata:?, batchsize:?, "
      "lastknowncommittedoptime:{t:?, ts:?}, maxtimems:?, term:?)",
  };
  size_t from_corpus = 0;
  for (const nlohmann::json& q : DigestRecords()) {
    const std::string digest = q.value("digest", "");
    const std::string id = fmt::format("{:016x}", std::stoull(q.value("id", "0")));
    EXPECT_EQ(id, fmt::format("{:016x}", ident::IDFromString(digest))) << q.dump();
    if (const auto it = corpus.find(id); it != corpus.end()) {
      EXPECT_EQ(digest, it->second) << id;
      ++from_corpus;
      continue;
    }
    if (polled_ops.count(digest) != 0) continue;
    bool prefixed = false;
    for (size_t dot = digest.find('.'); dot != std::string::npos && !prefixed;
         dot = digest.find('.', dot + 1)) {
      prefixed = corpus_texts.count(digest.substr(dot + 1)) != 0;
    }
    EXPECT_TRUE(prefixed) << "neither in the corpus nor a current operation: " << q.dump();
  }
  EXPECT_GT(from_corpus, 10u);
  uint64_t samples = 0;
  for (const auto& r : api_->RequestsTo("POST", "/api/v2/queries/samples")) {
    const nlohmann::json body = r.Json();
    if (body.is_array()) samples += body.size();
  }
  EXPECT_GT(samples, 0u);
}

// A security gateway written with a trailing '/': the slow-log samples' texts are posted to
// "/v1/queries/samples" under it, and the samples reach the service with the gateway's ids.
TEST_F(AgentTest, SampleTextsReachAGatewayWrittenWithATrailingSlash) {
  StartRecordedLoad();
  const std::string gateway = api_->base_url() + "/";
  AgentProcess& agent = Run({"--enable-offhost=slow-log", "--security-gateway=" + gateway});
  EXPECT_TRUE(agent.WaitForLog("Sample text will be sent to Security Gateway at " + gateway, 20s))
      << agent.Log();
  ASSERT_FALSE(api_->WaitForRequests("POST", "/v1/queries/samples", 1, 30s).empty()) << agent.Log();
  // The service then receives the batch, each text replaced by the gateway's id for it.
  const auto referenced = [&] {
    for (const auto& r : api_->RequestsTo("POST", "/api/v2/queries/samples")) {
      const nlohmann::json body = r.Json();
      if (!body.is_array()) continue;
      for (const nlohmann::json& sample : body) {
        const nlohmann::json text =
            sample.is_object() ? sample.value("text", nlohmann::json()) : nlohmann::json();
        if (!text.is_string()) continue;
        const kit::Result<std::string> decoded = kit::DecodeBase64(text.get<std::string>());
        if (decoded.ok() && decoded->rfind("TQSG:", 0) == 0) return true;
      }
    }
    return false;
  };
  for (int i = 0; i < 200 && !referenced(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(referenced()) << agent.Log();
  StopCleanly(agent);

  const std::vector<support::ApiStandin::Request> posted =
      api_->RequestsTo("POST", "/v1/queries/samples");
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted[0].target, "/v1/queries/samples");
  EXPECT_EQ(posted[0].status, 201);
  EXPECT_FALSE(posted[0].Json().empty()) << posted[0].body;
  for (const support::ApiStandin::Request& r : api_->Requests()) {
    EXPECT_EQ(r.path.find("//"), std::string::npos) << r.target;
  }
  EXPECT_EQ(agent.Log().find("SG SaveSamples failed"), std::string::npos) << agent.Log();
}

// Sniffer mode: the companion sniffer (the Go peer, speaking the link's typed object stream)
// hands over a sampled find with its raw command; the agent explains the find on the server
// and uploads the sample with its plan. The sniffer gets the server's slow-operation threshold.
TEST_F(AgentTest, SnifferModeUploadsASampledFindWithItsPlan) {
  static const peers::GobPeerBuild peer;
  if (!peer.ok()) {
    ASSERT_TRUE(peer.error().empty()) << peer.error();
    GTEST_SKIP() << "go is not on PATH";
  }
  StartMongo(Role::kStandalone, [](mongoreplay::Server& s) {
    s.SetHandler("explain", mongoreplay::FindExplainReply);
    s.SetIndexes("shop", "orders", {Doc::Json(R"({"v": 2, "key": {"_id": 1}, "name": "_id_"})")});
  });
  AgentProcess& agent = Run();
  ASSERT_TRUE(agent.WaitForLog("Enable Explains", 20s)) << agent.Log();
  EXPECT_NE(agent.Log().find("Query capture mode: sniffer"), std::string::npos);

  std::string output;
  const int rc = support::RunCommand(
      {peer.binary(), "sniffer", dir_ + "/run/tq-mongo-metrics_" + std::to_string(kHost) + "/ipc",
       "explain", "1"},
      &output);
  ASSERT_EQ(rc, 0) << output << agent.Log();
  EXPECT_NE(output.find(R"(info 1 "slowOpThresholdMs" "100")"), std::string::npos) << output;
  EXPECT_NE(output.find("sent 1"), std::string::npos) << output;

  // The peer's sample (query id 5eed0f1d), once its plan is attached.
  const std::string query_id = std::to_string(0x5eed0f1d);
  nlohmann::json sample;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (sample.is_null() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& r : api_->RequestsTo("POST", "/api/v2/queries/samples")) {
      for (const nlohmann::json& s : r.Json()) {
        if (s.value("query", "") == query_id) sample = s;
      }
    }
    if (sample.is_null()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(sample.is_null()) << agent.Log();
  EXPECT_EQ(sample.value("db", ""), "shop");
  ASSERT_TRUE(sample.contains("plan")) << sample.dump();
  // The plan goes as JSON text.
  const nlohmann::json plan = sample["plan"].is_string()
                                  ? nlohmann::json::parse(sample["plan"].get<std::string>())
                                  : sample["plan"];
  EXPECT_EQ(plan["Explain"].value("stage", ""), "COLLSCAN") << plan.dump();
  EXPECT_EQ(plan.value("ExplainType", ""), "mongo/json/1") << plan.dump();
  EXPECT_EQ(plan["Internal"].value("namespace", ""), "shop.orders") << plan.dump();
  EXPECT_EQ(plan["Internal"]["suggestedIndex"], nlohmann::json::array({"status"})) << plan.dump();
  EXPECT_EQ(plan["ExplainHints"]["Hints"],
            nlohmann::json::array({"db.orders.createIndex({status:1})"}))
      << plan.dump();
  // The server was asked to explain the find alone, from the sampled command's bytes.
  const std::vector<mongoreplay::Request> explains = mongo_->RequestsFor("explain");
  ASSERT_EQ(explains.size(), 1u);
  EXPECT_EQ(explains[0].db, "shop");
  EXPECT_EQ(explains[0].body.Sub("explain").ToJson(),
            Doc::Json(R"({"find": "orders", "filter": {"status": "A"}})").ToJson());
  StopCleanly(agent);
}

// The other two off-host modes over the same load: the profiler reads system.profile into
// digests, query metrics and samples; top gives per-collection counters and no digests of its
// own.
TEST_F(AgentTest, ProfilerAndTopModesOverARecordedLog) {
  struct Case {
    std::string mode;
    std::string metric_prefix;
    bool digests;
  };
  const std::vector<Case> cases = {
      {"profiler", "host.queries.", true},
      {"top", "mongo.top.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    StartMongo(Role::kStandalone, {}, [](mongoreplay::Server::Options& o) {
      o.server_log = Fixtures() + "/logs/json/hatchet/sample-mongod_6.0.11.log.gz";
      o.server_log_rate = 400;
      o.profile_level = 2;
    });
    api_->ClearRequests();
    aggr_->Take();
    AgentProcess& agent = Run({"--enable-offhost=" + c.mode});
    bool metrics = false;
    for (int i = 0; i < 200 && !metrics; ++i) {
      for (const support::AggregatorPoint& p : aggr_->Points()) {
        if (p.name.rfind(c.metric_prefix, 0) == 0) metrics = true;
      }
      if (!metrics) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(metrics) << agent.Log();
    if (c.digests) {
      EXPECT_FALSE(api_->WaitForRequests("PUT", "/api/v2/queries", 1, 20s).empty()) << agent.Log();
      EXPECT_FALSE(api_->WaitForRequests("POST", "/api/v2/queries/samples", 1, 20s).empty());
    }
    StopCleanly(agent);
    if (!c.digests) {
      // The only digests are the process list's, of the operations recorded in progress (a
      // find, a hello and a getMore of the oplog; the fourth, an internal thread, has none);
      // none comes from the log's load.
      const std::set<std::string> in_progress = {
          "products.find(comment:?, filter:{$and:{data:{$gt:?}}, {message:?}})",
          "hello(hellook:?, maxawaittimems:?, topologyversion:{counter:?, processid:?})",
          "oplog.rs.getmore(batchsize:?, maxtimems:?, term:?, "
          "lastknowncommittedoptime:{ts:?, t:?}, $repldata:?, $oplogquerydata:?)"};
      std::set<std::string> want_ids;
      for (const std::string& d : in_progress) {
        want_ids.insert(std::to_string(ident::IDFromString(d)));
      }
      std::set<std::string> ids, digests;
      for (const nlohmann::json& q : DigestRecords()) {
        ids.insert(q.value("id", ""));
        digests.insert(q.value("digest", ""));
      }
      EXPECT_EQ(ids, want_ids) << agent.Log();
      EXPECT_EQ(digests, in_progress);
    }
    agents_.clear();
    mongo_->Stop();
  }
}

// The status points the aggregator receives for a recorded reply are exactly those the
// status_points tool prints for the same reply.
TEST_F(AgentTest, StatusPointsMatchTheTool) {
  const std::string reply_path = dir_ + "/serverStatus.json";
  Doc recorded =
      *Doc::LoadFile(Fixtures() + "/serverStatus/ftdc/mongod-3.4.8-standalone.serverStatus.json");
  Doc reply = mongoreplay::Edit(recorded, Doc::Json(R"({"ok": 1})"));
  std::ofstream(reply_path) << reply.ToJson();
  StartMongo(Role::kStandalone, [&](mongoreplay::Server& s) { s.SetReply("serverStatus", reply); });

  // What the tool prints: name<TAB>kind<TAB>value per point.
  const std::string out = dir_ + "/tool.out";
  ASSERT_EQ(
      std::system(
          (std::string(TQ_BINARY_DIR) + "/tools/status_points " + reply_path + " >" + out).c_str()),
      0);
  std::set<std::string> want;
  {
    std::stringstream s(Slurp(out));
    for (std::string line; std::getline(s, line);) want.insert(line);
  }
  ASSERT_GT(want.size(), 100u);

  AgentProcess& agent = Run();
  ASSERT_TRUE(WaitForPoint("mongo.status.uptime", 20s)) << agent.Log();
  std::this_thread::sleep_for(4s);
  StopCleanly(agent);

  // One whole second well inside the run, as the listener's record file writes it.
  std::set<uint32_t> seconds = SecondsOf("mongo.status.uptime");
  ASSERT_GE(seconds.size(), 3u);
  const uint32_t second = *std::next(seconds.begin(), 1);
  std::set<std::string> got;
  for (const support::AggregatorPoint& p : aggr_->Points()) {
    if (p.timestamp != second || p.name.rfind("mongo.status.", 0) != 0) continue;
    if (p.name == "mongo.status.tessaloquin_faults") continue;  // the fault detector's own
    std::string line = support::RecordLine(p, 0);
    line.pop_back();
    // time<TAB>host<TAB>name<TAB>kind<TAB>value -> name<TAB>kind<TAB>value
    EXPECT_EQ(line.substr(0, line.find('\t')), std::to_string(second));
    got.insert(line.substr(line.find('\t', line.find('\t') + 1) + 1));
  }
  EXPECT_EQ(got, want);
}

// A signal while the agent still waits for its server ends the connection loop; nothing of
// the server's collectors starts and the stop is as orderly as any other.
TEST_F(AgentTest, SignalDuringTheConnectionLoop) {
  StartMongo(Role::kStandalone);
  mongo_->Stop();  // the credentials now name a port where nothing listens
  AgentProcess& agent = Run();
  ASSERT_TRUE(agent.WaitForLog("Query capture mode: sniffer", 20s)) << agent.Log();
  std::this_thread::sleep_for(3s);
  StopCleanly(agent);
  EXPECT_EQ(agent.Log().find("Mongo Role"), std::string::npos);
  EXPECT_TRUE(SecondsOf("mongo.status.uptime").empty());
}

// A stop at any moment of the start-up ends in order well inside the limit, or, before the
// termination handler exists, by the signal's own default action. One agent after the other
// is stopped at its moment, while the service holds its first check-in back (the start-up
// waits there, past the handler's start, inside the runtime's part). The agents run one at a
// time: side by side they would all run on the same processor and reach the handler late.
// The last agent is stopped once its report has arrived, so that a slow machine, where the
// handler starts only after 1.5 s, still sees an orderly stop.
TEST_F(AgentTest, StopAtAnyMomentOfTheStartUp) {
  StartMongo(Role::kStandalone);
  constexpr int kMoments = 17;  // 0, 100 ms, ..., 1.5 s after the start, then after the report
  constexpr auto kWithin = 2s;
  const std::string checkin = "/api/v2/hosts/{host}/agents/{agent}/checkin";
  // The configuration report, which comes right after the handler has started.
  const std::string report = "/api/v2/hosts/{host}/agents/{agent}/config/current";
  support::ApiStandin::Reply held;
  held.delay = 600ms;

  struct Stop {
    AgentProcess* agent = nullptr;
    uint64_t host = 0;
    std::chrono::system_clock::time_point signalled;
    std::optional<int> rc;
    std::chrono::milliseconds took{0};
  };
  std::vector<Stop> stops(kMoments);
  for (int i = 0; i < kMoments; ++i) {
    Stop& stop = stops[static_cast<size_t>(i)];
    api_->QueueReply("POST", checkin, held);
    stop.host = kHost + 100 + static_cast<uint64_t>(i);
    stop.agent = &Run(ArgsFor(stop.host, dir_ + "/credentials.json"), Env());
    if (i + 1 < kMoments) {
      std::this_thread::sleep_for(i * 100ms);
    } else {
      const auto reported = [&] {
        for (const auto& r : api_->RequestsTo("PUT", report)) {
          if (r.vars.at("host") == std::to_string(stop.host)) return true;
        }
        return false;
      };
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!reported() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
    }
    stop.signalled = std::chrono::system_clock::now();
    const auto sent = std::chrono::steady_clock::now();
    stop.agent->Signal(SIGTERM);
    stop.rc = stop.agent->WaitExit(kWithin);
    stop.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - sent);
    api_->ClearReplies();
  }

  int clean = 0;
  for (int i = 0; i < kMoments; ++i) {
    const Stop& stop = stops[static_cast<size_t>(i)];
    SCOPED_TRACE(i + 1 < kMoments ? "SIGTERM " + std::to_string(i * 100) + " ms after the start"
                                  : std::string("SIGTERM after the report"));
    ASSERT_TRUE(stop.rc.has_value()) << "still running " << kWithin.count() << " s after the "
                                     << "signal:\n"
                                     << stop.agent->Log();
    bool handler_existed = false;
    for (const auto& r : api_->RequestsTo("PUT", report)) {
      handler_existed |= r.vars.at("host") == std::to_string(stop.host) && r.time < stop.signalled;
    }
    if (*stop.rc == -SIGTERM) {
      EXPECT_FALSE(handler_existed) << "ended by the signal although its handler existed:\n"
                                    << stop.agent->Log();
      continue;
    }
    EXPECT_EQ(*stop.rc, 0) << stop.agent->Log();
    const std::vector<std::string> lines = stop.agent->LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("tq-mongo-metrics version 1.8.438 exiting on terminated [event:"),
              std::string::npos)
        << lines.back();
    EXPECT_TRUE(EndsWith(lines.back(), "] [extra:clean]")) << stop.agent->Log();
    EXPECT_LE(stop.took, kWithin);
    ++clean;
  }
  // At least the last moment finds the handler in place.
  EXPECT_GE(clean, 1);
}

// get-databases-int and get-tables-int are the periods of size polling's database and
// collection listings.
TEST_F(AgentTest, SizeListingsFollowTheirPeriods) {
  StartMongo(Role::kStandalone, [](mongoreplay::Server& s) {
    s.SetCollection("shop", "orders", {Doc::Json(R"({"_id": 1, "status": "A"})")});
  });
  std::mutex mu;
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> seen;
  mongo_->SetListener([&](const mongoreplay::Request& r) {
    if (r.command != "listDatabases" && r.command != "listCollections") return;
    std::lock_guard<std::mutex> l(mu);
    seen[r.command].push_back(std::chrono::steady_clock::now());
  });
  AgentProcess& agent =
      Run({"--get-databases-int=3s", "--get-tables-int=3s", "--enable-tablesize=true"});
  ASSERT_TRUE(mongo_->WaitForCount("listCollections", 1, 30s)) << agent.Log();
  std::this_thread::sleep_for(8s);
  StopCleanly(agent);
  mongo_->SetListener({});

  std::lock_guard<std::mutex> l(mu);
  for (const std::string command : {"listDatabases", "listCollections"}) {
    SCOPED_TRACE(command);
    const std::vector<std::chrono::steady_clock::time_point>& times = seen[command];
    ASSERT_FALSE(times.empty());
    // Rounds (requests less than a second apart belong to one) within 7.5 s of the first:
    // those at 0, 3 and 6 s; the built-in periods (47 s and 53 s) would give one.
    int rounds = 0;
    std::chrono::steady_clock::time_point last{};
    for (const auto& t : times) {
      if (t - times.front() > 7500ms) break;
      if (rounds == 0 || t - last > 1s) ++rounds;
      last = t;
    }
    EXPECT_GE(rounds, 2);
    EXPECT_LE(rounds, 4);
  }
}

// With enable-cluster and enable-replset off, a replica-set member's agent clears its cluster
// at the service, reports no role and tracks no replica set.
TEST_F(AgentTest, ClusterAndReplicaSetOff) {
  StartMongo(Role::kReplicaSetMember);
  AgentProcess& agent = Run({"--enable-cluster=false", "--enable-replset=false"});
  ASSERT_TRUE(agent.WaitForLog("Tracking replica set status is disabled", 20s)) << agent.Log();
  const std::vector<support::ApiStandin::Request> cleared =
      api_->WaitForRequests("PUT", "/api/v2/hosts/{host}/cluster", 1, 10s);
  ASSERT_EQ(cleared.size(), 1u) << agent.Log();
  EXPECT_EQ(cleared[0].vars.at("host"), std::to_string(kHost));
  EXPECT_EQ(cleared[0].Json(), nlohmann::json({{"name", ""}}));
  ASSERT_TRUE(WaitForPoint("mongo.status.uptime", 10s)) << agent.Log();
  std::this_thread::sleep_for(3s);
  StopCleanly(agent);
  EXPECT_TRUE(api_->RequestsTo("PUT", "/api/v2/hosts/{host}/config").empty());
  for (const support::AggregatorPoint& p : aggr_->Points()) {
    EXPECT_NE(p.name.rfind("mongo.repl.", 0), 0u) << p.name;
  }
}

// A stray SIGPIPE does not end the agent, and neither does writing its log to a pipe that
// nobody reads any more: the write fails and the agent goes on.
TEST_F(AgentTest, SigpipeAndAClosedOutputLeaveTheAgentRunning) {
  StartMongo(Role::kStandalone);
  AgentProcess& agent = Run(Args(), Env(), /*output_pipe=*/true);
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (output.find("Mongo Role mongod") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{agent.output_fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(agent.output_fd(), buf, sizeof buf);
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  ASSERT_NE(output.find("Mongo Role mongod"), std::string::npos) << output;

  agent.Signal(SIGPIPE);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(agent.Running());
  // Nobody reads the output now: the last line cannot be written.
  agent.CloseOutput();
  agent.Signal(SIGTERM);
  std::optional<int> rc = agent.WaitExit(10s);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 0);
  bool shutdown_event = false;
  for (const auto& r : api_->RequestsTo("POST", "/api/v2/events")) {
    shutdown_event |= r.Json().value("type", "") == "Agent Shutdown";
  }
  EXPECT_TRUE(shutdown_event);
}

// A server whose uptime goes back has restarted: the agent reports it and exits with 31.
TEST_F(AgentTest, ServerRestartExits31) {
  StartMongo(Role::kStandalone);
  AgentProcess& agent = Run();
  ASSERT_TRUE(WaitForPoint("mongo.status.uptime", 20s)) << agent.Log();
  std::this_thread::sleep_for(2s);
  Doc restarted = mongoreplay::Edit(
      *mongoreplay::LoadServerStatus(Fixtures(), "4.2.8"),
      Doc::Json(R"({"ok": 1, "uptime": 1, "uptimeMillis": 1000, "uptimeEstimate": 1})"));
  mongo_->SetReply("serverStatus", restarted);
  std::optional<int> rc = agent.WaitExit(15s);
  ASSERT_TRUE(rc.has_value()) << agent.Log();
  EXPECT_EQ(*rc, 31);
  EXPECT_NE(agent.Log().find("database server restart/failover detected; exiting"),
            std::string::npos);
  EXPECT_FALSE(api_->WaitForRequests("POST", "/api/v2/events", 2, 1s).empty());
  bool restart_event = false;
  for (const auto& r : api_->RequestsTo("POST", "/api/v2/events")) {
    restart_event |= r.Json().value("type", "") == "Database Server Restart";
  }
  EXPECT_TRUE(restart_event);
}

// With the service unreachable the agent goes on measuring and sending to the aggregator; once
// the service is back, its check-ins arrive again.
TEST_F(AgentTest, ApiDownKeepsRunningAndCatchesUp) {
  StartMongo(Role::kStandalone);
  AgentProcess& agent = Run();
  ASSERT_TRUE(WaitForPoint("mongo.status.uptime", 20s)) << agent.Log();
  ASSERT_FALSE(
      api_->WaitForRequests("POST", "/api/v2/hosts/{host}/agents/{agent}/checkin", 1, 5s).empty());
  // The service goes down: every request under /api has its connection closed unanswered.
  std::string pattern = "/api/v2";
  for (char c = 'a'; c <= 'h'; ++c) {
    pattern += std::string("/{") + c + "}";
    api_->SetReply("*", pattern, support::ApiStandin::Reply::Close());
  }
  aggr_->Take();
  std::this_thread::sleep_for(5s);
  EXPECT_TRUE(agent.Running());
  EXPECT_GE(SecondsOf("mongo.status.uptime").size(), 3u);

  api_->ClearReplies();
  api_->ClearRequests();
  // Check-ins come once a minute, at a second drawn anew each minute: at most two minutes apart.
  EXPECT_FALSE(
      api_->WaitForRequests("POST", "/api/v2/hosts/{host}/agents/{agent}/checkin", 1, 125s).empty())
      << agent.Log();
  EXPECT_TRUE(agent.Running());
  StopCleanly(agent);
}

// Start-up refusals: no API token, and a second agent for the same host.
TEST_F(AgentTest, MissingTokenAndInstanceLock) {
  StartMongo(Role::kStandalone);
  AgentProcess& no_token = Run(Args(), Env(/*token=*/false));
  std::optional<int> rc = no_token.WaitExit(10s);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 3);
  EXPECT_NE(no_token.Log().find("api-token flag required."), std::string::npos) << no_token.Log();

  AgentProcess& first = Run();
  ASSERT_TRUE(first.WaitForLog("Mongo Role mongod", 20s)) << first.Log();
  AgentProcess& second = Run();
  rc = second.WaitExit(10s);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 5);
  EXPECT_NE(second.Log().find("another instance appears to be running"), std::string::npos)
      << second.Log();
  EXPECT_TRUE(first.Running());
  StopCleanly(first);
}

// What a process holds open, by kind: "socket", "pipe", "anon_inode:[eventfd]", paths as they
// are (the agent's own log named "<log>"), sorted.
std::vector<std::string> Descriptors(pid_t pid, const std::string& log) {
  std::vector<std::string> kinds;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec) continue;
    if (const size_t open = target.find(":[");
        open != std::string::npos && target.rfind("anon_inode:", 0) != 0) {
      target.erase(open);
    }
    if (target == log) target = "<log>";
    kinds.push_back(target);
  }
  std::sort(kinds.begin(), kinds.end());
  return kinds;
}

// The allocator that records heap profiles is only there when heap profiles are asked for: the
// agent then starts anew with it in the same process, before it asks the service for anything
// (or, when only the service's configuration asks for them, handing that configuration over),
// keeps none of the first start's descriptors, and uploads real heap profiles.
TEST_F(AgentTest, HeapProfilesStartTheAgentAnewWithTheirAllocator) {
  StartMongo(Role::kStandalone);
  const std::string config = "/api/v2/hosts/{host}/agents/{agent}/config";
  const std::string report = config + "/current";
  const std::string path = "/api/v2/hosts/{host}/agents/{agent}/profiles/heap";
  support::ApiStandin::Reply held;
  held.delay = 2s;
  // What the last agent started holds while its request to `route` is held back.
  const auto held_descriptors = [&](AgentProcess& agent, const std::string& method,
                                    const std::string& route) {
    EXPECT_EQ(api_->WaitForRequests(method, route, 1, 20s).size(), 1u) << agent.Log();
    return Descriptors(agent.pid(), dir_ + "/agent" + std::to_string(agents_.size() - 1) + ".log");
  };

  // The start to compare with needs no new start: it has the allocator (which keeps a few
  // descriptors of its own) from the beginning. Its configuration request and its report are
  // held back in turn.
  std::map<std::string, std::string> preloaded = Env();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  preloaded["LD_PRELOAD"] = "libtcmalloc.so.4";
#endif
  api_->QueueReply("GET", config, held);
  api_->QueueReply("PUT", report, held);
  AgentProcess& plain = Run(Args({"--profiling=heap/1s"}), preloaded);
  std::map<std::string, std::vector<std::string>> plain_descriptors;
  plain_descriptors["GET"] = held_descriptors(plain, "GET", config);
  plain_descriptors["PUT"] = held_descriptors(plain, "PUT", report);
  ASSERT_TRUE(plain.WaitForLog("Mongo Role mongod", 20s)) << plain.Log();
  EXPECT_EQ(plain.Log().find("starting anew"), std::string::npos) << plain.Log();
  StopCleanly(plain);
  agents_.clear();

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> service_config;
    // The new start's first request to the service, held while its descriptors are read.
    std::string method;
    std::string route;
  };
  const std::vector<Case> cases = {
      {"option", {"--profiling=heap/1s"}, {}, "GET", config},
      {"service's configuration", {}, {{"profiling", "heap/1s"}}, "PUT", report},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_->ClearRequests();
    api_->SetAgentConfig(c.service_config);
    api_->QueueReply(c.method, c.route, held);
    AgentProcess& agent = Run(c.args);
    // Already the new start: the same descriptors as an agent that needed no new start.
    EXPECT_EQ(held_descriptors(agent, c.method, c.route), plain_descriptors[c.method]);
    std::vector<support::ApiStandin::Request> uploads = api_->WaitForRequests("POST", path, 2, 30s);
    ASSERT_GE(uploads.size(), 2u) << agent.Log();
    EXPECT_EQ(api_->RequestsTo("GET", config).size(), 1u);
    kit::Result<std::string> profile = kit::DecodeBase64(uploads[1].Json().get<std::string>());
    ASSERT_TRUE(profile.ok()) << uploads[1].body;
    const std::string log = agent.Log();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer build keeps the sanitizer's malloc and says so.
    EXPECT_EQ(*profile, "heap profile: not available in this build (no gperftools)\n");
    EXPECT_EQ(log.find("starting anew"), std::string::npos) << log;
#else
    EXPECT_EQ(profile->rfind("heap profile:", 0), 0u) << profile->substr(0, 200);
    EXPECT_NE(profile->find("MAPPED_LIBRARIES"), std::string::npos);
    EXPECT_NE(profile->find("libtcmalloc.so"), std::string::npos);
    const size_t anew = log.find("starting anew with libtcmalloc.so.4 preloaded for heap profiles");
    ASSERT_NE(anew, std::string::npos) << log;
    // Once: the new start finds the allocator in place.
    EXPECT_EQ(log.find("starting anew", anew + 1), std::string::npos) << log;
    EXPECT_EQ(log.find("will send heap profile every 1s"), log.rfind("will send heap profile"));
#endif
    // The service was told of the start once, by the new start.
    EXPECT_EQ(api_->RequestsTo("PUT", report).size(), 1u);
    StopCleanly(agent);
    agents_.clear();
  }
}

// The service's configuration that a heap-profile restart hands over counts only in the program
// that restart started. Set by hand, with or without a marker, it is ignored: the agent asks the
// service, and with the service unreachable the start ends with 7 as any other would.
TEST_F(AgentTest, AHandedOverConfigurationSetByHandIsIgnored) {
  const std::vector<std::string> args = Args();
  api_.reset();  // nothing listens at the API address any more
  const std::string handed_over = R"({"log-level": "3"})";
  const struct {
    const char* name;
    std::map<std::string, std::string> vars;
  } cases[] = {
      {"alone", {{"TQMONGOMETRICS_API_CONFIG", handed_over}}},
      {"with a marker",
       {{"TQMONGOMETRICS_API_CONFIG", handed_over}, {"TQMONGOMETRICS_HEAP_RESTART", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = Env();
    env.insert(c.vars.begin(), c.vars.end());
    AgentProcess& agent = Run(args, env);
    const std::optional<int> rc = agent.WaitExit(30s);
    ASSERT_TRUE(rc.has_value()) << agent.Log();
    EXPECT_EQ(*rc, 7) << agent.Log();
    EXPECT_NE(agent.Log().find("failed to get config from the API:"), std::string::npos)
        << agent.Log();
  }
}

// A configuration file that is not valid JSON ends the start-up with the file, line and column,
// and never shows the values it holds.
TEST_F(AgentTest, ConfigFileSyntaxError) {
  const std::string conf = dir_ + "/agent.conf";
  std::ofstream(conf) << "{\n  \"api-token\": \"s3cret-t0ken-value\",\n  \"host-id\": 4242,,\n}\n";
  std::vector<std::string> args = Args();
  for (std::string& a : args) {
    if (a == "--config-file=") a = "--config-file=" + conf;
  }
  AgentProcess& agent = Run(args, Env(/*token=*/false));
  std::optional<int> rc = agent.WaitExit(10s);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 1);
  const std::string log = agent.Log();
  EXPECT_NE(log.find(conf), std::string::npos) << log;
  EXPECT_NE(log.find("line 3"), std::string::npos) << log;
  EXPECT_NE(log.find("column"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

// Every option that a unit multiplies (sizes, periods, rates, limits) at the smallest value it
// takes, at -1, 0 and the largest, with the log in a file: the agent starts, reads the server's
// log and stops in order. Only the sanitizer build runs it, where UBSan ends the agent at the
// first overflow. The options run in groups: an option that can switch a part off at one of its
// limits (no objects to list, a threshold or interval of 0, an abort time of 0, a rate that lets
// nothing through) never shares a run with an option that sizes or times that part, which would
// then never be used. `profiling` at the largest period posts no profile at all (a wait that
// wrapped round into the past posted hundreds a second).
TEST_F(AgentTest, NumericOptionsAtTheirLimitsNeitherOverflowNorEndTheAgent) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "only meaningful under the sanitizers";
#endif
  StartRecordedLoad();
  const std::string log_file = dir_ + "/log/tq-mongo-metrics_" + std::to_string(kHost) + ".log";
  const struct {
    const char* name;
    const char* integer;
    const char* duration;
    const char* real;
  } limits[] = {
      {"smallest", "-9223372036854775808", "-2562047h47m16.854775808s", "-1.7976931348623157e+308"},
      {"-1", "-1", "-1ns", "-1"},
      {"0", "0", "0s", "0"},
      {"largest", "9223372036854775807", "2562047h47m16.854775807s", "1.7976931348623157e+308"},
  };
  const struct {
    const char* name;
    std::vector<const char*> integers;
    std::vector<const char*> durations;
    std::vector<const char*> reals;
    const char* profile;  // the profile type whose period is the duration
  } groups[] = {
      // Sizes and periods. The one that switches a part off at 0, max-sample-slots (the
      // sampling by interval, the digest-rate check), runs beside no option of that part.
      {"sizes and periods",
       {"log-max-size", "max-digest-length", "max-query-slots", "max-sample-slots", "max-tag-slots",
        "max-sample-length", "max-important-sample-length", "get-tables-per-int",
        "get-table-data-per-int", "update-variables"},
       {"fault-duration", "fault-interlude", "robust-timeout", "event-resend-period",
        "get-databases-int", "get-tables-int"},
       {"robust-rate"},
       "cpu"},
      // Switches of the size listing (no objects), the connection and long-running events (a
      // threshold of 0) and the samples (no family long enough), and log-max-backups, which
      // counts only where log-max-size (its default here) rotates the log.
      {"switches",
       {"top-table-limit", "top-schema-limit", "max-db-conns-threshold", "log-max-backups"},
       {"long-running-event-threshold"},
       {"sample-min-family-time"},
       "heap"},
      // Rates and limits that can let nothing through, in parts the switches above leave alone.
      {"rates",
       {"sample-rate-limit"},
       {"time-size-abort"},
       {"sample-interval", "max-avg-digest-rate"},
       nullptr},
  };
  const std::string profiles = "/api/v2/hosts/{host}/agents/{agent}/profiles/{kind}";
  for (const auto& g : groups) {
    for (const auto& l : limits) {
      SCOPED_TRACE(fmt::format("{} at {}", g.name, l.name));
      // A fault file of another agent, which the fault tracker judges by its age and
      // fault-interlude.
      std::ofstream(dir_ + "/log/tq-other-metrics-1.fault") << "{}";
      aggr_->Take();
      api_->ClearRequests();
      std::vector<std::string> args = Args({"--enable-offhost=slow-log", "--log-type=file"});
      for (const char* name : g.integers) args.push_back(fmt::format("--{}={}", name, l.integer));
      for (const char* name : g.durations) args.push_back(fmt::format("--{}={}", name, l.duration));
      for (const char* name : g.reals) args.push_back(fmt::format("--{}={}", name, l.real));
      if (g.profile != nullptr) {
        args.push_back(fmt::format("--profiling={}/{}", g.profile, l.duration));
      }
      AgentProcess& agent = Run(args, Env());
      EXPECT_TRUE(WaitForPoint("agents.tq_mongo_metrics.slowlog.fetched_lines.tput", 30s))
          << agent.Log() << Slurp(log_file);
      EXPECT_TRUE(WaitForPoint("mongo.processlist.total_inprog", 10s));
      if (g.profile != nullptr && std::string_view(l.name) == "largest") {
        EXPECT_EQ(api_->RequestsTo("POST", profiles).size(), 0u);
      }
      agent.Signal(SIGTERM);
      const std::optional<int> rc = agent.WaitExit(10s);
      ASSERT_TRUE(rc.has_value()) << "agent still running after SIGTERM";
      const std::string log = agent.Log() + Slurp(log_file);
      EXPECT_EQ(*rc, 0) << log;
      EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
      EXPECT_NE(log.find(CleanExitLine(agent.pid())), std::string::npos) << log;
      agents_.clear();
      std::filesystem::remove(log_file);
    }
  }
}

// The points of `datagrams`, in order.
std::vector<support::AggregatorPoint> PointsOf(
    const std::vector<support::AggregatorDatagram>& datagrams) {
  std::vector<support::AggregatorPoint> out;
  for (const support::AggregatorDatagram& d : datagrams) {
    out.insert(out.end(), d.points.begin(), d.points.end());
  }
  return out;
}

// The CPUs a thread may run on (from its status file), or "" when it is gone.
std::string CpusAllowed(const std::string& status_path) {
  std::ifstream in(status_path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Cpus_allowed_list:", 0) == 0) return line.substr(line.find(':') + 1);
  }
  return "";
}

// The agent's tasks share one processor in the sense that at most one runs its code at a time,
// not by a fixed CPU: two agents on one host run where the host lets them, as any process does.
TEST_F(AgentTest, TwoAgentsOnOneHostArePinnedToNoCpu) {
  StartMongo(Role::kStandalone);
  std::vector<std::string> second = Args();
  second[0] = "--host-id=" + std::to_string(kHost + 1);
  AgentProcess& a = Run();
  AgentProcess& b = Run(second, Env());
  ASSERT_TRUE(a.WaitForLog("Mongo Role mongod", 20s)) << a.Log();
  ASSERT_TRUE(b.WaitForLog("Mongo Role mongod", 20s)) << b.Log();
  const std::string mine = CpusAllowed("/proc/self/status");
  ASSERT_FALSE(mine.empty());
  for (AgentProcess* agent : {&a, &b}) {
    int threads = 0;
    for (const auto& t :
         std::filesystem::directory_iterator("/proc/" + std::to_string(agent->pid()) + "/task")) {
      const std::string allowed = CpusAllowed(t.path().string() + "/status");
      if (allowed.empty()) continue;  // ended meanwhile
      ++threads;
      EXPECT_EQ(allowed, mine) << t.path();
    }
    EXPECT_GT(threads, 1);
  }
  StopCleanly(a);
  StopCleanly(b);
}

// A server that stops answering holds up the status poller only: the agent's own metrics come
// every second, no other task loses a tick, and an event of the replica-set tracker reaches the
// service meanwhile.
TEST_F(AgentTest, AHungServerHoldsUpOnlyTheTaskWaitingForIt) {
  StartMongo(Role::kReplicaSetMember);
  AgentProcess& agent = Run();
  ASSERT_TRUE(WaitForPoint("mongo.repl.in_error", 20s)) << agent.Log();
  ASSERT_TRUE(WaitForPoint("mongo.status.uptime", 20s)) << agent.Log();
  mongo_->SetDelay("serverStatus", 8s);
  std::this_thread::sleep_for(1500ms);  // the poller is now waiting for its reply
  aggr_->Take();
  api_->ClearRequests();
  mongo_->SetMemberState("SECONDARY");
  std::this_thread::sleep_for(5s);
  const std::vector<support::AggregatorPoint> points = PointsOf(aggr_->Take());
  std::set<uint32_t> traffic;
  std::set<uint32_t> status;
  double dropped_elsewhere = 0;
  for (const support::AggregatorPoint& p : points) {
    if (p.name == "agents.tq_mongo_metrics.api.total.req_count") traffic.insert(p.timestamp);
    if (p.name == "mongo.status.uptime") status.insert(p.timestamp);
    const std::string suffix = ".dropped_ticks";
    if (EndsWith(p.name, suffix) && p.name != "agents.tq_mongo_metrics.dropped_ticks" &&
        p.name != "agents.tq_mongo_metrics.getstatus.dropped_ticks") {
      dropped_elsewhere = std::max(dropped_elsewhere, p.value);
    }
  }
  EXPECT_GE(traffic.size(), 4u) << "self-metrics stopped while the server hung";
  EXPECT_TRUE(status.empty());  // the status poller waits for its reply
  EXPECT_EQ(dropped_elsewhere, 0) << "a task other than the status poller lost ticks";
  bool state_change = false;
  for (const auto& r : api_->RequestsTo("POST", "/api/v2/events")) {
    state_change |= r.body.find("Replica Set State Change") != std::string::npos;
  }
  EXPECT_TRUE(state_change) << agent.Log();
  mongo_->ClearRules();
  EXPECT_TRUE(WaitForPoint("mongo.status.uptime", 20s)) << agent.Log();
  StopCleanly(agent);
}

// A service that holds the digest uploads for seconds leaves the status points to come every
// second.
TEST_F(AgentTest, AHungApiLeavesTheStatusPointsEverySecond) {
  StartMongo(Role::kStandalone, {}, [](mongoreplay::Server::Options& o) {
    o.server_log = Fixtures() + "/logs/json/hatchet/sample-mongod_6.0.11.log.gz";
    o.server_log_rate = 400;
  });
  AgentProcess& agent = Run({"--enable-offhost=slow-log"});
  ASSERT_TRUE(WaitForPoint("mongo.status.uptime", 20s)) << agent.Log();
  ASSERT_FALSE(api_->WaitForRequests("PUT", "/api/v2/queries", 1, 20s).empty()) << agent.Log();
  support::ApiStandin::Reply held;
  held.delay = 8s;
  api_->SetReply("*", "/api/v2/queries", held);
  api_->SetReply("*", "/api/v2/queries/{what}", held);
  api_->ClearRequests();
  ASSERT_FALSE(api_->WaitForRequests("PUT", "/api/v2/queries", 1, 20s).empty()) << agent.Log();
  aggr_->Take();
  std::this_thread::sleep_for(5s);
  std::set<uint32_t> status;
  for (const support::AggregatorPoint& p : PointsOf(aggr_->Take())) {
    if (p.name == "mongo.status.uptime") status.insert(p.timestamp);
  }
  EXPECT_GE(status.size(), 4u) << agent.Log();
  api_->ClearReplies();
  std::this_thread::sleep_for(4s);  // the held uploads are answered
  StopCleanly(agent);
}

}  // namespace
}  // namespace tq::e2e
