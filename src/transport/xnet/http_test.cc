// The HTTP transport and client against a local HTTP server: keep-alive reuse, bodies in every
// framing, gzip, and the errors of requests that cannot go out.
#include "transport/xnet/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "support/daemon_peer.h"
#include "support/http_test_server.h"
#include "transport/xnet/http_testing.h"

namespace tq::xnet {
namespace {

using support::HttpTestReply;
using support::HttpTestRequest;
using support::HttpTestServer;
using testing::Fetch;
using testing::Get;
using ::testing::HasSubstr;
using testing::MakeTransport;
using ::testing::Not;

std::unique_ptr<HttpTestServer> Serve(HttpTestServer::Handler h) {
  auto s = HttpTestServer::Start({}, std::move(h));
  EXPECT_TRUE(s.ok()) << s.error().text();
  return std::move(*s);
}

TEST(TransportTest, KeepAliveReusesOneConnection) {
  auto server = Serve([](const HttpTestRequest& r) {
    HttpTestReply reply;
    reply.body = "hello " + r.target;
    reply.headers.push_back({"X-Thing", "a"});
    return reply;
  });
  auto transport = MakeTransport();
  Client client(std::chrono::seconds(10), transport);
  for (int i = 0; i < 3; ++i) {
    auto res = client.Do(Get(server->Url() + "/x?i=" + std::to_string(i)));
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ((*res)->status_code, 200);
    EXPECT_EQ((*res)->status, "200 OK");
    EXPECT_EQ((*res)->proto, "HTTP/1.1");
    EXPECT_EQ((*res)->header.Get("x-thing"), "a");
    EXPECT_EQ((*res)->content_length, static_cast<int64_t>(std::string("hello /x?i=0").size()));
    EXPECT_EQ((*res)->ReadAll().value_or("?"), "hello /x?i=" + std::to_string(i));
  }
  EXPECT_EQ(server->accepted(), 1);
  EXPECT_EQ(transport->IdleConnections(), 1u);
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("Host"), server->addr());
  EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(reqs[2].connection, 1);

  // A body left unread closes its connection instead of returning it.
  auto res = client.Do(Get(server->Url() + "/unread"));
  ASSERT_TRUE(res.ok());
  (*res)->Close();
  EXPECT_EQ(transport->IdleConnections(), 0u);
  EXPECT_EQ(Fetch(client, Get(server->Url() + "/again")), "200 OK hello /again");
  EXPECT_EQ(server->accepted(), 2);
}

TEST(TransportTest, IdleConnectionsExpire) {
  auto server = Serve([](const HttpTestRequest&) { return HttpTestReply::Ok("ok"); });
  kit::FakeClock clock;
  TransportSettings s;
  s.clock = &clock;
  auto transport = MakeTransport(s);
  Client client(std::chrono::seconds(10), transport);
  EXPECT_EQ(Fetch(client, Get(server->Url())), "200 OK ok");
  clock.Advance(std::chrono::seconds(179));
  EXPECT_EQ(Fetch(client, Get(server->Url())), "200 OK ok");
  EXPECT_EQ(server->accepted(), 1);
  clock.Advance(std::chrono::seconds(180));
  EXPECT_EQ(Fetch(client, Get(server->Url())), "200 OK ok");
  EXPECT_EQ(server->accepted(), 2);
}

TEST(TransportTest, ConnectionsTheServerEnds) {
  struct Case {
    const char* name;
    HttpTestReply first;
    int want_accepted;  // after a second request
  };
  auto reply = [](void (*tweak)(HttpTestReply&)) {
    HttpTestReply r = HttpTestReply::Ok("a");
    tweak(r);
    return r;
  };
  const Case cases[] = {
      {"Connection: close", reply([](HttpTestReply& r) { r.close = true; }), 2},
      {"closed without a word", reply([](HttpTestReply& r) { r.drop = true; }), 2},
      {"body until the close", reply([](HttpTestReply& r) { r.until_close = true; }), 2},
      {"keep-alive", reply([](HttpTestReply&) {}), 1},
  };
  for (const Case& c : cases) {
    int n = 0;
    auto server =
        Serve([&](const HttpTestRequest&) { return n++ == 0 ? c.first : HttpTestReply::Ok("b"); });
    Client client(std::chrono::seconds(10), MakeTransport());
    EXPECT_EQ(Fetch(client, Get(server->Url())), "200 OK a") << c.name;
    // Give the server's close time to arrive, so the pool sees it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Fetch(client, Get(server->Url())), "200 OK b") << c.name;
    EXPECT_EQ(server->accepted(), c.want_accepted) << c.name;
  }
}

TEST(TransportTest, BodiesBothWays) {
  auto server = Serve([](const HttpTestRequest& r) {
    HttpTestReply reply;
    reply.body = r.method + ":" + r.body;
    reply.chunked = r.target == "/chunked";
    reply.gzip = r.target == "/gzip";
    if (r.target == "/nocontent") reply.status = 204;
    return reply;
  });
  Client client(std::chrono::seconds(10), MakeTransport());

  Request post;
  post.method = "POST";
  post.url = server->Url() + "/chunked";
  post.body = std::string(100000, 'x');
  EXPECT_EQ(Fetch(client, post), "200 OK POST:" + std::string(100000, 'x'));
  EXPECT_EQ(server->requests().back().Header("Content-Length"), "100000");

  // A body from a reader goes out chunked.
  struct Pieces : BodyReader {
    int left = 3;
    kit::Result<size_t> Read(char* buf, size_t n) override {
      if (left == 0 || n < 5) return size_t{0};
      --left;
      std::memcpy(buf, "piece", 5);
      return size_t{5};
    }
  };
  Request put;
  put.method = "PUT";
  put.url = server->Url() + "/plain";
  put.body_reader = std::make_shared<Pieces>();
  EXPECT_EQ(Fetch(client, put), "200 OK PUT:piecepiecepiece");
  EXPECT_EQ(server->requests().back().Header("Transfer-Encoding"), "chunked");

  // gzip is asked for and undone, unless the request asks for an encoding itself.
  auto gz = client.Do(Get(server->Url() + "/gzip"));
  ASSERT_TRUE(gz.ok());
  EXPECT_TRUE((*gz)->uncompressed);
  EXPECT_EQ((*gz)->content_length, -1);
  EXPECT_FALSE((*gz)->header.Has("Content-Encoding"));
  EXPECT_EQ((*gz)->ReadAll().value_or("?"), "GET:");
  Request raw = Get(server->Url() + "/gzip");
  raw.header.Set("accept-encoding", "gzip");
  auto raw_res = client.Do(raw);
  ASSERT_TRUE(raw_res.ok());
  EXPECT_FALSE((*raw_res)->uncompressed);
  EXPECT_EQ((*raw_res)->header.Get("Content-Encoding"), "gzip");
  std::string compressed = (*raw_res)->ReadAll().value_or("");
  EXPECT_EQ(compressed.substr(0, 2), "\x1f\x8b");

  // No body: HEAD (its declared length is kept), 204, and POST without body.
  Request head = Get(server->Url() + "/plain");
  head.method = "HEAD";
  auto head_res = client.Do(head);
  ASSERT_TRUE(head_res.ok());
  EXPECT_EQ((*head_res)->content_length, 5);
  EXPECT_EQ((*head_res)->ReadAll().value_or("?"), "");
  EXPECT_EQ(Fetch(client, Get(server->Url() + "/nocontent")), "204 No Content ");
  Request empty_post;
  empty_post.method = "POST";
  empty_post.url = server->Url() + "/plain";
  EXPECT_EQ(Fetch(client, empty_post), "200 OK POST:");
  EXPECT_EQ(server->requests().back().Header("Content-Length"), "0");
  EXPECT_EQ(server->accepted(), 1);
}

TEST(TransportTest, RequestsThatCannotGoOut) {
  support::RefusingPort refusing;
  std::string addr = refusing.addr();
  Client client(std::chrono::seconds(10), MakeTransport());
  struct Case {
    Request req;
    std::string err;
  };
  Request bad_header = Get("http://" + addr + "/");
  bad_header.header.Set("X-Token", "secret\r\nInjected: yes");
  Request bad_method = Get("http://" + addr + "/");
  bad_method.method = "GET /x";
  const Case cases[] = {
      {Get("http://" + addr + "/p"),
       "Get \"http://" + addr + "/p\": dial tcp " + addr + ": connect: connection refused"},
      {Get("ftp://u:pw@host/x"),
       "Get \"ftp://u:****@host/x\": unsupported protocol scheme \"ftp\""},
      // The URL as written, masked as an address is, not as a parser re-wrote it: here the
      // parser takes "/p?u=a:secret" for the path and query of the refusing address.
      {Get("http://" + addr + "/p?u=a:secret@b"),
       "Get \"http://127.0.0.1:****@b\": dial tcp " + addr + ": connect: connection refused"},
      {Get("http:///path"), "Get \"http:///path\": no Host in request URL"},
      {Get("http://u:pw@h:x/"),
       "Get \"http://u:****@h:x/\": parse \"http://u:****@h:x/\": "
       "invalid port \":x\" after host"},
      {bad_header, "Get \"http://" + addr + "/\": invalid header field value for \"X-Token\""},
      {bad_method, "Get /x \"http://" + addr + "/\": invalid method \"GET /x\""},
  };
  for (const Case& c : cases) {
    auto res = client.Do(c.req);
    ASSERT_FALSE(res.ok()) << c.req.url;
    EXPECT_EQ(res.error().text(), c.err);
    EXPECT_THAT(res.error().text(), Not(HasSubstr("secret")));
    EXPECT_THAT(res.error().text(), Not(HasSubstr(":pw@")));
  }
}

TEST(HeaderTest, CanonicalNames) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-TQ-META-a"), "X-Tq-Meta-A");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
  Header h;
  h.Add("accept", "a");
  h.Add("Accept", "b");
  EXPECT_EQ(h.Values("ACCEPT"), (std::vector<std::string>{"a", "b"}));
  h.Set("accept", "c");
  EXPECT_EQ(h.Values("Accept"), (std::vector<std::string>{"c"}));
  h.Del("accept");
  EXPECT_FALSE(h.Has("Accept"));
}

}  // namespace
}  // namespace tq::xnet
