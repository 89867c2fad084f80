/*
 * Checks the parsing of binding lists, the cutting of hosts out of a text with a login, and the
 * refusal of network namespaces. The tables run with fixed texts, and name look-ups go to a
 * resolver backed by a map, so no test depends on a name service. Valid rows compare the whole
 * result, while refused rows expect no value at all.
 */
#include "runtime/dbconn/bindings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tq::dbconn::ps {
namespace {

using ::testing::ElementsAre;

TEST(ParseBindingsTest, Table) {
  struct Case {
    const char* text;
    bool valid;
    std::vector<std::string> bind;
    const char* ns;
  };
  // A host of plain 0 comes out as the IPv6 wildcard, so "0:27018" reads back as "[::]:27018".
  const Case cases[] = {
      {"127.0.0.1:27017", true, {"127.0.0.1:27017"}, ""},
      {"10.0.0.2:1,[::1]:27017,0:27018", true, {"10.0.0.2:1", "[::1]:27017", "[::]:27018"}, ""},
      {"blue@(10.0.0.5:27017)", true, {"10.0.0.5:27017"}, "blue"},
      {"blue@10.0.0.5:27017", false, {}, ""},     // "@" without "@("
      {"@(10.0.0.5:27017)", false, {}, ""},       // empty namespace
      {"blue@()", false, {}, ""},                 // empty list
      {"blue@(10.0.0.5:27017", false, {}, ""},    // no closing parenthesis
      {"a@(b@(10.0.0.5:27017))", false, {}, ""},  // two "@("
      {"1.2.3.4:1, 5.6.7.8:2", false, {}, ""},    // pieces are not trimmed
      {"db.example:27017", false, {}, ""},        // names need resolving
      {"", false, {}, ""},
  };
  for (const Case& c : cases) {
    std::optional<Bindings> b = ParseBindings(c.text, false);
    ASSERT_EQ(b.has_value(), c.valid) << c.text;
    // A refused row ends here; the checks below dereference the optional.
    if (!b) continue;
    EXPECT_EQ(b->bind, c.bind) << c.text;
    EXPECT_EQ(GetNamespace(*b), c.ns) << c.text;
  }
}

// Whatever the login holds (',', '/', '?', '#', '@', blanks), only the hosts after its last '@'
// are left; the path and options of a URL go too.
TEST(HostsAfterLoginTest, Table) {
  // In the second row the comma inside the password must not act as a list separator, while the
  // one between h1:1 and h2:2 stays. In the third, the '/' and '?' stand before the last '@' and
  // so do not end the hosts.
  const std::pair<const char*, const char*> cases[] = {
      {"mongodb://mon:pw@127.0.0.1:27017/", "127.0.0.1:27017"},
      {"mongodb://mon:Pa55,w0rd@h1:1,h2:2/admin?replicaSet=rs", "h1:1,h2:2"},
      {"mongodb+srv://mon:12/x?y#z@cluster.example", "cluster.example"},
      {"mon:p@ss w/rd@[::1]:27017", "[::1]:27017"},
      {"mon:pw@", ""},
      {"h1:1,h2:2", "h1:1,h2:2"},
  };
  for (const auto& [text, hosts] : cases) EXPECT_EQ(HostsAfterLogin(text), hosts) << text;
}

TEST(ParseBindingsTest, ResolvingNamesSortsTheList) {
  // The two addresses of db.example are listed in descending order, so the result is right only if
  // the list gets sorted.
  const std::map<std::string, std::vector<std::string>> hosts = {
      {"db.example", {"10.0.0.9", "10.0.0.1"}}, {"v6.example", {"::1"}}};
  xnet::HostResolver resolver = [&](const std::string& host) -> kit::Result<std::vector<xnet::IP>> {
    auto it = hosts.find(host);
    if (it == hosts.end()) return kit::Error("no such host");
    std::vector<xnet::IP> ips;
    // The dereference relies on every string in the map being a literal IP address.
    for (const std::string& s : it->second) ips.push_back(*xnet::GetIP(s));
    return ips;
  };
  std::optional<Bindings> b =
      ParseBindings("db.example:27017,v6.example:1,10.0.0.5:2", true, resolver);
  ASSERT_TRUE(b.has_value());
  // Both addresses of db.example carry the port of their piece. The order is that of the text, not
  // of the input: '1' sorts before '[', which puts the IPv6 entry last.
  EXPECT_THAT(b->bind, ElementsAre("10.0.0.1:27017", "10.0.0.5:2", "10.0.0.9:27017", "[::1]:1"));
  // One unknown name refuses the whole list, even though the first piece resolves.
  EXPECT_FALSE(ParseBindings("db.example:27017,nowhere.example:1", true, resolver).has_value());
}

TEST(ParseBindingsTest, NamespacesAreRefused) {
  std::optional<Bindings> plain = ParseBindings("127.0.0.1:1", false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(SetupNetNamespace(*plain).ok());
  EXPECT_THAT(*GetBinds(*plain), ElementsAre("127.0.0.1:1"));
  EXPECT_FALSE(GetBinds(Bindings{}).has_value());

  // A namespace passes the parser; the refusal comes from SetupNetNamespace, so a caller has to
  // check both.
  std::optional<Bindings> ns = ParseBindings("blue@(127.0.0.1:1)", false);
  ASSERT_TRUE(ns.has_value());
  kit::Status st = SetupNetNamespace(*ns);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "network namespace \"blue\" is not supported on this platform");
}

}  // namespace
}  // namespace tq::dbconn::ps
