// The proxy choice: SOCKS5 dialers from URLs and from the environment, and the bypass list.
// Only decisions are tested here; no connection is made.
#include "transport/xnet/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "foundation/log/capture.h"

namespace tq::xnet::proxy {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A dialer that only records what it was asked to dial.
class RecordingDialer : public Dialer {
 public:
  kit::Result<ConnPtr> DialContext(const OpContext&, std::string_view network,
                                   std::string_view address) const override {
    dialed.emplace_back(std::string(network) + " " + std::string(address));
    return kit::Error("recorded");
  }
  mutable std::vector<std::string> dialed;
};

const Socks5* AsSocks(const DialerPtr& d) { return dynamic_cast<const Socks5*>(d.get()); }

TEST(FromURLTest, Table) {
  struct Case {
    const char* url;
    const char* addr;  // the proxy address of the dialer, or "" when it fails
    const char* err;
  };
  const Case cases[] = {
      {"socks5://127.0.0.1:9050", "127.0.0.1:9050", ""},
      {"socks://proxy.example", "proxy.example:1080", ""},
      {"socks5://[::1]", "[::1]:1080", ""},
      {"SOCKS5://h:1", "h:1", ""},
      {"socks5://h:65535", "h:65535", ""},
      {"socks5://h:0", "", "proxy: invalid port in h:0"},
      {"socks5://h:65536", "", "proxy: invalid port in h:65536"},
      {"socks5://h:", "", "proxy: invalid port in h:"},
      {"http://h:3128", "", "proxy: unknown scheme: http"},
      {"socks4://h:1", "", "proxy: unknown scheme: socks4"},
      {"socks5:///nohost", "", "proxy: invalid URL"},
      {"socks5:h:1", "", "proxy: invalid URL"},
  };
  DialerPtr direct = Direct();
  for (const Case& c : cases) {
    auto u = ParseUrl(c.url);
    ASSERT_TRUE(u.ok()) << c.url;
    auto d = FromURL(*u, direct);
    if (std::string(c.err).empty()) {
      ASSERT_TRUE(d.ok()) << c.url << ": " << d.error().text();
      ASSERT_NE(AsSocks(*d), nullptr);
      EXPECT_EQ(AsSocks(*d)->addr(), c.addr);
      EXPECT_EQ(u->host, c.addr) << "the URL gets the default port too";
      EXPECT_EQ(AsSocks(*d)->forward(), direct);
    } else {
      ASSERT_FALSE(d.ok()) << c.url;
      EXPECT_EQ(d.error().text(), c.err);
    }
  }
  Url odd;
  odd.scheme = "socks5";
  odd.host = "a:b:c";
  auto d = FromURL(odd, direct);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().text(), "proxy: invalid Host a:b:c");
}

TEST(FromURLTest, Credentials) {
  auto u = ParseUrl("socks5://alice:s%3Acret@h:1");
  ASSERT_TRUE(u.ok());
  auto d = FromURL(*u, Direct());
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(AsSocks(*d)->user(), "alice");
  EXPECT_TRUE(AsSocks(*d)->has_password());

  // What the protocol's one length byte cannot say is refused at once, with a text that quotes
  // no password.
  for (const std::string& too_long : {"socks5://alice:" + std::string(256, 'p') + "@h:1",
                                      "socks5://" + std::string(256, 'u') + ":pw@h:1"}) {
    auto long_url = ParseUrl(too_long);
    ASSERT_TRUE(long_url.ok());
    auto refused = FromURL(*long_url, Direct());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), kSocks5CredentialsTooLong);
  }
  auto at_most =
      ParseUrl("socks5://" + std::string(255, 'u') + ":" + std::string(255, 'p') + "@h:1");
  ASSERT_TRUE(at_most.ok());
  EXPECT_TRUE(FromURL(*at_most, Direct()).ok());

  auto no_pass = ParseUrl("socks5://alice@h:1");
  ASSERT_TRUE(no_pass.ok());
  auto d2 = FromURL(*no_pass, Direct());
  ASSERT_TRUE(d2.ok());
  EXPECT_EQ(AsSocks(*d2)->user(), "alice");
  EXPECT_FALSE(AsSocks(*d2)->has_password());
}

EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(FromEnvironmentTest, WhichVariableWins) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* addr;  // "" when the direct dialer comes back
  };
  const Case cases[] = {
      {{}, ""},
      {{{"ALL_PROXY", "127.0.0.1:1080"}}, "127.0.0.1:1080"},
      {{{"all_proxy", "socks5://h3"}}, "h3:1080"},
      {{{"SOCKS_SERVER", "s:1"}, {"ALL_PROXY", "a:2"}}, "s:1"},
      {{{"SOCKS_SERVER", "socks5://h:x"}, {"ALL_PROXY", "a:2"}}, "a:2"},  // unparsable: skipped
      {{{"SOCKS_SERVER", "socks5://h:0"}, {"ALL_PROXY", "a:2"}}, "a:2"},  // refused: skipped
      {{{"ALL_PROXY", "http://proxy:3128"}}, ""},                         // not SOCKS
      {{{"ALL_PROXY", "http://proxy:3128"}, {"all_proxy", "b:3"}}, "b:3"},
      {{{"ALL_PROXY", ""}, {"all_proxy", "b:3"}}, "b:3"},
  };
  for (const Case& c : cases) {
    kit::Result<DialerPtr> made = FromEnvironment(Env(c.env));
    ASSERT_TRUE(made.ok()) << made.error().text();
    const DialerPtr& d = *made;
    if (std::string(c.addr).empty()) {
      EXPECT_EQ(d, Direct());
    } else {
      ASSERT_NE(AsSocks(d), nullptr) << c.addr;
      EXPECT_EQ(AsSocks(d)->addr(), c.addr);
    }
  }
}

TEST(FromEnvironmentTest, NoProxyWrapsInPerHost) {
  kit::Result<DialerPtr> d = FromEnvironment(
      Env({{"ALL_PROXY", "socks5://u:pw@p:9"}, {"NO_PROXY", "*.internal"}, {"no_proxy", "x"}}));
  ASSERT_TRUE(d.ok());
  auto* per_host = dynamic_cast<const PerHost*>(d->get());
  ASSERT_NE(per_host, nullptr);
  ASSERT_NE(AsSocks(per_host->def()), nullptr);
  EXPECT_EQ(AsSocks(per_host->def())->addr(), "p:9");
  EXPECT_EQ(AsSocks(per_host->def())->user(), "u");
  EXPECT_EQ(per_host->bypass(), Direct());
  EXPECT_EQ(&per_host->DialerFor("db.internal"), per_host->bypass().get());
  EXPECT_EQ(&per_host->DialerFor("x"), per_host->def().get()) << "NO_PROXY wins over no_proxy";

  kit::Result<DialerPtr> lower = FromEnvironment(Env({{"ALL_PROXY", "p:9"}, {"no_proxy", "x"}}));
  ASSERT_TRUE(lower.ok());
  auto* lower_per_host = dynamic_cast<const PerHost*>(lower->get());
  ASSERT_NE(lower_per_host, nullptr);
  EXPECT_EQ(&lower_per_host->DialerFor("x"), lower_per_host->bypass().get());
}

// A value that the address rule and the URL parser read differently (a password holding '/',
// '?' or '#', written with or without scheme) ends the reading with an error naming the variable
// and showing the value masked; the variables after a usable one are not read.
TEST(FromEnvironmentTest, ValuesReadOtherwiseThanTheRuleAreRefused) {
  const std::string kReason =
      ": the text before its last '@' does not read as a URL's user information";
  struct Case {
    std::map<std::string, std::string> env;
    std::string err;  // "" when a dialer comes back
  };
  const Case cases[] = {
      {{{"SOCKS_SERVER", "socks5://u:12/QX9w@h:1"}}, "SOCKS_SERVER \"socks5://u:****@h:1\""},
      {{{"ALL_PROXY", "u:7#QX9w@h:1"}}, "ALL_PROXY \"u:****@h:1\""},
      {{{"all_proxy", "socks://u:QX9?w@h"}}, "all_proxy \"socks://u:****@h\""},
      // A skipped value does not stop the reading of the next.
      {{{"SOCKS_SERVER", "socks5://h:0"}, {"ALL_PROXY", "http://u:12/QX9w@h:3128"}},
       "ALL_PROXY \"http://u:****@h:3128\""},
      {{{"SOCKS_SERVER", "socks5://u:p%2FQX9w@h:1"}, {"ALL_PROXY", "u:12/QX9w@h:1"}}, ""},
  };
  for (const Case& c : cases) {
    log::ScopedCapture logs;
    kit::Result<DialerPtr> d = FromEnvironment(Env(c.env));
    if (c.err.empty()) {
      ASSERT_TRUE(d.ok()) << d.error().text();
      ASSERT_NE(AsSocks(*d), nullptr);
      EXPECT_EQ(AsSocks(*d)->addr(), "h:1");
      EXPECT_TRUE(AsSocks(*d)->has_password());
    } else {
      ASSERT_FALSE(d.ok()) << c.err;
      EXPECT_THAT(d.error().text(), StartsWith(c.err + kReason));
      EXPECT_THAT(d.error().text(), Not(HasSubstr("QX9")));
    }
    EXPECT_THAT(logs.Text(), Not(HasSubstr("QX9")));
  }
}

// A value that makes no SOCKS dialer is skipped as before, now with one WARN line that names the
// variable and why, and quotes nothing of the value: neither a password nor a host or port text,
// which may hold one when the value has no '@'.
TEST(FromEnvironmentTest, UnusableValuesAreSkippedWithAWarning) {
  std::string long_password;
  while (long_password.size() < 300) long_password += "QX9";
  struct Case {
    std::map<std::string, std::string> env;
    const char* addr;  // "" when the direct dialer comes back
    std::vector<std::string> warnings;
  };
  const std::string kNotUsed = "[WARN] SOCKS_SERVER is not used as a SOCKS proxy: ";
  const Case cases[] = {
      {{{"SOCKS_SERVER", "socks5://u:" + long_password + "@h:1"}, {"ALL_PROXY", "a:2"}},
       "a:2",
       {kNotUsed + "a SOCKS5 user name or password holds more than 255 bytes, the most the "
                   "protocol can carry"}},
      {{{"SOCKS_SERVER", "user:QX9w"}}, "", {kNotUsed + "it does not parse as a URL"}},
      {{{"SOCKS_SERVER", "socks5://u:pw@QX9.example:0"}}, "", {kNotUsed + "its port is not valid"}},
      {{{"SOCKS_SERVER", "socks5://QX9::1"}}, "", {kNotUsed + "its host is not valid"}},
      {{{"SOCKS_SERVER", "socks5:///QX9"}, {"all_proxy", "socks5://u:QX9@h:1"}},
       "h:1",
       {kNotUsed + "it names no host"}},
      {{{"ALL_PROXY", "http://QX9.example:3128"}},
       "",
       {"[WARN] ALL_PROXY is not used as a SOCKS proxy: its scheme is neither socks nor socks5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warnings[0]);
    log::ScopedCapture logs;
    kit::Result<DialerPtr> d = FromEnvironment(Env(c.env));
    ASSERT_TRUE(d.ok()) << d.error().text();
    if (std::string(c.addr).empty()) {
      EXPECT_EQ(*d, Direct());
    } else {
      ASSERT_NE(AsSocks(*d), nullptr);
      EXPECT_EQ(AsSocks(*d)->addr(), c.addr);
    }
    EXPECT_EQ(logs.LinesWithoutPid(), c.warnings);
    EXPECT_THAT(logs.Text(), Not(HasSubstr("QX9")));
  }
}

TEST(PerHostTest, BypassDecisions) {
  auto def = std::make_shared<RecordingDialer>();
  auto bypass = std::make_shared<RecordingDialer>();
  PerHost p(def, bypass);
  p.AddFromString(
      " *.example.com, foo.bar. ,10.0.0.0/8,192.168.1.1, 2001:db8::/32,::1,127.0.0.0/8,"
      "host.with.port:80,Mixed.Case,,bad/99, .dot.zone");
  struct Case {
    const char* host;
    bool bypassed;
  };
  const Case cases[] = {
      {"example.com", true},  // the zone itself
      {"a.example.com", true},
      {"a.b.example.com", true},
      {"notexample.com", false},
      {"example.com.evil", false},
      {"foo.bar", true},  // trailing '.' of the entry dropped
      {"x.foo.bar", false},
      {"10.1.2.3", true},
      {"11.0.0.1", false},
      {"192.168.1.1", true},
      {"::ffff:192.168.1.1", true},
      {"192.168.1.2", false},
      {"2001:db8::5", true},
      {"2001:db9::5", false},
      {"::1", true},
      {"127.0.0.1", true},
      {"localhost", false},  // names are never resolved
      {"host.with.port", false},
      {"Mixed.Case", true},
      {"mixed.case", false},  // case-sensitive
      {"dot.zone", false},    // ".dot.zone" is a name entry, not a zone ("*." makes zones)
      {"a.dot.zone", false},
  };
  for (const Case& c : cases) {
    const Dialer* want = c.bypassed ? static_cast<const Dialer*>(bypass.get()) : def.get();
    EXPECT_EQ(&p.DialerFor(c.host), want) << c.host;
  }

  // Dial hands the whole address to the chosen dialer; a bad address goes nowhere.
  EXPECT_EQ(p.Dial("tcp", "a.example.com:443").error().text(), "recorded");
  EXPECT_EQ(p.Dial("tcp", "other.net:443").error().text(), "recorded");
  EXPECT_EQ(bypass->dialed, std::vector<std::string>{"tcp a.example.com:443"});
  EXPECT_EQ(def->dialed, std::vector<std::string>{"tcp other.net:443"});
  auto bad = p.Dial("tcp", "no-port");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "address no-port: missing port in address");
  EXPECT_EQ(def->dialed.size() + bypass->dialed.size(), 2u);
}

TEST(PerHostTest, SingleEntryForms) {
  auto def = std::make_shared<RecordingDialer>();
  auto bypass = std::make_shared<RecordingDialer>();
  PerHost p(def, bypass);
  p.AddZone("zone.test.");
  p.AddHost("host.test.");
  p.AddIP(*ParseIP("10.9.9.9"));
  p.AddNetwork(*IPNet::Parse("fd00::/8"));
  EXPECT_EQ(&p.DialerFor("a.zone.test"), bypass.get());
  EXPECT_EQ(&p.DialerFor("zone.test"), bypass.get());
  EXPECT_EQ(&p.DialerFor("host.test"), bypass.get());
  EXPECT_EQ(&p.DialerFor("a.host.test"), def.get());
  EXPECT_EQ(&p.DialerFor("10.9.9.9"), bypass.get());
  EXPECT_EQ(&p.DialerFor("fd12::1"), bypass.get());
}

}  // namespace
}  // namespace tq::xnet::proxy
