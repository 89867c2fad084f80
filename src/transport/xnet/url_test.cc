#include "transport/xnet/url.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "foundation/config/config.h"
#include "kit/redact.h"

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
  EXPECT_EQ(u->String(), "https://user:p@ss@Example.com:8443/a%20b/c?x=1&y=2#frag");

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

// A password marked "QX9", as people write them, in every option that names an address, with and
// without the option's scheme. The masker shows the user and ":****" whatever the password holds,
// as an option's value, as a credentials value and in free text; the URL parser's errors,
// CheckUserInfo's and a text quoting the value show nothing of it; and CheckUserInfo lets through
// only URLs whose user information the parser reads as the masker does.
TEST(AddressPasswordsTest, NoPlaceShowsThem) {
  const struct {
    const char* password;
    bool refused;  // as a URL with the option's scheme
  } rows[] = {
      {"12/QX9w", true},  {"12?QX9w", true},  {"7#QX9w", true},    {"QX9/ab", true},
      {"QX9?ab", true},   {"QX9#ab", true},   {"/QX9x", true},     {"//QX9x", true},
      {"a://QX9", true},  {"QX9%zz", true},   {"50%offQX9", true}, {"QX9%9Z", true},
      {"QX9%", true},     {"pa QX9 x", true}, {" QX9 ", true},     {"p@ss/QX9x", true},
      {"a@b#QX9", true},  {"a@b?QX9", true},  {"Pa55,QX9", false}, {"QX9%2F", false},
      {"p:QX9@b", false}, {"QX9", false},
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
      const std::string masked = scheme + "mon:****@127.0.0.1:1" + tail;
      SCOPED_TRACE(std::string(form.option) + " " + value);
      const std::span<const std::string_view> schemes = *config::AddressSchemes(form.option);
      EXPECT_EQ(config::MaskOptionValue(form.option, value), masked);
      const std::string quoted =
          kit::MaskText("dial " + value + ": refused (" + password + ")", value, schemes);
      EXPECT_EQ(quoted.find("QX9"), std::string::npos) << quoted;
      // As a credentials value, and in free text unless a blank splits the password, read with
      // any scheme: the same, but for a bare user whose password starts with "//", which reads
      // as a scheme and its user ("mon://QX9x@h").
      if (!scheme.empty() || password.rfind("//", 0) != 0) {
        EXPECT_EQ(kit::MaskValue(value), masked);
        if (password.find(' ') == std::string::npos) {
          const std::string text = kit::MaskText("invalid host \"" + value + "\": refused");
          EXPECT_EQ(text, "invalid host \"" + masked + "\": refused");
        }
      }
      if (!form.url) continue;
      const kit::Status checked = CheckUserInfo(value, schemes);
      EXPECT_EQ(checked.ok(), !row.refused && !scheme.empty());
      if (!checked.ok()) {
        EXPECT_EQ(checked.error().text().find("QX9"), std::string::npos);
        if (scheme.empty()) {
          EXPECT_EQ(checked.error().text(), "unknown scheme mon");
        } else {
          EXPECT_NE(checked.error().text().find("(%2F, %3F, %23, %40, %25, %20)"),
                    std::string::npos)
              << checked.error().text();
        }
      }
      const kit::Result<Url> parsed = ParseUrl(value);
      if (!parsed.ok()) {
        EXPECT_EQ(parsed.error().text().find("QX9"), std::string::npos) << parsed.error().text();
      }
      if (checked.ok()) {
        ASSERT_TRUE(parsed.ok()) << parsed.error().text();
        EXPECT_EQ(parsed->host, "127.0.0.1:1");
        EXPECT_EQ(parsed->user, "mon");
      }
    }
  }
}

// A refusal names its cause: a scheme the option does not take, or user information that a URL
// parser would read otherwise.
TEST(CheckUserInfoTest, NamesTheCause) {
  constexpr std::string_view kProxy[] = {"http", "https", "socks", "socks5"};
  const std::string kPercent =
      "the text before its last '@' does not read as a URL's user information: write a "
      "password's '/', '?', '#', '@', '%' and blanks, and an '@' in a path or query, "
      "percent-encoded (%2F, %3F, %23, %40, %25, %20)";
  const std::string kMissing =
      "missing scheme: write the address with http://, https://, socks:// or socks5:// before "
      "its login";
  const struct {
    const char* value;
    std::string error;  // "" for none
  } cases[] = {
      {"socks5h://pu:QX9@127.0.0.1:1080", "unknown scheme socks5h"},
      {"ftp://pu:QX9@h:21", "unknown scheme ftp"},
      {"pu:QX9@h:3128", "unknown scheme pu"},
      {"//pu:QX9@h:3128", kMissing},
      {"pu@h", kMissing},
      {"http://pu:a QX9@h:3128", kPercent},
      {"https://h/api?next=a@b", kPercent},
      {"http://pu:QX9%40x@h:3128", ""},
      {"HTTP://pu@h:3128", ""},
      {"socks5h://h:1080", ""},  // no '@': the proxy set-up names the scheme
  };
  for (const auto& c : cases) {
    const kit::Status checked = CheckUserInfo(c.value, kProxy);
    EXPECT_EQ(checked.ok() ? "" : checked.error().text(), c.error) << c.value;
  }
}

}  // namespace
}  // namespace tq::xnet
