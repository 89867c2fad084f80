/*
 * Collects option values from the command line, the environment, JSON files and a parameter store,
 * in that order of precedence: a later source skips options already marked in flags_, and names
 * sharing a value count as one option. ParseFrom saves a checkpoint, lets Validate try the command
 * line and files and undo its work, then applies the sources for real; an error on the way
 * restores the checkpoint. A bad value from the environment or store costs a warning, one on the
 * command line or in a file fails the parse. Init must come before options are registered.
 */
#include "foundation/config/config.h"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>

#include "foundation/config/regular_file.h"
#include "kit/exit.h"
#include "kit/gotext.h"
#include "kit/panic.h"

// Declared outside the namespace so that it names the C library's array and not a new variable of
// tq::config.
extern char** environ;

namespace tq::config {
namespace {

// JSON values nested deeper than this in a configuration file are refused.
constexpr int kMaxJsonDepth = 64;

// Keeps empty items: "a,,b" gives "a", "" and "b", and an empty list gives one empty item. The
// callers decide what an empty item means.
std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    // Without a further comma the length is huge and substr cuts it at the end of the list. After
    // a trailing comma start equals the size, which substr accepts and answers with an empty text.
    items.emplace_back(list.substr(start, comma - start));
    if (comma == std::string_view::npos) return items;
    start = comma + 1;
  }
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> entries;
  // The array itself can be null, for instance after clearenv().
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

// The arguments of this process after the program name.
std::vector<std::string> ProcessCommandLine() {
  // The kernel gives the arguments here one after another, each ended by a zero byte. If the file
  // cannot be opened the text is empty and the process counts as having no arguments.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    // An empty argument is two zero bytes in a row and is kept as an empty item, so the positions
    // of the others do not shift.
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// The option text of a JSON value: strings as they are, true/false, integers in decimal,
// other numbers in their shortest form (1.5e+06), null as "<nil>", arrays as "[a b]", objects
// as "map[k:v ...]" with the keys in order.
bool JsonText(const nlohmann::json& v, int depth, std::string& out) {
  // The option's own value has depth 0, so a number inside 64 arrays still passes and one inside
  // 65 does not. On refusal `out` holds a partial text, which ReadFile throws away.
  if (depth > kMaxJsonDepth) return false;
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      out += v.get_ref<const std::string&>();
      return true;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return true;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return true;
    case nlohmann::json::value_t::number_float:
      out += kit::FormatFloatV(v.get<double>());
      return true;
    // [1, [true, null]] becomes "[1 [true <nil>]]".
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ' ';
        first = false;
        if (!JsonText(item, depth + 1, out)) return false;
      }
      out += ']';
      return true;
    }
    case nlohmann::json::value_t::object: {
      out += "map[";
      bool first = true;
      // {"b": 1, "a": "x"} becomes "map[a:x b:1]", since the library keeps object keys sorted.
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        if (!JsonText(item, depth + 1, out)) return false;
      }
      out += ']';
      return true;
    }
    default:  // null (binary and discarded values do not come out of the parser)
      out += "<nil>";
      return true;
  }
}

// nlohmann's message without its "[json.exception...] " tag.
std::string JsonMessage(const std::exception& e) {
  std::string text = e.what();
  if (text.rfind("[json.exception.", 0) == 0) {
    if (const size_t end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

// Finds the first syntax error of a JSON text. The library's message quotes the text it read
// last ("; last read: '...'"), which may be a secret of the file, such as an unterminated token:
// that part is left out, keeping the line, the column and what was expected.
class SyntaxCheck final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The value events return true just to keep the parser going; nothing of the document is stored.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    error_ = JsonMessage(ex);
    const std::string quoted = "; last read: '" + last_token + "'";
    if (const size_t at = error_.find(quoted); at != std::string::npos) {
      // Cuts only the quoted piece out of the middle, so a "; expected ..." that follows it
      // survives.
      error_.erase(at, quoted.size());
    } else if (const size_t tail = error_.find("; last read: "); tail != std::string::npos) {
      error_.erase(tail);  // not in the expected form: nothing after the marker is shown
    }
    // Returning false ends the parse at this first error.
    return false;
  }

  // The error without the text of the input; empty when the text is well formed.
  const std::string& error() const { return error_; }

 private:
  std::string error_;
};

}  // namespace

// What a parse can change and must be able to take back: one undo function per value, the set
// marks and the recorded sources. Warnings already given or kept are not part of it.
struct Config::Checkpoint {
  std::vector<std::function<void()>> undo;
  NameSet marks;
  std::map<std::string, std::string, std::less<>> sources;
};

Config::Config() = default;

Config::~Config() = default;

void Config::RequireInit() const {
  if (!flags_) throw kit::Panic("config: options registered before Init");
}

void Config::Unsupported(std::string_view name) {
  throw kit::Panic(fmt::format("variable type not supported for option {}", name));
}

// Creates the flag set and the built-in options on the first call only, so options registered
// between Init and Parse survive the second Init that ParseFrom makes.
void Config::Init() {
  if (!flags_) {
    flags_ = std::make_unique<FlagSet>(Name);
    // The lambda holds `this`, so the object must stay at the same address for as long as flags_
    // may call it.
    flags_->SetRedactor(
        [this](std::string_view name, std::string_view text) { return ShownInError(name, text); });
    Add(&ConfigFile, "config-file", "Read configuration from this array of files");
    Add(&ParameterStorePrefix, "parameter-store-prefix",
        "Parameter store prefixes comma separated");
    Add(&version_, "version", "Show version and exit");
    Add(&build_version_, "build-version", "Show build version and exit");
    Add(&help_, "help", "Show this usage message");
    Add(&help_, "h", "Show this usage message");
    Add(&help_json_, "help-json", "Show this usage message as JSON");
    Hide({"h", "build-version"});
  }
  // Done on every call, so that each parse starts with no sources recorded.
  sources_.clear();
}

void Config::Var(Value* value, std::string_view name, std::string_view usage) {
  RequireInit();
  flags_->Var(value, name, usage);
}

bool* Config::Bool(std::string_view name, bool value, std::string_view usage) {
  return Own(bools_, value, name, usage);
}

int64_t* Config::Int64(std::string_view name, int64_t value, std::string_view usage) {
  return Own(ints_, value, name, usage);
}

uint64_t* Config::Uint64(std::string_view name, uint64_t value, std::string_view usage) {
  return Own(uints_, value, name, usage);
}

double* Config::Float64(std::string_view name, double value, std::string_view usage) {
  return Own(floats_, value, name, usage);
}

std::string* Config::String(std::string_view name, std::string_view value, std::string_view usage) {
  return Own(strings_, std::string(value), name, usage);
}

std::chrono::nanoseconds* Config::Duration(std::string_view name, std::chrono::nanoseconds value,
                                           std::string_view usage) {
  return Own(durations_, value, name, usage);
}

void Config::Hide(std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) hidden_.emplace_back(name);
}

void Config::Sensitive(std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) sensitive_.emplace(name);
}

// Null for an unknown name and also before Init. Aliases returns early on that null, which lets
// IsSet and RecordSource be called before Init.
const Flag* Config::Lookup(std::string_view name) const {
  return flags_ ? flags_->Lookup(name) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Aliases, marks, sources and checkpoints.

std::vector<std::string> Config::Aliases(std::string_view name) const {
  std::vector<std::string> names;
  const Flag* flag = Lookup(name);
  if (flag == nullptr) return names;
  flags_->VisitAll([&](const Flag& f) {
    // Flags are aliases when they point at the same Value object; the name asked for is in the
    // result too.
    if (f.value == flag->value) names.push_back(f.name);
  });
  return names;
}

// The marks hold only the names that were really used. Adding their aliases here lets an option
// set under one name block a later source that uses the other.
NameSet Config::SetNames() const {
  NameSet names;
  if (!flags_) return names;
  for (const std::string& name : flags_->Marks()) {
    for (std::string& alias : Aliases(name)) names.insert(std::move(alias));
  }
  return names;
}

bool Config::IsSet(std::string_view name) const {
  for (const std::string& alias : Aliases(name)) {
    if (flags_->IsSet(alias)) return true;
  }
  return false;
}

void Config::RecordSource(std::string_view name, std::string_view source) {
  // Stored under every alias, so a lookup by either name finds the source. An unknown name has no
  // aliases and records nothing.
  for (std::string& alias : Aliases(name)) sources_[std::move(alias)] = std::string(source);
}

// Until a sink is set, the first kMaxKeptWarnings lines are kept and the rest only counted, which
// bounds the memory used.
void Config::Warn(std::string text) {
  if (warn_) {
    warn_(text);
  } else if (kept_warnings_.size() < kMaxKeptWarnings) {
    kept_warnings_.push_back(std::move(text));
  } else {
    ++dropped_warnings_;
  }
}

void Config::SetWarningSink(WarningSink sink) {
  warn_ = std::move(sink);
  // With an empty sink, later warnings are kept again.
  if (!warn_) return;
  std::vector<std::string> kept;
  // Moved to a local list first, so a sink that causes another warning cannot change the list
  // being walked.
  kept.swap(kept_warnings_);
  for (const std::string& line : kept) warn_(line);
  if (dropped_warnings_ > 0) {
    warn_(fmt::format("config: {} more warnings left out", dropped_warnings_));
    dropped_warnings_ = 0;
  }
}

Config::Checkpoint Config::Save() const {
  Checkpoint c;
  std::set<Value*> seen;
  flags_->VisitAll([&](const Flag& f) {
    // Aliases share one Value, so it is snapshotted once, at its first name.
    if (seen.insert(f.value).second) c.undo.push_back(f.value->Snapshot());
  });
  c.marks = flags_->Marks();
  c.sources = sources_;
  return c;
}

void Config::Restore(const Checkpoint& checkpoint) {
  for (const auto& undo : checkpoint.undo) undo();
  flags_->SetMarks(checkpoint.marks);
  sources_ = checkpoint.sources;
}

// ---------------------------------------------------------------------------------------------
// Sources.

std::map<std::string, std::string> Config::Normalize(
    const std::vector<std::string>& entries) const {
  const std::string prefix = EnvPrefix + "_";
  std::map<std::string, std::string> settings;
  for (const std::string& entry : entries) {
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    // Searches for the first "=" after the prefix, so the value may contain more of them. With
    // EnvPrefix "APP", "APP_LOG_FILE=a=b" gives "log-file" with the value "a=b".
    const size_t eq = entry.find('=', prefix.size());
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(prefix.size(), eq - prefix.size());
    for (char& c : name) {
      if (c == '_') c = '-';
      // Folds ASCII letters only, so the result does not depend on the locale.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // If two variables fold to the same name, the later entry wins.
    settings[std::move(name)] = entry.substr(eq + 1);
  }
  return settings;
}

// Tries every setting even after a failure and returns the last error, so one bad value does not
// stop the others. With `record` false it neither warns nor notes sources, which keeps the trial
// run of Validate silent.
kit::Status Config::ApplySource(std::string_view source,
                                const std::map<std::string, std::string>& settings, bool record) {
  if (settings.empty()) return kit::Ok();
  // Taken once, before the loop: what this source sets itself does not block its later entries. If
  // it names two aliases of one option, both are applied and the later in name order stays.
  const NameSet set_before = SetNames();
  std::optional<kit::Error> last;
  for (const auto& [name, text] : settings) {
    if (set_before.count(name) > 0) continue;
    auto status = flags_->Set(name, text);
    if (status.ok()) {
      if (record) RecordSource(name, source);
      continue;
    }
    last = status.error();
    // A name that is no option gives no warning, though its error still counts for the returned
    // status.
    if (record && Lookup(name) != nullptr) {
      Warn(fmt::format("config: ignoring the {} value of option {}: {}", source, name,
                       status.error().text()));
    }
  }
  if (last) return *last;
  return kit::Ok();
}

void Config::SetMultipleWithSource(std::string_view source,
                                   const std::map<std::string, std::string>& settings) {
  // Does nothing before Init. Afterwards a bad value shows up only as a warning, because the
  // status is dropped.
  if (!flags_) return;
  (void)ApplySource(source, settings, /*record=*/true);
}

kit::Status Config::ReadFile(const std::string& path, bool record) {
  RegularFile file = ReadRegularFile(path, "config file", kMaxConfigFileSize);
  switch (file.fault) {
    case FileFault::kNone:
      break;
    case FileFault::kUnreadable:  // an error only for a file named explicitly
      // Validate clears the marks before it reads, so there an unreadable file passes; the real
      // pass, with config-file marked, is what reports it.
      if (IsSet("config-file")) return *file.error;
      return kit::Ok();
    case FileFault::kRefused:
      return *file.error;
  }
  const std::string& contents = file.contents;

  // The syntax is checked before the document is built, so that the error can be taken from
  // SyntaxCheck, which removes the file's own text.
  SyntaxCheck check;
  if (!nlohmann::json::sax_parse(contents, &check) || !check.error().empty()) {
    return kit::Error(fmt::format("config file {}: {}", path, check.error()));
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(contents);
  } catch (const nlohmann::json::exception&) {  // not expected after the check
    // The exception's text is left out, since it might quote the file.
    return kit::Error(fmt::format("config file {}: not valid JSON", path));
  }
  // A file holding just null counts as one without options.
  if (doc.is_null()) return kit::Ok();
  if (!doc.is_object()) {
    return kit::Error(
        fmt::format("config file {}: want a JSON object of option names and values, found {}", path,
                    doc.type_name()));
  }
  for (const auto& [name, value] : doc.items()) {
    // Unknown names are passed over. The mark is looked up afresh for each member, so an earlier
    // file beats a later one, and of two aliases in one file the first in key order wins.
    if (Lookup(name) == nullptr || IsSet(name)) continue;
    std::string text;
    if (!JsonText(value, 0, text)) {
      return kit::Error(
          fmt::format("config file {}: value of option {} nested too deeply", path, name));
    }
    auto status = flags_->Set(name, text);
    if (!status.ok()) {
      // The value goes through ShownInError before it is quoted, as error texts may end up in
      // logs.
      return kit::Error(fmt::format("config file {}: invalid value {} for option {}: {}", path,
                                    kit::Quote(ShownInError(name, text)), name,
                                    status.error().text()));
    }
    if (record) RecordSource(name, kSourceCfgfile);
  }
  return kit::Ok();
}

// Keeps a store that is already there. A failed attempt leaves store_ empty, so the next call
// tries the factory again; a factory that succeeds with an empty pointer ends in the error below.
kit::Status Config::EnsureParameterStore() {
  if (store_) return kit::Ok();
  if (store_factory_) {
    auto made = store_factory_();
    if (!made.ok()) return made.error();
    store_ = std::move(*made);
  }
  if (!store_) return kit::Error("failed to create ssm client");
  return kit::Ok();
}

kit::Result<std::map<std::string, std::string>> Config::ReadParameterStore() {
  std::map<std::string, std::string> settings;
  // Returns before the client is made, so a process without prefixes needs no store settings.
  if (ParameterStorePrefix.empty()) return settings;
  if (auto st = EnsureParameterStore(); !st.ok()) return st.error();
  for (std::string prefix : SplitList(ParameterStorePrefix)) {
    // The slash makes "/app" match below "/app/" only. An empty item turns into "/", the root.
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    std::optional<std::string> token;
    for (;;) {
      auto reply = store_->GetParametersByPath(
          {.path = prefix, .with_decryption = true, .recursive = false, .next_token = token});
      if (!reply.ok()) return reply.error();
      if (!reply->has_value()) return kit::Error("unexpected EOF");
      const ParametersPage& page = **reply;
      for (const auto& parameter : page.parameters) {
        if (!parameter) continue;
        std::string name = parameter->name.value_or("");
        // A name no longer than the prefix has nothing left to serve as an option name: with
        // "/app/", "/app/log" gives "log" and "/app/" itself is skipped.
        if (name.size() <= prefix.size()) continue;
        if (name.compare(0, prefix.size(), prefix) == 0) name.erase(0, prefix.size());
        // The first value found stays, so an earlier prefix beats a later one.
        if (settings.count(name) > 0) continue;
        settings.emplace(std::move(name), parameter->value.value_or(""));
      }
      // Also stops when the store hands back the token just used, which would otherwise repeat the
      // same page for ever.
      if (!page.next_token || page.next_token->empty() || page.next_token == token) break;
      token = page.next_token;
    }
  }
  return settings;
}

// ---------------------------------------------------------------------------------------------
// Parse.

kit::Status Config::Parse() {
  // Arguments set in process_args_ stand in for the real command line and are recorded as coming
  // from it.
  return ParseFrom(process_args_ ? *process_args_ : ProcessCommandLine(), kSourceCmdline);
}

kit::Status Config::Parse(const std::vector<std::string>& args) {
  return ParseFrom(args, kSourceArgs);
}

// Checks the command line and every configuration file on their own, then puts every value,
// mark and source back as it was. Each file is read with no option set, so every member is
// checked except one that an earlier file already named. The files are those the real pass
// will read: the command line's list over the environment's.
kit::Status Config::Validate(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env) {
  const Checkpoint saved = Save();
  // Every return from here on goes through this, so the trial leaves no values or marks behind.
  auto done = [&](kit::Status status) {
    Restore(saved);
    return status;
  };
  if (auto st = flags_->Parse(args); !st.ok()) return done(st);
  // Noted now, because the marks are cleared next and the environment may then overwrite
  // ConfigFile.
  const bool files_from_args = IsSet("config-file");
  const std::string args_files = ConfigFile;
  flags_->ClearMarks();
  (void)ApplySource(kSourceEnviron, env, /*record=*/false);
  const std::string files = files_from_args ? args_files : ConfigFile;
  // Cleared once more, or ReadFile would skip the members that the environment has set and leave
  // them unchecked.
  flags_->ClearMarks();
  if (!files.empty()) {
    for (const std::string& file : SplitList(files)) {
      if (file.empty()) continue;
      if (auto st = ReadFile(file, /*record=*/false); !st.ok()) return done(st);
    }
  }
  return done(kit::Ok());
}

kit::Status Config::ParseFrom(const std::vector<std::string>& args, std::string_view source) {
  Init();
  // Names in the environment end at the first "=", so such a prefix could only match by reaching
  // into a value.
  if (EnvPrefix.find('=') != std::string::npos) {
    return kit::Error("invalid character in environment prefix: '='");
  }
  const Checkpoint before = Save();
  auto fail = [&](const kit::Error& error) {
    Restore(before);
    return kit::Status(error);
  };
  // Read once, so the trial and the real pass see the same environment.
  const auto env = Normalize(ProcessEnvironment());

  // Runs before the version check below, so a malformed file is reported even when only the
  // version was asked for.
  if (auto st = Validate(args, env); !st.ok()) return fail(st.error());

  // The command line: an option gets the source when its text changed.
  std::map<std::string, std::string, std::less<>> texts_before;
  for (const std::string& name : SetNames()) texts_before[name] = Lookup(name)->value->String();
  if (auto st = flags_->Parse(args); !st.ok()) return fail(st.error());
  for (const std::string& name : SetNames()) {
    const auto it = texts_before.find(name);
    // An option not set before is compared with "", not with its default: a default of 5 given
    // again as 5 still gets the source, while an empty text does not.
    const std::string before_text = it == texts_before.end() ? "" : it->second;
    if (Lookup(name)->value->String() != before_text) RecordSource(name, source);
  }

  // Looked at before the other sources are applied, so a version option set only in the
  // environment, a file or the store does not end the process.
  if (version_) {
    const std::string line = fmt::format("{} version {}\n", Name, Version);
    std::fwrite(line.data(), 1, line.size(), stdout);
    kit::Exit(0);
  }
  if (build_version_) {
    const std::string line = BuildVersion + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    kit::Exit(0);
  }

  (void)ApplySource(kSourceEnviron, env, /*record=*/true);

  if (!ConfigFile.empty()) {
    // The list is split once, so a file that itself sets config-file does not change which files
    // are read.
    for (const std::string& file : SplitList(ConfigFile)) {
      if (file.empty()) continue;
      if (auto st = ReadFile(file, /*record=*/true); !st.ok()) return fail(st.error());
    }
  }

  // The store's client is made here, when it is first read: an error of its settings (no
  // region, no credentials) ends only a start that reads the store, never a version line.
  auto stored = ReadParameterStore();
  // Failing to read the store fails the parse, whereas a bad value read from it is only warned
  // about.
  if (!stored.ok()) return fail(stored.error());
  (void)ApplySource(kSourceAwsps, *stored, /*record=*/true);

  // Checked after all sources, so help can also be asked for through the environment, a file or
  // the store. JSON wins when both forms are set.
  if (help_json_) {
    UsageJSON(/*show_hidden=*/false, /*indent=*/false);
    kit::Exit(0);
  }
  if (help_) {
    Usage(/*show_hidden=*/false);
    kit::Exit(0);
  }
  return kit::Ok();
}

}  // namespace tq::config
