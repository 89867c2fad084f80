// libFuzzer target of the digester's scanners. Every input is copied into a heap block of
// exactly its size, so that the address sanitizer reports any read past it; the first bytes
// choose the settings, flags and delimiters.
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

// Settings that vary per input without compiling an expression every time.
void ChooseSettings(uint8_t choice) {
  static const std::shared_ptr<const RE2> kProtect = [] {
    auto re = CompileExpression("[a-f_]+[0-9]?");
    return re.ok() ? re.value() : nullptr;
  }();
  Settings& s = MutableSettings();
  s.protect_all = (choice & 0x3) == 1;
  s.protect = (choice & 0x3) == 2 ? kProtect : nullptr;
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

}  // namespace
}  // namespace tq::digest

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const auto choice = in.ConsumeIntegral<uint8_t>();
  const auto flags = in.ConsumeIntegral<uint32_t>();
  const auto delim = in.ConsumeIntegral<char>();
  const auto sep = in.ConsumeIntegral<char>();
  const auto budget = in.ConsumeIntegralInRange<int64_t>(-2, 300);
  const std::string rest = in.ConsumeRemainingBytesAsString();

  std::unique_ptr<char[]> block(new char[rest.size()]);
  std::memcpy(block.get(), rest.data(), rest.size());
  tq::digest::ChooseSettings(choice);
  tq::digest::FuzzScanners(std::string_view(block.get(), rest.size()), flags, delim, sep, budget);
  return 0;
}
