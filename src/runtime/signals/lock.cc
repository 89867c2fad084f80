/*
 * Keeps a second instance from starting by holding a file lock that the kernel drops when the
 * process ends. LockInstance first asks IsSupervisorChild whether to skip locking, otherwise
 * LockProcess makes the directory, opens the file and passes the descriptor to LockFile_NoBlock.
 * The descriptor is kept in a process-wide variable and is not closed, since the lock lives only
 * as long as that open file.
 */
#include "runtime/signals/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "foundation/common/paths.h"
#include "foundation/log/log.h"
#include "foundation/log/syserror.h"
#include "kit/exit.h"

namespace tq::signals {
namespace {

// The lock file, open for the life of the process.
std::atomic<int> g_lock_fd{-1};

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes `path` and its missing parents with mode 0755 (less the umask).
kit::Status MakeDirs(const std::string& path) {
  // Works from the deepest path upwards: with only "/a" present, "/a/b/c" recurses to "/a/b" and
  // then "/a", which ends the recursion, and the directories are made on the way back.
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return log::SysError("mkdir", path, ENOTDIR);
  }
  const std::string clean = common::CleanPath(path);
  const size_t slash = clean.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    kit::Status parent = MakeDirs(clean.substr(0, slash));
    if (!parent.ok()) return parent;
  }
  if (mkdir(clean.c_str(), 0755) != 0) {
    // Saved first because the stat in IsDir may overwrite errno.
    const int err = errno;
    if (IsDir(clean)) return {};  // made by someone else meanwhile
    return log::SysError("mkdir", path, err);
  }
  return {};
}

}  // namespace

kit::Status LockProcess(std::string_view dir, std::string_view name) {
  kit::Status made = MakeDirs(std::string(dir));
  if (!made.ok()) log::Fatalf("error creating locking directory ({}): {}", dir, made);

  const std::string path = common::CleanPath(fmt::format("{}/{}", dir, name));
  // Without O_CLOEXEC a program started by exec would inherit the open file and could keep the
  // lock held after this process ends.
  const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0400);
  if (fd < 0) return log::SysError("open", path, errno);
  g_lock_fd.store(fd);
  return LockFile_NoBlock(fd, path);
}

kit::Status LockFile_NoBlock(int fd, std::string_view path) {
  // Only an interrupted call is retried; a lock held elsewhere comes back at once as an error
  // because of LOCK_NB.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return log::SysError("flock", path, errno);
  }
  return {};
}

bool IsSupervisorChild() {
  const char* v = std::getenv("__TQ_SUPERVISOR");
  const bool child = v != nullptr && v[0] != '\0';
  // The environment is read on each call, but only the first result is logged.
  static std::once_flag logged;
  std::call_once(logged, [child] { log::Debugln("IsSupervisorChild", child); });
  return child;
}

void LockInstance(std::string_view lock_dir, std::string_view program_name, uint64_t host_id) {
  if (IsSupervisorChild()) return;
  if (!LockProcess(lock_dir, fmt::format("{}_{}", program_name, host_id)).ok()) {
    std::fputs("another instance appears to be running\n", stderr);
    kit::Exit(kLockHeldExitCode);
  }
}

}  // namespace tq::signals
