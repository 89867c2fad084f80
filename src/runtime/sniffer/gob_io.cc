/*
 * Carries the object stream over descriptors, turning errno into error results, and over strings,
 * where reading shrinks a view.
 */
#include "runtime/sniffer/gob_io.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace tq::sniffer {

kit::Result<size_t> FdSource::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return kit::Error(std::string("read: ") + std::strerror(errno), errno);
  }
}

kit::Status FdSink::Write(std::string_view bytes) {
  bool socket = true;
  while (!bytes.empty()) {
    ssize_t put = socket ? ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                         : ::write(fd_, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      // ENOTSOCK means no byte was taken, so the same bytes go again through write, which serves
      // the rest of this call.
      if (socket && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
      return kit::Error(std::string("write: ") + std::strerror(errno), errno);
    }
    // After 3 of 10 bytes are taken, the next pass offers the remaining 7.
    bytes.remove_prefix(static_cast<size_t>(put));
  }
  return kit::Ok();
}

kit::Result<size_t> StringSource::Read(char* buf, size_t n) {
  size_t take = std::min(n, bytes_.size());
  // With 10 bytes left, n = 8 and chunk 3, reads give 3, 3, 3, 1, then 0 for the end.
  if (chunk_ != 0) take = std::min(take, chunk_);
  if (take == 0) return size_t{0};
  std::memcpy(buf, bytes_.data(), take);
  bytes_.remove_prefix(take);
  return take;
}

kit::Status StringSink::Write(std::string_view bytes) {
  bytes_.append(bytes);
  return kit::Ok();
}

}  // namespace tq::sniffer
