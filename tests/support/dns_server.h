// A DNS server double for tests: it answers real DNS queries over UDP on 127.0.0.1 from a small
// zone the test fills, so code that resolves names through the system's resolver library can be
// pointed at it instead of at any outside resolver.
//
// Answers: SRV queries of a name that has SRV records get them (after the CNAME chain of the
// name, when it is an alias); a name that the zone knows but that has no record of the asked
// type gets an empty answer (NODATA); any other name gets NXDOMAIN; a name given a response code
// gets that code and nothing else. The server is authoritative and recursion is offered. Names
// compare in any letter case, with or without the final dot. Names are written uncompressed.
//
// Every question received is recorded (name without the final dot, type).
//
// Thread-safety: all methods may be called from any task while the server runs; a receiving
// task answers the queries.
#ifndef TQ_TESTS_SUPPORT_DNS_SERVER_H_
#define TQ_TESTS_SUPPORT_DNS_SERVER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit/error.h"

namespace tq::support {

inline constexpr uint16_t kDnsTypeCname = 5;
inline constexpr uint16_t kDnsTypeSrv = 33;

inline constexpr int kDnsServFail = 2;
inline constexpr int kDnsNxDomain = 3;
inline constexpr int kDnsRefused = 5;

struct DnsSrvRecord {
  std::string target;  // "." or "" for the root (no service)
  uint16_t port = 0;
  uint16_t priority = 0;
  uint16_t weight = 0;
};

struct DnsQuestion {
  std::string name;
  uint16_t type = 0;
};

class DnsServer {
 public:
  static kit::Result<std::unique_ptr<DnsServer>> Start();
  ~DnsServer();  // stops the server
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  uint16_t port() const;
  // "127.0.0.1:port".
  std::string address() const;

  // Replaces the SRV records of `name` (in the order given, which is the order of the answer).
  void SetSrv(const std::string& name, std::vector<DnsSrvRecord> records);
  // Makes `name` an alias of `target`.
  void SetCname(const std::string& name, const std::string& target);
  // Answers every query of `name` with `rcode` (kDnsServFail, kDnsNxDomain, ...).
  void SetRcode(const std::string& name, int rcode);

  std::vector<DnsQuestion> Questions() const;

 private:
  class Impl;
  explicit DnsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tq::support

#endif  // TQ_TESTS_SUPPORT_DNS_SERVER_H_
