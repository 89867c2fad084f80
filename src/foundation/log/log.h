// The process-wide leveled logger.
//
// One global level decides which lines are written; one global line writer adds the date, the
// time and, at level SOURCE, the caller's short file name and line, and writes each line in one
// piece to standard error (the default), to a rotating log file or to the local syslog daemon.
// Lines from concurrent tasks never interleave.
//
// Families of functions, each in three forms:
//   plain      Debug(a, b, ...)      operands' texts joined, with a blank between two operands
//                                    when neither of them is a string (Go's Sprint);
//   formatted  Debugf("x={}", x)     an fmt format string, checked at compile time;
//   line       Debugln(a, b, ...)    operands' texts joined by blanks, plus a newline.
// An operand's text is its %v form: strings as they are, integers in decimal, floats in their
// shortest form (exponent when the exponent is < -4 or >= 6), booleans as true/false, a
// kit::Error as its text, a kit::Status as its error text or "<nil>", durations as 1m30s, a
// type with a String() method by that method, anything else through fmt. The formatted family
// passes errors, statuses and durations the same way and all other values to fmt unchanged
// (so "{:.2f}" works; use kit::Quote for %q and kit::FormatFloatV for a float's %v).
//
//   Debug*   written when the level is >= DEBUG (6), tagged DEBUG
//   Warn*    written when the level is >= WARN (3), tagged WARN
//   Print*   written when the level is >= INFO (4), tagged INFO
//   Write*   (level n, ...) written when the level is >= n, tagged with the name of n
//   Fatal*   written when the level is >= FATAL (1), tagged FATAL; then the process ends with
//            status 1 through kit::Exit, also when nothing was written
//   Panic*   written when the level is >= ERROR (2), tagged FATAL; then throws a kit::Panic
//            whose text is the call's text, also when nothing was written
//
// A message is "[NAME] text" when the configured level is below INFO and "[NAME] pid[N] text"
// at INFO and above (the configured level decides, not the line's).
//
// Every message is one line, whatever it holds: the line writer escapes its control characters
// (C0 but the tab, DEL, C1), the separators U+2028 and U+2029 and bytes of invalid UTF-8 as
// kit::EscapeControls does, so a server's error text, a name from a reply or anything else from
// outside can neither end the line nor start one that looks like the agent's. Only a stack trace
// the agent adds on purpose (WriteWithStack, OutputWithStack) spans several lines.
//
// Thread-safety: every function may be called from any task. The level is read without a lock;
// the level, the flags and the destination are meant to be set during start-up.
#ifndef TQ_FOUNDATION_LOG_LOG_H_
#define TQ_FOUNDATION_LOG_LOG_H_

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/log/logfile.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "kit/gotext.h"

namespace tq::log {

enum LogLevel : int {
  kDisabled = 0,  // nothing is written
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,  // the default
  kVerbose = 5,
  kDebug = 6,
  kSource = 7,  // as DEBUG, and each line carries the caller's file and line
};

// "DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"; "UNKNOWN" outside
// 0..7.
std::string_view LevelName(int level);

// Clamps `level` to 0..7. SOURCE (7) stores DEBUG and switches the source position on; any
// other value stores itself and switches the source position off.
void SetLevel(int level);
// The configured level (0..6).
int Level();

// What the line writer puts before each message.
struct Flags {
  bool date = true;     // local date "YYYY/MM/DD "
  bool time = true;     // local time "HH:MM:SS "
  bool source = false;  // "file.cc:LINE: "
};
Flags GetFlags();
void SetFlags(Flags flags);

// A destination of whole lines. WriteLine is called with the line writer's lock held, once per
// message: one line, or a line and the lines of the stack trace that follows it; every line ends
// with a newline, and no other byte of `line` is a control character but a tab. Errors are the
// destination's own business.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void WriteLine(std::string_view line) = 0;
};

// Makes `sink` the destination (nullptr: standard error) and returns the previous one (nullptr
// when it was standard error). Flags are unchanged.
std::shared_ptr<Sink> SetOutput(std::shared_ptr<Sink> sink);

// Opens the log file at `path` (rotation and capture by `opts`; none means neither) and makes it
// the destination, keeping the flags. On error the destination stays as it was.
kit::Status UseLogfile(std::string_view path, std::optional<logfile::Options> opts = std::nullopt);

// Connects to the local syslog daemon with priority 6 (facility 0, severity informational) and
// `tag`, makes it the destination and switches date and time off (the daemon stamps lines).
// `sockets` names the daemon's socket(s); empty means the usual places (/dev/log, ...). On error
// the destination stays as it was.
kit::Status UseSyslog(std::string_view tag, std::vector<std::string> sockets = {});

// The clock whose wall time dates the lines (tests pass a FakeClock; nullptr restores the real
// clock). The clock must outlive its use.
void SetClock(kit::Clock* clock);

// The line writer: writes `message` as one line, after the date, time and source position that
// the flags ask for (`loc` is the position shown), adding a newline unless it ends with one.
// Control characters in the message are escaped (see above), all but a final newline and tabs.
void Output(std::string_view message, const std::source_location& loc);
// As Output, with `stack` right after the message: the agent's own text over several lines (a
// stack trace, never text from outside), whose newlines are kept and whose other control
// characters are escaped as the message's are. The lines of the stack carry no date, time or
// position. The caller puts any separator (a blank, a newline) at the start of `stack`.
void OutputWithStack(std::string_view message, std::string_view stack,
                     const std::source_location& loc);
// As Output, for the process's last line: the line writer takes no line after it, so a line
// another task writes while the process ends cannot follow it.
void OutputLast(std::string_view message, const std::source_location& loc);

// The message of a line tagged with the name of `level`: "[NAME] text" or, when the configured
// level is INFO or above, "[NAME] pid[N] text".
std::string Message(int level, std::string_view text);

namespace detail {

template <class T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

// The value handed to fmt for an operand of the formatted family.
template <class T>
decltype(auto) FmtArg(const T& v) {
  if constexpr (std::is_same_v<T, kit::Error>) {
    return v.text();
  } else if constexpr (std::is_same_v<T, kit::Status>) {
    return v.ok() ? std::string("<nil>") : v.error().text();
  } else if constexpr (IsDuration<T>::value) {
    return kit::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (std::is_base_of_v<std::exception, T>) {
    return std::string_view(v.what());
  } else if constexpr (std::is_array_v<T> &&
                       std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
    return std::string_view(v);
  } else if constexpr (HasStringMethod<T> && !fmt::is_formattable<T>::value) {
    return std::string(v.String());
  } else if constexpr (std::is_enum_v<T> && !fmt::is_formattable<T>::value) {
    return static_cast<std::underlying_type_t<T>>(v);
  } else {
    return (v);  // a reference to the operand itself
  }
}

template <class T>
using FmtArgT = std::remove_cvref_t<decltype(FmtArg(std::declval<const T&>()))>;

// One operand's text and whether it counts as a string for the spacing of the plain family.
struct Operand {
  std::string text;
  bool is_string = false;
};

template <class T>
Operand ToOperand(const T& v) {
  if constexpr (std::is_pointer_v<T> &&
                std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>) {
    if (v == nullptr) return {"<nil>", false};
    return {std::string(v), true};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return {std::string(std::string_view(v)), true};
  } else if constexpr (std::is_same_v<T, char>) {
    return {std::string(1, v), true};
  } else if constexpr (std::is_same_v<T, bool>) {
    return {v ? "true" : "false", false};
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return {"<nil>", false};
  } else if constexpr (std::is_floating_point_v<T>) {
    return {kit::FormatFloatV(static_cast<double>(v)), false};
  } else {
    return {fmt::format("{}", FmtArg(v)), false};
  }
}

// The first operand of a plain or line call, with the caller's position. Holds a reference to
// the operand, which lives until the end of the call.
class First {
 public:
  template <class T>
  First(const T& v,  // NOLINT: implicit on purpose
        std::source_location loc = std::source_location::current())
      : ptr_(&v), convert_(&Convert<T>), loc_(loc) {}

  Operand Get() const { return convert_(ptr_); }
  const std::source_location& loc() const { return loc_; }

 private:
  template <class T>
  static Operand Convert(const void* p) {
    return ToOperand(*static_cast<const T*>(p));
  }
  const void* ptr_;
  Operand (*convert_)(const void*);
  std::source_location loc_;
};

// The level argument of Write and Writeln, with the caller's position.
struct LevelAt {
  LevelAt(int l,  // NOLINT: implicit on purpose
          std::source_location where = std::source_location::current())
      : level(l), loc(where) {}
  int level;
  std::source_location loc;
};

// A format string checked against the argument types, with the caller's position.
template <class... Args>
struct FormatAt {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& s,  // NOLINT: implicit on purpose
                     std::source_location where = std::source_location::current())
      : fmt(s), loc(where) {}
  FormatAt(fmt::format_string<Args...> f,  // NOLINT: implicit on purpose
           std::source_location where = std::source_location::current())
      : fmt(f), loc(where) {}

  fmt::format_string<Args...> fmt;
  std::source_location loc;
};

template <class... Args>
using FormatFor = FormatAt<FmtArgT<Args>...>;

bool Enabled(int threshold);
// Wraps `text` into the message tagged `level` and writes it through the line writer.
void Emit(int level, const std::source_location& loc, std::string_view text);
[[noreturn]] void ExitFatal();
[[noreturn]] void RaisePanic(std::string text);

std::string Sprint(const Operand* ops, size_t n);
std::string Sprintln(const Operand* ops, size_t n);

template <class... Args>
std::string SprintOf(const First& first, const Args&... rest) {
  const Operand ops[] = {first.Get(), ToOperand(rest)...};
  return Sprint(ops, sizeof...(Args) + 1);
}
template <class... Args>
std::string SprintlnOf(const First& first, const Args&... rest) {
  const Operand ops[] = {first.Get(), ToOperand(rest)...};
  return Sprintln(ops, sizeof...(Args) + 1);
}
template <class... Args>
std::string SprintAll(const Args&... ops) {
  if constexpr (sizeof...(Args) == 0) {
    return std::string();
  } else {
    const Operand list[] = {ToOperand(ops)...};
    return Sprint(list, sizeof...(Args));
  }
}
template <class... Args>
std::string SprintlnAll(const Args&... ops) {
  if constexpr (sizeof...(Args) == 0) {
    return "\n";
  } else {
    const Operand list[] = {ToOperand(ops)...};
    return Sprintln(list, sizeof...(Args));
  }
}
template <class... Args>
std::string SprintfOf(const FormatFor<Args...>& f, const Args&... args) {
  return fmt::vformat(fmt::string_view(f.fmt), fmt::make_format_args(FmtArg(args)...));
}

}  // namespace detail

// ---- DEBUG (6)
template <class... Args>
void Debug(detail::First first, const Args&... rest) {
  if (detail::Enabled(kDebug)) detail::Emit(kDebug, first.loc(), detail::SprintOf(first, rest...));
}
template <class... Args>
void Debugf(detail::FormatFor<Args...> f, const Args&... args) {
  if (detail::Enabled(kDebug)) detail::Emit(kDebug, f.loc, detail::SprintfOf<Args...>(f, args...));
}
template <class... Args>
void Debugln(detail::First first, const Args&... rest) {
  if (detail::Enabled(kDebug)) {
    detail::Emit(kDebug, first.loc(), detail::SprintlnOf(first, rest...));
  }
}

// ---- WARN (3)
template <class... Args>
void Warn(detail::First first, const Args&... rest) {
  if (detail::Enabled(kWarn)) detail::Emit(kWarn, first.loc(), detail::SprintOf(first, rest...));
}
template <class... Args>
void Warnf(detail::FormatFor<Args...> f, const Args&... args) {
  if (detail::Enabled(kWarn)) detail::Emit(kWarn, f.loc, detail::SprintfOf<Args...>(f, args...));
}
template <class... Args>
void Warnln(detail::First first, const Args&... rest) {
  if (detail::Enabled(kWarn)) detail::Emit(kWarn, first.loc(), detail::SprintlnOf(first, rest...));
}

// ---- INFO (4)
template <class... Args>
void Print(detail::First first, const Args&... rest) {
  if (detail::Enabled(kInfo)) detail::Emit(kInfo, first.loc(), detail::SprintOf(first, rest...));
}
template <class... Args>
void Printf(detail::FormatFor<Args...> f, const Args&... args) {
  if (detail::Enabled(kInfo)) detail::Emit(kInfo, f.loc, detail::SprintfOf<Args...>(f, args...));
}
template <class... Args>
void Println(detail::First first, const Args&... rest) {
  if (detail::Enabled(kInfo)) detail::Emit(kInfo, first.loc(), detail::SprintlnOf(first, rest...));
}
// As Println, for the process's last line (see OutputLast).
template <class... Args>
void PrintlnLast(detail::First first, const Args&... rest) {
  if (detail::Enabled(kInfo)) {
    OutputLast(Message(kInfo, detail::SprintlnOf(first, rest...)), first.loc());
  }
}

// ---- level n (1..7)
template <class... Args>
void Write(detail::LevelAt level, const Args&... operands) {
  if (detail::Enabled(level.level)) {
    detail::Emit(level.level, level.loc, detail::SprintAll(operands...));
  }
}
template <class... Args>
void Writef(int level, detail::FormatFor<Args...> f, const Args&... args) {
  if (detail::Enabled(level)) detail::Emit(level, f.loc, detail::SprintfOf<Args...>(f, args...));
}
template <class... Args>
void Writeln(detail::LevelAt level, const Args&... operands) {
  if (detail::Enabled(level.level)) {
    detail::Emit(level.level, level.loc, detail::SprintlnAll(operands...));
  }
}

// As Write(level, text), followed by `stack` (the agent's own lines, see OutputWithStack)
// starting on the next line.
void WriteWithStack(detail::LevelAt level, std::string_view text, std::string_view stack);

// ---- FATAL (1), then exit 1
template <class... Args>
[[noreturn]] void Fatal(detail::First first, const Args&... rest) {
  if (detail::Enabled(kFatal)) detail::Emit(kFatal, first.loc(), detail::SprintOf(first, rest...));
  detail::ExitFatal();
}
template <class... Args>
[[noreturn]] void Fatalf(detail::FormatFor<Args...> f, const Args&... args) {
  if (detail::Enabled(kFatal)) detail::Emit(kFatal, f.loc, detail::SprintfOf<Args...>(f, args...));
  detail::ExitFatal();
}
template <class... Args>
[[noreturn]] void Fatalln(detail::First first, const Args&... rest) {
  if (detail::Enabled(kFatal)) {
    detail::Emit(kFatal, first.loc(), detail::SprintlnOf(first, rest...));
  }
  detail::ExitFatal();
}

// ---- ERROR (2) tagged FATAL, then a panic with the call's text
template <class... Args>
[[noreturn]] void Panic(detail::First first, const Args&... rest) {
  std::string text = detail::SprintOf(first, rest...);
  if (detail::Enabled(kError)) detail::Emit(kFatal, first.loc(), text);
  detail::RaisePanic(std::move(text));
}
template <class... Args>
[[noreturn]] void Panicf(detail::FormatFor<Args...> f, const Args&... args) {
  std::string text = detail::SprintfOf<Args...>(f, args...);
  if (detail::Enabled(kError)) detail::Emit(kFatal, f.loc, text);
  detail::RaisePanic(std::move(text));
}
template <class... Args>
[[noreturn]] void Panicln(detail::First first, const Args&... rest) {
  std::string text = detail::SprintlnOf(first, rest...);
  if (detail::Enabled(kError)) detail::Emit(kFatal, first.loc(), text);
  detail::RaisePanic(std::move(text));
}

// A value that forwards to the package-level functions; for a caller that takes a logger as a
// value (the API client's warning logger). The source position shown at SOURCE level is the
// one inside these methods.
class Logger {
 public:
  template <class... Args>
  void Debug(const Args&... args) const {
    log::Debug(args...);
  }
  template <class... Args>
  void Debugf(fmt::format_string<detail::FmtArgT<Args>...> f, const Args&... args) const {
    log::Debugf<Args...>(detail::FormatFor<Args...>(f), args...);
  }
  template <class... Args>
  void Debugln(const Args&... args) const {
    log::Debugln(args...);
  }
  template <class... Args>
  void Warn(const Args&... args) const {
    log::Warn(args...);
  }
  template <class... Args>
  void Warnf(fmt::format_string<detail::FmtArgT<Args>...> f, const Args&... args) const {
    log::Warnf<Args...>(detail::FormatFor<Args...>(f), args...);
  }
  template <class... Args>
  void Warnln(const Args&... args) const {
    log::Warnln(args...);
  }
  template <class... Args>
  void Print(const Args&... args) const {
    log::Print(args...);
  }
  template <class... Args>
  void Printf(fmt::format_string<detail::FmtArgT<Args>...> f, const Args&... args) const {
    log::Printf<Args...>(detail::FormatFor<Args...>(f), args...);
  }
  template <class... Args>
  void Println(const Args&... args) const {
    log::Println(args...);
  }
  template <class... Args>
  void Write(int level, const Args&... args) const {
    log::Write(level, args...);
  }
  template <class... Args>
  void Writef(int level, fmt::format_string<detail::FmtArgT<Args>...> f,
              const Args&... args) const {
    log::Writef<Args...>(level, detail::FormatFor<Args...>(f), args...);
  }
  template <class... Args>
  void Writeln(int level, const Args&... args) const {
    log::Writeln(level, args...);
  }
  template <class... Args>
  [[noreturn]] void Fatal(const Args&... args) const {
    log::Fatal(args...);
  }
  template <class... Args>
  [[noreturn]] void Fatalf(fmt::format_string<detail::FmtArgT<Args>...> f,
                           const Args&... args) const {
    log::Fatalf<Args...>(detail::FormatFor<Args...>(f), args...);
  }
  template <class... Args>
  [[noreturn]] void Fatalln(const Args&... args) const {
    log::Fatalln(args...);
  }
  template <class... Args>
  [[noreturn]] void Panic(const Args&... args) const {
    log::Panic(args...);
  }
  template <class... Args>
  [[noreturn]] void Panicf(fmt::format_string<detail::FmtArgT<Args>...> f,
                           const Args&... args) const {
    log::Panicf<Args...>(detail::FormatFor<Args...>(f), args...);
  }
  template <class... Args>
  [[noreturn]] void Panicln(const Args&... args) const {
    log::Panicln(args...);
  }
};

}  // namespace tq::log

#endif  // TQ_FOUNDATION_LOG_LOG_H_
