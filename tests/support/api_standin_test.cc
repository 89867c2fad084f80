// The API stand-in driven by a plain HTTP client over real loopback sockets.
#include "support/api_standin.h"

// GCC 12 reports false positives inside Beast's parser when the sanitizers are on.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tq::support {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Do sends this token unless a test overrides it, and StartStandin puts the same constant into the
// options, so an ordinary request is authorized without naming a token.
constexpr char kToken[] = "test-token-123";
// A route pattern rather than a real path. RequestsTo looks requests up by it and the recorded
// route repeats it, while the recorded path keeps the actual host and agent.
constexpr char kCheckin[] = "/api/v2/hosts/{host}/agents/{agent}/checkin";

// One request as a test describes it. Tests fill it with designated initializers, which must
// follow declaration order, so reordering these fields breaks them. The body is given
// uncompressed; with gzip set, Do compresses it and adds the Content-Encoding header.
struct Sent {
  std::string method = "GET";
  std::string target = {};
  std::string body = {};
  bool gzip = false;
  bool chunked = false;
  std::string token = kToken;  // "" sends no Authorization header
  std::vector<std::pair<std::string, std::string>> headers = {};
  bool close = false;
};

// Outcome of one Do call. The other fields are filled after a complete read, so status stays 0
// whenever error is set. The error text starts with "connect: ", "write: " or "read: ", which lets
// a test check where the exchange broke.
struct Got {
  std::string error;  // the read or write error, if any
  int status = 0;
  std::string body;
  http::response<http::string_body> res;
};

// A client holding one connection (plain or TLS), reopened when the server closed it.
class Client {
 public:
  // A non-null ca_pem makes this a TLS client for its whole life. The PEM is loaded into the
  // context here and the pointer is not kept. With verify_peer, a server whose certificate does
  // not chain to that PEM fails the handshake.
  Client(uint16_t port, const std::string* ca_pem = nullptr) : port_(port) {
    if (ca_pem) {
      ssl_.emplace(asio::ssl::context::tls_client);
      ssl_->add_certificate_authority(asio::buffer(*ca_pem));
      ssl_->set_verify_mode(asio::ssl::verify_peer);
    }
  }

  // Sends one request and blocks until its response is read. The connection is opened on demand
  // and reused while open_ holds. A failure, or a response that ends keep-alive, clears open_, so
  // the next call reconnects; the failed request itself is not retried.
  Got Do(const Sent& s) {
    Got got;
    boost::system::error_code ec;
    if (!open_) Open(ec);
    // On a connection that was already open, ec is still clear here. Otherwise it carries the
    // result of Open, which covers both the TCP connect and the TLS handshake, so a refused
    // certificate is reported as a connect error.
    if (ec) {
      got.error = "connect: " + ec.message();
      return got;
    }
    http::request<http::string_body> req{http::string_to_verb(s.method), s.target, 11};
    req.set(http::field::host, "127.0.0.1");
    // Leaving the header out for an empty token lets a test pass its own Authorization line
    // through headers without sending two of them.
    if (!s.token.empty()) req.set(http::field::authorization, std::string("Bearer ") + s.token);
    // Unlike set, insert keeps repeated names as separate lines, so two X-Two entries reach the
    // server as two headers.
    for (const auto& [k, v] : s.headers) req.insert(k, v);
    if (s.gzip) req.set(http::field::content_encoding, "gzip");
    req.body() = s.gzip ? ApiStandin::Gzip(s.body) : s.body;
    // Chunked bodies need no length up front; otherwise prepare_payload writes Content-Length. A
    // GET that carries a body needs it as well, or the server could not tell where the body ends,
    // and an empty POST or PUT announces a length of zero.
    if (s.chunked) {
      req.chunked(true);
    } else if (!req.body().empty() || s.method == "POST" || s.method == "PUT") {
      req.prepare_payload();
    }
    if (s.close) req.keep_alive(false);
    if (tls_) {
      http::write(*tls_, req, ec);
    } else {
      http::write(*plain_, req, ec);
    }
    if (ec) {
      got.error = "write: " + ec.message();
      open_ = false;
      return got;
    }
    http::response_parser<http::string_body> parser;
    // A response to HEAD may announce a Content-Length but has no body. Without skip the parser
    // would wait for bytes that never come.
    parser.skip(s.method == "HEAD");
    if (tls_) {
      http::read(*tls_, buffer_, parser, ec);
    } else {
      http::read(*plain_, buffer_, parser, ec);
    }
    if (ec) {
      got.error = "read: " + ec.message();
      open_ = false;
      return got;
    }
    got.res = parser.release();
    got.status = got.res.result_int();
    got.body = got.res.body();
    if (!got.res.keep_alive()) open_ = false;
    return got;
  }

  // Gives up reading after `limit` (for answers that never come).
  void SetReadTimeout(std::chrono::milliseconds limit) { read_timeout_ = limit; }

 private:
  void Open(boost::system::error_code& ec) {
    // Bytes left over from the previous connection would otherwise be parsed as the start of the
    // first response on the new one.
    buffer_.clear();
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port_);
    if (ssl_) {
      tls_ = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ioc_, *ssl_);
      tls_->set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
      beast::get_lowest_layer(*tls_).connect(at, ec);
      if (!ec) tls_->handshake(asio::ssl::stream_base::client, ec);
    } else {
      plain_ = std::make_unique<beast::tcp_stream>(ioc_);
      plain_->connect(at, ec);
    }
    if (!ec && read_timeout_.count() > 0) {
      timeval tv{0, static_cast<suseconds_t>(read_timeout_.count() * 1000)};
      const int fd = tls_ ? beast::get_lowest_layer(*tls_).socket().native_handle()
                          : plain_->socket().native_handle();
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    open_ = !ec;
  }

  uint16_t port_;
  // The streams below depend on ioc_ and ssl_, so these are declared first. Members are destroyed
  // in reverse order, which takes the streams down before the things they use.
  asio::io_context ioc_;
  std::optional<asio::ssl::context> ssl_;
  std::unique_ptr<beast::tcp_stream> plain_;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls_;
  // Kept between Do calls because a read may take in more bytes than the current response needs.
  beast::flat_buffer buffer_;
  bool open_ = false;
  std::chrono::milliseconds read_timeout_{0};
};

std::unique_ptr<ApiStandin> StartStandin(ApiStandin::Options options = {}) {
  if (options.api_token == "standin-token") options.api_token = kToken;
  auto started = ApiStandin::Start(std::move(options));
  EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().text());
  return started.ok() ? std::move(*started) : nullptr;
}

TEST(ApiStandin, RecordsRequestsWithGzipBodiesDecoded) {
  auto standin = StartStandin();
  ASSERT_TRUE(standin);
  Client client(standin->port());
  const std::string status = R"({"pid":1,"tasks":[]})";
  // The body goes out compressed and X-Two is sent twice, so the record can be checked for both
  // the raw and the decoded body and for repeated headers.
  Got got = client.Do(
      {.method = "POST",
       .target = "/api/v2/hosts/42/agents/tq-mongo-metrics/checkin",
       .body = status,
       .gzip = true,
       .headers = {{"Content-Type", "application/json"}, {"X-Two", "a"}, {"X-Two", "b"}}});
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(got.res[http::field::content_length], "0");

  std::vector<ApiStandin::Request> reqs = standin->RequestsTo("POST", kCheckin);
  ASSERT_EQ(reqs.size(), 1u);
  const ApiStandin::Request& r = reqs[0];
  // Sequence and connection numbers both start at 1.
  EXPECT_EQ(r.seq, 1u);
  EXPECT_EQ(r.connection, 1u);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/v2/hosts/42/agents/tq-mongo-metrics/checkin");
  EXPECT_EQ(r.route, kCheckin);
  EXPECT_EQ(r.vars.at("host"), "42");
  EXPECT_EQ(r.vars.at("agent"), "tq-mongo-metrics");
  EXPECT_EQ(r.version, 11u);
  EXPECT_FALSE(r.tls);
  // Header lookup ignores case: neither spelling here matches the canonical form the client sent.
  EXPECT_EQ(r.Header("content-encoding"), "gzip");
  EXPECT_EQ(r.Header("AUTHORIZATION"), std::string("Bearer ") + kToken);
  EXPECT_EQ(r.HeaderCount("X-Two"), 2u);
  // This comparison relies on Gzip giving identical bytes for identical input.
  EXPECT_EQ(r.raw_body, ApiStandin::Gzip(status));
  EXPECT_EQ(r.body, status);
  EXPECT_EQ(r.Json()["pid"], 1);
  EXPECT_EQ(r.status, 200);
}

TEST(ApiStandin, ChunkedBodiesQueryTextAndBodiesOnGet) {
  auto standin = StartStandin();
  ASSERT_TRUE(standin);
  Client client(standin->port());
  // A run of 70000 equal characters compresses to very little, so it is the decoded body that is
  // large here, not the one on the wire.
  const std::string samples(70000, 'x');
  Got got = client.Do({.method = "POST",
                       .target = "/api/v2/queries/samples",
                       .body = samples,
                       .gzip = true,
                       .chunked = true});
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(got.status, 200);
  got = client.Do(
      {.method = "GET", .target = "/api/v2/hosts?id=5&b=x+y%26z", .body = "{}", .gzip = true});
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(got.status, 200);
  // Comparing parsed values keeps the check independent of spacing in the reply.
  EXPECT_EQ(nlohmann::json::parse(got.body), nlohmann::json::parse(R"({"data":[]})"));

  auto reqs = standin->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].chunked);
  EXPECT_EQ(reqs[0].body, samples);
  EXPECT_EQ(reqs[1].query, "id=5&b=x+y%26z");
  // The query is split at "&" before decoding: "b=x+y%26z" becomes "x y&z", with "+" read as a
  // blank and "%26" as a literal ampersand. Decoding first would cut that value in two. The raw
  // query above stays undecoded.
  EXPECT_EQ(reqs[1].params, (std::map<std::string, std::string>{{"id", "5"}, {"b", "x y&z"}}));
  EXPECT_EQ(reqs[1].body, "{}");
}

TEST(ApiStandin, KeepsConnectionsAliveAndCountsThem) {
  auto standin = StartStandin();
  ASSERT_TRUE(standin);
  Client one(standin->port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(one.Do({.method = "POST", .target = "/api/v2/events", .body = "{}"}).status, 200);
  }
  // Three requests have shared a single connection by now.
  EXPECT_EQ(standin->connections(), 1);
  Client two(standin->port());
  // The request asks for the connection to be closed, and the response must confirm it. Do then
  // clears open_, which is what makes the following request on this client open connection 3.
  Got last = two.Do({.method = "POST", .target = "/api/v2/events", .body = "{}", .close = true});
  EXPECT_EQ(last.status, 200);
  EXPECT_FALSE(last.res.keep_alive());
  EXPECT_EQ(standin->connections(), 2);
  // The next request on the closed connection needs a new one.
  EXPECT_EQ(two.Do({.method = "POST", .target = "/api/v2/events", .body = "{}"}).status, 200);
  EXPECT_EQ(standin->connections(), 3);

  std::vector<uint64_t> conns;
  for (const auto& r : standin->Requests()) conns.push_back(r.connection);
  // Requests come back in the order they were made: three on the first client's connection, one on
  // the second's, and one after its reconnect.
  EXPECT_EQ(conns, (std::vector<uint64_t>{1, 1, 1, 2, 3}));
}

TEST(ApiStandin, RejectsWrongTokens) {
  ApiStandin::Options options;
  // An empty gateway token is a token to match, not a switch that turns checking off: the cases
  // below still expect 401 on the /v1 path when the header is missing.
  options.gateway_token = "";
  auto standin = StartStandin(options);
  ASSERT_TRUE(standin);
  Client client(standin->port());
  struct Case {
    std::string target;
    std::string token;
    int want;
  };
  const Case cases[] = {
      {"/api/v2/events", kToken, 200},   {"/api/v2/events", "other", 401},
      {"/api/v2/events", "", 401},       {"/v1/queries/samples", "", 401},  // no header at all
      {"/v1/queries/samples", "x", 401},
  };
  for (const Case& c : cases) {
    Got got = client.Do({.method = "POST", .target = c.target, .body = "[]", .token = c.token});
    EXPECT_EQ(got.status, c.want) << c.target << " with token '" << c.token << "'";
    if (c.want == 401) {
      EXPECT_THAT(got.body, HasSubstr("unauthorized"));
    }
  }
  // The gateway's empty token: "Bearer" alone (or with its blank).
  for (const char* value : {"Bearer", "Bearer "}) {
    Got got = client.Do({.method = "POST",
                         .target = "/v1/queries/samples",
                         .body = "[]",
                         .token = "",
                         .headers = {{"Authorization", value}}});
    EXPECT_EQ(got.status, 201) << value;
  }
  // Five table cases plus the two bare "Bearer" requests.
  EXPECT_EQ(standin->Requests().size(), 7u);  // refused requests are recorded too
}

TEST(ApiStandin, ScriptedFaults) {
  auto standin = StartStandin();
  ASSERT_TRUE(standin);
  // SetReply stays in force until it is replaced or cleared, whereas QueueReply below is used up
  // after the given number of requests, here 2.
  standin->SetReply("PUT", "/api/v2/hosts/{host}/variables",
                    ApiStandin::Reply::Json(500, R"({"error":"boom"})"));
  standin->QueueReply("POST", "/api/v2/events", ApiStandin::Reply::Json(404, "{}"), 2);
  standin->SetReply("GET", "/api/v2/hosts/{host}/config",
                    ApiStandin::Reply::Redirect("https://elsewhere.invalid/x"));
  ApiStandin::Reply ok_body = ApiStandin::Reply::Json(200, "OK");
  // Assigning headers replaces the whole list, so the content type sent is text/plain rather than
  // the JSON one.
  ok_body.headers = {{"Content-Type", "text/plain"}, {"X-Tq-Meta-Region", "eu"}};
  standin->SetReply("POST", "/api/v2/asserts/asserts", ok_body);
  ApiStandin::Reply slow;
  slow.delay = 150ms;
  standin->SetReply("PUT", "/api/v2/hosts/{host}/tags", slow);
  standin->SetReply("PUT", "/api/v2/queries", ApiStandin::Reply::Close());

  Client client(standin->port());
  Got got = client.Do({.method = "PUT", .target = "/api/v2/hosts/1/variables", .body = "{}"});
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.body, R"({"error":"boom"})");
  EXPECT_EQ(got.res[http::field::content_type], "application/json");

  // Queued replies are used once each, then the default answer comes back.
  EXPECT_EQ(client.Do({.method = "POST", .target = "/api/v2/events", .body = "{}"}).status, 404);
  EXPECT_EQ(client.Do({.method = "POST", .target = "/api/v2/events", .body = "{}"}).status, 404);
  EXPECT_EQ(client.Do({.method = "POST", .target = "/api/v2/events", .body = "{}"}).status, 200);

  // The client does not follow redirects, so the target is never contacted and the 302 itself can
  // be inspected.
  got = client.Do({.method = "GET", .target = "/api/v2/hosts/1/config"});
  EXPECT_EQ(got.status, 302);
  EXPECT_EQ(got.res[http::field::location], "https://elsewhere.invalid/x");

  got = client.Do({.method = "POST", .target = "/api/v2/asserts/asserts", .body = "[]"});
  EXPECT_EQ(got.body, "OK");
  EXPECT_EQ(got.res[http::field::content_type], "text/plain");
  EXPECT_EQ(got.res["X-Tq-Meta-Region"], "eu");

  const auto before = std::chrono::steady_clock::now();
  got = client.Do({.method = "PUT", .target = "/api/v2/hosts/1/tags", .body = "{}"});
  EXPECT_EQ(got.status, 200);
  // A lower bound alone is checked, because a loaded machine may add any amount of time on top of
  // the delay.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 150ms);

  got = client.Do({.method = "PUT", .target = "/api/v2/queries", .body = "[]"});
  // The request is written in full and the connection is then dropped without an answer, so the
  // failure shows up in the read.
  EXPECT_THAT(got.error, HasSubstr("read"));
  auto closed = standin->RequestsTo("PUT", "/api/v2/queries");
  ASSERT_EQ(closed.size(), 1u);
  // Status 0 in a record means that no response was sent.
  EXPECT_EQ(closed[0].status, 0);

  // Another connection still works; scripts can be cleared.
  standin->ClearReplies();
  // The dropped connection cleared open_ in the client, so this call reconnects. With the script
  // gone the route gives its default 200.
  EXPECT_EQ(client.Do({.method = "PUT", .target = "/api/v2/queries", .body = "[]"}).status, 200);
}

TEST(ApiStandin, HangingReplyEndsWhenTheStandinStops) {
  auto standin = StartStandin();
  ASSERT_TRUE(standin);
  standin->SetReply("POST", "/api/v2/events", ApiStandin::Reply::Hang());
  Got got;
  std::thread caller([&] {
    Client client(standin->port());
    got = client.Do({.method = "POST", .target = "/api/v2/events", .body = "{}"});
  });
  auto arrived = standin->WaitForRequests("POST", "/api/v2/events", 1, 5s);
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].status, 0);
  // This must come before join: the caller is blocked in its read until the connection closes, so
  // joining first would wait forever.
  standin.reset();  // closes the held connection
  caller.join();
  EXPECT_THAT(got.error, HasSubstr("read"));
}

TEST(ApiStandin, DefaultServiceState) {
  auto standin = StartStandin();
  ASSERT_TRUE(standin);
  standin->SetAgentConfig({{"log-level", "debug"}});
  standin->AddHost({{"id", 5}, {"name", "db1"}});
  standin->AddHost({{"id", 6}, {"name", "db2"}});
  Client client(standin->port());
  auto json = [&](const Sent& s) {
    Got got = client.Do(s);
    EXPECT_EQ(got.status / 100, 2) << s.method << " " << s.target << ": " << got.body;
    // With exceptions turned off, a malformed body gives a discarded value, and the comparison in
    // the test fails instead of the parse throwing.
    return nlohmann::json::parse(got.body, nullptr, false);
  };

  EXPECT_EQ(json({.target = "/api/v2/hosts/5/agents/a/config", .body = "{}", .gzip = true}),
            (nlohmann::json{{"log-level", "debug"}}));
  // Credentials that were never stored read as an empty object, not as an error. They are kept per
  // type, so the mongo entry stored next does not show up under "other".
  EXPECT_EQ(json({.target = "/api/v2/hosts/5/credentials?type=mongo"}), nlohmann::json::object());
  client.Do({.method = "PUT",
             .target = "/api/v2/hosts/5/credentials?type=mongo",
             .body = R"({"user":"u","pass":"p"})",
             .gzip = true});
  EXPECT_EQ(json({.target = "/api/v2/hosts/5/credentials?type=mongo"}),
            (nlohmann::json{{"user", "u"}, {"pass", "p"}}));
  EXPECT_EQ(standin->Credentials(5, "mongo")->at("user"), "u");
  EXPECT_EQ(json({.target = "/api/v2/hosts/5/credentials?type=other"}), nlohmann::json::object());

  // Cluster ids are handed out by name, counting from 1: rs0 gets 1 and rs1 gets 2. When host 6
  // then reports rs0 it receives the existing 1, and rs1 keeps its 2.
  EXPECT_EQ(
      json({.method = "PUT", .target = "/api/v2/hosts/5/cluster", .body = R"({"name":"rs0"})"}),
      (nlohmann::json{{"cluster", 1}}));
  EXPECT_EQ(
      json({.method = "PUT", .target = "/api/v2/hosts/6/cluster", .body = R"({"name":"rs1"})"}),
      (nlohmann::json{{"cluster", 2}}));
  EXPECT_EQ(
      json({.method = "PUT", .target = "/api/v2/hosts/6/cluster", .body = R"({"name":"rs0"})"}),
      (nlohmann::json{{"cluster", 1}}));
  EXPECT_EQ(standin->ClusterId("rs1"), 2);

  nlohmann::json hosts = json({.target = "/api/v2/hosts?id=6"});
  ASSERT_EQ(hosts["data"].size(), 1u);
  EXPECT_EQ(hosts["data"][0]["name"], "db2");

  // HEAD has no body to parse, so this goes through client.Do and not the json helper.
  Got ping = client.Do({.method = "HEAD", .target = "/api/v2/ping?auth=1"});
  EXPECT_EQ(ping.status, 200);

  nlohmann::json sg = json({.method = "POST",
                            .target = "/v1/queries/samples",
                            .body = R"([{"text":"abc","plan":null},{"text":""}])",
                            .gzip = true,
                            .token = "",
                            .headers = {{"Authorization", "Bearer"}}});
  // One hash per query, in the order sent. The second query has empty text and no plan, yet it is
  // hashed and counted too, which makes queued 2.
  EXPECT_EQ(sg["hashes"],
            (nlohmann::json{"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}));
  EXPECT_EQ(sg["queued"], 2);

  Got unknown = client.Do({.method = "POST", .target = "/api/v2/nothing", .body = "{}"});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(nlohmann::json::parse(unknown.body, nullptr, false).contains("error"));
  Got bad = client.Do({.method = "PUT", .target = "/api/v2/hosts/5/config", .body = R"({"a":1})"});
  EXPECT_EQ(bad.status, 400);
}

TEST(ApiStandin, BodyEncodings) {
  auto standin = StartStandin();
  ASSERT_TRUE(standin);
  Client client(standin->port());
  Got got = client.Do({.method = "POST",
                       .target = "/api/v2/events",
                       .body = "not gzip",
                       .headers = {{"Content-Encoding", "gzip"}}});
  EXPECT_EQ(got.status, 400);
  got = client.Do({.method = "POST",
                   .target = "/api/v2/events",
                   .body = "x",
                   .headers = {{"Content-Encoding", "br"}}});
  EXPECT_EQ(got.status, 415);

  // A reply marked for compression is compressed only for a client that accepts gzip.
  ApiStandin::Reply big = ApiStandin::Reply::Json(200, std::string(1000, 'a'));
  big.gzip = true;
  standin->SetReply("GET", "/api/v2/queries/samples", big);
  got = client.Do({.target = "/api/v2/queries/samples", .headers = {{"Accept-Encoding", "gzip"}}});
  EXPECT_EQ(got.res[http::field::content_encoding], "gzip");
  // Beast hands over the body as received, so the test has to decompress it before comparing.
  EXPECT_EQ(*ApiStandin::Gunzip(got.body), std::string(1000, 'a'));
  got = client.Do({.target = "/api/v2/queries/samples"});
  EXPECT_EQ(got.body, std::string(1000, 'a'));
}

TEST(ApiStandin, ServesHttpsWithItsOwnCertificate) {
  ApiStandin::Options options;
  options.tls = true;
  auto standin = StartStandin(options);
  ASSERT_TRUE(standin);
  EXPECT_EQ(standin->api_uri(), "https://127.0.0.1:" + std::to_string(standin->port()) + "/api");
  ASSERT_THAT(standin->certificate_pem(), HasSubstr("BEGIN CERTIFICATE"));
  // The certificate is self-signed, so it serves as its own trust anchor. Verification stays on,
  // and the two requests below share one handshake and one connection.
  Client client(standin->port(), &standin->certificate_pem());
  for (int i = 0; i < 2; ++i) {
    Got got = client.Do({.method = "POST", .target = "/api/v2/events", .body = "{}", .gzip = true});
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.status, 200);
  }
  auto reqs = standin->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].tls);
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_EQ(standin->connections(), 1);

  // A client that trusts another certificate refuses the stand-in.
  auto other = ApiStandin::MakeSelfSignedCertificate();
  ASSERT_TRUE(other.ok());
  Client wrong(standin->port(), &other->first);
  EXPECT_THAT(wrong.Do({.method = "POST", .target = "/api/v2/events", .body = "{}"}).error,
              HasSubstr("connect"));
}

TEST(ApiStandin, ScriptsAndTheRequestFile) {
  // The process id keeps test processes running at the same time from sharing a file. Removing it
  // first keeps leftovers of an earlier process with the same id out of the counts below.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("standin-" + std::to_string(::getpid()) + ".jsonl");
  std::filesystem::remove(file);
  ApiStandin::Options options;
  options.record_file = file.string();
  std::vector<std::string> lines;
  options.log = [&](std::string_view line) { lines.emplace_back(line); };
  auto standin = StartStandin(options);
  ASSERT_TRUE(standin);
  ASSERT_TRUE(standin
                  ->LoadScript(nlohmann::json::parse(R"({
    "agent_config": {"a": "1"},
    "credentials": [{"host": 7, "type": "mongo", "values": {"user": "m"}}],
    "hosts": [{"id": 7, "name": "seven"}],
    "replies": [
      {"method": "POST", "path": "/api/v2/events", "status": 503, "json": {"e": 1}, "times": 1},
      {"method": "*", "path": "/api/v2/hosts/{host}/tags", "status": 202,
       "headers": {"X-A": "b"}}
    ]})"))
                  .ok());
  // Both scripts are valid JSON but are refused: the first has a reply with nothing but a path,
  // the second a config value that is a number where the accepted script uses a string. The
  // replies loaded earlier still apply afterwards.
  EXPECT_FALSE(standin->LoadScript(nlohmann::json::parse(R"({"replies":[{"path":"/x"}]})")).ok());
  EXPECT_FALSE(standin->LoadScript(nlohmann::json::parse(R"({"agent_config":{"a":1}})")).ok());

  Client client(standin->port());
  EXPECT_EQ(client.Do({.method = "POST", .target = "/api/v2/events", .body = "{}"}).status, 503);
  EXPECT_EQ(client.Do({.method = "POST", .target = "/api/v2/events", .body = "{}"}).status, 200);
  // The "*" entry matches any method, here PUT.
  Got tags = client.Do({.method = "PUT", .target = "/api/v2/hosts/7/tags", .body = "{}"});
  EXPECT_EQ(tags.status, 202);
  EXPECT_EQ(tags.res["X-A"], "b");
  EXPECT_EQ(client.Do({.target = "/api/v2/hosts/7/credentials?type=mongo"}).body,
            R"({"user":"m"})");
  standin.reset();

  std::ifstream in(file);
  std::string line;
  std::vector<nlohmann::json> records;
  while (std::getline(in, line)) records.push_back(nlohmann::json::parse(line));
  std::filesystem::remove(file);
  // Two event posts, the tags and the credentials. Loading scripts leaves no record.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0]["method"], "POST");
  EXPECT_EQ(records[0]["status"], 503);
  EXPECT_EQ(records[0]["body"], nlohmann::json::object());
  EXPECT_EQ(records[0]["headers"]["Authorization"], "****");
  // Masking the Authorization header is not enough; the token must not turn up anywhere in a
  // record.
  for (const auto& r : records) EXPECT_THAT(r.dump(), Not(HasSubstr(kToken)));
  ASSERT_EQ(lines.size(), 4u);
  // The size is that of the request body "{}", 2 bytes; the reply {"e":1} would be 7.
  EXPECT_EQ(lines[0], "POST /api/v2/events -> 503 (2 bytes)");
}

TEST(ApiStandin, MatchRoute) {
  std::map<std::string, std::string> vars;
  EXPECT_TRUE(ApiStandin::MatchRoute("/a/{x}/c", "/a/b/c", &vars));
  EXPECT_EQ(vars.at("x"), "b");
  // A placeholder stands for exactly one non-empty path segment: it matches neither the empty
  // segment here nor the two segments "b/c" in the next check.
  EXPECT_FALSE(ApiStandin::MatchRoute("/a/{x}/c", "/a//c"));
  EXPECT_FALSE(ApiStandin::MatchRoute("/a/{x}", "/a/b/c"));
  EXPECT_FALSE(ApiStandin::MatchRoute("/a/{x}/c", "/a/b"));
  EXPECT_TRUE(ApiStandin::MatchRoute("/hosts", "/hosts"));
  // A trailing slash makes a different path; it is not stripped before matching.
  EXPECT_FALSE(ApiStandin::MatchRoute("/hosts", "/hosts/"));
}

}  // namespace
}  // namespace tq::support
