#include "transport/xnet/url.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "foundation/config/config.h"

namespace tq::xnet {
namespace {

TEST(UrlTest, Parts) {
  auto u = ParseUrl("HTTPS://us%65r:p%40ss@Example.com:8443/a%20b/c?x=1&y=2#frag");
  ASSERT_TRUE(u.ok()) << u.error().text();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->has_user);
  EXPECT_EQ(u->user, "user");
  EXPECT_TRUE(u->has_password);
  EXPECT_EQ(u->password, "p@ss");
  EXPECT_EQ(u->host, "Example.com:8443");
  EXPECT_EQ(u->Hostname(), "Example.com");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->path, "/a b/c");
  EXPECT_EQ(u->raw_query, "x=1&y=2");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->RequestURI(), "/a%20b/c?x=1&y=2");
  EXPECT_EQ(u->String(), "https://user:****@Example.com:8443/a%20b/c?x=1&y=2#frag");

  auto v6 = ParseUrl("http://[::1]:3128");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->host, "[::1]:3128");
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "3128");
  EXPECT_EQ(v6->RequestURI(), "/");

  auto user_only = ParseUrl("socks5://bob@h");
  ASSERT_TRUE(user_only.ok());
  EXPECT_EQ(user_only->user, "bob");
  EXPECT_FALSE(user_only->has_password);
}

// What a proxy setting without "//" turns into: these decide the "unknown scheme" errors.
TEST(UrlTest, SettingsWithoutAuthority) {
  auto upper = ParseUrl("AUTO");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper->scheme, "");
  EXPECT_EQ(upper->path, "AUTO");

  auto host_port = ParseUrl("proxy.example:3128");
  ASSERT_TRUE(host_port.ok());
  EXPECT_EQ(host_port->scheme, "proxy.example");
  EXPECT_EQ(host_port->opaque, "3128");
  EXPECT_EQ(host_port->host, "");
}

TEST(UrlTest, ErrorsNeverShowThePassword) {
  struct Case {
    const char* in;
    const char* err;
  };
  const Case cases[] = {
      {"127.0.0.1:3128",
       "parse \"127.0.0.1:3128\": first path segment in URL cannot contain colon"},
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"socks5://user:secret@h:x",
       "parse \"socks5://user:****@h:x\": invalid port \":x\" after host"},
      {"http://u:secret@a b/",
       "parse \"http://u:****@a b/\": invalid character \" \" in host name"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/%2", "parse \"http://h/%2\": invalid URL escape \"%2\""},
      {"http://u:secret@h/\n", "parse \"http://u:****@h/\\n\": invalid control character in URL"},
      {"http://us er:secret@h", "parse \"http://us er:****@h\": invalid userinfo"},
      {"http://[::1:80", "parse \"http://[::1:80\": missing ']' in host"},
      {"http://h%41/", "parse \"http://h%41/\": invalid URL escape \"%41\""},
      // A piece before the last '@' may be a password: the reason quotes none of it, and the URL
      // is quoted whole (its fragment too) with its user information masked.
      {"http://pu:secret/ab@127.0.0.1:9",
       "parse \"http://pu:****@127.0.0.1:9\": invalid port after host"},
      {"http://pu:secret#ab@127.0.0.1:9",
       "parse \"http://pu:****@127.0.0.1:9\": invalid port after host"},
      {"https://g:secret%zz@h/", "parse \"https://g:****@h/\": invalid URL escape"},
      {"https://g:secret@h/%zz", "parse \"https://g:****@h/%zz\": invalid URL escape \"%zz\""},
      {"https://g:p@h#secret%zz@i", "parse \"https://g:****@i\": invalid URL escape"},
      {"https://g:secret@h/p?q#%zz",
       "parse \"https://g:****@h/p?q#%zz\": invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) {
    auto u = ParseUrl(c.in);
    ASSERT_FALSE(u.ok()) << c.in;
    EXPECT_EQ(u.error().text(), c.err);
    EXPECT_EQ(u.error().text().find("secret"), std::string::npos);
  }
}

// Every form in which a person may write a password, and host texts without one that must come
// through whole.
TEST(UrlTest, RedactUrlText) {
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
      // Passwords holding "@", "://", "/", "?" or "#".
      {"u:p@ss@h", "u:****@h"},
      {"u:a://b@h", "u:****@h"},
      {"mongodb://u:a://b@h", "mongodb://u:****@h"},
      {"mongodb://u:a@b://c@h/db", "mongodb://u:****@h/db"},
      {"//admin:secretpass@dhttp://b", "//admin:****@dhttp://b"},
      {"mongodb://u:p/s?s#@h/db", "mongodb://u:****@h/db"},
      // A URL in another's query.
      {"http://u:pw@h/?next=http://v:pw2@i/", "http://u:****@h/?next=http://v:****@i/"},
      {"//u:pw@h1/x?mongodb://v:pw2@h2", "//u:****@h1/x?mongodb://v:****@h2"},
      // No user information: nothing changes.
      {"h", "h"},
      {"h:27017", "h:27017"},
      {"[::1]:27017", "[::1]:27017"},
      {"::1", "::1"},
      {"h1:27017,h2:27017", "h1:27017,h2:27017"},
      {"mongodb://h1:27017,h2:27017/?replicaSet=rs@1",
       "mongodb://h1:27017,h2:27017/?replicaSet=rs@1"},
      {"mongodb+srv://cluster0.example.net/?authSource=a@b",
       "mongodb+srv://cluster0.example.net/?authSource=a@b"},
      {"http://h/a:b@c", "http://h/a:b@c"},
      {"http://[::1]:80/x@y", "http://[::1]:80/x@y"},
      {"user@h", "user@h"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUrlText(c.in), c.out) << c.in;
}

TEST(UrlTest, RedactUrlsInTextReadsEachWord) {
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
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUrlsInText(c.in), c.out) << c.in;
}

// An error quoting an address, whole or in part, hides its password, blanks and all.
TEST(UrlTest, MaskAddressInHidesThePasswordWhereverTheTextQuotesIt) {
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
  for (const auto& c : cases) EXPECT_EQ(kit::MaskAddressIn(c.text, c.value, {}), c.out) << c.text;
}

// A password marked "QX9", as people write them, in every option that names an address, with and
// without the option's scheme. The masker shows the user and ":****" whatever the password holds;
// the URL parser's errors, CheckUserInfo's and a text quoting the value show nothing of it; and
// CheckUserInfo lets through only URLs whose user information the parser reads as the masker
// does, or cannot read at all.
TEST(AddressPasswordsTest, NoPlaceShowsThem) {
  enum Reading { kAlike, kRefused, kUnparsable };  // of a URL with the option's scheme
  const struct {
    const char* password;
    Reading url;
  } rows[] = {
      {"12/QX9w", kRefused}, {"12?QX9w", kRefused},     {"7#QX9w", kRefused},
      {"QX9/ab", kRefused},  {"QX9?ab", kRefused},      {"QX9#ab", kRefused},
      {"/QX9x", kRefused},   {"//QX9x", kRefused},      {"a://QX9", kRefused},
      {"QX9%zz", kRefused},  {"50%offQX9", kRefused},   {"QX9%9Z", kRefused},
      {"QX9%", kRefused},    {"pa QX9 x", kUnparsable}, {" QX9 ", kUnparsable},
      {"Pa55,QX9", kAlike},  {"QX9%2F", kAlike},        {"p:QX9@b", kAlike},
      {"QX9", kAlike},
  };
  const struct {
    const char* option;
    const char* scheme;
    bool url;  // read by the URL parser
  } forms[] = {
      {"binding", "mongodb://", false},
      {"binding", "mongodb+srv://", false},
      {"binding", "", false},
      {"proxy-uri", "http://", true},
      {"proxy-uri", "SOCKS5://", true},
      {"proxy-uri", "", true},
      {"security-gateway", "https://", true},
      {"security-gateway", "", true},
      {"api-uri", "http://", true},
      {"aggr-uri", "", false},
  };
  for (const auto& row : rows) {
    for (const auto& form : forms) {
      const std::string password = row.password;
      if (std::string_view(form.option) == "aggr-uri" && password.find(',') != std::string::npos) {
        continue;  // a list option: ',' separates its items
      }
      const std::string scheme = form.scheme;
      const std::string tail = scheme.empty() ? "" : "/";
      const std::string value = scheme + "mon:" + password + "@127.0.0.1:1" + tail;
      SCOPED_TRACE(std::string(form.option) + " " + value);
      const std::span<const std::string_view> schemes = *config::AddressSchemes(form.option);
      EXPECT_EQ(config::MaskOptionValue(form.option, value),
                scheme + "mon:****@127.0.0.1:1" + tail);
      const std::string quoted =
          kit::MaskAddressIn("dial " + value + ": refused (" + password + ")", value, schemes);
      EXPECT_EQ(quoted.find("QX9"), std::string::npos) << quoted;
      if (!form.url) continue;
      const kit::Status checked = CheckUserInfo(value, schemes);
      EXPECT_EQ(checked.ok(), row.url != kRefused && !scheme.empty());
      if (!checked.ok()) {
        EXPECT_EQ(checked.error().text().find("QX9"), std::string::npos);
        EXPECT_NE(checked.error().text().find("(%2F, %3F, %23, %40, %25)"), std::string::npos)
            << checked.error().text();
      }
      const kit::Result<Url> parsed = ParseUrl(value);
      if (!parsed.ok()) {
        EXPECT_EQ(parsed.error().text().find("QX9"), std::string::npos) << parsed.error().text();
      }
      if (checked.ok()) {
        EXPECT_EQ(parsed.ok(), row.url == kAlike);
        if (parsed.ok()) {
          EXPECT_EQ(parsed->host, "127.0.0.1:1");
          EXPECT_EQ(parsed->user, "mon");
        }
      }
    }
  }
}

}  // namespace
}  // namespace tq::xnet
