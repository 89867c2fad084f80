// Byte streams under the typed object stream (gob_encoder.h, gob_decoder.h): where a decoder
// reads from and an encoder writes to, with adapters for file descriptors (the sniffer socket)
// and for strings (tests, fuzzing).
//
// A source or sink is used by one decoder or encoder at a time; none of these classes locks.
#ifndef TQ_RUNTIME_SNIFFER_GOB_IO_H_
#define TQ_RUNTIME_SNIFFER_GOB_IO_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace tq::sniffer {

class GobSource {
 public:
  virtual ~GobSource() = default;
  // Reads at most `n` bytes into `buf` (n > 0), waiting until at least one byte, the end of the
  // stream or an error. Returns the number of bytes read, 0 at the end of the stream.
  virtual kit::Result<size_t> Read(char* buf, size_t n) = 0;
};

class GobSink {
 public:
  virtual ~GobSink() = default;
  // Writes all of `bytes`, or fails.
  virtual kit::Status Write(std::string_view bytes) = 0;
};

// Reads a file descriptor that the caller owns and keeps open. Interrupted reads are retried.
class FdSource final : public GobSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  kit::Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
};

// Writes to a file descriptor that the caller owns and keeps open. On a socket, a peer that has
// gone away gives an error (never SIGPIPE). Interrupted and partial writes are continued.
class FdSink final : public GobSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  kit::Status Write(std::string_view bytes) override;

 private:
  int fd_;
};

// Reads a byte string that outlives it, at most `chunk` bytes per read (0: no limit).
class StringSource final : public GobSource {
 public:
  explicit StringSource(std::string_view bytes, size_t chunk = 0) : bytes_(bytes), chunk_(chunk) {}
  kit::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view bytes_;
  size_t chunk_;
};

// Appends to a string.
class StringSink final : public GobSink {
 public:
  kit::Status Write(std::string_view bytes) override;
  const std::string& bytes() const { return bytes_; }
  void Clear() { bytes_.clear(); }

 private:
  std::string bytes_;
};

}  // namespace tq::sniffer

#endif  // TQ_RUNTIME_SNIFFER_GOB_IO_H_
