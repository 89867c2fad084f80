// The options that name an address: the schemes each takes, and how their values are shown.
#include <algorithm>

#include "foundation/config/config.h"
#include "kit/redact.h"

namespace tq::config {

std::optional<std::span<const std::string_view>> AddressSchemes(std::string_view name) {
  static constexpr std::string_view kBinding[] = {"mongodb", "mongodb+srv"};
  static constexpr std::string_view kProxy[] = {"http", "https", "socks", "socks5"};
  static constexpr std::string_view kHttp[] = {"http", "https"};
  if (name == "binding") return kBinding;
  if (name == "proxy-uri") return kProxy;
  if (name == "security-gateway" || name == "api-uri") return kHttp;
  if (name == "aggr-uri") return std::span<const std::string_view>();
  return std::nullopt;
}

namespace {

// `value` with each item, as the option's list splits them (config::StringSlice: at every ','),
// replaced by mask(item).
template <class Mask>
std::string MaskItems(std::string_view value, Mask mask) {
  std::string out;
  out.reserve(value.size());
  for (size_t start = 0;;) {
    const size_t comma = std::min(value.find(',', start), value.size());
    out += mask(value.substr(start, comma - start));
    if (comma == value.size()) return out;
    out += ',';
    start = comma + 1;
  }
}

}  // namespace

std::string MaskOptionValue(std::string_view name, std::string_view value) {
  if (name == "host-tags") return MaskItems(value, kit::MaskUrlPasswords);
  const std::optional<std::span<const std::string_view>> schemes = AddressSchemes(name);
  if (!schemes) return kit::MaskUrlPasswords(value);
  if (name != "aggr-uri") return kit::MaskValue(value, schemes);
  return MaskItems(value, [&](std::string_view item) { return kit::MaskValue(item, schemes); });
}

}  // namespace tq::config
