/*
 * Turns the text of a binding list into checked bind strings, all or nothing. ParseBindings takes
 * off an optional namespace wrapper, splits the rest at commas and hands the pieces to
 * sanitizedBinds, which converts them one by one and gives up at the first bad one. The other
 * functions read a finished Bindings or cut the hosts out of a text with a login; no state is kept
 * between calls.
 */
#include "runtime/dbconn/bindings.h"

#include <fmt/format.h>

#include <algorithm>

#include "kit/gotext.h"

namespace tq::dbconn::ps {

namespace {

// Gives at least one piece: "" yields one empty piece and "a,,b" yields "a", "" and "b", so stray
// commas reach the bind check instead of vanishing. The pieces are views into `s` and must not
// outlive its text.
std::vector<std::string_view> SplitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + sep.size());
  }
}

}  // namespace

std::optional<std::vector<std::string>> sanitizedBinds(const std::vector<std::string_view>& pieces,
                                                       bool resolve,
                                                       const xnet::HostResolver& resolver) {
  std::vector<std::string> out;
  for (std::string_view piece : pieces) {
    if (resolve) {
      std::vector<std::string> binds = xnet::GetOrResolveBindStr(piece, resolver);
      if (binds.empty()) return std::nullopt;
      out.insert(out.end(), binds.begin(), binds.end());
    } else {
      std::string bind = xnet::GetBindStr(piece);
      if (bind.empty()) return std::nullopt;
      out.push_back(std::move(bind));
    }
  }
  if (out.empty()) return std::nullopt;
  // Look-ups may return addresses in varying order; sorting keeps equal sets equal under Bindings'
  // ==. Unresolved lists keep the order given.
  if (resolve) std::sort(out.begin(), out.end());
  return out;
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve,
                                      const xnet::HostResolver& resolver) {
  Bindings b;
  std::string_view list = text;
  if (text.find('@') != std::string_view::npos) {
    const std::vector<std::string_view> parts = SplitAll(text, "@(");
    // The size test comes before back(), which needs a non-empty view. Two bytes are the least
    // that hold a list and its ")": "blue@()" leaves just ")" and is refused.
    if (parts.size() != 2 || parts[0].empty() || parts[1].size() < 2 || parts[1].back() != ')') {
      return std::nullopt;
    }
    b.namespace_ = std::string(parts[0]);
    list = parts[1].substr(0, parts[1].size() - 1);
  }
  std::optional<std::vector<std::string>> binds =
      sanitizedBinds(SplitAll(list, ","), resolve, resolver);
  if (!binds) return std::nullopt;
  b.bind = std::move(*binds);
  return b;
}

std::string_view HostsAfterLogin(std::string_view text) {
  // The last '@' is taken because a password may hold one itself.
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos) return text;
  const std::string_view hosts = text.substr(at + 1);
  return hosts.substr(0, hosts.find_first_of("/?"));
}

std::optional<std::vector<std::string>> GetBinds(const Bindings& b) {
  if (b.bind.empty()) return std::nullopt;
  return b.bind;
}

kit::Status SetupNetNamespace(const Bindings& b) {
  if (b.namespace_.empty()) return kit::Ok();
  return kit::Error(fmt::format("network namespace {} is not supported on this platform",
                                kit::Quote(b.namespace_)));
}

}  // namespace tq::dbconn::ps
