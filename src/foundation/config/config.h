// The process-wide option registry and configuration loader.
//
// Every option of the agent is registered once at start-up on one `Config` (owned by the
// program's entry point and passed by reference), bound to a variable, and then filled once
// by `Parse` from, in falling precedence: the command line (or an argument list given to
// `Parse`), environment variables (`EnvPrefix` + "_" + the name in upper case with '-' as
// '_'), the JSON configuration files of `ConfigFile` (each a flat object of option names to
// values; the first file that names an option wins), and the parameter store under the
// prefixes of `ParameterStorePrefix`. After `Parse` the runtime may add configuration from the
// service with `SetMultipleWithSource`. A source never overrides an option that a stronger
// source already set, and an option that no source sets keeps its built-in default. The
// registry remembers which source set each option ("cmdline", "args", "environ", "cfgfile",
// "awsps" or the name given to `SetMultipleWithSource`).
//
// Before any value takes effect, `Parse` checks the command line and every configuration file
// on their own, so a file member that its option refuses fails start-up even when a stronger
// source sets that option. A failed `Parse` leaves every option as it was before the call.
// Refused values from the environment, the parameter store and the service are left out with
// a warning that names the option and the source, never the value (see `SetWarningSink`); unknown
// names from those sources and from files are left out silently (they may belong to other agents
// sharing the configuration).
//
// Secrets are never shown: options marked `Sensitive` show as "<sensitive>", and the password
// of any address ("scheme://user:password@host") shows as "****" in the usage texts, the
// current configuration and error texts (see MaskOptionValue).
//
// Not thread-safe: registration, `Parse` and `SetMultipleWithSource` run on the start-up path
// before other tasks exist; afterwards the registry and the option variables are only read.
#ifndef TQ_FOUNDATION_CONFIG_CONFIG_H_
#define TQ_FOUNDATION_CONFIG_CONFIG_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "foundation/config/flagset.h"
#include "foundation/config/parameter_store.h"
#include "foundation/config/value.h"
#include "kit/error.h"

namespace tq::config {

inline constexpr std::string_view kSourceCmdline = "cmdline";
inline constexpr std::string_view kSourceArgs = "args";
inline constexpr std::string_view kSourceEnviron = "environ";
inline constexpr std::string_view kSourceCfgfile = "cfgfile";
inline constexpr std::string_view kSourceAwsps = "awsps";

// The largest configuration file read (a real one holds a few kilobytes).
inline constexpr size_t kMaxConfigFileSize = 1 << 20;

// The state of one option in the current configuration.
struct CurrentOption {
  std::string Value;   // the value's text, "<sensitive>" for a sensitive option
  std::string Source;  // the source that set it; empty when the option has its default
  bool Sensitive = false;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

// Receives one warning line of the loader (a refused value that was left out).
using WarningSink = std::function<void(std::string_view)>;

class Config {
 public:
  Config();
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Identity and loader settings, filled by the entry point before `Init`.
  std::string Name;                  // program name: first word of the usage and version texts
  std::string Version;               // shown by option `version` and the JSON usage
  std::string Synopsis;              // one paragraph shown by the usage text
  std::string ConfigFile;            // comma-separated JSON files; option `config-file`
  std::string EnvPrefix;             // prefix of the option environment variables
  std::string ParameterStorePrefix;  // comma-separated prefixes; `parameter-store-prefix`
  std::string BuildVersion;          // shown by option `build-version` and the JSON usage

  // On the first call creates the option set and registers the loader's own options
  // (`config-file`, `parameter-store-prefix`, `version`, `build-version`, `help`, `h`,
  // `help-json`; `h` and `build-version` hidden). Every call forgets the recorded sources.
  void Init();

  // Registers an option bound to `variable`: bool, a 64-bit signed or unsigned integer, double,
  // std::string, std::chrono::nanoseconds (a duration), an option value object, or an enum or
  // other duration type, which are read as integers. Other types are a programming error:
  // panics with "variable type not supported for option <name>". Also panics for a name
  // registered twice ("<Name> flag redefined: <name>"), one that begins with "-" or contains
  // "=". Registering one variable under two names makes the names aliases: setting either
  // sets both, and a source that sets one counts for both.
  // REQUIRES: Init() was called.
  template <class T>
  void Add(T* variable, std::string_view name, std::string_view usage);

  // Binds an option value object (not owned; must outlive the registry), with its current
  // text as default.
  void Var(Value* value, std::string_view name, std::string_view usage);

  // Typed registrations: make a variable holding `value`, register it and return it. The
  // variable lives as long as the registry.
  bool* Bool(std::string_view name, bool value, std::string_view usage);
  int64_t* Int64(std::string_view name, int64_t value, std::string_view usage);
  uint64_t* Uint64(std::string_view name, uint64_t value, std::string_view usage);
  double* Float64(std::string_view name, double value, std::string_view usage);
  std::string* String(std::string_view name, std::string_view value, std::string_view usage);
  std::chrono::nanoseconds* Duration(std::string_view name, std::chrono::nanoseconds value,
                                     std::string_view usage);

  // Leaves options out of the usage texts unless hidden options are asked for.
  void Hide(std::initializer_list<std::string_view> names);
  // Marks options whose value is never shown.
  void Sensitive(std::initializer_list<std::string_view> names);

  // Fills every option from the process arguments after the program name (recorded as
  // "cmdline"), or from `args` (recorded as "args"), then the environment, the configuration
  // files and the parameter store. Options `version` and `build-version` print their line and
  // end the process with status 0 once the command line is read; `help-json` and `help`/`h`
  // print the usage of the public options after every source and end with status 0.
  // Errors: the command-line errors of FlagSet::Parse; "invalid character in environment
  // prefix: '='"; "open <file>: <reason>" or "read <file>: <reason>" for a file that cannot be
  // read (missing, a directory, not permitted) and that `config-file` named explicitly (other
  // such files are skipped); "config file <file> is not a regular file (...)" for a FIFO, a
  // device or a socket and "config file <file> is larger than <n> bytes" beyond
  // kMaxConfigFileSize, wherever the file was named; "config file <file>: ..." for a file that
  // is not a JSON object of option names or has a value that its option refuses; the parameter
  // store's client and request errors, "failed to create ssm client", "unexpected EOF". The
  // store's client is made when the store is read, after the version options have answered.
  kit::Status Parse();
  kit::Status Parse(const std::vector<std::string>& args);

  // Sets every option named in `settings` that no source has set yet, and records `source`
  // for it. Unknown names are dropped; refused values are dropped with a warning.
  void SetMultipleWithSource(std::string_view source,
                             const std::map<std::string, std::string>& settings);

  // The environment rule: every entry "NAME=value" that begins with `EnvPrefix` + "_" gives
  // the option named by the text between the prefix and the first "=", with '_' as '-' and
  // in lower case; a later entry for the same option wins.
  std::map<std::string, std::string> Normalize(const std::vector<std::string>& environ) const;

  // The usage text (Name, Synopsis, each shown option with its default and usage text, then a
  // table of current values) and the usage as a JSON document, written to standard output.
  // Both call Init(); shown options are the public ones, or all with `show_hidden`.
  void Usage(bool show_hidden);
  void UsageJSON(bool show_hidden, bool indent);
  std::string UsageText(bool show_hidden);
  std::string UsageJSONText(bool show_hidden, bool indent);

  // Every registered option (hidden ones included) with its shown value, source and mark.
  CurrentOptions CurrentConfig() const;

  // The registered option, or null.
  const Flag* Lookup(std::string_view name) const;
  // Whether a source has set the option (or one of its aliases).
  bool IsSet(std::string_view name) const;

  // Seams. The parameter-store client factory (without one, a configured prefix fails with
  // "failed to create ssm client"); the process arguments that Parse() reads (by default those
  // of /proc/self/cmdline after the program name).
  void SetParameterStoreFactory(ParameterStoreFactory factory) {
    store_factory_ = std::move(factory);
  }
  // The receiver of the loader's warnings: the start-up sets one that writes to the logger once
  // logging is set up. Until then (or after an empty sink) warnings are kept, up to
  // kMaxKeptWarnings lines and a last line counting those left out, and a new sink receives
  // the kept lines first, in order.
  void SetWarningSink(WarningSink sink);
  static constexpr size_t kMaxKeptWarnings = 100;
  void SetProcessArgs(std::vector<std::string> args) { process_args_ = std::move(args); }

 private:
  struct Checkpoint;

  template <class K, class T>
  void Bind(T* variable, std::string_view name, std::string_view usage);
  // Makes a variable holding `value` in `store` and registers it.
  template <class T>
  T* Own(std::deque<T>& store, T value, std::string_view name, std::string_view usage);
  [[noreturn]] static void Unsupported(std::string_view name);
  void RequireInit() const;

  kit::Status ParseFrom(const std::vector<std::string>& args, std::string_view source);
  kit::Status Validate(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env);
  kit::Status ApplySource(std::string_view source,
                          const std::map<std::string, std::string>& settings, bool record);
  kit::Status ReadFile(const std::string& path, bool record);
  kit::Result<std::map<std::string, std::string>> ReadParameterStore();
  kit::Status EnsureParameterStore();

  Checkpoint Save() const;
  void Restore(const Checkpoint& checkpoint);
  std::vector<std::string> Aliases(std::string_view name) const;
  NameSet SetNames() const;
  void RecordSource(std::string_view name, std::string_view source);
  void Warn(std::string text);

  // An option's value as the usage texts and the current configuration show it, and as an error
  // quotes it.
  std::string Shown(std::string_view name, std::string_view text) const;
  std::string ShownInError(std::string_view name, std::string_view text) const;
  bool IsHidden(std::string_view name) const;
  std::vector<const Flag*> ShownFlags(bool show_hidden) const;

  std::unique_ptr<FlagSet> flags_;
  std::vector<std::string> hidden_;
  NameSet sensitive_;
  std::map<std::string, std::string, std::less<>> sources_;
  // Option values made by the registry: the adapters of bound variables (one per variable, so
  // two names of one variable share it) and the variables of the typed registrations.
  std::map<std::pair<const void*, std::type_index>, std::unique_ptr<Value>> adapters_;
  std::deque<bool> bools_;
  std::deque<int64_t> ints_;
  std::deque<uint64_t> uints_;
  std::deque<double> floats_;
  std::deque<std::string> strings_;
  std::deque<std::chrono::nanoseconds> durations_;
  bool version_ = false;
  bool build_version_ = false;
  bool help_ = false;
  bool help_json_ = false;
  ParameterStoreFactory store_factory_;
  std::unique_ptr<ParameterStore> store_;
  WarningSink warn_;
  std::vector<std::string> kept_warnings_;
  size_t dropped_warnings_ = 0;
  std::optional<std::vector<std::string>> process_args_;
};

// The schemes that option `name` takes when it names an address ("binding", "proxy-uri",
// "security-gateway", "api-uri", "aggr-uri", which takes none), in lower case: the one table of
// them, which the masking of their values and the start-up's checks read. None for any other
// option.
std::optional<std::span<const std::string_view>> AddressSchemes(std::string_view name);

// The value of option `name` as it may be shown: usage texts, the current configuration, log
// lines, errors, the service. The value of an option that names an address is one address, and
// so is each comma-separated item of "aggr-uri": its user information, everything between the
// option's own scheme and the last '@', shows as the user and ":****", whatever it holds
// (kit::MaskValue with the option's schemes), so "mongodb://mon:12/pa ss@h:27017/" shows as
// "mongodb://mon:****@h:27017/". Any other option's value (host tags, patterns, paths) shows as
// written but for the password of a URL inside it (kit::MaskUrlPasswords): "owner:dba@example.com"
// is a tag, not a login. Host tags are read item by item at ',', as the tag syncer reads them:
// "mongodb://mon:pw@h1,team:dba@example.com" shows as "mongodb://mon:****@h1,team:dba@example.com".
// A value without password comes back unchanged. Sensitive options are the registry's business
// (Config shows them as "<sensitive>"); errors that quote a value that is no address read it as
// free text (kit::MaskText), which hides more.
std::string MaskOptionValue(std::string_view name, std::string_view value);

// ---------------------------------------------------------------------------------------------

template <class K, class T>
void Config::Bind(T* variable, std::string_view name, std::string_view usage) {
  RequireInit();
  auto& adapter = adapters_[{static_cast<const void*>(variable), std::type_index(typeid(T))}];
  if (!adapter) adapter = std::make_unique<internal::KindValue<T, K>>(variable);
  flags_->Var(adapter.get(), name, usage);
}

template <class T>
T* Config::Own(std::deque<T>& store, T value, std::string_view name, std::string_view usage) {
  RequireInit();
  T* variable = &store.emplace_back(std::move(value));
  Add(variable, name, usage);
  return variable;
}

template <class T>
void Config::Add(T* variable, std::string_view name, std::string_view usage) {
  if constexpr (std::is_base_of_v<Value, T>) {
    Var(variable, name, usage);
  } else if constexpr (std::is_same_v<T, bool>) {
    Bind<bool>(variable, name, usage);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    Bind<std::chrono::nanoseconds>(variable, name, usage);
  } else if constexpr (requires {
                         typename T::rep;
                         typename T::period;
                       }) {
    using Rep = typename T::rep;
    if constexpr (std::is_integral_v<Rep> && sizeof(Rep) == 8 && std::is_signed_v<Rep>) {
      Bind<int64_t>(variable, name, usage);
    } else {
      Unsupported(name);
    }
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    if constexpr (sizeof(U) == 8 && std::is_signed_v<U>) {
      Bind<int64_t>(variable, name, usage);
    } else if constexpr (sizeof(U) == 8) {
      Bind<uint64_t>(variable, name, usage);
    } else {
      Unsupported(name);
    }
  } else if constexpr (std::is_integral_v<T> && sizeof(T) == 8) {
    if constexpr (std::is_signed_v<T>) {
      Bind<int64_t>(variable, name, usage);
    } else {
      Bind<uint64_t>(variable, name, usage);
    }
  } else if constexpr (std::is_same_v<T, double>) {
    Bind<double>(variable, name, usage);
  } else if constexpr (std::is_same_v<T, std::string>) {
    Bind<std::string>(variable, name, usage);
  } else {
    Unsupported(name);
  }
}

}  // namespace tq::config

#endif  // TQ_FOUNDATION_CONFIG_CONFIG_H_
