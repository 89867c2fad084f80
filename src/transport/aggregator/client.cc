#include "transport/aggregator/client.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "kit/panic.h"
#include "transport/xnet/bind.h"
#include "transport/xnet/ip.h"

namespace tq::aggregator {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// The system's reason for a failure, starting in lower case ("message too long").
std::string Reason(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

asio::ip::address ToAsio(const xnet::IP& ip) {
  if (ip.Is4()) {
    const auto b = ip.Bytes();
    return asio::ip::address_v4({b[0], b[1], b[2], b[3]});
  }
  asio::ip::address_v6::bytes_type b;
  std::copy(ip.Bytes16().begin(), ip.Bytes16().end(), b.begin());
  return asio::ip::address_v6(b);
}

// "a.b.c.d:port" or "[v6]:port"; IPv4-mapped IPv6 addresses print as IPv4.
std::string EndpointText(const udp::endpoint& e) {
  asio::ip::address a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(e.port());
}

enum class Family { kAny, k4, k6 };

// The port of a "host:port" text: a decimal number up to 65535 or a UDP service name.
kit::Result<uint16_t> ResolvePort(const std::string& port) {
  if (port.empty()) return uint16_t{0};
  bool digits = true;
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    if (port.size() > 5 || std::stoul(port) > 65535) {
      return kit::Error("address " + port + ": invalid port");
    }
    return static_cast<uint16_t>(std::stoul(port));
  }
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  if (getservbyname_r(port.c_str(), "udp", &entry, scratch, sizeof scratch, &found) != 0 ||
      found == nullptr) {
    return kit::Error("lookup udp/" + port + ": unknown port");
  }
  return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(found->s_port)));
}

// The destination of `address` for a socket of `family`: a literal address, or the first
// address the resolver gives that the family can reach (IPv4 first for kAny).
kit::Result<udp::endpoint> ResolveDestination(std::string_view address, Family family) {
  auto hp = xnet::SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  const auto& [host, port_text] = *hp;
  auto port = ResolvePort(port_text);
  if (!port.ok()) return port.error();

  std::vector<xnet::IP> candidates;
  if (host.empty()) {
    candidates.push_back(family == Family::k6 ? *xnet::ParseIP("::1") : xnet::IP::V4(127, 0, 0, 1));
  } else if (std::optional<xnet::IP> ip = xnet::ParseIP(host)) {
    candidates.push_back(*ip);
  } else {
    auto resolved = xnet::SystemResolve(host);
    if (!resolved.ok()) return resolved.error();
    candidates = std::move(*resolved);
  }
  const xnet::IP* chosen = nullptr;
  for (const xnet::IP& ip : candidates) {
    const bool usable = family == Family::kAny || (family == Family::k4) == ip.Is4();
    if (!usable) continue;
    if (chosen == nullptr) chosen = &ip;
    if (family == Family::kAny && ip.Is4()) {
      chosen = &ip;
      break;
    }
  }
  if (chosen == nullptr) return kit::Error("address " + host + ": no suitable address found");
  return udp::endpoint(ToAsio(*chosen), *port);
}

class UdpClient : public Client {
 public:
  UdpClient() : socket_(ioc_) {}

  // Opens the local socket: IPv4 for k4, IPv6 only for k6, and for kAny an IPv6 socket that
  // also reaches IPv4 (or IPv4 alone where the system has no IPv6).
  kit::Status Open(std::string_view network, Family family) {
    boost::system::error_code ec;
    if (family != Family::k4) {
      socket_.open(udp::v6(), ec);
      if (!ec) socket_.set_option(asio::ip::v6_only(family == Family::k6), ec);
      if (!ec) socket_.bind(udp::endpoint(udp::v6(), 0), ec);
      if (ec) {
        boost::system::error_code ignored;
        socket_.close(ignored);
        if (family == Family::k6) return ListenError(network, ec);
      }
    }
    if (!socket_.is_open()) {
      socket_.open(udp::v4(), ec);
      if (!ec) socket_.bind(udp::endpoint(udp::v4(), 0), ec);
      if (ec) {
        boost::system::error_code ignored;
        socket_.close(ignored);
        return ListenError(network, ec);
      }
    }
    auto local = socket_.local_endpoint(ec);
    local_ = ec ? std::string("?") : EndpointText(local);
    v6_socket_ = !ec && local.protocol() == udp::v6();
    return kit::Ok();
  }

  // REQUIRES: Open succeeded.
  kit::Status SetDestination(const udp::endpoint& dest, std::string_view host_text) {
    dest_ = dest;
    send_to_ = dest;
    if (v6_socket_ && dest.address().is_v4()) {
      send_to_ = udp::endpoint(
          asio::ip::make_address_v6(asio::ip::v4_mapped, dest.address().to_v4()), dest.port());
    } else if (!v6_socket_ && dest.address().is_v6()) {
      return kit::Error(fmt::format("address {}: no suitable address found", host_text));
    }
    return kit::Ok();
  }

  std::string Addr() const override { return EndpointText(dest_); }

  kit::Status Close() override {
    if (!socket_.is_open()) {
      return kit::Error("close udp " + local_ + ": use of closed network connection");
    }
    boost::system::error_code ec;
    socket_.close(ec);
    if (ec) return kit::Error("close udp " + local_ + ": " + Reason(ec), ec.value());
    return kit::Ok();
  }

  bool IsPacketOriented() const override { return true; }

  void Reset() override {}

  WriteResult Write(std::string_view data) override {
    if (!socket_.is_open()) return {0, WriteError("use of closed network connection")};
    boost::system::error_code ec;
    const size_t n = socket_.send_to(asio::buffer(data.data(), data.size()), send_to_, 0, ec);
    if (ec) return {0, WriteError(ec)};
    return {n, kit::Ok()};
  }

  void WriteBatch(std::span<const std::string_view> data, std::span<WriteResult> results) override {
    if (!socket_.is_open()) {
      for (WriteResult& r : results) r = {0, WriteError("use of closed network connection")};
      return;
    }
    iov_.resize(data.size());
    msgs_.resize(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
      iov_[i] = iovec{const_cast<char*>(data[i].data()), data[i].size()};
      msgs_[i] = mmsghdr{};
      msgs_[i].msg_hdr.msg_name = send_to_.data();
      msgs_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(send_to_.size());
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
    const int fd = socket_.native_handle();
    size_t i = 0;
    while (i < data.size()) {
      const auto want = static_cast<unsigned>(std::min<size_t>(data.size() - i, kMaxBatch));
      const int sent = ::sendmmsg(fd, &msgs_[i], want, 0);
      if (sent > 0) {
        for (int k = 0; k < sent; ++k, ++i) results[i] = {msgs_[i].msg_len, kit::Ok()};
        continue;
      }
      // Nothing was sent: the error belongs to datagram i; the next call starts after it.
      const int err = errno;
      if (sent < 0 && err == EINTR) continue;
      results[i] = {0, WriteError(boost::system::error_code(sent < 0 ? err : EIO,
                                                            boost::system::system_category()))};
      ++i;
    }
  }

 private:
  // Datagrams per system call (the kernel's limit, UIO_MAXIOV).
  static constexpr size_t kMaxBatch = 1024;

  kit::Error WriteError(std::string_view reason) const {
    return kit::Error(fmt::format("write udp {}->{}: {}", local_, Addr(), reason));
  }
  kit::Error WriteError(const boost::system::error_code& ec) const {
    return kit::Error(WriteError(Reason(ec)).text(), ec.value());
  }

  static kit::Error ListenError(std::string_view network, const boost::system::error_code& ec) {
    return kit::Error(fmt::format("listen {} :0: {}", network, Reason(ec)), ec.value());
  }

  asio::io_context ioc_{1};
  udp::socket socket_;
  udp::endpoint dest_;     // as resolved
  udp::endpoint send_to_;  // in the socket's family
  std::string local_;
  bool v6_socket_ = false;
  // WriteBatch's arrays, kept between calls.
  std::vector<iovec> iov_;
  std::vector<mmsghdr> msgs_;
};

struct SinkBuffer {
  std::mutex mu;
  std::string data;
};

SinkBuffer& Sink() {
  static SinkBuffer* sink = new SinkBuffer();  // never destroyed: senders may outlive main
  return *sink;
}

class TestSink : public Client {
 public:
  TestSink() {
    std::lock_guard<std::mutex> l(Sink().mu);
    Sink().data.clear();
  }
  std::string Addr() const override { return "dummy"; }
  kit::Status Close() override { return kit::Ok(); }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  WriteResult Write(std::string_view data) override {
    std::lock_guard<std::mutex> l(Sink().mu);
    Sink().data.append(data);
    if (!data.empty() && data.back() != '\n') Sink().data.push_back('\n');
    return {data.size(), kit::Ok()};
  }
};

}  // namespace

kit::Result<ClientPtr> UDPClient(std::string_view network, std::string_view address) {
  Family family;
  if (network == "udp") {
    family = Family::kAny;
  } else if (network == "udp4") {
    family = Family::k4;
  } else if (network == "udp6") {
    family = Family::k6;
  } else {
    return kit::Error(fmt::format("listen {}: unknown network {}", network, network));
  }
  auto client = std::make_unique<UdpClient>();
  if (kit::Status s = client->Open(network, family); !s.ok()) return s.error();
  auto dest = ResolveDestination(address, family);
  if (!dest.ok()) return dest.error();
  auto hp = xnet::SplitHostPort(address);
  if (kit::Status s = client->SetDestination(*dest, hp.ok() ? hp->first : std::string(address));
      !s.ok()) {
    return s.error();
  }
  return ClientPtr(std::move(client));
}

kit::Result<ClientPtr> NewClient(std::string_view network, std::string_view address) {
  if (address == kTestSinkAddress) return ClientPtr(std::make_unique<TestSink>());
  if (network == "auto") network = !address.empty() && address[0] == '/' ? "unix" : "udp";
  if (network == "udp" || network == "udp4" || network == "udp6") {
    return UDPClient(network, address);
  }
  if (network == "unix") return kit::Error("socket type not supported by OS");
  throw kit::Panic("unsupported network type: " + std::string(network));
}

void Client::WriteBatch(std::span<const std::string_view> data, std::span<WriteResult> results) {
  for (size_t i = 0; i < data.size(); ++i) results[i] = Write(data[i]);
}

std::string TestSinkContents() {
  std::lock_guard<std::mutex> l(Sink().mu);
  return Sink().data;
}

}  // namespace tq::aggregator
