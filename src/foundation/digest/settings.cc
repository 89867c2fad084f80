/*
 * Holds the one settings object of the process, resets it, compiles regular expressions and
 * applies the tag-name filter. Readers and writers get the same instance, so a change shows at
 * once to whoever reads next. Only the two tag-name sets are locked here, exclusively for the
 * reset and shared for a lookup.
 */
#include "foundation/digest/settings.h"

#include <mutex>

namespace tq::digest {

namespace {

Settings& Instance() {
  static Settings* s = new Settings();  // never destroyed: digests may run during exit
  return *s;
}

}  // namespace

const Settings& CurrentSettings() { return Instance(); }

Settings& MutableSettings() { return Instance(); }

void ResetSettings() {
  Settings& s = Instance();
  {
    std::unique_lock lock(s.tag_mu);
    s.denied.clear();
    s.allowed.clear();
  }
  s.stopwords.clear();
  s.insert_columns.reset();
  s.select_columns.reset();
  s.update_columns.reset();
  s.table_list.reset();
  s.conditions.reset();
  s.protect.reset();
  s.protect_all = false;
  s.name_prefixes.clear();
  s.triggers.clear();
  s.trigger_flags = 0;
  s.max_digest_len = kDefaultMaxDigestLen;
  s.output_limit = -1;
}

kit::Result<std::shared_ptr<const RE2>> CompileExpression(std::string_view expr) {
  RE2::Options options;
  // Keeps RE2 from logging a bad expression as well, since the caller already gets its text as the
  // returned error.
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(expr.data(), expr.size()), options);
  if (!re->ok()) return kit::Error(re->error());
  return std::shared_ptr<const RE2>(std::move(re));
}

bool TagAllowed(const Settings& s, const std::string& name) {
  std::shared_lock lock(s.tag_mu);
  if (s.allowed.empty()) return !s.denied.contains(name);
  return s.allowed.contains(name);
}

}  // namespace tq::digest
