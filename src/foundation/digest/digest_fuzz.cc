// libFuzzer target of the digester: the scanners one by one and the whole `Digest` call. Every
// input is copied into a heap block of exactly its size, so that the address sanitizer reports
// any read past it; bytes taken from the end of the input choose the settings, flags, budget and
// delimiters.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/digest/digest.h"
#include "foundation/digest/scan.h"
#include "foundation/digest/settings.h"

namespace tq::digest {
namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

std::shared_ptr<const RE2> Expression(const char* text) {
  auto re = CompileExpression(text);
  Check(re.ok());
  return re.value();
}

// Settings that vary per input without compiling an expression every time.
void ChooseSettings(uint16_t choice, int64_t budget) {
  static const std::shared_ptr<const RE2> kProtect = Expression("[a-f_]+[0-9]?");
  static const std::shared_ptr<const RE2> kAny = Expression("[a-z]");
  static const std::shared_ptr<const RE2> kNone = Expression("^\\x00never$");
  Settings& s = MutableSettings();
  s.max_digest_len = budget;
  s.protect_all = (choice & 0x3) == 1;
  s.protect = (choice & 0x3) == 2 ? kProtect : nullptr;
  const auto& columns = (choice & 0x20) ? kAny : kNone;
  s.select_columns = (choice & 0x40) ? columns : nullptr;
  s.update_columns = (choice & 0x80) ? columns : nullptr;
  s.insert_columns = (choice & 0x100) ? columns : nullptr;
  s.table_list = (choice & 0x200) ? columns : nullptr;
  s.conditions = (choice & 0x400) ? columns : nullptr;
  s.stopwords.clear();
  if (choice & 0x800) s.stopwords = {"where", "from"};
  s.triggers.clear();
  if (choice & 0x1000) {
    s.triggers = {"select"};
    s.trigger_flags = DigestStripTables | DigestAllNulls;
  }
  s.output_limit = (choice & 0x2000) ? 7 : -1;
  s.name_prefixes.clear();
  if (choice & 0x4) s.name_prefixes = {"ab", "x_", ""};
  {
    std::unique_lock lock(s.tag_mu);
    s.allowed.clear();
    s.denied.clear();
    if (choice & 0x8) s.denied.insert("a");
    if (choice & 0x10) s.allowed.insert("b");
  }
}

void FuzzScanners(std::string_view text, uint32_t flags, char delim, char sep, int64_t budget) {
  const Settings& s = CurrentSettings();
  const size_t len = text.size();
  if (text.starts_with("/*")) {
    std::vector<Tag> tags;
    std::string collector;
    const CommentScan c = skipDashStarComment(text, tags, delim, sep, flags, collector, s);
    Check(c.length >= 2 && c.length <= len);
    for (const Tag& t : tags) Check(!t.Name.empty() && !t.Value.empty());
    Check(collector.empty() || collector.starts_with("/* "));
  }
  if (len > 0) {
    Check(skipStringliteral(text, text[0], '"', (flags & 1) != 0) <= len);
    std::string out = "x";
    const NameCopy n = copyObjectName(text, out, budget, (flags & DigestDecimalNames) != 0, s);
    Check(n.read >= 1 && n.read <= len);
    Check(n.written + 1 == out.size());
  }
  Check(skipNumberLiteral(text, (flags & 2) ? "a" : "") <= len);

  std::string copy(text);
  Check(digestValue(std::span<char>(copy), (flags & 4) != 0).size() <= len);
  copy.assign(text);
  Check(skipWordPlus(std::span<char>(copy)).length <= len);
  copy.assign(text);
  Check(TriggerFold(std::span<char>(copy)) <= len);
  Check(StopwordCut(text, {"where", ""}) <= len);
  const std::string verb = GetVerb(text);
  Check(verb.size() <= len);
}

struct Outcome {
  std::string digest;
  std::string verb;
  std::vector<Tag> tags;
  std::string comments;
  bool truncated;
};

Outcome RunDigest(std::string_view text, uint32_t flags, const std::vector<std::string>& delims) {
  // An exact-size block: the pass may read and rewrite it, and nothing past it.
  std::unique_ptr<char[]> block(new char[text.size()]);
  std::memcpy(block.get(), text.data(), text.size());
  const std::span<char> query(block.get(), text.size());
  const DigestResult r = Digest(query, flags, delims);
  Check(r.digest.data() == query.data() && r.digest.size() <= query.size());
  for (const Tag& t : r.tags) Check(!t.Name.empty() && !t.Value.empty());
  Check(r.comments.empty() || (r.comments.starts_with("/* ") && r.comments.ends_with("*/")));
  Check(r.verb.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos);
  return {std::string(r.digest), r.verb, r.tags, r.comments, r.truncated};
}

void FuzzDigest(std::string_view text, uint32_t flags, char delim, char sep) {
  std::vector<std::string> delims;
  if (flags & 0x1) delims.push_back(std::string{delim, sep});
  const Outcome first = RunDigest(text, flags, delims);
  const Outcome again = RunDigest(text, flags, delims);
  Check(first.digest == again.digest && first.verb == again.verb && first.tags == again.tags &&
        first.comments == again.comments && first.truncated == again.truncated);

  // Comment mode, the agent's own use: the digest does not matter, the comments do.
  if (flags & 0x80000) {
    const Outcome comments = RunDigest(text, DigestCollectComments, {});
    // Each comment is collected once: its body and at most one blank, within its own bytes.
    Check(comments.comments.size() <= text.size() + 5);
  }
}

}  // namespace
}  // namespace tq::digest

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const auto choice = in.ConsumeIntegral<uint16_t>();
  const auto flags = in.ConsumeIntegral<uint32_t>();
  const auto delim = in.ConsumeIntegral<char>();
  const auto sep = in.ConsumeIntegral<char>();
  const auto budget = in.ConsumeIntegralInRange<int64_t>(-2, 300);
  const std::string rest = in.ConsumeRemainingBytesAsString();

  std::unique_ptr<char[]> block(new char[rest.size()]);
  std::memcpy(block.get(), rest.data(), rest.size());
  const std::string_view text(block.get(), rest.size());
  tq::digest::ChooseSettings(choice, budget == 300 ? tq::digest::kDefaultMaxDigestLen : budget);
  tq::digest::FuzzScanners(text, flags, delim, sep, budget);
  tq::digest::FuzzDigest(text, flags, delim, sep);
  return 0;
}
