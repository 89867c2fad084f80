#include "kit/redact.h"

#include <algorithm>

namespace tq::kit {
namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSchemeChar(char c) {
  return IsLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Where the user information of `value` starts when any scheme counts: after the "://" that its
// first ':' (before `at`) starts behind a scheme name, else 0.
size_t AnySchemeEnd(std::string_view value, size_t at) {
  const size_t colon = value.substr(0, at).find(':');
  if (colon == std::string_view::npos || value.substr(colon, 3) != "://") return 0;
  size_t b = colon;
  while (b > 0 && IsSchemeChar(value[b - 1])) --b;
  while (b < colon && !IsLetter(value[b])) ++b;
  return b < colon ? colon + 3 : 0;
}

// Where the user information of `value` starts when only `schemes` count: after the one the
// value starts with, letters in any case, and "://"; else 0.
size_t ListedSchemeEnd(std::string_view value, std::span<const std::string_view> schemes) {
  for (std::string_view scheme : schemes) {
    const size_t n = scheme.size();
    if (value.size() < n + 3 || value.substr(n, 3) != "://") continue;
    const bool same = std::equal(scheme.begin(), scheme.end(), value.begin(), [](char s, char v) {
      return s == (IsLetter(v) ? static_cast<char>(v | 0x20) : v);
    });
    if (same) return n + 3;
  }
  return 0;
}

// `text` with each word (a run of characters other than ASCII blanks) replaced by mask(word).
template <class Mask>
std::string MaskWords(std::string_view text, Mask mask) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t j = i;
    if (IsBlank(text[i])) {
      while (j < text.size() && IsBlank(text[j])) ++j;
      out.append(text.substr(i, j - i));
    } else {
      while (j < text.size() && !IsBlank(text[j])) ++j;
      out += mask(text.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

// `text` with each word masked as a value of any scheme.
std::string MaskWords(std::string_view text) {
  return MaskWords(text, [](std::string_view word) { return MaskValue(word); });
}

}  // namespace

std::string MaskUrlPassword(std::string_view word, std::string_view slashes, char at) {
  const size_t begin = word.find(slashes);
  const size_t end = word.rfind(at);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
    return std::string(word);
  }
  const size_t colon = word.substr(0, end).find(':', begin + slashes.size());
  if (colon == std::string_view::npos) return std::string(word);
  std::string out(word.substr(0, colon + 1));
  out += "****";
  out.append(word.substr(end));
  return out;
}

std::optional<UserInfo> FindUserInfo(std::string_view value, Schemes schemes) {
  const size_t at = value.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  UserInfo info;
  info.at = at;
  info.begin = schemes ? ListedSchemeEnd(value, *schemes) : AnySchemeEnd(value, at);
  info.colon = value.substr(0, at).find(':', info.begin);
  return info;
}

std::string MaskValue(std::string_view value, Schemes schemes) {
  const std::optional<UserInfo> info = FindUserInfo(value, schemes);
  if (!info || info->colon == std::string_view::npos) return std::string(value);
  std::string out(value.substr(0, info->colon + 1));
  out += "****";
  out.append(value.substr(info->at));
  return out;
}

std::string MaskText(std::string_view text, std::string_view value, Schemes schemes) {
  const std::optional<UserInfo> info = value.empty() ? std::nullopt : FindUserInfo(value, schemes);
  if (!info || info->colon == std::string_view::npos) return MaskWords(text);
  const std::string masked = MaskValue(value, schemes);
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
  return MaskWords(out);
}

std::string MaskUrlPasswords(std::string_view text) {
  return MaskWords(text, [](std::string_view word) { return MaskUrlPassword(word); });
}

}  // namespace tq::kit
