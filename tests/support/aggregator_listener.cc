/*
 * Receives metric datagrams on a loopback UDP socket, decodes them as binary or text and keeps the
 * result for readers in the same process. Start builds an Impl and calls Open, which binds the
 * socket, queues the first receive and starts the thread. On that thread Receive hands the bytes
 * to Record, which decodes them, appends the points to the record file if there is one, stores the
 * datagram and wakes the waiters. The stored datagrams and the counters are shared with the
 * callers' threads under mu_.
 */
#include "support/aggregator_listener.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "kit/gotext.h"

namespace tq::support {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// 2 bytes of length, 2 of count, 8 of host and 4 of time stamp: 2 + 2 + 8 + 4 = 16.
constexpr size_t kBinaryHeader = 16;
// 8 bytes of value, 1 of kind and 1 of name length; the name's own bytes come on top.
constexpr size_t kRecordFixed = 10;

// Shifts the earlier bytes up by 8 for each new one, so 0x00 0x1C gives 28. The caller must have
// checked that off + n lies inside d, and n may be at most 8. The cast to unsigned char keeps
// bytes from 0x80 up from being sign-extended over the higher bits.
uint64_t ReadBE(std::string_view d, size_t off, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(d[off + i]);
  return v;
}

bool KnownKind(char k) { return k == 'c' || k == 'd' || k == 'g' || k == 't'; }

// A fixed-point decimal: optional '-', digits, optional '.' and digits; or NaN, +Inf, -Inf.
std::optional<double> ParseFixed(std::string_view s) {
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (s == "+Inf") return std::numeric_limits<double>::infinity();
  if (s == "-Inf") return -std::numeric_limits<double>::infinity();
  // Only '-' is skipped, so "+5" has no leading digit and is refused below.
  size_t i = s.starts_with('-') ? 1 : 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
    if (frac_digits == 0) return std::nullopt;
  }
  // The whole text must have been used: "1e5" stops at the 'e' with i = 1 of 3, and ".5" has no
  // digit before the point.
  if (i != s.size() || int_digits == 0) return std::nullopt;
  double v = 0;
  // The syntax is settled by now; what can still fail here is a number outside the range of a
  // double.
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

kit::Result<AggregatorPoint> DecodeLine(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  // Splits at each single blank and keeps empty pieces, so an empty line counts as 1 field.
  for (;;) {
    size_t blank = line.find(' ', start);
    fields.push_back(line.substr(start, blank == std::string_view::npos ? blank : blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  if (fields.size() != 3 && fields.size() != 4) {
    return kit::Error(fmt::format("{} fields, want 3 or 4", fields.size()));
  }
  // Catches doubled blanks: "a.b  0.5 g" splits into 4 pieces and passes the count check with an
  // empty second one.
  for (std::string_view f : fields) {
    if (f.empty()) return kit::Error("empty field");
  }
  AggregatorPoint p;
  size_t i = 0;
  // A fourth field means the line starts with a host; with three, host stays 0. The index i then
  // walks on from whichever field comes first.
  if (fields.size() == 4) {
    std::string_view h = fields[i++];
    auto r = std::from_chars(h.data(), h.data() + h.size(), p.host);
    if (r.ec != std::errc() || r.ptr != h.data() + h.size()) {
      return kit::Error(fmt::format("bad host {:?}", std::string(h)));
    }
  }
  p.name = std::string(fields[i++]);
  std::string_view value = fields[i++];
  std::string_view kind = fields[i];
  if (kind.size() != 1 || !KnownKind(kind[0])) {
    return kit::Error(fmt::format("bad kind {:?}", std::string(kind)));
  }
  p.kind = kind[0];
  // The unit has to come off before ParseFixed, which accepts nothing after the digits.
  if (p.kind == 't') {
    if (!value.ends_with("us")) return kit::Error("duration without \"us\"");
    value.remove_suffix(2);
  }
  std::optional<double> v = ParseFixed(value);
  if (!v) return kit::Error(fmt::format("bad value {:?}", std::string(value)));
  // Microseconds to nanoseconds: "1.5us" becomes 1500.
  p.value = p.kind == 't' ? *v * 1000 : *v;
  return p;
}

}  // namespace

// The size test comes first so that ReadBE has its two bytes. Text starting with "a." would read
// as 0x612E = 24878 and could only match a datagram of exactly that size.
bool LooksBinary(std::string_view d) {
  return d.size() >= kBinaryHeader && ReadBE(d, 0, 2) == d.size();
}

kit::Result<std::vector<AggregatorPoint>> DecodeBinaryDatagram(std::string_view d) {
  if (d.size() < kBinaryHeader) {
    return kit::Error(fmt::format("{} bytes: shorter than the header", d.size()));
  }
  const uint64_t total = ReadBE(d, 0, 2);
  if (total != d.size()) {
    return kit::Error(fmt::format("length field {} but {} bytes", total, d.size()));
  }
  const uint64_t count = ReadBE(d, 2, 2);
  const uint64_t host = ReadBE(d, 4, 8);
  const auto timestamp = static_cast<uint32_t>(ReadBE(d, 12, 4));
  std::vector<AggregatorPoint> points;
  size_t off = kBinaryHeader;
  for (uint64_t i = 0; i < count; ++i) {
    // Must hold before the name length at off + 9 is read; the second check below then covers the
    // name itself.
    if (off + kRecordFixed > d.size()) {
      return kit::Error(fmt::format("point {} at offset {}: record past the end", i, off));
    }
    // Without the unsigned cast a length above 127 could turn negative and become a huge size_t.
    const size_t name_len = static_cast<unsigned char>(d[off + 9]);
    if (off + kRecordFixed + name_len > d.size()) {
      return kit::Error(
          fmt::format("point {} at offset {}: name of {} bytes past the end", i, off, name_len));
    }
    AggregatorPoint p;
    p.host = host;
    p.timestamp = timestamp;
    p.value = std::bit_cast<double>(ReadBE(d, off, 8));
    // Taken as it is: KnownKind is applied to text lines only.
    p.kind = d[off + 8];
    p.name = std::string(d.substr(off + kRecordFixed, name_len));
    points.push_back(std::move(p));
    off += kRecordFixed + name_len;
  }
  // The records must fill the datagram exactly. With 28 bytes and a count of 0, off stays at 16
  // and 12 bytes are left over.
  if (off != d.size()) {
    return kit::Error(fmt::format("{} bytes after the {} points", d.size() - off, count));
  }
  return points;
}

kit::Result<std::vector<AggregatorPoint>> DecodeTextDatagram(std::string_view d) {
  std::vector<AggregatorPoint> points;
  // Without this the final '\n' would open one more, empty line, which DecodeLine refuses. A lone
  // "\n" gives no points and no error.
  if (d.ends_with('\n')) d.remove_suffix(1);
  if (d.empty()) return points;
  size_t start = 0;
  for (int line = 1;; ++line) {
    const size_t end = d.find('\n', start);
    std::string_view text = d.substr(start, end == std::string_view::npos ? end : end - start);
    auto p = DecodeLine(text);
    // One bad line fails the datagram as a whole; points decoded from earlier lines are dropped.
    if (!p.ok()) return kit::Error(fmt::format("line {}: {}", line, p.error().text()));
    points.push_back(std::move(*p));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return points;
}

class AggregatorListener::Impl {
 public:
  // Relies on ioc_ being declared before socket_, since members are built in that order.
  explicit Impl(Format format) : format_(format), socket_(ioc_) {}

  // When a step fails, the destructor cleans up: it closes a record file already opened and skips
  // the join if no thread was started.
  kit::Status Open(const Options& options) {
    if (!options.record_file.empty()) {
      record_ = std::fopen(options.record_file.c_str(), "a");
      if (record_ == nullptr) return kit::Error("cannot open record file " + options.record_file);
    }
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(options.host, ec);
    if (ec) return kit::Error("bad listen address " + options.host);
    if (!address.is_loopback()) return kit::Error("listen address must be loopback");
    const udp::endpoint ep(address, options.port);
    socket_.open(ep.protocol(), ec);
    if (!ec) socket_.bind(ep, ec);
    if (ec) return kit::Error(fmt::format("listen udp {}: {}", options.host, ec.message()));
    // Asks the socket for its address, because with port 0 the system picks the port.
    local_ = socket_.local_endpoint(ec);
    if (ec) return kit::Error("local address: " + ec.message());
    // A receive must be pending before run() starts, or run() would find no work and return at
    // once.
    Receive();
    thread_ = std::thread([this] { ioc_.run(); });
    return kit::Ok();
  }

  // The thread is joined before the file is closed, as Record may still be writing to it.
  ~Impl() {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
    if (record_ != nullptr) std::fclose(record_);
  }

  // local_ is set before the thread starts and not changed afterwards, so port and addr need no
  // lock.
  uint16_t port() const { return local_.port(); }
  std::string addr() const {
    const auto a = local_.address();
    return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" +
           std::to_string(local_.port());
  }

  std::vector<AggregatorDatagram> Datagrams() const {
    std::lock_guard<std::mutex> l(mu_);
    return datagrams_;
  }
  std::vector<AggregatorPoint> Points() const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<AggregatorPoint> out;
    for (const auto& d : datagrams_) out.insert(out.end(), d.points.begin(), d.points.end());
    return out;
  }
  std::vector<AggregatorDatagram> Take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(datagrams_, {});
  }
  size_t empty_datagrams() const {
    std::lock_guard<std::mutex> l(mu_);
    return empty_;
  }
  size_t bad_datagrams() const {
    std::lock_guard<std::mutex> l(mu_);
    return bad_;
  }
  // The counter points at one of the totals below, so it is read only inside the predicate, with
  // mu_ held. The totals never shrink, so a Take between arrival and wait does not matter.
  bool WaitFor(const size_t* counter, size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return *counter >= n; });
  }
  const size_t* total_points() const { return &total_points_; }
  const size_t* total_datagrams() const { return &total_datagrams_; }

 private:
  // Keeps one receive pending at a time; buf_ is reused only after Record has returned. An aborted
  // operation ends the chain, while after other errors the next receive is queued.
  void Receive() {
    socket_.async_receive_from(asio::buffer(buf_), from_,
                               [this](const boost::system::error_code& ec, size_t n) {
                                 if (ec == asio::error::operation_aborted) return;
                                 if (!ec) Record(std::string_view(buf_.data(), n));
                                 Receive();
                               });
  }

  // Runs on the receiving thread. Decoding is done before mu_ is taken, so readers wait only for
  // the file write and the bookkeeping.
  void Record(std::string_view bytes) {
    // An empty datagram raises empty_ only; it is not stored and does not count for
    // WaitForDatagrams.
    if (bytes.empty()) {
      std::lock_guard<std::mutex> l(mu_);
      ++empty_;
      cv_.notify_all();
      return;
    }
    AggregatorDatagram d;
    d.bytes = std::string(bytes);
    d.received = std::chrono::system_clock::now();
    const bool binary =
        format_ == Format::kBinary || (format_ == Format::kAuto && LooksBinary(bytes));
    d.format = binary ? DatagramFormat::kBinary : DatagramFormat::kText;
    auto points = binary ? DecodeBinaryDatagram(bytes) : DecodeTextDatagram(bytes);
    if (points.ok()) {
      d.points = std::move(*points);
    } else {
      d.error = points.error().text();
    }
    std::lock_guard<std::mutex> l(mu_);
    // Written and flushed before the totals go up, so whoever returns from a wait finds the lines
    // in the file.
    if (record_ != nullptr && !d.points.empty()) {
      const auto arrival = static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::seconds>(d.received.time_since_epoch()).count());
      std::string lines;
      for (const AggregatorPoint& p : d.points) lines += RecordLine(p, arrival);
      std::fwrite(lines.data(), 1, lines.size(), record_);
      std::fflush(record_);
    }
    if (!d.error.empty()) ++bad_;
    // The sizes must be read before d is moved into the list.
    total_points_ += d.points.size();
    ++total_datagrams_;
    datagrams_.push_back(std::move(d));
    cv_.notify_all();
  }

  const Format format_;
  asio::io_context ioc_{1};
  udp::socket socket_;
  udp::endpoint local_;
  udp::endpoint from_;
  // Larger than any UDP payload, so a datagram is not cut short.
  std::array<char, 65536> buf_{};
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::FILE* record_ = nullptr;  // written under mu_
  std::vector<AggregatorDatagram> datagrams_;
  size_t empty_ = 0;
  size_t bad_ = 0;
  // Totals since the start; unlike datagrams_, they are not reset by Take.
  size_t total_points_ = 0;
  size_t total_datagrams_ = 0;
};

// A time stamp of 0 counts as none and gives way to arrival. Host 9, name "ab", kind 'c' and value
// 2 at second 16909060 give those five fields with tabs between them.
std::string RecordLine(const AggregatorPoint& point, uint32_t arrival) {
  return fmt::format("{}\t{}\t{}\t{}\t{}\n", point.timestamp != 0 ? point.timestamp : arrival,
                     point.host, point.name, point.kind, kit::FormatFloatV(point.value));
}

kit::Result<std::unique_ptr<AggregatorListener>> AggregatorListener::Start(Options options) {
  auto impl = std::make_unique<Impl>(options.format);
  if (kit::Status s = impl->Open(options); !s.ok()) return s.error();
  return std::unique_ptr<AggregatorListener>(new AggregatorListener(std::move(impl)));
}

AggregatorListener::AggregatorListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs for deleting it.
AggregatorListener::~AggregatorListener() = default;

uint16_t AggregatorListener::port() const { return impl_->port(); }
std::string AggregatorListener::addr() const { return impl_->addr(); }
std::vector<AggregatorDatagram> AggregatorListener::Datagrams() const { return impl_->Datagrams(); }
std::vector<AggregatorPoint> AggregatorListener::Points() const { return impl_->Points(); }
std::vector<AggregatorDatagram> AggregatorListener::Take() { return impl_->Take(); }
size_t AggregatorListener::empty_datagrams() const { return impl_->empty_datagrams(); }
size_t AggregatorListener::bad_datagrams() const { return impl_->bad_datagrams(); }

bool AggregatorListener::WaitForPoints(size_t n, std::chrono::milliseconds timeout) const {
  return impl_->WaitFor(impl_->total_points(), n, timeout);
}
bool AggregatorListener::WaitForDatagrams(size_t n, std::chrono::milliseconds timeout) const {
  return impl_->WaitFor(impl_->total_datagrams(), n, timeout);
}

}  // namespace tq::support
