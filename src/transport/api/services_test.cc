// The endpoints of the API client, against the service stand-in over real HTTP and HTTPS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/config/config.h"
#include "support/api_standin.h"
#include "transport/api/api_testing.h"
#include "transport/api/client.h"
#include "transport/api/gzip.h"

namespace tq::api {
namespace {

using support::ApiStandin;
using ::testing::HasSubstr;
using testing::kToken;
using Json = nlohmann::json;
using StringMap = std::map<std::string, std::string>;

using ServicesTest = testing::ClientFixture;

INSTANTIATE_TEST_SUITE_P(Schemes, ServicesTest, ::testing::Bool(), testing::SchemeName);

// Every endpoint this program calls: the request the service sees, and what the reply gives.
TEST_P(ServicesTest, CalledEndpoints) {
  standin_->SetAgentConfig({{"log-level", "debug"}});
  standin_->SetCredentials(12, "mongo", {{"user", "u"}, {"pass", "p"}});
  standin_->AddHost({{"id", 12}, {"name", "db1"}, {"description", "primary"}});
  standin_->AddHost({{"id", 13}, {"name", "db2"}});

  AgentStatus status;
  status.Pid = 7;
  status.Tasks.emplace();
  const std::vector<AgentFeature> features{{"Query Sampling", "d", "Ok", "info", "", {}, {}}};
  Assert a;
  a.Host = 12;
  a.Condition = "agent.db.connection";
  Event ev;
  ev.Type = "Agent Startup";
  ev.Digest = 1234;
  Query q;
  q.Id = 18446744073709551615u;
  QuerySample sample;
  sample.Query = 5;
  sample.Text = "abc";
  TagsPayload tags;
  tags.Additions = std::vector<Tag>{{"env", "prod"}};

  struct Case {
    std::string name;
    std::function<Outcome()> call;
    std::string method;
    std::string target;  // after /api/v2
    Json body;           // the decoded body; null: none
  };
  StringMap got_map;
  std::vector<Host> got_hosts;
  int64_t got_cluster = -1;
  const Case cases[] = {
      {"CheckIn", [&] { return client_->Agents.CheckIn(12, "tq-mongo-metrics", status); }, "POST",
       "/hosts/12/agents/tq-mongo-metrics/checkin",
       Json::parse(R"({"pid":7,"version":"","started":0,"sha":"","ts":0,"tasks":[]})")},
      {"PublishFeatures",
       [&] { return client_->Agents.PublishFeatures(12, "tq-mongo-metrics", features); }, "POST",
       "/hosts/12/agents/tq-mongo-metrics/features",
       Json::parse(R"([{"name":"Query Sampling","description":"d","state":"Ok",
                        "severity":"info","extra":"","ts":0}])")},
      {"GetConfig",
       [&]() -> Outcome {
         auto r = client_->Agents.GetConfig(12, "tq-mongo-metrics");
         got_map = r.value;
         return r;
       },
       "GET", "/hosts/12/agents/tq-mongo-metrics/config", Json::object()},
      {"SendProfile",
       [&] { return client_->Agents.SendProfile(12, "tq-mongo-metrics", "heap", "abc"); }, "POST",
       "/hosts/12/agents/tq-mongo-metrics/profiles/heap", Json("YWJj")},
      {"Asserts.Create", [&] { return client_->Asserts.Create({a}); }, "POST", "/asserts/asserts",
       Json::parse(R"([{"id":0,"host":12,"assertType":0,"checkTs":0,"lastSeen":0,"passed":false,
                        "suppressed":0,"userSuppressed":0,"condition":"agent.db.connection",
                        "message":"","severity":""}])")},
      {"Events.Create", [&] { return client_->Events.Create(ev); }, "POST", "/events",
       Json::parse(R"({"start":0,"uuid":"","host":0,"type":"Agent Startup","group":"system",
                       "metric":"","duration":0,"level":"","score":0,"digest":"1234",
                       "message":"","meta":""})")},
      {"Hosts.List",
       [&]() -> Outcome {
         auto r = client_->Hosts.List({{{"id", 99}, {"name", "db1"}}, {{"id", 12}}});
         got_hosts = r.value;
         return r;
       },
       "GET", "/hosts?id=12&name=db1", Json::object()},
      {"ModifyProperties",
       [&] {
         return client_->Hosts.ModifyProperties(12, Json{{"description", "d"}});
       },
       "PUT", "/hosts/12", Json{{"description", "d"}}},
      {"PutConfig",
       [&] {
         return client_->Hosts.PutConfig(12, {{"replState", "PRIMARY"}});
       },
       "PUT", "/hosts/12/config", Json{{"replState", "PRIMARY"}}},
      {"GetCredentials",
       [&]() -> Outcome {
         auto r = client_->Hosts.GetCredentials(12, "mongo");
         got_map = r.value;
         return r;
       },
       "GET", "/hosts/12/credentials?type=mongo", Json::object()},
      {"SetCredentials",
       [&] {
         return client_->Hosts.SetCredentials(12, "mongo", {{"user", "m"}});
       },
       "PUT", "/hosts/12/credentials?type=mongo", Json{{"user", "m"}}},
      {"ReportVariables",
       [&] {
         return client_->Hosts.ReportVariables(40, {{"version", "7.0.2"}});
       },
       "PUT", "/hosts/40/variables", Json{{"version", "7.0.2"}}},
      {"SetCluster",
       [&]() -> Outcome {
         auto r = client_->Hosts.SetCluster(12, " \trs0\n ");
         got_cluster = r.value;
         return r;
       },
       "PUT", "/hosts/12/cluster", Json{{"name", "rs0"}}},
      {"ModifyTags", [&] { return client_->Hosts.ModifyTags(12, tags); }, "PUT", "/hosts/12/tags",
       Json::parse(R"({"additions":[{"key":"env","value":"prod"}],"removals":null})")},
      {"BulkCreate", [&] { return client_->Queries.BulkCreate({q}); }, "PUT", "/queries",
       Json::parse(R"([{"id":"18446744073709551615","created":0,"type":"","digest":"",
                        "tags":null}])")},
      {"AddSamples", [&] { return client_->Queries.AddSamples({sample}); }, "POST",
       "/queries/samples",
       Json::parse(R"([{"query":"5","db":"","user":"","origin":"","applicationName":"",
                        "host":0,"ts":0,"latency":0,"text":"YWJj","truncated":false,
                        "FailedRules":null}])")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->ClearRequests();
    Outcome out = c.call();
    EXPECT_TRUE(out.ok()) << out.ErrorText();
    ASSERT_EQ(standin_->Requests().size(), 1u);
    const ApiStandin::Request req = Last();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.target, "/api/v2" + c.target);
    EXPECT_EQ(req.Header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    // Every JSON body goes out compressed, "{}" on a GET too.
    EXPECT_EQ(req.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(req.Json(), c.body) << req.body;
    if (c.name == "GetConfig") {
      EXPECT_EQ(got_map, (StringMap{{"log-level", "debug"}}));
    }
    if (c.name == "GetCredentials") {
      EXPECT_EQ(got_map, (StringMap{{"pass", "p"}, {"user", "u"}}));
    }
  }
  ASSERT_EQ(got_hosts.size(), 1u);
  EXPECT_EQ(got_hosts[0].ID, 12u);
  EXPECT_EQ(got_hosts[0].Name, "db1");
  EXPECT_EQ(got_hosts[0].Description, "primary");
  EXPECT_EQ(got_cluster, standin_->ClusterId("rs0"));
  EXPECT_EQ(standin_->Credentials(12, "mongo"), (StringMap{{"user", "m"}}));
  // The caller's event now holds the default group.
  EXPECT_EQ(ev.Group, "system");
}

TEST_P(ServicesTest, EventGroupIsKeptWhenSet) {
  Event ev;
  ev.Group = "faults";
  ASSERT_TRUE(client_->Events.Create(ev).ok());
  EXPECT_EQ(Last().Json()["group"], "faults");
  EXPECT_EQ(ev.Group, "faults");
}

TEST_P(ServicesTest, ReportConfigMasksSecrets) {
  // From the option registry, as the start-up reports it.
  config::Config cfg;
  cfg.Name = "tq-test";
  cfg.Init();
  std::string token = "tok-secret", key = "abc", empty_key, plain = "abc", secret = "abc",
              proxy = "socks5://user:pw@127.0.0.1:1080", api = "https://127.0.0.1/api";
  cfg.Add(&token, "api-token", "token");
  cfg.Add(&key, "secret-key", "a secret");
  cfg.Add(&empty_key, "secret-empty", "an empty secret");
  cfg.Add(&plain, "plain", "plain");
  cfg.Add(&secret, "secret", "not a secret- option");
  cfg.Add(&proxy, "proxy-uri", "proxy");
  cfg.Add(&api, "api-uri", "api");
  cfg.Sensitive({"api-token"});
  ASSERT_TRUE(cfg.Parse({"-plain=abc"}).ok());
  const ConfigData data = ConfigDataFromOptions(cfg.CurrentConfig());

  // Also a sensitive value that arrives in clear, and addresses with passwords in clear: holding
  // blanks, ':', '@', ',' and what a URL parser would read as a port and a path, and an
  // aggregator list of two.
  ConfigData given = data;
  (*given.Elems)["extra-token"] = ConfigElem{std::string("clear"), "api", true};
  (*given.Elems)["binding"] =
      ConfigElem{std::string("mongodb://mon:12/pa,SS7 x@127.0.0.1:27017/"), "cmdline", false};
  (*given.Elems)["security-gateway"] =
      ConfigElem{std::string("https://g:12/GW7 a:b@c @gw.test/"), "environ", false};
  (*given.Elems)["aggr-uri"] =
      ConfigElem{std::string("udp://a:AG7 x@h1:8034,udp://b:AG8 y@h2:8034"), "cfgfile", false};

  ASSERT_TRUE(client_->Agents.ReportConfig(12, "tq-mongo-metrics", given).ok());
  const ApiStandin::Request req = Last();
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.target, "/api/v2/hosts/12/agents/tq-mongo-metrics/config/current?version=1");
  const Json elems = req.Json()["Elems"];
  EXPECT_EQ(elems["api-token"], Json::parse(R"({"value":"<sensitive>","sensitive":true})"));
  EXPECT_EQ(elems["secret-key"], Json::parse(R"({"value":"secret"})"));
  EXPECT_EQ(elems["secret-empty"], Json::parse(R"({"value":""})"));
  EXPECT_EQ(elems["secret"], Json::parse(R"({"value":"abc"})"));
  EXPECT_EQ(elems["plain"], Json::parse(R"({"value":"abc","source":"args"})"));
  EXPECT_EQ(elems["proxy-uri"], Json::parse(R"({"value":"socks5://user:****@127.0.0.1:1080"})"));
  EXPECT_EQ(elems["api-uri"], Json::parse(R"({"value":"https://127.0.0.1/api"})"));
  EXPECT_EQ(elems["extra-token"],
            Json::parse(R"({"value":"<sensitive>","source":"api","sensitive":true})"));
  EXPECT_EQ(elems["binding"],
            Json::parse(R"({"value":"mongodb://mon:****@127.0.0.1:27017/","source":"cmdline"})"));
  EXPECT_EQ(elems["security-gateway"],
            Json::parse(R"({"value":"https://g:****@gw.test/","source":"environ"})"));
  EXPECT_EQ(elems["aggr-uri"],
            Json::parse(R"({"value":"udp:****@h1:8034,udp:****@h2:8034","source":"cfgfile"})"));
  for (const char* secret : {"SS7", "GW7", "AG7", "AG8"}) {
    EXPECT_THAT(req.body, ::testing::Not(HasSubstr(secret)));
  }
  EXPECT_THAT(req.body, ::testing::Not(HasSubstr("tok-secret")));
  EXPECT_THAT(req.body, ::testing::Not(HasSubstr("pw@")));
  // The caller's data is unchanged, and the bytes count under "hosts".
  EXPECT_EQ((*given.Elems)["extra-token"].Value, "clear");
  EXPECT_EQ((*given.Elems)["secret-key"].Value, "abc");
  EXPECT_EQ(client_->GetStats().bytes_by_segment.count("hosts"), 1u);
}

TEST_P(ServicesTest, CredentialsNeedAType) {
  auto got = client_->Hosts.GetCredentials(12, "");
  EXPECT_EQ(got.ErrorText(), "empty host type");
  EXPECT_FALSE(got.response);
  EXPECT_EQ(client_->Hosts.SetCredentials(12, "", {{"user", "u"}}).ErrorText(), "empty host type");
  EXPECT_TRUE(standin_->Requests().empty());
  EXPECT_EQ(client_->GetStats().requests, 0u);
}

TEST_P(ServicesTest, SetClusterReplies) {
  struct Case {
    std::string name;
    std::optional<ApiStandin::Reply> reply;  // none: the stand-in's own answer
    bool dry_run;
    int64_t id;
    std::string error;
  };
  const Case cases[] = {
      {"200 with an id", ApiStandin::Reply::Json(200, R"({"cluster":42})"), false, 42, "<nil>"},
      {"id 0", ApiStandin::Reply::Json(200, R"({"cluster":0,"other":7})"), false, 0, "<nil>"},
      {"201 counts as success", ApiStandin::Reply::Json(201, R"({"cluster":7})"), false, 7,
       "<nil>"},
      {"negative id", ApiStandin::Reply::Json(200, R"({"cluster":-1})"), false, 0,
       "cluster field invalid or not present"},
      {"missing key", ApiStandin::Reply::Json(200, R"({"id":3})"), false, 0,
       "cluster field invalid or not present"},
      {"204 without body", ApiStandin::Reply::Json(204, ""), false, 0,
       "cluster field invalid or not present"},
      {"a text value fails to decode", ApiStandin::Reply::Json(200, R"({"cluster":1,"x":"y"})"),
       false, 0, "json: cannot unmarshal string into Go value of type int64"},
      {"dry run", std::nullopt, true, 0, "cluster field invalid or not present"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) standin_->SetReply("PUT", "/api/v2/hosts/{host}/cluster", *c.reply);
    client_->SetReadOnly(c.dry_run);
    OutcomeOf<int64_t> r = client_->Hosts.SetCluster(12, "rs0");
    EXPECT_EQ(r.value, c.id);
    EXPECT_EQ(r.ErrorText(), c.error);
    EXPECT_TRUE(r.response);
  }
  // A failed call gives id 0 and its own error.
  standin_->SetReply("PUT", "/api/v2/hosts/{host}/cluster",
                     ApiStandin::Reply::Json(503, R"({"cluster":9})"));
  client_->SetReadOnly(false);
  OutcomeOf<int64_t> r = client_->Hosts.SetCluster(12, "rs0");
  EXPECT_EQ(r.value, 0);
  EXPECT_THAT(r.ErrorText(), HasSubstr("HTTP Status Code: 503 Service Unavailable [sending "));
}

// The endpoints this program does not call, briefly.
TEST_P(ServicesTest, OtherEndpoints) {
  struct Case {
    std::string name;
    std::function<Outcome()> call;
    std::string method;
    std::string target;
  };
  Command cmd;
  cmd.Id = 31;
  SampleFilter filter;
  filter.Query = 9;
  filter.Hosts = {1, 2};
  filter.From = 10;
  filter.Until = 20;
  filter.NestText = true;
  const Case cases[] = {
      {"Agents.List", [&] { return client_->Agents.List(12, "a b&c"); }, "GET",
       "/hosts/12/agents?binSet=a+b%26c"},
      {"Agents.List without bin set", [&] { return client_->Agents.List(12, ""); }, "GET",
       "/hosts/12/agents"},
      {"Agents.Put", [&] { return client_->Agents.Put(12, {Agent{}}); }, "PUT", "/hosts/12/agents"},
      {"ListCommands", [&] { return client_->Agents.ListCommands(12, "ag"); }, "GET",
       "/hosts/12/agents/ag/commands"},
      {"UpdateCommand", [&] { return client_->Agents.UpdateCommand(12, "ag", cmd); }, "PUT",
       "/hosts/12/agents/ag/commands/31"},
      {"SetConfig",
       [&] {
         return client_->Agents.SetConfig(12, "ag", {{"a", "b"}});
       },
       "PUT", "/hosts/12/agents/ag/config"},
      {"GetCurrentConfig", [&] { return client_->Agents.GetCurrentConfig(12, "ag"); }, "GET",
       "/hosts/12/agents/ag/config/current"},
      {"DeleteStorageValue", [&] { return client_->Agents.DeleteStorageValue(12, "ag", "k"); },
       "DELETE", "/hosts/12/agents/ag/storage/k"},
      {"Hosts.Create", [&] { return client_->Hosts.Create(Host{}); }, "POST", "/hosts"},
      {"Hosts.Delete", [&] { return client_->Hosts.Delete(12); }, "DELETE", "/hosts/12"},
      {"RegisterMultiple", [&] { return client_->Hosts.RegisterMultiple({}); }, "PUT",
       "/hosts?multi=true"},
      {"Hosts.GetConfig", [&] { return client_->Hosts.GetConfig(12); }, "GET", "/hosts/12/config"},
      {"AddSeries", [&] { return client_->Metrics.AddSeries({}); }, "POST", "/metrics/series"},
      {"Ping", [&] { return client_->Ping.Ping(); }, "HEAD", "/ping"},
      {"AuthPing", [&] { return client_->Ping.AuthPing(); }, "HEAD", "/ping?auth=1"},
      {"Queries.Create", [&] { return client_->Queries.Create(Query{}); }, "POST", "/queries"},
      {"ListSamples", [&] { return client_->Queries.ListSamples(filter); }, "GET",
       "/queries/samples?from=10&host=1%2C2&nest=text&query=9&until=20"},
      {"AddDeadlocks", [&] { return client_->Queries.AddDeadlocks({}); }, "PUT",
       "/queries/deadlocks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->ClearRequests();
    Outcome out = c.call();
    EXPECT_TRUE(out.ok()) << out.ErrorText();
    ASSERT_EQ(standin_->Requests().size(), 1u);
    EXPECT_EQ(Last().method, c.method);
    EXPECT_EQ(Last().target, "/api/v2" + c.target);
  }
}

TEST_P(ServicesTest, CompressedSeries) {
  std::vector<HostMetrics> series(1);
  series[0].Host = 12;
  series[0].Metrics =
      std::vector<MetricSeries>{{"m", ts::Ts(5), std::vector<MetricPoint>{{1, 2.5}}}};
  kit::Result<std::string> gz = client_->Metrics.GetSeriesCompressed(series);
  ASSERT_TRUE(gz.ok());
  kit::Result<std::vector<HostMetrics>> back = client_->Metrics.UncompressSeries(*gz);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(EncodeJson(*back).value(), EncodeJson(series).value());
  EXPECT_FALSE(client_->Metrics.UncompressSeries("not gzip").ok());

  // Bytes already compressed go out unchanged, as they read.
  ASSERT_TRUE(client_->Metrics.AddSeriesCompressed(std::string_view(*gz)).ok());
  ApiStandin::Request req = Last();
  EXPECT_EQ(req.raw_body, *gz);
  EXPECT_EQ(req.Header("Content-Encoding"), "gzip");
  EXPECT_TRUE(req.chunked);
  // A list is compressed by the client.
  ASSERT_TRUE(client_->Metrics.AddSeriesCompressed(series).ok());
  EXPECT_EQ(Last().Json(), Json::parse(R"([{"host": 12, "metrics": [{"name": "m",
      "startts": 5, "points": [{"X": 1, "Y": 2.5}]}]}])"));
}

TEST_P(ServicesTest, WaitExclusionRefresh) {
  struct Case {
    std::optional<std::string> header;
    int64_t refresh;
  };
  const Case cases[] = {{"max-age=120", 120}, {"max-age=0", 86400},  {"max-age=x", 86400},
                        {"no-cache", 86400},  {std::nullopt, 86400}, {"max-age=+7", 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    ApiStandin::Reply reply = ApiStandin::Reply::Json(200, R"({"data":["a","b"]})");
    if (c.header) reply.headers.emplace_back("X-TQ-Wait-Exclusion-Refresh", *c.header);
    standin_->SetReply("GET", "/api/v2/queries/waits/exclusions", reply);
    auto r = client_->Queries.GetWaitTypeExclusions({"mongo", "admin", "7.0"});
    ASSERT_TRUE(r.ok()) << r.ErrorText();
    EXPECT_EQ(r.value.types, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.value.refresh_seconds, c.refresh);
    EXPECT_EQ(Last().target,
              "/api/v2/queries/waits/exclusions?dbName=admin&dbVersion=7.0&hostType=mongo");
  }
  standin_->SetReply("GET", "/api/v2/queries/waits/exclusions", ApiStandin::Reply::Json(500, ""));
  EXPECT_EQ(client_->Queries.GetWaitTypeExclusions({}).value.refresh_seconds, 0);
}

TEST_P(ServicesTest, HostIdChecks) {
  struct Case {
    std::string reply;
    std::string error;
  };
  const std::string token = kToken;
  const Case cases[] = {
      {R"({"id":5,"hash":"h","env":2})", "<nil>"},
      {R"({"id":5,"hash":"","env":2})", "invalid API response: blank Hash"},
      {R"({"id":5,"hash":")" + token + R"(","env":2})",
       "invalid API response: expected ID=0 for invariant token"},
      {R"({"id":0,"hash":")" + token + R"(","env":2})", "<nil>"},
      {R"({"id":5,"hash":"h","env":0})", "invalid API response: expected Env>0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    standin_->SetReply("GET", "/api/v2/installtokens", ApiStandin::Reply::Json(200, c.reply));
    OutcomeOf<HostID> r = client_->Tokens.GetHostID();
    EXPECT_EQ(r.ErrorText(), c.error);
    EXPECT_EQ(r.value.Hash, Json::parse(c.reply)["hash"].get<std::string>());
  }
}

TEST_P(ServicesTest, PingStatus) {
  standin_->SetReply("HEAD", "/api/v2/ping", ApiStandin::Reply::Json(404, ""));
  EXPECT_EQ(client_->Ping.Ping().ErrorText(), "HTTP Status Code: 404 Not Found [sending 0 bytes]");
  standin_->SetReply("HEAD", "/api/v2/ping", ApiStandin::Reply::Json(204, ""));
  EXPECT_TRUE(client_->Ping.Ping().ok());
}

}  // namespace
}  // namespace tq::api
