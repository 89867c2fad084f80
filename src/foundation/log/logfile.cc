/*
 * Appends to a log file that may be moved, removed or grow too large between two writes. Each
 * Write first goes through CheckFile, which compares the path with the file opened last, closes
 * and rotates when needed, and leaves it to Open to make a new one. A negative fd_ means that no
 * file is open and is what makes the next write open one, so a failed open is retried by itself.
 * Rotate finds old backups through ListBackups, which accepts just the names BackupName can
 * produce.
 */
#include "foundation/log/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "foundation/log/syserror.h"

namespace tq::logfile {
namespace {

const RE2& BackupPattern() {
  // Compiled on first use and deliberately never deleted, so it stays usable while the process
  // shuts down. "20240102.0304.2" matches, "20240102.0304.gz" does not.
  static const RE2* re = new RE2(R"(^\d{8}\.\d{4}(?:\.\d+)?$)");
  return *re;
}

}  // namespace

std::string BackupName(std::string_view path, std::string_view stamp, int index) {
  if (index > 0) return fmt::format("{}.{}.{}", path, stamp, index);
  return fmt::format("{}.{}", path, stamp);
}

std::string BackupStamp(kit::WallTime t) {
  // Floor rounds down for times before 1970 too, where a plain cast would round toward zero.
  const std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::floor<std::chrono::seconds>(t).time_since_epoch())
                               .count();
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0. The fixed widths make the text order of stamps
  // their time order, which the sorting in ListBackups needs.
  return fmt::format("{:04d}{:02d}{:02d}.{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min);
}

std::vector<Backup> LogFileWriter::ListBackups(const std::string& path) {
  std::vector<Backup> out;
  const size_t slash = path.rfind('/');
  // "/var/log/a.log" is split into "/var/log" and the prefix "a.log."; a bare "a.log" is looked up
  // in ".", and "/a.log" in "/".
  const std::string dir =
      slash == std::string::npos ? std::string(".") : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string prefix =
      (slash == std::string::npos ? path : path.substr(slash + 1)) + std::string(".");

  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = name.substr(prefix.size());
    if (!RE2::FullMatch(rest, BackupPattern())) continue;
    Backup b;
    b.stamp = std::string(rest.substr(0, 13));  // "YYYYMMDD.HHMM"
    if (rest.size() > 13) {
      std::string_view idx = rest.substr(14);
      auto [ptr, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), b.index);
      // An index too large for an int is skipped, so such a file is never deleted as a backup.
      if (ec != std::errc() || ptr != idx.data() + idx.size()) continue;  // out of range
    }
    b.path = path + "." + std::string(rest);
    out.push_back(std::move(b));
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) {
    if (a.stamp != b.stamp) return a.stamp > b.stamp;
    return a.index > b.index;
  });
  return out;
}

LogFileWriter::LogFileWriter(std::string path, Options opts, kit::Clock& clock)
    : file_name_(std::move(path)), opts_(opts), clock_(clock) {}

LogFileWriter::~LogFileWriter() { CloseFile(); }

kit::Result<std::unique_ptr<LogFileWriter>> New(std::string path, Options opts, kit::Clock& clock) {
  // The constructor is private and open to this friend function but not to std::make_unique, hence
  // the plain new.
  std::unique_ptr<LogFileWriter> w(new LogFileWriter(std::move(path), opts, clock));
  if (kit::Status s = w->Open(); !s.ok()) return s.error();
  return w;
}

void LogFileWriter::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

kit::Status LogFileWriter::Open() {
  int fd;
  do {
    // O_APPEND puts every write at the current end of the file, also when captured standard error
    // or output writes to it in between.
    fd = ::open(file_name_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return log::SysError("open", file_name_, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may change errno, so the cause is saved first.
    const int err = errno;
    ::close(fd);
    return log::SysError("stat", file_name_, err);
  }
  fd_ = fd;
  // Device and inode come from the descriptor, not the path, so they describe the file really
  // opened. CheckFile compares against them.
  stat_ = st;
  if (opts_.CaptureStderr || opts_.CaptureStdout) {
    // Whatever the C streams still hold belongs before the switch.
    std::fflush(stdout);
    std::fflush(stderr);
  }
  // After a rotation descriptors 1 and 2 still point to the renamed file until they are duplicated
  // anew here.
  if (opts_.CaptureStderr) ::dup2(fd_, STDERR_FILENO);
  if (opts_.CaptureStdout) ::dup2(fd_, STDOUT_FILENO);
  return kit::Ok();
}

kit::Status LogFileWriter::CheckFile(size_t n) {
  if (fd_ >= 0) {
    struct stat st {};
    if (::stat(file_name_.c_str(), &st) != 0 || st.st_dev != stat_.st_dev ||
        st.st_ino != stat_.st_ino) {
      CloseFile();  // moved away, removed or replaced: write to the path anew
    } else if (opts_.MaxSize > 0 &&
               static_cast<int64_t>(st.st_size) + static_cast<int64_t>(n) > opts_.MaxSize) {
      CloseFile();
      Rotate(clock_.Now());
    }
  }
  if (fd_ < 0) return Open();
  return kit::Ok();
}

void LogFileWriter::Rotate(kit::WallTime t) {
  std::vector<Backup> list;
  if (opts_.MaxBackups >= 1) {
    list = ListBackups(file_name_);
    // One place is left for the backup about to be made: with MaxBackups 3 and five found, the
    // newest two stay and three are deleted.
    const size_t keep = static_cast<size_t>(opts_.MaxBackups) - 1;
    if (list.size() >= static_cast<size_t>(opts_.MaxBackups)) {
      for (size_t i = keep; i < list.size(); ++i) ::unlink(list[i].path.c_str());
      list.resize(keep);
    }
  }
  const std::string stamp = BackupStamp(t);
  if (!last_backup_) {
    if (opts_.MaxBackups < 1) list = ListBackups(file_name_);
    // The first rotation picks up where the directory stands, so a process restarted within the
    // same minute continues after "20240102.0304.2" with index 3. rename would replace an existing
    // file of the same name.
    last_backup_ = list.empty() ? LastBackup{} : LastBackup{list[0].stamp, list[0].index};
  }
  std::string name;
  if (stamp == last_backup_->stamp) {
    ++last_backup_->index;
    name = BackupName(file_name_, stamp, last_backup_->index);
  } else {
    last_backup_ = LastBackup{stamp, 0};
    name = BackupName(file_name_, stamp, 0);
  }
  // A failed rename leaves the oversized file in place; the next write tries again.
  ::rename(file_name_.c_str(), name.c_str());
}

kit::Result<size_t> LogFileWriter::Write(std::string_view bytes) {
  if (kit::Status s = CheckFile(bytes.size()); !s.ok()) return s.error();
  size_t done = 0;
  // write may take only part of the bytes or be interrupted by a signal, so the loop carries on
  // from what was accepted. On an error the bytes written so far stay in the file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return log::SysError("write", file_name_, errno);
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

kit::Status LogFileWriter::Close() {
  if (fd_ < 0) return kit::Error(fmt::format("close {}: file already closed", file_name_));
  const int fd = fd_;
  // Cleared before the close, so a failing close is not repeated on a number that may belong to
  // another file by then. A later Write opens the file again.
  fd_ = -1;
  if (::close(fd) != 0) return log::SysError("close", file_name_, errno);
  return kit::Ok();
}

}  // namespace tq::logfile
