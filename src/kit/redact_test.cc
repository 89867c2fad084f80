#include "kit/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tq::kit {
namespace {

// Every form in which a person may write a password, read as one value of any scheme (a
// credentials key or value, a URL of unknown origin), and values without one that must come
// through whole.
TEST(MaskValueTest, HidesEverythingFromTheUserToTheLastAt) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"socks5://u:pw@h:1/x?y#z", "socks5://u:****@h:1/x?y#z"},
      {"socks5://u@h:1", "socks5://u@h:1"},
      {"https://u:@h", "https://u:****@h"},
      {"//u:pw@h", "//u:****@h"},
      {"u:pw@h:1", "u:****@h:1"},
      {"u:pw@[::1]:27017", "u:****@[::1]:27017"},
      {"mongodb+srv://u:pw@cluster0.example.net/?retryWrites=true",
       "mongodb+srv://u:****@cluster0.example.net/?retryWrites=true"},
      {"mongodb://u:pw@h1:27017,h2:27017/admin", "mongodb://u:****@h1:27017,h2:27017/admin"},
      {"socks5://u:p@ss@h:1080", "socks5://u:****@h:1080"},
      {"http://u:p,w@h", "http://u:****@h"},
      {"udp://a:b@h1,udp://c:d@h2", "udp://a:****@h2"},
      {"://u:p@h", ":****@h"},
      {"1http://u:p@h", "1http://u:****@h"},
      // Passwords holding "@", "://", "/", "?", "#" or blanks, which a URL parser would read as
      // a port, a path, a query or a fragment.
      {"u:p@ss@h", "u:****@h"},
      {"u:a://b@h", "u:****@h"},
      {"mongodb://u:a://b@h", "mongodb://u:****@h"},
      {"mongodb://u:a@b://c@h/db", "mongodb://u:****@h/db"},
      {"//admin:secretpass@dhttp://b", "//admin:****@dhttp://b"},
      {"mongodb://u:p/s?s#@h/db", "mongodb://u:****@h/db"},
      {"mongodb://mon:12/QX9w@127.0.0.1", "mongodb://mon:****@127.0.0.1"},
      {"mongodb://mon:p@ss/QX9x@127.0.0.1", "mongodb://mon:****@127.0.0.1"},
      {"mongodb://mon:a@b#QX9@h:1/db", "mongodb://mon:****@h:1/db"},
      {"mon:a@b?QX9@h", "mon:****@h"},
      {"mon:12/QX9w@127.0.0.1", "mon:****@127.0.0.1"},
      {"mon:pa QX9 x@h:1", "mon:****@h:1"},
      // A URL in another's query, or an '@' in a path or query: hidden to the last '@'.
      {"http://u:pw@h/?next=http://v:pw2@i/", "http://u:****@i/"},
      {"http://h:80/x?u=a@b", "http://h:****@b"},
      {"http://[::1]:80/x@y", "http://[:****@y"},
      // No password: nothing changes.
      {"h", "h"},
      {"h:27017", "h:27017"},
      {"[::1]:27017", "[::1]:27017"},
      {"::1", "::1"},
      {"h1:27017,h2:27017", "h1:27017,h2:27017"},
      {"mongodb+srv://cluster0.example.net/?authSource=a@b",
       "mongodb+srv://cluster0.example.net/?authSource=a@b"},
      {"user@h", "user@h"},
      {"http://user@proxy", "http://user@proxy"},
      {"{RUNDIR}/tq-aggregator/ipc.gob,127.0.0.1:8034",
       "{RUNDIR}/tq-aggregator/ipc.gob,127.0.0.1:8034"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskValue(c.in), c.out) << c.in;
}

// With an option's own schemes only those count: any other text before a "://" belongs to the
// user information.
TEST(MaskValueTest, OnlyTheOptionsOwnSchemesStartAnAddress) {
  constexpr std::string_view kMongo[] = {"mongodb", "mongodb+srv"};
  const struct {
    const char* in;
    Schemes schemes;
    const char* out;
  } cases[] = {
      {"MongoDB://mon:12/x@h:1/", kMongo, "MongoDB://mon:****@h:1/"},
      {"mon://x@h", kMongo, "mon:****@h"},
      {"mon://x@h", kAnyScheme, "mon://x@h"},
      {"udp://a:p w@h1:8034", Schemes(std::span<const std::string_view>()), "udp:****@h1:8034"},
      {"mongodb://u:a b@h1,h2/db", Schemes(std::span<const std::string_view>()),
       "mongodb:****@h1,h2/db"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskValue(c.in, c.schemes), c.out) << c.in;
}

TEST(MaskTextTest, ReadsEachWordAsAValue) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"invalid host \"u:pw@h\": not an IPv6 address",
       "invalid host \"u:****@h\": not an IPv6 address"},
      {"Get \"https://u:pw@api/v1\": refused", "Get \"https://u:****@api/v1\": refused"},
      {"dial //u:pw@h and mongodb://v:a://b@i now", "dial //u:****@h and mongodb://v:****@i now"},
      {"at 'db1:27017' for a@b", "at 'db1:27017' for a@b"},
      {"http://h:x/y then a@b", "http://h:x/y then a@b"},
      {"host \"mongodb://u:p/w@h\" and a@b", "host \"mongodb://u:****@h\" and a@b"},
      {"see http://h/x?u=a:b@c", "see http://h/x?u=a:****@c"},
      {"invalid host \"mongodb://mon:12/QX9w@127.0.0.1\": no port",
       "invalid host \"mongodb://mon:****@127.0.0.1\": no port"},
      {"Could not connect to mongodb://mon:p@ss/QX9x@127.0.0.1:27017/admin (timeout)",
       "Could not connect to mongodb://mon:****@127.0.0.1:27017/admin (timeout)"},
      {"key 'mon:a@b#QX9@h:1,h2:2': bad port", "key 'mon:****@h:1,h2:2': bad port"},
      {"{\"host\":\"mongodb://mon:a@b?QX9@h\",\"port\":1}", "{\"host\":****@h\",\"port\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskText(c.in), c.out) << c.in;
}

// An error quoting an address, whole or in part, hides its password, blanks and all.
TEST(MaskTextTest, HidesAKnownValueWhereverTheTextQuotesIt) {
  const struct {
    const char* text;
    const char* value;
    const char* out;
  } cases[] = {
      {"address a:AG SS7@h:1: too many colons in address", "a:AG SS7@h:1",
       "address a:****@h:1: too many colons in address"},
      {"address a:AG SS7@h: no suitable address found", "a:AG SS7@h:1",
       "address a:****@h: no suitable address found"},
      {"lookup AG SS7 and AG SS7 again", "a:AG SS7@h", "lookup **** and **** again"},
      {"dial h:1: refused", "h:1", "dial h:1: refused"},
      {"also https://u:pw@other quoted", "h:1", "also https://u:****@other quoted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskText(c.text, c.value, Schemes(std::span<const std::string_view>())), c.out)
        << c.text;
  }
}

}  // namespace
}  // namespace tq::kit
