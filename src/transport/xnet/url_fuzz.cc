// libFuzzer target of URL and proxy texts from options and the environment: the bytes are split
// into a URL text (as option proxy-uri or a request URL gives it), the proxy variables of the
// environment (HTTP_PROXY, HTTPS_PROXY, NO_PROXY, ALL_PROXY) and a host name. The URL is parsed,
// masked and made a proxy dialer; the environment's proxies are chosen for it and for fixed
// requests; the NO_PROXY list is read into a per-host dialer and asked about the host. Nothing is
// dialled. Checked: the password as the masker reads it (with any scheme, and with each address
// option's own), replaced by a marker, shows in none of the masked value, the masked free text
// that quotes it, the URL parser's error and CheckUserInfo's; a URL that CheckUserInfo lets
// through parses with exactly that password; the masked forms of a URL do not change when the
// password that the URL parser reads changes, so the masker never hides less than the parser
// reads; and a parsed URL's text parses again to the same scheme, host and user.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/config/config.h"
#include "kit/fuzz.h"
#include "kit/redact.h"
#include "transport/xnet/netsetup.h"
#include "transport/xnet/proxy.h"
#include "transport/xnet/url.h"

namespace {

// `raw` with its bytes from `begin` to `end` replaced by one letter other than them. A password
// there that a masked form shows makes that form differ from the same form of this text.
std::string WithOther(const std::string& raw, size_t begin, size_t end) {
  const std::string other = raw.compare(begin, end - begin, "x") == 0 ? "y" : "x";
  return raw.substr(0, begin) + other + raw.substr(end);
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

  const auto hidden = [](const std::string& text) { return text.find("QX9") == std::string::npos; };
  // The password as the masker reads it, with any scheme or with an option's own, replaced by a
  // marker found nowhere else.
  if (raw.find("QX9") == std::string::npos) {
    const auto marked_by = [&](tq::kit::Schemes schemes) -> std::optional<std::string> {
      const auto info = tq::kit::FindUserInfo(raw, schemes);
      if (!info || info->colon == std::string::npos) return std::nullopt;
      return raw.substr(0, info->colon + 1) + "QX9QX9" + raw.substr(info->at);
    };
    if (const auto marked = marked_by(tq::kit::kAnyScheme)) {
      tq::fuzz::Check(hidden(tq::kit::MaskValue(*marked)));
      if (marked->find_first_of(" \t\n\r\v\f") == std::string::npos) {
        tq::fuzz::Check(hidden(tq::kit::MaskText("Get \"" + *marked + "\": refused")));
      }
    }
    for (const char* option : {"binding", "proxy-uri", "api-uri", "aggr-uri"}) {
      const tq::kit::Schemes schemes = tq::config::AddressSchemes(option);
      const auto marked = marked_by(schemes);
      if (!marked) continue;
      tq::fuzz::Check(hidden(tq::kit::MaskValue(*marked, schemes)));
      tq::fuzz::Check(hidden(tq::kit::MaskText("dial " + *marked + ": refused", *marked, schemes)));
      const tq::kit::Result<Url> marked_url = ParseUrl(*marked);
      tq::fuzz::Check(marked_url.ok() || hidden(marked_url.error().text()));
      const tq::kit::Status checked = CheckUserInfo(*marked, *schemes);
      tq::fuzz::Check(checked.ok() || hidden(checked.error().text()));
      // What CheckUserInfo lets through, the parser reads with the masker's user information.
      if (checked.ok() && marked_url.ok()) {
        tq::fuzz::Check(marked_url->has_password && marked_url->password == "QX9QX9");
      }
    }
  }
  tq::kit::Result<Url> parsed = ParseUrl(raw);
  if (parsed.ok()) {
    Url& u = *parsed;
    (void)u.Hostname();
    (void)u.Port();
    (void)u.RequestURI();
    if (u.has_password) {
      // The password as the parser reads it: in the authority (after the first "//", up to the
      // first '/', '?' or '#'), from the first ':' to the last '@'.
      const size_t authority = raw.find("//") + 2;
      const size_t end = std::min(raw.find_first_of("/?#", authority), raw.size());
      const size_t at = raw.rfind('@', end - 1);
      const size_t colon = raw.find(':', authority);
      const std::string other = WithOther(raw, colon + 1, at);
      tq::fuzz::Check(tq::kit::MaskValue(other) == tq::kit::MaskValue(raw));
      tq::fuzz::Check(tq::kit::MaskText(other) == tq::kit::MaskText(raw));
    }
    const tq::kit::Result<Url> again = ParseUrl(u.String());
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
