/*
 * Turns metric points into the bytes of binary and text datagrams. Both binary entry points wrap
 * their own point type in an indexed getter and share Pack, which takes as many leading points as
 * fit; BinaryEncoder calls it again on the rest until each point is sent or dropped. TextEncoder
 * filters names, appends lines with encodeObservation and hands the buffer over at the flush size
 * and at the end of the sample. Each encoder reuses one buffer, so a sink must copy what it wants
 * to keep.
 */
#include "transport/aggregator/encode.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "kit/panic.h"

namespace tq::aggregator {
namespace {

// Keeps the low 16 bits, high byte first; the casts cut off the rest, which is why Put32 and Put64
// can pass their value on unmasked. 40 becomes 0x00, 0x28.
void Put16(char* p, uint64_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}
void Put32(char* p, uint64_t v) {
  Put16(p, v >> 16);
  Put16(p + 2, v);
}
void Put64(char* p, uint64_t v) {
  Put32(p, v >> 32);
  Put32(p + 4, v);
}

// The common shape of the point types given to Pack. The name is borrowed, so a view must not
// outlive the point it was made from.
struct PointView {
  std::string_view name;
  double value;
  uint8_t type;
};

// Packs the leading points of `count` (read through `get(i)`) into `buf`; see
// encodeObservationsBinbuf.
template <class Get>
size_t Pack(size_t count, const Get& get, uint64_t host, uint32_t timestamp, size_t capacity,
            std::string& buf) {
  // The first pass only measures. The header needs the final size and count, and `buf` must stay
  // as it was when not even one point fits.
  size_t size = kHeaderSize;
  size_t n = 0;
  for (; n < count; ++n) {
    const size_t len = get(n).name.size();
    // The length test comes first, so an over-long name stops the packing even where there is
    // room. With capacity 29 a three-byte name just fits: 16 + 10 + 3.
    if (len > kMaxNameLength || size + kRecordOverhead + len > capacity) break;
    size += kRecordOverhead + len;
  }
  if (n == 0) return 0;
  buf.resize(size);
  char* p = buf.data();
  Put16(p, size);
  Put16(p + 2, n);
  Put64(p + 4, host);
  Put32(p + 12, timestamp);
  p += kHeaderSize;
  for (size_t i = 0; i < n; ++i) {
    const PointView v = get(i);
    Put64(p, std::bit_cast<uint64_t>(v.value));
    p[8] = static_cast<char>(v.type);
    // Cannot be cut off: the first pass stopped before any name of more than 255 bytes.
    p[9] = static_cast<char>(v.name.size());
    std::memcpy(p + kRecordOverhead, v.name.data(), v.name.size());
    p += kRecordOverhead + v.name.size();
  }
  return n;
}

// Appends `v` in fixed-point notation with the shortest digits that read back to `v`: the
// shortest scientific form, with the decimal point moved into place and zeros added.
void AppendFixed(std::string& buf, double v) {
  // NaN and the infinities have no digits or exponent to take apart, so they must leave before the
  // conversion.
  if (std::isnan(v)) {
    buf.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    buf.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  // The longest shortest form has 17 digits and, with sign, point and exponent, 24 characters, so
  // the conversion cannot run out of room.
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    buf.push_back('-');
    ++p;
  }
  // "d.ddde±XX": collect the digits and the exponent.
  char digits[24];
  int k = 0;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
  int exp = 0;
  // from_chars accepts a minus sign but not a plus sign, so a '+' after the 'e' is stepped over.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp);
  const int point = exp + 1;  // digits before the decimal point
  // 1e-7 has the digit "1" and point = -6: "0.", six zeros, then "1".
  if (point <= 0) {
    buf.append("0.");
    buf.append(static_cast<size_t>(-point), '0');
    buf.append(digits, static_cast<size_t>(k));
  } else if (point >= k) {
    // 1.5e300 has the digits "15" and point = 301, so 299 zeros follow. Zero comes here too, as
    // "0" with none added.
    buf.append(digits, static_cast<size_t>(k));
    buf.append(static_cast<size_t>(point - k), '0');
  } else {
    // 123.456 has six digits and point = 3: "123", the point, "456".
    buf.append(digits, static_cast<size_t>(point));
    buf.push_back('.');
    buf.append(digits + point, static_cast<size_t>(k - point));
  }
}

}  // namespace

size_t encodeObservationsBinbuf(std::span<const telemetry::Observation> obs, size_t capacity,
                                std::string& buf) {
  // The header is filled from obs[0], so an empty span must return before that.
  if (obs.empty()) return 0;
  auto get = [&](size_t i) { return PointView{obs[i].Name, obs[i].Value, obs[i].Type}; };
  return Pack(obs.size(), get, obs[0].Host, obs[0].Timestamp.value(), capacity, buf);
}

std::string& encodeObservation(uint64_t host, std::string_view name, double value, uint8_t kind,
                               std::string& buf) {
  // Checked before anything is appended, so a throw leaves `buf` unchanged.
  if (kind != telemetry::kCount && kind != telemetry::kCumulative && kind != telemetry::kGauge &&
      kind != telemetry::kDuration) {
    throw kit::Panic("unimplemented type" + std::string(1, static_cast<char>(kind)));
  }
  if (host != 0) {
    char tmp[24];
    const auto r = std::to_chars(tmp, tmp + sizeof tmp, host);
    buf.append(tmp, r.ptr);
    buf.push_back(' ');
  }
  buf.append(name);
  buf.push_back(' ');
  if (kind == telemetry::kDuration) {
    AppendFixed(buf, value / 1000);
    buf.append("us");
  } else {
    AppendFixed(buf, value);
  }
  buf.push_back(' ');
  buf.push_back(static_cast<char>(kind));
  return buf;
}

// Must agree with the test in Pack for an empty datagram: a change to one needs the other.
bool BinaryNameFits(std::string_view name, size_t capacity) {
  return name.size() <= kMaxNameLength && kHeaderSize + kRecordOverhead + name.size() <= capacity;
}

bool TextNameFits(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c == ' ' || c == '\n') return false;
  }
  return true;
}

std::string SelfMetricName(std::string_view agent_name) {
  return "agents." + telemetry::ScrubMetricNameComponent(agent_name) + ".metrics_sent.count";
}

BinaryEncoder::BinaryEncoder(size_t capacity) : capacity_(capacity) {
  // The least capacity holds one record with an empty name; the largest is what the two-byte total
  // length can say.
  if (capacity < kHeaderSize + kRecordOverhead || capacity > 0xffff) {
    throw kit::Panic("invalid datagram capacity " + std::to_string(capacity));
  }
  buf_.reserve(capacity);
}

void BinaryEncoder::Encode(const telemetry::Sample& sample, DatagramSink& sink) {
  // Pack reads points by index, and the packed ones twice, so their addresses are collected first.
  // They point into `sample` and are good for this call only.
  points_.clear();
  for (const telemetry::Specimen& point : sample.Points) points_.push_back(&point);
  size_t i = 0;
  while (i < points_.size()) {
    auto get = [&](size_t j) {
      const telemetry::Specimen* p = points_[i + j];
      return PointView{p->Name, p->Value, p->Type};
    };
    const size_t n =
        Pack(points_.size() - i, get, sample.Host, sample.Timestamp.value(), capacity_, buf_);
    // Zero means that point i does not fit even an empty datagram. It has to be skipped here, or
    // the loop would never end. An over-long name further on merely closes the current datagram
    // and gets here on a later round.
    if (n == 0) {
      sink.OnDropped(*points_[i]);
      ++i;
      continue;
    }
    sink.OnDatagram(buf_, n);
    i += n;
  }
}

TextEncoder::TextEncoder() { buf_.reserve(kTextBufferSize); }

void TextEncoder::Encode(const telemetry::Sample& sample, DatagramSink& sink) {
  // Needed at the start: the last datagram of the previous sample, or lines left by a throw, may
  // still be in the buffer.
  buf_.clear();
  size_t in_buf = 0;
  for (const telemetry::Specimen& point : sample.Points) {
    if (!TextNameFits(point.Name)) {
      sink.OnDropped(point);
      continue;
    }
    encodeObservation(sample.Host, point.Name, point.Value, point.Type, buf_);
    ++in_buf;
    // Tested before the line feed is added, so a datagram written here ends with its last kind
    // letter.
    if (buf_.size() >= kTextFlushSize) {
      sink.OnDatagram(buf_, in_buf);
      buf_.clear();
      in_buf = 0;
    } else {
      buf_.push_back('\n');
    }
  }
  if (!buf_.empty()) sink.OnDatagram(buf_, in_buf);
}

}  // namespace tq::aggregator
