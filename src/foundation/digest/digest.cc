/*
 * Runs the digest pass over a statement and holds the setters for the process-wide settings that
 * steer it. `Digest` reads the settings and delimiters, lets `RunChain` fill a scratch string plus
 * tags and comments, then copies the digest over the front of the caller's buffer. The setters
 * write the same settings object and belong before the first digest; only the tag sets are
 * replaced under a lock.
 */
#include "foundation/digest/digest.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <mutex>

#include "foundation/digest/pass.h"
#include "foundation/digest/scan.h"
#include "foundation/digest/settings.h"

namespace tq::digest {

DigestResult Digest(std::span<char> query, uint32_t flags,
                    std::span<const std::string> delimiters) {
  const Settings& s = CurrentSettings();
  const delimitersFlag& package = TagDelimiters();
  char delim = package.NameValue();
  char sep = package.Separator();
  // Only the first element counts, and one of another length is ignored rather than refused: ":;"
  // gives ':' and ';', while ":" keeps the package's pair.
  if (!delimiters.empty() && delimiters[0].size() == 2) {
    delim = delimiters[0][0];
    sep = delimiters[0][1];
  }

  // The digest is built apart from the statement (see pass.h) and then copied over its front.
  thread_local std::string out;
  // The string outlives the call on its thread to reuse its memory, so the previous digest must be
  // cleared first.
  out.clear();
  DigestResult result;
  Call call{s, s.max_digest_len, delim, sep, out, result.tags, result.comments};
  const ChainResult chain = RunChain(call, query, flags, true, true, 0);
  if (!result.comments.empty()) result.comments += "*/";

  // Every rule writes no more than it reads, so the digest fits the statement's buffer.
  assert(out.size() <= query.size());
  size_t len = std::min(out.size(), query.size());
  if (len > 0) std::memcpy(query.data(), out.data(), len);
  result.truncated = chain.truncated;
  // A limit of 0 or less means no cut, and testing that first keeps the unsigned cast from seeing
  // a negative number. With limit 7, a 20-byte digest becomes 7 bytes and counts as truncated; a
  // 7-byte one does not.
  if (s.output_limit > 0 && static_cast<uint64_t>(s.output_limit) < len &&
      (flags & DigestNoLimit) == 0) {
    len = static_cast<size_t>(s.output_limit);
    result.truncated = true;
  }
  result.digest = std::string_view(query.data(), len);
  result.verb = chain.verb;
  // Gives back the memory after an unusually large digest (over 1 MiB), which `clear` alone would
  // keep for the thread's life. The result points into `query`, not `out`, so it stays valid.
  if (out.capacity() > (size_t{1} << 20)) std::string().swap(out);
  return result;
}

std::string GetVerb(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (text.substr(pos, 3) == "/*!") {
      // Searching from the '!' keeps the opening '*' from being taken as part of the closing mark.
      const size_t close = text.find("*/", pos + 2);
      if (close == std::string_view::npos) return "";
      pos = close + 2;
    } else if (Is(text[pos], kBlank)) {
      while (pos < text.size() && Is(text[pos], kBlank)) ++pos;
    } else if (text[pos] == '(') {
      ++pos;
    } else {
      const size_t start = pos;
      // An underscore cannot start the run, so "_abc" yields an empty verb, while "sel2" yields
      // "sel".
      while (pos < text.size() && (Is(text[pos], kLower) || (text[pos] == '_' && pos > start))) {
        ++pos;
      }
      if (pos < text.size() && static_cast<uint8_t>(text[pos]) > '~') return "";
      return std::string(text.substr(start, pos - start));
    }
  }
  return "";
}

namespace {

void ReplaceTagSet(std::unordered_set<std::string>& set, const std::vector<std::string>& names) {
  const Settings& s = CurrentSettings();
  // Clearing and refilling under one exclusive lock keeps a reader that takes the same mutex from
  // seeing a half-filled set.
  std::unique_lock lock(s.tag_mu);
  set.clear();
  for (const std::string& n : names) {
    if (!n.empty()) set.insert(n);
  }
}

}  // namespace

void SetDenylistedTags(const std::vector<std::string>& names) {
  ReplaceTagSet(MutableSettings().denied, names);
}

void SetAllowlistedTags(const std::vector<std::string>& names) {
  ReplaceTagSet(MutableSettings().allowed, names);
}

void SetStopwords(const std::vector<std::string>& words) { MutableSettings().stopwords = words; }

kit::Status SetColumnStripRegexp(std::string_view expr, const std::vector<std::string>& verbs) {
  static const std::vector<std::string> kAllVerbs = {"insert", "select", "update"};
  Settings& s = MutableSettings();
  for (const std::string& verb : verbs.empty() ? kAllVerbs : verbs) {
    std::shared_ptr<const RE2>* slot = nullptr;
    if (verb == "insert") {
      slot = &s.insert_columns;
    } else if (verb == "select") {
      slot = &s.select_columns;
    } else if (verb == "update") {
      slot = &s.update_columns;
    } else {
      return kit::Error("unsupported verb: " + verb);
    }
    // Clearing comes before compiling, so an empty expression and a failed compile both leave the
    // slot null. If a bad expression is given for all verbs, only the insert slot is cleared, as
    // the loop ends there.
    slot->reset();
    if (expr.empty()) continue;
    auto re = CompileExpression(expr);
    if (!re.ok()) return re.error();
    *slot = std::move(re.value());
  }
  return kit::Ok();
}

kit::Status SetPreserveLiteralRegexp(std::string_view expr) {
  Settings& s = MutableSettings();
  s.protect.reset();
  // "*" is not a valid expression by itself, so it is caught here before the compiler could refuse
  // it.
  s.protect_all = expr == "*";
  if (s.protect_all || expr.empty()) return kit::Ok();
  auto re = CompileExpression(expr);
  if (!re.ok()) return re.error();
  s.protect = std::move(re.value());
  return kit::Ok();
}

void SetMaxDigestLen(int64_t n) { MutableSettings().max_digest_len = n; }

int64_t MaxDigestLen() { return CurrentSettings().max_digest_len; }

// `Snapshot` is inherited and works by calling this with the saved text, which relies on `String`
// giving exactly two bytes.
kit::Status delimitersFlag::Set(std::string_view text) {
  if (text.size() > 2) return kit::Error("too many delimiters provided");
  value_[0] = text.size() > 0 ? text[0] : ' ';
  value_[1] = text.size() > 1 ? text[1] : ' ';
  return kit::Ok();
}

// The object is never deleted, so references to it stay valid even while static objects are
// destroyed at exit.
delimitersFlag& TagDelimiters() {
  static delimitersFlag* value = new delimitersFlag();
  return *value;
}

}  // namespace tq::digest
