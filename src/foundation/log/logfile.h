// The rotating log file: a writer bound to one path that reopens the file when it was moved or
// removed underneath it (as log rotation tools do), rotates it by size into backups named after
// the time of rotation, keeps a bounded number of backups and can point the process's standard
// error and standard output into the same file.
//
// Backups are named "<path>.YYYYMMDD.HHMM" (UTC time of the rotation) and, for the second and
// later backup made within the same minute, "<path>.YYYYMMDD.HHMM.<n>" with n counting from 1.
// Only names of exactly that shape count as backups: retention never deletes anything else. The
// directory is listed literally, so unusual characters in the path cannot widen the match.
//
// Not safe for concurrent use: the logger holds its line lock around every Write.
#ifndef TQ_FOUNDATION_LOG_LOGFILE_H_
#define TQ_FOUNDATION_LOG_LOGFILE_H_

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/clock.h"
#include "kit/error.h"

namespace tq::logfile {

struct Options {
  // A write that would make the file larger than this many bytes rotates it first; 0 or less
  // never rotates.
  int64_t MaxSize = 0;
  // At most this many backups are kept after a rotation; 0 or less keeps all.
  int MaxBackups = 0;
  // After every open, make descriptor 2 (standard error) a duplicate of the file.
  bool CaptureStderr = false;
  // After every open, make descriptor 1 (standard output) a duplicate of the file.
  bool CaptureStdout = false;
};

// One backup found in the log directory.
struct Backup {
  std::string path;   // full path: the live path, ".", stamp and optional ".index"
  std::string stamp;  // "YYYYMMDD.HHMM"
  int index = 0;      // 0 when the name has no index part
};

class LogFileWriter {
 public:
  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;
  ~LogFileWriter();

  // Checks the file (reopening or rotating it as needed) and appends `bytes`. On a failed
  // reopen returns the error and writes nothing; the next call tries to open again.
  kit::Result<size_t> Write(std::string_view bytes);

  // Closes the file; an error when no file is open.
  kit::Status Close();

  const std::string& path() const { return file_name_; }

  // The backups of `path` in its directory, newest first (stamp descending, then index
  // descending). A directory that cannot be read gives an empty list.
  static std::vector<Backup> ListBackups(const std::string& path);

 private:
  friend kit::Result<std::unique_ptr<LogFileWriter>> New(std::string path, Options opts,
                                                         kit::Clock& clock);
  LogFileWriter(std::string path, Options opts, kit::Clock& clock);

  kit::Status CheckFile(size_t n);
  kit::Status Open();
  void CloseFile();
  void Rotate(kit::WallTime t);

  const std::string file_name_;
  const Options opts_;
  kit::Clock& clock_;
  int fd_ = -1;
  struct stat stat_ {};
  struct LastBackup {
    std::string stamp;
    int index = 0;
  };
  std::optional<LastBackup> last_backup_;
};

// Makes a writer for `path` and opens the file at once (appending, created with mode 0640 when
// missing). The clock gives the rotation times.
kit::Result<std::unique_ptr<LogFileWriter>> New(std::string path, Options opts,
                                                kit::Clock& clock = kit::RealClock());

// The backup name for a rotation stamp: path "." stamp, plus "." index when index > 0.
std::string BackupName(std::string_view path, std::string_view stamp, int index);

// A wall time as the backup stamp: UTC "YYYYMMDD.HHMM".
std::string BackupStamp(kit::WallTime t);

}  // namespace tq::logfile

#endif  // TQ_FOUNDATION_LOG_LOGFILE_H_
