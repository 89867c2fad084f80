/*
 * Turns byte strings into 64-bit set sketch keys using liblzma's CRC-64, started from 0.
 */
#include "foundation/sketch/setbyte.h"

#include <lzma.h>

namespace tq::setbyte {

uint64_t Checksum(std::string_view bytes) {
  return lzma_crc64(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0);
}

Sketch NewSketch(uint64_t capacity) { return Sketch(capacity); }

}  // namespace tq::setbyte
