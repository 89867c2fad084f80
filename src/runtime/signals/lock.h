// One instance per host: the process lock and the supervisor marker.
//
// The lock is an exclusive, non-blocking advisory lock (flock) on a file in the lock directory,
// taken once at start-up and held until the process ends, however it ends: the open file is kept
// for the life of the process and never written, closed or removed. A process started by the
// agent family's supervisor (environment variable "__TQ_SUPERVISOR" set to a non-empty text)
// takes no lock; the supervisor keeps single instances itself.
//
// Thread-safety: every function may be called from any task.
#ifndef TQ_RUNTIME_SIGNALS_LOCK_H_
#define TQ_RUNTIME_SIGNALS_LOCK_H_

#include <cstdint>
#include <string_view>

#include "kit/error.h"

namespace tq::signals {

// Exit status of a process that found the lock held.
inline constexpr int kLockHeldExitCode = 5;

// Takes the process lock on the file `name` in `dir`: makes the directory and its missing
// parents (mode 0755; a failure ends the process with status 1 and the FATAL line "error
// creating locking directory (<dir>): <error>"), opens the file for reading, creating it with
// mode 0400 when missing and refusing a symbolic link, keeps it open and locks it. Returns the
// error of the open or of the lock (the lock is held elsewhere). The file's content is never
// read.
kit::Status LockProcess(std::string_view dir, std::string_view name);

// An exclusive, non-blocking lock on the whole of the open file `fd`; `path` names it in the
// error.
kit::Status LockFile_NoBlock(int fd, std::string_view path);

// True when "__TQ_SUPERVISOR" is set to a non-empty text. The first call logs "IsSupervisorChild
// <result>" at DEBUG.
bool IsSupervisorChild();

// The start-up's single-instance rule: unless IsSupervisorChild, takes the lock "<program>_<host
// id>" in `lock_dir`; when that fails, writes "another instance appears to be running" to
// standard error and ends the process with status 5.
void LockInstance(std::string_view lock_dir, std::string_view program_name, uint64_t host_id);

}  // namespace tq::signals

#endif  // TQ_RUNTIME_SIGNALS_LOCK_H_
