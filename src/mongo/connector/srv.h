// DNS SRV look-up of a MongoDB service name ("_mongodb._tcp.<name>"): through the system's
// resolver first and, when that fails, through a second resolver that asks one fixed DNS
// server over UDP.
//
// Resolvers are injectable: the connector takes them as settings, and tests point both at a
// loopback DNS double.
//
//   auto system = connector::SystemSrvResolver();
//   auto fallback = connector::FixedServerSrvResolver("192.0.2.53:53");
//   connector::SrvLookup r = connector::LookupSRV("cluster0.example.net", *system, fallback.get());
//   if (r.error) ...;  // else r.records in RFC 2782 order, r.cname the canonical query name
//
// Thread-safety: resolvers keep no state between calls; every function may be called from any
// number of tasks at once.
#ifndef TQ_MONGO_CONNECTOR_SRV_H_
#define TQ_MONGO_CONNECTOR_SRV_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/clock.h"
#include "kit/error.h"

namespace tq::connector {

// One SRV record; the target is a fully qualified name with its final dot ("db1.example.net.").
struct SrvRecord {
  std::string Target;
  uint16_t Port = 0;
  uint16_t Priority = 0;
  uint16_t Weight = 0;
  friend bool operator==(const SrvRecord&, const SrvRecord&) = default;
};

// The outcome of one look-up: on success the canonical name of the query name (with its final
// dot) and the records (possibly none: the name exists but has no SRV records); else the error.
struct SrvLookup {
  std::string cname;
  std::vector<SrvRecord> records;
  std::optional<kit::Error> error;
};

class SrvResolver {
 public:
  virtual ~SrvResolver() = default;
  // The SRV records of "_<service>._<proto>.<name>" in RFC 2782 order, within `deadline`.
  virtual SrvLookup LookupSRV(std::string_view service, std::string_view proto,
                              std::string_view name, kit::Duration deadline) = 0;
};

// A resolver of the system's resolver library. `server` ("a.b.c.d:port", IPv4) replaces the
// configured name servers; empty keeps the system's configuration (/etc/resolv.conf).
// `attempt_timeout` is the wait for one answer (whole seconds, at least 1); zero keeps the
// configured one. Search domains and the number of tries are the system's, the tries cut to fit
// the deadline.
struct DnsResolverOptions {
  std::string server;
  kit::Duration attempt_timeout{};
};
kit::Result<std::unique_ptr<SrvResolver>> NewDnsSrvResolver(DnsResolverOptions options);

// The system's resolver as configured.
std::unique_ptr<SrvResolver> SystemSrvResolver();

// The fallback resolver: every query over UDP to `server` ("a.b.c.d:port"), 5 s per try.
// Errors name a server that is not an IPv4 address with a port.
kit::Result<std::unique_ptr<SrvResolver>> FixedServerSrvResolver(const std::string& server);

// The fallback resolver's server when the agent is given none.
inline constexpr std::string_view kDefaultFallbackDnsServer = "8.8.8.8:53";

// The deadline of each look-up.
inline constexpr kit::Duration kSrvLookupDeadline = std::chrono::seconds(30);

// Puts records in RFC 2782 order: ascending priority; within one priority a weighted random
// order (a record's chance to come next is its weight over the weights left; records of weight
// 0 come last, in their order). `rand_below(n)` returns a uniform number in [0, n).
void OrderSrvRecords(std::vector<SrvRecord>& records,
                     const std::function<uint32_t(uint32_t)>& rand_below);

// Records in full, for debug lines: []SrvRecord{{Target:"a.", Port:27017, Priority:0, Weight:5}}.
std::string SrvRecordsLiteral(const std::vector<SrvRecord>& records);

// Looks up the "mongodb"/"tcp" SRV records of `name` through `system`, logging the outcome at
// DEBUG; when that fails and `fallback` is given, again through `fallback`, whose outcome is
// then returned whatever it is.
SrvLookup LookupSRV(std::string_view name, SrvResolver& system, SrvResolver* fallback);

}  // namespace tq::connector

#endif  // TQ_MONGO_CONNECTOR_SRV_H_
