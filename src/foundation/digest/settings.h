// Process-wide settings of the digester (internal to the package and its tests).
//
// Everything here is written once by the start-up, before the first digest, and read without a
// lock afterwards, except the two tag-name sets, which are guarded by `tag_mu`. Some settings
// have no setter in this agent (table-list and condition expressions, name prefixes, triggers,
// output limit); they keep their defaults, and tests reach them through `MutableSettings`.
#ifndef TQ_FOUNDATION_DIGEST_SETTINGS_H_
#define TQ_FOUNDATION_DIGEST_SETTINGS_H_

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "foundation/digest/digest.h"
#include "kit/error.h"

namespace tq::digest {

struct Settings {
  // Guards `denied` and `allowed`.
  mutable std::shared_mutex tag_mu;
  std::unordered_set<std::string> denied;
  std::unordered_set<std::string> allowed;

  std::vector<std::string> stopwords;

  std::shared_ptr<const RE2> insert_columns;
  std::shared_ptr<const RE2> select_columns;
  std::shared_ptr<const RE2> update_columns;
  std::shared_ptr<const RE2> table_list;  // no setter in this agent
  std::shared_ptr<const RE2> conditions;  // no setter in this agent

  std::shared_ptr<const RE2> protect;
  bool protect_all = false;

  std::vector<std::string> name_prefixes;  // no setter in this agent
  std::vector<std::string> triggers;       // no setter in this agent
  uint32_t trigger_flags = 0;              // no setter in this agent

  int64_t max_digest_len = kDefaultMaxDigestLen;
  int64_t output_limit = -1;  // no setter in this agent
};

// The settings every digest reads.
const Settings& CurrentSettings();

// Write access for the setters and for tests. Not for concurrent use with `Digest`.
Settings& MutableSettings();

// Puts every setting back to its default (tests only).
void ResetSettings();

// Compiles `expr` as UTF-8, like every regular expression of the agent: a character is one
// UTF-8 sequence in the expression and in the text. Leftmost-first semantics, no anchoring
// added. Errors: RE2's text, "invalid UTF-8" among them.
kit::Result<std::shared_ptr<const RE2>> CompileExpression(std::string_view expr);

// Whether the tag name passes the allow/deny sets: with an empty allowed set every name not in
// the denied set; otherwise only the names of the allowed set. Takes the tag-set lock.
bool TagAllowed(const Settings& s, const std::string& name);

}  // namespace tq::digest

#endif  // TQ_FOUNDATION_DIGEST_SETTINGS_H_
