// Every time limit of the transport and the client, each against a server that stalls at that
// stage; each request ends within its limit (checked against a generous bound).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "foundation/log/capture.h"
#include "support/certs.h"
#include "support/http_test_server.h"
#include "support/loopback_server.h"
#include "transport/xnet/conn.h"
#include "transport/xnet/http.h"
#include "transport/xnet/http_testing.h"

namespace tq::xnet {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using support::HttpTestReply;
using support::HttpTestRequest;
using support::HttpTestServer;
using ::testing::ElementsAre;
using testing::Get;
using ::testing::HasSubstr;
using testing::MakeTransport;
using ::testing::StartsWith;

// Far above the 300 and 400 ms limits under test, so a slow machine does not fail the tests, yet
// far below the 20 and 30 second client limits. A request ended by the wrong limit would therefore
// be noticed.
constexpr auto kBound = std::chrono::seconds(5);

// Three servers stall at three stages: before the connection stands, before the TLS handshake is
// answered and before the reply's headers. Each cause must name its own stage.
TEST(TimeoutTest, ConnectHandshakeAndHeaders) {
  auto unaccepting = support::LoopbackServer::StartUnaccepting();
  ASSERT_TRUE(unaccepting.ok());
  // The handler needs the server it belongs to, but that exists only once Start has returned. The
  // pointer is captured by reference and filled in below, before the first request connects.
  support::LoopbackServer* silent_raw = nullptr;
  auto silent = support::LoopbackServer::Start([&](int) { silent_raw->Stall(); });
  ASSERT_TRUE(silent.ok());
  silent_raw = silent->get();
  auto stalling = HttpTestServer::Start({}, [](const HttpTestRequest&) {
    return HttpTestReply::Stalled(HttpTestReply::kBeforeReply);
  });
  ASSERT_TRUE(stalling.ok());

  TransportSettings s;
  s.connect_timeout = milliseconds(300);
  s.tls_handshake_timeout = milliseconds(300);
  s.response_header_timeout = milliseconds(300);
  // The client's own limit is set long on purpose, so that the limits of the single stages are
  // what ends the requests.
  Client client(std::chrono::seconds(20), MakeTransport(s));
  struct Case {
    std::string url;
    std::string cause;
  };
  const Case cases[] = {
      {"http://" + (*unaccepting)->addr() + "/",
       "dial tcp " + (*unaccepting)->addr() + ": i/o timeout"},
      {"https://" + (*silent)->addr() + "/", "TLS handshake timeout"},
      {(*stalling)->Url() + "/", "timeout awaiting response headers"},
  };
  for (const Case& c : cases) {
    auto start = steady_clock::now();
    auto res = client.Do(Get(c.url));
    auto took = steady_clock::now() - start;
    ASSERT_FALSE(res.ok()) << c.url;
    EXPECT_EQ(res.error().text(), "Get \"" + c.url + "\": " + c.cause);
    // Together with the upper bound this shows that the stage limit fired and that the request did
    // not fail at once for another reason. 50 ms are left for timer tolerance.
    EXPECT_GE(took, milliseconds(250));
    EXPECT_LT(took, kBound);
  }
}

// The client's limit covers the whole request including the reading of the body, so it is tested
// once before the headers and once after them. Both times the transport must log a warning before
// and one after the cancellation.
TEST(TimeoutTest, ClientTimeoutCancelsWithTwoWarnings) {
  auto server = HttpTestServer::Start({}, [](const HttpTestRequest& r) {
    HttpTestReply reply = HttpTestReply::Ok(std::string(1000, 'b'));
    reply.stall =
        r.target.rfind("/headers", 0) == 0 ? HttpTestReply::kBeforeReply : HttpTestReply::kInBody;
    return reply;
  });
  ASSERT_TRUE(server.ok());
  // The transport has default settings, so the 400 ms of the client are the limit meant to act.
  Client client(milliseconds(400), MakeTransport({}));

  // Stalled before the headers: Do fails.
  {
    // Captures the log of this block alone, so that the two warnings of one request are not
    // counted with those of the next.
    log::ScopedCapture logs;
    auto start = steady_clock::now();
    auto res = client.Do(Get((*server)->Url() + "/headers?x=1"));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().text(), "Get \"" + (*server)->Url() +
                                      "/headers?x=1\": request canceled (client timeout exceeded)");
    EXPECT_LT(steady_clock::now() - start, kBound);
    auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], StartsWith("[WARN] "));
    EXPECT_THAT(lines[0], HasSubstr("] Cancelling request with uri \"/headers?x=1\""));
    EXPECT_THAT(lines[1],
                HasSubstr("] Request with uri \"/headers?x=1\" successfully cancelled after "));
  }
  // Stalled in the body: Do succeeds, the reading fails at the limit.
  {
    log::ScopedCapture logs;
    auto start = steady_clock::now();
    auto res = client.Do(Get((*server)->Url() + "/body"));
    ASSERT_TRUE(res.ok()) << res.error().text();
    // The announced length is known although the body does not arrive in full: the headers came
    // before the stall.
    EXPECT_EQ((*res)->content_length, 1000);
    auto body = (*res)->ReadAll();
    ASSERT_FALSE(body.ok());
    // No "Get" and URL in front here: Client::Do adds them to errors of its own, while this one
    // comes from reading a response it has already returned.
    EXPECT_EQ(body.error().text(), "request canceled (client timeout exceeded while reading body)");
    EXPECT_LT(steady_clock::now() - start, kBound);
    auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("Cancelling request with uri \"/body\""));
  }
}

// A cancellation through the request's own Canceler, with the client's limit far away. It arrives
// while Do is blocked waiting for the headers.
TEST(TimeoutTest, CancelFromAnotherTask) {
  auto server = HttpTestServer::Start({}, [](const HttpTestRequest&) {
    return HttpTestReply::Stalled(HttpTestReply::kBeforeReply);
  });
  ASSERT_TRUE(server.ok());
  Client client(std::chrono::seconds(30), MakeTransport({}));
  Request req = Get((*server)->Url() + "/wait");
  // Do makes a Canceler of its own if the request has none; setting one here gives the other
  // thread something to cancel with.
  req.cancel = std::make_shared<Canceler>();
  std::thread canceller([c = req.cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    c->Cancel(kit::Error("request canceled", kCanceledCode));
  });
  auto start = steady_clock::now();
  auto res = client.Do(req);
  // Joined before the first ASSERT, which returns from the test when it fails: destroying a thread
  // that is still joinable would end the whole program.
  canceller.join();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().text(), "Get \"" + (*server)->Url() + "/wait\": request canceled");
  // Do builds a new error with the method and URL in its text. The check shows that the error code
  // survives this.
  EXPECT_TRUE(IsCanceled(res.error()));
  EXPECT_LT(steady_clock::now() - start, kBound);
}

}  // namespace
}  // namespace tq::xnet
