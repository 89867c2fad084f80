// The two datagram formats in which metric points travel to the local aggregator agent.
//
// Binary datagram, all integers big-endian; one datagram carries points of one sample only:
//
//   offset  size  field
//   0       2     total length of the datagram in bytes, header included
//   2       2     number of observations n
//   4       8     host of the first observation
//   12      4     time stamp of the first observation (Unix seconds)
//   16            n records: 8 bytes of the value's IEEE-754 bits, 1 byte kind letter,
//                 1 byte name length, the name bytes (no terminator)
//
// Text datagram: one line per observation, lines separated by '\n': the host in decimal and a
// blank when the host is not 0, the name, a blank, the value in fixed-point decimal with the
// fewest digits that read back to the same double, a blank and the kind letter. Kind 't'
// (nanoseconds) is written in microseconds: the value divided by 1000 followed by "us".
//
// A point whose name no datagram can carry is left out and reported; the other points of its
// sample still go: in binary datagrams a name must fit the one-byte length (255 bytes) and an
// otherwise empty datagram; in text a name must be non-empty and hold no blank or line feed.
//
// The encoders reuse their buffers: once they have seen a sample of a given size, encoding
// another one allocates nothing. An encoder is used by one task at a time.
#ifndef TQ_TRANSPORT_AGGREGATOR_ENCODE_H_
#define TQ_TRANSPORT_AGGREGATOR_ENCODE_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/telemetry/sample.h"

namespace tq::aggregator {

inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kRecordOverhead = 10;  // value bits, kind letter, name length
inline constexpr size_t kMaxNameLength = 255;  // what the one-byte name length can say
// Largest binary datagram for a packet client (UDP) and for a stream client.
inline constexpr size_t kPacketDatagramSize = 508;
inline constexpr size_t kStreamDatagramSize = 7735;
// The text sender's buffer, and the fill at which it writes the buffer out.
inline constexpr size_t kTextBufferSize = 1016;
inline constexpr size_t kTextFlushSize = 508;

// Packs the leading observations of `obs` into one binary datagram of at most `capacity`
// bytes, written into `buf` from its start (buf.size() is then the datagram's length), and
// returns how many were packed. Packing stops at the first observation that does not fit, or
// whose name is longer than kMaxNameLength. Returns 0 and leaves `buf` untouched when the first
// one does not fit (or `obs` is empty). The header carries the first observation's host and
// time stamp.
size_t encodeObservationsBinbuf(std::span<const telemetry::Observation> obs, size_t capacity,
                                std::string& buf);

// Appends one text line (without line feed) to `buf` and returns `buf`. A kind other than 'c',
// 'd', 'g' and 't' throws kit::Panic("unimplemented type" followed by the letter).
std::string& encodeObservation(uint64_t host, std::string_view name, double value, uint8_t kind,
                               std::string& buf);

// Whether a binary datagram of `capacity` bytes can carry a point of this name.
bool BinaryNameFits(std::string_view name, size_t capacity);
// Whether a text line can carry a point of this name.
bool TextNameFits(std::string_view name);

// "agents.<agent>.metrics_sent.count" with the agent name scrubbed into one name component.
std::string SelfMetricName(std::string_view agent_name);

// Receives what an encoder makes of one sample.
class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  // One datagram holding `points` observations; `bytes` is valid during the call only.
  virtual void OnDatagram(std::string_view bytes, size_t points) = 0;
  // A point that no datagram can carry; it is left out.
  virtual void OnDropped(const telemetry::Specimen& point) = 0;
};

// Splits samples into binary datagrams of at most `capacity` bytes, points in the sample's
// iteration order.
class BinaryEncoder {
 public:
  explicit BinaryEncoder(size_t capacity);

  void Encode(const telemetry::Sample& sample, DatagramSink& sink);

 private:
  size_t capacity_;
  std::string buf_;
  std::vector<const telemetry::Specimen*> points_;
};

// Writes samples as text datagrams: lines are added to the buffer until it holds
// kTextFlushSize bytes or more, which are written as one datagram without a final line feed;
// the rest of the sample is written at its end, ending with a line feed. So a datagram can
// exceed kTextFlushSize by up to one line.
class TextEncoder {
 public:
  TextEncoder();

  // Throws kit::Panic for a point of an unknown kind (see encodeObservation); datagrams of
  // the points before it have been handed to `sink` by then.
  void Encode(const telemetry::Sample& sample, DatagramSink& sink);

 private:
  std::string buf_;
};

}  // namespace tq::aggregator

#endif  // TQ_TRANSPORT_AGGREGATOR_ENCODE_H_
