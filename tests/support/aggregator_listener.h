// A stand-in for the local aggregator agent: a UDP socket on loopback that receives metric
// datagrams, decodes them and keeps what it got, for tests (in-process) and for the demo (the
// aggregator_listener tool).
//
// The decoders read the two wire formats on their own, from the layout alone:
//   binary  big-endian u16 total length (must equal the datagram's size), u16 count, u64 host,
//           u32 time stamp, then per point f64 bits, kind byte, u8 name length, name;
//   text    lines "[host ]name value kind" separated by '\n' (a final '\n' is optional); the
//           value is a fixed-point decimal (no exponent), for kind 't' followed by "us" and
//           given in microseconds (decoded back to nanoseconds).
// A datagram that breaks its format is kept with an error and no points. Empty datagrams (the
// agent's probe) are counted apart.
//
// With a record file, every point received is also appended to it at once, one line each:
//   time<TAB>host<TAB>name<TAB>kind<TAB>value
// time in Unix seconds (the datagram's time stamp; for text datagrams, which carry none, the
// second it arrived), value in Go's %v form of a float64 (RecordLine).
//
// Thread-safe: a receiving thread fills the record; any thread may read it.
#ifndef TQ_TESTS_SUPPORT_AGGREGATOR_LISTENER_H_
#define TQ_TESTS_SUPPORT_AGGREGATOR_LISTENER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace tq::support {

struct AggregatorPoint {
  uint64_t host = 0;
  uint32_t timestamp = 0;  // binary datagrams only (text lines carry none): 0 for text
  std::string name;
  double value = 0;  // for kind 't': nanoseconds, also when the line gave microseconds
  char kind = 0;

  friend bool operator==(const AggregatorPoint&, const AggregatorPoint&) = default;
};

enum class DatagramFormat { kBinary, kText };

struct AggregatorDatagram {
  std::string bytes;
  DatagramFormat format = DatagramFormat::kBinary;
  std::vector<AggregatorPoint> points;
  std::string error;  // why the datagram could not be decoded; empty when it was
  std::chrono::system_clock::time_point received;
};

// Decoders of one datagram; errors name the offset or line that broke the format.
kit::Result<std::vector<AggregatorPoint>> DecodeBinaryDatagram(std::string_view datagram);
kit::Result<std::vector<AggregatorPoint>> DecodeTextDatagram(std::string_view datagram);
// A datagram is taken as binary when its first two bytes give its own length; text lines of
// the agent never start that way.
bool LooksBinary(std::string_view datagram);

// One line of the record file for `point` (with its newline); `arrival` is used when the point
// carries no time stamp.
std::string RecordLine(const AggregatorPoint& point, uint32_t arrival);

class AggregatorListener {
 public:
  enum class Format { kAuto, kBinary, kText };
  struct Options {
    std::string host = "127.0.0.1";  // a loopback address ("::1" for IPv6)
    uint16_t port = 0;               // 0: a free port
    Format format = Format::kAuto;
    std::string record_file;  // when set, every point is appended to it (see above)
  };

  static kit::Result<std::unique_ptr<AggregatorListener>> Start(Options options);
  static kit::Result<std::unique_ptr<AggregatorListener>> Start() { return Start(Options()); }
  ~AggregatorListener();
  AggregatorListener(const AggregatorListener&) = delete;
  AggregatorListener& operator=(const AggregatorListener&) = delete;

  uint16_t port() const;
  // "127.0.0.1:port" or "[::1]:port": the address to give the agent.
  std::string addr() const;

  // Non-empty datagrams received so far, in arrival order.
  std::vector<AggregatorDatagram> Datagrams() const;
  // The points of all decoded datagrams, in arrival order.
  std::vector<AggregatorPoint> Points() const;
  // Removes the datagrams kept so far from the record and returns them (the counts and the
  // waits below still count them).
  std::vector<AggregatorDatagram> Take();
  size_t empty_datagrams() const;
  size_t bad_datagrams() const;

  // Block (in real time) until that many points / non-empty datagrams have arrived since the
  // start; false on timeout.
  bool WaitForPoints(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForDatagrams(size_t n, std::chrono::milliseconds timeout) const;

 private:
  class Impl;
  explicit AggregatorListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tq::support

#endif  // TQ_TESTS_SUPPORT_AGGREGATOR_LISTENER_H_
