/*
 * Reduces a name to a form shared by names that differ only in letter case or in number-like
 * pieces. One left-to-right scan lower-cases letters, keeps separators and puts '?' for a hex run
 * after a separator; the first other character ends the scan. Thus "Ab_12_34" becomes "ab_?_?".
 */
#include "query/parsebson/mongodigest.h"

namespace tq::mongodigest {
namespace {

bool IsSeparator(unsigned char c) {
  return c == '$' || c == '-' || c == '.' || c == ':' || c == '_';
}
bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

void AppendDigestString(std::string& out, std::string_view name) {
  const size_t start = out.size();
  const size_t n = name.size();
  bool after_separator = false;
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(name[i]);
    // Not taken after a separator, where the letters a to f may begin a hex run.
    if (!after_separator && c >= 'a' && c <= 'z') {
      // Most names are mostly lower-case letters: copy the whole run at once.
      size_t end = i + 1;
      while (end < n && name[end] >= 'a' && name[end] <= 'z') ++end;
      out.append(name.data() + i, end - i);
      i = end;
      continue;
    }
    if (after_separator) {
      if (IsSeparator(c)) {
        out.push_back(static_cast<char>(c));
        ++i;
        continue;
      }
      size_t run = 0;
      while (i + run < n && IsHex(static_cast<unsigned char>(name[i + run]))) ++run;
      // A run followed by a letter is not a number: "x_data" has the run "da" before 't', so it
      // stays unchanged, while "x_da" becomes "x_?".
      if (run > 0 && (i + run == n || !IsLetter(static_cast<unsigned char>(name[i + run])))) {
        out.push_back('?');
        i += run;
        after_separator = i < n && IsSeparator(static_cast<unsigned char>(name[i]));
        continue;
      }
    }
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c));
      after_separator = false;
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
      after_separator = false;
    } else if (IsSeparator(c)) {
      out.push_back(static_cast<char>(c));
      // A leading '_' (as in "_id") is part of the name, not a separator before a number.
      after_separator = !(c == '_' && out.size() == start + 1);
    } else {
      // The size test keeps back() from looking at text that was in `out` before the call. "ab1cd"
      // gives "ab?", and the rest is dropped.
      if (out.size() == start || out.back() != '?') out.push_back('?');
      return;
    }
    ++i;
  }
}

std::string DigestString(std::string_view name) {
  std::string out;
  AppendDigestString(out, name);
  return out;
}

}  // namespace tq::mongodigest
