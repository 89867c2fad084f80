#include "foundation/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "foundation/log/syslog.h"
#include "kit/blocking.h"
#include "kit/exit.h"
#include "kit/gotext.h"
#include "kit/panic.h"
#include "kit/report.h"

namespace tq::log {
namespace {

constexpr std::string_view kLevelNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                            "INFO",     "VERBOSE", "DEBUG", "SOURCE"};

// Priority of every syslog line: facility 0, severity 6 (informational).
constexpr int kSyslogPriority = 6;

class StderrSink : public Sink {
 public:
  void WriteLine(std::string_view line) override {
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the line is lost
      done += static_cast<size_t>(n);
    }
  }
};

class LogfileSink : public Sink {
 public:
  explicit LogfileSink(std::unique_ptr<logfile::LogFileWriter> w) : w_(std::move(w)) {}
  void WriteLine(std::string_view line) override { (void)w_->Write(line); }

 private:
  std::unique_ptr<logfile::LogFileWriter> w_;
};

// The daemon takes one line a message: a message with a stack trace becomes one message per
// line, empty lines left out.
class SyslogSink : public Sink {
 public:
  explicit SyslogSink(std::unique_ptr<SyslogWriter> w) : w_(std::move(w)) {}
  void WriteLine(std::string_view line) override {
    while (!line.empty()) {
      const size_t end = line.find('\n');
      const std::string_view one = line.substr(0, end);
      if (!one.empty()) (void)w_->Write(one);
      if (end == std::string_view::npos) break;
      line.remove_prefix(end + 1);
    }
  }

 private:
  std::unique_ptr<SyslogWriter> w_;
};

struct State {
  std::atomic<int> level{kInfo};
  std::mutex level_mu;  // held while the level changes
  // The line writer's lock: every line is formatted and written under it.
  std::mutex mu;
  Flags flags;                 // guarded by mu
  std::shared_ptr<Sink> sink;  // guarded by mu; null means standard error
  bool ended = false;          // guarded by mu: the last line is written
  StderrSink stderr_sink;
  std::atomic<kit::Clock*> clock{&kit::RealClock()};
};

State& S() {
  static State* s = new State();  // never destroyed: tasks may log while the process ends
  return *s;
}

void Append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// The report is "PANIC: <value>\n\n<stack>". The value may be anything (an exception's text can
// quote a server); the stack is the agent's own and has no empty line, so the last empty line
// is where it starts.
void ReportPanicThroughLog(std::string_view task, std::string_view report) {
  if (Level() < kFatal) return;
  const size_t cut = report.rfind("\n\n");
  if (cut == std::string_view::npos) {
    Output(Message(kFatal, fmt::format("task {}: {}", task, report)),
           std::source_location::current());
    return;
  }
  OutputWithStack(Message(kFatal, fmt::format("task {}: {}\n", task, report.substr(0, cut))),
                  report.substr(cut + 1), std::source_location::current());
}

void ReportThroughLog(kit::Severity severity, std::string_view text) {
  const int level = severity == kit::Severity::kFatal ? kFatal : kWarn;
  if (Level() < level) return;
  Output(Message(level, text), std::source_location::current());
}

// Lines are written straight through, so flushing only has to let a line that is being
// written finish; a destination that hangs does not hold the exit up for long.
// (A poll of try_lock rather than a timed lock: the thread sanitizer does not see timed locks
// and would report the unlock.)
void FlushForExit() {
  State& s = S();
  for (int i = 0; i < 1000; ++i) {
    if (s.mu.try_lock()) {
      s.mu.unlock();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

[[maybe_unused]] const bool installed = [] {
  S();
  kit::SetPanicReporter(&ReportPanicThroughLog);
  kit::SetReporter(&ReportThroughLog);
  kit::RegisterFlush(&FlushForExit);
  return true;
}();

}  // namespace

std::string_view LevelName(int level) {
  if (level < 0 || level > kSource) return "UNKNOWN";
  return kLevelNames[level];
}

void SetLevel(int level) {
  State& s = S();
  std::lock_guard<std::mutex> l(s.level_mu);
  if (level < kDisabled) level = kDisabled;
  if (level > kSource) level = kSource;
  const bool source = level == kSource;
  s.level.store(source ? kDebug : level);
  std::lock_guard<std::mutex> w(s.mu);
  s.flags.source = source;
}

int Level() { return S().level.load(std::memory_order_relaxed); }

Flags GetFlags() {
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  return s.flags;
}

void SetFlags(Flags flags) {
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  s.flags = flags;
}

std::shared_ptr<Sink> SetOutput(std::shared_ptr<Sink> sink) {
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  std::swap(s.sink, sink);
  return sink;
}

kit::Status UseLogfile(std::string_view path, std::optional<logfile::Options> opts) {
  auto w = logfile::New(std::string(path), opts.value_or(logfile::Options{}));
  if (!w.ok()) return w.error();
  SetOutput(std::make_shared<LogfileSink>(std::move(w).value()));
  return kit::Ok();
}

kit::Status UseSyslog(std::string_view tag, std::vector<std::string> sockets) {
  State& s = S();
  auto w =
      SyslogWriter::Dial(std::string(tag), kSyslogPriority, std::move(sockets), *s.clock.load());
  if (!w.ok()) return w.error();
  auto sink = std::make_shared<SyslogSink>(std::move(w).value());
  std::lock_guard<std::mutex> l(s.mu);
  s.sink = std::move(sink);
  s.flags.date = false;
  s.flags.time = false;
  return kit::Ok();
}

void SetClock(kit::Clock* clock) { S().clock.store(clock ? clock : &kit::RealClock()); }

namespace {

// Appends `text` escaped as kit::EscapeControls escapes it, except for the bytes in `kept`. A tab
// is always kept: it ends no line, and the agent's own messages may hold one.
void AppendEscaped(std::string& out, std::string_view text, std::string_view kept = "\t") {
  for (;;) {
    const size_t end = text.find_first_of(kept);
    kit::AppendEscapedControls(out, text.substr(0, end));
    if (end == std::string_view::npos) return;
    out.push_back(text[end]);
    text.remove_prefix(end + 1);
  }
}

void WriteLine(std::string_view message, std::string_view stack, const std::source_location& loc,
               bool last) {
  // A line may wait for a slow disk, a full pipe or the syslog daemon.
  kit::BlockingRegion blocking;
  State& s = S();
  std::string line;
  line.reserve(message.size() + 48);
  std::lock_guard<std::mutex> l(s.mu);
  if (s.ended) return;
  s.ended = last;
  if (s.flags.date || s.flags.time) {
    const std::time_t secs =
        std::chrono::duration_cast<std::chrono::seconds>(s.clock.load()->Now().time_since_epoch())
            .count();
    std::tm tm{};
    localtime_r(&secs, &tm);
    if (s.flags.date) {
      const int year = tm.tm_year + 1900;
      Append2(line, year / 100);
      Append2(line, year % 100);
      line.push_back('/');
      Append2(line, tm.tm_mon + 1);
      line.push_back('/');
      Append2(line, tm.tm_mday);
      line.push_back(' ');
    }
    if (s.flags.time) {
      Append2(line, tm.tm_hour);
      line.push_back(':');
      Append2(line, tm.tm_min);
      line.push_back(':');
      Append2(line, tm.tm_sec);
      line.push_back(' ');
    }
  }
  if (s.flags.source) {
    std::string_view file = loc.file_name();
    if (size_t slash = file.rfind('/'); slash != std::string_view::npos) {
      file.remove_prefix(slash + 1);
    }
    line.append(file);
    line.push_back(':');
    line.append(std::to_string(loc.line()));
    line.append(": ");
  }
  const bool ends_line = !message.empty() && message.back() == '\n';
  if (ends_line) message.remove_suffix(1);
  AppendEscaped(line, message);
  if (ends_line) line.push_back('\n');
  AppendEscaped(line, stack, "\t\n");
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  Sink* sink = s.sink ? s.sink.get() : &s.stderr_sink;
  sink->WriteLine(line);
}

}  // namespace

void Output(std::string_view message, const std::source_location& loc) {
  WriteLine(message, {}, loc, false);
}

void OutputWithStack(std::string_view message, std::string_view stack,
                     const std::source_location& loc) {
  WriteLine(message, stack, loc, false);
}

void OutputLast(std::string_view message, const std::source_location& loc) {
  WriteLine(message, {}, loc, true);
}

void WriteWithStack(detail::LevelAt level, std::string_view text, std::string_view stack) {
  if (!detail::Enabled(level.level)) return;
  OutputWithStack(Message(level.level, text) + '\n', stack, level.loc);
}

std::string Message(int level, std::string_view text) {
  if (Level() < kInfo) return fmt::format("[{}] {}", LevelName(level), text);
  return fmt::format("[{}] pid[{}] {}", LevelName(level), ::getpid(), text);
}

namespace detail {

bool Enabled(int threshold) { return threshold >= kFatal && Level() >= threshold; }

void Emit(int level, const std::source_location& loc, std::string_view text) {
  Output(Message(level, text), loc);
}

void ExitFatal() { kit::Exit(1); }

void RaisePanic(std::string text) { throw kit::Panic(std::move(text)); }

std::string Sprint(const Operand* ops, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && !ops[i].is_string && !ops[i - 1].is_string) out.push_back(' ');
    out.append(ops[i].text);
  }
  return out;
}

std::string Sprintln(const Operand* ops, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(' ');
    out.append(ops[i].text);
  }
  out.push_back('\n');
  return out;
}

}  // namespace detail
}  // namespace tq::log
