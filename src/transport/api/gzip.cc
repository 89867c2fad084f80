#include "transport/api/gzip.h"

#include <fmt/format.h>
#include <zlib.h>

#include <cstring>
#include <mutex>
#include <utility>

namespace tq::api {

namespace {

constexpr int kGzipWindowBits = 15 + 16;  // a gzip wrapper around deflate
constexpr size_t kChunk = 64 * 1024;

}  // namespace

struct GzipWriter::State {
  z_stream z;
  int zlevel = Z_DEFAULT_COMPRESSION;
  int strategy = Z_DEFAULT_STRATEGY;
};

namespace {

// Compressors kept between bodies. A compressor holds about 270 KB in five blocks; made and
// freed for every request, those blocks pile up in the allocator's caches of each task that
// sends, so one idle compressor is kept and reset for the next body of the same settings.
class CompressorPool {
 public:
  // An idle compressor of these settings, or null.
  GzipWriter::State* Take(int zlevel, int strategy) {
    std::lock_guard<std::mutex> l(mu_);
    if (idle_ == nullptr || idle_->zlevel != zlevel || idle_->strategy != strategy) return nullptr;
    return std::exchange(idle_, nullptr);
  }

  // Takes `s` back: reset for the next body when it is kept, else freed.
  void Give(GzipWriter::State* s, bool reusable) {
    if (reusable && deflateReset(&s->z) == Z_OK) {
      std::lock_guard<std::mutex> l(mu_);
      std::swap(idle_, s);
    }
    if (s != nullptr) Free(s);
  }

  static void Free(GzipWriter::State* s) {
    deflateEnd(&s->z);
    delete s;
  }

 private:
  std::mutex mu_;
  GzipWriter::State* idle_ = nullptr;  // guarded by mu_
};

CompressorPool& Compressors() {
  static CompressorPool* const pool = new CompressorPool();  // used until the process ends
  return *pool;
}

}  // namespace

GzipWriter::GzipWriter(int level) {
  if (level < -2 || level > 9) {
    status_ = kit::Error(fmt::format("gzip: invalid compression level: {}", level));
    return;
  }
  int strategy = Z_DEFAULT_STRATEGY;
  int zlevel = level;
  if (level == -2) {
    strategy = Z_HUFFMAN_ONLY;
    zlevel = Z_DEFAULT_COMPRESSION;
  }
  z_ = Compressors().Take(zlevel, strategy);
  if (z_ != nullptr) return;
  z_ = new State();
  std::memset(&z_->z, 0, sizeof(z_->z));
  z_->zlevel = zlevel;
  z_->strategy = strategy;
  if (deflateInit2(&z_->z, zlevel, Z_DEFLATED, kGzipWindowBits, 8, strategy) != Z_OK) {
    delete z_;
    z_ = nullptr;
    status_ = kit::Error("gzip: cannot make the compressor");
  }
}

GzipWriter::~GzipWriter() {
  if (z_ != nullptr) Compressors().Give(z_, status_.ok());
}

void GzipWriter::Reserve(size_t input_bytes) {
  if (z_ != nullptr) out_.reserve(deflateBound(&z_->z, static_cast<uLong>(input_bytes)) + 32);
}

kit::Status GzipWriter::Deflate(std::string_view data, bool finish) {
  if (!status_.ok()) return status_;
  if (z_ == nullptr) return kit::Error("gzip: writer is closed");
  z_stream& z = z_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = 0;
  size_t left = data.size();
  for (;;) {
    if (z.avail_in == 0 && left > 0) {
      // zlib counts input in 32-bit units; feed large inputs in pieces.
      const size_t piece = left < (1u << 30) ? left : (1u << 30);
      z.avail_in = static_cast<uInt>(piece);
      left -= piece;
    }
    const int flush = finish && left == 0 ? Z_FINISH : Z_NO_FLUSH;
    const size_t used = out_.size();
    const size_t room = out_.capacity() - used > 4096 ? out_.capacity() - used : kChunk;
    out_.resize(used + room);
    z.next_out = reinterpret_cast<Bytef*>(out_.data() + used);
    z.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&z, flush);
    out_.resize(used + room - z.avail_out);
    if (rc == Z_STREAM_END) return kit::Ok();
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      status_ = kit::Error(fmt::format("gzip: compression failed ({})", rc));
      return status_;
    }
    if (!finish && z.avail_in == 0 && left == 0 && z.avail_out != 0) return kit::Ok();
  }
}

kit::Status GzipWriter::Write(std::string_view data) {
  if (data.empty()) return status_;
  return Deflate(data, false);
}

kit::Result<std::string> GzipWriter::Close() {
  kit::Status st = Deflate({}, true);
  if (z_ != nullptr) {
    Compressors().Give(z_, st.ok());
    z_ = nullptr;
  }
  if (!st.ok()) return st.error();
  // The output grows in chunks of 64 KB; the body keeps only what it holds.
  if (out_.capacity() > 2 * out_.size() + 4096) out_.shrink_to_fit();
  return std::move(out_);
}

kit::Result<std::string> GzipBytes(std::string_view data, int level) {
  GzipWriter w(level);
  if (!w.ok()) return w.status().error();
  w.Reserve(data.size());
  if (kit::Status st = w.Write(data); !st.ok()) return st.error();
  return w.Close();
}

kit::Result<std::string> unGzipPayload(std::string_view data) {
  if (data.empty()) return kit::Error("EOF");
  z_stream z;
  std::memset(&z, 0, sizeof(z));
  if (inflateInit2(&z, kGzipWindowBits) != Z_OK) return kit::Error("gzip: cannot make the reader");
  std::string out;
  size_t pos = 0;
  kit::Status result = kit::Ok();
  while (pos < data.size()) {
    // Each member starts with the magic bytes and the deflate method.
    const std::string_view rest = data.substr(pos);
    static constexpr unsigned char kMagic[] = {0x1f, 0x8b, 0x08};
    const size_t check = rest.size() < 3 ? rest.size() : 3;
    if (std::memcmp(rest.data(), kMagic, check) != 0) {
      result = kit::Error("gzip: invalid header");
      break;
    }
    if (rest.size() < 10) {
      result = kit::Error("unexpected EOF");
      break;
    }
    inflateReset(&z);
    size_t fed = 0;  // bytes of `rest` handed to zlib (it counts input in 32-bit units)
    auto refill = [&] {
      const size_t n = rest.size() - fed < (1u << 30) ? rest.size() - fed : (1u << 30);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data() + fed));
      z.avail_in = static_cast<uInt>(n);
      fed += n;
    };
    refill();
    int rc = Z_OK;
    for (;;) {
      if (z.avail_in == 0 && fed < rest.size()) refill();
      const size_t used = out.size();
      out.resize(used + kChunk);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      z.avail_out = static_cast<uInt>(kChunk);
      rc = inflate(&z, Z_NO_FLUSH);
      out.resize(used + kChunk - z.avail_out);
      if (rc == Z_STREAM_END) break;
      if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == rest.size()) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    }
    if (rc == Z_STREAM_END) {
      pos += fed - z.avail_in;
      continue;
    }
    if (rc == Z_OK || rc == Z_BUF_ERROR) {
      result = kit::Error("unexpected EOF");
    } else if (rc == Z_DATA_ERROR && z.msg != nullptr &&
               (std::strcmp(z.msg, "incorrect data check") == 0 ||
                std::strcmp(z.msg, "incorrect length check") == 0)) {
      result = kit::Error("gzip: invalid checksum");
    } else if (rc == Z_DATA_ERROR && z.msg != nullptr &&
               (std::strcmp(z.msg, "incorrect header check") == 0 ||
                std::strcmp(z.msg, "unknown compression method") == 0 ||
                std::strcmp(z.msg, "unknown header flags set") == 0)) {
      result = kit::Error("gzip: invalid header");
    } else {
      result = kit::Error("flate: corrupt input");
    }
    break;
  }
  inflateEnd(&z);
  if (!result.ok()) return result.error();
  return out;
}

}  // namespace tq::api
