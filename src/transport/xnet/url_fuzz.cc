// libFuzzer target of URL and proxy texts from options and the environment: the bytes are split
// into a URL text (as option proxy-uri or a request URL gives it), the proxy variables of the
// environment (HTTP_PROXY, HTTPS_PROXY, NO_PROXY, ALL_PROXY) and a host name. The URL is parsed,
// shown, redacted and made a proxy dialer; the environment's proxies are chosen for it and for
// fixed requests; the NO_PROXY list is read into a per-host dialer and asked about the host.
// Nothing is dialled. Checked: a password of the URL never shows in its redacted forms (of the
// text as one URL and as free text), nor that of a host text "user:password@host", and a parsed
// URL's text parses again to the same scheme, host and user.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "kit/fuzz.h"
#include "transport/xnet/netsetup.h"
#include "transport/xnet/proxy.h"
#include "transport/xnet/url.h"

namespace {

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Whether the password of `raw` (at least four bytes, written without percent escapes) shows in
// `shown`: the redacted text holds it as often as `raw` does.
bool Leaks(const std::string& raw, const std::string& password, const std::string& shown) {
  if (password.size() < 4 || raw.find('%') != std::string::npos ||
      password.find_first_not_of('*') == std::string::npos) {
    return false;
  }
  const size_t in_raw = Count(raw, password);
  return in_raw > 0 && Count(shown, password) >= in_raw;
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
      tq::fuzz::Check(!Leaks(raw, raw.substr(colon + 1, at - colon - 1), redacted));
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
      tq::fuzz::Check(!Leaks(raw, u.password, shown));
      tq::fuzz::Check(!Leaks(raw, u.password, redacted));
      tq::fuzz::Check(!Leaks(raw, u.password, redacted_words));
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
