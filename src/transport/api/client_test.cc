// The request conventions of the API client, against the service stand-in over real HTTP and
// HTTPS on loopback.
#include "transport/api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/capture.h"
#include "support/api_standin.h"
#include "transport/api/api_testing.h"
#include "transport/api/gzip.h"

namespace tq::api {
namespace {

using support::ApiStandin;
using ::testing::HasSubstr;
using testing::kToken;
using testing::RecordingLogger;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr char kCheckin[] = "/api/v2/hosts/{host}/agents/{agent}/checkin";

AgentStatus SampleStatus() {
  AgentStatus s;
  s.Pid = 4242;
  s.Version = "1.2.3 <beta> & more";
  s.Started = ts::Ts(1700000000);
  s.Sha = "abc";
  s.Ts = ts::Ts(1700000060);
  s.Tasks = std::vector<AgentTaskStatus>{{"getStatus", "OK", "", ts::Ts(1700000059)}};
  return s;
}

using ClientTest = testing::ClientFixture;

INSTANTIATE_TEST_SUITE_P(Schemes, ClientTest, ::testing::Bool(), testing::SchemeName);

TEST_P(ClientTest, PostsGzippedJsonWithTheDefaultHeaders) {
  const AgentStatus status = SampleStatus();
  Outcome out = client_->Agents.CheckIn(12, "tq-mongo-metrics", status);
  ASSERT_TRUE(out.ok()) << out.ErrorText();
  ASSERT_TRUE(out.response);
  EXPECT_EQ(out.response->status, "200 OK");

  const ApiStandin::Request req = Only();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/v2/hosts/12/agents/tq-mongo-metrics/checkin");
  EXPECT_EQ(req.version, 11u);
  EXPECT_EQ(req.tls, GetParam());
  EXPECT_EQ(req.Header("Accept"), "application/json");
  EXPECT_EQ(req.Header("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(req.Header("Pragma"), "no-cache");
  EXPECT_EQ(req.Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(req.Header("User-Agent"), "tessaloquin-go-api-client/v0.2.4");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(req.Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(req.HeaderCount("Accept"), 1u);
  EXPECT_FALSE(req.Header("Expect"));
  EXPECT_FALSE(req.chunked);
  EXPECT_EQ(req.Header("Content-Length"), std::to_string(req.raw_body.size()));
  // The body is the record's JSON form, with HTML characters escaped.
  EXPECT_EQ(req.Json(), nlohmann::json::parse(R"({"pid": 4242, "version": "1.2.3 <beta> & more",
      "started": 1700000000, "sha": "abc", "ts": 1700000060,
      "tasks": [{"name": "getStatus", "status": "OK", "event": "", "ts": 1700000059}]})"));
  EXPECT_THAT(req.body, HasSubstr(R"("version":"1.2.3 \u003cbeta\u003e \u0026 more")"));

  // Its compressed length counts under the first path segment.
  TrafficStats stats = client_->GetStats();
  EXPECT_EQ(stats.requests, 1u);
  EXPECT_EQ(stats.bytes, req.raw_body.size());
  EXPECT_EQ(stats.bytes_by_segment, (std::map<std::string, uint64_t>{{"hosts", stats.bytes}}));
}

TEST_P(ClientTest, QueryParametersAreSortedAndFormEncoded) {
  struct Case {
    std::optional<Params> params;
    std::string target;
  };
  const Case cases[] = {
      {std::nullopt, "/api/v2/hosts"},
      {Params{}, "/api/v2/hosts"},
      {Params{{"b", "x y"}, {"a", "1"}}, "/api/v2/hosts?a=1&b=x+y"},
      {Params{{"k&=", "v/?#%+~"}}, "/api/v2/hosts?k%26%3D=v%2F%3F%23%25%2B~"},
  };
  for (const Case& c : cases) {
    standin_->ClearRequests();
    Outcome out =
        client_->makeRequest("GET", "/hosts", c.params ? &*c.params : nullptr, Body(), Target());
    ASSERT_TRUE(out.ok()) << out.ErrorText();
    EXPECT_EQ(Only().target, c.target);
  }
}

// A base URL written with a trailing '/' asks for the same path as one without, never "//".
TEST_P(ClientTest, ATrailingSlashOfTheBaseURLMakesNoEmptySegment) {
  const std::string api = standin_->api_uri();
  const std::string root = standin_->base_url();
  const struct {
    std::string base;
    std::string target;
  } cases[] = {
      {api, "/api/v2/hosts"}, {api + "/", "/api/v2/hosts"}, {api + "//", "/api/v2/hosts"},
      {root, "/v2/hosts"},    {root + "/", "/v2/hosts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    standin_->ClearRequests();
    SetBaseURL(c.base);
    std::shared_ptr<Client> client = NewClient(kToken);
    client->makeRequest("GET", "/hosts", nullptr, Body(), Target());
    EXPECT_EQ(Only().target, c.target);
  }
}

TEST_P(ClientTest, StatusAndReplyHandling) {
  struct Reply {
    int a = 0;
    std::string b;
  };
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    ApiStandin::Reply reply;
    Map before;         // the target before the call
    std::string error;  // expected error text; "{sent}" stands for the body bytes
    Map after;          // the target after the call
    int status;
  };
  const Case cases[] = {
      {"404 with a JSON body fills the target and fails",
       ApiStandin::Reply::Json(404, R"({"error":"gone"})"),
       {},
       "HTTP Status Code: 404 Not Found [sending {sent} bytes]",
       {{"error", "gone"}},
       404},
      {"204 without body leaves the target",
       ApiStandin::Reply::Json(204, ""),
       {{"k", "v"}},
       "",
       {{"k", "v"}},
       204},
      {"201 counts as success",
       ApiStandin::Reply::Json(201, R"({"k":"new"})"),
       {},
       "",
       {{"k", "new"}},
       201},
      {"500 without body",
       ApiStandin::Reply::Json(500, ""),
       {},
       "HTTP Status Code: 500 Internal Server Error [sending {sent} bytes]",
       {},
       500},
      {"garbage is a decoding error",
       ApiStandin::Reply::Json(200, "{nope"),
       {},
       "invalid character 'n' looking for beginning of object key string at offset 1",
       {},
       200},
      {"a value of the wrong type",
       ApiStandin::Reply::Json(200, R"({"k":5,"m":"x"})"),
       {},
       "json: cannot unmarshal number into Go value of type string",
       {{"k", ""}, {"m", "x"}},
       200},
      {"null empties a map", ApiStandin::Reply::Json(200, "null"), {{"k", "v"}}, "", {}, 200},
      {"blank body of declared length", ApiStandin::Reply::Json(200, "  "), {}, "EOF", {}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->ClearRequests();
    standin_->SetReply("PUT", "/api/v2/hosts/{host}/config", c.reply);
    Map target = c.before;
    const Map body{{"role", "primary"}};
    Outcome out = client_->makeRequest("PUT", "/hosts/3/config", nullptr, Body::Json(body),
                                       Target::Json(target));
    const ApiStandin::Request req = Only();
    std::string want = c.error;
    if (auto at = want.find("{sent}"); at != std::string::npos) {
      want.replace(at, 6, std::to_string(req.raw_body.size()));
    }
    EXPECT_EQ(out.ErrorText(), want.empty() ? "<nil>" : want);
    ASSERT_TRUE(out.response);
    EXPECT_EQ(out.response->status_code, c.status);
    EXPECT_EQ(target, c.after);
  }
}

// The error quotes the Location with its user information masked as an address option's is,
// also a password a URL parser would read as a port and a path.
TEST_P(ClientTest, RedirectsAreRefusedWithTheReply) {
  const struct {
    std::string location, shown;
  } cases[] = {
      {standin_->base_url() + "/elsewhere", standin_->base_url() + "/elsewhere"},
      {"http://u:12/QX9w@127.0.0.1:1/elsewhere", "http://u:****@127.0.0.1:1/elsewhere"},
  };
  for (const auto& c : cases) {
    standin_->ClearRequests();
    standin_->SetReply("POST", "/api/v2/events", ApiStandin::Reply::Redirect(c.location));
    Event ev;
    Outcome out = client_->Events.Create(ev);
    EXPECT_EQ(out.ErrorText(),
              "Post \"" + c.shown + "\": api-client does not follow HTTP redirects");
    ASSERT_TRUE(out.response);
    EXPECT_EQ(out.response->status_code, 302);
    EXPECT_EQ(standin_->Requests().size(), 1u);
  }
}

TEST_P(ClientTest, DryRunAnswersWritesWithoutSending) {
  client_->SetReadOnly(true);
  for (const char* method : {"PUT", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    std::map<std::string, std::string> target{{"k", "v"}};
    Outcome out = client_->makeRequest(method, "/hosts/1/config", nullptr, Body::Json(target),
                                       Target::Json(target));
    EXPECT_TRUE(out.ok());
    ASSERT_TRUE(out.response);
    EXPECT_EQ(out.response->status, "200 OK");
    EXPECT_EQ(out.response->status_code, 200);
    EXPECT_TRUE(out.response->header.Fields().empty());
    EXPECT_EQ(target, (std::map<std::string, std::string>{{"k", "v"}}));
  }
  EXPECT_TRUE(standin_->Requests().empty());
  EXPECT_EQ(client_->GetStats().requests, 0u);

  // Reads still go out.
  EXPECT_TRUE(client_->Hosts.GetCredentials(1, "mongo").ok());
  EXPECT_TRUE(client_->Ping.Ping().ok());
  EXPECT_EQ(standin_->Requests().size(), 2u);
  EXPECT_EQ(client_->GetStats().requests, 2u);
}

TEST_P(ClientTest, HeadNeverReadsIntoTheTarget) {
  standin_->SetReply("HEAD", "/api/v2/ping", ApiStandin::Reply::Json(200, R"({"k":"x"})"));
  std::map<std::string, std::string> target;
  Outcome out = client_->makeRequest("HEAD", "/ping", nullptr, Body(), Target::Json(target));
  EXPECT_TRUE(out.ok()) << out.ErrorText();
  EXPECT_TRUE(target.empty());
}

TEST_P(ClientTest, WarnsAboutRepliesNobodyRead) {
  auto logger = std::make_shared<RecordingLogger>();
  Event ev;

  // Without a logger: nothing.
  standin_->SetReply("POST", "/api/v2/events", ApiStandin::Reply::Json(200, "OK"));
  EXPECT_TRUE(client_->Events.Create(ev).ok());

  client_->Log = logger;
  EXPECT_TRUE(client_->Events.Create(ev).ok());
  // 80 bytes with a tab and a non-ASCII byte among the first 50.
  std::string long_body = "ab\tc\xc3\xa9\"q\\" + std::string(80 - 9, 'x');
  ASSERT_EQ(long_body.size(), 80u);
  standin_->SetReply("POST", "/api/v2/events", ApiStandin::Reply::Json(200, long_body));
  EXPECT_TRUE(client_->Events.Create(ev).ok());
  // A failed call does not warn.
  standin_->SetReply("POST", "/api/v2/events", ApiStandin::Reply::Json(500, "boom"));
  EXPECT_FALSE(client_->Events.Create(ev).ok());
  // An empty reply does not warn.
  standin_->SetReply("POST", "/api/v2/events", ApiStandin::Reply::Json(200, ""));
  EXPECT_TRUE(client_->Events.Create(ev).ok());

  EXPECT_EQ(logger->lines(),
            (std::vector<std::string>{R"(POST /events unexpected payload[2] "OK")",
                                      R"(POST /events unexpected payload[80] "ab.c..\"q\\)" +
                                          std::string(50 - 9, 'x') + "\""}));

  // Through the logging package, at WARN.
  log::ScopedCapture logs(log::kWarn);
  client_->Log = PackageLogger();
  standin_->SetReply("POST", "/api/v2/events", ApiStandin::Reply::Json(200, "OK"));
  EXPECT_TRUE(client_->Events.Create(ev).ok());
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{R"([WARN] POST /events unexpected payload[2] "OK")"}));
}

TEST_P(ClientTest, LongUnreadRepliesCloseTheirConnection) {
  auto logger = std::make_shared<RecordingLogger>();
  client_->Log = logger;
  Event ev;
  // A long reply, plain or compressed (the transport undoes the compression), is read only up
  // to 4 MiB of its bytes, then its connection is closed; a short one is read to its end, and
  // its connection carries the next call.
  ApiStandin::Reply plain = ApiStandin::Reply::Json(200, std::string(8 << 20, 'x'));
  ApiStandin::Reply compressed = ApiStandin::Reply::Json(200, std::string(16 << 20, 'x'));
  compressed.gzip = true;
  for (const ApiStandin::Reply& reply : {plain, compressed}) {
    standin_->SetReply("POST", "/api/v2/events", ApiStandin::Reply::Json(200, "OK"));
    ASSERT_TRUE(client_->Events.Create(ev).ok());
    standin_->SetReply("POST", "/api/v2/events", reply);
    ASSERT_TRUE(client_->Events.Create(ev).ok());
  }
  standin_->SetReply("POST", "/api/v2/events", ApiStandin::Reply::Json(200, "OK"));
  ASSERT_TRUE(client_->Events.Create(ev).ok());

  std::vector<uint64_t> connections;
  for (const auto& r : standin_->Requests()) connections.push_back(r.connection);
  EXPECT_EQ(connections, (std::vector<uint64_t>{1, 1, 2, 2, 3}));
  const std::string cut =
      "POST /events unexpected payload[4194304] \"" + std::string(50, 'x') + "\"";
  const std::string ok = R"(POST /events unexpected payload[2] "OK")";
  EXPECT_EQ(logger->lines(), (std::vector<std::string>{ok, cut, ok, cut, ok}));
}

TEST_P(ClientTest, ReplyHeadersAndMeta) {
  ApiStandin::Reply reply = ApiStandin::Reply::Json(200, R"({"user":"u"})");
  reply.headers = {{"X-Tq-Meta-Credential-Type", "mongo"},
                   {"X-TQ-META-Region", "eu"},
                   {"X-Tq-Meta-Region", "us"},
                   {"X-Other", "no"}};
  standin_->SetReply("GET", "/api/v2/hosts/{host}/credentials", reply);
  auto out = client_->Hosts.GetCredentials(7, "mongo");
  ASSERT_TRUE(out.ok()) << out.ErrorText();
  EXPECT_EQ(out.value, (std::map<std::string, std::string>{{"user", "u"}}));
  ASSERT_TRUE(out.response);
  EXPECT_EQ(out.response->Meta(),
            (std::map<std::string, std::string>{{"Credential-Type", "mongo"}, {"Region", "eu"}}));
}

// A body source that counts its closes.
class CountingSource : public ByteSource {
 public:
  explicit CountingSource(std::string bytes) : inner_(std::move(bytes)) {}
  kit::Result<size_t> Read(char* buf, size_t n) override { return inner_.Read(buf, n); }
  void Close() override { ++closes; }
  std::atomic<int> closes{0};

 private:
  MemorySource inner_;
};

TEST_P(ClientTest, StreamBodiesAndRawReplies) {
  // A stream that may not be compressed goes out as it reads, without a length, uncounted.
  auto plain = std::make_shared<CountingSource>("raw value bytes");
  Outcome out = client_->Agents.SetStorageValue(4, "agent", "k1", plain, 0);
  ASSERT_TRUE(out.ok()) << out.ErrorText();
  EXPECT_EQ(plain->closes, 1);
  ApiStandin::Request req = Only();
  EXPECT_EQ(req.target, "/api/v2/hosts/4/agents/agent/storage/k1");
  EXPECT_TRUE(req.chunked);
  EXPECT_FALSE(req.Header("Content-Length"));
  EXPECT_FALSE(req.Header("Content-Encoding"));
  EXPECT_EQ(req.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(req.body, "raw value bytes");
  EXPECT_EQ(client_->GetStats().bytes, 0u);
  EXPECT_EQ(client_->GetStats().requests, 1u);

  // A compressible stream is compressed and counted.
  standin_->ClearRequests();
  auto log_text = std::make_shared<CountingSource>("line 1\nline 2\n");
  out = client_->Agents.SendLog(4, "agent", 99, log_text);
  ASSERT_TRUE(out.ok()) << out.ErrorText();
  EXPECT_EQ(log_text->closes, 1);
  req = Only();
  EXPECT_EQ(req.target, "/api/v2/hosts/4/agents/agent/log?id=99");
  EXPECT_EQ(req.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(req.Header("Content-Type"), "text/plain");
  EXPECT_EQ(req.body, "line 1\nline 2\n");
  EXPECT_EQ(client_->GetStats().bytes, req.raw_body.size());

  // A raw reply goes to the writer, with the writer's Accept.
  standin_->ClearRequests();
  OutcomeOf<std::string> got = client_->Agents.GetStorageValue(4, "agent", "k1");
  ASSERT_TRUE(got.ok()) << got.ErrorText();
  EXPECT_EQ(got.value, "raw value bytes");
  EXPECT_EQ(Only().Header("Accept"), "application/octet-stream");

  // A stream whose call fails early is still closed.
  auto refused = std::make_shared<CountingSource>("x");
  out = client_->makeRequest("BAD METHOD", "/x", nullptr, stream{refused, "text/plain", "", false},
                             Target());
  EXPECT_EQ(out.ErrorText(), "net/http: invalid method \"BAD METHOD\"");
  EXPECT_EQ(refused->closes, 1);
}

TEST_P(ClientTest, StatisticsKeysAndFailedConnections) {
  using Map = std::map<std::string, uint64_t>;
  Event ev;
  ASSERT_TRUE(client_->Events.Create(ev).ok());
  const uint64_t events = standin_->Requests().back().raw_body.size();
  ASSERT_TRUE(client_->Hosts.ReportVariables(12, {{"version", "7.0"}}).ok());
  const uint64_t hosts = standin_->Requests().back().raw_body.size();
  // "/" has an empty first segment; the stand-in answers 404, still counted.
  const std::map<std::string, std::string> empty;
  EXPECT_FALSE(client_->makeRequest("PUT", "/", nullptr, Body::Json(empty), Target()).ok());
  const uint64_t root = standin_->Requests().back().raw_body.size();
  // A path without a leading "/" also counts under "_"; a one-segment path keeps its query.
  EXPECT_FALSE(client_->makeRequest("PUT", "?x=1", nullptr, Body::Json(empty), Target()).ok());
  const uint64_t odd = standin_->Requests().back().raw_body.size();
  EXPECT_TRUE(client_->Hosts.RegisterMultiple({}).ok());
  const uint64_t multi = standin_->Requests().back().raw_body.size();
  EXPECT_EQ(
      client_->GetStats().bytes_by_segment,
      (Map{{"events", events}, {"hosts", hosts}, {"_", root + odd}, {"hosts?multi=true", multi}}));
  EXPECT_EQ(client_->GetStats().requests, 5u);

  // A request that could not connect still counts, with its compressed body.
  SetBaseURL("http://127.0.0.1:1/api");
  auto unreachable = NewClient(kToken);
  Outcome out = unreachable->Events.Create(ev);
  EXPECT_THAT(out.ErrorText(), StartsWith("Post \"http://127.0.0.1:1/api/v2/events\": "));
  EXPECT_FALSE(out.response);
  TrafficStats s = unreachable->GetStats();
  EXPECT_EQ(s.requests, 1u);
  EXPECT_EQ(s.bytes_by_segment, (Map{{"events", events}}));
}

TEST_P(ClientTest, PackageStatisticsSumEveryClientUnderConcurrency) {
  const TrafficStats before = GetStats();
  auto second = NewClient(kToken);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Client& c = t % 2 == 0 ? *client_ : *second;
      for (int i = 0; i < kPerThread; ++i) {
        Event ev;
        ev.Type = "t";
        EXPECT_TRUE(c.Events.Create(ev).ok());
        // Reading the sums meanwhile takes both locks in their order.
        (void)GetStats();
      }
    });
  }
  for (auto& th : threads) th.join();
  uint64_t bytes = 0;
  for (const auto& r : standin_->Requests()) bytes += r.raw_body.size();
  const TrafficStats one = client_->GetStats();
  const TrafficStats two = second->GetStats();
  EXPECT_EQ(one.requests, uint64_t{kThreads / 2 * kPerThread});
  EXPECT_EQ(two.requests, uint64_t{kThreads / 2 * kPerThread});
  EXPECT_EQ(one.bytes + two.bytes, bytes);
  const TrafficStats after = GetStats();
  EXPECT_EQ(after.requests - before.requests, uint64_t{kThreads * kPerThread});
  EXPECT_EQ(after.bytes - before.bytes, bytes);
  EXPECT_EQ(
      after.bytes_by_segment.at("events") -
          (before.bytes_by_segment.count("events") ? before.bytes_by_segment.at("events") : 0),
      bytes);
}

TEST_P(ClientTest, TimeLimitCancelsTheRequest) {
  client_->SetTimeout(300ms);
  standin_->SetReply("POST", "/api/v2/events", ApiStandin::Reply::Hang());
  log::ScopedCapture logs(log::kWarn);
  Event ev;
  const auto start = std::chrono::steady_clock::now();
  Outcome out = client_->Events.Create(ev);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(out.ErrorText(), "Post \"" + standin_->api_uri() +
                                 "/v2/events\": request canceled (client timeout exceeded)");
  EXPECT_FALSE(out.response);
  const std::vector<std::string> lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[WARN] Cancelling request with uri \"/api/v2/events\"");
  EXPECT_THAT(
      lines[1],
      StartsWith("[WARN] Request with uri \"/api/v2/events\" successfully cancelled after"));
  EXPECT_EQ(client_->GetStats().requests, 1u);

  // A slow reply within the limit is fine, and the client goes on working (a limit that leaves
  // room for a new connection's handshake on a loaded machine).
  client_->SetTimeout(2s);
  ApiStandin::Reply slow = ApiStandin::Reply::Json(200, "");
  slow.delay = 50ms;
  standin_->SetReply("POST", "/api/v2/events", slow);
  EXPECT_TRUE(client_->Events.Create(ev).ok());
}

TEST_P(ClientTest, EncodingFailureSendsNothing) {
  Assert bad;
  bad.Objects = "{not json";
  Outcome out = client_->Asserts.Create({bad});
  EXPECT_FALSE(out.ok());
  EXPECT_FALSE(out.response);
  EXPECT_TRUE(standin_->Requests().empty());
  EXPECT_EQ(client_->GetStats().requests, 0u);
}

TEST(RequestHelpers, StatsKeyAndQueryEscape) {
  EXPECT_EQ(StatsKey("/hosts/12/agents/x/checkin"), "hosts");
  EXPECT_EQ(StatsKey("/events"), "events");
  EXPECT_EQ(StatsKey("/"), "_");
  EXPECT_EQ(StatsKey(""), "_");
  EXPECT_EQ(StatsKey("events"), "_");
  EXPECT_EQ(StatsKey("//x"), "_");
  EXPECT_EQ(StatsKey("/ping?auth=1"), "ping?auth=1");
  EXPECT_EQ(QueryEscape("a b+c/é~"), "a+b%2Bc%2F%C3%A9~");
  EXPECT_EQ(EncodeQuery({}), "");
}

}  // namespace
}  // namespace tq::api
