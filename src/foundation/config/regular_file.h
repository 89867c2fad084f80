// Reading the small files an operator names: the configuration files and the credentials file.
//
// Such a path is outside input and may name anything: a FIFO (whose open and read wait for a
// writer for ever), a device (/dev/zero never ends), a directory or a huge file. ReadRegularFile
// takes only a regular file, opens it without blocking and reads at most `max_size` bytes, so
// every such path ends in an error that names the file, at once.
//
// Thread-safe; no state.
#ifndef TQ_FOUNDATION_CONFIG_REGULAR_FILE_H_
#define TQ_FOUNDATION_CONFIG_REGULAR_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace tq::config {

// Why a file was not read.
enum class FileFault {
  kNone,
  // It cannot be read: missing, not permitted, a directory, or a read that failed.
  kUnreadable,
  // It is there but refused: not a regular file (a FIFO, a device, a socket), or larger than
  // the limit.
  kRefused,
};

struct RegularFile {
  std::string contents;
  mode_t mode = 0;  // the permission bits (07777)
  FileFault fault = FileFault::kNone;
  // Set with every fault. Texts: "open <path>: <reason>", "read <path>: <reason>" (a directory
  // reads "read <path>: is a directory"), "<what> <path> is not a regular file (a named pipe)"
  // (or "a character device", "a block device", "a socket"), "<what> <path> is larger than
  // <max_size> bytes".
  std::optional<kit::Error> error;
};

// The contents of the regular file at `path` (symbolic links followed); `what` names the kind of
// file in the errors ("config file", "credentials file").
RegularFile ReadRegularFile(const std::string& path, std::string_view what, size_t max_size);

}  // namespace tq::config

#endif  // TQ_FOUNDATION_CONFIG_REGULAR_FILE_H_
