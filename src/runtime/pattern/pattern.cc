/*
 * New turns the two option strings into shared, const compiled expressions once, with a null
 * pointer for an empty option. CanSample then only runs what was compiled.
 */
#include "runtime/pattern/pattern.h"

#include <string>

namespace tq::pattern {

namespace {

kit::Result<std::shared_ptr<const RE2>> Compile(std::string_view expr, std::string_view side) {
  // Success with a null pointer tells an unset side from a bad pattern. Compiled, an empty
  // expression would match every text, so an empty blacklist would deny everything.
  if (expr.empty()) return std::shared_ptr<const RE2>();
  RE2::Options options;
  // RE2 would otherwise log a bad pattern itself; the failure is reported through the returned
  // error instead.
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(expr.data(), expr.size()), options);
  if (!re->ok()) return kit::Error("Invalid " + std::string(side) + " pattern: " + re->error());
  return std::shared_ptr<const RE2>(std::move(re));
}

bool MatchesAnywhere(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace

bool PatternFilter::CanSample(std::string_view text) const {
  if (blacklist && MatchesAnywhere(*blacklist, text)) return false;
  return !whitelist || MatchesAnywhere(*whitelist, text);
}

kit::Result<PatternFilter> New(std::string_view whitelist, std::string_view blacklist) {
  PatternFilter f;
  kit::Result<std::shared_ptr<const RE2>> allow = Compile(whitelist, "whitelist");
  if (!allow.ok()) return allow.error();
  f.whitelist = *allow;
  kit::Result<std::shared_ptr<const RE2>> deny = Compile(blacklist, "blacklist");
  if (!deny.ok()) return deny.error();
  f.blacklist = *deny;
  return f;
}

}  // namespace tq::pattern
