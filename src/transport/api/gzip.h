// gzip (RFC 1952) for request bodies and compressed metric payloads.
//
// Levels are those of the service's other agents: -1 the compressor's default, 0 (stored) to 9
// (best), -2 Huffman coding only; anything else is refused with "gzip: invalid compression
// level: N". Thread-safe (writers share only a mutex-guarded idle compressor).
#ifndef TQ_TRANSPORT_API_GZIP_H_
#define TQ_TRANSPORT_API_GZIP_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace tq::api {

inline constexpr int kDefaultCompression = -1;

// Compresses a body piece by piece into one gzip member held in memory.
class GzipWriter {
 public:
  // REQUIRES: ok() before Write and Close.
  explicit GzipWriter(int level);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // The level was refused, or the compressor could not be made.
  const kit::Status& status() const { return status_; }
  bool ok() const { return status_.ok(); }

  // Room for the compressed form of `input_bytes` of input, so that output is not moved while
  // it grows.
  void Reserve(size_t input_bytes);
  kit::Status Write(std::string_view data);
  // Flushes the trailer and returns the whole gzip text.
  kit::Result<std::string> Close();

  // The compressor behind a writer (opaque); idle ones are kept for later writers.
  struct State;

 private:
  kit::Status Deflate(std::string_view data, bool finish);

  State* z_ = nullptr;
  kit::Status status_;
  std::string out_;
};

// `data` as one gzip member.
kit::Result<std::string> GzipBytes(std::string_view data, int level);

// The decompressed content of a gzip text (several members one after the other are read as
// one). Errors: "EOF" for no input, "gzip: invalid header", "unexpected EOF" for a cut text,
// "gzip: invalid checksum", "flate: corrupt input".
kit::Result<std::string> unGzipPayload(std::string_view data);

}  // namespace tq::api

#endif  // TQ_TRANSPORT_API_GZIP_H_
