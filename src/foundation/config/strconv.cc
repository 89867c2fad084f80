#include "foundation/config/strconv.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace tq::config {
namespace {

kit::Error ParseErr() { return kit::Error(std::string(kParseError)); }
kit::Error RangeErr() { return kit::Error(std::string(kRangeError)); }

char Lower(char c) { return static_cast<char>(c | 0x20); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the underscores of a number literal (sign and base prefix included) each stand
// between two digits, or between a base prefix and a digit.
bool UnderscoreOk(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (IsDigit(c) || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Reads the magnitude; `max` is the largest value the caller accepts.
kit::Result<uint64_t> ParseMagnitude(std::string_view s, uint64_t max) {
  if (s.empty()) return ParseErr();
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (const char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (IsDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return ParseErr();
    }
    if (d >= base) return ParseErr();
    if (n >= cutoff) return RangeErr();
    n *= base;
    const uint64_t n1 = n + d;
    if (n1 < n || n1 > max) return RangeErr();
    n = n1;
  }
  if (underscores && !UnderscoreOk(whole)) return ParseErr();
  return n;
}

size_t CommonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  size_t n = 0;
  while (n < s.size() && n < prefix.size() && Lower(s[n]) == prefix[n]) ++n;
  return n;
}

// "inf", "infinity" (any case, optional sign) and "nan" (any case, no sign), whole text only.
bool Special(std::string_view s, double& value) {
  if (s.empty()) return false;
  double sign = 1;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
  } else if (Lower(s[0]) == 'n') {
    if (s.size() == 3 && CommonPrefixLenIgnoreCase(s, "nan") == 3) {
      value = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    return false;
  }
  if (s.empty() || Lower(s[0]) != 'i') return false;
  const size_t n = CommonPrefixLenIgnoreCase(s, "infinity");
  if ((n == 3 || n == 8) && n == s.size()) {
    value = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// Checks the literal syntax of a finite float and returns it without underscores, in the
// form strtod reads the same way.
bool ValidFloatLiteral(std::string_view s, std::string& clean) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  char exp_char = 'e';
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    exp_char = 'p';
    i += 2;
  }
  bool underscores = false, saw_dot = false, saw_digits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
    } else if (IsDigit(c) || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw_digits = true;
    } else {
      break;
    }
  }
  if (!saw_digits) return false;
  if (i < s.size() && Lower(s[i]) == exp_char) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return false;  // a hexadecimal float needs its binary exponent
  }
  if (i != s.size()) return false;
  if (underscores && !UnderscoreOk(s)) return false;
  clean.clear();
  for (const char c : s) {
    if (c != '_') clean += c;
  }
  return true;
}

}  // namespace

kit::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return ParseErr();
}

kit::Result<uint64_t> ParseUint(std::string_view s) {
  return ParseMagnitude(s, std::numeric_limits<uint64_t>::max());
}

kit::Result<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return ParseErr();
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  const uint64_t limit = uint64_t{1} << 63;
  auto magnitude = ParseMagnitude(s, std::numeric_limits<uint64_t>::max());
  if (!magnitude.ok()) return magnitude.error();
  const uint64_t un = *magnitude;
  if (!neg && un >= limit) return RangeErr();
  if (neg && un > limit) return RangeErr();
  if (neg) return static_cast<int64_t>(0 - un);  // two's complement; un == limit gives min
  return static_cast<int64_t>(un);
}

kit::Result<double> ParseFloat(std::string_view s) {
  double special = 0;
  if (Special(s, special)) return special;
  std::string clean;
  if (!ValidFloatLiteral(s, clean)) return ParseErr();
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return ParseErr();
  if (std::isinf(value)) return RangeErr();
  return value;
}

}  // namespace tq::config
