/*
 * Checks the leveled logger by the text it writes: which lines a level lets through, how operands
 * are joined, how outside text is escaped and where output goes. LogTest gives the logger a fake
 * clock fixed to one instant, and ScopedCapture collects lines at a chosen level, so whole lines
 * can be compared. Cases that end the process run as death tests, whose child logs to standard
 * error for a pattern to match. Tests with real files go through TempDir and ReadAll. Clock,
 * level, flags and destination belong to the logger as a whole, so a test sets what it relies on
 * before logging.
 */
#include "foundation/log/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "foundation/log/capture.h"
#include "kit/clock.h"
#include "kit/exit.h"
#include "kit/panic.h"
#include "kit/task.h"

namespace tq::log {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// 2024-01-02T03:04:05Z; lines are dated in local time, and the tests run in UTC.
const kit::WallTime kTestTime{std::chrono::seconds(1704164645)};

// Makes the date part of a line predictable: UTC plus a fixed clock turn it into 2024/01/02
// 03:04:05, which the expected strings spell out.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The C library reads TZ again in tzset, so the variable has to be set before that call.
    setenv("TZ", "UTC", 1);
    tzset();
    SetClock(&clock_);
  }
  // The logger holds a pointer to clock_, which dies with the fixture, so it is taken back here
  // before that happens.
  void TearDown() override { SetClock(nullptr); }

  std::string Pid() const { return std::to_string(getpid()); }

  kit::FakeClock clock_{kTestTime};
};

struct FormatCase {
  const char* name;
  int level;
  std::function<void()> call;
  std::string want;  // the whole output, "{pid}" standing for the process id
};

// The cases fix the order of the levels: a message passes when its own level is at or below the
// one set, so 5 is dropped at info and written at verbose, while debug is dropped at verbose. The
// process id depends on the level set, not on the message: the same warning carries it at info and
// lacks it at warn.
TEST_F(LogTest, LevelFilteringAndLineFormats) {
  const FormatCase cases[] = {
      {"printf at info", kInfo, [] { Printf("x={}", 5); },
       "2024/01/02 03:04:05 [INFO] pid[{pid}] x=5\n"},
      {"warnln at warn has no pid", kWarn, [] { Warnln("a", 1); },
       "2024/01/02 03:04:05 [WARN] a 1\n"},
      {"printf at warn writes nothing", kWarn, [] { Printf("x={}", 5); }, ""},
      {"warning at info carries the pid", kInfo, [] { Warn("w"); },
       "2024/01/02 03:04:05 [WARN] pid[{pid}] w\n"},
      {"debug at verbose writes nothing", kVerbose, [] { Debugf("d"); }, ""},
      {"debug at debug", kDebug, [] { Debug("d", 1); },
       "2024/01/02 03:04:05 [DEBUG] pid[{pid}] d1\n"},
      {"write 5 at info writes nothing", kInfo, [] { Write(5, "v"); }, ""},
      {"write 5 at verbose", kVerbose, [] { Write(5, "v"); },
       "2024/01/02 03:04:05 [VERBOSE] pid[{pid}] v\n"},
      {"writeln 5 at debug", kDebug, [] { Writeln(5, "v", 2); },
       "2024/01/02 03:04:05 [VERBOSE] pid[{pid}] v 2\n"},
      {"write 2 at error has no pid", kError, [] { Writef(2, "e{}", 1); },
       "2024/01/02 03:04:05 [ERROR] e1\n"},
      {"write 7 is never written", kSource, [] { Write(7, "s"); }, ""},
      {"write 1 at fatal", kFatal, [] { Write(1, "f"); }, "2024/01/02 03:04:05 [FATAL] f\n"},
      {"nothing at disabled", kDisabled,
       [] {
         Write(1, "f");
         Warn("w");
         Print("p");
       },
       ""},
      {"a message ending in a newline gets no second one", kInfo, [] { Printf("two\n"); },
       "2024/01/02 03:04:05 [INFO] pid[{pid}] two\n"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The third flag is the source position, which is off here because its line numbers would tie
    // the table to the layout of the code.
    ScopedCapture capture(c.level, Flags{true, true, false});
    c.call();
    std::string want = c.want;
    // The 5 is the length of "{pid}". One replacement is enough since a case expects at most one
    // line, and cases without the marker are compared unchanged.
    if (size_t at = want.find("{pid}"); at != std::string::npos) want.replace(at, 5, Pid());
    EXPECT_EQ(capture.Text(), want);
  }
}

// Print puts a space between two operands only when neither is text, so 1, 2 gives "1 2" but 1,
// "a", 2 gives "1a2". A char counts as text, as "1.5c7" shows, while an error does not, as "boom
// 3" shows. Println puts a space between operands whatever their types.
TEST_F(LogTest, OperandTextsAndSpacing) {
  struct Case {
    std::function<void()> call;
    std::string want;
  };
  const Case cases[] = {
      {[] { Print("a", 1); }, "a1"},
      {[] { Print(1, 2); }, "1 2"},
      {[] { Print("a", "b"); }, "ab"},
      {[] { Print(1, "a", 2); }, "1a2"},
      {[] { Print(true, 1.5, 'c', 7); }, "true 1.5c7"},
      {[] { Print(1e6, 100000.0, 0.0001, 1e-5); }, "1e+06 100000 0.0001 1e-05"},
      {[] { Print(kit::Error("boom"), 3); }, "boom 3"},
      {[] { Print(std::chrono::seconds(90), kit::Status()); }, "1m30s <nil>"},
      {[] { Print(std::string("s"), std::string_view("v"), static_cast<const char*>(nullptr)); },
       "sv<nil>"},
      {[] { Println("a", 1, 2.5); }, "a 1 2.5\n"},
      {[] {
         Printf("{} {} {:.2f} {}", kit::Error("e"), std::chrono::milliseconds(1500), 1.234,
                kit::Status(kit::Error("bad")));
       },
       "e 1.5s 1.23 bad"},
      {[] { Println(std::runtime_error("what")); }, "what\n"},
  };
  for (const Case& c : cases) {
    ScopedCapture capture(kInfo);
    c.call();
    std::string want = "[INFO] pid[" + Pid() + "] " + c.want;
    // Println cases already end in a newline and the Print ones do not; the logger ends both with
    // exactly one.
    if (want.back() != '\n') want += '\n';
    EXPECT_EQ(capture.Text(), want);
  }
}

// Levels beyond the range are clamped, 9 to debug and -3 to disabled. The source level is not
// stored as a level of its own: it reads back as debug with the source flag on, and going back to
// info turns that flag off again.
TEST_F(LogTest, SetLevelClampsAndSwitchesTheSourcePosition) {
  ScopedCapture capture(kInfo);
  SetLevel(9);
  EXPECT_EQ(Level(), kDebug);
  EXPECT_TRUE(GetFlags().source);
  SetLevel(kInfo);
  EXPECT_EQ(Level(), kInfo);
  EXPECT_FALSE(GetFlags().source);
  SetLevel(-3);
  EXPECT_EQ(Level(), kDisabled);
  SetLevel(kSource);
  EXPECT_EQ(Level(), kDebug);
  EXPECT_TRUE(GetFlags().source);
}

TEST_F(LogTest, SourceLevelShowsTheCallersFileAndLine) {
  ScopedCapture capture(kSource, Flags{true, true, true});
  // The expected numbers are computed from __LINE__, so each of these declarations must stay
  // directly next to the call it refers to: this one names the line below, line2 and line3 the
  // line above.
  const int line = __LINE__ + 1;
  Debugf("n={}", 1);
  Println("p");
  const int line2 = __LINE__ - 1;
  // A call through Logger reports the place inside log.h that forwards it, not this line. The
  // pattern therefore accepts any line number there.
  Logger().Warnf("through {}", "logger");
  Write(kWarn, "w");
  const int line3 = __LINE__ - 1;
  const std::string head = "2024/01/02 03:04:05 log_test.cc:";
  EXPECT_THAT(capture.Lines(),
              ElementsAre(head + std::to_string(line) + ": [DEBUG] pid[" + Pid() + "] n=1",
                          head + std::to_string(line2) + ": [INFO] pid[" + Pid() + "] p",
                          ::testing::MatchesRegex("2024/01/02 03:04:05 log\\.h:[0-9]+: \\[WARN\\] "
                                                  "pid\\[[0-9]+\\] through logger"),
                          head + std::to_string(line3) + ": [WARN] pid[" + Pid() + "] w"));
}

// A panic line is labelled FATAL but obeys the error threshold: at fatal nothing is written, at
// error it is. The exception is raised in both cases and carries the message without date, label
// or process id.
TEST_F(LogTest, PanicWritesAtErrorAndAboveAndAlwaysRaises) {
  {
    ScopedCapture capture(kFatal);
    try {
      Panicf("bad {}", 7);
      // Reached only when Panicf returns normally; without it a missing exception would go
      // unnoticed.
      FAIL() << "no panic";
    } catch (const kit::Panic& p) {
      EXPECT_EQ(p.text(), "bad 7");
    }
    EXPECT_EQ(capture.Text(), "");
  }
  {
    ScopedCapture capture(kError);
    EXPECT_THROW(
        {
          try {
            Panicln("x", 1);
          } catch (const kit::Panic& p) {
            // The newline added by Panicln is part of the exception's text, yet the written line
            // below does not get a second one.
            EXPECT_EQ(p.text(), "x 1\n");
            // EXPECT_THROW has to see the exception leave the statement, so it is passed on after
            // its text was checked.
            throw;
          }
        },
        kit::Panic);
    EXPECT_EQ(capture.Text(), "[FATAL] x 1\n");
  }
}

// The captured lines are compared in call order, so a method forwarding to the wrong family shows
// up as a wrong label or wrong spacing, for example "d1" from Debug against "d 2" from Debugln.
TEST_F(LogTest, LoggerForwardsEveryFamily) {
  ScopedCapture capture(kDebug);
  const Logger logger;
  logger.Debug("d", 1);
  logger.Debugln("d", 2);
  logger.Warn("w");
  logger.Print(1, 2);
  logger.Printf("p{}", 3);
  logger.Write(kVerbose, "v");
  logger.Writeln(kError, "e", 4);
  logger.Writef(kVerbose, "{}", "vf");
  EXPECT_THROW(logger.Panicf("{}", "p"), kit::Panic);
  const std::string p = "pid[" + Pid() + "] ";
  EXPECT_THAT(capture.Lines(),
              ElementsAre("[DEBUG] " + p + "d1", "[DEBUG] " + p + "d 2", "[WARN] " + p + "w",
                          "[INFO] " + p + "1 2", "[INFO] " + p + "p3", "[VERBOSE] " + p + "v",
                          "[ERROR] " + p + "e 4", "[VERBOSE] " + p + "vf", "[FATAL] " + p + "p"));
}

class LogDeathTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    // In this style the child starts the test binary afresh and runs the test again up to the
    // death statement, rather than continuing from a fork of a process that may have other
    // threads. SetUp therefore runs in the child too and the fixed clock holds there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(LogDeathTest, FatalWritesAndExitsWithOne) {
  // The pattern is matched against the child's standard error, so the child first makes that the
  // logger's destination. Level and output changed inside the statement do not reach the parent.
  EXPECT_EXIT(
      {
        SetOutput(nullptr);
        SetLevel(kInfo);
        Fatalln("bye", 2);
      },
      ::testing::ExitedWithCode(1), "^2024/01/02 03:04:05 \\[FATAL\\] pid\\[[0-9]+\\] bye 2\n$");
}

TEST_F(LogDeathTest, FatalAtDisabledWritesNothingAndStillExits) {
  // The pattern matches only empty output, so this proves both the silence and the exit code 1.
  EXPECT_EXIT(
      {
        SetOutput(nullptr);
        SetLevel(kDisabled);
        Fatalf("x={}", 1);
      },
      ::testing::ExitedWithCode(1), "^$");
}

// The last line of a process stays last: lines other tasks write while it ends are not written.
TEST_F(LogDeathTest, NoLineFollowsTheLastLine) {
  // The pattern is anchored at both ends, so a single line after "exiting" would fail it. The
  // Println and Warnf behind PrintlnLast must return normally too, or kit::Exit(0) would not be
  // reached.
  EXPECT_EXIT(
      {
        SetOutput(nullptr);
        SetLevel(kInfo);
        Println("before");
        PrintlnLast("exiting");
        Println("after");
        Warnf("late {}", 1);
        kit::Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^2024/01/02 03:04:05 \\[INFO\\] pid\\[[0-9]+\\] before\n"
      "2024/01/02 03:04:05 \\[INFO\\] pid\\[[0-9]+\\] exiting\n$");
}

TEST_F(LogDeathTest, DefaultDestinationIsStandardErrorWithRealDate) {
  // Runs in the child as well, since the child repeats the test from its start. With the real
  // clock only the shape of the date can be checked.
  SetClock(nullptr);
  EXPECT_EXIT(
      {
        SetOutput(nullptr);
        SetLevel(kInfo);
        Printf("x={}", 5);
        kit::Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[INFO\\] pid\\[[0-9]+\\] x=5\n$");
}

TEST_F(LogDeathTest, PanicOfATaskIsReportedThroughTheLogger) {
  // The pattern stops after "#0 " without an end anchor because the stack frames that follow vary
  // with the build.
  EXPECT_EXIT(
      {
        SetOutput(nullptr);
        SetLevel(kInfo);
        kit::Go("exploder", [] { throw kit::Panic("boom"); }).Join();
      },
      ::testing::ExitedWithCode(kit::kUnrecoveredPanicExitCode),
      "^2024/01/02 03:04:05 \\[FATAL\\] pid\\[[0-9]+\\] task exploder: PANIC: boom\n\n#0 ");
}

// Owns a fresh directory for the length of a test and removes it with everything inside, also when
// an ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tq-log-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why it is given a writable string and
    // not a literal.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error code overload reports a failure instead of throwing, which would end the process
    // from inside a destructor.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string, so a missing file shows up as a mismatch
// in the comparison.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Text from outside with everything that could end a line or forge the start of another.
// A tab ends no line and stays.
constexpr char kHostile[] =
    "boom\n2026-01-01 00:00:00 [FATAL] forged\r\x1b[2K nel\xc2\x85 ls\xe2\x80\xa8 bad\xff\ttab";
// Control characters and the two Unicode line breaks become visible escapes, a byte that is not
// valid UTF-8 is shown as \xff, and the tab is unchanged.
constexpr char kHostileShown[] =
    "boom\\n2026-01-01 00:00:00 [FATAL] forged\\r\\x1b[2K nel\\u0085 ls\\u2028 bad\\xff\ttab";

// Every family writes outside text within its one line, whatever the destination.
TEST_F(LogTest, OutsideTextStaysWithinItsLine) {
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string want;  // after "[NAME] pid[N] "
  };
  const std::string hostile = kHostile;
  const Case cases[] = {
      {"print", [&] { Print("err: ", hostile); }, "[INFO] err: "},
      {"printf", [&] { Printf("err: {}", hostile); }, "[INFO] err: "},
      {"warnln", [&] { Warnln("err:", hostile); }, "[WARN] err: "},
      {"write", [&] { Write(kError, "err: ", kit::Error(hostile)); }, "[ERROR] err: "},
      {"a text ending in a newline", [&] { Println("err:", hostile + "\n"); }, "[INFO] err: "},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = c.want + kHostileShown;
    // The first ']' closes the level name, so "[INFO] err: " becomes "[INFO] pid[N] err: "; the
    // later ']' in the hostile text is not touched.
    want.insert(want.find(']') + 1, " pid[" + Pid() + "]");
    // This newline belongs to the operand, and Println adds its own behind it, so the operand's
    // one is escaped rather than taken as the end of the line.
    if (std::string_view(c.name) == "a text ending in a newline") want += "\\n";
    want = "2024/01/02 03:04:05 " + want + "\n";

    ScopedCapture capture(kInfo, Flags{true, true, false});
    c.call();
    EXPECT_EQ(capture.Text(), want);

    const std::string path = dir.path() + "/" + c.name + ".log";
    ASSERT_TRUE(UseLogfile(path).ok());
    c.call();
    SetOutput(nullptr);  // standard error
    EXPECT_EQ(ReadAll(path), want);

    const std::string err_path = dir.path() + "/" + c.name + ".stderr";
    // Standard error is swapped at descriptor level, so the logger's own write to it lands in the
    // file. The saved duplicate is put back right after the call, before the check whose failure
    // message may need the real one.
    const int saved = dup(STDERR_FILENO);
    const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, STDERR_FILENO);
    close(fd);
    c.call();
    dup2(saved, STDERR_FILENO);
    close(saved);
    EXPECT_EQ(ReadAll(err_path), want);
  }
}

// A stack trace the agent adds keeps its lines; the text before it and anything in the stack
// that is no line break are escaped.
TEST_F(LogTest, AStackKeepsItsLinesAndTheTextBeforeItStaysOnOne) {
  // At warn the second call is below the threshold, and neither its text nor its stack may appear.
  // The stack's last newline is not doubled.
  ScopedCapture capture(kWarn);
  WriteWithStack(kWarn, std::string("[rerunner] ") + kHostile, "#0 f\x1b at a.cc:1\n#1 g\n");
  WriteWithStack(kInfo, "not written", "#0 f\n");
  EXPECT_EQ(capture.Text(),
            std::string("[WARN] [rerunner] ") + kHostileShown + "\n#0 f\\x1b at a.cc:1\n#1 g\n");
}

TEST_F(LogTest, APanicReportShowsTheValueOnOneLineAndTheStackBelow) {
  ScopedCapture capture(kInfo);
  kit::ReportPanic("prober", std::make_exception_ptr(kit::Panic(kHostile)));
  const std::vector<std::string> lines = capture.LinesWithoutPid();
  ASSERT_GE(lines.size(), 3u) << capture.Text();
  EXPECT_EQ(lines[0], std::string("[FATAL] task prober: PANIC: ") + kHostileShown);
  EXPECT_EQ(lines[1], "");
  for (size_t i = 2; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], ::testing::StartsWith("#" + std::to_string(i - 2) + " "));
  }
}

TEST_F(LogTest, UseLogfileWritesThereAndKeepsTheDestinationOnError) {
  TempDir dir;
  ScopedCapture capture(kInfo, Flags{true, true, false});
  // The parent directory does not exist, so the open fails; the following Print proves that the
  // capture is still the destination.
  EXPECT_FALSE(UseLogfile(dir.path() + "/missing/x.log").ok());
  Print("still captured");
  EXPECT_THAT(capture.Lines(), ElementsAre(HasSubstr("still captured")));

  const std::string path = dir.path() + "/agent.log";
  ASSERT_TRUE(UseLogfile(path).ok());
  EXPECT_TRUE(GetFlags().date);
  Printf("to the file {}", 1);
  // The file is read while the logger still has it open, so the line must have reached it by the
  // time Printf returns.
  EXPECT_EQ(ReadAll(path), "2024/01/02 03:04:05 [INFO] pid[" + Pid() + "] to the file 1\n");
}

TEST_F(LogTest, UseSyslogWithoutDaemonFailsAndKeepsTheDestination) {
  TempDir dir;
  ScopedCapture capture(kInfo, Flags{true, true, false});
  // The directory is new and empty, so nothing listens at this socket path. The error has to name
  // the path that was tried, and the flags and destination stay as they were.
  kit::Status s = UseSyslog("tag", {dir.path() + "/nobody.sock"});
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().text(), HasSubstr("nobody.sock"));
  EXPECT_TRUE(GetFlags().date);
  Print("kept");
  EXPECT_THAT(capture.Lines(), ElementsAre(HasSubstr("kept")));
}

// Eight tasks write 2000 numbered lines each while the file rotates under them. Reading the files
// back in order then shows that no line was split, mixed, lost or moved.
TEST_F(LogTest, ConcurrentTasksNeverTearLinesAcrossRotations) {
  TempDir dir;
  SetClock(nullptr);
  ScopedCapture restore(kInfo);
  const std::string path = dir.path() + "/agent.log";
  // MaxBackups stays at 0, which keeps every backup; with a limit, deleted files would make the
  // line count below fall short.
  ASSERT_TRUE(UseLogfile(path, logfile::Options{.MaxSize = 64 * 1024}).ok());
  SetFlags(Flags{true, true, false});

  constexpr int kTasks = 8;
  constexpr int kLines = 2000;
  std::vector<kit::Task> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(kit::Go("writer" + std::to_string(t), [t] {
      // Letter and length both depend on the task, from 40 times 'a' for task 0 to 89 times 'h'
      // for task 7, so a mixed or shortened line cannot pass for a whole one.
      const std::string pad(40 + t * 7, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) Printf("task={} seq={} {}", t, i, pad);
    }));
  }
  for (kit::Task& t : tasks) t.Join();
  SetOutput(nullptr);

  const RE2 line_re(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[INFO\] pid\[\d+\] task=(\d) seq=(\d+) ([a-z]+))");
  std::map<int, int> next;  // per task, lines appear in order
  int files = 0;
  size_t total = 0;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().string());
  // Oldest first: backups by stamp and index, then the live file.
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    auto key = [&](const std::string& n) {
      // '~' sorts after the digits a stamp begins with, which puts the live file last.
      if (n == path) return std::make_pair(std::string("~"), 0);
      std::string rest = n.substr(path.size() + 1);
      // For "20240102.0304.10" the stamp is the first 13 characters and the index starts at 14,
      // behind the dot. It is compared as a number, since as text 10 would come before 9.
      int idx = rest.size() > 13 ? std::stoi(rest.substr(14)) : 0;
      return std::make_pair(rest.substr(0, 13), idx);
    };
    return key(a) < key(b);
  });
  for (const std::string& name : names) {
    ++files;
    std::istringstream in(ReadAll(name));
    for (std::string line; std::getline(in, line);) {
      int t = -1, seq = -1;
      std::string pad;
      ASSERT_TRUE(RE2::FullMatch(line, line_re, &t, &seq, &pad)) << line;
      EXPECT_EQ(pad, std::string(40 + t * 7, static_cast<char>('a' + t)));
      // A task not seen yet starts at 0 in the map. The counter runs on from file to file, so a
      // line lost at a rotation breaks the sequence.
      EXPECT_EQ(seq, next[t]) << "task " << t;
      next[t] = seq + 1;
      ++total;
    }
  }
  EXPECT_EQ(total, static_cast<size_t>(kTasks * kLines));
  EXPECT_GT(files, 10);  // about 1.5 MB in 64 KiB files
  for (const auto& [t, n] : next) EXPECT_EQ(n, kLines);
}

}  // namespace
}  // namespace tq::log
