// The generic command-line option set under the registry: named options bound to values, each
// with a usage text and the text of its default, a "set" mark per option, parsing of argument
// lists, setting one option by name, and visiting options in name (byte) order.
//
// Syntax: an option argument is "-" or "--" followed by the name; "name=value" gives the value
// in the same argument; otherwise a non-boolean option takes the next argument as its value
// (even one that begins with "-") and a boolean option becomes true. Reading stops before the
// first argument that does not begin with "-" or is "-" alone, and after "--" (consumed).
//
// Not thread-safe. Registered value objects are not owned and must outlive the set.
#ifndef TQ_FOUNDATION_CONFIG_FLAGSET_H_
#define TQ_FOUNDATION_CONFIG_FLAGSET_H_

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/config/value.h"
#include "kit/error.h"

namespace tq::config {

struct Flag {
  std::string name;
  std::string usage;
  Value* value;
  std::string def_value;  // the value's text at registration
};

using NameSet = std::set<std::string, std::less<>>;

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& name() const { return name_; }

  // How a refused value is shown in the command-line error texts (option name, value text);
  // the registry hides secrets with it. By default the value is shown as given.
  using Redactor = std::function<std::string(std::string_view name, std::string_view text)>;
  void SetRedactor(Redactor redactor) { redactor_ = std::move(redactor); }

  // Registers `value` under `name` with its current text as default. Panics (a programming
  // error) with "flag %q begins with -", "flag %q contains =" or "<set name> flag redefined:
  // <name>".
  void Var(Value* value, std::string_view name, std::string_view usage);

  // Reads options from `args` with the syntax above and marks each option it sets. The first
  // error ends reading: "flag provided but not defined: -%s", "bad flag syntax: %s",
  // "flag needs an argument: -%s", "invalid value %q for flag -%s: %v",
  // "invalid boolean value %q for -%s: %v". A refused text leaves the option's value as it was.
  // An unknown name is shown only up to the longest name of an option taking a value that it
  // begins with (in any case of its letters), else up to the first character that no option name
  // holds (letters, digits, '-', '_', '.'), so that a value run on into a name, or typed after a
  // ':' or a no-break space in place of '=', never shows: "flag provided but not defined:
  // -api-token followed by \":\" (an option's name and value are joined by \"=\")", "...
  // -api-token followed by \"-\" (...)", "... -api-token followed by a letter (...)", "bad flag
  // syntax: ---api-token".
  kit::Status Parse(const std::vector<std::string>& args);
  // The arguments left behind by the last Parse.
  const std::vector<std::string>& Args() const { return args_; }

  // Sets one option by name and marks it: "no such flag -<name>" for an unknown name, else the
  // bare error text of the value. A refused text leaves the value as it was.
  kit::Status Set(std::string_view name, std::string_view text);

  const Flag* Lookup(std::string_view name) const;
  bool IsSet(std::string_view name) const { return actual_.count(name) > 0; }

  // All options, or the set ones, in name order.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  void Visit(const std::function<void(const Flag&)>& fn) const;

  // The set marks, to take, clear and put back.
  const NameSet& Marks() const { return actual_; }
  void SetMarks(NameSet marks) { actual_ = std::move(marks); }
  void ClearMarks() { actual_.clear(); }

 private:
  // Reads one argument; false when reading stops.
  kit::Result<bool> ParseOne();
  kit::Status SetValue(const Flag& flag, std::string_view text);

  std::string Shown(std::string_view name, std::string_view text) const;
  // How much of an unknown option name the errors show (see Parse).
  size_t ShownNameEnd(std::string_view name) const;

  std::string name_;
  Redactor redactor_;
  std::map<std::string, Flag, std::less<>> formal_;
  NameSet actual_;
  std::vector<std::string> args_;
};

}  // namespace tq::config

#endif  // TQ_FOUNDATION_CONFIG_FLAGSET_H_
