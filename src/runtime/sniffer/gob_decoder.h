// Decoder of the typed object stream, reading what Go's encoding/gob writes.
//
// The decoder learns the peer's type definitions from the stream (their ids are the peer's
// choice) and matches record fields by name: fields the C++ record lacks are read and dropped
// (whatever their type: lists, maps, records, arrays, interface values, values with their own
// binary form), fields the peer did not send stay zero. Interface values are decoded into JSON
// values whatever their concrete type: records become objects of the fields sent, lists and
// arrays become arrays, maps become objects (keys that are not texts written as JSON), byte lists
// and values with their own binary form become binary values, complex numbers [real, imag].
//
// The stream comes from another process, so every size is checked before it is used and
// nothing is allocated from a count that the bytes read do not back; `GobLimits` bounds what one
// value may cost. Errors are texts in Go's words where Go has them ("EOF" at the clean end of the
// stream, "unexpected EOF" inside a message, "gob: ..." for bad data). An error in the stream
// itself (reading, a message count, a message over the limit, the end of the stream) is returned
// again by every later call; after an error in a value's data the next call reads on with the
// next message, as Go's decoder does.
//
// Not safe for concurrent use; one decoder per stream, used by one task at a time.
#ifndef TQ_RUNTIME_SNIFFER_GOB_DECODER_H_
#define TQ_RUNTIME_SNIFFER_GOB_DECODER_H_

#include <cstddef>
#include <memory>

#include "kit/error.h"
#include "runtime/sniffer/gob_io.h"
#include "runtime/sniffer/gob_type.h"

namespace tq::sniffer {

struct GobLimits {
  // The messages that carry one value: the value and the type definitions sent with it.
  size_t max_message_bytes = size_t{16} << 20;
  // One text, byte list or type name.
  size_t max_string_bytes = size_t{8} << 20;
  // Per value: list elements, map entries, and the fields and interface values inside
  // interface values.
  size_t max_elements = size_t{1} << 18;
  // Nesting of records, lists, maps and interface values.
  size_t max_depth = 256;
  // Memory held by the type definitions of one stream (names and fields).
  size_t max_type_bytes = size_t{1} << 20;
};

class GobDecoder {
 public:
  // Reads from `source`, which must outlive the decoder.
  explicit GobDecoder(GobSource& source, GobLimits limits = {});
  ~GobDecoder();
  GobDecoder(const GobDecoder&) = delete;
  GobDecoder& operator=(const GobDecoder&) = delete;

  // Reads the next value (and the type definitions before it) into `out`, which is reset to
  // T{} first. On error `out` holds whatever was read before the error.
  template <class T>
  kit::Status Decode(T& out) {
    out = T{};
    return DecodeValue(GobTypeOf<T>::Get(), &out);
  }
  kit::Status DecodeValue(const GobType& type, void* out);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tq::sniffer

#endif  // TQ_RUNTIME_SNIFFER_GOB_DECODER_H_
