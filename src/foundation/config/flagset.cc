/*
 * Parse copies the arguments into args_ and calls ParseOne until it reports an error or the end of
 * the options; ParseOne removes what it reads from the front, so the remainder is what Args()
 * returns. Registered options live in formal_ and the names of the set ones in actual_. Parse and
 * Set both change values through SetValue, which puts the old value back when a text is refused
 * and marks the option only on success. The local helpers, ShownNameEnd and Shown limit how much
 * of the typed text an error may repeat.
 */
#include "foundation/config/flagset.h"

#include <fmt/format.h>

#include "kit/gotext.h"
#include "kit/panic.h"

namespace tq::config {
namespace {

// The characters an option name is written with. An argument's name is shown only up to the
// first other character: what follows it (a ':' or a no-break space typed for '=') may be a
// value, a secret among them.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// Gives s.size() when the whole of `s` could be a name, and 0 when its first character cannot be
// in one.
size_t NameEnd(std::string_view s) {
  size_t end = 0;
  while (end < s.size() && IsNameChar(s[end])) ++end;
  return end;
}

// What `rest` (not empty) starts with: "a letter", "a digit", or the character quoted (":",
// "-", "\u00a0"); a byte that starts no UTF-8 sequence is the character.
std::string Following(std::string_view rest) {
  const char first = rest[0];
  if ((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z')) return "a letter";
  if (first >= '0' && first <= '9') return "a digit";
  const auto lead = static_cast<unsigned char>(first);
  // The lead byte gives the expected length. For a no-break space, C2 A0, the lead is below 0xE0,
  // so both bytes are quoted as one character.
  size_t len = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  for (size_t i = 1; i < len; ++i) {
    // A cut-off or broken sequence falls back to its first byte alone; setting len to 1 also ends
    // the loop.
    if (i >= rest.size() || (static_cast<unsigned char>(rest[i]) & 0xC0) != 0x80) len = 1;
  }
  return kit::Quote(rest.substr(0, len));
}

// Whether `s` begins with `prefix`, ASCII letters compared without regard to case: a name
// typed in capitals is still the option's, and what follows it may be its value.
bool StartsWithFolded(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (fold(s[i]) != fold(prefix[i])) return false;
  }
  return true;
}

}  // namespace

void FlagSet::Var(Value* value, std::string_view name, std::string_view usage) {
  // substr also works for an empty name, where name[0] would not be defined.
  if (name.substr(0, 1) == "-") {
    throw kit::Panic(fmt::format("flag {} begins with -", kit::Quote(name)));
  }
  if (name.find('=') != std::string_view::npos) {
    throw kit::Panic(fmt::format("flag {} contains =", kit::Quote(name)));
  }
  // Without this check emplace would silently keep the first option and drop the second.
  if (formal_.count(name) > 0) {
    throw kit::Panic(fmt::format("{} flag redefined: {}", name_, name));
  }
  // The default text is taken here, so the value object must already hold its default when it is
  // registered.
  formal_.emplace(std::string(name),
                  Flag{std::string(name), std::string(usage), value, value->String()});
}

size_t FlagSet::ShownNameEnd(std::string_view name) const {
  size_t end = 0;
  // The longest match wins, whatever the order of the map. With "api-token" registered,
  // "api-tokenXYZ" gives 9, so XYZ stays hidden. Only names strictly shorter than the typed one
  // count: "API-TOKEN" has nothing run on and is left to NameEnd, which shows it whole.
  for (const auto& [known, flag] : formal_) {
    if (known.size() > end && known.size() < name.size() && StartsWithFolded(name, known) &&
        !flag.value->IsBoolFlag()) {
      end = known.size();
    }
  }
  return end > 0 ? end : NameEnd(name);
}

std::string FlagSet::Shown(std::string_view name, std::string_view text) const {
  return redactor_ ? redactor_(name, text) : std::string(text);
}

kit::Status FlagSet::SetValue(const Flag& flag, std::string_view text) {
  // Taken before Set, which may have changed the value by the time it fails.
  auto undo = flag.value->Snapshot();
  auto status = flag.value->Set(text);
  if (!status.ok()) {
    undo();
    return status;
  }
  actual_.insert(flag.name);
  return kit::Ok();
}

kit::Status FlagSet::Set(std::string_view name, std::string_view text) {
  const auto it = formal_.find(name);
  if (it == formal_.end()) return kit::Error(fmt::format("no such flag -{}", name));
  return SetValue(it->second, text);
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  const auto it = formal_.find(name);
  // The pointer stays good for the life of the set: map nodes do not move, and no method removes
  // an option.
  return it == formal_.end() ? nullptr : &it->second;
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  // Walking formal_ instead of actual_ gives access to the Flag and passes over marks, put in by
  // SetMarks, that name no registered option.
  for (const auto& [name, flag] : formal_) {
    if (IsSet(name)) fn(flag);
  }
}

kit::Status FlagSet::Parse(const std::vector<std::string>& args) {
  // Replaces what an earlier Parse left behind; the marks of earlier calls stay.
  args_ = args;
  for (;;) {
    auto more = ParseOne();
    if (!more.ok()) return more.error();
    if (!*more) return kit::Ok();
  }
}

kit::Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  // A copy, because `name` below is a view into it and has to outlive the erase of the front
  // argument.
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    ++minuses;
    if (s.size() == 2) {  // "--" ends the options
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string_view name = std::string_view(s).substr(minuses);
  // This error returns before the erase, so the malformed argument is still the first of Args();
  // an unknown name further down has already been removed.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    // For "---api-token=x" minus_end is 3 and the name takes 9 more, so "---api-token" is shown.
    // An argument of minuses alone is shown whole.
    const size_t minus_end = s.find_first_not_of('-');
    const size_t shown = minus_end == std::string::npos
                             ? s.size()
                             : minus_end + ShownNameEnd(std::string_view(s).substr(minus_end));
    return kit::Error(fmt::format("bad flag syntax: {}", std::string_view(s).substr(0, shown)));
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // The first "=" splits: "-s=a=b" gives the value "a=b". "-s=" gives an empty value that still
  // counts as given, so the next argument is not taken.
  if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = std::string(name.substr(eq + 1));
    has_value = true;
    name = name.substr(0, eq);
  }
  const auto it = formal_.find(name);
  if (it == formal_.end()) {
    const size_t end = ShownNameEnd(name);
    if (end == name.size()) {
      return kit::Error(fmt::format("flag provided but not defined: -{}", name));
    }
    return kit::Error(fmt::format(
        "flag provided but not defined: -{} followed by {} (an option's name and value are joined "
        "by \"=\")",
        name.substr(0, end), Following(name.substr(end))));
  }
  const Flag& flag = it->second;
  // A boolean option never takes the next argument: "-b false" sets b to true, and reading then
  // stops at "false".
  if (flag.value->IsBoolFlag()) {
    if (has_value) {
      if (auto st = SetValue(flag, value); !st.ok()) {
        return kit::Error(fmt::format("invalid boolean value {} for -{}: {}",
                                      kit::Quote(Shown(name, value)), name, st.error().text()));
      }
    } else if (auto st = SetValue(flag, "true"); !st.ok()) {
      return kit::Error(fmt::format("invalid boolean flag {}: {}", name, st.error().text()));
    }
    return true;
  }
  if (!has_value && !args_.empty()) {
    has_value = true;
    value = args_.front();
    // Removed as well, so that the next round starts behind the value.
    args_.erase(args_.begin());
  }
  if (!has_value) return kit::Error(fmt::format("flag needs an argument: -{}", name));
  if (auto st = SetValue(flag, value); !st.ok()) {
    return kit::Error(fmt::format("invalid value {} for flag -{}: {}",
                                  kit::Quote(Shown(name, value)), name, st.error().text()));
  }
  return true;
}

}  // namespace tq::config
