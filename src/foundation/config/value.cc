/*
 * Reads option texts into typed values and writes them back as text. `Set` parses and stores,
 * `String` renders, and `Snapshot` captures the present state in a function that restores it
 * later. `StringChoose` and `StringSlice` keep their own state, while `KindValue` in the header
 * reaches its variable through the `ParseKind` and `KindText` overloads.
 */
#include "foundation/config/value.h"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "foundation/config/strconv.h"
#include "kit/gotext.h"
#include "kit/panic.h"

namespace tq::config {

// The text is taken when the snapshot is made, not when the function runs. The function holds a
// bare `this`, so it must not outlive the value.
std::function<void()> Value::Snapshot() {
  return [this, saved = String()] { (void)Set(saved); };
}

kit::Status StringChoose::Set(std::string_view text) {
  if (allowed_.find(text) == allowed_.end()) {
    std::vector<std::string_view> names;
    for (const auto& entry : allowed_) names.push_back(entry.first);
    return kit::Error(fmt::format("value not allowed (allowed: {})", fmt::join(names, ", ")));
  }
  choice_ = std::string(text);
  return kit::Ok();
}

std::function<void()> StringChoose::Snapshot() {
  return [this, saved = choice_] { choice_ = saved; };
}

// Gives 0 for a choice outside the map, which the constructor does not rule out. After
// `NewStringChoose` every text maps to 0, so there only `Is` tells choices apart.
int64_t StringChoose::Int() const {
  const auto it = allowed_.find(choice_);
  return it == allowed_.end() ? 0 : it->second;
}

StringChoose NewStringChoose(std::string_view def, std::initializer_list<std::string_view> others) {
  std::map<std::string, int64_t, std::less<>> allowed;
  allowed.emplace(def, 0);
  for (const std::string_view other : others) allowed.emplace(other, 0);
  return StringChoose(std::move(allowed), std::string(def));
}

StringChoose NewStringChooseMap(std::map<std::string, int64_t, std::less<>> allowed,
                                std::string_view def) {
  if (allowed.find(def) == allowed.end()) {
    throw kit::Panic(fmt::format("Invalid StringChoose map default option [{}]", def));
  }
  return StringChoose(std::move(allowed), std::string(def));
}

kit::Status StringSlice::Set(std::string_view text) {
  items_.clear();
  size_t start = 0;
  // For "a,,b" `start` goes 0, 2, 3, 5: "a" is kept, the empty item at 2 is skipped, and "b" ends
  // at the text size.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) items_.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  if (items_.empty()) return kit::Error("empty list");
  return kit::Ok();
}

std::string StringSlice::String() const { return fmt::format("{}", fmt::join(items_, ",")); }

// Copies the list itself, because `Set` would refuse the text of an empty list and split an item
// that contains a comma.
std::function<void()> StringSlice::Snapshot() {
  return [this, saved = items_] { items_ = saved; };
}

namespace internal {

// The unnamed pointer only selects the overload by kind; `KindValue` passes null, so it must not
// be dereferenced.
kit::Result<bool> ParseKind(std::string_view text, bool*) { return ParseBool(text); }
kit::Result<int64_t> ParseKind(std::string_view text, int64_t*) { return ParseInt(text); }
kit::Result<uint64_t> ParseKind(std::string_view text, uint64_t*) { return ParseUint(text); }
kit::Result<double> ParseKind(std::string_view text, double*) { return ParseFloat(text); }
kit::Result<std::string> ParseKind(std::string_view text, std::string*) {
  return std::string(text);
}
kit::Result<std::chrono::nanoseconds> ParseKind(std::string_view text, std::chrono::nanoseconds*) {
  auto parsed = kit::ParseDuration(text);
  if (!parsed.ok()) return kit::Error(std::string(kParseError));
  return *parsed;
}

std::string KindText(bool v) { return v ? "true" : "false"; }
std::string KindText(int64_t v) { return std::to_string(v); }
std::string KindText(uint64_t v) { return std::to_string(v); }
std::string KindText(double v) { return kit::FormatFloatV(v); }
std::string KindText(const std::string& v) { return v; }
std::string KindText(std::chrono::nanoseconds v) { return kit::FormatDuration(v); }

}  // namespace internal
}  // namespace tq::config
