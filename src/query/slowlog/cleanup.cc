/*
 * Replaces parts of a logged command with placeholders by running a fixed table of patterns, in
 * order, over one working copy of the text. A plain case-folded search for each entry's prefix
 * comes first, so texts without it skip the regular expression.
 */
#include "query/slowlog/cleanup.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>

namespace tq::slowlog {
namespace {

struct Cleanup {
  std::string_view prefix;  // lower case; a text without it needs no regular expression
  std::unique_ptr<RE2> pattern;
  std::string_view replacement;
};

std::unique_ptr<RE2> Compile(std::string_view pattern) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);  // bytes, whatever the text holds
  options.set_case_sensitive(false);
  return std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
}

const std::array<Cleanup, 3>& Cleanups() {
  // The two parenthesis patterns need at least one character inside, so "BinData()" stays as it
  // is, while the bracket pattern also takes an empty list.
  static const std::array<Cleanup, 3> cleanups = {
      Cleanup{"bindata(", Compile(R"(bindata\([^\)]+\))"), "BinData(0)"},
      Cleanup{"uuid(", Compile(R"(uuid\([^\)]+\))"), "0"},
      Cleanup{"shardversion: [", Compile(R"(shardversion: \[[^\]]*\])"), "shardVersion: []"},
  };
  return cleanups;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ContainsFolded(std::string_view text, std::string_view lower_needle) {
  // Only the text is folded, so a needle with a capital letter would never match.
  return std::search(text.begin(), text.end(), lower_needle.begin(), lower_needle.end(),
                     [](char a, char b) { return Lower(a) == b; }) != text.end();
}

}  // namespace

std::string CleanLogText(std::string_view text) {
  std::string out(text);
  for (const Cleanup& c : Cleanups()) {
    if (!ContainsFolded(out, c.prefix)) continue;
    RE2::GlobalReplace(&out, *c.pattern,
                       re2::StringPiece(c.replacement.data(), c.replacement.size()));
  }
  return out;
}

}  // namespace tq::slowlog
