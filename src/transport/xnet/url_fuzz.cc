// libFuzzer target of URL and proxy texts from options and the environment: the bytes are split
// into a URL text (as option proxy-uri or a request URL gives it), the proxy variables of the
// environment (HTTP_PROXY, HTTPS_PROXY, NO_PROXY, ALL_PROXY) and a host name. The URL is parsed,
// shown, redacted and made a proxy dialer; the environment's proxies are chosen for it and for
// fixed requests; the NO_PROXY list is read into a per-host dialer and asked about the host.
// Nothing is dialled. Checked: the redacted forms of the URL (its text as one URL and as free
// text, the parsed URL's own) do not change when its password does, nor that of a host text
// "user:password@host" or of "scheme://user:password@host" whose password holds blanks, ':' or
// '@' when its password does; and a parsed URL's text parses again to the same scheme, host and
// user. The masker of address options and the parser's errors show nothing of a password, and a
// URL that CheckUserInfo lets through parses with the password the masker hides.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/fuzz.h"
#include "transport/xnet/netsetup.h"
#include "transport/xnet/proxy.h"
#include "transport/xnet/url.h"

namespace {

// `raw` with its bytes from `begin` to `end` replaced by one letter other than them. A password
// there that any redacted form shows makes that form differ from the same form of this text.
std::string WithOther(const std::string& raw, size_t begin, size_t end) {
  const std::string other = raw.compare(begin, end - begin, "x") == 0 ? "y" : "x";
  return raw.substr(0, begin) + other + raw.substr(end);
}

// A URL scheme: a letter, then letters, digits, '+', '-' and '.'.
bool IsScheme(std::string_view s) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !letter(s[0])) return false;
  for (char c : s) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq::xnet;
  FuzzedDataProvider in(data, size);
  const std::string http = in.ConsumeRandomLengthString(128);
  const std::string https = in.ConsumeRandomLengthString(128);
  const std::string no_proxy = in.ConsumeRandomLengthString(256);
  const std::string all = in.ConsumeRandomLengthString(128);
  const std::string host = in.ConsumeRandomLengthString(64);
  const std::string raw = in.ConsumeRemainingBytesAsString();

  const std::string redacted = RedactUrlText(raw);
  const std::string redacted_words = RedactUrlsInText(raw);
  // A text without "//" is a host text: everything between its first ':' and its last '@' is
  // the password.
  if (raw.find("//") == std::string::npos) {
    const size_t colon = raw.find(':');
    const size_t at = raw.rfind('@');
    if (colon != std::string::npos && at != std::string::npos && colon < at) {
      tq::fuzz::Check(RedactUrlText(WithOther(raw, colon + 1, at)) == redacted);
    }
  }
  // "scheme://user:password@host" as an option that names an address may be written, the
  // password holding what a URL's may not (blanks, ':', '@'; not '/', '?' or '#'): the redacted
  // text does not change with the password either.
  if (const size_t sep = raw.find("://");
      sep != std::string::npos && IsScheme(raw.substr(0, sep))) {
    const size_t authority = sep + 3;
    const size_t colon = raw.find(':', authority);
    const size_t at = raw.rfind('@');
    if (colon != std::string::npos && at != std::string::npos && colon < at &&
        raw.find_first_of("/?#@", authority) >= colon && raw.find_first_of("/?#", colon) > at) {
      tq::fuzz::Check(RedactUrlText(WithOther(raw, colon + 1, at)) == redacted);
    }
  }
  // The password as an address option's masker reads it (every scheme such an option takes)
  // replaced by a marker found nowhere else: neither the masked text, nor the URL parser's error,
  // nor CheckUserInfo's shows any of it, whatever the password holds.
  if (const auto info = tq::kit::FindUserInfo(raw, tq::kit::kAddressSchemes);
      info && info->colon != std::string::npos && raw.find("QX9") == std::string::npos) {
    const std::string marked = raw.substr(0, info->colon + 1) + "QX9QX9" + raw.substr(info->at);
    const auto hidden = [](const std::string& text) {
      return text.find("QX9") == std::string::npos;
    };
    tq::fuzz::Check(hidden(tq::kit::MaskAddress(marked, tq::kit::kAddressSchemes)));
    const tq::kit::Result<Url> marked_url = ParseUrl(marked);
    tq::fuzz::Check(marked_url.ok() || hidden(marked_url.error().text()));
    const tq::kit::Status checked = CheckUserInfo(marked, tq::kit::kAddressSchemes);
    tq::fuzz::Check(checked.ok() || hidden(checked.error().text()));
    // What CheckUserInfo lets through, the parser reads with the masker's user information.
    if (checked.ok() && marked_url.ok()) {
      tq::fuzz::Check(marked_url->has_password && marked_url->password == "QX9QX9");
    }
  }
  tq::kit::Result<Url> parsed = ParseUrl(raw);
  if (parsed.ok()) {
    Url& u = *parsed;
    (void)u.Hostname();
    (void)u.Port();
    (void)u.RequestURI();
    const std::string shown = u.String();
    if (u.has_password) {
      // The password as written: in the authority (after the first "//", up to the first '/',
      // '?' or '#'), from the first ':' to the last '@'.
      const size_t authority = raw.find("//") + 2;
      const size_t end = std::min(raw.find_first_of("/?#", authority), raw.size());
      const size_t at = raw.rfind('@', end - 1);
      const size_t colon = raw.find(':', authority);
      const std::string other = WithOther(raw, colon + 1, at);
      tq::fuzz::Check(RedactUrlText(other) == redacted);
      tq::fuzz::Check(RedactUrlsInText(other) == redacted_words);
      const tq::kit::Result<Url> other_parsed = ParseUrl(other);
      tq::fuzz::Check(other_parsed.ok() && other_parsed->String() == shown);
    }
    const tq::kit::Result<Url> again = ParseUrl(u.String(false));
    if (again.ok()) {
      tq::fuzz::Check(again->scheme == u.scheme && again->host == u.host && again->user == u.user);
    }
    (void)proxy::FromURL(u, proxy::Direct());
  }

  const auto env = [&](const char* name) -> std::string {
    const std::string n = name;
    if (n == "HTTP_PROXY" || n == "http_proxy") return http;
    if (n == "HTTPS_PROXY" || n == "https_proxy") return https;
    if (n == "NO_PROXY" || n == "no_proxy") return no_proxy;
    if (n == "ALL_PROXY" || n == "all_proxy" || n == "SOCKS_SERVER") return all;
    return "";
  };
  const ProxyFunc from_env = ProxyFromEnvironment(env);
  for (const char* request : {"http://db1:8080/x", "https://api.example.com/v2", "http://[::1]/"}) {
    (void)from_env(*ParseUrl(request));
  }
  if (parsed.ok()) {
    (void)from_env(*parsed);
    (void)FixedProxy (*parsed)(*ParseUrl("http://169.254.169.254/latest"));
  }
  (void)proxy::FromEnvironment(env);
  proxy::PerHost per_host(proxy::Direct(), proxy::Direct());
  per_host.AddFromString(no_proxy);
  (void)per_host.DialerFor(host);
  return 0;
}
