/*
 * Turns raw server text into metric-name parts. Trimming and host extraction return views into
 * their input, so they live no longer than that text. The functions ending in Into write to a
 * buffer of the caller, and ScrubOriginInto chains the two kinds by scrubbing the extracted host.
 */
#include "query/aggregate/scrub.h"

#include <array>

namespace tq::aggregate {
namespace {

// White space beyond ASCII, in UTF-8.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the white-space character `s` starts with (or, `at_end`, ends with), or 0.
size_t SpaceLength(std::string_view s, bool at_end) {
  if (s.empty()) return 0;
  if (IsAsciiSpace(at_end ? s.back() : s.front())) return 1;
  if (static_cast<unsigned char>(at_end ? s.back() : s.front()) < 0x80) return 0;
  for (std::string_view sp : kWideSpaces) {
    if (at_end ? s.ends_with(sp) : s.starts_with(sp)) return sp.size();
  }
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// An empty view gives length 0, which ends both loops, so text of nothing but white space comes
// back empty.
std::string_view TrimSpace(std::string_view s) {
  while (const size_t n = SpaceLength(s, false)) s.remove_prefix(n);
  while (const size_t n = SpaceLength(s, true)) s.remove_suffix(n);
  return s;
}

void ScrubInto(std::string& out, std::string_view s) {
  // The input must not be a view of `out`, which is emptied before the input is read.
  out.clear();
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?') {
      out.push_back(ch);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c + 32));
    } else if (!out.empty() && out.back() != '_') {
      // A run of other characters becomes one underscore, dropped at the start but kept at the
      // end: "-Ab--c-" gives "ab_c_".
      out.push_back('_');
    }
  }
}

void DigestNumbersInto(std::string& out, std::string_view s) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    // Only the last digit of a run writes the mark, so "ab12c3" gives "ab?c?".
    if (!IsDigit(s[i])) {
      out.push_back(s[i]);
    } else if (i + 1 == s.size() || !IsDigit(s[i + 1])) {
      out.push_back('?');
    }
  }
}

std::string_view OriginHost(std::string_view origin) {
  std::string_view host = origin;
  if (!origin.empty() && origin[0] == '[') {
    // Without a closing bracket the text stays whole, colons included, because the colon branch is
    // not tried.
    const size_t close = origin.find(']');
    if (close != std::string_view::npos && close > 0) host = origin.substr(1, close - 1);
  } else if (const size_t colon = origin.find(':'); colon != std::string_view::npos) {
    host = origin.substr(0, colon);
  }
  return host;
}

void ScrubOriginInto(std::string& out, std::string_view origin) {
  ScrubInto(out, OriginHost(origin));
}

}  // namespace tq::aggregate
