/*
 * Answers DNS queries over UDP on loopback from a zone held in memory. Start opens a wake pipe and
 * the socket, then starts one thread that runs Loop, which passes each datagram to Answer and
 * sends back what that builds. The setters and Questions run on the caller's threads and share
 * names_ and questions_ with Answer under mu_. Destruction writes a byte to the pipe to end the
 * poll, joins the thread and only then closes the descriptors. The public class just forwards to
 * Impl.
 */
#include "support/dns_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace tq::support {
namespace {

// Six 16-bit fields: id, flags and four record counts.
constexpr size_t kHeaderSize = 12;
constexpr uint16_t kClassIn = 1;
constexpr uint32_t kTtl = 60;

// The zone's key of a name: lower case, without the final dot.
std::string Key(std::string name) {
  while (!name.empty() && name.back() == '.') name.pop_back();
  // The lambda takes unsigned char because tolower is undefined for negative values.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

// DNS numbers go high byte first: 0x1234 is written as 0x12, 0x34.
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v & 0xffff));
}

// Reads two bytes without a bounds check; callers make sure that they are there.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// A name as uncompressed labels; "" and "." are the root.
std::string EncodeName(const std::string& name) {
  std::string out;
  size_t start = 0;
  std::string n = name;
  while (!n.empty() && n.back() == '.') n.pop_back();
  // Each label is written as a length byte and its text, so "a.bc" becomes 1 'a' 2 'b' 'c' 0.
  while (start < n.size()) {
    size_t dot = n.find('.', start);
    if (dot == std::string::npos) dot = n.size();
    std::string label = n.substr(start, dot - start);
    // A length byte above 63 would have one of its top two bits set and no longer mean a plain
    // label.
    label.resize(std::min<size_t>(label.size(), 63));
    out.push_back(static_cast<char>(label.size()));
    out += label;
    start = dot + 1;
  }
  out.push_back('\0');
  return out;
}

// The question's name (dotted, no final dot), type and the end of the question; none when the
// question is malformed or compressed.
struct Parsed {
  std::string name;
  uint16_t type = 0;
  // Offset just past the type and class, counted from the start of the message.
  size_t end = 0;
};
// Walks the labels from the end of the header to the zero byte. For the name "a", at goes 12, 13,
// 14, 15 and end becomes 19.
std::optional<Parsed> ParseQuestion(const uint8_t* msg, size_t len) {
  Parsed q;
  size_t at = kHeaderSize;
  while (true) {
    if (at >= len) return std::nullopt;
    uint8_t l = msg[at++];
    if (l == 0) break;
    // Lengths above 63 are compression pointers or reserved forms. A label that ends exactly at
    // len passes here, and the next round rejects it for lack of a closing zero.
    if (l > 63 || at + l > len) return std::nullopt;
    if (!q.name.empty()) q.name += '.';
    q.name.append(reinterpret_cast<const char*>(msg + at), l);
    at += l;
  }
  if (at + 4 > len) return std::nullopt;
  q.type = Get16(msg + at);
  q.end = at + 4;
  return q;
}

}  // namespace

class DnsServer::Impl {
 public:
  // Also runs after a Start that failed halfway: the thread is then not joinable, and descriptors
  // that were not opened are still -1.
  ~Impl() {
    if (thread_.joinable()) {
      char b = 0;
      (void)!::write(wake_[1], &b, 1);
      thread_.join();
    }
    for (int fd : {fd_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  kit::Status Start() {
    if (::pipe2(wake_, O_CLOEXEC) != 0) return kit::Error(std::string("pipe: ") + strerror(errno));
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return kit::Error(std::string("socket: ") + strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is zero, so the kernel picks one and getsockname reads it back.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      return kit::Error(std::string("dns double: bind: ") + strerror(errno));
    }
    socklen_t alen = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &alen);
    port_ = ntohs(addr.sin_port);
    // The thread comes last, when the socket and port_ are set. A query that arrives earlier waits
    // in the socket's buffer.
    thread_ = std::thread([this] { Loop(); });
    return kit::Ok();
  }

  uint16_t port() const { return port_; }

  void SetSrv(const std::string& name, std::vector<DnsSrvRecord> records) {
    std::lock_guard<std::mutex> lock(mu_);
    // Indexing creates the entry when the name is new. Even an empty list thus makes the name
    // known, and it gets an empty answer instead of NXDOMAIN.
    names_[Key(name)].srv = std::move(records);
  }
  void SetCname(const std::string& name, const std::string& target) {
    std::lock_guard<std::mutex> lock(mu_);
    names_[Key(name)].cname = target;
  }
  void SetRcode(const std::string& name, int rcode) {
    std::lock_guard<std::mutex> lock(mu_);
    names_[Key(name)].rcode = rcode;
  }
  std::vector<DnsQuestion> Questions() const {
    std::lock_guard<std::mutex> lock(mu_);
    return questions_;
  }

 private:
  struct Entry {
    std::vector<DnsSrvRecord> srv;
    std::string cname;
    // 0 means that the name is looked up normally; other values override its records.
    int rcode = 0;
  };

  void Loop() {
    uint8_t buf[4096];
    while (true) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Any event on the pipe ends the thread, and the byte is never read.
      if (fds[1].revents != 0) return;
      sockaddr_storage from{};
      socklen_t flen = sizeof(from);
      ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // Drops failed receives (-1) and datagrams shorter than a header, so Answer can read the
      // header fields unchecked. The cast keeps the comparison signed; otherwise -1 would count as
      // a huge length.
      if (n < static_cast<ssize_t>(kHeaderSize)) continue;
      std::string reply = Answer(buf, static_cast<size_t>(n));
      if (reply.empty()) continue;
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  // The response to one query; empty to send nothing (not a query).
  std::string Answer(const uint8_t* msg, size_t len) {
    const uint16_t flags = Get16(msg + 2);
    if ((flags & 0x8000) != 0) return "";  // a response, not a query
    const uint16_t opcode = (flags >> 11) & 0xf;
    // Only messages with exactly one question are parsed.
    auto q = Get16(msg + 4) == 1 ? ParseQuestion(msg, len) : std::nullopt;

    std::string answers;
    uint16_t count = 0;
    int rcode = 0;
    if (!q || opcode != 0) {
      rcode = 4;  // not implemented (or a malformed question: format error would do as well)
    } else {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the lookup, so questions for unknown names are listed too.
      questions_.push_back({q->name, q->type});
      std::string owner = q->name;
      // The hop limit ends alias loops: with a -> b -> a the answer carries eight CNAME records
      // and the loop stops.
      for (int hops = 0; hops < 8; ++hops) {
        auto it = names_.find(Key(owner));
        if (it == names_.end()) {
          // Only the asked name itself can be NXDOMAIN. An alias whose target is not in the zone
          // still returns the CNAME records found so far.
          if (hops == 0) rcode = kDnsNxDomain;
          break;
        }
        const Entry& e = it->second;
        if (e.rcode != 0) {
          rcode = e.rcode;
          // A code set on an alias's target also discards the chain collected on the way there.
          answers.clear();
          count = 0;
          break;
        }
        if (!e.cname.empty() && q->type != kDnsTypeCname) {
          answers += EncodeName(owner);
          Put16(answers, kDnsTypeCname);
          Put16(answers, kClassIn);
          Put32(answers, kTtl);
          // The record data is built apart because its length is written before it.
          std::string rdata = EncodeName(e.cname);
          Put16(answers, static_cast<uint16_t>(rdata.size()));
          answers += rdata;
          ++count;
          owner = e.cname;
          continue;
        }
        if (q->type == kDnsTypeSrv) {
          for (const DnsSrvRecord& r : e.srv) {
            answers += EncodeName(owner);
            Put16(answers, kDnsTypeSrv);
            Put16(answers, kClassIn);
            Put32(answers, kTtl);
            std::string rdata;
            Put16(rdata, r.priority);
            Put16(rdata, r.weight);
            Put16(rdata, r.port);
            rdata += EncodeName(r.target);
            Put16(answers, static_cast<uint16_t>(rdata.size()));
            answers += rdata;
            ++count;
          }
        }
        break;
      }
    }

    std::string out;
    Put16(out, Get16(msg));  // id
    // Sets the response, authoritative and recursion-available bits and copies the opcode and the
    // recursion-desired bit. A query with flags 0x0100 for an unknown name gets 0x8583.
    uint16_t rflags = 0x8000 | static_cast<uint16_t>(opcode << 11) | 0x0400 | (flags & 0x0100) |
                      0x0080 | static_cast<uint16_t>(rcode & 0xf);
    Put16(out, rflags);
    Put16(out, q ? 1 : 0);
    Put16(out, count);
    Put16(out, 0);
    Put16(out, 0);
    // The question goes back byte for byte, which keeps the letter case the client sent.
    if (q) out.append(reinterpret_cast<const char*>(msg + kHeaderSize), q->end - kHeaderSize);
    out += answers;
    return out;
  }

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> names_;
  std::vector<DnsQuestion> questions_;
};

kit::Result<std::unique_ptr<DnsServer>> DnsServer::Start() {
  auto impl = std::make_unique<Impl>();
  // On failure, destroying impl closes whatever was already opened.
  if (kit::Status st = impl->Start(); !st.ok()) return st.error();
  return std::unique_ptr<DnsServer>(new DnsServer(std::move(impl)));
}

DnsServer::DnsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is a complete type, as the unique_ptr needs to delete it.
DnsServer::~DnsServer() = default;

uint16_t DnsServer::port() const { return impl_->port(); }
std::string DnsServer::address() const { return "127.0.0.1:" + std::to_string(port()); }

void DnsServer::SetSrv(const std::string& name, std::vector<DnsSrvRecord> records) {
  impl_->SetSrv(name, std::move(records));
}
void DnsServer::SetCname(const std::string& name, const std::string& target) {
  impl_->SetCname(name, target);
}
void DnsServer::SetRcode(const std::string& name, int rcode) { impl_->SetRcode(name, rcode); }
std::vector<DnsQuestion> DnsServer::Questions() const { return impl_->Questions(); }

}  // namespace tq::support
