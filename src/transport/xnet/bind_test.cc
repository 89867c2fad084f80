/*
 * Checks address parsing, network membership, host and port splitting and bind strings, largely
 * through tables that pair an input with its expected result. Each table loop prints the input on
 * failure, so the message identifies the row. The look-up tests use lambdas that count their
 * calls, which shows when a resolver is asked at all; the last test alone goes through the system
 * resolver.
 */
#include "transport/xnet/bind.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "transport/xnet/ip.h"

namespace tq::xnet {
namespace {

using ::testing::ElementsAre;

TEST(IPTest, CanonicalText) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      // RFC 5952 section 4: zeros suppressed, longest run compressed, first on a tie, lower case,
      // a lone zero group kept.
      {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:DB8::ABCD", "2001:db8::abcd"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1", "::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"fe80::0001", "fe80::1"},
      // Where glibc's inet_ntop writes dotted tails: only mapped addresses are IPv4.
      {"::1.2.3.4", "::102:304"},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::FFFF:c000:0280", "192.0.2.128"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
  };
  for (const Case& c : cases) {
    std::optional<IP> ip = ParseIP(c.in);
    // An ASSERT, since the next line dereferences `ip` and must not run on an empty optional.
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->String(), c.want) << c.in;
  }
}

TEST(IPTest, RejectsWhatIsNoAddress) {
  for (const char* in : {"",
                         "1.2.3",
                         "1.2.3.4.5",
                         "1.2.3.04",
                         "256.1.1.1",
                         "1.2.3.-1",
                         "::1%lo",
                         "fe80::1%25eth0",
                         "[::1]",
                         "1:2:3:4:5:6:7:8:9",
                         "1::2::3",
                         "12345::",
                         ":1",
                         "1:",
                         ":::",
                         "1:2:3:4:5:6:7::8:9",
                         "::1.2.3",
                         "1.2.3.4::",
                         "1:2:3:4:5:6:7:1.2.3.4",
                         "g::1",
                         " 1.2.3.4",
                         "localhost"}) {
    EXPECT_FALSE(ParseIP(in).has_value()) << in;
  }
}

TEST(IPTest, BytesAndMappedForm) {
  EXPECT_EQ(ParseIP("10.0.0.1")->Bytes(), (std::vector<uint8_t>{10, 0, 0, 1}));
  EXPECT_EQ(ParseIP("::ffff:10.0.0.1")->Bytes(), (std::vector<uint8_t>{10, 0, 0, 1}));
  EXPECT_EQ(ParseIP("::1")->Bytes().size(), 16u);
  // A mapped address equals its plain IPv4 form, so code that compares addresses need not care
  // which way one was written.
  EXPECT_EQ(*ParseIP("::ffff:10.0.0.1"), *ParseIP("10.0.0.1"));
  EXPECT_TRUE(ParseIP("127.3.4.5")->IsLoopback());
  EXPECT_TRUE(ParseIP("::1")->IsLoopback());
  EXPECT_FALSE(ParseIP("::2")->IsLoopback());
}

TEST(IPNetTest, ContainsWithinItsFamily) {
  auto v4 = IPNet::Parse("10.0.0.0/8");
  ASSERT_TRUE(v4.has_value());
  EXPECT_TRUE(v4->Contains(*ParseIP("10.1.2.3")));
  EXPECT_TRUE(v4->Contains(*ParseIP("::ffff:10.1.2.3")));
  EXPECT_FALSE(v4->Contains(*ParseIP("11.0.0.1")));
  // Parsing clears the host bits: /24 keeps 192.168.1 and turns the final 77 into 0.
  auto masked = IPNet::Parse("192.168.1.77/24");
  ASSERT_TRUE(masked.has_value());
  EXPECT_EQ(masked->String(), "192.168.1.0/24");
  auto v6 = IPNet::Parse("2001:db8::/32");
  ASSERT_TRUE(v6.has_value());
  // /32 covers the first two groups, so 2001:db8 matches whatever follows and 2001:db9 does not.
  EXPECT_TRUE(v6->Contains(*ParseIP("2001:db8:ffff::1")));
  EXPECT_FALSE(v6->Contains(*ParseIP("2001:db9::1")));
  EXPECT_FALSE(v6->Contains(*ParseIP("10.0.0.1")));
  auto all6 = IPNet::Parse("::/0");
  ASSERT_TRUE(all6.has_value());
  EXPECT_FALSE(all6->Contains(*ParseIP("10.0.0.1")));  // IPv4 is never in an IPv6 network
  EXPECT_TRUE(IPNet::Parse("0.0.0.0/0")->Contains(*ParseIP("8.8.8.8")));
  // The prefix length must be present, in plain digits without sign or leading zero, and no larger
  // than the family's width: 32 or 128 bits.
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/08", "10.0.0/8", "::/129",
                          "10.0.0.0/+8", "10.0.0.0"}) {
    EXPECT_FALSE(IPNet::Parse(bad).has_value()) << bad;
  }
}

// SplitHostPort differs from SplitHostAndPort: the port stays text, an empty host or port is
// accepted, and a failure carries a message. Rows with an error compare that message only, so
// their host and port columns are unused.
TEST(SplitHostPortTest, Table) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;  // "" when it splits
  };
  const Case cases[] = {
      {"a.b:80", "a.b", "80", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[fe80::1%lo]:80", "fe80::1%lo", "80", ""},
      {":80", "", "80", ""},
      {"host:", "host", "", ""},
      {"host", "", "", "address host: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b]:80", "", "", "address a[b]:80: unexpected '[' in address"},
      {"ab]:80", "", "", "address ab]:80: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    auto r = SplitHostPort(c.in);
    if (std::string(c.err).empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("a.b", "80"), "a.b:80");
}

// Brackets must come in pairs. "[::1" fails on its missing end, while "::1]" keeps its bracket and
// is refused by ParseIP. "[]" is long enough for the length check but leaves empty text, and "1"
// is too short.
TEST(BindTest, GetIP) {
  EXPECT_EQ(GetIPStr("[::1]"), "::1");
  EXPECT_EQ(GetIPStr("::ffff:127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(GetIPStr("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(GetIPStr("[]"), "");
  EXPECT_EQ(GetIPStr("[::1"), "");
  EXPECT_EQ(GetIPStr("::1]"), "");
  EXPECT_EQ(GetIPStr("1"), "");
  EXPECT_EQ(GetIPStr("[10.0.0.1]"), "10.0.0.1");
  EXPECT_EQ(GetIP("[::1]")->Bytes().size(), 16u);
  EXPECT_EQ(GetIP("::ffff:1.2.3.4")->Bytes().size(), 4u);
}

TEST(BindTest, BindStringsAndAddressPorts) {
  struct Case {
    const char* in;
    const char* bind;  // GetBindStr
    const char* ip;    // GetIPandPortStr: ip text ("" for none)
    uint16_t port;     // GetIPandPortStr: port
  };
  // The "0:port" rows differ between the columns because only GetBindStr accepts the zero host.
  // "1.2.3:80" has five characters before the colon where seven are needed, "[::1]27017" lacks the
  // "]:" separator, and "::1:" ends in an empty port.
  const Case cases[] = {
      {"127.0.0.1:27017", "127.0.0.1:27017", "127.0.0.1", 27017},
      {"0:27017", "[::]:27017", "", 0},
      {"0:1", "[::]:1", "", 0},
      {"::1:27017", "[::1]:27017", "::1", 27017},
      {"[::1]:27017", "[::1]:27017", "::1", 27017},
      {"::ffff:10.0.0.1:5", "10.0.0.1:5", "10.0.0.1", 5},
      {"[::ffff:10.0.0.1]:5", "10.0.0.1:5", "10.0.0.1", 5},
      {"[10.0.0.1]:5", "10.0.0.1:5", "10.0.0.1", 5},
      {"2001:DB8:0:0:0:0:2:1:443", "[2001:db8::2:1]:443", "2001:db8::2:1", 443},
      {"127.0.0.1:0", "127.0.0.1:0", "127.0.0.1", 0},
      {"127.0.0.1:00080", "127.0.0.1:80", "127.0.0.1", 80},
      {"127.0.0.1:65535", "127.0.0.1:65535", "127.0.0.1", 65535},
      {"127.0.0.1:65536", "", "", 0},
      {"127.0.0.1:-1", "", "", 0},
      {"127.0.0.1:+1", "", "", 0},
      {"127.0.0.1:", "", "", 0},
      {"127.0.0.1: 80", "", "", 0},
      {"1.2.3:80", "", "", 0},  // shorter than any dotted IPv4 address
      {"127.1:80", "", "", 0},  // short form of an address
      {"1.2.3.4", "", "", 0},
      {"localhost:27017", "", "", 0},
      {"0:", "", "", 0},
      {"00:27017", "", "", 0},
      {"[::1]27017", "", "", 0},
      {"[::1]:80]:90", "", "", 0},
      {"[]:80", "", "", 0},
      {"[:", "", "", 0},
      {"::1:", "", "", 0},
      {"", "", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetBindStr(c.in), c.bind) << c.in;
    auto [ip, port] = GetIPandPortStr(c.in);
    EXPECT_EQ(ip, c.ip) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

TEST(BindTest, SplitHostAndPort) {
  struct Case {
    const char* in;
    const char* host;
    uint16_t port;
  };
  // The host is not checked as an address, so "under_score.x" passes. "[]:80" is empty once its
  // brackets are gone, 99999 exceeds the port range and "8x" is not all digits. "host:0" succeeds,
  // so callers must test the host, not the port.
  const Case cases[] = {
      {"db.example.com:27017", "db.example.com", 27017},
      {"[::1]:80", "::1", 80},
      {"::1:80", "::1", 80},
      {"under_score.x:1", "under_score.x", 1},
      {"host:0", "host", 0},
      {"user@host:27017", "", 0},
      {"host name:1", "", 0},
      {"a,b:1", "", 0},
      {"a!b:1", "", 0},
      {":80", "", 0},
      {"host:", "", 0},
      {"host", "", 0},
      {"[]:80", "", 0},
      {"[a]b]:80", "", 0},
      {"host:99999", "", 0},
      {"host:8x", "", 0},
  };
  for (const Case& c : cases) {
    auto [host, port] = SplitHostAndPort(c.in);
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

TEST(BindTest, GetOrResolveBindStrKeepsResolverOrder) {
  int lookups = 0;
  // The IPv6 address comes first so that a change that sorted the results or preferred IPv4 would
  // show. `lookups` is captured by reference and shared with `failing` below, so its count runs on
  // through the test.
  HostResolver two = [&](const std::string& host) -> kit::Result<std::vector<IP>> {
    ++lookups;
    EXPECT_EQ(host, "db.example.com");
    return std::vector<IP>{*ParseIP("2001:db8::7"), *ParseIP("192.0.2.10")};
  };
  EXPECT_THAT(GetOrResolveBindStr("db.example.com:27017", two),
              ElementsAre("[2001:db8::7]:27017", "192.0.2.10:27017"));
  EXPECT_EQ(lookups, 1);

  HostResolver failing = [&](const std::string&) -> kit::Result<std::vector<IP>> {
    ++lookups;
    return kit::Error("lookup db.example.com: no such host");
  };
  EXPECT_TRUE(GetOrResolveBindStr("db.example.com:27017", failing).empty());
  EXPECT_EQ(lookups, 2);

  // Addresses and unusable texts never reach the resolver.
  EXPECT_THAT(GetOrResolveBindStr("0:27017", failing), ElementsAre("[::]:27017"));
  // SplitHostAndPort refuses the first text for its "@" and the second for its missing colon, and
  // the function returns before calling `resolve`.
  EXPECT_TRUE(GetOrResolveBindStr("user@db:1", failing).empty());
  EXPECT_TRUE(GetOrResolveBindStr("db", failing).empty());
  EXPECT_EQ(lookups, 2);
}

TEST(BindTest, GetOrResolveBindStrWithTheSystemResolver) {
  // "localhost" comes from the hosts file; no name server is asked.
  std::vector<std::string> binds = GetOrResolveBindStr("localhost:27017");
  EXPECT_THAT(binds, ::testing::Contains("127.0.0.1:27017"));
  // "[::1]:27017" is allowed but not required, as a machine may map localhost to IPv4 only.
  for (const std::string& b : binds) {
    EXPECT_TRUE(b == "127.0.0.1:27017" || b == "[::1]:27017") << b;
  }
}

}  // namespace
}  // namespace tq::xnet
