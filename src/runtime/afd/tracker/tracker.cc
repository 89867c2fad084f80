#include "runtime/afd/tracker/tracker.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <set>
#include <utility>
#include <vector>

#include "foundation/common/paths.h"
#include "foundation/log/log.h"
#include "foundation/log/syserror.h"
#include "kit/blocking.h"
#include "kit/select.h"
#include "runtime/robust/robust.h"
#include "transport/api/json.h"
#include "transport/checkin/checkin.h"

namespace tq::tracker {

// Outside the anonymous namespace: it lives in the frames of the loops' coroutines, which are
// members of Tracker.
namespace frame {

// Checks in "Exited" under `name` on every way out of a loop's run.
class ExitedOnLeave {
 public:
  explicit ExitedOnLeave(std::string_view name) : name_(name) {}
  ExitedOnLeave(const ExitedOnLeave&) = delete;
  ExitedOnLeave& operator=(const ExitedOnLeave&) = delete;
  ~ExitedOnLeave() { checkin::Update(name_, "Exited", ""); }

 private:
  std::string_view name_;
};

}  // namespace frame

namespace {

constexpr std::string_view kSuffix = ".fault";
// How often a quiet directory is listed all the same.
constexpr kit::Duration kQuietListEvery = std::chrono::seconds(60);
// How often a watch is put anew while the path moves under it, before a tick gives up.
constexpr int kWatchAttempts = 3;
// A directory that cannot be listed is logged at most every 2^kUnlistedMaxExponent seconds.
constexpr int64_t kUnlistedMaxExponent = 10;

// A time as Go prints a time.Time in UTC: "2006-01-02 15:04:05.999999999 +0000 UTC".
std::string TimeText(kit::WallTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const int64_t nanos = (t - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string text = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
    text += "." + frac;
  }
  return text + " +0000 UTC";
}

// The record with its type name, for the debug lines.
std::string Describe(const api::Event& e) {
  kit::Result<std::string> json = api::EncodeJson(e);
  return "api.Event" + (json.ok() ? *json : "{" + json.error().text() + "}");
}

// Closes `fd` when it goes out of scope.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Closes now; the errno of a failed close, else 0.
  int Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }
  // Leaves the descriptor open.
  void Release() { fd_ = -1; }

 private:
  int fd_;
};

// A directory opened for listing and for the files in it, so that all it is used for
// happens in the one directory it was opened as, wherever the path leads meanwhile.
struct OpenedDir {
  int fd = -1;
  struct stat st {};
  std::vector<std::string> names;  // sorted
};

// Opens `dir` and lists its names. The caller closes the descriptor.
kit::Result<OpenedDir> OpenAndList(const std::string& dir) {
  OpenedDir opened;
  opened.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (opened.fd < 0) return log::SysError("open", dir, errno);
  FdCloser closer(opened.fd);
  if (::fstat(opened.fd, &opened.st) != 0) return log::SysError("stat", dir, errno);
  // The listing reads its own descriptor, which closedir closes.
  const int list_fd = ::fcntl(opened.fd, F_DUPFD_CLOEXEC, 0);
  if (list_fd < 0) return log::SysError("open", dir, errno);
  DIR* d = ::fdopendir(list_fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(list_fd);
    return log::SysError("open", dir, err);
  }
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") opened.names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return log::SysError("readdirent", dir, err);
  std::sort(opened.names.begin(), opened.names.end());
  closer.Release();
  return opened;
}

// The contents of the regular file `name` in the directory `dir_fd` (`path` in messages),
// refusing symbolic links, special files and files larger than kMaxFaultFileSize.
kit::Result<std::string> ReadFaultFile(int dir_fd, const std::string& name,
                                       const std::string& path) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return log::SysError("open", path, errno);
  FdCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return log::SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return kit::Error("read " + path + ": not a regular file");
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return log::SysError("read", path, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxFaultFileSize) {
      return kit::Error(fmt::format("read {}: larger than {} bytes", path, kMaxFaultFileSize));
    }
  }
  return data;
}

kit::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return log::SysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return kit::Ok();
}

}  // namespace

Tracker::~Tracker() {
  Wait();
  Unwatch();
}

void Tracker::Wait() {
  if (record_task_.Joinable()) record_task_.Join();
  if (detect_task_.Joinable()) detect_task_.Join();
  if (on_executor_) {
    record_ended_.Wait();
    detect_ended_.Wait();
  }
}

std::string Tracker::FileNameFor(std::string_view uuid) const {
  std::string name = FaultFileName;
  const size_t at = name.find("%s");
  if (at != std::string::npos) name.replace(at, 2, uuid);
  return name;
}

void Tracker::Adopt(polytick::Subscriber record, polytick::Subscriber detect) {
  if (record_task_.Joinable() || detect_task_.Joinable() || on_executor_) {
    throw kit::Panic("tracker started twice");
  }
  subs_ = std::move(detect);
  record_ = std::move(record);
}

void Tracker::Start(polytick::Subscriber record, polytick::Subscriber detect, EventChan& faults,
                    EventChan& foreign) {
  Adopt(std::move(record), std::move(detect));
  record_task_ = kit::Go(std::string(kRecordName), [this, &faults] {
    robust::Run([this, &faults] {
      frame::ExitedOnLeave exited(kRecordName);
      RecordLoop(*record_, faults);
      subs_->Nuke();
      record_->Unsubscribe();
    });
  });
  detect_task_ = kit::Go(std::string(kDetectName), [this, &foreign] {
    robust::Run([this, &foreign] {
      frame::ExitedOnLeave exited(kDetectName);
      DetectLoop(*subs_, foreign);
      record_->Nuke();
      subs_->Unsubscribe();
    });
  });
}

void Tracker::Start(kit::Executor& executor, polytick::Subscriber record,
                    polytick::Subscriber detect, EventChan& faults, EventChan& foreign) {
  Adopt(std::move(record), std::move(detect));
  on_executor_ = true;
  robust::SpawnRobust(
      executor, std::string(kRecordName), [this, &faults] { return RecordRun(faults); },
      std::nullopt);
  robust::SpawnRobust(
      executor, std::string(kDetectName), [this, &foreign] { return DetectRun(foreign); },
      std::nullopt);
}

kit::Coro<> Tracker::RecordRun(EventChan& faults) {
  {
    frame::ExitedOnLeave exited(kRecordName);
    co_await RecordLoopTask(*record_, faults);
    subs_->Nuke();
    record_->Unsubscribe();
  }
  record_ended_.Close();  // the last use of this tracker
}

kit::Coro<> Tracker::DetectRun(EventChan& foreign) {
  {
    frame::ExitedOnLeave exited(kDetectName);
    co_await DetectLoopTask(*subs_, foreign);
    record_->Nuke();
    subs_->Unsubscribe();
  }
  detect_ended_.Close();  // the last use of this tracker
}

void Tracker::RecordLoop(polytick::Subscriber& record, EventChan& faults) {
  kit::BlockOn(RecordLoopTask(record, faults));
}

kit::Coro<> Tracker::RecordLoopTask(polytick::Subscriber& record, EventChan& faults) {
  polytick::TickChan& ticks = record.C();
  std::optional<kit::WallTime> now;  // none before the first tick: every fault is recent
  bool closed = false;
  while (!closed) {
    kit::Select select;
    select
        .Recv(ticks,
              [&](std::optional<kit::WallTime> tick) {
                if (!tick) {
                  closed = true;
                  return;
                }
                now = *tick;
                checkin::Update(kRecordName, "OK", "");
                if (TickHandledForTesting) TickHandledForTesting(kRecordName);
              })
        .Recv(faults, [&](std::optional<api::Event> event) {
          if (!event) {
            closed = true;
            return;
          }
          Record(*event, now);
        });
    co_await kit::Await(select);
  }
}

void Tracker::Record(const api::Event& event, const std::optional<kit::WallTime>& now) {
  const kit::WallTime start = event.Start.Time();
  if (now && start + Interlude < *now) {
    log::Debugf("fault is too old, ignoring: {}", Describe(event));
    return;
  }
  log::Debugf("fault is recent ({} now:{}): {}", TimeText(start),
              now ? TimeText(*now) : std::string("0001-01-01 00:00:00 +0000 UTC"), Describe(event));
  kit::Status written = WriteFaultFile(event);
  if (!written.ok()) log::Warnln(written.error());
}

kit::Status Tracker::WriteFaultFile(const api::Event& event) const {
  kit::BlockingRegion region;  // the disk
  const std::string path = common::CleanPath(NotifyDir + "/" + FileNameFor(event.UUID));
  const std::string tmp = path + ".tmp";
  kit::Result<std::string> json = api::EncodeJson(event);
  if (!json.ok()) return json.error();
  json->push_back('\n');

  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return log::SysError("open", tmp, errno);
  FdCloser closer(fd);
  kit::Status s = kit::Ok();
  if (::fchmod(fd, 0600) != 0) s = log::SysError("chmod", tmp, errno);  // an older file
  if (s.ok()) s = WriteAll(fd, *json, tmp);
  if (const int err = closer.Close(); s.ok() && err != 0) s = log::SysError("close", tmp, err);
  if (s.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    s = log::SysError("rename", tmp + " " + path, errno);
  }
  if (!s.ok()) ::unlink(tmp.c_str());
  return s;
}

void Tracker::DetectLoop(polytick::Subscriber& detect, EventChan& foreign) {
  kit::BlockOn(DetectLoopTask(detect, foreign));
}

kit::Coro<> Tracker::DetectLoopTask(polytick::Subscriber& detect, EventChan& foreign) {
  polytick::TickChan& ticks = detect.C();
  while (std::optional<kit::WallTime> now = co_await kit::Recv(ticks)) {
    Scan(*now, foreign);
    if (TickHandledForTesting) TickHandledForTesting(kDetectName);
  }
}

std::optional<Tracker::DirId> Tracker::LeadsTo() const {
  struct stat st {};
  if (::stat(NotifyDir.c_str(), &st) != 0) return std::nullopt;
  return DirId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

void Tracker::Unwatch() {
  // Closing the instance drops the events it still holds, which tell of the old directory.
  if (watch_fd_ >= 0) ::close(watch_fd_);
  watch_fd_ = -1;
  watch_ = -1;
  watched_.reset();
}

bool Tracker::DirChanged() {
  if (watch_ < 0) return true;
  bool changed = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(watch_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return changed;
    if (n <= 0) {
      // The instance is of no more use: the next listing starts another.
      log::Debugln(log::SysError("read inotify", NotifyDir, n < 0 ? errno : EIO));
      Unwatch();
      return true;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      // A change of an entry's own attributes leaves the entries as they were.
      if ((e->mask & IN_ATTRIB) != 0 && e->len > 0) continue;
      changed = true;
      if ((e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0 && e->wd == watch_) {
        // The watch is gone, or follows the directory away from NotifyDir.
        Unwatch();
        return true;
      }
    }
  }
}

bool Tracker::Watch() {
  if (watch_ >= 0) return true;
  // The watch is put on the directory the path leads to at that moment. The path is looked at
  // before and after, and a watch put while it moved is put anew, so that the watch is known
  // to be on the directory it was seen to lead to.
  for (int attempt = 0; attempt < kWatchAttempts; ++attempt) {
    if (watch_fd_ < 0) {
      if (watch_unavailable_) return false;
      watch_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (watch_fd_ < 0) {
        // Every tick lists the directory then.
        watch_unavailable_ = true;
        log::Debugln(log::SysError("inotify", NotifyDir, errno));
        return false;
      }
    }
    const std::optional<DirId> before = LeadsTo();
    if (!before) return false;
    const int wd = ::inotify_add_watch(watch_fd_, NotifyDir.c_str(),
                                       IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (wd < 0) return false;
    if (LeadsTo() == before) {
      watch_ = wd;
      watched_ = before;
      return true;
    }
    Unwatch();
  }
  return false;  // a path that keeps moving: listed at every tick until it holds still
}

void Tracker::Scan(kit::WallTime now, EventChan& foreign) {
  ForgetStale(now);  // of the directories the path led away from
  // The watch follows the directory it was put on, not the path: one look at the path a tick
  // tells whether it still leads there. A path that now leads to another directory (a link
  // re-pointed, a parent renamed, a mount over it), or to none, drops the watch, and the
  // directory is listed anew. Like the read of the watch, the look stays outside a blocking
  // region: it is answered from the kernel's caches.
  if (watch_ >= 0 && LeadsTo() != watched_) Unwatch();
  // A directory that held nothing to follow holds the same entries until the watch reports a
  // change. Reading the watch never blocks.
  const bool changed = DirChanged();
  if (quiet_ && !changed && now >= listed_at_ && now - listed_at_ < kQuietListEvery) {
    checkin::Update(kDetectName, "OK", "");
    return;
  }
  quiet_ = false;
  kit::BlockingRegion region;  // the directory and its files
  // Watched before the listing, so that no change after it goes unreported.
  const bool watched = Watch();
  ++listings_;
  listed_at_ = now;
  kit::Result<OpenedDir> dir = OpenAndList(NotifyDir);
  if (!dir.ok()) {
    checkin::Update(kDetectName, "Error", "");
    ListingFailed(now, dir.error());
    return;
  }
  FdCloser closer(dir->fd);
  ListingWorked();
  checkin::Update(kDetectName, "OK", "");
  EnterDir(DirId{static_cast<uint64_t>(dir->st.st_dev), static_cast<uint64_t>(dir->st.st_ino)});
  std::set<std::string, std::less<>> present;
  for (const std::string& name : dir->names) {
    if (!name.ends_with(kSuffix) || name.find(AgentName) != std::string::npos) continue;
    present.insert(name);
    Consider(dir->fd, name, now, foreign);
  }
  // Gone from the directory they were seen in.
  std::erase_if(FaultsSeen, [&](const auto& seen) { return !present.contains(seen.first); });
  std::erase_if(modified_, [&](const auto& m) { return !FaultsSeen.contains(m.first); });
  quiet_ = present.empty() && watched;
}

void Tracker::EnterDir(const DirId& dir) {
  if (seen_in_ == dir) return;
  if (seen_in_) {
    if (!FaultsSeen.empty()) {
      std::map<std::string, Sight>& kept = left_[*seen_in_];
      for (const auto& [name, first] : FaultsSeen) {
        const auto m = modified_.find(name);
        kept[name] = Sight{first, m == modified_.end() ? kit::WallTime::min() : m->second};
      }
    }
    FaultsSeen.clear();
    modified_.clear();
    if (auto back = left_.find(dir); back != left_.end()) {
      for (const auto& [name, sight] : back->second) {
        FaultsSeen[name] = sight.first;
        modified_[name] = sight.modified;
      }
      left_.erase(back);
    }
  }
  seen_in_ = dir;
}

void Tracker::ForgetStale(kit::WallTime now) {
  // A file modified before the interlude is only recorded when seen anew: nothing to remember.
  for (auto dir = left_.begin(); dir != left_.end();) {
    std::erase_if(dir->second, [&](const auto& n) { return n.second.modified < now - Interlude; });
    dir = dir->second.empty() ? left_.erase(dir) : std::next(dir);
  }
}

size_t Tracker::RememberedForTesting() const {
  size_t n = FaultsSeen.size();
  for (const auto& [dir, names] : left_) n += names.size();
  return n;
}

void Tracker::ListingFailed(kit::WallTime now, const kit::Error& err) {
  // Another cause is logged at once.
  if (!unlisted_ || unlisted_cause_ != err.text()) {
    unlisted_.emplace(kUnlistedMaxExponent, prof::WarnlnLog(),
                      fmt::format("fault files: cannot list folder {} (where the agents on this "
                                  "host exchange fault files):",
                                  NotifyDir));
    unlisted_cause_ = err.text();
  }
  unlisted_->Error(now, err);
}

void Tracker::ListingWorked() {
  if (!unlisted_) return;
  log::Printf("fault files: folder {} can be listed again", NotifyDir);
  unlisted_.reset();
  unlisted_cause_.clear();
}

void Tracker::Consider(int dir_fd, const std::string& name, kit::WallTime now, EventChan& foreign) {
  const std::string path = common::CleanPath(NotifyDir + "/" + name);
  if (auto seen = FaultsSeen.find(name); seen != FaultsSeen.end()) {
    if (now - seen->second <= kRemoveAfter) return;
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) {
      FaultsSeen.erase(seen);
    } else {
      // Kept, so that a file this agent may not remove is not passed on again.
      log::Debugln(log::SysError("remove", path, errno));
    }
    return;
  }

  FaultsSeen[name] = now;
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) log::Warnln(log::SysError("lstat", path, errno));
    return;
  }
  const kit::WallTime modified = kit::WallTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  modified_[name] = modified;
  if (modified < now - Interlude) return;  // too old: only recorded

  kit::Result<std::string> text = ReadFaultFile(dir_fd, name, path);
  if (!text.ok()) {
    log::Warnln(text.error());
    return;
  }
  api::Event event;
  if (kit::Status s = api::DecodeJson(*text, event); !s.ok()) {
    log::Warnf("Couldn't unmarshall JSON for fault file {}: {}", name, s.error());
    return;
  }
  if (foreign.TrySend(std::move(event))) {
    log::Println("acknowledged fault", name);
  } else {
    log::Debugln("couldn't send fault notification to channel");
    FaultsSeen.erase(name);
  }
}

}  // namespace tq::tracker
