// The scalar encodings of the typed object stream (Go's encoding/gob), shared by the encoder,
// the decoder and their tests.
//
// An unsigned number below 128 is one byte; a larger one is its minimal big-endian bytes after
// one byte holding their count, negated (256 is FE 01 00). A signed number i travels as the
// unsigned number i<<1, or (^i<<1)|1 when negative. A float travels as the unsigned number of
// its IEEE-754 bits with the bytes reversed. Texts and byte lists are a count and the bytes.
#ifndef TQ_RUNTIME_SNIFFER_GOB_WIRE_H_
#define TQ_RUNTIME_SNIFFER_GOB_WIRE_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tq::sniffer::gob_detail {

// Room for a message's byte count in front of every message buffer (the longest count).
inline constexpr size_t kCountRoom = 9;

inline void PutUint(std::string& b, uint64_t x) {
  if (x < 128) {
    b.push_back(static_cast<char>(x));
    return;
  }
  char tmp[8];
  int n = 0;
  while (x != 0) {
    tmp[7 - n] = static_cast<char>(x & 0xff);
    x >>= 8;
    ++n;
  }
  b.push_back(static_cast<char>(-n));
  b.append(tmp + 8 - n, static_cast<size_t>(n));
}

inline uint64_t ZigZag(int64_t i) {
  return i < 0 ? (~static_cast<uint64_t>(i) << 1) | 1 : static_cast<uint64_t>(i) << 1;
}

inline int64_t UnZigZag(uint64_t x) {
  uint64_t i = x >> 1;
  if ((x & 1) != 0) i = ~i;
  return static_cast<int64_t>(i);
}

inline void PutInt(std::string& b, int64_t i) { PutUint(b, ZigZag(i)); }

inline uint64_t FloatBits(double f) {
  uint64_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return __builtin_bswap64(bits);
}

inline double FloatFromBits(uint64_t x) {
  uint64_t bits = __builtin_bswap64(x);
  double f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

inline void PutFloat(std::string& b, double f) { PutUint(b, FloatBits(f)); }

inline void PutBytes(std::string& b, std::string_view s) {
  PutUint(b, s.size());
  b.append(s);
}

}  // namespace tq::sniffer::gob_detail

#endif  // TQ_RUNTIME_SNIFFER_GOB_WIRE_H_
