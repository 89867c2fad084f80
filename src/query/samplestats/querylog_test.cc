/*
 * Checks the time format, the CSV quoting and the query log, first through direct calls and then
 * through a Stage with a real queue and sample channel. The log tests write to a file in a
 * temporary directory and read it back, comparing whole rows. The writer under test is
 * process-wide and remembers the last path it tried, so each test needs a path of its own to get a
 * freshly opened file. Times are built from one fixed instant, which lets the expected rows be
 * written out in full.
 */
#include "query/samplestats/querylog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/log/capture.h"
#include "query/queryevent/queryevent.h"
#include "query/samplestats/samplestats.h"
#include "query/samplestats/testutil.h"

namespace tq::samplestats {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;

// 2019-03-18T11:21:08Z
const kit::WallTime kT{seconds(1552908068)};

// An offset of -14400 s moves 11:21:08 to 07:21:08 and, as 240 minutes, prints as -0400. Where the
// zone has no name, the offset is written a second time in the name's place.
TEST(FormatTimeTest, DateTimeFractionOffsetAndZoneName) {
  const struct {
    kit::WallTime t;
    Zone zone;
    const char* want;
  } cases[] = {
      {kT + milliseconds(613), {}, "2019-03-18 11:21:08.613 +0000 UTC"},
      {kT, {}, "2019-03-18 11:21:08 +0000 UTC"},
      {kT + nanoseconds(1), {}, "2019-03-18 11:21:08.000000001 +0000 UTC"},
      {kT + nanoseconds(120'000'000), {}, "2019-03-18 11:21:08.12 +0000 UTC"},
      {kT, {-4 * 3600, ""}, "2019-03-18 07:21:08 -0400 -0400"},
      {kT, {-4 * 3600, "EDT"}, "2019-03-18 07:21:08 -0400 EDT"},
      {kT, {5 * 3600 + 30 * 60, ""}, "2019-03-18 16:51:08 +0530 +0530"},
      {kT, {0, "GMT"}, "2019-03-18 11:21:08 +0000 GMT"},
      // The offset moves the date.
      {kT + hours(13), {0, ""}, "2019-03-19 00:21:08 +0000 UTC"},
      {kT - hours(12), {-1 * 3600, ""}, "2019-03-17 22:21:08 -0100 -0100"},
      {kit::WallTime{}, {}, "1970-01-01 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTime(c.t, c.zone), c.want);
}

// The decoded character decides, not the mere presence of a byte above 0x7F: C3 A9 is 0xE9 and
// stays bare, while C2 A0 is 0xA0 and gets quotes. White space counts only at the start, so "trail
// " stays bare as well.
TEST(CsvTest, QuotesOnlyWhatNeedsIt) {
  const struct {
    std::string field;
    const char* want;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"cr\rhere", "\"cr\rhere\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},          // U+00A0 is white space
      {"\xE3\x80\x80ideo", "\"\xE3\x80\x80ideo\""},  // U+3000 too
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"trail ", "trail "},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
  };
  for (const auto& c : cases) {
    std::string out;
    const std::string_view fields[] = {c.field};
    AppendCsvRecord(out, fields);
    EXPECT_EQ(out, std::string(c.want) + "\n") << c.field;
  }
  std::string out;
  // An empty field in the middle shows up as two commas in a row, without quotes.
  const std::string_view row[] = {"a", "", "b,c"};
  AppendCsvRecord(out, row);
  EXPECT_EQ(out, "a,,\"b,c\"\n");
}

// Sets just the four values logQuery puts in a row. Callers pass `*Ev(...)` directly: the
// temporary pointer keeps the event alive until the end of that full expression. The default time
// carries 613 ms, so rows show a fraction unless a test sets its own time.
std::shared_ptr<queryevent::QueryEvent> Ev(uint64_t id, std::string digest, std::string text,
                                           kit::WallTime t = kT + milliseconds(613)) {
  auto e = std::make_shared<queryevent::QueryEvent>();
  e->Qid = id;
  e->Qdigest = std::move(digest);
  e->Qtext = std::move(text);
  e->Qtimestamp = t;
  return e;
}

// Each row strains one rule: the largest uint64 must print unsigned, line breaks must stay inside
// one field, and a leading space, a leading tab and a lone `\.` must be quoted. Row 5 has an empty
// digest, which logQuery accepts; it is Stage::Handle that holds such events back.
TEST(QueryLogTest, RowsReadBackUnchangedByACsvReader) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/queries.csv";
  const struct {
    uint64_t id;
    std::string digest;
    std::string text;
  } rows[] = {
      {1, "c.find(filter:{a:?})", R"({"find":"c","filter":{"a":1}})"},
      {18446744073709551615u, "c.insert(documents:?)",
       "{\"insert\":\"c\",\"documents\":[{\"x\":\"a, \\\"quoted\\\" text\"}]}"},
      {3, "c.update(q:?)", "line one\nline two\r\nline three"},
      {4, " c.count()", "\\."},
      {5, "", "\t\"tab\", then more"},
      {6, "c.find()", "caf\xC3\xA9 \xE2\x80\x94 ok"},
  };
  for (const auto& r : rows) logQuery(*Ev(r.id, r.digest, r.text), path);

  const nlohmann::json got = testutil::ReadCsvWithPython(path);
  ASSERT_TRUE(got.is_array());
  // A quoting mistake could split or join rows, so the count is asserted before the loop indexes
  // into `got`.
  ASSERT_EQ(got.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(got[i], nlohmann::json({"2019-03-18 11:21:08.613 +0000 UTC",
                                      std::to_string(rows[i].id), rows[i].digest, rows[i].text}))
        << i;
  }

  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type and keeps the mode bits. Since 0600 grants nothing to group or
  // others, a umask that only clears their bits leaves it unchanged.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(QueryLogTest, AppendsToAnExistingFile) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/queries.csv";
  // The file is made without logQuery, so the test shows that opening keeps the earlier content
  // and puts the new row after it.
  ASSERT_EQ(system(("printf 'earlier,row\\n' > '" + path + "'").c_str()), 0);
  logQuery(*Ev(7, "d", "t"), path);
  EXPECT_EQ(testutil::ReadFile(path), "earlier,row\n2019-03-18 11:21:08.613 +0000 UTC,7,d,t\n");
}

// An event of a server log line that kept the zone its time was written in.
class ZonedEvent final : public query::QueryEvent, public EventWithZone {
 public:
  // QueryEvent and EventWithZone are unrelated bases. logQuery receives the first and reaches the
  // second by dynamic_cast, which works because this class derives publicly from both.
  ZonedEvent(std::shared_ptr<queryevent::QueryEvent> e, Zone zone)
      : e_(std::move(e)), zone_(std::move(zone)) {}
  Zone TimestampZone() const override { return zone_; }

  // From here on each call is passed to the wrapped event, which e_ keeps alive as long as this
  // object.
  std::string_view Action() const override { return e_->Action(); }
  uint64_t AffectedRows() const override { return e_->AffectedRows(); }
  std::string_view ApplicationName() const override { return e_->ApplicationName(); }
  bool BadIndexFlag() const override { return e_->BadIndexFlag(); }
  std::string_view ConnectionId() const override { return e_->ConnectionId(); }
  std::string_view Database() const override { return e_->Database(); }
  std::string_view Digest() const override { return e_->Digest(); }
  bool DigestIsTruncated() const override { return e_->DigestIsTruncated(); }
  kit::Duration Duration() const override { return e_->Duration(); }
  std::string_view Error() const override { return e_->Error(); }
  uint64_t ExaminedRows() const override { return e_->ExaminedRows(); }
  bool IsBlacklisted() const override { return e_->IsBlacklisted(); }
  bool IsCursorOp() const override { return e_->IsCursorOp(); }
  kit::Duration LockTime() const override { return e_->LockTime(); }
  bool NoIndexFlag() const override { return e_->NoIndexFlag(); }
  std::string_view Origin() const override { return e_->Origin(); }
  uint64_t QueryID() const override { return e_->QueryID(); }
  uint64_t SentRows() const override { return e_->SentRows(); }
  bool SlowQueryFlag() const override { return e_->SlowQueryFlag(); }
  const std::vector<digest::Tag>& Tags() const override { return e_->Tags(); }
  std::string_view Text() const override { return e_->Text(); }
  std::string_view TextEmptyReason() const override { return e_->TextEmptyReason(); }
  bool TextIsEmpty() const override { return e_->TextIsEmpty(); }
  kit::WallTime Timestamp() const override { return e_->Timestamp(); }
  std::string_view User() const override { return e_->User(); }
  std::string_view Verb() const override { return e_->Verb(); }
  uint32_t Warnings() const override { return e_->Warnings(); }

 private:
  std::shared_ptr<queryevent::QueryEvent> e_;
  Zone zone_;
};

// A JSON line's +00:00 is UTC; a text log's zone keeps its name; an offset alone is its name.
TEST(QueryLogTest, TimesAreWrittenInTheEventsOwnZone) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/queries.csv";
  // The three events share one instant, so just the zone can change the text: 11:21:08.613 less
  // four hours is 07:21:08.613.
  logQuery(ZonedEvent(Ev(1, "d", "t"), {0, ""}), path);
  logQuery(ZonedEvent(Ev(2, "d", "t"), {-4 * 3600, "EDT"}), path);
  logQuery(ZonedEvent(Ev(3, "d", "t"), {-4 * 3600, ""}), path);
  EXPECT_EQ(testutil::ReadFile(path),
            "2019-03-18 11:21:08.613 +0000 UTC,1,d,t\n"
            "2019-03-18 07:21:08.613 -0400 EDT,2,d,t\n"
            "2019-03-18 07:21:08.613 -0400 -0400,3,d,t\n");
}

// A symbolic link (to a file the agent could write), a FIFO or a directory at the path is
// refused with one WARN line; the stage writes no rows and runs on.
TEST(QueryLogTest, RefusesWhatIsNotARegularFile) {
  testutil::TempDir dir;
  const std::string victim = dir.path() + "/victim";
  ASSERT_EQ(system(("printf 'keep\\n' > '" + victim + "'").c_str()), 0);
  const std::string link = dir.path() + "/link.csv";
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  const std::string fifo = dir.path() + "/fifo.csv";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing_dir = dir.path() + "/no/such/dir.csv";

  // All four fail in open itself: the link because of O_NOFOLLOW, the FIFO because it has no
  // reader, the directory because it cannot be opened for writing, and the last because its parent
  // directory does not exist.
  for (const std::string& path : {link, fifo, dir.path(), missing_dir}) {
    log::ScopedCapture capture;
    kit::FakeClock clock(kT);
    testutil::Queue queue;
    Settings s;
    s.seed = 1;
    s.query_log = path;
    SampleChan samples(10);
    Stage stage(queue.get(), &samples, nullptr, false, s, clock);
    // Three events but one warning: the writer remembers that this path failed, so ids 2 and 3
    // return without a new attempt.
    for (uint64_t id = 1; id <= 3; ++id) stage.Handle(*Ev(id, "c.find()", "{}"));

    // The digests are queued and the samples sent although no row could be written.
    EXPECT_EQ(queue.KnownIds(), "1 2 3") << path;
    EXPECT_EQ(samples.Len(), 3u) << path;
    std::vector<std::string> lines;
    for (const std::string& line : capture.LinesWithoutPid()) {
      if (line.starts_with("[WARN]")) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 1u) << path;
    EXPECT_THAT(lines[0], ::testing::StartsWith("[WARN] query log disabled: ")) << path;
    EXPECT_THAT(lines[0], ::testing::HasSubstr(path));
  }
  EXPECT_EQ(testutil::ReadFile(victim), "keep\n");
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report on the victim file.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Through the stage and the digest queue: one row per new query id, none in dry-run.
TEST(QueryLogTest, OneRowPerNewQueryId) {
  testutil::TempDir dir;
  kit::FakeClock clock(kT);
  testutil::Queue queue;
  Settings s;
  s.seed = 1;
  s.query_log = dir.path() + "/queries.csv";
  // Without a sample channel Handle returns right after registering the digest, so the filters
  // play no part in which rows appear.
  Stage stage(queue.get(), nullptr, nullptr, false, s, clock);
  // The repeats of 11 and 12 are already known to the queue, which leaves three rows. Each id is
  // also added to the time in seconds, so id 11 prints as 11:21:19.
  for (uint64_t id : {11, 12, 11, 11, 13, 12}) {
    stage.Handle(*Ev(id, "c.find(id:" + std::to_string(id) + ")", "{}", kT + seconds(id)));
  }
  stage.Handle(*Ev(14, "", "{}"));  // no digest: not queued, no row

  // The first stage holds its own copy of the settings, so this change reaches only the one built
  // next. Id 15 is new to the shared queue, so a missing row comes from dry-run and not from a
  // known digest.
  s.dry_run = true;
  Stage dry(queue.get(), nullptr, nullptr, false, s, clock);
  dry.Handle(*Ev(15, "c.find(id:15)", "{}"));

  EXPECT_EQ(testutil::ReadFile(s.query_log),
            "2019-03-18 11:21:19 +0000 UTC,11,c.find(id:11),{}\n"
            "2019-03-18 11:21:20 +0000 UTC,12,c.find(id:12),{}\n"
            "2019-03-18 11:21:21 +0000 UTC,13,c.find(id:13),{}\n");
}

// A write that fails (the file size limit) is logged at DEBUG and the stage goes on.
TEST(QueryLogTest, AFailedWriteIsLoggedAndTheStageGoesOn) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/queries.csv";
  // Must come before the limit is set: the writer keeps this descriptor, and the stage below uses
  // the same path, so what fails later is the write and not the opening.
  logQuery(*Ev(1, "d", "t"), path);  // opens the file
  const off_t size = static_cast<off_t>(testutil::ReadFile(path).size());

  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore = {}, old_action = {};
  // By default SIGXFSZ ends the process. When it is ignored, the write returns an error instead.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit capped = saved;
  // The cap equals the present file size, so an appended row cannot get even one byte in. Only the
  // soft limit is lowered, which lets the process raise it again afterwards.
  capped.rlim_cur = static_cast<rlim_t>(size);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &capped), 0);

  log::ScopedCapture capture;
  kit::FakeClock clock(kT);
  testutil::Queue queue;
  Settings s;
  s.seed = 1;
  s.query_log = path;
  SampleChan samples(10);
  Stage stage(queue.get(), &samples, nullptr, false, s, clock);
  stage.Handle(*Ev(77, "c.find()", "{}"));

  // The limit and the signal action hold for the whole process, so both are put back before the
  // checks.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old_action, nullptr);

  std::vector<std::string> debug;
  // The stage has other DEBUG lines, such as the one for a captured sample, so the lines are
  // picked by their prefix.
  for (const std::string& line : capture.LinesWithoutPid()) {
    if (line.starts_with("[DEBUG] Couldn't")) debug.push_back(line);
  }
  EXPECT_THAT(debug, ElementsAre("[DEBUG] Couldn't log query 77"));
  EXPECT_EQ(samples.Len(), 1u);
  EXPECT_EQ(queue.KnownIds(), "77");
}

}  // namespace
}  // namespace tq::samplestats
