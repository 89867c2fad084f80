// The read-only views of the registry: usage text, JSON usage and current configuration.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "foundation/config/config.h"
#include "kit/gotext.h"
#include "kit/panic.h"
#include "kit/redact.h"

namespace tq::config {
namespace {

constexpr std::string_view kSensitiveText = "<sensitive>";

// The length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t RuneLen(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  const unsigned c = at(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

// Characters (code points; a byte outside valid UTF-8 counts as one).
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    const size_t len = RuneLen(s, i);
    i += len == 0 ? 1 : len;
  }
  return n;
}

// `s` padded on the right with blanks to `width` characters.
std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  const size_t n = RuneCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

}  // namespace

std::string Config::Shown(std::string_view name, std::string_view text) const {
  if (sensitive_.count(name) > 0) return std::string(kSensitiveText);
  return MaskOptionValue(name, text);
}

std::string Config::ShownInError(std::string_view name, std::string_view text) const {
  if (sensitive_.count(name) > 0 || AddressSchemes(name)) return Shown(name, text);
  return kit::MaskText(text);
}

bool Config::IsHidden(std::string_view name) const {
  for (const std::string& hidden : hidden_) {
    if (hidden == name) return true;
  }
  return false;
}

std::vector<const Flag*> Config::ShownFlags(bool show_hidden) const {
  std::vector<const Flag*> shown;
  flags_->VisitAll([&](const Flag& f) {
    if (show_hidden || !IsHidden(f.name)) shown.push_back(&f);
  });
  return shown;
}

std::string Config::UsageText(bool show_hidden) {
  Init();
  const auto shown = ShownFlags(show_hidden);
  std::string out = fmt::format("{} is {}\n\n", Name, Synopsis);
  for (const Flag* f : shown) {
    const std::string head =
        fmt::format("  -{}={}", f->name, kit::Quote(MaskOptionValue(f->name, f->def_value)));
    if (head.size() <= 30) {
      out += PadRight(head, 30);
    } else {
      out += head;
      out += '\n';
      out.append(30, ' ');
    }
    out += ' ';
    out += f->usage;
    out += '\n';
  }
  out += "\n  Flag";
  out.append(25, ' ');
  out += "Current value\n";
  out.append(44, '-');
  out += '\n';
  for (const Flag* f : shown) {
    out += "  -";
    out += PadRight(f->name, 27);
    out += ' ';
    out += kit::Quote(Shown(f->name, f->value->String()));
    out += '\n';
  }
  return out;
}

std::string Config::UsageJSONText(bool show_hidden, bool indent) {
  Init();
  try {
    nlohmann::ordered_json doc;
    doc["name"] = Name;
    doc["version"] = Version;
    if (!Synopsis.empty()) doc["synopsis"] = Synopsis;
    doc["buildVersion"] = BuildVersion;
    auto options = nlohmann::ordered_json::array();
    for (const Flag* f : ShownFlags(show_hidden)) {
      nlohmann::ordered_json option;
      option["name"] = f->name;
      option["description"] = f->usage;
      option["default"] = MaskOptionValue(f->name, f->def_value);
      if (show_hidden) option["scope"] = IsHidden(f->name) ? "hidden" : "public";
      options.push_back(std::move(option));
    }
    doc["options"] = std::move(options);
    return doc.dump(indent ? 2 : -1, ' ', /*ensure_ascii=*/false,
                    nlohmann::ordered_json::error_handler_t::replace) +
           "\n";
  } catch (const std::exception& e) {
    throw kit::Panic(fmt::format("cannot build the JSON usage: {}", e.what()));
  }
}

void Config::Usage(bool show_hidden) {
  const std::string text = UsageText(show_hidden);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Config::UsageJSON(bool show_hidden, bool indent) {
  const std::string text = UsageJSONText(show_hidden, indent);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions current;
  if (!flags_) return current;
  flags_->VisitAll([&](const Flag& f) {
    const auto source = sources_.find(f.name);
    current[f.name] = CurrentOption{
        .Value = Shown(f.name, f.value->String()),
        .Source = source == sources_.end() ? "" : source->second,
        .Sensitive = sensitive_.count(f.name) > 0,
    };
  });
  return current;
}

}  // namespace tq::config
