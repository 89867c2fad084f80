// The DNS questions the variables poller asks about replica-set members: the names of an
// address (reverse look-up) and the canonical name of a host.
//
// `Resolver` is the seam: the system resolver in the agent, a table in tests (which never ask a
// real DNS server).
//
// Thread-safety: the system resolver may be used from any task; each call blocks its caller
// for the look-up.
#ifndef TQ_MONGO_VARIABLES_DNS_H_
#define TQ_MONGO_VARIABLES_DNS_H_

#include <string>
#include <vector>

#include "kit/error.h"

namespace tq::variables {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The host names of the address `addr` (an IPv4 or IPv6 literal).
  virtual kit::Result<std::vector<std::string>> LookupAddr(const std::string& addr) = 0;
  // The canonical name of `host`, perhaps with trailing dots.
  virtual kit::Result<std::string> LookupCNAME(const std::string& host) = 0;
};

// The resolver of the operating system (getnameinfo, getaddrinfo with AI_CANONNAME); errors
// read "lookup <name>: <reason>".
Resolver& SystemResolver();

// Whether `host` is a DNS alias: an IP literal is not; otherwise its canonical name, with every
// trailing dot removed, differs byte for byte from `host`. The look-up's error is returned as it
// is.
kit::Result<bool> isCNAME(const std::string& host, Resolver& resolver);  // NOLINT

}  // namespace tq::variables

#endif  // TQ_MONGO_VARIABLES_DNS_H_
