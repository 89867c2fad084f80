// The process-wide set-up: the proxy choice of proxy-uri (decisions only for addresses off this
// machine), the environment's proxies, skip-certs and the built-in roots.
#include "transport/xnet/netsetup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "foundation/log/capture.h"
#include "support/certs.h"
#include "support/http_test_server.h"
#include "support/socks_peer.h"
#include "transport/xnet/dialer.h"
#include "transport/xnet/http_testing.h"
#include "transport/xnet/proxy.h"
#include "transport/xnet/roots.h"

namespace tq::xnet {
namespace {

using ::testing::HasSubstr;
using testing::MustParse;
using ::testing::Not;
using ::testing::StartsWith;

// Sets environment variables for the life of the object, and restores them.
class ScopedEnv {
 public:
  ScopedEnv() : ScopedEnv(std::initializer_list<std::pair<const char*, const char*>>{}) {}
  explicit ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy",
                             "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
      const char* old = getenv(name);
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
      unsetenv(name);
    }
    for (const auto& [k, v] : vars) setenv(k, v, 1);
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The proxy the default transport picks for `url`: its host, "direct", or the error.
std::string ProxyFor(const std::string& url) {
  const ProxyFunc& f = DefaultTransport()->settings().proxy;
  if (!f) return "direct";
  auto p = f(MustParse(url));
  if (!p.ok()) return "error: " + p.error().text();
  return *p ? (*p)->host : "direct";
}

const proxy::Socks5* SocksDialer() {
  return dynamic_cast<const proxy::Socks5*>(DefaultTransport()->settings().dialer.get());
}

TEST(NetSetupTest, ProxyUri) {
  ScopedEnv env;
  struct Case {
    std::string uri;
    std::string err;  // "" when it is accepted
  };
  const Case refused[] = {
      {"AUTO", "unknown scheme "},
      {"proxy.example:3128", "unknown scheme proxy.example"},
      {"127.0.0.1:3128",
       "parse \"127.0.0.1:3128\": first path segment in URL cannot contain colon"},
      {"ftp://proxy.example", "unknown scheme ftp"},
      {"socks5://proxy.example:0", "proxy: invalid port in proxy.example:0"},
      {"socks5://u:s3cret@proxy.example:x",
       "parse \"socks5://u:****@proxy.example:x\": invalid port \":x\" after host"},
  };
  for (const Case& c : refused) {
    kit::Status st = NetSetup(c.uri, false, false);
    ASSERT_FALSE(st.ok()) << c.uri;
    EXPECT_EQ(st.error().text(), c.err);
    EXPECT_THAT(st.error().text(), Not(HasSubstr("s3cret")));
    // The direct dialer with the connect timeout is in place all the same.
    auto* direct = dynamic_cast<const TimeoutDialer*>(proxy::Direct().get());
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(direct->dial_timeout(), std::chrono::seconds(30));
  }

  ASSERT_TRUE(NetSetup("", false, false).ok());
  EXPECT_EQ(ProxyFor("https://api.example/v2"), "direct");
  EXPECT_EQ(SocksDialer(), nullptr);
  EXPECT_EQ(DefaultClient()->timeout(), std::chrono::seconds(60));
  EXPECT_EQ(DefaultTransport()->settings().connect_timeout, std::chrono::seconds(30));
  EXPECT_EQ(DefaultTransport()->settings().tls_handshake_timeout, std::chrono::seconds(15));
  EXPECT_EQ(DefaultTransport()->settings().response_header_timeout, std::chrono::seconds(30));
  EXPECT_EQ(DefaultTransport()->settings().idle_conn_timeout, std::chrono::seconds(180));

  ASSERT_TRUE(NetSetup("http://proxy.example:3128", false, false).ok());
  EXPECT_EQ(ProxyFor("https://api.example/v2"), "proxy.example:3128");
  EXPECT_EQ(ProxyFor("http://169.254.169.254/latest/meta-data"), "direct");
  EXPECT_EQ(ProxyFor("http://127.0.0.1:8080/"), "proxy.example:3128");

  ASSERT_TRUE(NetSetup("socks5://proxy.example", false, false).ok());
  ASSERT_NE(SocksDialer(), nullptr);
  EXPECT_EQ(SocksDialer()->addr(), "proxy.example:1080");
  EXPECT_EQ(SocksDialer()->forward(), proxy::Direct());
  EXPECT_EQ(ProxyFor("https://api.example/v2"), "direct");
}

TEST(NetSetupTest, AutoReadsTheEnvironment) {
  {
    ScopedEnv env({{"ALL_PROXY", "socks5://u:pw@socks.example:1081"}});
    ASSERT_TRUE(NetSetup("auto", false, false).ok());
    ASSERT_NE(SocksDialer(), nullptr);
    EXPECT_EQ(SocksDialer()->addr(), "socks.example:1081");
  }
  {
    ScopedEnv env({{"ALL_PROXY", "http://not-socks.example:3128"},
                   {"HTTPS_PROXY", "envproxy.example:8443"},
                   {"http_proxy", "http://plain.example:3128"},
                   {"NO_PROXY", "internal.example"}});
    ASSERT_TRUE(NetSetup("auto", false, false).ok());
    EXPECT_EQ(SocksDialer(), nullptr);
    EXPECT_EQ(ProxyFor("https://api.example/v2"), "envproxy.example:8443");
    EXPECT_EQ(ProxyFor("http://api.example/v2"), "plain.example:3128");
    EXPECT_EQ(ProxyFor("https://db.internal.example/"), "direct");
  }
}

// Under auto, every proxy value of the environment that is read meets proxy-uri's start check:
// one that a URL parser would read otherwise than the address rule (a password holding '/', '?'
// or '#') ends the set-up with an error naming the variable, the value masked, so that no host
// read out of a password is ever dialled. The variables are checked as read: the lower-case name
// only when the upper-case one is empty, the HTTP ones only when no SOCKS proxy is taken.
TEST(NetSetupTest, AutoRefusesEnvironmentValuesReadOtherwise) {
  const std::string kReason =
      ": the text before its last '@' does not read as a URL's user information: write a "
      "password's '/', '?', '#', '@', '%' and blanks, and an '@' in a path or query, "
      "percent-encoded (%2F, %3F, %23, %40, %25, %20)";
  struct Case {
    std::initializer_list<std::pair<const char*, const char*>> env;
    std::string err;  // "" when accepted
  };
  const Case cases[] = {
      {{{"HTTP_PROXY", "http://localhost:31600/QX9w@proxy.example:3128"}},
       "HTTP_PROXY \"http://localhost:****@proxy.example:3128\"" + kReason},
      {{{"https_proxy", "u:7#QX9w@proxy.example"}},
       "https_proxy \"u:****@proxy.example\"" + kReason},
      {{{"HTTPS_PROXY", "https://u:pw@ok.example"}, {"http_proxy", "u:QX9?x@proxy.example:80"}},
       "http_proxy \"u:****@proxy.example:80\"" + kReason},
      {{{"ALL_PROXY", "socks5://u:12/QX9w@socks.example"}, {"HTTP_PROXY", "http://ok.example"}},
       "ALL_PROXY \"socks5://u:****@socks.example\"" + kReason},
      // Not read: the upper-case name wins, and a SOCKS proxy leaves HTTP_PROXY unread.
      {{{"HTTP_PROXY", "http://u:p%2FQX9w@ok.example:3128"}, {"http_proxy", "u:12/QX9w@h"}}, ""},
      {{{"ALL_PROXY", "socks5://ok.example:1080"}, {"HTTP_PROXY", "u:12/QX9w@h"}}, ""},
  };
  for (const Case& c : cases) {
    ScopedEnv env(c.env);
    log::ScopedCapture logs;
    kit::Status st = NetSetup("auto", false, false);
    if (c.err.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().text();
    } else {
      ASSERT_FALSE(st.ok()) << c.err;
      EXPECT_EQ(st.error().text(), c.err);
    }
    EXPECT_THAT(logs.Text(), Not(HasSubstr("QX9")));
  }
  // The usable one with an encoded '/' is taken, its password decoded.
  ScopedEnv env({{"HTTP_PROXY", "http://u:p%2FQX9w@ok.example:3128"}});
  ASSERT_TRUE(NetSetup("auto", false, false).ok());
  auto chosen = DefaultTransport()->settings().proxy(MustParse("http://api.example/api"));
  ASSERT_TRUE(chosen.ok() && chosen->has_value());
  EXPECT_EQ((*chosen)->host, "ok.example:3128");
  EXPECT_EQ((*chosen)->password, "p/QX9w");
}

TEST(ProxyFromEnvironmentTest, Decisions) {
  std::map<std::string, std::string> vars = {
      {"HTTPS_PROXY", "https://u:pw@secure.example"},
      {"HTTP_PROXY", "plain.example:3128"},
      {"NO_PROXY", " .zone.example, exact.example:8443, 10.0.0.0/8, 192.0.2.7, *.star.example"},
  };
  ProxyFunc f = ProxyFromEnvironment([&](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  });
  struct Case {
    const char* url;
    const char* proxy;  // host of the chosen proxy, or "direct"
  };
  const Case cases[] = {
      {"https://api.example/", "secure.example"},
      {"http://api.example/", "plain.example:3128"},
      {"https://localhost:8443/", "direct"},
      {"https://127.0.0.1/", "direct"},
      {"https://[::1]/", "direct"},
      {"https://a.zone.example/", "direct"},
      {"https://zone.example/", "secure.example"},  // a leading "." names sub-domains only
      {"https://exact.example:8443/", "direct"},
      {"https://exact.example/", "secure.example"},  // port 443, not the listed one
      {"https://sub.exact.example:8443/", "direct"},
      {"https://10.9.8.7/", "direct"},
      {"https://192.0.2.7:9/", "direct"},
      {"https://192.0.2.8/", "secure.example"},
      {"https://x.star.example/", "direct"},
      {"https://API.ZONE.EXAMPLE/", "direct"},
  };
  for (const Case& c : cases) {
    auto p = f(MustParse(c.url));
    ASSERT_TRUE(p.ok()) << c.url;
    EXPECT_EQ(*p ? (*p)->host : "direct", c.proxy) << c.url;
  }
  auto chosen = f(MustParse("https://api.example/"));
  ASSERT_TRUE(chosen.ok() && chosen->has_value());
  EXPECT_EQ((*chosen)->user, "u");

  ProxyFunc all = ProxyFromEnvironment([](const char* name) {
    return std::string(name) == "HTTPS_PROXY" ? "http://p.example"
           : name == std::string("NO_PROXY")  ? "*"
                                              : "";
  });
  EXPECT_FALSE(all(MustParse("https://api.example/"))->has_value());

  ProxyFunc broken = ProxyFromEnvironment([](const char* name) {
    return std::string(name) == "HTTPS_PROXY" ? "http://u:s3cret@p.example:x" : "";
  });
  auto err = broken(MustParse("https://api.example/"));
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.error().text(), HasSubstr("invalid proxy address \"http://u:****@p.example:x\""));
  EXPECT_TRUE(broken(MustParse("http://api.example/"))->has_value() == false);

  // A value whose password a parser would take for a port and a path is refused for every
  // request, also by a transport made without NetSetup (the default one, which reads the
  // parameter store before NetSetup runs); one that does not parse for another reason (here: a
  // bad escape) shows with its user information masked.
  const struct {
    const char* value;
    std::string error;
  } unusable[] = {
      {"http://u:12/QX9w@p.example/x",
       "HTTP_PROXY \"http://u:****@p.example/x\": the text before its last '@' does not read as"},
      {"http://u:QX9w@p.example/%zz", "invalid proxy address \"http://u:****@p.example/%zz\": "},
  };
  for (const auto& u : unusable) {
    ProxyFunc f = ProxyFromEnvironment(
        [&](const char* name) { return std::string(name) == "HTTP_PROXY" ? u.value : ""; });
    auto quoted = f(MustParse("http://api.example/"));
    ASSERT_FALSE(quoted.ok()) << u.value;
    EXPECT_THAT(quoted.error().text(), StartsWith(u.error));
    EXPECT_THAT(quoted.error().text(), Not(HasSubstr("QX9")));
    EXPECT_FALSE(f(MustParse("http://127.0.0.1/")).ok()) << "not even for a loopback address";
  }
}

TEST(NetSetupTest, SkipCertsAndBuiltinRoots) {
  ScopedEnv env;
  auto pki = support::TestPki::Make();
  ASSERT_TRUE(pki.ok()) << pki.error().text();
  setenv("SSL_CERT_FILE", (*pki)->ca_file.c_str(), 1);
  support::HttpTestServer::Options tls;
  tls.tls = true;
  tls.cert_pem = (*pki)->server.cert_pem;
  tls.key_pem = (*pki)->server.key_pem;
  auto server = support::HttpTestServer::Start(
      tls, [](const support::HttpTestRequest&) { return support::HttpTestReply::Ok("hi"); });
  ASSERT_TRUE(server.ok());
  auto fetch = [&] {
    Request r;
    r.url = (*server)->Url("localhost") + "/";
    auto res = DefaultClient()->Do(r);
    return res.ok() ? (*res)->ReadAll().value_or("?") : res.error().text();
  };

  // The system's roots (here: the test CA) serve until override-os-certs replaces them.
  ASSERT_TRUE(NetSetup("", false, false).ok());
  EXPECT_EQ(DefaultTransport()->RootCAs(), nullptr);
  EXPECT_EQ(fetch(), "hi");
  ASSERT_TRUE(NetSetup("", true, false).ok());
  auto pool = DefaultTransport()->RootCAs();
  ASSERT_NE(pool, nullptr);
  EXPECT_GT(pool->size(), 1u);
  EXPECT_THAT(fetch(), HasSubstr("tls: failed to verify certificate"));
  loadCaRootCerts();  // a second load changes nothing
  EXPECT_EQ(DefaultTransport()->RootCAs(), pool);

  // skip-certs with override-os-certs: checks stay off, with the built-in pool in place.
  log::ScopedCapture logs;
  ASSERT_TRUE(NetSetup("", true, true).ok());
  EXPECT_EQ(DefaultTransport()->RootCAs(), pool);
  EXPECT_TRUE(DefaultTransport()->settings().skip_verify);
  EXPECT_EQ(fetch(), "hi");
  ASSERT_FALSE(logs.Lines().empty());
  EXPECT_THAT(logs.Lines()[0], HasSubstr("[WARN] "));
  EXPECT_THAT(logs.Lines()[0], HasSubstr("skip-certs is set"));
}

TEST(NetSetupTest, RequestsThroughDante) {
  ScopedEnv env;
  auto dante = support::DantePeer::Start(/*username_auth=*/false);
  ASSERT_TRUE(dante.ok()) << dante.error().text();
  auto server = support::HttpTestServer::Start(
      {}, [](const support::HttpTestRequest& r) { return support::HttpTestReply::Ok(r.target); });
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(NetSetup("socks5://" + (*dante)->addr(), false, false).ok());
  for (const char* path : {"/one", "/two"}) {
    Request r;
    r.url = (*server)->Url() + path;
    auto res = DefaultClient()->Do(r);
    ASSERT_TRUE(res.ok()) << res.error().text() << "\n" << (*dante)->Log();
    EXPECT_EQ((*res)->ReadAll().value_or("?"), path);
  }
  EXPECT_EQ((*server)->accepted(), 1);
  // The proxy is really in the path: it logged the connection to the server.
  EXPECT_THAT((*dante)->Log(), HasSubstr("tcp/connect [: 127.0.0.1."));
  EXPECT_THAT((*dante)->Log(), HasSubstr(" 127.0.0.1." + std::to_string((*server)->port()) + "\n"));
}

}  // namespace
}  // namespace tq::xnet
