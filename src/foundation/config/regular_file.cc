#include "foundation/config/regular_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "foundation/log/syserror.h"

namespace tq::config {
namespace {

// What a file of mode `mode` that is not a regular file is.
std::string_view KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown kind";
}

RegularFile Fault(FileFault fault, kit::Error error) {
  RegularFile f;
  f.fault = fault;
  f.error = std::move(error);
  return f;
}

RegularFile TooLarge(const std::string& path, std::string_view what, size_t max_size) {
  return Fault(FileFault::kRefused,
               kit::Error(fmt::format("{} {} is larger than {} bytes", what, path, max_size)));
}

// The fault for a file of status `st`, if it is not a regular file within the limit.
std::optional<RegularFile> Refusal(const struct stat& st, const std::string& path,
                                   std::string_view what, size_t max_size) {
  if (S_ISDIR(st.st_mode)) {
    return Fault(FileFault::kUnreadable, log::SysError("read", path, EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fault(FileFault::kRefused, kit::Error(fmt::format("{} {} is not a regular file ({})",
                                                             what, path, KindOf(st.st_mode))));
  }
  if (static_cast<uintmax_t>(st.st_size) > max_size) return TooLarge(path, what, max_size);
  return std::nullopt;
}

}  // namespace

RegularFile ReadRegularFile(const std::string& path, std::string_view what, size_t max_size) {
  // The kind is known before the open, which a FIFO or a device must never see; the open does
  // not block in case the path was replaced meanwhile, and what was opened is checked again.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Fault(FileFault::kUnreadable, log::SysError("open", path, errno));
  }
  if (auto refused = Refusal(st, path, what, max_size)) return std::move(*refused);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fault(FileFault::kUnreadable, log::SysError("open", path, errno));
  RegularFile file;
  if (::fstat(fd, &st) != 0) {
    file = Fault(FileFault::kUnreadable, log::SysError("read", path, errno));
  } else if (auto refused = Refusal(st, path, what, max_size)) {
    file = std::move(*refused);
  } else {
    file.mode = st.st_mode & 07777;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        file = Fault(FileFault::kUnreadable, log::SysError("read", path, errno));
        break;
      }
      if (n == 0) break;
      file.contents.append(buf, static_cast<size_t>(n));
      if (file.contents.size() > max_size) {  // it grew since the check
        file = TooLarge(path, what, max_size);
        break;
      }
    }
  }
  ::close(fd);
  return file;
}

}  // namespace tq::config
