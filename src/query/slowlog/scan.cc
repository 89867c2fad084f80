/*
 * Walks pattern and text in step with two indexes and never backtracks: each piece of the pattern
 * must match where the text index stands, or the whole scan gives up at once.
 */
#include "query/slowlog/scan.h"

namespace tq::slowlog {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsSpace(char c) { return IsBlank(c) || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<std::vector<std::string_view>> ScanWords(std::string_view text,
                                                       std::string_view pattern) {
  std::vector<std::string_view> words;
  size_t t = 0, p = 0;
  while (p < pattern.size()) {
    if (pattern.compare(p, 2, "%s") == 0) {
      size_t end = t;
      while (end < text.size() && !IsSpace(text[end])) ++end;
      // An empty word is a mismatch, so "%s" fails at the end of the text and in front of a
      // newline.
      if (end == t) return std::nullopt;
      words.push_back(text.substr(t, end - t));
      t = end;
      p += 2;
    } else if (IsBlank(pattern[p])) {
      while (p < pattern.size() && IsBlank(pattern[p])) ++p;
      if (t >= text.size() || !IsBlank(text[t])) return std::nullopt;
      while (t < text.size() && IsBlank(text[t])) ++t;
    } else {
      if (t >= text.size() || text[t] != pattern[p]) return std::nullopt;
      ++t;
      ++p;
    }
  }
  return words;
}

}  // namespace tq::slowlog
