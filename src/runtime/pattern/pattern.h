// The allow/deny filter on sample text: a query's sample is kept only when its text does not
// match the deny pattern and, when there is an allow pattern, matches it. Patterns use the
// usual regular-expression syntax (RE2) and match anywhere in the text.
//
// A filter is immutable once built; any task may call CanSample.
#ifndef TQ_RUNTIME_PATTERN_PATTERN_H_
#define TQ_RUNTIME_PATTERN_PATTERN_H_

#include <re2/re2.h>

#include <memory>
#include <string_view>

#include "kit/error.h"

namespace tq::pattern {

struct PatternFilter {
  std::shared_ptr<const RE2> whitelist;  // none: every text is allowed
  std::shared_ptr<const RE2> blacklist;  // none: no text is denied

  // False when the blacklist matches anywhere in `text`; otherwise true when there is no
  // whitelist or it matches anywhere in `text`.
  bool CanSample(std::string_view text) const;
};

// Builds the filter from the options query-whitelist-pattern and query-blacklist-pattern; an
// empty pattern leaves its side unset. A pattern that does not compile fails with "Invalid
// whitelist pattern: " or "Invalid blacklist pattern: " and the compiler's message (the allow
// side is compiled first).
kit::Result<PatternFilter> New(std::string_view whitelist, std::string_view blacklist);

}  // namespace tq::pattern

#endif  // TQ_RUNTIME_PATTERN_PATTERN_H_
