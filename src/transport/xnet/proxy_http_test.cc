// Requests through real proxies: tinyproxy (CONNECT for https, forwarding for http, Basic
// login) and dante-server (SOCKS5), each started by the test on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/certs.h"
#include "support/http_test_server.h"
#include "support/socks_peer.h"
#include "support/tinyproxy_peer.h"
#include "transport/xnet/dialer.h"
#include "transport/xnet/http.h"
#include "transport/xnet/http_testing.h"
#include "transport/xnet/netsetup.h"
#include "transport/xnet/proxy.h"

namespace tq::xnet {
namespace {

using support::HttpTestReply;
using support::HttpTestRequest;
using support::HttpTestServer;
using testing::Fetch;
using ::testing::HasSubstr;
using testing::MakeTransport;
using testing::MustParse;
using ::testing::Not;

// Fetches through real proxies and checks both the client's answer and what the servers counted.
// The fixture runs one TLS and one plain origin that echo method and target, so "200 OK GET /a"
// shows that the request line arrived intact. Each test starts its own proxy and builds a
// transport around it. The expected connection counts add up over a test, so the order of its
// fetches matters.
class ProxiedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = support::TestPki::Make();
    ASSERT_TRUE(pki.ok()) << pki.error().text();
    pki_ = std::move(*pki);
    // The transport can verify the TLS origin only if this names the test CA before the first
    // fetch. The 1 replaces a value inherited from the environment.
    setenv("SSL_CERT_FILE", pki_->ca_file.c_str(), 1);
    HttpTestServer::Options tls;
    tls.tls = true;
    tls.cert_pem = pki_->server.cert_pem;
    tls.key_pem = pki_->server.key_pem;
    auto handler = [](const HttpTestRequest& r) {
      return HttpTestReply::Ok(r.method + " " + r.target);
    };
    auto https = HttpTestServer::Start(tls, handler);
    ASSERT_TRUE(https.ok());
    https_ = std::move(*https);
    auto http = HttpTestServer::Start({}, handler);
    ASSERT_TRUE(http.ok());
    http_ = std::move(*http);
  }

  std::unique_ptr<support::TestPki> pki_;
  std::unique_ptr<HttpTestServer> https_;
  std::unique_ptr<HttpTestServer> http_;
};

TEST_F(ProxiedTest, TinyproxyTunnelsAndForwards) {
  auto proxy = support::TinyproxyPeer::Start();
  ASSERT_TRUE(proxy.ok()) << proxy.error().text();
  TransportSettings s;
  s.proxy = FixedProxy(MustParse("http://" + (*proxy)->addr()));
  auto t = MakeTransport(s);

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Fetch(t, https_->Url("localhost") + "/s" + std::to_string(i)),
              "200 OK GET /s" + std::to_string(i))
        << (*proxy)->Log();
  }
  // One tunnel carried all three requests.
  EXPECT_EQ(https_->accepted(), 1);
  EXPECT_EQ((*proxy)->Upstreams(), 1);

  // The open tunnel leads to the TLS origin, so the plain request needs a second upstream
  // connection and the count goes from 1 to 2.
  EXPECT_EQ(Fetch(t, http_->Url() + "/p?q=1"), "200 OK GET /p?q=1");
  EXPECT_EQ((*proxy)->Upstreams(), 2);
  EXPECT_THAT(http_->requests().back().Header("Via"), HasSubstr("tinyproxy"));
}

TEST_F(ProxiedTest, TinyproxyLogin) {
  auto proxy = support::TinyproxyPeer::Start("agent", "pr0xy-pw");
  ASSERT_TRUE(proxy.ok()) << proxy.error().text();
  TransportSettings good;
  good.proxy = FixedProxy(MustParse("http://agent:pr0xy-pw@" + (*proxy)->addr()));
  auto t = MakeTransport(good);
  EXPECT_EQ(Fetch(t, https_->Url("localhost") + "/in"), "200 OK GET /in");
  EXPECT_EQ(Fetch(t, http_->Url() + "/in"), "200 OK GET /in");

  TransportSettings bad;
  bad.proxy = FixedProxy(MustParse("http://agent:wrong-pw@" + (*proxy)->addr()));
  auto refused = MakeTransport(bad);
  std::string tunnel = Fetch(refused, https_->Url("localhost") + "/out");
  EXPECT_THAT(
      tunnel,
      HasSubstr("proxy refused CONNECT to localhost:" + std::to_string(https_->port()) + ": 401"));
  EXPECT_THAT(tunnel, Not(HasSubstr("wrong-pw")));
  // (tinyproxy refuses a login with 401, not 407.)
  EXPECT_THAT(Fetch(refused, http_->Url() + "/out"), HasSubstr("401 Unauthorized"));
  // The one request is /in from the good login; the refused CONNECT never reached the origin.
  EXPECT_EQ(https_->requests().size(), 1u);
}

TEST_F(ProxiedTest, DanteCarriesHttpAndHttps) {
  auto dante = support::DantePeer::Start(/*username_auth=*/false);
  ASSERT_TRUE(dante.ok()) << dante.error().text();
  TransportSettings s;
  // With an empty user name the client offers only the method without login, which suits a dante
  // started without username_auth. The inner dialer makes the TCP connection to the proxy.
  s.dialer = std::make_shared<proxy::Socks5>(
      "", "", (*dante)->addr(), std::make_shared<TimeoutDialer>(std::chrono::seconds(30)));
  auto t = MakeTransport(s);
  EXPECT_EQ(Fetch(t, https_->Url("localhost") + "/a"), "200 OK GET /a") << (*dante)->Log();
  EXPECT_EQ(Fetch(t, https_->Url("localhost") + "/b"), "200 OK GET /b");
  EXPECT_EQ(Fetch(t, http_->Url() + "/c"), "200 OK GET /c");
  EXPECT_EQ(https_->accepted(), 1);
  EXPECT_EQ(http_->accepted(), 1);

  // A SOCKS5 proxy named by the proxy choice instead of the dialer.
  TransportSettings by_url;
  by_url.proxy = FixedProxy(MustParse("socks5://" + (*dante)->addr()));
  EXPECT_EQ(Fetch(MakeTransport(by_url), http_->Url() + "/d"), "200 OK GET /d");
  // A separate transport cannot reuse the connection `t` holds, so /d adds a second one.
  EXPECT_EQ(http_->accepted(), 2);
}

}  // namespace
}  // namespace tq::xnet
