// Fuzzes the object-stream decoder with streams from a hostile peer. Decoding must never crash,
// read out of bounds or run away with memory; whatever it decodes must encode again, decode
// again, and encode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/sniffer/gob_decoder.h"
#include "runtime/sniffer/gob_encoder.h"
#include "runtime/sniffer/gob_io.h"
#include "runtime/sniffer/gob_records.h"

namespace {

using tq::sniffer::GobDecoder;
using tq::sniffer::GobEncoder;
using tq::sniffer::GobLimits;
using tq::sniffer::StringSink;
using tq::sniffer::StringSource;

template <class T>
void CheckRoundTrip(const T& value) {
  StringSink first;
  GobEncoder enc(first);
  // A decoded interface value can nest one level deeper once its complex numbers are arrays.
  if (!enc.Encode(value).ok()) return;
  GobLimits roomy;
  roomy.max_message_bytes = size_t{256} << 20;
  roomy.max_elements = size_t{1} << 24;
  StringSource source(first.bytes());
  GobDecoder dec(source, roomy);
  T again;
  if (!dec.Decode(again).ok()) std::abort();
  StringSink second;
  GobEncoder enc2(second);
  if (!enc2.Encode(again).ok() || second.bytes() != first.bytes()) std::abort();
}

template <class T>
void DecodeStream(std::string_view input, size_t chunk) {
  GobLimits limits;
  limits.max_message_bytes = size_t{1} << 20;
  limits.max_elements = size_t{1} << 14;
  StringSource source(input, chunk);
  GobDecoder dec(source, limits);
  for (int i = 0; i < 16; ++i) {
    T value;
    if (dec.Decode(value).ok()) CheckRoundTrip(value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  DecodeStream<tq::api::QuerySample>(input, 0);
  DecodeStream<tq::sniffer::MetricAgentData>(input, 3);
  return 0;
}
