#include "runtime/afd/tracker/tracker.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/capture.h"
#include "foundation/polytick/ticker.h"
#include "foundation/uuid/uuid.h"
#include "kit/clock.h"
#include "kit/executor.h"
#include "transport/api/json.h"
#include "transport/checkin/checkin.h"

namespace tq::tracker {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr kit::Duration kInterlude = std::chrono::minutes(2);

// Polls `done` for up to 10 s of real time.
bool WaitUntil(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string Json(const api::Event& e) {
  kit::Result<std::string> j = api::EncodeJson(e);
  return j.ok() ? *j : "<" + j.error().text() + ">";
}

// Whether this host lets a process watch a directory (its inotify instances may run out).
bool CanWatchDirectories() {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

api::Event NewEvent(uint32_t start, std::string category = "stall") {
  api::Event e;
  e.Start = ts::Ts(start);
  e.UUID = uuid::Rand(16);
  e.Host = 7;
  e.Type = "mongo Stall";
  e.Category = std::move(category);
  e.Duration = 3;
  e.Level = "warn";
  e.Score = 12.5;
  e.Message = "mongo Stall - Duration 3.00s, Severity 12.50";
  return e;
}

std::string TempDir() {
  char tmpl[] = "/tmp/afd_tracker_XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  return d == nullptr ? std::string() : std::string(d);
}

// The agents of one host: one fake clock and one ticker, and a tracker per agent on the shared
// directory. Step() delivers one tick and returns once every loop has handled it.
class Host {
 public:
  struct Agent {
    EventChan faults{5};
    EventChan foreign{5};
    std::optional<polytick::Subscriber> record;
    std::optional<polytick::Subscriber> detect;
    std::atomic<int> record_ticks{0};
    std::atomic<int> detect_ticks{0};
    int detect_missed = 0;  // ticks the test expects the detect loop not to finish
    Tracker tracker;

    std::string FaultPath(const api::Event& e) const {
      return tracker.NotifyDir + "/" + tracker.FileNameFor(e.UUID);
    }
    // Every event passed on so far.
    std::vector<api::Event> Forwarded() {
      std::vector<api::Event> got;
      api::Event e;
      while (foreign.TryRecv(&e) == kit::RecvStatus::kValue) got.push_back(e);
      return got;
    }
  };

  // With an executor, the trackers' loops run as its tasks.
  explicit Host(std::string dir, kit::Executor* executor = nullptr)
      : dir_(std::move(dir)), executor_(executor) {
    ticker_ = std::move(polytick::New(seconds(1), kit::Duration(-1), clock_)).value();
  }
  ~Host() {
    ticker_->Stop();
    for (auto& a : agents_) a->tracker.Wait();
  }

  Agent& AddAgent(const std::string& name, std::optional<std::string> dir = std::nullopt) {
    auto a = std::make_unique<Agent>();
    Agent* raw = a.get();
    a->tracker.NotifyDir = dir.value_or(dir_);
    a->tracker.Interlude = kInterlude;
    a->tracker.FaultFileName = name + "-%s.fault";
    a->tracker.AgentName = name;
    a->tracker.TickHandledForTesting = [raw](std::string_view loop) {
      ++(loop == kRecordName ? raw->record_ticks : raw->detect_ticks);
    };
    a->record.emplace(ticker_->Subscribe(name + ".faultTracker1"));
    a->detect.emplace(ticker_->Subscribe(name + ".faultTracker2"));
    a->record->C();  // started now, so that no tick misses a loop that is still starting
    a->detect->C();
    if (executor_ != nullptr) {
      a->tracker.Start(*executor_, *a->record, *a->detect, a->faults, a->foreign);
    } else {
      a->tracker.Start(*a->record, *a->detect, a->faults, a->foreign);
    }
    agents_.push_back(std::move(a));
    return *agents_.back();
  }

  // One tick, handled by every loop.
  void Step() {
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    clock_.Advance(seconds(1));
    ++steps_;
    for (auto& a : agents_) {
      ASSERT_TRUE(WaitUntil([&] {
        return a->record_ticks == steps_ && a->detect_ticks + a->detect_missed == steps_;
      })) << "tick "
          << steps_;
    }
  }
  void Steps(int n) {
    for (int i = 0; i < n; ++i) Step();
  }

  kit::FakeClock& clock() { return clock_; }
  polytick::Ticker& ticker() { return *ticker_; }
  uint32_t NowSeconds() const { return ts::FromTime(clock_.Now()).value(); }

 private:
  std::string dir_;
  kit::Executor* executor_;
  kit::FakeClock clock_;
  std::shared_ptr<polytick::Ticker> ticker_;
  std::vector<std::unique_ptr<Agent>> agents_;
  int steps_ = 0;
};

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    checkin::ResetForTesting();
    dir_ = TempDir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Sends `e` to the record loop and waits until its fault file is there.
  static void Record(Host::Agent& a, const api::Event& e) {
    a.faults.Send(e);
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(a.FaultPath(e)); })) << e.UUID;
  }

  std::string dir_;
};

TEST_F(TrackerTest, RecordLoopWritesRecentFaultsAsOneJsonLineEach) {
  log::ScopedCapture logs;
  Host host(dir_);
  Host::Agent& a = host.AddAgent("tq-mongo-metrics");

  const api::Event ancient = NewEvent(1);  // before the first tick every fault is recent
  Record(a, ancient);

  host.Step();
  const uint32_t now = host.NowSeconds();
  const api::Event too_old = NewEvent(now - 121);
  const api::Event oldest_kept = NewEvent(now - 120);  // start + interlude == now: kept
  a.faults.Send(too_old);
  Record(a, oldest_kept);
  host.Steps(8);  // the agent's own detect loop never touches its files

  EXPECT_THAT(Names(dir_), UnorderedElementsAre("tq-mongo-metrics-" + ancient.UUID + ".fault",
                                                "tq-mongo-metrics-" + oldest_kept.UUID + ".fault"));
  for (const api::Event& e : {ancient, oldest_kept}) {
    const std::string path = a.FaultPath(e);
    EXPECT_EQ(Slurp(path), Json(e) + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    api::Event back;
    ASSERT_TRUE(api::DecodeJson(Slurp(path), back).ok());
    EXPECT_EQ(Json(back), Json(e));
  }
  EXPECT_THAT(a.Forwarded(), IsEmpty());
  EXPECT_THAT(logs.LinesWithoutPid(),
              Contains("[DEBUG] fault is too old, ignoring: api.Event" + Json(too_old)));
  EXPECT_THAT(logs.LinesWithoutPid(),
              Contains("[DEBUG] fault is recent (1970-01-01 00:00:01 +0000 UTC "
                       "now:0001-01-01 00:00:00 +0000 UTC): api.Event" +
                       Json(ancient)));
}

TEST_F(TrackerTest, RecordLoopReplacesLeftoversAndRefusesLinks) {
  log::ScopedCapture logs(log::kWarn);
  Host host(dir_);
  Host::Agent& a = host.AddAgent("tq-mongo-metrics");

  // A longer temporary file left by a crash: emptied before the write.
  const api::Event leftover = NewEvent(1);
  Put(a.FaultPath(leftover) + ".tmp", std::string(4000, 'x'));
  ::chmod((a.FaultPath(leftover) + ".tmp").c_str(), 0644);
  Record(a, leftover);
  EXPECT_EQ(Slurp(a.FaultPath(leftover)), Json(leftover) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(a.FaultPath(leftover).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A link in place of the temporary file is not followed.
  const api::Event linked = NewEvent(2);
  const std::string victim = dir_ + "/victim";
  Put(victim, "keep");
  ASSERT_EQ(::symlink(victim.c_str(), (a.FaultPath(linked) + ".tmp").c_str()), 0);
  a.faults.Send(linked);
  ASSERT_TRUE(WaitUntil([&] { return !logs.Lines().empty(); }));
  EXPECT_THAT(logs.LinesWithoutPid(), ElementsAre("[WARN] open " + a.FaultPath(linked) +
                                                  ".tmp: too many levels of symbolic links"));
  EXPECT_EQ(Slurp(victim), "keep");
  EXPECT_FALSE(fs::exists(a.FaultPath(linked)));
}

TEST_F(TrackerTest, RecordLoopLogsAFailedWriteAndGoesOn) {
  log::ScopedCapture logs(log::kWarn);
  Host host(dir_);
  Host::Agent& a = host.AddAgent("tq-mongo-metrics", dir_ + "/missing");
  const api::Event lost = NewEvent(1);
  a.faults.Send(lost);
  ASSERT_TRUE(WaitUntil([&] { return !logs.Lines().empty(); }));
  EXPECT_THAT(logs.LinesWithoutPid(),
              ElementsAre("[WARN] open " + dir_ + "/missing/tq-mongo-metrics-" + lost.UUID +
                          ".fault.tmp: no such file or directory"));

  ASSERT_TRUE(fs::create_directory(dir_ + "/missing"));
  Record(a, NewEvent(2));  // no tick yet: recent
}

// Two agents of the family on one directory: each passes on the other's fault once and
// removes its file on the first tick more than 5 s after it first saw it.
TEST_F(TrackerTest, AgentsPassOnEachOthersFaultsOnceAndRemoveTheFiles) {
  log::ScopedCapture logs(log::kInfo);
  Host host(dir_);
  Host::Agent& mongo = host.AddAgent("tq-mongo-metrics");
  Host::Agent& other = host.AddAgent("tq-other-agent");
  const api::Event from_mongo = NewEvent(1);
  const api::Event from_other = NewEvent(2, "pile-up");
  Record(mongo, from_mongo);
  Record(other, from_other);

  host.Step();  // first sight
  std::vector<api::Event> to_other = other.Forwarded();
  std::vector<api::Event> to_mongo = mongo.Forwarded();
  ASSERT_EQ(to_other.size(), 1u);
  ASSERT_EQ(to_mongo.size(), 1u);
  EXPECT_EQ(Json(to_other[0]), Json(from_mongo));
  EXPECT_EQ(Json(to_mongo[0]), Json(from_other));

  host.Steps(5);  // 5 s after the first sight: still there
  EXPECT_EQ(Names(dir_).size(), 2u);
  host.Step();  // 6 s: removed
  EXPECT_THAT(Names(dir_), IsEmpty());
  host.Steps(3);
  EXPECT_THAT(other.Forwarded(), IsEmpty());
  EXPECT_THAT(mongo.Forwarded(), IsEmpty());
  EXPECT_THAT(logs.LinesWithoutPid(),
              UnorderedElementsAre(
                  "[INFO] acknowledged fault tq-mongo-metrics-" + from_mongo.UUID + ".fault",
                  "[INFO] acknowledged fault tq-other-agent-" + from_other.UUID + ".fault"));
}

// The loops as tasks of an executor: the same passing on and removal, and the stop of the
// ticks ends every loop, each checked in as exited.
TEST_F(TrackerTest, LoopsOnAnExecutorPassOnEachOthersFaultsAndEndWithTheTicks) {
  std::shared_ptr<checkin::State> detect = checkin::StartWithTimeout(kDetectName, {});
  std::shared_ptr<checkin::State> record = checkin::StartWithTimeout(kRecordName, {});
  kit::Executor executor({});
  {
    Host host(dir_, &executor);
    Host::Agent& mongo = host.AddAgent("tq-mongo-metrics");
    Host::Agent& other = host.AddAgent("tq-other-agent");
    const api::Event from_mongo = NewEvent(1);
    const api::Event from_other = NewEvent(2, "pile-up");
    Record(mongo, from_mongo);
    Record(other, from_other);

    host.Step();
    std::vector<api::Event> to_other = other.Forwarded();
    std::vector<api::Event> to_mongo = mongo.Forwarded();
    ASSERT_EQ(to_other.size(), 1u);
    ASSERT_EQ(to_mongo.size(), 1u);
    EXPECT_EQ(Json(to_other[0]), Json(from_mongo));
    EXPECT_EQ(Json(to_mongo[0]), Json(from_other));
    host.Steps(5);
    EXPECT_EQ(Names(dir_).size(), 2u);
    host.Step();
    EXPECT_THAT(Names(dir_), IsEmpty());
    EXPECT_EQ(detect->Get(), "OK");
  }  // stops the ticker and waits for the loops
  EXPECT_EQ(detect->Get(), "ExitedOK");
  EXPECT_EQ(record->Get(), "ExitedOK");
}

TEST_F(TrackerTest, DetectLoopSkipsOldBrokenAndSpecialFilesAndStillRemovesThem) {
  log::ScopedCapture logs(log::kWarn);
  Host host(dir_);
  Host::Agent& a = host.AddAgent("tq-mongo-metrics");

  const api::Event good = NewEvent(5);
  Put(dir_ + "/peer-1.fault", "{\"start\": 1, \"uuid\":");
  Put(dir_ + "/peer-2.fault", Json(NewEvent(3)) + "\n");
  const kit::WallTime old = host.clock().Now() - kInterlude - seconds(1);  // the tick comes 1 s on
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ts::FromTime(old).value()), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ + "/peer-2.fault").c_str(), times, 0), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/peer-3.fault").c_str(), 0600), 0);
  Put(dir_ + "/elsewhere", Json(NewEvent(4)));
  ASSERT_EQ(::symlink((dir_ + "/elsewhere").c_str(), (dir_ + "/peer-4.fault").c_str()), 0);
  Put(dir_ + "/peer-5.fault", Json(good) + "\n");
  Put(dir_ + "/peer-6.fault.tmp", Json(NewEvent(6)));

  host.Step();
  std::vector<api::Event> got = a.Forwarded();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Json(got[0]), Json(good));
  EXPECT_THAT(
      logs.LinesWithoutPid(),
      ElementsAre("[WARN] Couldn't unmarshall JSON for fault file peer-1.fault: "
                  "unexpected EOF",
                  "[WARN] read " + dir_ + "/peer-3.fault: not a regular file",
                  "[WARN] open " + dir_ + "/peer-4.fault: too many levels of symbolic links"));

  host.Steps(6);
  EXPECT_THAT(Names(dir_), ElementsAre("elsewhere", "peer-6.fault.tmp"));
  EXPECT_THAT(a.Forwarded(), IsEmpty());
  EXPECT_EQ(logs.Lines().size(), 3u);  // each file was read once
}

TEST_F(TrackerTest, FullChannelLeavesTheFileForTheNextTick) {
  log::ScopedCapture logs;
  Host host(dir_);
  Host::Agent& a = host.AddAgent("tq-mongo-metrics");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(a.foreign.TrySend(api::Event{}));
  const api::Event e = NewEvent(1);
  Put(dir_ + "/peer.fault", Json(e));

  host.Step();
  EXPECT_THAT(logs.LinesWithoutPid(),
              Contains("[DEBUG] couldn't send fault notification to channel"));
  EXPECT_EQ(a.Forwarded().size(), 5u);  // the fillers only

  host.Step();  // seen anew
  std::vector<api::Event> got = a.Forwarded();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Json(got[0]), Json(e));
  host.Steps(5);
  EXPECT_TRUE(fs::exists(dir_ + "/peer.fault"));  // 5 s after the second sight
  host.Step();
  EXPECT_FALSE(fs::exists(dir_ + "/peer.fault"));
  EXPECT_THAT(a.Forwarded(), IsEmpty());
}

// The warning of a directory that cannot be listed.
std::string CannotList(const std::string& dir, const std::string& cause) {
  return "[WARN] fault files: cannot list folder " + dir +
         " (where the agents on this host exchange fault files): open " + dir + ": " + cause;
}

// A directory that cannot be listed (a fresh host without its log directory) checks in "Error"
// at every tick, but its warning, which names what the directory is for, comes at once and
// then after 2, 4, 8, ... s, and at once again for another cause. Its return is logged once,
// and a failure after it is logged at once.
TEST_F(TrackerTest, UnlistableDirectoryIsLoggedWithBackOffAndItsReturnOnce) {
  std::shared_ptr<checkin::State> detect = checkin::StartWithTimeout(kDetectName, {});
  std::shared_ptr<checkin::State> record = checkin::StartWithTimeout(kRecordName, {});
  log::ScopedCapture logs(log::kInfo);
  Host host(dir_);
  const std::string later = dir_ + "/later";
  Host::Agent& a = host.AddAgent("tq-mongo-metrics", later);

  std::vector<int> warned_at;
  for (int tick = 1; tick <= 40; ++tick) {
    host.Step();
    EXPECT_EQ(detect->Get(), "Error") << tick;
    for (const std::string& line : logs.LinesWithoutPid()) {
      EXPECT_EQ(line, CannotList(later, "no such file or directory"));
      warned_at.push_back(tick);
    }
    logs.Clear();
  }
  // Each warning is due once the wait after the one before (2, 4, 8, 16 s) has passed.
  EXPECT_THAT(warned_at, ElementsAre(1, 4, 9, 18, 35));
  EXPECT_EQ(record->Get(), "OK");

  Put(later, "a file in the folder's place");
  host.Steps(2);
  EXPECT_THAT(logs.LinesWithoutPid(), ElementsAre(CannotList(later, "not a directory")));
  logs.Clear();
  ASSERT_TRUE(fs::remove(later));

  ASSERT_TRUE(fs::create_directory(later));
  Put(later + "/peer.fault", Json(NewEvent(1)));
  host.Step();
  EXPECT_EQ(detect->Get(), "OK");
  EXPECT_EQ(a.Forwarded().size(), 1u);
  host.Steps(3);
  EXPECT_THAT(logs.LinesWithoutPid(),
              ElementsAre("[INFO] fault files: folder " + later + " can be listed again",
                          "[INFO] acknowledged fault peer.fault"));
  logs.Clear();

  fs::remove_all(later);
  host.Steps(2);
  EXPECT_EQ(detect->Get(), "Error");
  EXPECT_THAT(logs.LinesWithoutPid(), ElementsAre(CannotList(later, "no such file or directory")));
}

// A directory that held nothing to follow is listed again only once its entries or the
// directory itself change; writes to a file in it (the agents' logs) are no change. A fault
// file then put in it is passed on at the next tick.
TEST_F(TrackerTest, QuietDirectoryIsListedAgainOnlyOnceItChanges) {
  if (!CanWatchDirectories()) GTEST_SKIP() << "no inotify here: every tick lists";
  std::shared_ptr<checkin::State> detect = checkin::StartWithTimeout(kDetectName, {});
  Host host(dir_);
  Host::Agent& a = host.AddAgent("tq-mongo-metrics");
  Put(dir_ + "/agent.log", "a line\n");  // nothing to follow
  host.Step();
  std::ofstream(dir_ + "/agent.log", std::ios::app) << "another line\n";
  ASSERT_EQ(::chmod((dir_ + "/agent.log").c_str(), 0640), 0);
  host.Steps(3);
  EXPECT_EQ(a.tracker.ListingsForTesting(), 1);
  EXPECT_EQ(detect->Get(), "OK");

  ASSERT_EQ(::chmod(dir_.c_str(), 0750), 0);  // a change of mode is a change too
  host.Step();
  EXPECT_EQ(a.tracker.ListingsForTesting(), 2);

  const api::Event e = NewEvent(1);
  Put(dir_ + "/peer.fault", Json(e));
  host.Step();
  std::vector<api::Event> got = a.Forwarded();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Json(got[0]), Json(e));
  host.Steps(2);  // a file seen is followed: listed at every tick
  EXPECT_EQ(a.tracker.ListingsForTesting(), 5);
}

// What may become of the path to a quiet, watched directory. `path` is the path the tracker is
// handed, under the row's own folder; "link" starts as a link to the folder "first". `move`
// makes the path lead to another directory and gives it, or "" when the path now leads to none.
// When a row has `away`, the path then leads away from that directory for a tick, and `back`
// makes it lead there again; `away` gives where the directory left is meanwhile.
struct PathMove {
  const char* name;
  const char* path;
  std::function<std::string(const std::string& root, int round)> move;
  std::function<std::string(const std::string& root, int round)> away = nullptr;
  std::function<void(const std::string& root, int round)> back = nullptr;
};

// Points the link `root`/link at `root`/`target`, made anew, in one step as `ln -sfn` would.
std::string PointLink(const std::string& root, const std::string& target) {
  fs::create_directory(root + "/" + target);
  fs::create_directory_symlink(target, root + "/link.new");
  fs::rename(root + "/link.new", root + "/link");
  return root + "/" + target;
}

// Renames `what` away, and makes `path` anew.
std::function<std::string(const std::string&, int)> RenamedAway(std::string what,
                                                                std::string path) {
  return [what, path](const std::string& root, int round) {
    fs::rename(root + "/" + what, root + "/" + what + std::to_string(round));
    fs::create_directories(root + "/" + path);
    return root + "/" + path;
  };
}

// However the path comes to lead elsewhere, the next tick lists what it leads to now: a fault
// file put there is passed on at once (a peer removes its file a few seconds on), and a path
// that leads nowhere checks in "Error". A path that leads away and back within those seconds
// passes nothing on again: a name is forgotten only once its file is gone from the directory
// it was seen in (in the second round it is removed while the path leads away). Each row moves
// the path twice.
TEST_F(TrackerTest, PathLeadingElsewhereIsListedAtTheNextTick) {
  const bool watchable = CanWatchDirectories();
  const PathMove rows[] = {
      {"directory renamed and made anew", "logs", RenamedAway("logs", "logs")},
      {"directory removed and made anew", "logs",
       [](const std::string& root, int) {
         fs::remove_all(root + "/logs");
         fs::create_directory(root + "/logs");
         return root + "/logs";
       }},
      {"link re-pointed", "link",
       [](const std::string& root, int round) {
         return PointLink(root, "next" + std::to_string(round));
       }},
      {"parent renamed", "parent/logs", RenamedAway("parent", "parent/logs")},
      {"path removed", "link",
       [](const std::string& root, int) {
         fs::remove(root + "/link");  // the directory stays, out of the path's reach
         return std::string();
       }},
      {"away and back (link re-pointed): passed on once", "link",
       [](const std::string& root, int round) {
         return PointLink(root, "next" + std::to_string(round));
       },
       [](const std::string& root, int round) {
         PointLink(root, "away" + std::to_string(round));
         return root + "/next" + std::to_string(round);
       },
       [](const std::string& root, int round) { PointLink(root, "next" + std::to_string(round)); }},
      {"away and back (parent renamed): passed on once", "parent/logs",
       RenamedAway("parent", "parent/logs"),
       [](const std::string& root, int round) {
         const std::string aside = root + "/parent.away" + std::to_string(round);
         fs::rename(root + "/parent", aside);
         fs::create_directories(root + "/parent/logs");
         return aside + "/logs";
       },
       [](const std::string& root, int round) {
         fs::remove_all(root + "/parent");
         fs::rename(root + "/parent.away" + std::to_string(round), root + "/parent");
       }},
  };
  // A row's failed assertion ends that row only.
  const auto move_twice = [&](const PathMove& row) {
    checkin::ResetForTesting();
    std::shared_ptr<checkin::State> detect = checkin::StartWithTimeout(kDetectName, {});
    log::ScopedCapture logs(log::kWarn);
    const std::string root = dir_ + "/" + row.name;
    ASSERT_TRUE(fs::create_directory(root));
    const std::string path = root + "/" + row.path;
    if (std::string_view(row.path) == "link") {
      PointLink(root, "first");
    } else {
      fs::create_directories(path);
    }
    Host host(path);
    Host::Agent& a = host.AddAgent("tq-mongo-metrics");
    host.Steps(2);

    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      if (watchable) {  // quiet: only the path's move can tell of the fault below
        const int64_t listed = a.tracker.ListingsForTesting();
        host.Step();
        ASSERT_EQ(a.tracker.ListingsForTesting(), listed);
      }
      std::string now_at = row.move(root, round);
      if (now_at.empty()) {
        host.Step();
        EXPECT_EQ(detect->Get(), "Error");
        EXPECT_THAT(logs.LinesWithoutPid(),
                    ElementsAre(CannotList(path, "no such file or directory")));
        logs.Clear();
        now_at = PointLink(root, "back" + std::to_string(round));  // the path is back
      }
      // Nothing else happens in the directory: the fault file arrives whole, by a rename.
      const api::Event e = NewEvent(round + 1);
      Put(root + "/staged", Json(e));
      fs::rename(root + "/staged", now_at + "/peer.fault");
      host.Step();
      std::vector<api::Event> got = a.Forwarded();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(Json(got[0]), Json(e));
      EXPECT_EQ(detect->Get(), "OK");
      if (row.away) {
        const std::string left_at = row.away(root, round);
        host.Step();
        EXPECT_EQ(a.tracker.RememberedForTesting(), 1u);  // kept for the directory left
        if (round == 1) {
          ASSERT_TRUE(fs::remove(left_at + "/peer.fault"));
        }
        row.back(root, round);
        host.Step();
        EXPECT_THAT(a.Forwarded(), IsEmpty());
        EXPECT_EQ(a.tracker.RememberedForTesting(), round == 0 ? 1u : 0u);
        EXPECT_EQ(detect->Get(), "OK");
      }
      fs::remove(now_at + "/peer.fault");
      host.Steps(2);  // gone: forgotten, and the directory quiet again
      EXPECT_EQ(a.tracker.RememberedForTesting(), 0u);
    }
    EXPECT_THAT(logs.Lines(), IsEmpty());
  };
  for (const PathMove& row : rows) {
    SCOPED_TRACE(row.name);
    move_twice(row);
  }
}

// The names of a directory the path has left for good are kept only while their files could
// be passed on: once a file is older than the interlude its name goes, and a path that comes
// back then only sees the file anew, too old to pass on, and removes it.
TEST_F(TrackerTest, DirectoryLeftForGoodIsForgottenOnceItsFilesAreTooOld) {
  PointLink(dir_, "first");
  Host host(dir_ + "/link");
  Host::Agent& a = host.AddAgent("tq-mongo-metrics");
  const std::string file = dir_ + "/first/peer.fault";
  Put(file, Json(NewEvent(1)));
  const uint32_t modified = host.NowSeconds() - 9;  // 10 s old at the first tick
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(modified), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  host.Step();
  ASSERT_EQ(a.Forwarded().size(), 1u);

  PointLink(dir_, "second");
  while (host.NowSeconds() < modified + 120) {
    host.Step();
    ASSERT_EQ(a.tracker.RememberedForTesting(), 1u) << host.NowSeconds() - modified;
  }
  host.Step();  // older than the interlude
  EXPECT_EQ(a.tracker.RememberedForTesting(), 0u);

  PointLink(dir_, "first");
  host.Steps(6);
  EXPECT_TRUE(fs::exists(file));
  host.Step();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_THAT(a.Forwarded(), IsEmpty());
}

// The end of either loop ends the other: here the fault channel closes, the record loop
// returns and closes the detect loop's ticks; both unsubscribe and check in "Exited".
TEST_F(TrackerTest, ClosingTheFaultChannelEndsBothLoops) {
  std::shared_ptr<checkin::State> detect = checkin::StartWithTimeout(kDetectName, {});
  std::shared_ptr<checkin::State> record = checkin::StartWithTimeout(kRecordName, {});
  Host host(dir_);
  Host::Agent& a = host.AddAgent("tq-mongo-metrics");
  host.Step();
  a.faults.Close();
  a.tracker.Wait();
  EXPECT_EQ(detect->Get(), "ExitedOK");
  EXPECT_EQ(record->Get(), "ExitedOK");
  EXPECT_FALSE(host.ticker().IsSubscribed("tq-mongo-metrics.faultTracker1"));
  EXPECT_FALSE(host.ticker().IsSubscribed("tq-mongo-metrics.faultTracker2"));
}

// A panic in a loop (here: a closed channel for other agents' faults) reruns that loop on the
// same subscriptions; the other loop carries on.
TEST_F(TrackerTest, PanicReRunsTheLoopWithoutEndingTheOther) {
  std::shared_ptr<checkin::State> detect = checkin::StartWithTimeout(kDetectName, {});
  Host host(dir_);
  Host::Agent& a = host.AddAgent("tq-mongo-metrics");
  a.foreign.Close();
  Put(dir_ + "/peer.fault", Json(NewEvent(1)));
  a.detect_missed = 1;
  host.Step();  // the hand-over panics
  ASSERT_TRUE(WaitUntil([&] { return detect->Get() == "ExitedOK"; })) << detect->Get();
  host.Step();  // the file is known: nothing is handed over
  EXPECT_EQ(detect->Get(), "OK");
  host.Steps(5);
  EXPECT_FALSE(fs::exists(dir_ + "/peer.fault"));
  Record(a, NewEvent(host.NowSeconds()));
  EXPECT_TRUE(host.ticker().IsSubscribed("tq-mongo-metrics.faultTracker1"));
  EXPECT_TRUE(host.ticker().IsSubscribed("tq-mongo-metrics.faultTracker2"));
}

TEST(TrackerNameTest, FaultFileNameTakesTheUuid) {
  Tracker t;
  t.FaultFileName = "tq-mongo-metrics-%s.fault";
  EXPECT_EQ(t.FileNameFor("0123456789abcdef0123456789abcdef"),
            "tq-mongo-metrics-0123456789abcdef0123456789abcdef.fault");
}

// ---- Agents in separate processes ----
//
// The child runs before the parent starts any task, so that it forks a process with one
// thread; it reports through a pipe and its exit status (0 when all went as expected).

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of the child's reports
  int go = -1;   // write end of the parent's go-ahead

  void Go() {
    if (go >= 0 && ::write(go, "g", 1) == 1) ::close(go);
    go = -1;
  }
  // The next line the child reports ("" at the end).
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  // The rest of the child's reports, once it has ended; its exit status in `status`.
  std::string Finish(int* status) {
    Go();
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(out, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(out);
    ::waitpid(pid, status, 0);
    return text;
  }
};

// Forks a child that runs `body(report_fd, go_fd)`; reading go_fd blocks until the parent
// calls Child::Go.
Child Fork(const std::function<int(int report_fd, int go_fd)>& body) {
  int out[2];
  int go[2];
  if (::pipe(out) != 0 || ::pipe(go) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    ::close(go[1]);
    int code = 99;
    try {
      code = body(out[1], go[0]);
    } catch (...) {
      code = 98;
    }
    ::_exit(code);
  }
  ::close(out[1]);
  ::close(go[0]);
  return Child{pid, out[0], go[1]};
}

bool AwaitGo(int go_fd) {
  char c;
  return ::read(go_fd, &c, 1) == 1;
}

void Report(int fd, const std::string& line) {
  const std::string l = line + "\n";
  if (::write(fd, l.data(), l.size()) < 0) ::_exit(97);
}

bool HasFileOf(const std::string& dir, const std::string& agent) {
  for (const std::string& n : Names(dir)) {
    if (n.starts_with(agent + "-") && n.ends_with(".fault")) return true;
  }
  return false;
}

// Each process writes its own faults and passes on the other's, each exactly once.
TEST_F(TrackerTest, FaultFilesCrossBetweenProcessesOnce) {
  const std::string dir = dir_;
  Child child = Fork([dir](int report, int go) {
    Host host(dir);
    Host::Agent& peer = host.AddAgent("tq-peer-agent");
    for (uint32_t start : {10u, 11u}) {
      const api::Event e = NewEvent(start, "pile-up");
      peer.faults.Send(e);
      if (!WaitUntil([&] { return fs::exists(peer.FaultPath(e)); })) return 1;
    }
    Report(report, "written");
    if (!AwaitGo(go) || !HasFileOf(dir, "tq-mongo-metrics")) return 2;
    for (int i = 0; i < 9; ++i) {
      host.Step();
      for (const api::Event& e : peer.Forwarded()) Report(report, e.UUID);
    }
    return HasFileOf(dir, "tq-mongo-metrics") ? 3 : 0;
  });
  ASSERT_GT(child.pid, 0);

  Host host(dir_);
  Host::Agent& mongo = host.AddAgent("tq-mongo-metrics");
  const api::Event mine = NewEvent(20);
  Record(mongo, mine);
  ASSERT_EQ(child.ReadLine(), "written");
  std::vector<std::string> peer_files;
  for (const std::string& n : Names(dir_)) {
    if (n.starts_with("tq-peer-agent-")) peer_files.push_back(n);
  }
  ASSERT_EQ(peer_files.size(), 2u);
  child.Go();  // both sides have written: both may now tick

  std::vector<std::string> forwarded;
  for (int i = 0; i < 9; ++i) {
    host.Step();
    for (const api::Event& e : mongo.Forwarded()) {
      forwarded.push_back("tq-peer-agent-" + e.UUID + ".fault");
    }
  }
  EXPECT_THAT(forwarded, UnorderedElementsAre(peer_files[0], peer_files[1]));
  EXPECT_FALSE(HasFileOf(dir_, "tq-peer-agent"));

  int status = 0;
  const std::string reports = child.Finish(&status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(reports, mine.UUID + "\n");
}

// A file this agent cannot remove (another user's, in a directory it may not write) is passed
// on once, not again each time its removal fails.
TEST_F(TrackerTest, UnremovableFileIsPassedOnOnlyOnce) {
  const api::Event e = NewEvent(1);
  Put(dir_ + "/peer.fault", Json(e));
  ::chmod((dir_ + "/peer.fault").c_str(), 0644);
  const bool root = ::geteuid() == 0;
  ASSERT_EQ(::chmod(dir_.c_str(), root ? 0755 : 0555), 0);

  const std::string dir = dir_;
  Child child = Fork([dir, root](int report, int /*go*/) {
    if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 1;
    Host host(dir);
    Host::Agent& a = host.AddAgent("tq-mongo-metrics");
    for (int i = 0; i < 20; ++i) {
      host.Step();
      for (const api::Event& got : a.Forwarded()) Report(report, got.UUID);
    }
    return 0;
  });
  ASSERT_GT(child.pid, 0);
  int status = 0;
  const std::string reports = child.Finish(&status);
  ::chmod(dir_.c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(reports, e.UUID + "\n");
  EXPECT_TRUE(fs::exists(dir_ + "/peer.fault"));
}

}  // namespace
}  // namespace tq::tracker
