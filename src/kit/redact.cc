#include "kit/redact.h"

#include <algorithm>
#include <vector>

namespace tq::kit {
namespace {

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

struct Range {
  size_t begin;
  size_t end;
};

// The passwords of every user information in `text`, one host or URL text (see redact.h for the
// reading), as ranges of the text in order, none overlapping or touching another.
//
// The passwords are found as ranges of the text, which may overlap (a URL inside a password);
// the ranges are then merged. Every look-up is answered from a table made in one pass, so the
// time is linear in the text.
std::vector<Range> Passwords(std::string_view text) {
  constexpr size_t npos = std::string_view::npos;
  const size_t n = text.size();
  // The beginning of every URL, with the beginning of its authority: "scheme://" from the
  // scheme's first letter, or a "//" that starts neither a path segment nor follows a ":".
  struct Start {
    size_t at;
    size_t authority;
  };
  std::vector<Start> starts;
  for (size_t i = text.find("//"); i != npos; i = text.find("//", i + 1)) {
    if (i > 0 && text[i - 1] == ':') {
      const size_t colon = i - 1;
      size_t b = colon;
      while (b > 0 && IsSchemeChar(text[b - 1])) --b;
      while (b < colon && !IsLetter(text[b])) ++b;
      if (b < colon) starts.push_back({b, i + 2});
    } else if (i == 0 || (!IsSchemeChar(text[i - 1]) && text[i - 1] != '/')) {
      starts.push_back({i, i + 2});
    }
  }
  // stop[j]: the first '?', '#' or '/' at or after j, a "://" not counting; last_at[j]: the last
  // '@' before j; colon[j]: the first ':' at or after j.
  std::vector<size_t> stop(n + 1, n), last_at(n + 1, npos), colon(n + 1, n);
  for (size_t j = n; j-- > 0;) {
    const char c = text[j];
    const bool in_separator =
        c == '/' && ((j > 0 && text[j - 1] == ':' && j + 1 < n && text[j + 1] == '/') ||
                     (j > 1 && text[j - 2] == ':' && text[j - 1] == '/'));
    stop[j] = c == '?' || c == '#' || (c == '/' && !in_separator) ? j : stop[j + 1];
    colon[j] = c == ':' ? j : colon[j + 1];
  }
  for (size_t j = 0; j < n; ++j) last_at[j + 1] = text[j] == '@' ? j : last_at[j];
  // Whether a port number starts at p: digits up to the end of the authority or a ',' that
  // starts the next host of a list.
  auto port_at = [&](size_t p, size_t end) {
    size_t q = p;
    while (q < end && text[q] >= '0' && text[q] <= '9') ++q;
    return q > p && (q == end || text[q] == ',');
  };

  std::vector<Range> hidden;
  // A text whose first ':' comes before any URL in it is a host text, "user:password@host":
  // everything from that ':' to the last '@' is the password.
  const size_t first_url = starts.empty() ? n : starts.front().at;
  if (colon[0] < first_url && last_at[n] != npos && last_at[n] > colon[0]) {
    hidden.push_back({colon[0] + 1, last_at[n]});
  }
  // In a URL the user information ends at the last '@' of the authority. An authority without
  // '@' whose ':' starts no port holds a password with '/', '?' or '#' in it, which runs to the
  // last '@' of the text.
  for (const Start& s : starts) {
    const size_t a = s.authority;
    const size_t end = stop[a];
    const size_t at = last_at[end];
    const size_t c = colon[a];
    if (at != npos && at >= a) {
      if (c < at) hidden.push_back({c + 1, at});
    } else if (c < end && text[a] != '[' && !port_at(c + 1, end)) {
      if (last_at[n] != npos && last_at[n] >= end) hidden.push_back({c + 1, last_at[n]});
    }
  }
  std::sort(hidden.begin(), hidden.end(),
            [](const Range& x, const Range& y) { return x.begin < y.begin; });
  std::vector<Range> merged;
  for (const Range& r : hidden) {
    if (!merged.empty() && r.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

// `text` with each password of Passwords(text) written as one "****".
std::string Redact(std::string_view text) {
  const std::vector<Range> hidden = Passwords(text);
  if (hidden.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (const Range& r : hidden) {
    out.append(text.substr(copied, r.begin - copied));
    out += "****";
    copied = r.end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string RedactUrlText(std::string_view raw) { return Redact(raw); }

std::string RedactUrlsInText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t j = i;
    if (IsBlank(text[i])) {
      while (j < text.size() && IsBlank(text[j])) ++j;
      out.append(text.substr(i, j - i));
    } else {
      while (j < text.size() && !IsBlank(text[j])) ++j;
      out += Redact(text.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

std::optional<UserInfo> FindUserInfo(std::string_view value,
                                     std::span<const std::string_view> schemes) {
  const size_t at = value.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  UserInfo info;
  info.at = at;
  for (std::string_view scheme : schemes) {
    const size_t n = scheme.size();
    if (value.size() < n + 3 || value.substr(n, 3) != "://") continue;
    const bool same = std::equal(scheme.begin(), scheme.end(), value.begin(), [](char s, char v) {
      return s == (IsLetter(v) ? static_cast<char>(v | 0x20) : v);
    });
    if (same) {
      info.begin = n + 3;
      break;
    }
  }
  info.colon = value.substr(0, at).find(':', info.begin);
  return info;
}

std::string MaskAddress(std::string_view value, std::span<const std::string_view> schemes) {
  const std::optional<UserInfo> info = FindUserInfo(value, schemes);
  if (!info || info->colon == std::string_view::npos) return std::string(value);
  std::string out(value.substr(0, info->colon + 1));
  out += "****";
  out.append(value.substr(info->at));
  return out;
}

std::string MaskAddressIn(std::string_view text, std::string_view value,
                          std::span<const std::string_view> schemes) {
  const std::optional<UserInfo> info = FindUserInfo(value, schemes);
  if (!info || info->colon == std::string_view::npos) return RedactUrlsInText(text);
  const std::string masked = MaskAddress(value, schemes);
  const std::string_view password = value.substr(info->colon + 1, info->at - info->colon - 1);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text.substr(i, value.size()) == value) {
      out += masked;
      i += value.size();
    } else if (!password.empty() && text.substr(i, password.size()) == password) {
      out += "****";
      i += password.size();
    } else {
      out += text[i++];
    }
  }
  return RedactUrlsInText(out);
}

}  // namespace tq::kit
