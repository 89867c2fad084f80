#include "transport/xnet/url.h"

#include <fmt/format.h>

#include "kit/gotext.h"
#include "kit/redact.h"

namespace tq::xnet {
namespace {

enum class Mode { kHost, kUserPassword, kPath, kFragment };

// The URL being parsed, for errors: a piece of it is quoted only when it lies after the URL's
// last '@', since anything before that may be user information (see kit::FindUserInfo), which no
// error shows.
struct Source {
  std::string_view raw;
  size_t last_at;  // npos when the URL holds no '@'

  explicit Source(std::string_view text) : raw(text), last_at(text.rfind('@')) {}

  // " \"<piece>\"", or nothing when `piece`, a part of `raw`, starts before its last '@'.
  std::string Quoted(std::string_view piece) const {
    const auto at = static_cast<size_t>(piece.data() - raw.data());
    if (last_at != std::string_view::npos && at < last_at) return "";
    return " " + kit::Quote(piece);
  }
};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The scheme `raw` starts with, as written: the text before its first ':' when that is a letter
// followed by letters, digits, '+', '-' and '.'; else empty.
std::string_view SchemeOf(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    return c == ':' ? raw.substr(0, i) : std::string_view();
  }
  return {};
}

// Characters that a host name may hold unescaped.
bool HostCharOk(char c) {
  return IsAlnum(c) || std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(c) != std::string_view::npos;
}

kit::Result<std::string> Unescape(std::string_view s, Mode mode, const Source& src) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return kit::Error("invalid URL escape" + src.Quoted(s.substr(i, 3)));
      }
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return kit::Error("invalid URL escape" + src.Quoted(s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 3;
      continue;
    }
    if (mode == Mode::kHost && static_cast<unsigned char>(c) < 0x80 && !HostCharOk(c)) {
      return kit::Error("invalid character" + src.Quoted(s.substr(i, 1)) + " in host name");
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (!IsAlnum(c) && std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

kit::Result<std::string> ParseHost(std::string_view host, const Source& src) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return kit::Error("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return kit::Error("invalid port" + src.Quoted(colon_port) + " after host");
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return kit::Error("invalid port" + src.Quoted(colon_port) + " after host");
    }
  }
  return Unescape(host, Mode::kHost, src);
}

kit::Status ParseAuthority(std::string_view authority, Url& u, const Source& src) {
  size_t at = authority.rfind('@');
  kit::Result<std::string> host =
      ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), src);
  if (!host.ok()) return host.error();
  u.host = std::move(*host);
  if (at == std::string_view::npos) return kit::Ok();
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return kit::Error("invalid userinfo");
  u.has_user = true;
  size_t colon = userinfo.find(':');
  kit::Result<std::string> user = Unescape(userinfo.substr(0, colon), Mode::kUserPassword, src);
  if (!user.ok()) return user.error();
  u.user = std::move(*user);
  if (colon != std::string_view::npos) {
    kit::Result<std::string> pass = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword, src);
    if (!pass.ok()) return pass.error();
    u.has_password = true;
    u.password = std::move(*pass);
  }
  return kit::Ok();
}

kit::Status ParseInto(std::string_view raw, Url& u, const Source& src) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return kit::Error("invalid control character in URL");
    }
  }
  if (raw == "*") {
    u.path = u.raw_path = "*";
    return kit::Ok();
  }
  // Scheme.
  if (!raw.empty() && raw[0] == ':') return kit::Error("missing protocol scheme");
  std::string_view rest = raw;
  if (const std::string_view scheme = SchemeOf(raw); !scheme.empty()) {
    u.scheme = std::string(scheme);
    for (char& ch : u.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    rest = raw.substr(scheme.size() + 1);
  }
  // Query.
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return kit::Ok();
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return kit::Error("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    kit::Status st = ParseAuthority(authority, u, src);
    if (!st.ok()) return st;
  }
  kit::Result<std::string> path = Unescape(rest, Mode::kPath, src);
  if (!path.ok()) return path.error();
  u.path = std::move(*path);
  u.raw_path = std::string(rest);
  return kit::Ok();
}

}  // namespace

std::string Url::Hostname() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string Url::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    return std::string(h.substr(colon + 1));
  }
  return "";
}

std::string Url::RequestURI() const {
  std::string out;
  if (!opaque.empty()) {
    out = opaque;
  } else {
    // Characters that may not stand in a request line are escaped; escapes already written
    // stay as they are.
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : raw_path) {
      auto uc = static_cast<unsigned char>(c);
      if (uc <= 0x20 || uc >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
          c == '`' || c == '{' || c == '|' || c == '}') {
        out.push_back('%');
        out.push_back(kHex[uc >> 4]);
        out.push_back(kHex[uc & 15]);
      } else {
        out.push_back(c);
      }
    }
    if (out.empty()) out.push_back('/');  // g++ 12 at -O3 warns wrongly on out = "/"
  }
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      out += "//";
      if (has_user) {
        out += user;
        if (has_password) out += ":" + password;
        out += "@";
      }
      out += host;
    }
    out += raw_path;
  }
  if (!raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

kit::Result<Url> ParseUrl(std::string_view raw) {
  Url u;
  std::string_view without_fragment = raw;
  std::string_view fragment;
  bool has_fragment = false;
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    without_fragment = raw.substr(0, hash);
    fragment = raw.substr(hash + 1);
    has_fragment = true;
  }
  // The error quotes the URL (without its fragment when the error is not about the fragment);
  // a URL with user information is quoted whole, since its password may run into the fragment,
  // and masked.
  const Source src(raw);
  auto fail = [&src](std::string_view text, const kit::Error& e) {
    const std::string shown =
        src.last_at == std::string_view::npos ? std::string(text) : kit::MaskValue(src.raw);
    return kit::Error(fmt::format("parse {}: {}", kit::Quote(shown), e.text()));
  };
  if (kit::Status st = ParseInto(without_fragment, u, src); !st.ok()) {
    return fail(without_fragment, st.error());
  }
  if (has_fragment) {
    kit::Result<std::string> f = Unescape(fragment, Mode::kFragment, src);
    if (!f.ok()) return fail(raw, f.error());
    u.fragment = std::move(*f);
  }
  return u;
}

kit::Status CheckUserInfo(std::string_view value, std::span<const std::string_view> schemes) {
  const std::optional<kit::UserInfo> info = kit::FindUserInfo(value, schemes);
  if (!info) return kit::Ok();
  if (info->begin == 0) {
    const std::string_view scheme = SchemeOf(value);
    if (!scheme.empty() || schemes.empty())
      return kit::Error("unknown scheme " + std::string(scheme));
    std::string taken;
    for (size_t i = 0; i < schemes.size(); ++i) {
      taken += i == 0 ? "" : i + 1 < schemes.size() ? ", " : " or ";
      taken += std::string(schemes[i]) + "://";
    }
    return kit::Error("missing scheme: write the address with " + taken + " before its login");
  }
  const std::string_view userinfo = value.substr(info->begin, info->at - info->begin);
  if (ValidUserinfo(userinfo) && Unescape(userinfo, Mode::kUserPassword, Source(userinfo)).ok()) {
    return kit::Ok();
  }
  return kit::Error(
      "the text before its last '@' does not read as a URL's user information: write a "
      "password's '/', '?', '#', '@', '%' and blanks, and an '@' in a path or query, "
      "percent-encoded (%2F, %3F, %23, %40, %25, %20)");
}

kit::Status CheckNamedAddress(std::string_view name, std::string_view value,
                              std::span<const std::string_view> schemes) {
  const kit::Status checked = CheckUserInfo(value, schemes);
  if (checked.ok()) return checked;
  return kit::Error(fmt::format("{} {}: {}", name, kit::Quote(kit::MaskValue(value, schemes)),
                                checked.error().text()));
}

}  // namespace tq::xnet
