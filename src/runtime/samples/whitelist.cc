/*
 * Parses query ids from a comma-separated option and keeps them in a map behind a reader-writer
 * lock. Each item is trimmed, parsed and then set to true, so lookups from several threads can run
 * side by side once the list is filled.
 */
#include "runtime/samples/whitelist.h"

#include <charconv>
#include <mutex>
#include <string>

#include "foundation/log/log.h"
#include "kit/gotext.h"

namespace tq::samples {

void sampleTextWhitelist::Set(uint64_t id, bool value) {
  std::unique_lock lock(mu_);
  ids_[id] = value;
}

bool sampleTextWhitelist::Get(uint64_t id) const {
  std::shared_lock lock(mu_);
  // Uses find because operator[] would insert a missing id, which a shared lock does not permit.
  auto it = ids_.find(id);
  return it != ids_.end() && it->second;
}

namespace {

// Go's strconv.ParseUint(text, base, 64).
kit::Result<uint64_t> ParseUintBase(std::string_view text, int base) {
  auto fail = [&](std::string_view why) {
    return kit::Error("strconv.ParseUint: parsing " + kit::Quote(text) + ": " + std::string(why));
  };
  if (text.empty()) return fail("invalid syntax");
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  // Comes before the range check, so a number that is too long and also has trailing junk counts
  // as a syntax error.
  if (end != text.data() + text.size() || ec == std::errc::invalid_argument) {
    return fail("invalid syntax");
  }
  if (ec == std::errc::result_out_of_range) return fail("value out of range");
  return v;
}

}  // namespace

kit::Result<uint64_t> ParseQueryID(std::string_view text) {
  if (text.size() != 16) {
    // A decimal failure is discarded: "ff" fails here and is then read as 255.
    kit::Result<uint64_t> decimal = ParseUintBase(text, 10);
    if (decimal.ok() && *decimal != 0) return decimal;
  }
  return ParseUintBase(text, 16);
}

void FillSampleTextWhitelist(std::string_view option, sampleTextWhitelist& list) {
  constexpr std::string_view kBlanks = " \t\r\n";
  while (!option.empty()) {
    const size_t comma = option.find(',');
    std::string_view item = option.substr(0, comma);
    // Advanced before any continue, so empty items cannot stall the loop.
    option = comma == std::string_view::npos ? std::string_view() : option.substr(comma + 1);
    const size_t first = item.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) continue;
    item = item.substr(first, item.find_last_not_of(kBlanks) - first + 1);
    kit::Result<uint64_t> id = ParseQueryID(item);
    if (!id.ok()) {
      log::Warnln("Ignoring sample-text-whitelist due to error:", id.error());
      return;
    }
    list.Set(*id, true);
  }
}

}  // namespace tq::samples
